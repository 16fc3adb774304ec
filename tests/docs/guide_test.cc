// docs/guide.md is tested like code: every code block in it is built and run against
// the peers it names (a dnsmasq, an echo server and microsocks, started here), and its
// tables of error numbers must list exactly the numbers the library reports, with the
// very texts it gives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <korvex/korvex.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "guide_examples.h"
#include "runtime/winsock_error_text.h"
#include "socket/socket_internal.h"
#include "support/dnsmasq_server.h"
#include "support/proxies.h"
#include "support/socket_fixture.h"
#include "support/subprocess.h"

namespace KorvexLib {
namespace {

using testing::ContainerEq;

// ---------------------------------------------------------------------------------------
// The tables of error numbers.

// The rows "| code | text | meaning |" of the table that follows the marker
// "<!-- error-table: NAME -->", as code -> text.
std::map<int32_t, std::string> GuideTable(const std::string& name) {
  std::ifstream guide(KORVEX_GUIDE_PATH);
  std::string line;
  const std::string marker = "<!-- error-table: " + name + " -->";
  while (std::getline(guide, line) && line != marker) {
  }
  std::map<int32_t, std::string> rows;
  const std::regex row(R"(^\| (-?[0-9]+) \| ([^|]+) \| [^|]+ \|$)");
  while (std::getline(guide, line) && !line.empty()) {
    std::smatch match;
    if (std::regex_match(line, match, row)) {
      rows[std::stoi(match[1])] = match[2];
    }
  }
  return rows;
}

// Every number from -100 to 20000 whose text is not `fallback`, with its text; the
// library's numbers all lie there.
template <typename TextOf>
std::map<int32_t, std::string> LibraryTexts(TextOf text_of, std::u16string_view fallback) {
  std::map<int32_t, std::string> texts;
  for (int32_t code = -100; code <= 20000; ++code) {
    std::u16string text = text_of(code);
    if (text != fallback) texts[code] = ToUtf8(text);
  }
  return texts;
}

TEST(GuideErrorTables, TheSystemNumbersAreExactlyTheLibrarys) {
  std::map<int32_t, std::string> guide = GuideTable("winsock");
  ASSERT_FALSE(guide.empty()) << "no table after <!-- error-table: winsock --> in the guide";
  EXPECT_THAT(guide, ContainerEq(LibraryTexts(WinsockErrorText, u"Unknown error")));
}

TEST(GuideErrorTables, TheSocketsOwnNumbersAreExactlyTheLibrarys) {
  std::map<int32_t, std::string> library = LibraryTexts(SocketErrorText, u"Error not defined");
  library.erase(0);  // "No Error" is never reported in an Error event
  // 10357 is reported with the table's fallback text: it has none of its own.
  library[10357] = ToUtf8(SocketErrorText(10357));
  std::map<int32_t, std::string> guide = GuideTable("socket");
  ASSERT_FALSE(guide.empty()) << "no table after <!-- error-table: socket --> in the guide";
  EXPECT_THAT(guide, ContainerEq(library));
}

// The resolver's own two numbers, as a target receives them.
class Recorder : public _kxDNSNotify {
 public:
  explicit Recorder(bool throw_first) : throw_first_(throw_first) {}
  void DNSNotify(int32_t, const std::u16string&, const std::u16string&, const std::u16string&,
                 const std::u16string&, VariantBool, VariantBool, int32_t ErrorCode,
                 const std::u16string& ErrorCodeMessage, int32_t, int32_t) override {
    codes[ErrorCode] = ToUtf8(ErrorCodeMessage);
    if (throw_first_) {
      throw_first_ = false;
      throw std::runtime_error("the target fails");
    }
  }
  std::map<int32_t, std::string> codes;

