// Turning a read notification into data for the client, directly in DataRead or through
// the receive buffer, and everything that reads, saves or empties that buffer.
#include <korvex/kx_socket.h>

#include <cassert>
#include <cstring>
#include <limits>

#include "platform/file.h"
#include "platform/memory.h"
#include "platform/net.h"
#include "platform/net_address.h"
#include "platform/text.h"
#include "runtime/address_helpers.h"
#include "runtime/owner_thread.h"
#include "socket/socket_internal.h"

namespace KorvexLib {

void kxSocket::Impl::ReceiveData(int32_t handle, VariantBool IsOOB) {
  uint32_t avail = 0;
  const bool counted = IoctlFionread(handle, &avail) == 0;
  // The urgent byte is not counted with the data (Linux counts only up to the mark), and
  // left unread it is gone once ordinary reads pass it: an out-of-band notification reads
  // it even when no ordinary data waits.
  if (IsOOB == kTrue && counted && avail == 0) avail = 1;
  if (avail == 0) return;
  // One array serves every read, sized to what is waiting and reusing its memory; a read
  // nested inside another read's events gets an array of its own, so the outer read's
  // bytes stay as its handler sees them.
  SafeArray nested_array(VT_UI1);
  const bool outermost = !receive_array_in_use_;
  SafeArray& array = outermost ? receive_array_ : nested_array;
  receive_array_in_use_ = true;
  struct Release {
    bool& in_use;
    bool outermost;
    ~Release() {
      if (outermost) in_use = false;
    }
  } release{receive_array_in_use_, outermost};
  if (array.element_type() != VT_UI1) array = SafeArray(VT_UI1);
  // The read writes the array's first bytes and the zeros below the rest.
  std::byte* data = array.ResizeForOverwrite(0, avail).data();
  int32_t flags = IsOOB == kTrue ? kMsgOob : 0;
  const int32_t length = static_cast<int32_t>(std::min<uint32_t>(avail, 0x7FFFFFFF));
  int32_t n;
  if (Protocol_ == sck_UDP) {
    Endpoint from{};
    n = RecvFromEndpoint(handle, data, length, flags, &from);
    if (n != kSocketError) {
      const Step step = TakeStep();
      UpdateUDPPeer(from);
      if (step.Interrupted()) return;
    }
  } else {
    n = Recv(handle, data, length, flags);
  }
  if (n == kSocketError) {
    if (const int32_t code = LastFailure(); code != 0) {
      FailAndClose(code);
    } else {
      IsReadable_ = kFalse;
    }
    return;
  }
  // Past this read's bytes the array holds zeros, as a freshly made one would.
  std::memset(data + n, 0, avail - static_cast<uint32_t>(n));
  if (UseByteCount_ == kTrue) AddByteCounts(0, n);
  if (!EventSink_.pointer) return;
  const intptr_t data_ptr = reinterpret_cast<intptr_t>(data);
  if (UseBuffer_ != kFalse) {
    // The buffer is busy only inside wsGet, FlushBuffer and SaveBufferToFile, which run
    // no client code, so no read can arrive meanwhile.
    assert(!BufferBusy_);
    AppendToBuffer({data, static_cast<std::size_t>(n)});
    Deliver([&](_kxSocketEvent& sink) {
      sink.DataRead(n, DataBufferStream, data_ptr, array, IsOOB);
    });
  } else {
    Deliver([&](_kxSocketEvent& sink) {
      sink.DataRead(n, DataDirectStream, data_ptr, array, IsOOB);
    });
  }
}

bool kxSocket::Impl::AppendToBuffer(std::span<const std::byte> bytes) {
  if (bytes.empty()) return true;
  std::size_t new_count = static_cast<std::size_t>(BufferCount_) + bytes.size();
  // The bytes added are written below at once, so they need no zeros first; a failed
  // lock takes them off again before anyone can see them.
  if (BufferHandle_ == 0) {
    BufferHandle_ = MemAllocForOverwrite(bytes.size());
    if (BufferHandle_ == 0) return false;
    BufferCount_ = 0;
  } else if (!MemReAllocForOverwrite(BufferHandle_, new_count)) {
    // Too large or out of memory: the buffer keeps what it held.
    return false;
  }
  std::byte* block = MemLock(BufferHandle_);
  if (!block) {
    (void)MemReAlloc(BufferHandle_, static_cast<std::size_t>(BufferCount_));
    return false;
  }
  std::memcpy(block + BufferCount_, bytes.data(), bytes.size());
  MemUnlock(BufferHandle_);
  BufferCount_ = static_cast<int32_t>(new_count);
  return true;
}

void kxSocket::Impl::UpdateUDPPeer(const Endpoint& sender) {
  if (!RemoteAddress_.IsUnspecified()) return;
  RemoteAddress_ = sender;
  RemoteIP_ = AddressText(sender);
  RemotePort_ = NetworkToHost16(sender.port_be);
  const Step step = TakeStep();
  ChangeState(Sck_Open);
  if (step.Interrupted()) return;
  if (EventSink_.pointer) {
    Deliver([&](_kxSocketEvent& sink) {
      sink.Opened(RemoteIP_, RemotePort_, LocalPeer_, LocalPort_, kTrue);
    });
  }
}

void kxSocket::Impl::AddByteCounts(int32_t sent, int32_t received) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // The counters start again from 0 rather than turning negative.
  if (static_cast<int64_t>(BytesSent_) + sent > kMax) {
    BytesSent_ = 0;
    return;
  }
  BytesSent_ += sent;
  if (static_cast<int64_t>(BytesReceived_) + received > kMax) {
    BytesReceived_ = 0;
  } else {
    BytesReceived_ += received;
  }
}

