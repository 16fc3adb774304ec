#include "platform/net_table.h"

#include <climits>
#include <unordered_map>

#include "platform/last_error.h"
#include "platform/net.h"
#include "platform/winsock_codes.h"

namespace KorvexLib {
namespace net_internal {
namespace {

// Handles run from 1 to 2^31-1 and are never handed out twice on a thread, so a
// notification still queued for a closed socket can never reach its successor.
constexpr int32_t kLastHandle = INT32_MAX;

// At thread exit without ShutdownSocketsForThread the entries still close their
// descriptors; the window is not touched any more then.
struct ThreadSockets {
  std::unordered_map<int32_t, std::unique_ptr<SocketEntry>> by_handle;
  // The entry found last: handling one notification looks its socket up several times
  // (the readiness count, the read, the send, the dispatch's bookkeeping) in a row.
  // Handles are never handed out twice, so only the entry's removal can make it stale.
  int32_t last_handle = 0;
  SocketEntry* last_entry = nullptr;
  int32_t next_handle = 1;
  bool handles_exhausted = false;
};

// Reached through a reference to heap storage, so the library's stop at thread exit
// finds the sockets whatever order the thread's storage is torn down in; the owner
// closes what no stop did.
thread_local ThreadSockets* t_sockets_storage = nullptr;
thread_local bool t_sockets_owner_gone = false;
struct ThreadSocketsOwner {
  ~ThreadSocketsOwner() {
    delete t_sockets_storage;
    t_sockets_storage = nullptr;
    t_sockets_owner_gone = true;
  }
};
thread_local ThreadSocketsOwner t_sockets_owner;

ThreadSockets& Sockets() {
  if (!t_sockets_storage) {
    // Once the thread's storage is being torn down the owner is gone: a socket made
    // that late lives in a table nobody frees rather than touching destroyed storage.
    if (!t_sockets_owner_gone) (void)&t_sockets_owner;
    t_sockets_storage = new ThreadSockets;
  }
  return *t_sockets_storage;
}

}  // namespace

int Fail(int error) {
  WSASetLastError(error);
  return -1;
}

int FailErrno(int errno_value, ErrnoContext context) {
  return Fail(WinsockErrorFromErrno(errno_value, context));
}

// Looking a handle up never makes the table: a notification dispatched while the thread
// ends, after the table went, would otherwise build one that nobody frees.
SocketEntry* FindSocket(int32_t handle) {
  ThreadSockets* sockets = t_sockets_storage;
  if (!sockets) return nullptr;
  if (handle == sockets->last_handle && sockets->last_entry) return sockets->last_entry;
  auto it = sockets->by_handle.find(handle);
  if (it == sockets->by_handle.end()) return nullptr;
  sockets->last_handle = handle;
  sockets->last_entry = it->second.get();
  return sockets->last_entry;
}

SocketEntry* FindSocketOrFail(int32_t handle) {
  SocketEntry* e = FindSocket(handle);
  if (!e) WSASetLastError(kWsaENotSock);
  return e;
}

std::optional<int32_t> AllocateHandle() {
  if (Sockets().handles_exhausted) return std::nullopt;
  int32_t handle = Sockets().next_handle;
  if (handle == kLastHandle) {
    Sockets().handles_exhausted = true;
  } else {
    ++Sockets().next_handle;
  }
  return handle;
}

void AddSocket(std::unique_ptr<SocketEntry> entry) {
  const int32_t handle = entry->handle;
  Sockets().by_handle.emplace(handle, std::move(entry));
}

std::unique_ptr<SocketEntry> RemoveSocket(int32_t handle) {
  if (!t_sockets_storage) return nullptr;
  auto it = t_sockets_storage->by_handle.find(handle);
  if (it == t_sockets_storage->by_handle.end()) return nullptr;
  std::unique_ptr<SocketEntry> entry = std::move(it->second);
  t_sockets_storage->by_handle.erase(it);
  if (t_sockets_storage->last_handle == handle) {
    t_sockets_storage->last_handle = 0;
    t_sockets_storage->last_entry = nullptr;
  }
  return entry;
}

std::vector<int32_t> SocketHandles() {
  std::vector<int32_t> handles;
  if (!t_sockets_storage) return handles;
  handles.reserve(t_sockets_storage->by_handle.size());
  for (const auto& [handle, entry] : t_sockets_storage->by_handle) handles.push_back(handle);
  return handles;
}

int SocketCount() {
  return t_sockets_storage ? static_cast<int>(t_sockets_storage->by_handle.size()) : 0;
}

}  // namespace net_internal

using namespace net_internal;

void ShutdownSocketsForThread() {
  for (int32_t handle : SocketHandles()) (void)CloseSocket(handle);
}

int DescriptorForTesting(int32_t handle) {
  SocketEntry* e = FindSocket(handle);
  return e ? e->fd : -1;
}

int SocketCountForTesting() { return SocketCount(); }

}  // namespace KorvexLib