 private:
  bool throw_first_;
};

TEST(GuideErrorTables, TheResolversOwnNumbersAreTheOnesItReports) {
  std::string error;
  DnsmasqConfig config;
  config.hosts_lines = {"127.0.0.1 known.guide.test"};
  std::unique_ptr<DnsmasqServer> dns = DnsmasqServer::Start(config, &error);
  ASSERT_TRUE(dns) << error;
  ASSERT_EQ(SetDnsServersForThread(dns->ServerText()), 0);
  Ref<kxDNS> resolver = kxDNS::Create();
  resolver->TimeOut(5);

  Recorder empty(false);
  resolver->DNS(u"  ", &empty);  // answered before DNS returns
  // A target that throws is told once more, with the resolver's own number, instead of
  // the exception coming out of the loop.
  Recorder failing(true);
  resolver->DNS(u"known.guide.test", &failing);
  EXPECT_TRUE(PumpUntil([&] { return failing.codes.size() == 2; }));
  ASSERT_EQ(SetDnsServersForThread(""), 0);

  std::map<int32_t, std::string> reported = empty.codes;
  reported.insert(failing.codes.begin(), failing.codes.end());
  reported.erase(0);  // the look-up itself succeeded
  EXPECT_THAT(GuideTable("resolver"), ContainerEq(reported));
}

// ---------------------------------------------------------------------------------------
// The code blocks.

class GuideExampleRun : public testing::TestWithParam<GuideExample> {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    DnsmasqConfig config;
    config.hosts_lines = {"127.0.0.1 echo.guide.test"};
    dns_ = DnsmasqServer::Start(config, &error).release();
    ASSERT_NE(dns_, nullptr) << error;
    SocksProxy::Options options;
    options.kind = SocksProxy::Kind::kMicrosocks;
    proxy_ = SocksProxy::Start(options, &error).release();
    ASSERT_NE(proxy_, nullptr) << error;
    echo_ = new EchoServer();
  }
  static void TearDownTestSuite() {
    delete echo_;
    echo_ = nullptr;
    delete proxy_;
    proxy_ = nullptr;
    delete dns_;
    dns_ = nullptr;
  }

  static DnsmasqServer* dns_;
  static SocksProxy* proxy_;
  static EchoServer* echo_;
};
DnsmasqServer* GuideExampleRun::dns_ = nullptr;
SocksProxy* GuideExampleRun::proxy_ = nullptr;
EchoServer* GuideExampleRun::echo_ = nullptr;

TEST_P(GuideExampleRun, ExitsZero) {
  ASSERT_NE(dns_, nullptr);
  ASSERT_NE(proxy_, nullptr);
  const GuideExample& example = GetParam();
  std::map<std::string, std::string> environment = {
      {"KX_DNS_SERVER", dns_->ServerText()},
      {"KX_ECHO_PORT", std::to_string(echo_->port())},
      {"KX_SOCKS_PORT", std::to_string(proxy_->port())},
  };
  std::string program = example.program;
  std::vector<std::string> arguments;
  const std::string language = example.language;
  if (language == "python") {
    ASSERT_STRNE(KORVEX_PYTHON_MODULE_DIR, "") << "the Python module was not built";
    environment["PYTHONPATH"] = KORVEX_PYTHON_MODULE_DIR;
    environment["PYTHONDONTWRITEBYTECODE"] = "1";
    program = KORVEX_PYTHON;
    arguments = {example.program};
  } else if (language == "sh") {
    const char* path = std::getenv("PATH");
    environment["PATH"] = std::string(KORVEX_KXCAT_DIR) + ":" + (path ? path : "/usr/bin:/bin");
    program = "/bin/bash";
    arguments = {"-euo", "pipefail", example.program};
  }
  ProcessResult run = RunProcess(program, arguments, {}, environment, 30000);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << "the " << language << " block at docs/guide.md:" << example.line
                              << "\nstdout:\n"
                              << run.out << "stderr:\n"
                              << run.err;
}

INSTANTIATE_TEST_SUITE_P(Blocks, GuideExampleRun, testing::ValuesIn(kGuideExamples),
                         [](const auto& info) {
                           return std::string(info.param.language) + "_line_" +
                                  std::to_string(info.param.line);
                         });

}  // namespace
}  // namespace KorvexLib
