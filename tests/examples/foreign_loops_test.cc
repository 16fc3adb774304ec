// The foreign-loop examples, run as a user would run them, against real peers the test
// starts: dnsmasq for the look-ups, an echo server, microsocks for SOCKS5, and a
// listener whose backlog is full so that a connect to it hangs. Each program must do
// the whole exchange inside its own loop and say so; with a peer missing it must fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/dnsmasq_server.h"
#include "support/proxies.h"
#include "support/socket_fixture.h"
#include "support/subprocess.h"

namespace KorvexLib {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// A loopback listener that never accepts: a backlog of 1 queues two connections, so
// the third connect waits for an answer that does not come.
class SilentListener {
 public:
  SilentListener()
      : first_(PeerConnection::Connect(listener_.port())),
        second_(PeerConnection::Connect(listener_.port())) {}
  bool ready() const { return first_.valid() && second_.valid(); }
  int port() const { return listener_.port(); }

 private:
  PeerListener listener_{1};
  PeerConnection first_, second_;
};

struct ForeignLoop {
  const char* name;
  const char* path;  // empty when the example was not built
  const char* package;
};
const ForeignLoop kForeignLoops[] = {
    {"glib", EXAMPLE_GLIB_LOOP_PATH, "libglib2.0-dev"},
    {"libuv", EXAMPLE_LIBUV_LOOP_PATH, "libuv1-dev"},
};

class ForeignLoopExample : public testing::TestWithParam<ForeignLoop> {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    DnsmasqConfig config;
    config.hosts_lines = {"127.0.0.1 echo.loops.test"};
    dns_ = DnsmasqServer::Start(config, &error).release();
    ASSERT_NE(dns_, nullptr) << error;
    SocksProxy::Options options;
    options.kind = SocksProxy::Kind::kMicrosocks;
    proxy_ = SocksProxy::Start(options, &error).release();
    ASSERT_NE(proxy_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
    delete dns_;
    dns_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(dns_, nullptr);
    ASSERT_NE(proxy_, nullptr);
    ASSERT_TRUE(silent_.ready()) << "the silent listener's backlog did not fill";
    ASSERT_STRNE(GetParam().path, "")
        << "example_" << GetParam().name << "_loop was not built: install " << GetParam().package;
  }

  ProcessResult RunExample(int socks_port) {
    return RunProcess(GetParam().path,
                      {"--dns", dns_->ServerText(), "--host", "echo.loops.test", "--echo-port",
                       std::to_string(echo_.port()), "--silent-port",
                       std::to_string(silent_.port()), "--socks-port", std::to_string(socks_port)},
                      {}, {}, 30000);
  }

  static DnsmasqServer* dns_;
  static SocksProxy* proxy_;
  EchoServer echo_;
  SilentListener silent_;
};
DnsmasqServer* ForeignLoopExample::dns_ = nullptr;
SocksProxy* ForeignLoopExample::proxy_ = nullptr;

TEST_P(ForeignLoopExample, DoesTheWholeExchangeInsideItsLoop) {
  ProcessResult run = RunExample(proxy_->port());
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string echo = "127.0.0.1:" + std::to_string(echo_.port());
  const std::string tcp_line = "hello from " + std::string(GetParam().name) + "\n";
  const std::string socks_line =
      "hello through the proxy from " + std::string(GetParam().name) + "\n";
  EXPECT_THAT(run.out, HasSubstr("lookup echo.loops.test 127.0.0.1\n"));
  EXPECT_THAT(run.out, HasSubstr("tcp " + echo + " echoed " + std::to_string(tcp_line.size()) +
                                 " of " + std::to_string(tcp_line.size()) + " bytes\n"));
  // Only the library's own timer can wake the loop for this one: nothing else happens
  // on that connection.
  EXPECT_THAT(run.out, MatchesRegex("(.|\n)*timeout 10060 Connection timed out after "
                                    "[0-9]+\\.[0-9] s\n(.|\n)*"));
  EXPECT_THAT(run.out, HasSubstr("socks5 " + echo + " echoed " + std::to_string(socks_line.size()) +
                                 " of " + std::to_string(socks_line.size()) + " bytes\n"));
  EXPECT_EQ(echo_.connections(), 2) << "one direct, one through the proxy";
}

TEST_P(ForeignLoopExample, FailsAndSaysWhyWhenTheProxyIsMissing) {
  ProcessResult run = RunExample(UnusedLoopbackPort());
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("socks5 error 10365 "));
  EXPECT_THAT(run.out, HasSubstr("lookup echo.loops.test 127.0.0.1\n")) << "the rest went on";
}

TEST_P(ForeignLoopExample, RefusesIncompleteArguments) {
  ProcessResult run = RunProcess(GetParam().path, {"--dns", dns_->ServerText()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_THAT(run.err, HasSubstr("usage: "));
}

INSTANTIATE_TEST_SUITE_P(Loops, ForeignLoopExample, testing::ValuesIn(kForeignLoops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib
