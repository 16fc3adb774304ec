// kxSocket: one network endpoint of the calling thread. It connects to a host given by
// dotted address or by name, opens UDP sockets, listens and hands incoming connections
// to other kxSocket objects, sends and receives (directly in an event or through a
// receive buffer), and reports everything that happens as events: to a sink derived
// from kxSocketEvent, or, by default, through its own handlers in Events(). Driven
// entirely by the thread's message loop; belongs to the thread that created it.
#pragma once

#include <korvex/kx_dns.h>
#include <korvex/kx_subclass.h>
#include <korvex/library_object.h>
#include <korvex/types.h>
#include <korvex/variant.h>

#include <cstdint>
#include <functional>
#include <string>

namespace KorvexLib {

enum kxSocketState : int32_t {
  Sck_Closed = 0,
  Sck_Open = 1,
  Sck_Listening = 2,
  Sck_ConnectionPending = 3,
  Sck_ResolvingHost = 4,
  Sck_ResolvedHost = 5,
  Sck_Connecting = 6,
  Sck_Connected = 7,
  Sck_Closing = 8,
  Sck_Error = 9,
  SOCKS_Connected = 11,
  SOCKS_Listening = 12,
};
enum kxSocketProtocol : int32_t { sck_TCP = 1, sck_UDP = 2 };
enum kxSocketReadDataEnum : int32_t { DataBufferStream = 1, DataDirectStream = 2 };
enum kxSocketSendOptions : int32_t { SendNormal = 0, SendOOB = 1, SendNoRoute = 2 };
enum kxSOCKSProtocol : int32_t { SOCKS_V4 = 1, SOCKS_V5 = 2 };
enum kxSOCKSMethod : int32_t { SOCKSConnect = 1, SOCKSBind = 2 };

class kxSocket;

// The callbacks of a socket. `thiskxSocket` comes before every other callback and names
// the socket it concerns, so one sink can serve many sockets.
class _kxSocketEvent {
 public:
  virtual void Opened(const std::u16string& RemotePeer, int32_t RemotePort,
                      const std::u16string& LocalPeer, int32_t LocalPort,
                      VariantBool bFromListen) = 0;
  virtual void Closed(const std::u16string& RemotePeer, int32_t RemotePort,
                      VariantBool bRemoteClosure, VariantBool bGrace, VariantBool bKeptData) = 0;
  virtual void Error(int32_t ErrorCode, const std::u16string& ErrorString) = 0;
  virtual void AcceptConnection(const std::u16string& RemotePeer, int32_t RemotePort,
                                int32_t SocketID) = 0;
  virtual void DNSLookUpStarted(const std::u16string& Host, VariantBool bIsHost) = 0;
  virtual void DNSLookUpDone(const std::u16string& Host, VariantBool bIsHost,
                             const std::u16string& PassedHost, VariantBool bError,
                             int32_t ErrorCode, const std::u16string& ErrorCodeMessage) = 0;
  virtual void StateChanged(kxSocketState NewState) = 0;
  virtual void SocketChanged(int32_t NewHandle, int32_t SelfPtr) = 0;
  // `Data` holds this read's bytes (its first BufferLen elements); `DataPtr` is the
  // address of its first byte, valid during the call.
  virtual void DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                        SafeArray& Data, VariantBool IsOOB) = 0;
  virtual void Binded(int32_t Port, VariantBool bRemote) = 0;
  virtual void thiskxSocket(kxSocket* ido) = 0;

 protected:
  ~_kxSocketEvent() = default;
};

// A sink that ignores everything: derive from it and override what you need.
class kxSocketEvent : public LibraryObject, public _kxSocketEvent {
 public:
  static Ref<kxSocketEvent> Create();

  void Opened(const std::u16string&, int32_t, const std::u16string&, int32_t,
              VariantBool) override {}
  void Closed(const std::u16string&, int32_t, VariantBool, VariantBool, VariantBool) override {}
  void Error(int32_t, const std::u16string&) override {}
  void AcceptConnection(const std::u16string&, int32_t, int32_t) override {}
  void DNSLookUpStarted(const std::u16string&, VariantBool) override {}
  void DNSLookUpDone(const std::u16string&, VariantBool, const std::u16string&, VariantBool,
                     int32_t, const std::u16string&) override {}
  void StateChanged(kxSocketState) override {}
  void SocketChanged(int32_t, int32_t) override {}
  void DataRead(int32_t, kxSocketReadDataEnum, intptr_t, SafeArray&, VariantBool) override {}
  void Binded(int32_t, VariantBool) override {}
  void thiskxSocket(kxSocket*) override {}

