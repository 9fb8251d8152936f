/*
 * Keeps a few written page images through a commit, and makes and frees the commit hook.
 * batch_keep_page stores an image beside a copy of its page's catalog entry; kept_page_image later
 * compares that copy with the current entry, so an image whose page now has other stored bytes is
 * passed over.
 */
#include "database/txn_records.h"

#include "core/memory.h"

namespace zeq {

namespace {
constexpr uint64_t kKeepingRoomBytes = uint64_t{16} << 20;
}  // namespace

bool batch_keeping_has_room() {
  const MemoryBudget& budget = memory_budget();
  const uint64_t limit = budget.limit.load(std::memory_order_relaxed);
  const uint64_t in_use = budget.in_use.load(std::memory_order_relaxed);
  // A limit of 0 counts as room. Testing in_use first keeps the unsigned subtraction from wrapping
  // once use has passed the limit. With a limit of 100 MiB, 84 MiB in use still leaves room and 85
  // MiB does not.
  return limit == 0 || (in_use < limit && limit - in_use >= kKeepingRoomBytes);
}

bool same_stored_bytes(const CatalogEntry& a, const CatalogEntry& b) {
  return a.frame_page == b.frame_page && a.slot == b.slot && a.size_class == b.size_class &&
         a.compressed == b.compressed && a.stored_length == b.stored_length && a.stride == b.stride && a.crc == b.crc &&
         a.kind == b.kind && a.owner == b.owner;
}

const uint8_t* kept_page_image(const WriteBatch& batch, uint32_t page, const CatalogEntry* current) {
  if (current == nullptr) return nullptr;
  for (uint32_t i = 0; i < batch.kept_count && i < kBatchKeptPages; ++i) {
    const KeptPage& kept = batch.kept[i];
    if (kept.page == page && kept.image != nullptr && same_stored_bytes(kept.written, *current)) return kept.image;
  }
  return nullptr;
}

void batch_keep_page(WriteBatch& batch, const CatalogHolder& holder, uint32_t page, uint8_t* image) {
  const CatalogEntry* entry = cat_get(holder, page);
  KeptPage* into = nullptr;
  for (uint32_t i = 0; i < batch.kept_count && i < kBatchKeptPages && into == nullptr; ++i) {
    if (batch.kept[i].page == page) into = &batch.kept[i];
  }
  if (into == nullptr && batch.kept_count < kBatchKeptPages) into = &batch.kept[batch.kept_count++];
  if (entry == nullptr || into == nullptr) {
    mem_free(image);
    return;
  }
  // Frees the older image of this page before its only pointer here is overwritten.
  mem_free(into->image);
  *into = KeptPage{image, page, *entry};
}

CommitHook* new_commit_hook() { return mem_new<CommitHook>(); }

void free_commit_hook(CommitHook* hook) {
  if (hook == nullptr) return;
  // Runs before the array is freed, because it reaches the entries through the hook.
  if (hook->release_entries != nullptr) hook->release_entries(hook);
  mem_free(hook->entries);
  mem_free(hook->events);
  mem_delete(hook);
}

}  // namespace zeq
