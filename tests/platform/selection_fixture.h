// What the socket tests of the platform share: a message window whose procedure records
// every notification the asynchronous selection posts, ways to read the record, and a
// fixture that owns the window, the plain descriptors of the far ends, and bounded pumps.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/message_window.h"
#include "platform/net.h"

namespace KorvexLib {

inline constexpr uint32_t kSocketMsg = WM_USER + 12;
inline constexpr uint32_t kOtherMsg = WM_USER + 14;

struct Note {
  uint32_t msg;
  int32_t handle;
  uint32_t event;
  int error;
};

inline std::vector<Note> g_notes;
inline std::function<void(const Note&)> g_on_note;

inline int32_t RecordingProc(uint32_t, uint32_t msg, int32_t wparam, int32_t lparam) {
  if (msg != kSocketMsg && msg != kOtherMsg) return 0;
  Note note{msg, wparam, static_cast<uint32_t>(lparam) & 0xFFFF,
            static_cast<int>(static_cast<uint32_t>(lparam) >> 16)};
  g_notes.push_back(note);
  if (g_on_note) g_on_note(note);
  return 0;
}

inline const char* EventName(uint32_t event) {
  switch (event) {
    case FD_READ:
      return "READ";
    case FD_WRITE:
      return "WRITE";
    case FD_OOB:
      return "OOB";
    case FD_ACCEPT:
      return "ACCEPT";
    case FD_CONNECT:
      return "CONNECT";
    case FD_CLOSE:
      return "CLOSE";
    default:
      return "?";
  }
}

// "EVENT" or "EVENT error" for each notification of `handle`, in order.
inline std::vector<std::string> EventsOf(int32_t handle) {
  std::vector<std::string> out;
  for (const Note& n : g_notes) {
    if (n.handle != handle) continue;
    std::string s = EventName(n.event);
    if (n.error) s += " " + std::to_string(n.error);
    out.push_back(s);
  }
  return out;
}

inline int CountOf(int32_t handle, uint32_t event) {
  int count = 0;
  for (const Note& n : g_notes) count += (n.handle == handle && n.event == event);
  return count;
}

// The integer option pairs, each as the layer names it and as Linux does, with what
// the descriptor reads back once it is set: IPv4 and IPv6 sockets alike.
struct OptionCase {
  const char* name;
  bool udp;
  int32_t level, option;
  int32_t value;
  int linux_level, linux_name;
  int32_t expect_linux;  // int options: what getsockopt reads on the descriptor
};
inline const OptionCase kIntOptionCases[] = {
    {"KeepAlive", false, kSolSocket, kSoKeepAlive, -1, SOL_SOCKET, SO_KEEPALIVE, 1},
    {"Broadcast", true, kSolSocket, kSoBroadcast, 1, SOL_SOCKET, SO_BROADCAST, 1},
    {"OobInline", false, kSolSocket, kSoOobInline, -1, SOL_SOCKET, SO_OOBINLINE, 1},
    {"ReuseAddr", false, kSolSocket, kSoReuseAddr, -1, SOL_SOCKET, SO_REUSEADDR, 1},
    {"DontRoute", false, kSolSocket, kSoDontRoute, 1, SOL_SOCKET, SO_DONTROUTE, 1},
    {"TcpNoDelayAtSolSocket", false, kSolSocket, kSoTcpNoDelayAtSolSocket, -1, IPPROTO_TCP,
     TCP_NODELAY, 1},
    {"TcpNoDelay", false, kIpProtoTcp, kTcpNoDelay, 1, IPPROTO_TCP, TCP_NODELAY, 1},
    // Linux doubles a buffer size for its bookkeeping and reports the doubled value.
    {"RcvBuf", false, kSolSocket, kSoRcvBuf, 8192, SOL_SOCKET, SO_RCVBUF, 16384},
    {"SndBuf", false, kSolSocket, kSoSndBuf, 8192, SOL_SOCKET, SO_SNDBUF, 16384},
};
class SelectionFixture : public testing::Test {
 protected:
  void SetUp() override {
    g_notes.clear();
    g_on_note = nullptr;
    window_ = MessageWindow::Create(&RecordingProc);
    ASSERT_NE(window_, nullptr);
    hwnd_ = window_->handle();
  }

  void TearDown() override {
    g_on_note = nullptr;
    if (!window_) return;  // skipped before the window was made
    ShutdownSocketsForThread();
    EXPECT_EQ(SocketCountForTesting(), 0);
    MessageWindow::DestroyCurrent();
    for (int fd : raw_fds_) close(fd);
  }

  // Keeps a plain descriptor of the test's to close at the end.
  int Track(int fd) {
    EXPECT_GE(fd, 0) << strerror(errno);
    raw_fds_.push_back(fd);
    return fd;
  }

  bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 3000) {
    uint64_t end = MonotonicMs() + static_cast<uint64_t>(timeout_ms);
    for (int round = 0; round < 100000 && MonotonicMs() < end; ++round) {
      if (done()) return true;
      window_->PumpOnce(5);
    }
    return done();
  }

  // Pumps for a while so that anything that was going to be posted has been dispatched.
  void PumpFor(int ms) {
    uint64_t end = MonotonicMs() + static_cast<uint64_t>(ms);
    for (int round = 0; round < 100000 && MonotonicMs() < end; ++round) window_->PumpOnce(5);
  }

  // Reads everything a notification announces, the way the library's socket does.
  std::string ReadAnnounced(int32_t h) {
    uint32_t avail = 0;
    EXPECT_EQ(IoctlFionread(h, &avail), 0);
    if (avail == 0) return {};
    std::string data(avail, '\0');
    int32_t n = Recv(h, data.data(), static_cast<int32_t>(avail), 0);
    EXPECT_GE(n, 0) << WSAGetLastError();
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
  }

  MessageWindow* window_ = nullptr;
  uint32_t hwnd_ = 0;
  std::vector<int> raw_fds_;
};

}  // namespace KorvexLib