VariantBool kxSocket::wsGet(Variant& data, int32_t WantDataLen, VariantBool bPeekData) {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->wsGet(data, WantDataLen, bPeekData);
}

VariantBool kxSocket::Impl::wsGet(Variant& data, int32_t WantDataLen, VariantBool bPeekData) {
  if (BufferCount_ == 0 || BufferHandle_ == 0) return kFalse;
  const int32_t count =
      WantDataLen > 0 && WantDataLen <= BufferCount_ ? WantDataLen : BufferCount_;
  if (BufferBusy_) return kFalse;
  // The type is checked before anything is taken out, so a caller's mistake never
  // loses data.
  const VarType type = data.vt();
  const bool as_text = type == VT_EMPTY || type == VT_BSTR;
  const bool as_bytes = type == (VT_ARRAY | VT_UI1);
  if (!as_text && !as_bytes) return kFalse;

  BufferBusy_ = true;
  const std::byte* block = MemLock(BufferHandle_);
  if (!block) {
    BufferBusy_ = false;
    return kFalse;
  }
  std::u16string text;
  SafeArray array(VT_UI1);
  bool taken = false;
  if (as_bytes && bPeekData == kFalse && count == BufferCount_) {
    // The whole buffer taken as bytes: its block becomes the array, uncopied.
    MemUnlock(BufferHandle_);
    AlignedBytes whole;
    if (MemTakeBytes(BufferHandle_, whole)) {
      array = SafeArray::FromAlignedBytes(std::move(whole));
      BufferHandle_ = 0;
      BufferCount_ = 0;
      taken = true;
    } else if (!(block = MemLock(BufferHandle_))) {
      BufferBusy_ = false;
      return kFalse;
    }
  }
  if (!taken) {
    // The bytes are copied once, straight into what the caller gets.
    if (as_text) {
      text = FromAnsi({reinterpret_cast<const char*>(block), static_cast<std::size_t>(count)});
    } else {
      std::span<std::byte> into = array.ResizeForOverwrite(0, static_cast<std::size_t>(count));
      std::memcpy(into.data(), block, into.size());
    }
    MemUnlock(BufferHandle_);
    if (bPeekData == kFalse) {
      if (count == BufferCount_) {
        MemFree(BufferHandle_);
        BufferHandle_ = 0;
        BufferCount_ = 0;
      } else if (MemEraseFront(BufferHandle_, static_cast<std::size_t>(count))) {
        BufferCount_ -= count;
      }
    }
  }
  BufferBusy_ = false;
  if (as_text) {
    data = Variant(std::move(text));
  } else {
    data = Variant(std::move(array));
  }
  return kTrue;
}

void kxSocket::FlushBuffer() {
  KORVEX_OWNER_THREAD_ONLY();
  impl_->FlushBuffer();
}

void kxSocket::Impl::FlushBuffer() {
  if (BufferBusy_) return;
  BufferBusy_ = true;
  if (BufferHandle_ != 0) {
    MemFree(BufferHandle_);
    BufferHandle_ = 0;
    BufferCount_ = 0;
  }
  BufferBusy_ = false;
}

VariantBool kxSocket::SaveBufferToFile(const std::u16string& PathAndFileName,
                                       VariantBool bOverWrite) {
  KORVEX_OWNER_THREAD_ONLY();
  return impl_->SaveBufferToFile(PathAndFileName, bOverWrite);
}

VariantBool kxSocket::Impl::SaveBufferToFile(const std::u16string& PathAndFileName,
                                             VariantBool bOverWrite) {
  if (PathAndFileName.empty() || BufferHandle_ == 0) return kFalse;
  // A name that cannot be written as it stands (a NUL, an unpaired surrogate) would
  // create some other file: nothing is created.
  std::optional<std::string> name = ToFileNameUtf8(PathAndFileName);
  if (!name) return kFalse;
  UniqueFd file;
  FileCreation creation = bOverWrite == kTrue ? FileCreation::kCreateAlways
                                              : FileCreation::kCreateNew;
  if (OpenFileForWrite(*name, creation, file) != 0) return kFalse;
  if (BufferBusy_) {
    (void)CloseFile(file);
    return kFalse;
  }
  BufferBusy_ = true;
  bool written = false;
  if (const std::byte* block = MemLock(BufferHandle_)) {
    written = WriteAll(file, {block, static_cast<std::size_t>(BufferCount_)}) == 0;
    MemUnlock(BufferHandle_);
  }
  BufferBusy_ = false;
  // Only a file that was written whole and closed without error counts as saved.
  bool closed = CloseFile(file) == 0;
  return written && closed ? kTrue : kFalse;
}

int32_t kxSocket::BufferExists() const { return impl_->BufferCount_; }

}  // namespace KorvexLib
