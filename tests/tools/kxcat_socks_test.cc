// kxcat connect through SOCKS proxies as a user runs it: real proxies (dante, microsocks,
// OpenSSH's dynamic forwarding) and a scripted one, all on loopback, with the program's
// streams and exit status checked from outside.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/proxies.h"
#include "support/scripted_proxy.h"
#include "support/subprocess.h"
#include "tools/kxcat_harness.h"

namespace KorvexLib {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace kxcat_test;
using Kind = SocksProxy::Kind;

// Whether `lines` hold lines matching each of `patterns`, in that order (others may come
// between them); the first pattern not found, or "".
std::string MissingInOrder(const std::vector<std::string>& lines,
                           const std::vector<std::string>& patterns) {
  // The search position only moves forward, so each pattern is looked for in the lines after the
  // previous match. This is what turns a set of patterns into a check of their order.
  auto line = lines.begin();
  for (const std::string& pattern : patterns) {
    // regex_match below must cover the whole line, so a pattern that ignores a line's tail has to
    // end in ".*", and dots in addresses have to be escaped.
    const std::regex wanted(pattern);
    line = std::find_if(line, lines.end(),
                        [&](const std::string& l) { return std::regex_match(l, wanted); });
    // Returning the pattern itself lets callers compare with "" and have the failure message name
    // what was missing.
    if (line == lines.end()) return pattern;
    // Step past the matched line: one line cannot satisfy two patterns, and the same pattern given
    // twice needs two lines.
    ++line;
  }
  return "";
}

// Reads through stream iterators until end of file instead of asking for a size first, since files
// under /proc report a size of 0. Binary mode and std::string keep the NUL bytes that separate
// entries there. A file that cannot be opened reads as an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The proxy of one case, with the system account dante checks passwords against.
struct RunningProxy {
  // Declared before `proxy` so that it is destroyed after it: members go in reverse order, and the
  // account outlives the server that checks passwords against it.
  std::unique_ptr<SystemUser> account;
  std::unique_ptr<SocksProxy> proxy;
  // What the client has to present. Both stay empty when the proxy was started without a password.
  std::string user, password;
};

// Starts `kind`; with `password`, with a user name and password it requires (for dante a
// throwaway system account). Fails the test when the proxy cannot start.
void StartProxy(Kind kind, bool password, RunningProxy& running) {
  SocksProxy::Options options;
  options.kind = kind;
  std::string error;
  if (password) {
    options.require_password = true;
    if (kind == Kind::kDante) {
      running.account = SystemUser::Create(&error);
      // A failed ASSERT only returns from this function, which must therefore return void and hand
      // its result back through `running`. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so
      // that they stop too.
      ASSERT_TRUE(running.account) << error;
      options.user = running.account->name();
      options.password = running.account->password();
    } else {
      options.user = "kxcat-user";
      // The space, the quote and the backslash would each show up as a failed authentication if
      // the password were split, quoted or escaped on its way to the proxy.
      options.password = "pa ss\"wo\\rd";
    }
    running.user = options.user;
    running.password = options.password;
  }
  // Started last, because the options must already carry the name and password of an account that
  // exists.
  running.proxy = SocksProxy::Start(options, &error);
  ASSERT_TRUE(running.proxy) << error;
}

// ---------------------------------------------------------------------------------------
// CONNECT through each real proxy: data both ways, the SOCKS states in the events.

struct ConnectCase {
  const char* name;
  Kind kind;
  int version;
  bool password;
  // Expected at the front of the program's output, before the echoed input.
  const char* greeting;  // the destination speaks first when not empty
  const char* destination;
  // The last field with a default, so only a row that reaches the proxy by another name has to
  // give it.
  const char* proxy_host = "127.0.0.1";
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case by its name;
// without it a failure would print the raw bytes of the struct.
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

// The password rows all speak version 5, as SOCKS4 has no password in its request.
const ConnectCase kConnectCases[] = {
    {"MicrosocksV5", Kind::kMicrosocks, 5, false, "", "127.0.0.1"},
    {"MicrosocksV5Password", Kind::kMicrosocks, 5, true, "", "127.0.0.1"},
    {"DanteV4", Kind::kDante, 4, false, "", "127.0.0.1"},
    {"DanteV5", Kind::kDante, 5, false, "hello from the destination\n", "127.0.0.1"},
    {"DanteV5Password", Kind::kDante, 5, true, "", "127.0.0.1"},
    // ssh -D grants SOCKS4 with port and address 0: still a success.
    {"SshV4", Kind::kSsh, 4, false, "greeting\n", "127.0.0.1"},
    // A destination by name is looked up here; the proxy sees its address.
    {"SshV5ByName", Kind::kSsh, 5, false, "", "localhost", "localhost"},
};

class KxcatSocksConnect : public testing::TestWithParam<ConnectCase> {};

TEST_P(KxcatSocksConnect, CarriesDataBothWaysAndShowsTheSocksStates) {
  const ConnectCase& c = GetParam();
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(StartProxy(c.kind, c.password, running));
  // The greeting goes out before anything is echoed, which fixes the expected output as greeting
  // followed by input.
  EchoServer destination(c.greeting);
  // The inner parentheses in the proxy argument make ":" plus the port a std::string first; the
  // host is a const char*, and two plain C strings cannot be added.
  std::vector<std::string> arguments = {
      "connect",
      "--socks",
      c.proxy_host + (":" + std::to_string(running.proxy->port())),
      "--socks-version",
      std::to_string(c.version),
      "--events",
      c.destination,
      std::to_string(destination.port())};
  std::map<std::string, std::string> environment;
  if (c.password) {
    // Only the name of the variable goes on the command line; the password itself travels in the
    // environment.
    arguments.insert(arguments.end(), {"--socks-user", running.user, "--socks-password-env",
                                       "KXCAT_TEST_SOCKS_PASSWORD"});
    environment["KXCAT_TEST_SOCKS_PASSWORD"] = running.password;
  }
  // The input is 102400 bytes. In the DanteV5 row the greeting adds 27, so 102427 bytes must come
  // back.
  const std::string input = RandomBytes(100 * 1024, 5);
  ProcessResult r = RunProcess(KXCAT_PATH, arguments, input, environment, 20000);
  ASSERT_EQ(r.exit_code, 0) << r.err << running.proxy->LogText();
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes rather than 100 KiB of
  // binary data twice.
  EXPECT_TRUE(r.out == c.greeting + input)
      << r.out.size() << " bytes came back for " << std::strlen(c.greeting) + input.size();
  EXPECT_EQ(destination.connections(), 1);
  const std::vector<std::string> lines = Lines(r.err);
  // Equal counts mean that no line on stderr is anything but an event, so a successful run prints
  // no message of its own there.
  EXPECT_EQ(EventLines(r.err).size(), lines.size()) << "only event lines: " << r.err;
  const std::string port = std::to_string(destination.port());
  EXPECT_EQ(
      MissingInOrder(
          lines, {"event StateChanged 6", "event StateChanged 11", "event StateChanged 7",
                  "event Opened \"127\\.0\\.0\\.1\" " + port + " .* False", "event StateChanged 8",
                  "event StateChanged 0", "event Closed \"127\\.0\\.0\\.1\" " + port + " .*"}),
      "")
      << r.err;
  // The guard is needed: without a password the string is empty, every text contains the empty
  // string, and Not(HasSubstr("")) would fail.
  if (c.password) {
    EXPECT_THAT(r.err, Not(HasSubstr(running.password)));
    EXPECT_THAT(r.out, Not(HasSubstr(running.password)));
  }
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Proxies, KxcatSocksConnect, testing::ValuesIn(kConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// BIND through dante: `bound`, then the remote host connects there.

class KxcatSocksBind : public testing::TestWithParam<int> {};

// The test plays the remote host itself: it reads the address and port from the `bound` line,
// connects there with a plain socket, and then exchanges one line in each direction.
TEST_P(KxcatSocksBind, PrintsWhereTheProxyListensAndOpensWhenTheRemoteHostConnects) {
  const int version = GetParam();
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(StartProxy(Kind::kDante, false, running));
  // The request names the host expected to connect: this test, from 127.0.0.1.
  Kxcat client({"connect", "--socks", "127.0.0.1:" + std::to_string(running.proxy->port()),
                "--socks-version", std::to_string(version), "--bind", "--events", "127.0.0.1",
                "9"});
  // The leading newline ties the word to the start of a line. Something always precedes it, since
  // --events prints the state changes first.
  ASSERT_TRUE(client.WaitForErr("\nbound ")) << client.err() << running.proxy->LogText();
  std::smatch bound;
  // A named copy is required: the match results hold iterators into this string, so it has to
  // outlive `bound`.
  const std::string err = client.err();
  ASSERT_TRUE(std::regex_search(err, bound, std::regex("\nbound ([0-9.]+) ([0-9]+)\n"))) << err;
  // Group 1 is the address and group 2 the port; index 0 would be the whole match, newlines
  // included.
  const std::string bound_ip = bound[1], bound_port = bound[2];
  EXPECT_EQ(bound_ip, "127.0.0.1");
  // The Binded event and the `bound` line must agree on the port, and the event comes first.
  // Everything checked here happened before any remote host connected.
  EXPECT_EQ(
      MissingInOrder(Lines(err), {"event StateChanged 6", "event StateChanged 11",
                                  "event StateChanged 12", "event Binded " + bound_port + " True",
                                  "bound " + bound_ip + " " + bound_port}),
      "")
      << err;

  int remote = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The pattern admitted digits only, so stoi finds a number to read; htons then puts it in
  // network byte order.
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(bound_port)));
  inet_pton(AF_INET, bound_ip.c_str(), &address.sin_addr);
  ASSERT_EQ(connect(remote, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Ten seconds at most for a receive. If nothing arrives, recv returns -1 and the loop below
  // ends, instead of the test hanging.
  timeval limit = {10, 0};
  setsockopt(remote, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  // Data may flow only once the session is open, and that takes the proxy's second reply, sent
  // after the connection above has reached it.
  ASSERT_TRUE(client.WaitForErr("event Opened")) << client.err();
  const std::string from_remote = "from the remote host\n";
  ASSERT_EQ(send(remote, from_remote.data(), from_remote.size(), 0),
            static_cast<ssize_t>(from_remote.size()));
  const std::string to_remote = "from kxcat\n";
  ASSERT_TRUE(client.Write(to_remote));
  std::string received;
  char buffer[256];
  // TCP may deliver the 11 bytes of "from kxcat\n" in pieces, so they are gathered until the count
  // is reached. The loop also stops when the peer closes, when the receive limit passes, or after
  // 20 rounds.
  for (int i = 0; i < 20 && received.size() < to_remote.size(); ++i) {
    ssize_t n = recv(remote, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, to_remote);
  // The remote host ends the connection; kxcat ends with it.
  close(remote);
  // Exit status 0 means that a connection was opened and has ended, even though it was the other
  // side that closed it.
  EXPECT_EQ(client.Wait(), 0) << client.err();
  // Exact equality also shows that the `bound` line and the events stayed out of stdout.
  EXPECT_EQ(client.out(), from_remote);
  // Opened is expected to repeat the host and port 9 from the command line, not the port the
  // remote socket happened to connect from.
  EXPECT_EQ(MissingInOrder(Lines(client.err()), {"event StateChanged 7",
                                                 "event Opened \"127\\.0\\.0\\.1\" 9 \"\" 0 False",
                                                 "event DataRead .*", "event Closed .*"}),
            "")
      << client.err();
}

INSTANTIATE_TEST_SUITE_P(Versions, KxcatSocksBind, testing::Values(4, 5),
                         [](const auto& info) { return "V" + std::to_string(info.param); });

// dante refuses a remote host other than the one the request names, in its second reply.
struct WrongRemoteCase {
  int version;
  // The complete error line. It is used as a regular expression, so characters special to one
  // would need escaping.
  const char* error;
};

void PrintTo(const WrongRemoteCase& c, std::ostream* os) { *os << "V" << c.version; }

class KxcatSocksBindWrongRemote : public testing::TestWithParam<WrongRemoteCase> {};

// The proxy answers a BIND twice. The first reply succeeds and produces the `bound` line; the
// second refuses the host that connected, so the failure must arrive after `bound` and still give
// exit status 2.
TEST_P(KxcatSocksBindWrongRemote, FailsAfterBoundWithExitTwo) {
  const WrongRemoteCase& c = GetParam();
  RunningProxy running;
  ASSERT_NO_FATAL_FAILURE(StartProxy(Kind::kDante, false, running));
  Kxcat client({"connect", "--socks", "127.0.0.1:" + std::to_string(running.proxy->port()),
                "--socks-version", std::to_string(c.version), "--bind", "--events", "127.0.0.2",
                "9"});
  ASSERT_TRUE(client.WaitForErr("\nbound ")) << client.err() << running.proxy->LogText();
  std::smatch bound;
  const std::string err = client.err();
  ASSERT_TRUE(std::regex_search(err, bound, std::regex("\nbound ([0-9.]+) ([0-9]+)\n"))) << err;
  // This test connects from 127.0.0.1, not from the 127.0.0.2 the request named.
  int remote = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(bound[2])));
  inet_pton(AF_INET, std::string(bound[1]).c_str(), &address.sin_addr);
  // The connection itself succeeds, because the system completes it for the listening socket
  // before the proxy can compare the address.
  ASSERT_EQ(connect(remote, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Waiting comes before close, so that the session ends through the proxy's refusal and not
  // because the remote host went away.
  EXPECT_EQ(client.Wait(), 2) << client.err();
  close(remote);
  // The error line has to fall between state 12, where the program waits for the remote host, and
  // the closing states 8 and 0.
  EXPECT_EQ(MissingInOrder(Lines(client.err()),
                           {"event StateChanged 12", "bound .*", std::string(c.error),
                            "event StateChanged 8", "event StateChanged 0"}),
            "")
      << client.err();
  // The session never opened, so there must be neither an Opened event nor any output, although a
  // TCP connection to the proxy's port was made.
  EXPECT_THAT(client.err(), Not(HasSubstr("event Opened")));
  EXPECT_EQ(client.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, KxcatSocksBindWrongRemote,
    testing::Values(WrongRemoteCase{4, "error 10374: SOCKS4 rejected request/reported failure"},
                    WrongRemoteCase{5,
                                    "error 10393: SOCKS5 reported connection was not allowed "
                                    "by ruleset"}),
    [](const auto& info) { return "V" + std::to_string(info.param.version); });

// ---------------------------------------------------------------------------------------
// Failures: the error line, exit 2, the state back to closed and no Closed event.

struct FailureCase {
  const char* name;
  std::optional<Kind> kind;  // none: nobody listens on the proxy's port
  // Whether the proxy demands a user name and password; the flags then have to offer some.
  bool password;
  // Placed after --events and before the destination's host and port.
  std::vector<std::string> flags;
  // With false the destination port is an unused one, so that the proxy meets a refusal. With true
  // a server is there to prove that it was never reached.
  bool destination_listens;
  const char* error;  // the `error <code>: <text>` line
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The wrong-password row spells out "kxcat-user", the user name StartProxy sets for proxies other
// than dante. The two must stay equal, so that the password is the only thing wrong.
const FailureCase kFailureCases[] = {
    {"ProxyNotListeningV4",
     std::nullopt,
     false,
     {"--socks-version", "4"},
     true,
     "error 10365: Unable to connect to proxy host"},
    {"ProxyNotListeningV5",
     std::nullopt,
     false,
     {"--socks-version", "5"},
     true,
     "error 10365: Unable to connect to proxy host"},
    {"WrongPasswordMicrosocks",
     Kind::kMicrosocks,
     true,
     {"--socks-version", "5", "--socks-user", "kxcat-user", "--socks-password-env",
      "KXCAT_TEST_WRONG_PASSWORD"},
     true,
     "error 10388: Authentication of username/password failed"},
    {"DestinationRefusedDanteV4",
     Kind::kDante,
     false,
     {"--socks-version", "4"},
     false,
     "error 10374: SOCKS4 rejected request/reported failure"},
    {"DestinationRefusedDanteV5",
     Kind::kDante,
     false,
     {"--socks-version", "5"},
     false,
     "error 10396: SOCKS5 reported connection was refused"},
    {"DestinationRefusedMicrosocks",
     Kind::kMicrosocks,
     false,
     {"--socks-version", "5"},
     false,
     "error 10396: SOCKS5 reported connection was refused"},
    // microsocks speaks no SOCKS4: it answers with a SOCKS5 refusal and closes.
    {"Socks4ToMicrosocks",
     Kind::kMicrosocks,
     false,
     {"--socks-version", "4"},
     true,
     "error 10369: Remote server did not support SOCKS4 protocol"},
    {"BindRefusedByMicrosocks",
     Kind::kMicrosocks,
     false,
     {"--socks-version", "5", "--bind"},
     true,
     "error 10398: SOCKS5 reported command was not supported"},
};

class KxcatSocksFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(KxcatSocksFailure, ExitsTwoWithTheErrorLineAndNoClosedEvent) {
  const FailureCase& c = GetParam();
  RunningProxy running;
  uint16_t proxy_port = 0;
  if (c.kind) {
    ASSERT_NO_FATAL_FAILURE(StartProxy(*c.kind, c.password, running));
    proxy_port = running.proxy->port();
  } else {
    // No proxy is started in this branch; the program is pointed at a port where nothing listens.
    proxy_port = UnusedLoopbackPort();
  }
  // Optional, so that the server exists, and listens, only in the rows that ask for it.
  std::optional<EchoServer> destination;
  if (c.destination_listens) destination.emplace();
  const int destination_port = destination ? destination->port() : UnusedPort();
  std::vector<std::string> arguments = {"connect", "--socks",
                                        "127.0.0.1:" + std::to_string(proxy_port), "--events"};
  arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
  arguments.insert(arguments.end(), {"127.0.0.1", std::to_string(destination_port)});
  // The prefix guarantees a value different from the real password: "not-" is put in front of
  // whatever the proxy requires. In rows without a password it is just "not-", and no flag refers
  // to the variable.
  const std::string wrong_password = "not-" + running.password;
  ProcessResult r = RunProcess(KXCAT_PATH, arguments, "never sent\n",
                               {{"KXCAT_TEST_WRONG_PASSWORD", wrong_password}}, 20000);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_FALSE(lines.empty());
  // One string in the table yields both expected lines. "error 10388: Authentication of
  // username/password failed" loses its first 6 characters; the part before the colon gives code
  // 10388 and the part after ": " gives the text. Together they form: event Error 10388
  // "Authentication of username/password failed".
  const std::string code_and_text = std::string(c.error).substr(std::strlen("error "));
  const std::string code = code_and_text.substr(0, code_and_text.find(':'));
  const std::string text = code_and_text.substr(code_and_text.find(": ") + 2);
  // The event comes before the plain error line, and only then does the state go through 8 back to
  // 0.
  EXPECT_EQ(
      MissingInOrder(lines, {"event StateChanged 6", "event Error " + code + " \"" + text + "\"",
                             std::string(c.error), "event StateChanged 8", "event StateChanged 0"}),
      "")
      << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("event Closed"))) << "a failed session is not a closed one";
  EXPECT_THAT(r.err, Not(HasSubstr("event Opened")));
  if (c.password) {
    EXPECT_THAT(r.err, Not(HasSubstr(wrong_password)));
  }
  // A zero count shows that the failure happened in the exchange with the proxy, before anything
  // was connected to the destination.
  if (destination) {
    EXPECT_EQ(destination->connections(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, KxcatSocksFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ElementsAre takes the whole of stderr, so any additional line, such as a state change before the
// error, fails the test. Only the socket numbers are left open, as they differ from run to run.
TEST(KxcatSocksProxyName, OneThatCannotBeResolvedExitsTwoWithItsOwnError) {
  // A label longer than 63 bytes is refused by the resolver before anything is sent.
  const std::string proxy = std::string(70, 'p') + ".test:1080";
  ProcessResult r = RunProcess(
      KXCAT_PATH,
      {"connect", "--socks", proxy, "--socks-version", "5", "--events", "127.0.0.1", "80"}, "", {},
      20000);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // The failed look-up changes no state; the socket made for the attempt is closed when
  // the program lets it go.
  EXPECT_THAT(Lines(r.err),
              testing::ElementsAre(testing::MatchesRegex("event SocketChanged [0-9]+ [0-9]+"),
                                   "event Error 10364 \"Unable to resolve proxy hostname\"",
                                   "error 10364: Unable to resolve proxy hostname",
                                   "event StateChanged 8", "event StateChanged 0"));
}

// ---------------------------------------------------------------------------------------
// The password: taken from the environment, sent as given, shown nowhere.

TEST(KxcatSocksPassword, ReachesTheProxyAsGivenAndIsShownNowhere) {
  // "alice" is 5 bytes and the password 18. The authentication message is therefore 1 + 1 + 5 + 1
  // + 18 = 26 bytes: a version byte, then each string behind its one-byte length.
  const std::string user = "alice";
  const std::string password = "s3cret \"pass\\word\"";
  // Methods 0 and 2 offered; user name/password chosen; then the sub-negotiation of
  // RFC 1929, held open until the test has looked at the running program; then refused.
  const std::string auth = "\x01" + std::string(1, static_cast<char>(user.size())) + user +
                           std::string(1, static_cast<char>(password.size())) + password;
  // The pause is the window in which the test can look at the process. Without it the refusal
  // would follow at once, and the program could be gone before its /proc entries were read. In the
  // final answer a status other than 0 means failure.
  ScriptedProxy proxy({Expect(4), Answer(Bytes({0x05, 0x02})), Expect(auth.size()), Pause(1500),
                       Answer(Bytes({0x01, 0x01}))});
  Kxcat client({"connect", "--socks", "127.0.0.1:" + std::to_string(proxy.port()),
                "--socks-version", "5", "--socks-user", user, "--socks-password-env",
                "KXCAT_TEST_PASSWORD", "--events", "127.0.0.1", "80"},
               {{"KXCAT_TEST_PASSWORD", password}});
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Waits for 4 + 26 = 30 bytes. It gives up when the ten seconds have passed or when the program
  // has exited, since then no more bytes can come.
  while (proxy.received().size() < 4 + auth.size() && MsLeft(deadline) > 0 &&
         client.StillRunningAfter(10)) {
  }
  // Compared as hex so that a difference in binary bytes is readable. This also confirms that the
  // password was sent without any escaping.
  ASSERT_EQ(Hex(proxy.received()), Hex(Bytes({0x05, 0x02, 0x00, 0x02}) + auth))
      << proxy.failure() << client.err();
  // The program is waiting for the answer: neither its arguments nor its environment
  // hold the password any more.
  const std::string proc = "/proc/" + std::to_string(client.pid());
  const std::string environment = ReadWholeFile(proc + "/environ");
  // The variable's name must still be there. This shows that the file really was read, so the
  // missing password on the next line means something.
  EXPECT_THAT(environment, HasSubstr("KXCAT_TEST_PASSWORD="));
  EXPECT_THAT(environment, Not(HasSubstr(password)));
  EXPECT_THAT(ReadWholeFile(proc + "/cmdline"), Not(HasSubstr(password)));

  // The scripted refusal arrives now and ends the session as a failed one.
  EXPECT_EQ(client.Wait(), 2);
  EXPECT_THAT(client.err(), HasSubstr("error 10388: Authentication of username/password failed\n"));
  EXPECT_THAT(client.err(), Not(HasSubstr(password)));
  EXPECT_EQ(client.out(), "");
}

// The request each set of flags makes, byte for byte, to a proxy that reads it and hangs
// up; the destination is 127.0.0.1 port 8080 (1f 90).
struct RequestCase {
  const char* name;
  std::vector<std::string> flags;
  std::string method_request;  // SOCKS5 only; the proxy then chooses method 0
  // What follows the method exchange in SOCKS5, or everything the client sends in SOCKS4.
  std::string request;
  std::string destination = "127.0.0.1";
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Address first, then port, as SOCKS5 orders them: 0x1f * 256 + 0x90 = 7936 + 144 = 8080. SOCKS4
// puts the port first, so its rows spell the bytes out. This must stay above the table that uses
// it, because globals of one source file are initialized in order.
const std::string kToLocal8080 = Bytes({0x7f, 0x00, 0x00, 0x01, 0x1f, 0x90});

const RequestCase kRequestCases[] = {
    {"V4Connect", {"--socks-version", "4"}, "", Bytes({0x04, 0x01, 0x1f, 0x90, 0x7f, 0, 0, 1, 0})},
    {"V4ConnectWithUserId",
     {"--socks-version", "4", "--socks-user", "kx"},
     "",
     Bytes({0x04, 0x01, 0x1f, 0x90, 0x7f, 0, 0, 1, 'k', 'x', 0})},
    {"V4Bind",
     {"--socks-version", "4", "--bind"},
     "",
     Bytes({0x04, 0x02, 0x1f, 0x90, 0x7f, 0, 0, 1, 0})},
    {"V5Connect",
     {"--socks-version", "5"},
     Bytes({0x05, 0x01, 0x00}),
     Bytes({0x05, 0x01, 0x00, 0x01}) + kToLocal8080},
    {"V5Bind",
     {"--socks-version", "5", "--bind"},
     Bytes({0x05, 0x01, 0x00}),
     Bytes({0x05, 0x02, 0x00, 0x01}) + kToLocal8080},
    // The proxy gets the name itself; a dotted destination still goes as an address.
    {"V4RemoteDns",
     {"--socks-version", "4", "--socks-remote-dns"},
     "",
     Bytes({0x04, 0x01, 0x1f, 0x90, 0, 0, 0, 1, 0}) + "proxy.only.test" + std::string(1, '\0'),
     "proxy.only.test"},
    {"V5RemoteDns",
     {"--socks-version", "5", "--socks-remote-dns"},
     Bytes({0x05, 0x01, 0x00}),
     Bytes({0x05, 0x01, 0x00, 0x03, 15}) + "proxy.only.test" + Bytes({0x1f, 0x90}),
     "proxy.only.test"},
    {"V5RemoteDnsDotted",
     {"--socks-version", "5", "--socks-remote-dns"},
     Bytes({0x05, 0x01, 0x00}),
     Bytes({0x05, 0x01, 0x00, 0x01}) + kToLocal8080},
};

class KxcatSocksRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(KxcatSocksRequest, IsExactlyWhatTheFlagsAskFor) {
  const RequestCase& c = GetParam();
  std::vector<ProxyStep> script;
  // SOCKS4 has no method exchange, so for its rows the script starts directly with the request.
  if (!c.method_request.empty()) {
    script = {Expect(c.method_request.size()), Answer(Bytes({0x05, 0x00}))};
  }
  // Expect is given only a byte count; the content is compared after the run, through received().
  script.push_back(Expect(c.request.size()));
  script.push_back(Hangup());
  ScriptedProxy proxy(script);
  std::vector<std::string> arguments = {"connect", "--socks",
                                        "127.0.0.1:" + std::to_string(proxy.port())};
  arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
  arguments.insert(arguments.end(), {c.destination, "8080"});
  // Run without --events, so that the error line is the only thing expected on stderr.
  ProcessResult r = RunProcess(KXCAT_PATH, arguments, "", {}, 20000);
  // Method request and request are compared as one stream. For V5Connect that is 3 + 10 = 13
  // bytes.
  EXPECT_EQ(Hex(proxy.received()), Hex(c.method_request + c.request)) << proxy.failure() << r.err;
  // The proxy hung up without an answer: the session fails.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  // Any code from 10300 to 10499 is accepted, but the pattern must cover all of stderr, so exactly
  // one line may be printed.
  EXPECT_THAT(r.err, MatchesRegex("error 10[34][0-9][0-9]: [^\n]+\n"));
}

INSTANTIATE_TEST_SUITE_P(Flags, KxcatSocksRequest, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KxcatSocksTimeout, ASilentSocks5ProxyIsGivenUpAfterTheGivenTicks) {
  // Takes the connection and the method request, then says nothing.
  ScriptedProxy proxy({Expect(3)});
  auto started = Clock::now();
  ProcessResult r = RunProcess(KXCAT_PATH,
                               {"connect", "--socks", "127.0.0.1:" + std::to_string(proxy.port()),
                                "--socks-version", "5", "--socks-timeout", "1", "127.0.0.1", "80"},
                               "", {}, 20000);
  const auto took = Clock::now() - started;
  EXPECT_EQ(r.exit_code, 2);
  // Full equality: the message must be the only output on stderr.
  EXPECT_EQ(r.err, "error 10367: Allowed time for sub-negotiation/connection has been reached\n");
  EXPECT_EQ(Hex(proxy.received()), Hex(Bytes({0x05, 0x01, 0x00})));
  // One tick counted, then the next one ends it: between one and three seconds of the
  // library's one-second timer.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
}

// ---------------------------------------------------------------------------------------
// Usage.

TEST(KxcatSocksUsage, ConnectHelpSaysWhoLooksTheDestinationUp) {
  // Help that was asked for is a success: it goes to stdout with exit status 0. Both fragments
  // below come from the subcommand table in cli.cc, so rewording the flag's description there can
  // break this test.
  ProcessResult help = RunProcess(KXCAT_PATH, {"connect", "--help"}, "", {}, 10000);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--socks-remote-dns"));
  EXPECT_THAT(help.out, HasSubstr("never looked up here"));
}

TEST(KxcatSocksUsage, MistakesExitOneWithAShortUsageLineAndNoSecret) {
  const std::string kSecret = "do-not-show-me";
  struct Case {
    std::vector<std::string> flags;
    // A fragment that stderr must contain, enough to tell which rule was broken.
    const char* says;
  };
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. KXCAT_TEST_UNSET is
  // deliberately left out of the environment passed below, while KXCAT_TEST_EMPTY is set to an
  // empty string, so that the two mistakes get different messages.
  const Case kCases[] = {
      {{"--socks", "127.0.0.1"}, "HOST:PORT"},
      {{"--socks", ":1080"}, "HOST:PORT"},
      {{"--socks", "127.0.0.1:0"}, "HOST:PORT"},
      {{"--socks", "127.0.0.1:65536"}, "HOST:PORT"},
      {{"--socks", "127.0.0.1:1080", "--udp"}, "TCP only"},
      {{"--socks", "127.0.0.1:1080", "--socks-version", "6"}, "4 or 5"},
      {{"--socks", "127.0.0.1:1080", "--socks-timeout", "-1"}, "--socks-timeout"},
      {{"--socks-version", "5"}, "needs --socks"},
      {{"--socks-user", "alice"}, "needs --socks"},
      {{"--bind"}, "needs --socks"},
      {{"--socks-remote-dns"}, "needs --socks"},
      {{"--socks-timeout", "3"}, "needs --socks"},
      {{"--socks", "127.0.0.1:1080", "--socks-version", "5", "--socks-user", "alice"},
       "--socks-password-env"},
      {{"--socks", "127.0.0.1:1080", "--socks-version", "5", "--socks-password-env",
        "KXCAT_TEST_SECRET"},
       "--socks-user"},
      {{"--socks", "127.0.0.1:1080", "--socks-user", "alice", "--socks-password-env",
        "KXCAT_TEST_SECRET"},
       "--socks-version 5"},
      {{"--socks", "127.0.0.1:1080", "--socks-version", "5", "--socks-user", "alice",
        "--socks-password-env", "KXCAT_TEST_UNSET"},
       "KXCAT_TEST_UNSET is not set"},
      {{"--socks", "127.0.0.1:1080", "--socks-version", "5", "--socks-user", "alice",
        "--socks-password-env", "KXCAT_TEST_EMPTY"},
       "KXCAT_TEST_EMPTY is empty"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> arguments = {"connect"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    // A valid host and port are added to each row, so the number of arguments is right and the
    // flags are the only mistake.
    arguments.insert(arguments.end(), {"127.0.0.1", "80"});
    // The rows share one test, so each check prints the flags to say which row failed.
    std::string shown;
    for (const std::string& a : c.flags) shown += a + " ";
    ProcessResult r = RunProcess(KXCAT_PATH, arguments, "",
                                 {{"KXCAT_TEST_SECRET", kSecret}, {"KXCAT_TEST_EMPTY", ""}}, 10000);
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_THAT(r.err, HasSubstr(c.says)) << shown << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr("usage: kxcat connect")) << shown;
    // At most three lines, which rules out printing the full help after a mistake.
    EXPECT_LE(Lines(r.err).size(), 3u) << shown << ": " << r.err;
    // The secret is in the environment for each row, including those that fail before its variable
    // would be read.
    EXPECT_THAT(r.err, Not(HasSubstr(kSecret))) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
}

}  // namespace
}  // namespace KorvexLib
