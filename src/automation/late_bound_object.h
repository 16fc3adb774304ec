// How the library calls objects that came in late-bound: by member name, each name
// resolved once per object and kept, members the object does not have skipped. A host
// object's events and notifications go through its forwarder, which the host object
// owns; the forwarder is a library object of its own so that the socket and the
// resolver, which keep ids, find it gone once its owner is.
#pragma once

#include <korvex/automation.h>
#include <korvex/kx_dns.h>
#include <korvex/kx_socket.h>

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "automation/type_library.h"

namespace KorvexLib {

// Names resolved on one object: name -> its DISPID, or kMissingMember.
class MemberNameCache {
 public:
  static constexpr int32_t kMissingMember = -1;
  // Calls the member of this name as a method with these arguments; a member the
  // object does not have is skipped (S_OK). The object is held for the call.
  InvokeStatus Call(RefCounted& object, std::string_view name, std::span<const Variant> arguments);

 private:
  std::unordered_map<std::string, int32_t> dispids_;
};

// Raises the member `name` of `interface` on `object` by name with these values: a
// parameter the interface passes by reference gets a VT_BYREF reference to its value,
// the others the value itself.
InvokeStatus RaiseByName(RefCounted& object, MemberNameCache& cache, const InterfaceInfo& interface,
                         std::string_view name, std::span<Variant> values);

class LateBoundForwarder final : public RefCounted, public _kxSocketEvent, public _kxDNSNotify {
 public:
  // The host object's forwarder, made on first need.
  static LateBoundForwarder& Of(LateBoundObject& owner);
  // The owner is going: later calls do nothing.
  void OwnerGone() { owner_ = nullptr; }
  // The owner's names as resolved so far, shared by every way its members are called.
  MemberNameCache& names() { return names_; }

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
  // The socket goes to the object through the dispatch layer, as a dispatch reference.
  void thiskxSocket(kxSocket* ido) override;
  void DNSNotify(int32_t TaskHandle, const std::u16string& HostPassed, const std::u16string& HostIP,
                 const std::u16string& HostName, const std::u16string& HostAlias,
                 VariantBool AbortedTask, VariantBool Error, int32_t ErrorCode,
                 const std::u16string& ErrorCodeMessage, int32_t TimeTaken, int32_t hTag) override;

 private:
  explicit LateBoundForwarder(LateBoundObject& owner) : owner_(&owner) {}
  ~LateBoundForwarder() override = default;
  void Raise(const InterfaceInfo& interface, std::string_view name, std::span<Variant> values);

  LateBoundObject* owner_;
  MemberNameCache names_;
};

// Hands a byte array to late-bound callees without copying it: the array moves into
// `slot` for the calls and moves back afterwards (as an empty byte array if a callee
// replaced it by something else).
class LentByteArray {
 public:
  LentByteArray(SafeArray& array, Variant& slot) : array_(array), slot_(slot) {
    slot_ = Variant(std::move(array));
  }
  LentByteArray(const LentByteArray&) = delete;
  LentByteArray& operator=(const LentByteArray&) = delete;
  ~LentByteArray() {
    if (slot_.vt() == (VT_ARRAY | VT_UI1)) {
      array_ = std::move(slot_.array());
    } else {
      array_ = SafeArray(VT_UI1);
    }
  }

 private:
  SafeArray& array_;
  Variant& slot_;
};

// The event values of the socket's sink and source interfaces, in parameter order.
struct EventValues {
  static Variant Long(int32_t value) { return Variant::FromI4(value); }
  static Variant Bool(VariantBool value) { return Variant::FromBool(value); }
  static Variant Text(const std::u16string& value) { return Variant(value); }
};

}  // namespace KorvexLib
