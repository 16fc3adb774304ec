/// @file
/// kxSocket: one network endpoint of the calling thread. It connects to a host given by
/// dotted address or by name, opens UDP sockets, listens and hands incoming connections
/// to other kxSocket objects, sends and receives (directly in an event or through a
/// receive buffer), and reports everything that happens as events: to a sink derived
/// from kxSocketEvent, or, by default, through its own handlers in Events(). Driven
/// entirely by the thread's message loop; belongs to the thread that created it.
#pragma once

#include <korvex/kx_dns.h>
#include <korvex/kx_subclass.h>
#include <korvex/library_object.h>
#include <korvex/types.h>
#include <korvex/variant.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KorvexLib {

/// Where a socket is in its life; StateChanged reports each change.
enum kxSocketState : int32_t {
  Sck_Closed = 0,             ///< No connection (new, or closed).
  Sck_Open = 1,               ///< A UDP socket is open.
  Sck_Listening = 2,          ///< Listening for connections.
  Sck_ConnectionPending = 3,  ///< A listener has a connection waiting to be accepted.
  Sck_ResolvingHost = 4,      ///< Looking the remote host's name up.
  Sck_ResolvedHost = 5,       ///< The name is resolved; the connect follows shortly.
  Sck_Connecting = 6,         ///< A TCP connect is under way.
  Sck_Connected = 7,          ///< Connected.
  Sck_Closing = 8,            ///< A close is under way.
  Sck_Error = 9,              ///< An error ended the connection.
  SOCKS_Connected = 11,       ///< Connected to the proxy; negotiating.
  SOCKS_Listening = 12,       ///< A proxy BIND is waiting for the remote host.
};
/// The transport of a socket (its Protocol property).
enum kxSocketProtocol : int32_t {
  sck_TCP = 1,  ///< TCP.
  sck_UDP = 2,  ///< UDP.
};
/// How a DataRead's bytes were handled.
enum kxSocketReadDataEnum : int32_t {
  DataBufferStream = 1,  ///< Also stored in the receive buffer (UseBuffer True).
  DataDirectStream = 2,  ///< Passed in the event only.
};
/// Flags for wsSend and wsSendEx; they may be combined.
enum kxSocketSendOptions : int32_t {
  SendNormal = 0,   ///< Ordinary data.
  SendOOB = 1,      ///< Urgent (out-of-band) data.
  SendNoRoute = 2,  ///< Bypass routing: only hosts on a directly connected network.
};
/// The proxy protocol (SOCKSProtocol property).
enum kxSOCKSProtocol : int32_t {
  SOCKS_V4 = 1,  ///< SOCKS4: IPv4 addresses, a user id, no password.
  SOCKS_V5 = 2,  ///< SOCKS5, with optional user name and password.
};
/// The proxy command (SOCKSMethod property).
enum kxSOCKSMethod : int32_t {
  SOCKSConnect = 1,  ///< CONNECT: the proxy connects to the destination.
  SOCKSBind = 2,     ///< BIND: the proxy listens for one connection from the destination.
};

class kxSocket;
class SocksSession;

