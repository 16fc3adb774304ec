// A proxy that plays a script: a loopback listener that takes one connection and then
// reads, answers, pauses and closes exactly as its table of steps says, recording every
// byte it received. It runs on a thread of its own with blocking sockets, so the test's
// thread is free to run the library's message loop. Every wait is bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KorvexLib {

struct ProxyStep {
  enum class Kind {
    kExpect,        // read exactly `count` bytes
    kExpectSuffix,  // read until what was received ends with `bytes`
    kSend,          // write `bytes` in one call (one segment on loopback)
    kPause,         // sleep `ms`
    kClose,         // close the connection in good order
    kReset,         // close it with a reset
  };
  Kind kind;
  std::string bytes;
  std::size_t count = 0;
  int ms = 0;
};

ProxyStep Expect(std::size_t count);
ProxyStep ExpectSuffix(std::string bytes);
ProxyStep Answer(std::string bytes);
ProxyStep Pause(int ms);
ProxyStep Hangup();
ProxyStep Reset();

// Bytes written as numbers, for replies: Bytes({0x00, 0x5a, 0x00, 0x50}).
std::string Bytes(std::initializer_list<int> values);
// Lower-case hex with spaces, for failure messages and comparisons.
std::string Hex(const std::string& bytes);

class ScriptedProxy {
 public:
  // Starts listening on 127.0.0.1 at a free port. After the last step the connection
  // stays open, still recorded, until the peer closes it or the proxy is destroyed.
  explicit ScriptedProxy(std::vector<ProxyStep> script);
  // The same, and once the first connection is over a second one, played by `then`.
  ScriptedProxy(std::vector<ProxyStep> script, std::vector<ProxyStep> then);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  uint16_t port() const { return port_; }
  // Everything received so far.
  std::string received() const;
  // True once every step has been played (of the second script, when there is one).
  bool done() const { return done_; }
  // True once the client's side of the connection has closed.
  bool peer_closed() const { return peer_closed_; }
  // What went wrong in the script (an expected read that did not come), or empty.
  std::string failure() const;

 private:
  ScriptedProxy(std::vector<ProxyStep> script, std::vector<ProxyStep> then, bool has_then);
  void Run();
  // Accepts one connection and plays `script` on it; false when none came.
  bool Serve(const std::vector<ProxyStep>& script, bool last);
  bool ReadSome(int fd, int wait_ms);  // false on end of stream, error or stop
  void Fail(const std::string& why);

  std::vector<ProxyStep> script_;
  std::vector<ProxyStep> then_;
  const bool has_then_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd that wakes the thread for the destructor
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string received_;
  std::string failure_;
  std::atomic<bool> done_{false};
  std::atomic<bool> peer_closed_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace KorvexLib
