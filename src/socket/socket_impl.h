// What lies behind a kxSocket: every field and private routine of the socket, kept out
// of the public header so that no client compiled against it holds an offset of them.
// One Impl belongs to one kxSocket (owner_) for the socket's whole life and runs on the
// owner's thread. A public member checks the thread, then either works on the Impl
// itself (the plain properties and the options) or comes to its twin here; the
// library's own calls go to the twins directly.
#pragma once

#include <korvex/kx_socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace KorvexLib {

class SocksSession;

struct kxSocket::Impl {
  explicit Impl(kxSocket& owner);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The public members' twins, each defined right after the member that calls it.
  int32_t wsOpen(const std::u16string& RemotePeerAddress, int32_t RemotePeerPort);
  int32_t wsClose();
  void SetEventInterface(_kxSocketEvent* sink);
  int32_t WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam);
  int32_t wsBindListen(int32_t LocalPeerPort, VariantBool IgnoreError);
  int32_t wsAccept(int32_t SocketID, VariantBool IgnoreError);
  VariantBool wsGet(Variant& data, int32_t WantDataLen, VariantBool bPeekData);
  void FlushBuffer();
  VariantBool SaveBufferToFile(const std::u16string& PathAndFileName, VariantBool bOverWrite);
  void Protocol(int32_t value);
  int32_t wsSend(const Variant& data, int32_t SendFlags, const void* UserDefinedTypeVarPtr,
                 int32_t UserDefinedTypeLen, VariantBool IgnoreError);
  int32_t wsSendEx(int32_t hMem, int32_t SendFlags, VariantBool IgnoreError);

  kxSocket& owner_;

  struct OptionSetRecord {
    int32_t AcceptQueue = 0;
    VariantBool KeepAlive = kFalse;
    VariantBool Linger = kFalse;
    VariantBool OOBInLine = kFalse;
    VariantBool ReUseAddress = kFalse;
    VariantBool DontRoute = kFalse;
    int32_t ReceiveBufferLength = 0;
    int32_t SendBufferLength = 0;
    int32_t ReceiveTimeout = 0;
    int32_t SendTimeout = 0;
    VariantBool TcpNoDelay = kFalse;
    VariantBool Broadcast = kFalse;
  };
  // The event sink: a pointer, plus the id of the library object behind it when there
  // is one, so that a sink that died is found gone instead of being called.
  struct SinkRef {
    _kxSocketEvent* pointer = nullptr;
    uint32_t object_id = 0;
  };

  // Events let the client call back in. A routine that delivers one takes a Step on a
  // counter first and, once the event is back, returns if the step was interrupted: a
  // handler moved the counter by starting something of its own, and that stands. The
  // socket's turn counts every open, close and look-up begun; its state changes are
  // counted apart, since a nested change need not start anything.
  class Step {
   public:
    explicit Step(const uint64_t& counter) : counter_(&counter), at_(counter) {}
    bool Interrupted() const { return *counter_ != at_; }
    bool operator==(const Step&) const = default;

   private:
    const uint64_t* counter_;
    uint64_t at_;
  };
  Step TakeStep() const { return Step(turn_); }
  // Begins an open, a close or a look-up: every step taken before is interrupted.
  Step NewTurn() {
    ++turn_;
    return Step(turn_);
  }
  // Where a close is: tearing the connection down (no other close, open or adoption may
  // start), or reporting its Closed (a connection opened from inside starts afresh).
  enum class ClosePhase { kNone, kTearingDown, kReportingClosed };

  // Event delivery (object_events).
  _kxSocketEvent* GetEventSink();
  template <typename Call>
  void Deliver(Call&& call);
  void ChangeState(kxSocketState NewState);
  int32_t ReportWinsockError(VariantBool report, int32_t code);
  void ReportSocketError(int32_t code);
  // Error(code) with the text of its numbering (the library's own codes, or Winsock's;
  // 0: the last error, and a would-block reports nothing).
  void ReportError(int32_t code);
  // What a failure passes on to Closed: whether the peer ended the connection, and the
  // error that ended it (0: an orderly end).
  struct CloseCause {
    VariantBool remote;
    int32_t error;
  };
  // Reports `code` as ReportError does and closes the connection, unless a handler of
  // the Error event took the socket over.
  void FailAndClose(int32_t code, CloseCause cause = {kFalse, 0});

  // Lifecycle.
  // True when the socket now holds the handle this call made; false when the open must
  // stop (no handle, a close under way further up, or a call made from inside the events
  // took the socket over). The socket is of `family`, the family of the address it is
  // for.
  bool CreateSocketHandle(NetFamily family = NetFamily::kIPv4);
  void ApplyOptionSet(const OptionSetRecord& set);
  // Closes what the socket holds. True when the socket is free for a new connection:
  // nothing was open, or the close ran to its end with no call from inside its events
  // (a close, a new open) taking the socket over; that call stands and no new
  // connection may be made over it. False as well while a close further up the stack
  // is tearing down.
  bool CloseConnection(VariantBool bRemoteClosure, int32_t ErrorCode);
  // Makes `handle` the socket's connection.
  void TakeHandle(int32_t handle);
  void ResetCounters();
  // Drops what belonged to the connection just closed: counters, buffer, proxy session.
  void ForgetConnection();
  void CancelPendingOpen();

  // Dispatch.
  void HandleNetworkEvent(int32_t handle, int32_t event, int32_t error);
  void ConnectionCompleted(int32_t handle, VariantBool bFromListen);

  // Asks the socket's resolver for `host`, the answer coming to LookUpDone with `tag`.
  // The resolver lets messages run first; whatever a handler did to the socket there,
  // the look-up left running afterwards is the one the socket then waits for, or none.
  // A name is asked for the addresses of its preferred family first (IPv4, or IPv6 with
  // PreferIPv6) and, when that look-up fails other than by time-out, once for the
  // other's; only when both fail is the first failure reported.
  void LookUp(std::u16string host, int32_t tag);
  void LookUpFamily(std::u16string host, int32_t tag, NetFamily family);
  // The outcome of a look-up LookUp asked for (DNSNotify's part that counts here).
  void LookUpDone(const std::u16string& HostPassed, const std::u16string& HostIP,
                  const std::u16string& HostName, VariantBool Error, int32_t ErrorCode,
                  const std::u16string& ErrorCodeMessage, int32_t hTag);

  // Receiving.
  void ReceiveData(int32_t handle, VariantBool IsOOB);
  void UpdateUDPPeer(const Endpoint& sender);
  void AddByteCounts(int32_t sent, int32_t received);
  bool AppendToBuffer(std::span<const std::byte> bytes);

  // Sending.
  int32_t SendBytes(const void* bytes, int32_t length, int32_t SendFlags);
  int32_t TransmitBytes(const void* bytes, int32_t length, int32_t SendFlags);
  int32_t FinishSend(int32_t sent);

  // Listening.
  void AcceptPending(int32_t listening_handle);

  // SOCKS: the socket's side of a connection through the proxy (lifecycle); the
  // negotiation itself is the session's. DivertToProxy is wsOpen's proxy branch, right
  // after the socket was created. True: connect to `host` and `port`, now the proxy's
  // when a session was set up. False: wsOpen returns 0 (the proxy's name is being looked
  // up, or the socket could not be selected and closed).
  bool DivertToProxy(std::u16string& host, int32_t& port);
  // Whether a proxy session would be set up for the next open: TCP, a proxy host and port.
  bool ProxyConfigured() const;
  // Whether that session sends a destination name to the proxy instead of looking it up.
  bool ProxyTakesNames() const;
  // Whether a proxy session runs or lasts: its settings hold still meanwhile.
  bool ProxySessionActive() const;
  // Made at the first open through a proxy and kept for the socket's life, so that no
  // session is ever freed from inside one of its own events: most sockets never use a
  // proxy, and a server holds thousands of them.
  std::unique_ptr<SocksSession> socks_;

  // Time-outs: the tick's count while the socket waits for a connect or a negotiation.
  // The marks and counters they keep on the message window, as keys of this socket.
  enum class TimeoutMark {
    kConnectOver,       // the connect's wait ended (timed out, or the proxy answered)
    kNegotiationOver,   // the negotiation's wait ended
    kConnectTicks,      // ticks counted towards ConnectionTimeout
    kNegotiationTicks,  // ticks counted towards SOCKSTimeout
  };
  std::string TimeoutKey(TimeoutMark mark) const;
  intptr_t GetTimeoutMark(TimeoutMark mark) const;
  void SetTimeoutMark(TimeoutMark mark, intptr_t value) const;
  void ClearTimeoutMarks() const;
  void StartTimeouts();
  void StopTimeouts();
  void HandleTick(uint32_t hwnd);
  // True for the connect time-out the tick posted once the connect it was for is over.
  bool ConnectTimeoutOutlived(int32_t handle, int32_t event, int32_t error);
  // True for a time-out the tick posted to the proxy session once its wait is over.
  bool SocksTimeoutOutlived(int32_t posted) const;

  // Keys of this socket's marks on the message window.
  std::string Key(std::string_view suffix) const;
  kxSocketEvents events_;
  Ref<RefCounted> advised_holder_;
  _kxSocketEvent* advised_ = nullptr;

  VariantBool UseSOCKS_ = kFalse;
  int32_t SOCKSProtocol_ = SOCKS_V4;
  int32_t SOCKSMethod_ = SOCKSConnect;
  std::u16string SOCKSHost_;
  std::u16string SOCKSHostIP_;
  int32_t SOCKSPort_ = 0;
  std::u16string TargetHost_;
  int32_t TargetPort_ = 0;
  int32_t SOCKSTimeout_ = 50;
  std::u16string SOCKSUserName_;
  std::u16string SOCKSPassWord_;
  bool SOCKSAuthenticate_ = false;  // a user name and a password are both set
  VariantBool SOCKSRemoteDNS_ = kFalse;
  std::u16string SOCKSBindedIP_;
  int32_t SOCKSBindedPort_ = 0;
  std::u16string SOCKSSeenIP_;
  int32_t SOCKSSeenPort_ = 0;
  std::u16string SOCKSIndirectHost_;
  int32_t SOCKSIndirectPort_ = 0;
  OptionSetRecord OptionSet_;
  SinkRef EventSink_;
  int32_t SocketHandle_ = -1;
  kxSocketState State_ = Sck_Closed;
  int32_t Protocol_ = sck_TCP;
  std::u16string RemotePeer_;
  std::u16string LocalPeer_;
  int32_t LocalPort_ = 0;
  int32_t RemotePort_ = 0;
  Endpoint RemoteAddress_{};
  NetFamily Family_ = NetFamily::kIPv4;  // the family of the handle the socket holds
  std::u16string RemoteIP_;
  VariantBool IsWriteable_ = kFalse;
  VariantBool IsReadable_ = kFalse;
  int32_t BytesSent_ = 0;
  int32_t BytesReceived_ = 0;
  VariantBool UseSocketOptionInheritance_ = kFalse;
  uint32_t BufferHandle_ = 0;
  int32_t BufferCount_ = 0;
  bool BufferBusy_ = false;
  int32_t ConnectionTimeout_ = 0;
  bool TimeoutsActive_ = false;
  VariantBool PreferIPv6_ = kFalse;
  VariantBool DualStack_ = kFalse;
  VariantBool UseBuffer_ = kFalse;
  VariantBool UseEvents_ = kTrue;
  VariantBool UseByteCount_ = kFalse;
  Ref<kxDNS> Resolver_;

  uint64_t turn_ = 0;           // see Step
  uint64_t state_changes_ = 0;  // counts the changes of State_, so a nested change stands
  // Counts the handles the socket took, so a close tells a connection opened from
  // inside its events from the one it closes.
  uint64_t connection_ = 0;
  ClosePhase close_phase_ = ClosePhase::kNone;
  bool is_dying_ = false;  // the last reference went: no new connection may start
  // The look-up the socket waits for, and the step at which it was asked.
  struct AwaitedLookup {
    Step asked;
    std::u16string host;
    int32_t tag = 0;
  };
  AwaitedLookup awaited_lookup_{Step(turn_), u"", 0};
  // The family the look-up under way asks for, and whether it is the second one asked.
  NetFamily lookup_family_ = NetFamily::kIPv4;
  bool lookup_is_fallback_ = false;
  // What the first family's look-up failed with, reported when the other fails too.
  int32_t first_lookup_error_ = 0;
  std::u16string first_lookup_message_;
  int32_t timeout_posted_for_ = -1;  // the handle the connection time-out was posted for
  SafeArray receive_array_{VT_UI1};  // reused for every read, so reads do not allocate
  bool receive_array_in_use_ = false;
};

}  // namespace KorvexLib
