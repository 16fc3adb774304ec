// A kxSocket's source interface for late-bound hosts: the sinks advised on it, in
// advise order, each called by member name with the source interface's arguments. The
// socket holds it as the receiver of what its own sink raises; it holds the sinks.
#pragma once

#include <korvex/automation.h>
#include <korvex/kx_socket.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "automation/late_bound_object.h"

namespace KorvexLib {

class SocketEventSource final : public RefCounted, public _kxSocketEvent {
 public:
  static Ref<SocketEventSource> Create() { return Ref<SocketEventSource>(new SocketEventSource); }

  uint32_t Advise(Ref<RefCounted> sink);
  bool Unadvise(uint32_t cookie);
  std::size_t size() const { return connections_.size(); }

  void Opened(const std::u16string& RemotePeer, int32_t RemotePort, const std::u16string& LocalPeer,
              int32_t LocalPort, VariantBool bFromListen) override;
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
  void DataRead(int32_t BufferLen, kxSocketReadDataEnum Buffered, intptr_t DataPtr, SafeArray& Data,
                VariantBool IsOOB) override;
  void Binded(int32_t Port, VariantBool bRemote) override;
  // Not a member of the source interface.
  void thiskxSocket(kxSocket*) override {}

 private:
  struct Connection {
    uint32_t cookie;
    Ref<RefCounted> sink;
    MemberNameCache names;  // for a library object; a host object keeps its own
  };

  SocketEventSource() = default;
  ~SocketEventSource() override = default;
  // Raises one event to every sink advised when it started, in advise order; one that
  // was unadvised meanwhile is skipped. `make_values` builds a fresh set of values per
  // sink, so that nothing one sink writes through a reference reaches the next.
  template <typename MakeValues>
  void Raise(std::string_view name, MakeValues&& make_values);

  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace KorvexLib
