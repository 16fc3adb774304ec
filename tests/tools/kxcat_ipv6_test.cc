// kxcat over IPv6: connect and listen with IPv6 literals, listen --dual-stack taking
// clients of both families, resolve --ipv6 printing every IPv6 address, connect --server
// and --prefer-ipv6 choosing the family a name is reached at, and --socks [::1]:PORT
// through microsocks on ::1. Skipped, saying so, where the loopback has no ::1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dnsmasq_server.h"
#include "support/loopback.h"
#include "support/proxies.h"
#include "support/subprocess.h"
#include "tools/kxcat_harness.h"

namespace KorvexLib {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace kxcat_test;

ProcessResult RunKxcat(const std::vector<std::string>& arguments, const std::string& input = {}) {
  return RunProcess(KXCAT_PATH, arguments, input, {}, 20000);
}

#define SKIP_WITHOUT_IPV6()                                                           \
  if (std::string why = NoIPv6LoopbackReason(); !why.empty()) { \
    GTEST_SKIP() << "no IPv6 loopback: " << why;                   \
  }

// Which clients a listener takes, and how it names them.
struct ListenCase {
  const char* name;
  bool dual_stack;
  const char* host;       // what the client gives connect
  const char* peer_text;  // how the listener names it; nullptr: refused
};

class KxcatListenFamilies : public testing::TestWithParam<ListenCase> {};

TEST_P(KxcatListenFamilies, EchoesToTheClientsItTakes) {
  SKIP_WITHOUT_IPV6();
  const ListenCase& c = GetParam();
  std::vector<std::string> listen = {"listen", "0", "--echo", "--once", "--events"};
  if (c.dual_stack) listen.push_back("--dual-stack");
  Kxcat listener(listen);
  listener.CloseStdin();
  std::optional<int> port = listener.ListeningPort();
  ASSERT_TRUE(port) << listener.err();
  const std::string p = std::to_string(*port);
  ProcessResult client = RunKxcat({"connect", c.host, p}, "hello");
  if (!c.peer_text) {
    EXPECT_EQ(client.exit_code, 2);
    EXPECT_EQ(client.err, "error 10061: Connection refused\n");
    return;
  }
  ASSERT_EQ(client.exit_code, 0) << client.err;
  EXPECT_EQ(client.out, "hello");
  ASSERT_EQ(listener.Wait(), 0) << listener.err();
  const std::string peer = std::string("\"") + c.peer_text + "\"";
  EXPECT_THAT(listener.err(), HasSubstr("event AcceptConnection " + peer + " "));
  EXPECT_THAT(listener.err(), HasSubstr("event Opened " + peer + " "));
}

const ListenCase kListenCases[] = {
    {"Ipv4ListenerIpv4Client", false, "127.0.0.1", "127.0.0.1"},
    {"Ipv4ListenerIpv6Client", false, "::1", nullptr},
    {"DualStackIpv4Client", true, "127.0.0.1", "127.0.0.1"},
    {"DualStackIpv6Client", true, "::1", "::1"},
    {"DualStackBracketedClient", true, "[::1]", "::1"},
};
INSTANTIATE_TEST_SUITE_P(Cases, KxcatListenFamilies, testing::ValuesIn(kListenCases),
                         [](const auto& info) { return std::string(info.param.name); });

class KxcatIpv6Names : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DnsmasqConfig config;
    config.hosts_lines = {"127.0.0.1 v4.kxcat.test", "::1 v6.kxcat.test",
                          "2001:db8::5 v6.kxcat.test", "127.0.0.1 both.kxcat.test",
                          "::1 both.kxcat.test"};
    std::string error;
    server_ = DnsmasqServer::Start(config, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DnsmasqServer* server_;
};
DnsmasqServer* KxcatIpv6Names::server_ = nullptr;

TEST_F(KxcatIpv6Names, ResolveIpv6PrintsEveryAddressOnALineOfItsOwn) {
  const std::string server = server_->ServerText();
  ProcessResult r = RunKxcat({"resolve", "v6.kxcat.test", "--ipv6", "--server", server});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // dnsmasq answers the hosts file's lines in its own order: both, in either.
  EXPECT_THAT(lines, testing::UnorderedElementsAre(
                         MatchesRegex("ip=::1 name=v6\\.kxcat\\.test alias= ms=[0-9]+"),
                         MatchesRegex("ip=2001:db8::5 name=v6\\.kxcat\\.test alias= ms=[0-9]+")));
  // Without --ipv6 the same name has no address for kxDNS, whose entries are IPv4.
  ProcessResult v4 = RunKxcat({"resolve", "v6.kxcat.test", "--server", server});
  EXPECT_EQ(v4.exit_code, 2);
  EXPECT_EQ(v4.err, "error 11004: Valid name, no data record of requested type\n");
  // And a name with only an A record has nothing to print with it.
  ProcessResult none = RunKxcat({"resolve", "v4.kxcat.test", "--ipv6", "--server", server});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
}

// The name rule, seen from the listener: which address the client came from.
TEST_F(KxcatIpv6Names, ConnectReachesTheFamilyTheNameRuleGives) {
  SKIP_WITHOUT_IPV6();
  struct Case {
    const char* host;
    bool prefer_ipv6;
    const char* peer_text;
  };
  const Case kCases[] = {
      {"v4.kxcat.test", false, "127.0.0.1"}, {"v4.kxcat.test", true, "127.0.0.1"},
      {"both.kxcat.test", false, "127.0.0.1"}, {"both.kxcat.test", true, "::1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + (c.prefer_ipv6 ? " --prefer-ipv6" : ""));
    Kxcat listener({"listen", "0", "--echo", "--once", "--events", "--dual-stack"});
    listener.CloseStdin();
    std::optional<int> port = listener.ListeningPort();
    ASSERT_TRUE(port) << listener.err();
    std::vector<std::string> connect = {"connect", c.host, std::to_string(*port), "--server",
                                        server_->ServerText()};
    if (c.prefer_ipv6) connect.push_back("--prefer-ipv6");
    ProcessResult client = RunKxcat(connect, "hi");
    ASSERT_EQ(client.exit_code, 0) << client.err;
    EXPECT_EQ(client.out, "hi");
    ASSERT_EQ(listener.Wait(), 0) << listener.err();
    EXPECT_THAT(listener.err(),
                HasSubstr(std::string("event AcceptConnection \"") + c.peer_text + "\" "));
  }
}

TEST(KxcatIpv6Usage, ABadServerIsAUsageError) {
  ProcessResult r = RunKxcat({"connect", "localhost", "80", "--server", "not-an-address"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("--server wants IP[:PORT]"));
}

TEST(KxcatIpv6Socks, BracketedProxyAddressCarriesTheConnection) {
  SKIP_WITHOUT_IPV6();
  SocksProxy::Options options;
  options.kind = SocksProxy::Kind::kMicrosocks;
  options.ipv6 = true;
  std::string error;
  std::unique_ptr<SocksProxy> proxy = SocksProxy::Start(options, &error);
  ASSERT_TRUE(proxy) << error;
  Kxcat listener({"listen", "0", "--echo", "--once", "--dual-stack"});
  listener.CloseStdin();
  std::optional<int> port = listener.ListeningPort();
  ASSERT_TRUE(port) << listener.err();
  ProcessResult client =
      RunKxcat({"connect", "::1", std::to_string(*port), "--socks",
                "[::1]:" + std::to_string(proxy->port()), "--socks-version", "5", "--events"},
               "via the proxy");
  ASSERT_EQ(client.exit_code, 0) << client.err << proxy->LogText();
  EXPECT_EQ(client.out, "via the proxy");
  EXPECT_THAT(client.err, HasSubstr("event Opened \"::1\" " + std::to_string(*port) + " "));
  EXPECT_EQ(listener.Wait(), 0) << listener.err();
}

// A machine whose loopback has no IPv6: a network namespace of the test's own with IPv6
// switched off. The kernel's refusal comes through the one errno table (EADDRNOTAVAIL,
// 10049) with the usual close, and nothing is left open.
TEST(KxcatIpv6Off, ConnectGivesTheKernelsErrorAndTheUsualClose) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare (util-linux) is missing";
  const std::string script =
      "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
      "echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 && "
      "exec \"$0\" connect --events ::1 80 </dev/null";
  ProcessResult r = RunProcess("/usr/bin/unshare", {"-n", "sh", "-c", script, KXCAT_PATH});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_THAT(EventLines(r.err),
              testing::ElementsAre(MatchesRegex("event SocketChanged [0-9]+ [0-9]+"),
                                   "event StateChanged 6",
                                   "event Error 10049 \"Can't assign requested address\"",
                                   "event StateChanged 8", "event StateChanged 0"));
  EXPECT_THAT(r.err, HasSubstr("error 10049: Can't assign requested address\n"));
}

}  // namespace
}  // namespace KorvexLib