/// The callbacks of a socket. `thiskxSocket` comes before every other callback and names
/// the socket it concerns, so one sink can serve many sockets.
class _kxSocketEvent {
 public:
  /// A connection is up (TCP connected, UDP open, or adopted from a listener when
  /// `bFromListen` is True), with both ends' addresses and ports.
  virtual void Opened(const std::u16string& RemotePeer, int32_t RemotePort,
                      const std::u16string& LocalPeer, int32_t LocalPort,
                      VariantBool bFromListen) = 0;
  /// A connection ended: `bRemoteClosure` True when the peer ended it, `bGrace` True for
  /// an orderly end, `bKeptData` True when the receive buffer still held bytes (they are
  /// flushed after this event). The place to open a new connection.
  virtual void Closed(const std::u16string& RemotePeer, int32_t RemotePort,
                      VariantBool bRemoteClosure, VariantBool bGrace, VariantBool bKeptData) = 0;
  /// Something failed: the number and its text (see the guide's table of codes).
  virtual void Error(int32_t ErrorCode, const std::u16string& ErrorString) = 0;
  /// A listener has connection `SocketID` waiting; pass it to another socket's wsAccept.
  virtual void AcceptConnection(const std::u16string& RemotePeer, int32_t RemotePort,
                                int32_t SocketID) = 0;
  /// wsOpen was given a name: the socket starts looking `Host` up (`bIsHost` True).
  virtual void DNSLookUpStarted(const std::u16string& Host, VariantBool bIsHost) = 0;
  /// The look-up of `PassedHost` found `Host` (the name's official form); the connect
  /// follows. `bError` is False here: a failed look-up comes as Error instead.
  virtual void DNSLookUpDone(const std::u16string& Host, VariantBool bIsHost,
                             const std::u16string& PassedHost, VariantBool bError,
                             int32_t ErrorCode, const std::u16string& ErrorCodeMessage) = 0;
  /// The socket's State changed to `NewState`.
  virtual void StateChanged(kxSocketState NewState) = 0;
  /// The socket's handle changed to `NewHandle` (-1: none); `SelfPtr` is the socket's
  /// instance key.
  virtual void SocketChanged(int32_t NewHandle, int32_t SelfPtr) = 0;
  /// `Data` holds this read's bytes (its first BufferLen elements); `DataPtr` is the
  /// address of its first byte, valid during the call. It starts on a cache line, on a
  /// page from one page up, as every byte array wsGet returns does.
  virtual void DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                        SafeArray& Data, VariantBool IsOOB) = 0;
  /// A proxy BIND progressed: with `bRemote` False the proxy listens on `Port` (tell the
  /// remote host); with True the remote host connected from `Port`.
  virtual void Binded(int32_t Port, VariantBool bRemote) = 0;
  /// Comes before every other event and names the socket it concerns.
  virtual void thiskxSocket(kxSocket* ido) = 0;

 protected:
  ~_kxSocketEvent() = default;
};

