// kxcat connect and listen as a user runs them: real processes talking over loopback,
// with their streams, exit status and peak memory checked from outside.
#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/listen_backlog.h"
#include "support/socket_fixture.h"
#include "support/subprocess.h"
#include "tools/kxcat_harness.h"

namespace KorvexLib {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace kxcat_test;
using kxcat_test::UnusedPort;  // the shared fixtures have one of the same name

ProcessResult RunKxcat(const std::vector<std::string>& arguments, const std::string& input = {},
                       int time_limit_ms = 20000) {
  return RunProcess(KXCAT_PATH, arguments, input, {}, time_limit_ms);
}

// ---------------------------------------------------------------------------------------
// Echo through a listener, over TCP and UDP.

struct EchoCase {
  const char* name;
  std::vector<std::string> listen_flags;
  std::vector<std::string> connect_flags;
  const char* host;
  std::size_t input_bytes;  // random bytes, NULs and all
};

const EchoCase kEchoCases[] = {
    {"TcpByAddress", {"--echo", "--once"}, {}, "127.0.0.1", 200 * 1024},
    {"TcpByName", {"--echo", "--once"}, {}, "localhost", 200 * 1024},
    {"TcpBuffered", {"--echo", "--once"}, {"--buffer"}, "127.0.0.1", 200 * 1024},
    {"UdpByAddress", {"--udp", "--echo", "--once"}, {"--udp"}, "127.0.0.1", 1200},
    {"UdpByName", {"--udp", "--echo", "--once"}, {"--udp"}, "localhost", 1200},
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class KxcatEcho : public testing::TestWithParam<EchoCase> {};

TEST_P(KxcatEcho, WhatGoesOutComesBackAndBothEndWithExitZero) {
  const EchoCase& c = GetParam();
  std::vector<std::string> listen_arguments = {"listen", "0"};
  listen_arguments.insert(listen_arguments.end(), c.listen_flags.begin(), c.listen_flags.end());
  Kxcat listener(listen_arguments);
  ASSERT_TRUE(listener.started());
  listener.CloseStdin();  // a UDP --once listener ends a second after the last datagram
  std::optional<int> port = listener.ListeningPort();
  ASSERT_TRUE(port) << listener.err();

  const std::string input = RandomBytes(c.input_bytes, c.input_bytes);
  std::vector<std::string> connect_arguments = {"connect", c.host, std::to_string(*port)};
  connect_arguments.insert(connect_arguments.end(), c.connect_flags.begin(), c.connect_flags.end());
  auto started = Clock::now();
  ProcessResult client = RunKxcat(connect_arguments, input);
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_EQ(client.out.size(), input.size());
  EXPECT_TRUE(client.out == input) << "the echo differs from what was sent";
  EXPECT_EQ(client.err, "");
  // The client closes once the peer has been quiet for a second after stdin's end.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));

  EXPECT_EQ(listener.Wait(), 0) << listener.err();
  EXPECT_TRUE(listener.out() == input) << "the listener wrote other bytes than it received";
  EXPECT_THAT(listener.err(), MatchesRegex("listening [0-9]+\n"));
}

INSTANTIATE_TEST_SUITE_P(Transports, KxcatEcho, testing::ValuesIn(kEchoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// listen: the bound port, every connection adopted, --once.

TEST(KxcatListen, PrintsTheBoundPortOnceBoundAnyOrGiven) {
  for (bool udp : {false, true}) {
    for (bool any_port : {true, false}) {
      const int wanted = any_port ? 0 : UnusedPort();
      std::vector<std::string> arguments = {"listen", std::to_string(wanted)};
      if (udp) arguments.push_back("--udp");
      Kxcat listener(arguments);
      std::optional<int> port = listener.ListeningPort();
      ASSERT_TRUE(port) << listener.err();
      if (any_port) {
        EXPECT_GT(*port, 0);
        EXPECT_LE(*port, 65535);
      } else {
        EXPECT_EQ(*port, wanted);
      }
      EXPECT_EQ(listener.err(), "listening " + std::to_string(*port) + "\n");
      EXPECT_TRUE(listener.StillRunningAfter(100)) << "a listener without --once stays";
    }
  }
}

TEST(KxcatListen, PortInUseExitsTwoWithTheWinsockError) {
  for (bool udp : {false, true}) {
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (!udp) listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<std::string> arguments = {"listen", std::to_string(ntohs(address.sin_port))};
    if (udp) arguments.push_back("--udp");
    ProcessResult r = RunKxcat(arguments);
    close(fd);
    EXPECT_EQ(r.exit_code, 2) << udp;
    EXPECT_EQ(r.err, "error 10048: Address already in use\n") << udp;
    EXPECT_EQ(r.out, "");
  }
}

// The queue Linux holds for the listener, read back from the kernel: the number given
// with --backlog, else the system's largest (a backlog of 0 would queue one connection).
TEST(KxcatListen, BacklogIsTheQueueLinuxHolds) {
  struct Case {
    std::vector<std::string> flags;
    int backlog;
  };
  const Case kCases[] = {
      {{}, std::min(SOMAXCONN, SoMaxConn())},
      {{"--backlog", "7"}, 7},
      {{"--backlog", "1"}, 1},
      {{"--echo", "--backlog", "300"}, 300},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> arguments = {"listen", "0"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    Kxcat listener(arguments);
    std::optional<int> port = listener.ListeningPort();
    ASSERT_TRUE(port) << listener.err();
    EXPECT_EQ(ListenBacklog(*port), c.backlog) << testing::PrintToString(c.flags);
  }
}

TEST(KxcatListen, AdoptsEveryConnectionIntoItsOwnSocket) {
  Kxcat listener({"listen", "0", "--echo"});
  std::optional<int> port = listener.ListeningPort();
  ASSERT_TRUE(port) << listener.err();
  const std::string host_port[] = {"127.0.0.1", std::to_string(*port)};
  // Two at once, each with its own text: each hears only its own echo.
  Kxcat first({"connect", host_port[0], host_port[1]});
  Kxcat second({"connect", host_port[0], host_port[1]});
  ASSERT_TRUE(first.Write("first\n"));
  ASSERT_TRUE(second.Write("second\n"));
  first.CloseStdin();
  second.CloseStdin();
  EXPECT_EQ(first.Wait(), 0) << first.err();
  EXPECT_EQ(second.Wait(), 0) << second.err();
  EXPECT_EQ(first.out(), "first\n");
  EXPECT_EQ(second.out(), "second\n");
  // And a third, after those ended: the listener is still there.
  ProcessResult third = RunKxcat({"connect", host_port[0], host_port[1]}, "third\n");
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.out, "third\n");
  EXPECT_TRUE(listener.StillRunningAfter(50));
  const std::string received = listener.out();
  for (const char* line : {"first\n", "second\n", "third\n"}) {
    EXPECT_THAT(received, HasSubstr(line));
  }
  EXPECT_EQ(received.size(), std::strlen("first\nsecond\nthird\n"));
}

TEST(KxcatListen, OnceTakesTheFirstConnectionAndEndsWithIt) {
  Kxcat listener({"listen", "0", "--once"});
  listener.CloseStdin();
  std::optional<int> port = listener.ListeningPort();
  ASSERT_TRUE(port) << listener.err();
  Kxcat first({"connect", "127.0.0.1", std::to_string(*port)});
  ASSERT_TRUE(first.Write("kept\n"));
  // The listener is gone once the first connection is adopted: a second one is refused.
  ASSERT_TRUE(first.StillRunningAfter(300));
  ProcessResult second = RunKxcat({"connect", "127.0.0.1", std::to_string(*port)}, "late\n");
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, "error 10061: Connection refused\n");
  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0) << first.err();
  EXPECT_EQ(listener.Wait(), 0) << listener.err();
  EXPECT_EQ(listener.out(), "kept\n");
}

TEST(KxcatListen, StdinGoesToTheConnectionOnceItIsOpen) {
  // The listener's stdin is there before anyone connects; it waits for the connection.
  Kxcat listener({"listen", "0", "--once"});
  ASSERT_TRUE(listener.Write("from the listener\n"));
  listener.CloseStdin();
  std::optional<int> port = listener.ListeningPort();
  ASSERT_TRUE(port) << listener.err();
  Kxcat client({"connect", "127.0.0.1", std::to_string(*port)});
  client.CloseStdin();
  EXPECT_EQ(client.Wait(), 0) << client.err();
  EXPECT_EQ(client.out(), "from the listener\n");
  EXPECT_EQ(listener.Wait(), 0) << listener.err();
}

// ---------------------------------------------------------------------------------------
// --events lines.

TEST(KxcatEvents, TcpConnectionByNameShowsEveryEventInOrder) {
  Kxcat listener({"listen", "0", "--echo", "--once", "--events"});
  listener.CloseStdin();
  std::optional<int> port = listener.ListeningPort();
  ASSERT_TRUE(port) << listener.err();
  const std::string p = std::to_string(*port);
  ProcessResult client = RunKxcat({"connect", "localhost", p, "--events"}, "hello");
  ASSERT_EQ(client.exit_code, 0) << client.err;
  EXPECT_EQ(client.out, "hello");
  const std::string n = "[0-9]+";
  EXPECT_THAT(
      EventLines(client.err),
      testing::ElementsAre(
          "event DNSLookUpStarted \"localhost\" True", "event StateChanged 4",
          "event DNSLookUpDone \"localhost\" True \"localhost\" False 0 \"\"",
          "event StateChanged 5", MatchesRegex("event SocketChanged " + n + " " + n),
          "event StateChanged 6", "event StateChanged 7",
          MatchesRegex("event Opened \"127\\.0\\.0\\.1\" " + p + " \"127\\.0\\.0\\.1\" " + n +
                       " False"),
          MatchesRegex("event DataRead 5 2 " + n + " \\[5\\] False"), "event StateChanged 8",
          "event StateChanged 0", "event Closed \"127.0.0.1\" " + p + " False True False"));
  // Every stderr line is an event line: nothing else was reported.
  EXPECT_EQ(EventLines(client.err).size(), Lines(client.err).size());

  ASSERT_EQ(listener.Wait(), 0) << listener.err();
  std::vector<std::string> events = EventLines(listener.err());
  EXPECT_THAT(events,
              testing::IsSupersetOf(std::vector<testing::Matcher<std::string>>{
                  "event StateChanged 2", "event Binded " + p + " False",
                  MatchesRegex("event AcceptConnection \"127\\.0\\.0\\.1\" " + n + " " + n),
                  MatchesRegex("event Opened \"127\\.0\\.0\\.1\" " + n + " \"127\\.0\\.0\\.1\" " +
                               p + " True"),
                  MatchesRegex("event DataRead 5 2 " + n + " \\[5\\] False"),
                  MatchesRegex("event Closed \"127\\.0\\.0\\.1\" " + n + " True True False")}));
  // `listening` comes once bound, after the Binded event.
  std::vector<std::string> lines = Lines(listener.err());
  auto binded = std::find(lines.begin(), lines.end(), "event Binded " + p + " False");
  auto listening = std::find(lines.begin(), lines.end(), "listening " + p);
  EXPECT_LT(binded, listening);
}

TEST(KxcatEvents, UdpOpenShowsEmptyTextsAsEmptyQuotes) {
  Kxcat listener({"listen", "0", "--udp", "--once", "--echo", "--events"});
  listener.CloseStdin();
  std::optional<int> port = listener.ListeningPort();
  ASSERT_TRUE(port) << listener.err();
  const std::string p = std::to_string(*port);
  ProcessResult client = RunKxcat({"connect", "127.0.0.1", p, "--udp", "--events"}, "ping");
  ASSERT_EQ(client.exit_code, 0) << client.err;
  EXPECT_EQ(client.out, "ping");
  // No name was looked up and the socket is bound to any address: both texts are empty.
  EXPECT_THAT(EventLines(client.err),
              testing::ElementsAre(
                  MatchesRegex("event SocketChanged [0-9]+ [0-9]+"), "event StateChanged 1",
                  MatchesRegex("event Opened \"\" " + p + " \"\" [0-9]+ False"),
                  MatchesRegex("event DataRead 4 2 [0-9]+ \\[4\\] False"), "event StateChanged 8",
                  "event StateChanged 0", "event Closed \"127.0.0.1\" " + p + " False True False"));
  EXPECT_EQ(listener.Wait(), 0) << listener.err();
  EXPECT_THAT(EventLines(listener.err()),
              testing::Contains(
                  MatchesRegex("event Opened \"127\\.0\\.0\\.1\" [0-9]+ \"\" " + p + " True")));
}

TEST(KxcatEvents, TextsAreQuotedWithCEscapes) {
  // A label longer than 63 bytes is refused by the resolver before anything is sent, so
  // the look-up fails here, without any name server.
  const std::string label(70, 'x');
  const std::string host = "  q\"b\\s\tt\x01" + label + ".test ";
  ProcessResult r = RunKxcat({"connect", host, "80", "--events"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(Lines(r.err),
              testing::ElementsAre(
                  // Only the spaces around the host are trimmed; the rest is escaped.
                  "event DNSLookUpStarted \"q\\\"b\\\\s\\tt\\001" + label + ".test\" True",
                  "event StateChanged 4", "event Error 11001 \"Host not found\"",
                  "error 11001: Host not found"));
}

// ---------------------------------------------------------------------------------------
// Failures before the connection is open.

struct RefusedCase {
  const char* name;
  const char* host;
  std::vector<std::string> flags;
};

const RefusedCase kRefusedCases[] = {
    {"ByAddress", "127.0.0.1", {}},
    {"ByName", "localhost", {}},
    // A refusal ends the attempt at once, whatever time-out is set.
    {"WithConnectTimeout", "127.0.0.1", {"--connect-timeout", "3"}},
    {"WithZeroConnectTimeout", "127.0.0.1", {"--connect-timeout", "0"}},
    {"WithOptionsAndLocalPort", "127.0.0.1", {"--keepalive", "--nodelay", "--local-port", "0"}},
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class KxcatRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(KxcatRefused, ExitsTwoAtOnceWithTheErrorLine) {
  const RefusedCase& c = GetParam();
  std::vector<std::string> arguments = {"connect", c.host, std::to_string(UnusedPort())};
  arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
  auto started = Clock::now();
  ProcessResult r = RunKxcat(arguments, "never sent\n", 10000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error 10061: Connection refused\n");
  EXPECT_EQ(r.out, "");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Forms, KxcatRefused, testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A destination (or proxy) that never answers the SYN. kxcat runs its own one-second
// timer, so these take real seconds: the fewest ticks that show the count, each run
// bounded well below what the library's default 50-tick negotiation allowance would add.
struct SilentCase {
  const char* name;
  std::vector<std::string> flags;
  bool silent_proxy;  // the silent listener is the proxy, not the destination
  const char* error;
  int ticks;  // the tick that gives up: the error comes after ticks - 1 and within ticks s
};

const SilentCase kSilentCases[] = {
    // No proxy: the connection time-out alone, 10060 on the tick after the first.
    {"Direct", {"--connect-timeout", "1"}, false, "error 10060: Connection timed out\n", 2},
    // Through a proxy that never takes the connection: the negotiation allowance and then
    // the connection time-out, 10366 on the tick after both.
    {"ThroughASilentProxy",
     {"--connect-timeout", "1", "--socks-timeout", "1", "--socks-version", "5"},
     true,
     "error 10366: Connection to proxy host timed out\n",
     3},
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class KxcatSilentPeer : public testing::TestWithParam<SilentCase> {};

TEST_P(KxcatSilentPeer, GivesUpOnTheTickTheTimeOutsAddUpTo) {
  const SilentCase& c = GetParam();
  FullListener full;
  ASSERT_TRUE(full.ready());
  const std::string silent_port = std::to_string(full.port());
  std::vector<std::string> arguments = {"connect"};
  arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
  if (c.silent_proxy) {
    arguments.insert(arguments.end(), {"--socks", "127.0.0.1:" + silent_port, "127.0.0.1", "80"});
  } else {
    arguments.insert(arguments.end(), {"127.0.0.1", silent_port});
  }
  auto started = Clock::now();
  ProcessResult r = RunKxcat(arguments, "", 20000);
  const auto took = Clock::now() - started;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, MatchesRegex(c.error));
  EXPECT_EQ(r.out, "");
  EXPECT_GE(took, std::chrono::milliseconds(1000 * (c.ticks - 1) - 100));
  EXPECT_LT(took, std::chrono::seconds(c.ticks + 2));
}

INSTANTIATE_TEST_SUITE_P(Routes, KxcatSilentPeer, testing::ValuesIn(kSilentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Large transfers with bounded memory.

// Well below the sizes sent: the program holds a bounded window of the data, not all of
// it. The test's own size at each spawn is kept below half of this (see Kxcat), so the
// figure measured is the child's.
constexpr long kPeakRssLimitKib = 24 * 1024;

void ExpectBoundedPeak(const Kxcat& client) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers a process's size says little (shadow memory, the allocator's
  // quarantine of every freed block), so the bound is checked in the plain build only;
  // the transfer itself is checked in both.
  (void)client;
  return;
#endif
  ASSERT_LT(client.rss_at_spawn_kib(), kPeakRssLimitKib / 2)
      << "KiB in the test itself at the spawn: the child's figure would say nothing";
  EXPECT_LT(client.peak_rss_kib(), kPeakRssLimitKib) << "KiB at peak";
}

// A close that waited for a quiet peer would leave the reader a second or more between
// the last byte and the end of the stream.
constexpr auto kCloseAtOnceLimit = std::chrono::milliseconds(900);

TEST(KxcatConnect, LargeStdinToASlowReaderArrivesWholeWithBoundedMemory) {
  constexpr std::size_t kInputBytes = 48 << 20;
  PlainReader reader(/*pause_ms=*/500);
  Kxcat client({"connect", "127.0.0.1", std::to_string(reader.port())});
  // Made a piece at a time after the spawn, so the test never holds it whole.
  RandomStream input(7);
  uint64_t checksum = kFnvStart;
  for (std::size_t sent = 0; sent < kInputBytes; sent += 1 << 20) {
    const std::string piece = input.Next(1 << 20);
    checksum = Fnv1a(piece, checksum);
    ASSERT_TRUE(client.Write(piece, 60000)) << "after " << sent << " bytes";
  }
  client.CloseStdin();
  EXPECT_EQ(client.Wait(60000), 0) << client.err();
  reader.Join();
  EXPECT_EQ(reader.received(), kInputBytes);
  EXPECT_EQ(reader.checksum(), checksum);
  ExpectBoundedPeak(client);
  EXPECT_EQ(client.err(), "");
}

struct SendFileCase {
  const char* name;
  bool through_kxcat_listen;  // else the test's own slow reader
  std::vector<std::string> flags;
  std::size_t file_bytes = 64 << 20;
};

void PrintTo(const SendFileCase& c, std::ostream* os) { *os << c.name; }

const SendFileCase kSendFileCases[] = {
    {"ToASlowReader", false, {}},
    {"ToASlowReaderSmallSendBuffer", false, {"--sndbuf", "65536", "--nodelay"}},
    {"ToKxcatListen", true, {}},
    // Less than one block, and nothing at all: the connection opens and closes.
    {"SmallFile", false, {}, 1000},
    {"EmptyFile", false, {}, 0},
};

class KxcatSendFile : public testing::TestWithParam<SendFileCase> {};

TEST_P(KxcatSendFile, ArrivesIntactWithBoundedMemoryAndClosesAtTheLastByte) {
  const SendFileCase& c = GetParam();
  TempFile file(c.file_bytes, 11);
  ASSERT_TRUE(file.complete());
  std::optional<PlainReader> reader;
  std::optional<Kxcat> listener;
  int port = 0;
  if (c.through_kxcat_listen) {
    listener.emplace(std::vector<std::string>{"listen", "0", "--once"});
    listener->CloseStdin();
    std::optional<int> bound = listener->ListeningPort();
    ASSERT_TRUE(bound) << listener->err();
    port = *bound;
  } else {
    reader.emplace(/*pause_ms=*/300);
    port = reader->port();
  }
  std::vector<std::string> arguments = {"connect", "127.0.0.1", std::to_string(port), "--send-file",
                                        file.path()};
  arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
  Kxcat client(arguments);
  // stdin stays open: the file alone decides when the connection closes.
  EXPECT_EQ(client.Wait(60000), 0) << client.err();
  EXPECT_EQ(client.err(), "");
  ExpectBoundedPeak(client);
  if (listener) {
    EXPECT_EQ(listener->Wait(), 0) << listener->err();
    const std::string received = listener->out();
    EXPECT_EQ(received.size(), file.size());
    EXPECT_EQ(Fnv1a(received), file.checksum());
  } else {
    reader->Join();
    EXPECT_EQ(reader->received(), file.size());
    EXPECT_EQ(reader->checksum(), file.checksum());
    if (file.size() > 0) {
      ASSERT_TRUE(reader->silence_before_end()) << "the stream did not end with a close";
      EXPECT_LT(*reader->silence_before_end(), kCloseAtOnceLimit);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, KxcatSendFile, testing::ValuesIn(kSendFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KxcatSendFileFailure, APeerThatStopsEarlyMakesItExitTwo) {
  TempFile file(64 << 20, 13);
  ASSERT_TRUE(file.complete());
  PlainReader reader(/*pause_ms=*/0, /*stop_after=*/1 << 20);
  Kxcat client({"connect", "127.0.0.1", std::to_string(reader.port()), "--send-file", file.path()});
  EXPECT_EQ(client.Wait(30000), 2) << client.err();
  EXPECT_THAT(client.err(), HasSubstr("error 10054: Connection reset by peer\n"));
  EXPECT_THAT(client.err(), MatchesRegex("(.*\n)?kxcat connect: the connection ended after "
                                         "[0-9]+ bytes of '.*'\n"));
}

// ---------------------------------------------------------------------------------------
// Options reach the live socket before it connects.

// The client's connected TCP socket, taken from the running process, whose options are
// then read as the kernel holds them.
int TakeClientSocket(pid_t pid, int server_port) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      int target = atoi(entry->d_name);
      if (entry->d_name[0] == '.') continue;
      int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
      if (fd < 0) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (found < 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
          ntohs(peer.sin_port) == server_port) {
        found = fd;
      } else {
        close(fd);
      }
    }
    closedir(dir);
  }
  close(pidfd);
  return found;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

struct OptionsCase {
  const char* name;
  std::vector<std::string> flags;
  int keepalive;
  int nodelay;
  std::optional<int> rcvbuf;  // as the kernel reports it: twice what was asked
  std::optional<int> sndbuf;
};

const OptionsCase kOptionsCases[] = {
    {"None", {}, 0, 0, std::nullopt, std::nullopt},
    {"KeepAliveAndNoDelay", {"--keepalive", "--nodelay"}, 1, 1, std::nullopt, std::nullopt},
    {"Buffers", {"--rcvbuf", "50000", "--sndbuf", "40000"}, 0, 0, 100000, 80000},
    {"All",
     {"--keepalive", "--nodelay", "--rcvbuf", "50000", "--sndbuf", "40000"},
     1,
     1,
     100000,
     80000},
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class KxcatOptions : public testing::TestWithParam<OptionsCase> {};

TEST_P(KxcatOptions, AreOnTheConnectedSocket) {
  const OptionsCase& c = GetParam();
  PlainReader server(/*pause_ms=*/0);
  std::vector<std::string> arguments = {"connect", "127.0.0.1", std::to_string(server.port())};
  arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
  Kxcat client(arguments);
  ASSERT_TRUE(server.WaitForConnection());
  int fd = -1;
  // The connection is accepted a moment before the client has handled its own side.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = TakeClientSocket(client.pid(), server.port());
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << "the client's socket was not found";
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), c.nodelay);
  if (c.rcvbuf) {
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_RCVBUF), *c.rcvbuf);
  }
  if (c.sndbuf) {
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_SNDBUF), *c.sndbuf);
  }
  close(fd);
  server.Hangup();
  EXPECT_EQ(client.Wait(), 0) << client.err();
}

INSTANTIATE_TEST_SUITE_P(Flags, KxcatOptions, testing::ValuesIn(kOptionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Usage.

TEST(KxcatConnectUsage, MistakesExitOneWithAShortUsageLine) {
  const std::vector<std::vector<std::string>> kCases = {
      {"connect"},
      {"connect", "127.0.0.1"},
      {"connect", "127.0.0.1", "0"},
      {"connect", "127.0.0.1", "65536"},
      {"connect", "127.0.0.1", "http"},
      {"connect", "127.0.0.1", "80", "extra"},
      {"connect", "127.0.0.1", "80", "--bogus"},
      {"connect", "127.0.0.1", "80", "--udp=yes"},
      {"connect", "127.0.0.1", "80", "--local-port", "-1"},
      {"connect", "127.0.0.1", "80", "--local-port", "65536"},
      {"connect", "127.0.0.1", "80", "--connect-timeout", "soon"},
      {"connect", "127.0.0.1", "80", "--connect-timeout", "-1"},
      {"connect", "127.0.0.1", "80", "--rcvbuf", "0"},
      {"connect", "127.0.0.1", "80", "--sndbuf", "1k"},
      {"connect", "127.0.0.1", "80", "--sndbuf"},
      {"connect", "127.0.0.1", "80", "--send-file", "/nonexistent/kxcat/file"},
      {"connect", "127.0.0.1", "80", "--udp", "--send-file", "/dev/null"},
      {"connect", "127.0.0.1", "80", "--send-file", "/"},
      {"listen"},
      {"listen", "any"},
      {"listen", "-1"},
      {"listen", "65536"},
      {"listen", "0", "1"},
      {"listen", "0", "--bogus"},
      {"listen", "0", "--echo=yes"},
      {"listen", "0", "--backlog"},
      {"listen", "0", "--backlog", "0"},
      {"listen", "0", "--backlog", "-4"},
      {"listen", "0", "--backlog", "many"},
      {"listen", "0", "--backlog", "2147483648"},
      {"listen", "0", "--udp", "--backlog", "4"},
  };
  for (const auto& arguments : kCases) {
    std::string shown;
    for (const std::string& a : arguments) shown += a + " ";
    ProcessResult r = RunKxcat(arguments, "", 10000);
    EXPECT_EQ(r.exit_code, 1) << shown;
    EXPECT_THAT(r.err, HasSubstr("usage: kxcat " + arguments[0])) << shown;
    EXPECT_LE(Lines(r.err).size(), 3u) << shown << ": " << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(KxcatConnectUsage, HelpNamesEveryFlag) {
  struct Case {
    const char* command;
    std::vector<std::string> flags;
  };
  const Case kCases[] = {
      {"connect",
       {"--udp", "--local-port", "--connect-timeout", "--buffer", "--events", "--keepalive",
        "--nodelay", "--rcvbuf", "--sndbuf", "--send-file", "--socks", "--socks-version",
        "--socks-user", "--socks-password-env", "--socks-timeout", "--bind", "--help"}},
      {"listen", {"--udp", "--echo", "--once", "--backlog", "--events", "--help"}},
  };
  for (const Case& c : kCases) {
    ProcessResult r = RunKxcat({"help", c.command});
    EXPECT_EQ(r.exit_code, 0);
    for (const std::string& flag : c.flags) EXPECT_THAT(r.out, HasSubstr(flag)) << c.command;
    EXPECT_EQ(RunKxcat({c.command, "--help"}).out, r.out);
  }
  EXPECT_THAT(RunKxcat({"--help"}).out, testing::AllOf(HasSubstr("connect"), HasSubstr("listen")));
}

}  // namespace
}  // namespace KorvexLib
