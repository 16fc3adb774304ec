// The fault switches themselves, on the platform layer's real calls: the nth call of a
// point fails with the chosen errno and comes out as its Winsock error, short counts move
// fewer bytes, switches belong to the thread that armed them, and a disarmed layer makes
// the real calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/net.h"
#include "platform/net_address.h"
#include "platform/winsock_codes.h"
#include "runtime/library.h"

namespace KorvexLib {
namespace {

SockAddrIn Loopback(int port) {
  return {static_cast<uint16_t>(kAfInet), htons(static_cast<uint16_t>(port)),
          htonl(INADDR_LOOPBACK)};
}

// A connected pair: one end is a platform socket, the other a plain descriptor.
struct Pair {
  int32_t handle = -1;
  int peer = -1;
  ~Pair() {
    if (handle != -1) (void)CloseSocket(handle);
    if (peer >= 0) close(peer);
  }
};

Pair Connected() {
  Pair pair;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    close(listener);
    return pair;
  }
  pair.handle = Socket(kAfInet, kSockStream, kIpProtoTcp);
  (void)Connect(pair.handle, Loopback(ntohs(sa.sin_port)));
  pair.peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  return pair;
}

class FaultSwitch : public testing::Test {
 protected:
  void SetUp() override {
    EnsureLibraryStarted();
    ResetFaultsForTesting();
  }
  void TearDown() override {
    ResetFaultsForTesting();
    EXPECT_EQ(fault_internal::g_active_threads.load(), 0) << "a switch stayed armed";
  }
};

// Each socket call, failed through its switch, reports the Winsock number of the errno
// chosen, through the same one table as a real failure.
struct CallCase {
  const char* name;
  FaultPoint point;
  int error;
  int winsock;
};
const CallCase kCallCases[] = {
    {"socket_out_of_descriptors", FaultPoint::kSocket, EMFILE, kWsaEMfile},
    {"socket_out_of_memory", FaultPoint::kSocket, ENOBUFS, kWsaENoBufs},
    {"connect_unreachable", FaultPoint::kConnect, ENETUNREACH, kWsaENetUnreach},
    // From connect, EAGAIN means no local port was free.
    {"connect_no_port", FaultPoint::kConnect, EAGAIN, kWsaENoBufs},
    {"send_reset", FaultPoint::kSend, ECONNRESET, kWsaEConnReset},
    {"send_pipe", FaultPoint::kSend, EPIPE, kWsaEConnReset},
    {"recv_reset", FaultPoint::kRecv, ECONNRESET, kWsaEConnReset},
    {"setsockopt_no_memory", FaultPoint::kSetSockOpt, ENOMEM, kWsaENoBufs},
};

class FaultSwitchCall : public FaultSwitch, public testing::WithParamInterface<CallCase> {};

int32_t RunCall(FaultPoint point, Pair& pair) {
  char byte = 'x';
  int32_t one = 1;
  switch (point) {
    case FaultPoint::kSocket:
      return Socket(kAfInet, kSockStream, kIpProtoTcp);
    case FaultPoint::kConnect: {
      int32_t handle = Socket(kAfInet, kSockStream, kIpProtoTcp);
      int result = Connect(handle, Loopback(9));
      int error = WSAGetLastError();
      (void)CloseSocket(handle);
      WSASetLastError(error);
      return result;
    }
    case FaultPoint::kSend:
      return Send(pair.handle, &byte, 1, 0);
    case FaultPoint::kRecv:
      return Recv(pair.handle, &byte, 1, 0);
    case FaultPoint::kSetSockOpt:
      return SetSockOpt(pair.handle, kSolSocket, kSoKeepAlive, &one, sizeof one);
    default:
      return 0;
  }
}

TEST_P(FaultSwitchCall, NthCallFailsWithTheTranslatedError) {
  const CallCase& c = GetParam();
  Pair pair = Connected();
  ASSERT_GE(pair.peer, 0);
  ASSERT_EQ(send(pair.peer, "abc", 3, 0), 3);  // something for the recv calls to read
  FailCallForTesting(c.point, 2, c.error);
  int32_t first = RunCall(c.point, pair);
  if (c.point == FaultPoint::kSocket) (void)CloseSocket(first);
  EXPECT_FALSE(FaultFiredForTesting(c.point)) << "the first call is not the one armed";
  if (c.point != FaultPoint::kConnect) {
    EXPECT_NE(first, -1) << "the first call runs for real";
  }
  WSASetLastError(0);
  EXPECT_EQ(RunCall(c.point, pair), -1);
  EXPECT_EQ(WSAGetLastError(), c.winsock);
  EXPECT_TRUE(FaultFiredForTesting(c.point));
  // Fired once: the third call is real again.
  int32_t third = RunCall(c.point, pair);
  if (c.point == FaultPoint::kSocket) {
    EXPECT_NE(third, -1);
    (void)CloseSocket(third);
  } else if (c.point != FaultPoint::kConnect) {
    EXPECT_NE(third, -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultSwitchCall, testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultSwitch, ShortSendAndReceiveMoveOnlyTheLimit) {
  Pair pair = Connected();
  ASSERT_GE(pair.peer, 0);
  ShortenCallForTesting(FaultPoint::kSend, 1, 3);
  EXPECT_EQ(Send(pair.handle, "abcdef", 6, 0), 3);
  char got[8] = {};
  ASSERT_EQ(recv(pair.peer, got, sizeof got, 0), 3);
  EXPECT_EQ(std::string(got, 3), "abc");
  ASSERT_EQ(send(pair.peer, "uvwxyz", 6, 0), 6);
  // The peer's bytes are all there; the call takes two and leaves the rest in order.
  pollfd p{DescriptorForTesting(pair.handle), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ShortenCallForTesting(FaultPoint::kRecv, 1, 2);
  char in[8] = {};
  EXPECT_EQ(Recv(pair.handle, in, 6, 0), 2);
  EXPECT_EQ(std::string(in, 2), "uv");
  EXPECT_EQ(Recv(pair.handle, in, 6, 0), 4);
  EXPECT_EQ(std::string(in, 4), "wxyz");
}

TEST_F(FaultSwitch, FailureAndShortCountOnTheSameCallLetTheFailureWin) {
  Pair pair = Connected();
  ASSERT_GE(pair.peer, 0);
  FailCallForTesting(FaultPoint::kSend, 1, ECONNRESET);
  ShortenCallForTesting(FaultPoint::kSend, 1, 1);
  EXPECT_EQ(Send(pair.handle, "abc", 3, 0), -1);
  // The failing call did not count against the short one, so the next call is cut.
  EXPECT_EQ(Send(pair.handle, "abc", 3, 0), 1);
  EXPECT_EQ(Send(pair.handle, "abc", 3, 0), 3);
}

TEST_F(FaultSwitch, CountingSeesEveryCallOfAPoint) {
  Pair pair = Connected();
  ASSERT_GE(pair.peer, 0);
  CountCallsForTesting(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(pair.handle, "a", 1, 0), 1);
  int32_t one = 1;
  EXPECT_EQ(SetSockOpt(pair.handle, kSolSocket, kSoKeepAlive, &one, sizeof one), 0);
  EXPECT_EQ(CallCountForTesting(FaultPoint::kSend), 3);
  EXPECT_EQ(CallCountForTesting(FaultPoint::kSetSockOpt), 1);
  EXPECT_EQ(CallCountForTesting(FaultPoint::kRecv), 0);
  CountCallsForTesting(false);
  EXPECT_EQ(fault_internal::g_active_threads.load(), 0);
}

TEST_F(FaultSwitch, ASwitchBelongsToTheThreadThatArmedIt) {
  FailCallForTesting(FaultPoint::kSocket, 1, EMFILE);
  EXPECT_EQ(fault_internal::g_active_threads.load(), 1);
  int32_t other_thread_result = -2;
  int other_thread_error = 0;
  std::thread other([&] {
    // The other thread's call is real although a switch is armed in the process.
    other_thread_result = Socket(kAfInet, kSockStream, kIpProtoTcp);
    other_thread_error = WSAGetLastError();
    if (other_thread_result != -1) (void)CloseSocket(other_thread_result);
  });
  other.join();
  EXPECT_NE(other_thread_result, -1) << "error " << other_thread_error;
  EXPECT_EQ(Socket(kAfInet, kSockStream, kIpProtoTcp), -1);
  EXPECT_EQ(WSAGetLastError(), kWsaEMfile);
}

TEST_F(FaultSwitch, AThreadThatEndsArmedGivesItsShareBack) {
  std::thread armed([] { FailCallForTesting(FaultPoint::kSend, 5, EIO); });
  armed.join();
  EXPECT_EQ(fault_internal::g_active_threads.load(), 0);
}

TEST_F(FaultSwitch, DisarmedSwitchesLeaveEveryCallReal) {
  FailCallForTesting(FaultPoint::kSocket, 1, EMFILE);
  FailCallForTesting(FaultPoint::kSocket, 0, EMFILE);  // cancelled
  EXPECT_EQ(fault_internal::g_active_threads.load(), 0);
  int32_t handle = Socket(kAfInet, kSockStream, kIpProtoTcp);
  EXPECT_NE(handle, -1);
  EXPECT_FALSE(FaultFiredForTesting(FaultPoint::kSocket));
  (void)CloseSocket(handle);
}

// Notifications a window of the test's own received: (handle, lParam).
std::vector<std::pair<int32_t, int32_t>> g_notes;
constexpr uint32_t kNoteMsg = WM_USER + 21;

int32_t RecordingProc(uint32_t, uint32_t msg, int32_t wparam, int32_t lparam) {
  if (msg == kNoteMsg) g_notes.emplace_back(wparam, lparam);
  return 0;
}

// A socket whose interest cannot be registered must not wait for ever without a word:
// a connect under way fails with the error, anything else is closed with it. Each case
// runs on a thread of its own with a window of its own, so only its own posts are seen.
struct InterestCase {
  const char* name;
  uint32_t expected_event;
};
const InterestCase kInterestCases[] = {
    {"connect_under_way", FD_CONNECT},
    {"listener", FD_CLOSE},
    {"datagram_socket", FD_CLOSE},
};

class InterestFailure : public FaultSwitch, public testing::WithParamInterface<InterestCase> {};

TEST_P(InterestFailure, ReportsTheErrorOnTheSocket) {
  const InterestCase& c = GetParam();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length), 0);
  const int port = ntohs(sa.sin_port);

  std::vector<std::pair<int32_t, int32_t>> notes;
  int32_t handle = -1;
  bool fired = false;
  int sockets_left = -1;
  std::thread worker([&] {
    g_notes.clear();
    MessageWindow* window = MessageWindow::Create(&RecordingProc);
    if (!window) return;
    const std::string which = c.name;
    handle = Socket(kAfInet, which == "datagram_socket" ? kSockDgram : kSockStream, 0);
    if (which != "datagram_socket") {
      (void)AsyncSelect(handle, window->handle(), kNoteMsg, kAllNetworkEvents);
    }
    FailCallForTesting(FaultPoint::kEpollCtl, 1, ENOMEM);
    if (which == "connect_under_way") {
      (void)Connect(handle, Loopback(port));
    } else if (which == "listener") {
      (void)Bind(handle, Loopback(0));
      (void)Listen(handle, 4);
    } else {
      (void)AsyncSelect(handle, window->handle(), kNoteMsg, kAllNetworkEvents);
    }
    fired = FaultFiredForTesting(FaultPoint::kEpollCtl);
    for (int i = 0; i < 20; ++i) window->PumpPending();
    notes = g_notes;
    (void)CloseSocket(handle);
    sockets_left = SocketCountForTesting();
    MessageWindow::DestroyCurrent();
  });
  worker.join();
  close(listener);
  EXPECT_TRUE(fired);
  // What held before the failure (a datagram socket is writable) may be posted too;
  // the failure itself comes exactly once.
  std::vector<int32_t> failures;
  for (const auto& [note_handle, lparam] : notes) {
    EXPECT_EQ(note_handle, handle);
    if (static_cast<uint32_t>(lparam) >> 16) failures.push_back(lparam);
  }
  EXPECT_EQ(failures, std::vector<int32_t>{MakeSelectLParam(c.expected_event, kWsaENoBufs)});
  EXPECT_EQ(sockets_left, 0);
}

INSTANTIATE_TEST_SUITE_P(Sockets, InterestFailure, testing::ValuesIn(kInterestCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KorvexLib
