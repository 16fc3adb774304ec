// The SOCKS4 or SOCKS5 negotiation a TCP socket runs with its proxy before the
// connection is handed back to it. The socket makes one at its first open through a
// proxy and keeps it: it starts the session when it connects to the proxy, passes it
// every proxy notification, and stops it when it forgets the connection. Declared here,
// beside the socket that owns it; the exchanges are the socks layer's (src/socks/).
#pragma once

#include <korvex/kx_socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KorvexLib {

// Where each exchange is.
enum class Socks4Step {
  kConnecting,      // connecting to the proxy
  kRequestSent,     // the request is out, its reply awaited
  kAwaitingRemote,  // BIND: the proxy listens; its second reply names the remote host
};
enum class Socks5Step {
  kConnecting,      // connecting to the proxy
  kMethodsSent,     // the method request is out, the chosen method awaited
  kAuthenticating,  // user name and password are out, the verdict awaited
  kRequestSent,     // the request is out, its reply awaited
  kAwaitingRemote,  // BIND: the proxy listens; its second reply names the remote host
};

class SocksSession {
 public:
  explicit SocksSession(kxSocket::Impl& socket) : socket_(socket) {}
  SocksSession(const SocksSession&) = delete;
  SocksSession& operator=(const SocksSession&) = delete;

  // The socket is connecting to the proxy; the exchange in `protocol` (SOCKS_V4, else
  // SOCKS5) begins once it is connected.
  void Start(int32_t protocol);
  // The connection the session was for is forgotten.
  void Stop() { active_ = false; }
  // From Start until Stop: the proxy settings hold still meanwhile.
  bool IsActive() const { return active_; }
  // A proxy notification for the socket's handle.
  void HandleNotification(int32_t handle, int32_t lParam);

 private:
  // Sends one whole negotiation message; `short_send_code` is reported when only part of
  // it goes. A would-block keeps it for FD_WRITE.
  void SendMessage(int32_t handle, std::string message, int32_t short_send_code);
  // The proxy connected or bound: ordinary event handling takes over and raises Opened.
  void ReturnToSocketEvents();
  // The first reply of a BIND: the proxy listens at `address`:`port`.
  void ReportProxyBind(const std::u16string& address, int32_t port);

  // SOCKS4 (socks4.cc). Each routine takes the handle of the notification.
  void SendSOCKS4Request(int32_t handle);
  void ReadSOCKS4Reply(int32_t handle);
  void SOCKS4Closed();

  // SOCKS5 (socks5.cc).
  void SendSOCKS5MethodRequest(int32_t handle);
  void ReadSOCKS5Reply(int32_t handle);
  // A request reply whose bound address may be a name or an IPv6 address, gathered until
  // whole; never reads past its end.
  void ReadSOCKS5AddressReply(int32_t handle);
  // Acts on a whole, granted request reply read at `at_step`: the CONNECT's peer, or the
  // first or second reply of a BIND.
  void TakeSOCKS5Reply(Socks5Step at_step, const std::u16string& address, int32_t port);
  void SendSOCKS5Authentication(int32_t handle);
  void SendSOCKS5Request(int32_t handle);
  void SOCKS5Closed();

  kxSocket::Impl& socket_;
  bool active_ = false;
  bool socks4_ = true;
  Socks4Step socks4_step_ = Socks4Step::kConnecting;
  Socks5Step socks5_step_ = Socks5Step::kConnecting;
  std::string unsent_;  // the message refused with would-block, for FD_WRITE
  int32_t unsent_code_ = 0;
  // The part of a SOCKS5 request reply received so far, at most one with a name of 255
  // bytes. Storage only while a reply is being gathered.
  static constexpr std::size_t kLongestReply = 4 + 1 + 255 + 2;
  std::vector<std::byte> reply_;
};

}  // namespace KorvexLib