 protected:
  kxSocketEvent() = default;
};

// The socket's own events, raised while no sink is set and UseEvents is True. Attach
// the handlers you want; unset ones are skipped. (Late-bound hosts see this source as
// the socket's outgoing event interface.)
struct kxSocketEvents {
  std::function<void(const std::u16string& RemotePeer, int32_t RemotePort,
                     const std::u16string& LocalPeer, int32_t LocalPort,
                     VariantBool bFromListen)>
      Opened;
  std::function<void(const std::u16string& RemotePeer, int32_t RemotePort,
                     VariantBool bRemoteClosure, VariantBool bGrace, VariantBool bKeptData)>
      Closed;
  std::function<void(int32_t ErrorCode, const std::u16string& ErrorString)> Error;
  std::function<void(const std::u16string& RemotePeer, int32_t RemotePort, int32_t SocketID)>
      AcceptConnection;
  std::function<void(const std::u16string& Host, VariantBool bIsHost)> DNSLookUpStarted;
  std::function<void(const std::u16string& Host, VariantBool bIsHost,
                     const std::u16string& PassedHost, VariantBool bError, int32_t ErrorCode,
                     const std::u16string& ErrorCodeMessage)>
      DNSLookUpDone;
  std::function<void(kxSocketState NewState)> StateChanged;
  std::function<void(int32_t NewHandle, int32_t SelfPtr)> SocketChanged;
  std::function<void(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                     SafeArray& Data, VariantBool IsOOB)>
      DataRead;
  std::function<void(int32_t Port, VariantBool bRemote)> Binded;
};

