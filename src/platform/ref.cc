#include <korvex/ref.h>

#include "platform/object_table.h"

#include <atomic>
#include <cassert>
#include <unordered_map>

namespace KorvexLib {
namespace {

// The table lives as long as the thread has objects: a client's own thread_local
// objects may outlive the library's thread state, and their destructors still unlist
// themselves here.
struct ObjectTable {
  std::unordered_map<uint32_t, RefCounted*> live;
  // Ids begin above the small numbers used as fixed timer and message ids, and are
  // never handed out twice on a thread.
  uint32_t next_id = 0x10000;
  bool thread_ending = false;
};

thread_local ObjectTable* t_table = nullptr;
std::atomic<std::size_t> g_live_all_threads{0};

struct TableOwner {
  ~TableOwner() {
    if (!t_table) return;
    t_table->thread_ending = true;
    if (t_table->live.empty()) {
      delete t_table;
      t_table = nullptr;
    }
  }
};
thread_local TableOwner t_table_owner;

ObjectTable& Table() {
  if (!t_table) {
    t_table = new ObjectTable;
    (void)&t_table_owner;  // make sure the owner is constructed on this thread
  }
  return *t_table;
}

}  // namespace

RefCounted::RefCounted() {
  ObjectTable& table = Table();
  object_id_ = table.next_id++;
  // After 2^31 objects on one thread the ids start over, skipping any still alive.
  if (table.next_id > 0x7FFFFFFF) table.next_id = 0x10000;
  while (table.live.count(table.next_id)) ++table.next_id;
  table.live.emplace(object_id_, this);
  g_live_all_threads.fetch_add(1, std::memory_order_relaxed);
}

RefCounted::~RefCounted() {
  assert(ref_count_ == 0);
  if (t_table) {
    t_table->live.erase(object_id_);
    if (t_table->thread_ending && t_table->live.empty()) {
      delete t_table;
      t_table = nullptr;
    }
  }
  g_live_all_threads.fetch_sub(1, std::memory_order_relaxed);
}

RefCounted* FindLiveObject(uint32_t object_id) {
  if (!t_table) return nullptr;
  auto it = t_table->live.find(object_id);
  return it == t_table->live.end() ? nullptr : it->second;
}

std::size_t LiveObjectCount() { return t_table ? t_table->live.size() : 0; }

std::size_t LiveObjectCountAllThreads() {
  return g_live_all_threads.load(std::memory_order_relaxed);
}

}  // namespace KorvexLib
