// kxcat as a user runs it: arguments in, exit status and the two streams out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/dnsmasq_server.h"
#include "support/subprocess.h"

namespace KorvexLib {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

ProcessResult Kxcat(const std::vector<std::string>& arguments) {
  return RunProcess(KXCAT_PATH, arguments);
}

// Splits with getline, which drops each newline and yields nothing after a final one: "a\nb\n"
// gives two lines, empty text gives none, and a blank line in the middle stays as an empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KxcatInfo, PrintsEveryMemberInTheInterfacesOrder) {
  ProcessResult r = Kxcat({"info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  const char* kNames[] = {"WinsockStarted", "WinsockDescription", "WinsockSystemStatus",
                          "WinsockLibrary", "MessageHandle",      "VersionMajor",
                          "VersionMinor",   "MaximumSockets",     "MaximumUDPData",
                          "GetLocalIP",     "GetLocalMachineName"};
  // Has to be fatal, because the loop indexes kNames by the line count and the later checks read
  // fixed positions up to lines[8].
  ASSERT_EQ(lines.size(), std::size(kNames)) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The space after the name makes the whole word count, so a longer name with the same
    // beginning cannot pass.
    EXPECT_THAT(lines[i], StartsWith(std::string(kNames[i]) + " ")) << i;
  }
  EXPECT_EQ(lines[0], "WinsockStarted True");
  EXPECT_EQ(lines[3], "WinsockLibrary ws2_32.dll");
  EXPECT_EQ(lines[5], "VersionMajor 2");
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  EXPECT_EQ(lines[8], "MaximumUDPData 65507");
  EXPECT_THAT(lines[4], MatchesRegex("MessageHandle [1-9][0-9]*"));
}

TEST(KxcatUsage, MistakesExitOneWithAShortUsageLine) {
  // The cases go wrong in different ways: "info extra" has one positional argument too many,
  // "resolve" has one too few, a trailing "--timeout" has no word left to take as its value, and
  // "soon" is taken as the value but is no number.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"bogus"},
      {"info", "--bogus"},
      {"info", "extra"},
      {"resolve"},
      {"resolve", "a", "b"},
      {"resolve", "host", "--timeout"},
      {"resolve", "host", "--timeout", "soon"},
      {"help", "bogus"},
  };
  for (const auto& arguments : kCases) {
    ProcessResult r = Kxcat(arguments);
    // The empty case has no arguments[0] to read, so it needs a label of its own.
    std::string shown = arguments.empty() ? "(none)" : arguments[0];
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_THAT(r.err, HasSubstr("usage")) << shown;
    // A message line plus a usage line makes two, which leaves room for one more.
    EXPECT_LE(Lines(r.err).size(), 3u) << "short: " << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(KxcatUsage, HelpAndVersionDescribeTheTool) {
  ProcessResult help = Kxcat({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("info"));
  EXPECT_THAT(help.out, HasSubstr("resolve"));
  ProcessResult resolve_help = Kxcat({"help", "resolve"});
  EXPECT_EQ(resolve_help.exit_code, 0);
  for (const char* flag : {"--reverse", "--timeout", "--server"}) {
    EXPECT_THAT(resolve_help.out, HasSubstr(flag));
  }
  EXPECT_EQ(Kxcat({"resolve", "--help"}).out, resolve_help.out);
  ProcessResult version = Kxcat({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, MatchesRegex("kxcat [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// One DNS server serves the whole suite: it starts before the first test and is deleted after the
// last, and the tests only ask for its address.
class KxcatResolve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DnsmasqConfig config;
    config.hosts_lines = {"10.1.1.1 www.kxcat.test", "10.1.1.2 back.kxcat.test"};
    config.cnames = {{"alias.kxcat.test", "www.kxcat.test"}};
    std::string error;
    // Ownership passes to the raw static pointer here, and TearDownTestSuite deletes it. A failed
    // start leaves null, which the next line reports with the error text.
    server_ = DnsmasqServer::Start(config, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DnsmasqServer* server_;
};
DnsmasqServer* KxcatResolve::server_ = nullptr;

TEST_F(KxcatResolve, PrintsTheAnswerOfTheGivenServer) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected_regex;
  };
  // Read inside the test body because server_ is null until SetUpTestSuite has run.
  const std::string server = server_->ServerText();
  // Looking up the alias prints the canonical name as name= and the queried one as alias=; without
  // an alias the field stays but is empty. The elapsed time varies, so only its digits are
  // matched.
  const Case kCases[] = {
      {{"resolve", "www.kxcat.test", "--server", server},
       "ip=10\\.1\\.1\\.1 name=www\\.kxcat\\.test alias= ms=[0-9]+\n"},
      {{"resolve", "alias.kxcat.test", "--server", server},
       "ip=10\\.1\\.1\\.1 name=www\\.kxcat\\.test alias=alias\\.kxcat\\.test ms=[0-9]+\n"},
      {{"resolve", "10.1.1.2", "--reverse", "--server", server},
       "ip=10\\.1\\.1\\.2 name=back\\.kxcat\\.test alias= ms=[0-9]+\n"},
      {{"resolve", "localhost"}, "ip=127\\.0\\.0\\.1 name=localhost alias= ms=[0-9]+\n"},
  };
  for (const Case& c : kCases) {
    ProcessResult r = Kxcat(c.arguments);
    EXPECT_EQ(r.exit_code, 0) << c.arguments[1] << ": " << r.err;
    EXPECT_THAT(r.out, MatchesRegex(c.expected_regex)) << c.arguments[1];
  }
}

TEST_F(KxcatResolve, FailureIsOneErrorLineAndExitTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected_err;
  };
  // A single space still counts as one positional argument, so it passes the usage check and fails
  // in the look-up itself, hence exit status 2 and not 1.
  const Case kCases[] = {
      {{"resolve", "nobody.kxcat.test", "--server", server_->ServerText()},
       "error 11001: Host not found\n"},
      {{"resolve", " "}, "error 10401: An empty host string was passed\n"},
  };
  for (const Case& c : kCases) {
    ProcessResult r = Kxcat(c.arguments);
    EXPECT_EQ(r.exit_code, 2) << c.arguments[1];
    EXPECT_EQ(r.err, c.expected_err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace KorvexLib