class kxSocket final : public LibraryObject,
                       public _kxSubclass,
                       public _kxDNSNotify,
                       public _kxSocketEvent {
 public:
  static Ref<kxSocket> Create();
  ~kxSocket() override;

  // The socket's own event handlers (see kxSocketEvents).
  kxSocketEvents& Events() { return events_; }
  // A second receiver of what the socket's own sink raises, called after the handler
  // in Events(): how the sinks a late-bound host advised get their events. The socket
  // holds it; null removes it.
  void SetAdvisedEvents(Ref<RefCounted> receiver);
  RefCounted* AdvisedEvents() const { return advised_holder_.get(); }

  // Object and events.
  // Sends events to `sink` instead of Events() (null: back to Events()). Ignored while a
  // socket exists. The sink is not owned: keep it alive while it is set.
  void SetEventInterface(_kxSocketEvent* sink);
  kxSocketState State() const { return State_; }
  std::u16string StateDescription() const;
  VariantBool UseEvents() const { return UseEvents_; }
  void UseEvents(VariantBool value);

  // Connection lifecycle.
  int32_t wsOpen(const std::u16string& RemotePeerAddress = u"", int32_t RemotePeerPort = 0);
  int32_t wsClose();

  // Sending.
  int32_t wsSend(const Variant& data, int32_t SendFlags = SendNormal,
                 const void* UserDefinedTypeVarPtr = nullptr, int32_t UserDefinedTypeLen = 0,
                 VariantBool IgnoreError = kTrue);
  int32_t wsSendEx(int32_t hMem, int32_t SendFlags = SendNormal, VariantBool IgnoreError = kFalse);

  // Receiving and the receive buffer.
  VariantBool wsGet(Variant& data, int32_t WantDataLen = 0, VariantBool bPeekData = kFalse);
  void FlushBuffer();
  int32_t BufferExists() const { return BufferCount_; }
  VariantBool SaveBufferToFile(const std::u16string& PathAndFileName,
                               VariantBool bOverWrite = kFalse);

  // Listening and accepting.
  int32_t wsBindListen(int32_t LocalPeerPort = 0, VariantBool IgnoreError = kFalse);
  int32_t wsAccept(int32_t SocketID, VariantBool IgnoreError = kFalse);

  // Socket options: set on the live socket and remembered for inheritance.
  VariantBool KeepAlive() const;
  void KeepAlive(VariantBool value);
  VariantBool Broadcast() const;
  void Broadcast(VariantBool value);
  VariantBool Linger() const;
  void Linger(VariantBool value);
  VariantBool OOBInLine() const;
  void OOBInLine(VariantBool value);
  VariantBool ReUseAddress() const;
  void ReUseAddress(VariantBool value);
  VariantBool DontRoute() const;
  void DontRoute(VariantBool value);
  int32_t ReceiveBufferLength() const;
  void ReceiveBufferLength(int32_t value);
  int32_t SendBufferLength() const;
  void SendBufferLength(int32_t value);
  int32_t ReceiveTimeout() const;
  void ReceiveTimeout(int32_t value);
  int32_t SendTimeout() const;
  void SendTimeout(int32_t value);
  VariantBool TcpNoDelay() const;
  void TcpNoDelay(VariantBool value);

  // Plain properties.
  int32_t LocalPort() const { return LocalPort_; }
  void LocalPort(int32_t value);
  std::u16string LocalPeer() const { return LocalPeer_; }
  int32_t RemotePort() const { return RemotePort_; }
  void RemotePort(int32_t value);
  std::u16string RemotePeer() const { return RemotePeer_; }
  void RemotePeer(const std::u16string& value);
  std::u16string RemoteIP() const { return RemoteIP_; }
  VariantBool UseByteCount() const { return UseByteCount_; }
  void UseByteCount(VariantBool value);
  VariantBool UseBuffer() const { return UseBuffer_; }
  void UseBuffer(VariantBool value);
  VariantBool UseSocketOptionInheritance() const { return UseSocketOptionInheritance_; }
  void UseSocketOptionInheritance(VariantBool value);
  int32_t ConnectionTimeout() const { return ConnectionTimeout_; }
  void ConnectionTimeout(int32_t value);
  int32_t DNSTimeout() const;
  void DNSTimeout(int32_t value);
  int32_t Protocol() const { return Protocol_; }
  void Protocol(int32_t value);
  VariantBool IsWriteable() const { return IsWriteable_; }
  VariantBool IsReadable() const { return IsReadable_; }
  int32_t BytesSent() const { return BytesSent_; }
  int32_t BytesReceived() const { return BytesReceived_; }
  int32_t SocketHandle() const { return SocketHandle_; }
  int32_t AcceptQueue() const { return OptionSet_.AcceptQueue; }
  void AcceptQueue(int32_t value);

  // SOCKS proxy settings and results. The settings other than SOCKSTimeout are taken
  // only while no proxy session runs or lasts; UseSOCKS only while no socket exists.
  VariantBool UseSOCKS() const { return UseSOCKS_; }
  void UseSOCKS(VariantBool value);
  std::u16string SOCKSHost() const { return SOCKSHost_; }
  void SOCKSHost(const std::u16string& value);
  std::u16string SOCKSHostIP() const { return SOCKSHostIP_; }
  int32_t SOCKSPort() const { return SOCKSPort_; }
  void SOCKSPort(int32_t value);
  int32_t SOCKSProtocol() const { return SOCKSProtocol_; }
  void SOCKSProtocol(int32_t value);
  int32_t SOCKSMethod() const { return SOCKSMethod_; }
  void SOCKSMethod(int32_t value);
  int32_t SOCKSTimeout() const { return SOCKSTimeout_; }
  void SOCKSTimeout(int32_t value);
  std::u16string SOCKSUserName() const { return SOCKSUserName_; }
  void SOCKSUserName(const std::u16string& value);
  std::u16string SOCKSPassWord() const { return SOCKSPassWord_; }
  void SOCKSPassWord(const std::u16string& value);
  std::u16string SOCKSBindedIP() const { return SOCKSBindedIP_; }
  int32_t SOCKSBindedPort() const { return SOCKSBindedPort_; }
  std::u16string SOCKSSeenIP() const { return SOCKSSeenIP_; }
  int32_t SOCKSSeenPort() const { return SOCKSSeenPort_; }
  std::u16string SOCKSIndirectHost() const { return SOCKSIndirectHost_; }
  int32_t SOCKSIndirectPort() const { return SOCKSIndirectPort_; }

  // The message window's calls, the resolver's notification, and the socket's own sink.
  int32_t WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) override;
  void DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed,
                 const std::u16string& HostIP, const std::u16string& HostName,
                 const std::u16string& HostAlias, VariantBool AbortedTask, VariantBool Error,
                 int32_t ErrorCode, const std::u16string& ErrorCodeMessage, int32_t TimeTaken,
                 int32_t hTag) override;
  void Opened(const std::u16string& RemotePeer, int32_t RemotePort,
              const std::u16string& LocalPeer, int32_t LocalPort,
              VariantBool bFromListen) override;
  void Closed(const std::u16string& RemotePeer, int32_t RemotePort, VariantBool bRemoteClosure,
              VariantBool bGrace, VariantBool bKeptData) override;
  void Error(int32_t ErrorCode, const std::u16string& ErrorString) override;
  void AcceptConnection(const std::u16string& RemotePeer, int32_t RemotePort,
                        int32_t SocketID) override;
  void DNSLookUpStarted(const std::u16string& Host, VariantBool bIsHost) override;
  void DNSLookUpDone(const std::u16string& Host, VariantBool bIsHost,
                     const std::u16string& PassedHost, VariantBool bError, int32_t ErrorCode,
                     const std::u16string& ErrorCodeMessage) override;
  void StateChanged(kxSocketState NewState) override;
  void SocketChanged(int32_t NewHandle, int32_t SelfPtr) override;
  void DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                SafeArray& Data, VariantBool IsOOB) override;
  void Binded(int32_t Port, VariantBool bRemote) override;
  void thiskxSocket(kxSocket* ido) override;

 private:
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
  struct SocketAddress {
    uint16_t family = 0;
    uint16_t port_be = 0;
    uint32_t addr_be = 0;
  };
  // The event sink: a pointer, plus the id of the library object behind it when there
  // is one, so that a sink that died is found gone instead of being called.
  struct SinkRef {
    _kxSocketEvent* pointer = nullptr;
    uint32_t object_id = 0;
  };

  kxSocket();
  void OnLastRelease() override;

  // Event delivery (object_events).
  _kxSocketEvent* GetEventSink();
  template <typename Call>
  void Deliver(Call&& call);
  void ChangeState(kxSocketState NewState);
  int32_t ReportWinsockError(VariantBool report, int32_t code);
  void ReportSocketError(int32_t code);

  // Lifecycle.
  // True when the socket now holds the handle this call made; false when the open must
  // stop (no handle, a close under way further up, or a call made from inside the events
  // took the socket over).
  bool CreateSocketHandle();
  void ApplyOptionSet(const OptionSetRecord& set);
  void CloseConnection(VariantBool bRemoteClosure, int32_t ErrorCode);
  // Closes what the socket holds to make way for a new connection. False when a call
  // made from inside the close's events (a close, a new open) took the socket over: that
  // call stands and the new connection must not be made.
  bool CloseForNewConnection();
  void ResetCounters();
  // Drops what belonged to the connection just closed: counters, buffer, proxy session.
  void ForgetConnection();
  void StartTimeouts();
  void StopTimeouts();
  void CancelPendingOpen();

  // Dispatch.
  void HandleNetworkEvent(int32_t handle, int32_t event, int32_t error);
  void ConnectionCompleted(int32_t handle, VariantBool bFromListen);
  void HandleTick(uint32_t hwnd);

  // Asks the socket's resolver for `host`, the answer coming to DNSNotify with `tag`.
  // The resolver lets messages run first; whatever a handler did to the socket there,
  // the look-up left running afterwards is the one the socket then waits for, or none.
  void LookUp(std::u16string host, int32_t tag);

  // Receiving.
  void ReceiveData(int32_t handle, VariantBool IsOOB);
  void UpdateUDPPeer(const SocketAddress& sender);
  void AddByteCounts(int32_t sent, int32_t received);
  bool AppendToBuffer(std::span<const std::byte> bytes);

  // Sending.
  int32_t SendBytes(const void* bytes, int32_t length, int32_t SendFlags);
  int32_t TransmitBytes(const void* bytes, int32_t length, int32_t SendFlags);
  int32_t FinishSend(int32_t sent);

  // Listening.
  void AcceptPending(int32_t listening_handle);

  // SOCKS: the proxy session (src/socks/session.cc) and the SOCKS4 and SOCKS5 exchanges
  // (socks4.cc, socks5.cc). Each exchange routine takes the handle of the notification.
  void SetSocksStep(int32_t step);
  // wsOpen's proxy branch, right after the socket was created. True: connect to `host`
  // and `port`, now the proxy's when a session was set up. False: wsOpen returns 0 (the
  // proxy's name is being looked up, or the socket could not be selected and closed).
  bool DivertToProxy(std::u16string& host, int32_t& port);
  void HandleSocksEvent(int32_t handle, int32_t lParam);
  void ReturnToSocketEvents();
  void ReportProxyBind(const std::u16string& address, int32_t port, int32_t next_step);
  // Error(code) and, unless the client's handler closed or reopened, the close.
  void FailSocksSession(int32_t handle, int32_t code);
  // Sends one whole negotiation message; `short_send_code` is reported when only part of
  // it goes. A would-block keeps it for FD_WRITE.
  void SendSocksMessage(int32_t handle, std::string message, int32_t short_send_code);
  void SendSOCKS4Request(int32_t handle);
  void ReadSOCKS4Reply(int32_t handle);
  void SOCKS4Closed(int32_t handle);
  void SendSOCKS5MethodRequest(int32_t handle);
  void ReadSOCKS5Reply(int32_t handle);
  void SendSOCKS5Authentication(int32_t handle);
  void SendSOCKS5Request(int32_t handle);
  void SOCKS5Closed(int32_t handle);
  std::string socks_unsent_;  // the message refused with would-block, for FD_WRITE
  int32_t socks_unsent_code_ = 0;

  // Keys of this socket's marks on the message window.
  std::string Key(std::string_view suffix) const;
  kxSocketEvents events_;
  Ref<RefCounted> advised_holder_;
  _kxSocketEvent* advised_ = nullptr;

  VariantBool UseSOCKS_ = kFalse;
  int32_t SocksStep_ = 0;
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
  VariantBool SOCKSAuthenticate_ = kFalse;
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
  SocketAddress RemoteAddress_;
  std::u16string RemoteIP_;
  VariantBool IsWriteable_ = kFalse;
  VariantBool IsReadable_ = kFalse;
  int32_t BytesSent_ = 0;
  int32_t BytesReceived_ = 0;
  VariantBool UseSocketOptionInheritance_ = kFalse;
  uint32_t BufferHandle_ = 0;
  int32_t BufferCount_ = 0;
  VariantBool BufferBusy_ = kFalse;
  int32_t ConnectionTimeout_ = 0;
  VariantBool TimeoutsActive_ = kFalse;
  VariantBool UseBuffer_ = kFalse;
  VariantBool UseEvents_ = kTrue;
  VariantBool UseByteCount_ = kFalse;
  Ref<kxDNS> Resolver_;
  struct {
    uint32_t address = 0;
    int32_t port = 0;
    int32_t socket = 0;
  } DeferredOpenRecord_;

  // Events let the client call back in. A step that follows an event goes on only while
  // nothing was opened, closed or started meanwhile (lifecycle_serial_ unchanged); a
  // close tells a connection opened from inside its events by connection_serial_.
  uint64_t lifecycle_serial_ = 0;
  uint64_t connection_serial_ = 0;
  uint64_t closing_connection_ = 0;  // the connection whose Closed is being delivered
  // The look-up the socket waits for: asked at lifecycle step `step`.
  struct {
    uint64_t step = 0;
    std::u16string host;
    int32_t tag = 0;
  } awaited_lookup_;
  uint64_t state_serial_ = 0;  // counts the changes of State_, so a nested change stands
  bool is_closing_ = false;  // a close is under way: a nested close returns at once
  bool is_dying_ = false;    // the last reference went: no new connection may start
  int32_t timeout_posted_for_ = -1;  // the handle the connection time-out was posted for
  SafeArray receive_array_{VT_UI1};  // reused for every read, so reads do not allocate
  bool receive_array_in_use_ = false;
};

}  // namespace KorvexLib