/// A sink that ignores everything: derive from it and override what you need.
class kxSocketEvent : public LibraryObject, public _kxSocketEvent {
 public:
  /// A sink that does nothing at all.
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

/// The socket's own events, raised while no sink is set and UseEvents is True. Attach
/// the handlers you want; unset ones are skipped. (Late-bound hosts see this source as
/// the socket's outgoing event interface.)
struct kxSocketEvents {
  /// As _kxSocketEvent::Opened.
  std::function<void(const std::u16string& RemotePeer, int32_t RemotePort,
                     const std::u16string& LocalPeer, int32_t LocalPort,
                     VariantBool bFromListen)>
      Opened;
  /// As _kxSocketEvent::Closed.
  std::function<void(const std::u16string& RemotePeer, int32_t RemotePort,
                     VariantBool bRemoteClosure, VariantBool bGrace, VariantBool bKeptData)>
      Closed;
  /// As _kxSocketEvent::Error.
  std::function<void(int32_t ErrorCode, const std::u16string& ErrorString)> Error;
  /// As _kxSocketEvent::AcceptConnection.
  std::function<void(const std::u16string& RemotePeer, int32_t RemotePort, int32_t SocketID)>
      AcceptConnection;
  /// As _kxSocketEvent::DNSLookUpStarted.
  std::function<void(const std::u16string& Host, VariantBool bIsHost)> DNSLookUpStarted;
  /// As _kxSocketEvent::DNSLookUpDone.
  std::function<void(const std::u16string& Host, VariantBool bIsHost,
                     const std::u16string& PassedHost, VariantBool bError, int32_t ErrorCode,
                     const std::u16string& ErrorCodeMessage)>
      DNSLookUpDone;
  /// As _kxSocketEvent::StateChanged.
  std::function<void(kxSocketState NewState)> StateChanged;
  /// As _kxSocketEvent::SocketChanged.
  std::function<void(int32_t NewHandle, int32_t SelfPtr)> SocketChanged;
  /// As _kxSocketEvent::DataRead.
  std::function<void(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr,
                     SafeArray& Data, VariantBool IsOOB)>
      DataRead;
  /// As _kxSocketEvent::Binded.
  std::function<void(int32_t Port, VariantBool bRemote)> Binded;
};

/// One TCP or UDP endpoint of the calling thread: connects (directly or through a SOCKS
/// proxy), listens, sends and receives, and reports all of it as events. See the file's
/// description.
class kxSocket final : public LibraryObject,
                       public _kxSubclass,
                       public _kxDNSNotify,
                       public _kxSocketEvent {
 public:
  /// A new, closed socket; the first library object on a thread starts the library
  /// there.
  static Ref<kxSocket> Create();
  /// Frees what is left. The close of an open connection, with its events, already ran
  /// when the last reference went, while the socket was still whole.
  ~kxSocket() override;

  /// @name Object and events
  ///@{
  /// The socket's own event handlers (see kxSocketEvents).
  kxSocketEvents& Events() { return events_; }
  /// A second receiver of what the socket's own sink raises, called after the handler
  /// in Events(): how the sinks a late-bound host advised get their events. The socket
  /// holds it; null removes it.
  void SetAdvisedEvents(Ref<RefCounted> receiver);
  /// The receiver SetAdvisedEvents set, or null.
  RefCounted* AdvisedEvents() const { return advised_holder_.get(); }
  /// Sends events to `sink` instead of Events() (null: back to Events()). Ignored while a
  /// socket exists. The sink is not owned: keep it alive while it is set.
  void SetEventInterface(_kxSocketEvent* sink);
  /// Where the socket is in its life.
  kxSocketState State() const { return State_; }
  /// State as English text, such as "Connected".
  std::u16string StateDescription() const;
  /// Whether the socket's own events (Events() and advised sinks) are raised; True at
  /// first. Any value but False raises them.
  VariantBool UseEvents() const { return UseEvents_; }
  /// Sets UseEvents; the value is kept as given.
  void UseEvents(VariantBool value);
  ///@}

  /// @name Connection lifecycle
  ///@{
  /// Opens a connection to `RemotePeerAddress` (a dotted address or a host name; empty:
  /// RemotePeer) and `RemotePeerPort` (0: RemotePort), or a UDP socket when Protocol is
  /// sck_UDP. Returns 1 when a TCP connect is under way or the UDP socket is open, 0
  /// otherwise, a look-up of a name included: then Opened or Error follows from the
  /// message loop. Closes a connection the socket still has first.
  int32_t wsOpen(const std::u16string& RemotePeerAddress = u"", int32_t RemotePeerPort = 0);
  /// Closes the connection (StateChanged, Closed), cancels a pending look-up, and
  /// returns the number of received bytes the buffer held.
  int32_t wsClose();
  ///@}

  /// @name Sending
  ///@{
  /// Sends `data`: a text (as ANSI bytes), a byte array, a number of the forms a variant
  /// holds, or with `UserDefinedTypeVarPtr` `UserDefinedTypeLen` bytes of caller memory.
  /// Returns the bytes the system took (possibly fewer), -1 when the send failed or would
  /// block (IsWriteable False until FD_WRITE), 0 when a check failed; the check's Error
  /// comes only when `IgnoreError` is not True.
  int32_t wsSend(const Variant& data, int32_t SendFlags = SendNormal,
                 const void* UserDefinedTypeVarPtr = nullptr, int32_t UserDefinedTypeLen = 0,
                 VariantBool IgnoreError = kTrue);
  /// Sends the whole of memory block `hMem` (see memory_block.h), which stays the
  /// caller's; results as wsSend.
  int32_t wsSendEx(int32_t hMem, int32_t SendFlags = SendNormal, VariantBool IgnoreError = kFalse);
  ///@}

  /// @name Receiving and the receive buffer
  ///@{
  /// Takes up to `WantDataLen` bytes (0: all) of the receive buffer into `data`, in the
  /// type `data` already has (empty: a text); with `bPeekData` True the bytes stay.
  /// False when nothing was delivered (no bytes, or a type it cannot fill).
  VariantBool wsGet(Variant& data, int32_t WantDataLen = 0, VariantBool bPeekData = kFalse);
  /// Drops the receive buffer's bytes.
  void FlushBuffer();
  /// How many bytes the receive buffer holds.
  int32_t BufferExists() const { return BufferCount_; }
  /// Writes the receive buffer to a file (the bytes stay). Fails when the file exists
  /// and `bOverWrite` is not True. True only when every byte was written and the file
  /// closed without error.
  VariantBool SaveBufferToFile(const std::u16string& PathAndFileName,
                               VariantBool bOverWrite = kFalse);
  ///@}

  /// @name Listening and accepting
  ///@{
  /// Binds to `LocalPeerPort` (0: any free port) on every local address and listens.
  /// Returns the port bound, -1 when the socket could not be made, bound or put into
  /// listening, 0 for a negative port. AcceptConnection reports each connection.
  int32_t wsBindListen(int32_t LocalPeerPort = 0, VariantBool IgnoreError = kFalse);
  /// Adopts connection `SocketID` that a listener offered in AcceptConnection; Opened
  /// follows with bFromListen True. 1 when adopted, else 0 (Error 10362 unless
  /// `IgnoreError` is True).
  int32_t wsAccept(int32_t SocketID, VariantBool IgnoreError = kFalse);
  ///@}

  /// @name Socket options
  /// A get reads the live socket (0 or False without one); a set applies to the live
  /// socket and is remembered, for sockets made later when UseSocketOptionInheritance
  /// is True. A numeric option set to 0 is ignored; failures are silent.
  ///@{
  /// SO_KEEPALIVE: reads 1 when on.
  VariantBool KeepAlive() const;
  /// Turns SO_KEEPALIVE on only for exactly True.
  void KeepAlive(VariantBool value);
  /// SO_BROADCAST, for UDP: reads 1 when on.
  VariantBool Broadcast() const;
  /// Turns SO_BROADCAST on only for exactly True.
  void Broadcast(VariantBool value);
  /// Lingering on close: True when on.
  VariantBool Linger() const;
  /// Only exactly True turns it on (a few seconds); a close still returns at once.
  void Linger(VariantBool value);
  /// SO_OOBINLINE: urgent data arrives among ordinary data.
  VariantBool OOBInLine() const;
  /// Sets SO_OOBINLINE.
  void OOBInLine(VariantBool value);
  /// SO_REUSEADDR: True when on.
  VariantBool ReUseAddress() const;
  /// Sets SO_REUSEADDR; set it before wsBindListen to take effect there.
  void ReUseAddress(VariantBool value);
  /// SO_DONTROUTE.
  VariantBool DontRoute() const;
  /// Sets SO_DONTROUTE.
  void DontRoute(VariantBool value);
  /// SO_RCVBUF in bytes, as the system reports it.
  int32_t ReceiveBufferLength() const;
  /// Sets SO_RCVBUF; at least 10 bytes.
  void ReceiveBufferLength(int32_t value);
  /// SO_SNDBUF in bytes, as the system reports it.
  int32_t SendBufferLength() const;
  /// Sets SO_SNDBUF; at least 10 bytes.
  void SendBufferLength(int32_t value);
  /// SO_RCVTIMEO in milliseconds (the library never waits on a socket, so it has no
  /// effect on its calls).
  int32_t ReceiveTimeout() const;
  /// Sets SO_RCVTIMEO; at least 1 ms.
  void ReceiveTimeout(int32_t value);
  /// SO_SNDTIMEO in milliseconds (no effect on the library's own calls either).
  int32_t SendTimeout() const;
  /// Sets SO_SNDTIMEO; at least 1 ms.
  void SendTimeout(int32_t value);
  /// TCP_NODELAY: reads 1 when on.
  VariantBool TcpNoDelay() const;
  /// Sets TCP_NODELAY (no Nagle delay for small sends).
  void TcpNoDelay(VariantBool value);
  ///@}

  /// @name Plain properties
  ///@{
  /// The local port of the connection or listener; 0 before.
  int32_t LocalPort() const { return LocalPort_; }
  /// Sets the port the next open binds locally; ignored while open, listening,
  /// connecting or connected. Negative values become 0.
  void LocalPort(int32_t value);
  /// The local address as dotted text; empty before a connection.
  std::u16string LocalPeer() const { return LocalPeer_; }
  /// The remote port.
  int32_t RemotePort() const { return RemotePort_; }
  /// Sets the port wsOpen uses when given none; ignored while open, listening,
  /// connecting or connected. Clamped to 1..65535.
  void RemotePort(int32_t value);
  /// The remote host as given or found (a name or an address).
  std::u16string RemotePeer() const { return RemotePeer_; }
  /// Sets the host wsOpen uses when given none; RemoteIP follows (empty for a name).
  void RemotePeer(const std::u16string& value);
  /// The remote address as dotted text; empty while only a name is known.
  std::u16string RemoteIP() const { return RemoteIP_; }
  /// Whether BytesSent and BytesReceived count; False at first.
  VariantBool UseByteCount() const { return UseByteCount_; }
  /// Sets UseByteCount.
  void UseByteCount(VariantBool value);
  /// Whether received bytes are kept in the receive buffer for wsGet (True) or only
  /// passed in DataRead (False, the default).
  VariantBool UseBuffer() const { return UseBuffer_; }
  /// Sets UseBuffer; the value is kept as given.
  void UseBuffer(VariantBool value);
  /// Whether remembered socket options are applied to every socket made or adopted.
  VariantBool UseSocketOptionInheritance() const { return UseSocketOptionInheritance_; }
  /// Sets UseSocketOptionInheritance; only exactly True turns it on.
  void UseSocketOptionInheritance(VariantBool value);
  /// Ticks of the one-second timer a connect may take, counted after SOCKSTimeout's
  /// budget; 0 (the default) = no limit. Error 10060 ends a connect that takes longer.
  int32_t ConnectionTimeout() const { return ConnectionTimeout_; }
  /// Sets ConnectionTimeout; negative values become 1; a new value restarts the count.
  void ConnectionTimeout(int32_t value);
  /// Seconds the socket's own look-ups may take (the resolver's TimeOut); 50 at first.
  int32_t DNSTimeout() const;
  /// Sets DNSTimeout.
  void DNSTimeout(int32_t value);
  /// The transport, sck_TCP (the default) or sck_UDP.
  int32_t Protocol() const { return Protocol_; }
  /// Sets the transport; a change closes a socket that exists. An open with another
  /// value fails with 10043.
  void Protocol(int32_t value);
  /// True once the connection can take data (FD_WRITE came); False after a send that
  /// would block and after the close.
  VariantBool IsWriteable() const { return IsWriteable_; }
  /// True once data arrived (FD_READ came); False after a read that would block and
  /// after the close.
  VariantBool IsReadable() const { return IsReadable_; }
  /// Bytes sent while UseByteCount was True.
  int32_t BytesSent() const { return BytesSent_; }
  /// Bytes received while UseByteCount was True.
  int32_t BytesReceived() const { return BytesReceived_; }
  /// The socket's handle; -1 when it has none.
  int32_t SocketHandle() const { return SocketHandle_; }
  /// The backlog of the next wsBindListen: a value set (below 1 counts as 1) is used as
  /// it stands; never set, it reads 0 and the listen gets the system's largest
  /// (SOMAXCONN).
  int32_t AcceptQueue() const { return OptionSet_.AcceptQueue; }
  /// Sets AcceptQueue; values below 1 become 1.
  void AcceptQueue(int32_t value);
  ///@}

  /// @name SOCKS proxy settings and results
  /// The settings other than SOCKSTimeout are taken only while no proxy session runs or
  /// lasts; UseSOCKS only while no socket exists.
  ///@{
  /// Whether wsOpen goes through the proxy (TCP only; ignored without SOCKSHost and
  /// SOCKSPort).
  VariantBool UseSOCKS() const { return UseSOCKS_; }
  /// Sets UseSOCKS.
  void UseSOCKS(VariantBool value);
  /// The proxy's host, an address or a name (looked up when needed).
  std::u16string SOCKSHost() const { return SOCKSHost_; }
  /// Sets SOCKSHost.
  void SOCKSHost(const std::u16string& value);
  /// The proxy's address as dotted text, once known.
  std::u16string SOCKSHostIP() const { return SOCKSHostIP_; }
  /// The proxy's port.
  int32_t SOCKSPort() const { return SOCKSPort_; }
  /// Sets SOCKSPort; values below 1 become 1, above 65535 become 65535.
  void SOCKSPort(int32_t value);
  /// SOCKS_V4 (the default) or SOCKS_V5; any value other than 1 means SOCKS5.
  int32_t SOCKSProtocol() const { return SOCKSProtocol_; }
  /// Sets SOCKSProtocol.
  void SOCKSProtocol(int32_t value);
  /// SOCKSConnect (the default) or SOCKSBind; any value other than 1 means BIND.
  int32_t SOCKSMethod() const { return SOCKSMethod_; }
  /// Sets SOCKSMethod.
  void SOCKSMethod(int32_t value);
  /// Ticks of the one-second timer the negotiation may take; 50 at first, 0 = no limit.
  int32_t SOCKSTimeout() const { return SOCKSTimeout_; }
  /// Sets SOCKSTimeout; negative values become 0; every set restarts the count.
  void SOCKSTimeout(int32_t value);
  /// The user name (SOCKS5 user/password, or the SOCKS4 user id).
  std::u16string SOCKSUserName() const { return SOCKSUserName_; }
  /// Sets SOCKSUserName; with a password too, SOCKS5 offers user/password.
  void SOCKSUserName(const std::u16string& value);
  /// The SOCKS5 password. The library never logs it or puts it in an error text.
  std::u16string SOCKSPassWord() const { return SOCKSPassWord_; }
  /// Sets SOCKSPassWord.
  void SOCKSPassWord(const std::u16string& value);
  /// BIND: the address where the proxy listens for the remote host.
  std::u16string SOCKSBindedIP() const { return SOCKSBindedIP_; }
  /// BIND: the port where the proxy listens (also passed in Binded).
  int32_t SOCKSBindedPort() const { return SOCKSBindedPort_; }
  /// CONNECT: the address in the proxy's reply (often 0.0.0.0).
  std::u16string SOCKSSeenIP() const { return SOCKSSeenIP_; }
  /// CONNECT: the port in the proxy's reply.
  int32_t SOCKSSeenPort() const { return SOCKSSeenPort_; }
  /// BIND: the address of the host that connected to the proxy.
  std::u16string SOCKSIndirectHost() const { return SOCKSIndirectHost_; }
  /// BIND: that host's port.
  int32_t SOCKSIndirectPort() const { return SOCKSIndirectPort_; }
  /// True: a destination given as a host name is not looked up here but sent to the
  /// proxy as it is (SOCKS4a, or a SOCKS5 domain name), and SOCKS5 replies may name the
  /// bound address by a name or an IPv6 address. The proxy's own name is still looked up
  /// here. False (the default): names are looked up here and the proxy gets an address.
  VariantBool SOCKSRemoteDNS() const { return SOCKSRemoteDNS_; }
  /// Sets SOCKSRemoteDNS; ignored, like the other SOCKS settings, while a proxy session
  /// runs or lasts.
  void SOCKSRemoteDNS(VariantBool value);
  ///@}

  /// @name What the library calls
  /// The message window's calls, the resolver's notification, and the socket's own sink
  /// (which raises Events()); a client has no reason to call them.
  ///@{
  /// Handles the tick and the socket's notifications.
  int32_t WindowProc(int32_t hwnd, int32_t iMsg, int32_t wParam, int32_t lParam) override;
  /// The outcome of the socket's own look-up.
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
  ///@}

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
  // took the socket over).
  bool CreateSocketHandle();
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

  // SOCKS: the socket's side of a connection through the proxy (lifecycle); the
  // negotiation itself is the session's.
  friend class SocksSession;
  // wsOpen's proxy branch, right after the socket was created. True: connect to `host`
  // and `port`, now the proxy's when a session was set up. False: wsOpen returns 0 (the
  // proxy's name is being looked up, or the socket could not be selected and closed).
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
  VariantBool SOCKSAuthenticate_ = kFalse;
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
  SocketAddress RemoteAddress_;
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
  VariantBool UseBuffer_ = kFalse;
  VariantBool UseEvents_ = kTrue;
  VariantBool UseByteCount_ = kFalse;
  Ref<kxDNS> Resolver_;
  struct {
    uint32_t address = 0;
    int32_t port = 0;
    int32_t socket = 0;
  } DeferredOpenRecord_;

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
  int32_t timeout_posted_for_ = -1;  // the handle the connection time-out was posted for
  SafeArray receive_array_{VT_UI1};  // reused for every read, so reads do not allocate
  bool receive_array_in_use_ = false;
};

}  // namespace KorvexLib
