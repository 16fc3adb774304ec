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

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  kxSocketEvents& Events();
  /// A second receiver of what the socket's own sink raises, called after the handler
  /// in Events(): how the sinks a late-bound host advised get their events. The socket
  /// holds it; null removes it.
  void SetAdvisedEvents(Ref<RefCounted> receiver);
  /// The receiver SetAdvisedEvents set, or null.
  RefCounted* AdvisedEvents() const;
  /// Sends events to `sink` instead of Events() (null: back to Events()). Ignored while a
  /// socket exists. The sink is not owned: keep it alive while it is set.
  void SetEventInterface(_kxSocketEvent* sink);
  /// Where the socket is in its life.
  kxSocketState State() const;
  /// State as English text, such as "Connected".
  std::u16string StateDescription() const;
  /// Whether the socket's own events (Events() and advised sinks) are raised; True at
  /// first. Any value but False raises them.
  VariantBool UseEvents() const;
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
  int32_t BufferExists() const;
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
  int32_t LocalPort() const;
  /// Sets the port the next open binds locally; ignored while open, listening,
  /// connecting or connected. Negative values become 0.
  void LocalPort(int32_t value);
  /// The local address as dotted text; empty before a connection.
  std::u16string LocalPeer() const;
  /// The remote port.
  int32_t RemotePort() const;
  /// Sets the port wsOpen uses when given none; ignored while open, listening,
  /// connecting or connected. Clamped to 1..65535.
  void RemotePort(int32_t value);
  /// The remote host as given or found (a name or an address).
  std::u16string RemotePeer() const;
  /// Sets the host wsOpen uses when given none; RemoteIP follows (empty for a name).
  void RemotePeer(const std::u16string& value);
  /// The remote address as dotted text; empty while only a name is known.
  std::u16string RemoteIP() const;
  /// Whether BytesSent and BytesReceived count; False at first.
  VariantBool UseByteCount() const;
  /// Sets UseByteCount.
  void UseByteCount(VariantBool value);
  /// Whether received bytes are kept in the receive buffer for wsGet (True) or only
  /// passed in DataRead (False, the default).
  VariantBool UseBuffer() const;
  /// Sets UseBuffer; the value is kept as given.
  void UseBuffer(VariantBool value);
  /// Whether remembered socket options are applied to every socket made or adopted.
  VariantBool UseSocketOptionInheritance() const;
  /// Sets UseSocketOptionInheritance; only exactly True turns it on.
  void UseSocketOptionInheritance(VariantBool value);
  /// Ticks of the one-second timer a connect may take, counted after SOCKSTimeout's
  /// budget; 0 (the default) = no limit. Error 10060 ends a connect that takes longer.
  int32_t ConnectionTimeout() const;
  /// Sets ConnectionTimeout; negative values become 1; a new value restarts the count.
  void ConnectionTimeout(int32_t value);
  /// Seconds the socket's own look-ups may take (the resolver's TimeOut); 50 at first.
  int32_t DNSTimeout() const;
  /// Sets DNSTimeout.
  void DNSTimeout(int32_t value);
  /// The transport, sck_TCP (the default) or sck_UDP.
  int32_t Protocol() const;
  /// Sets the transport; a change closes a socket that exists. An open with another
  /// value fails with 10043.
  void Protocol(int32_t value);
  /// True once the connection can take data (FD_WRITE came); False after a send that
  /// would block and after the close.
  VariantBool IsWriteable() const;
  /// True once data arrived (FD_READ came); False after a read that would block and
  /// after the close.
  VariantBool IsReadable() const;
  /// Bytes sent while UseByteCount was True.
  int32_t BytesSent() const;
  /// Bytes received while UseByteCount was True.
  int32_t BytesReceived() const;
  /// The socket's handle; -1 when it has none.
  int32_t SocketHandle() const;
  /// The backlog of the next wsBindListen: a value set (below 1 counts as 1) is used as
  /// it stands; never set, it reads 0 and the listen gets the system's largest
  /// (SOMAXCONN).
  int32_t AcceptQueue() const;
  /// Sets AcceptQueue; values below 1 become 1.
  void AcceptQueue(int32_t value);
  ///@}

  /// @name SOCKS proxy settings and results
  /// The settings other than SOCKSTimeout are taken only while no proxy session runs or
  /// lasts; UseSOCKS only while no socket exists.
  ///@{
  /// Whether wsOpen goes through the proxy (TCP only; ignored without SOCKSHost and
  /// SOCKSPort).
  VariantBool UseSOCKS() const;
  /// Sets UseSOCKS.
  void UseSOCKS(VariantBool value);
  /// The proxy's host, an address or a name (looked up when needed).
  std::u16string SOCKSHost() const;
  /// Sets SOCKSHost.
  void SOCKSHost(const std::u16string& value);
  /// The proxy's address as dotted text, once known.
  std::u16string SOCKSHostIP() const;
  /// The proxy's port.
  int32_t SOCKSPort() const;
  /// Sets SOCKSPort; values below 1 become 1, above 65535 become 65535.
  void SOCKSPort(int32_t value);
  /// SOCKS_V4 (the default) or SOCKS_V5; any value other than 1 means SOCKS5.
  int32_t SOCKSProtocol() const;
  /// Sets SOCKSProtocol.
  void SOCKSProtocol(int32_t value);
  /// SOCKSConnect (the default) or SOCKSBind; any value other than 1 means BIND.
  int32_t SOCKSMethod() const;
  /// Sets SOCKSMethod.
  void SOCKSMethod(int32_t value);
  /// Ticks of the one-second timer the negotiation may take; 50 at first, 0 = no limit.
  int32_t SOCKSTimeout() const;
  /// Sets SOCKSTimeout; negative values become 0; every set restarts the count.
  void SOCKSTimeout(int32_t value);
  /// The user name (SOCKS5 user/password, or the SOCKS4 user id).
  std::u16string SOCKSUserName() const;
  /// Sets SOCKSUserName; with a password too, SOCKS5 offers user/password.
  void SOCKSUserName(const std::u16string& value);
  /// The SOCKS5 password. The library never logs it or puts it in an error text.
  std::u16string SOCKSPassWord() const;
  /// Sets SOCKSPassWord.
  void SOCKSPassWord(const std::u16string& value);
  /// BIND: the address where the proxy listens for the remote host.
  std::u16string SOCKSBindedIP() const;
  /// BIND: the port where the proxy listens (also passed in Binded).
  int32_t SOCKSBindedPort() const;
  /// CONNECT: the address in the proxy's reply (often 0.0.0.0).
  std::u16string SOCKSSeenIP() const;
  /// CONNECT: the port in the proxy's reply.
  int32_t SOCKSSeenPort() const;
  /// BIND: the address of the host that connected to the proxy.
  std::u16string SOCKSIndirectHost() const;
  /// BIND: that host's port.
  int32_t SOCKSIndirectPort() const;
  /// True: a destination given as a host name is not looked up here but sent to the
  /// proxy as it is (SOCKS4a, or a SOCKS5 domain name), and SOCKS5 replies may name the
  /// bound address by a name or an IPv6 address. The proxy's own name is still looked up
  /// here. False (the default): names are looked up here and the proxy gets an address.
  VariantBool SOCKSRemoteDNS() const;
  /// Sets SOCKSRemoteDNS; ignored, like the other SOCKS settings, while a proxy session
  /// runs or lasts.
  void SOCKSRemoteDNS(VariantBool value);
  ///@}

  /// @name IPv6
  ///@{
  /// True: a host name that wsOpen looks up (the destination's, or the proxy's) is
  /// reached at its first IPv6 address, and at its first IPv4 address only when it has
  /// none. False (the default): IPv4 first, IPv6 when the name has no IPv4 address.
  VariantBool PreferIPv6() const;
  /// Sets PreferIPv6; it counts from the next look-up.
  void PreferIPv6(VariantBool value);
  /// True: wsBindListen listens on [::] for IPv4 and IPv6 clients alike (TCP and UDP),
  /// and an IPv4 client's address reads as dotted IPv4. False (the default): it listens
  /// on IPv4 only.
  VariantBool DualStack() const;
  /// Sets DualStack; it counts from the next wsBindListen.
  void DualStack(VariantBool value);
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

  /// The socket's state and private routines, defined inside the library only: this
  /// header does not fix the object's layout.
  struct Impl;

 private:
  kxSocket();
  void OnLastRelease() override;
  std::unique_ptr<Impl> impl_;
};

}  // namespace KorvexLib
