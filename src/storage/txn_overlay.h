// The hooks through which reads inside an open transaction see its own
// pages: the handle, the lookup of a page image the transaction's batch
// holds, and whether a table has pages pending in it. The transaction layer
// fills the record while a transaction is open and hands its address to the
// read paths; without a transaction they get null. Every hook is optional.
//
// Threads: called on the thread that runs the statement, under the handle's
// lock; the images stay unchanged until the statement ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

struct TxnOverlayHooks {
  void* handle = nullptr;
  // The batch's image of the page (262,144 bytes), newest first, or null.
  const uint8_t* (*batch_page_lookup)(void* handle, uint32_t page) = nullptr;
  // True when some page of the table in the batch is dirty.
  bool (*batch_table_pending)(void* handle, uint16_t table) = nullptr;
};
static_assert(sizeof(TxnOverlayHooks) == 3 * sizeof(void*));
static_assert(offsetof(TxnOverlayHooks, batch_page_lookup) == sizeof(void*));

inline const uint8_t* overlay_page(const TxnOverlayHooks* hooks, uint32_t page) {
  if (hooks == nullptr || hooks->batch_page_lookup == nullptr) return nullptr;
  return hooks->batch_page_lookup(hooks->handle, page);
}
inline bool overlay_table_pending(const TxnOverlayHooks* hooks, uint16_t table) {
  return hooks != nullptr && hooks->batch_table_pending != nullptr && hooks->batch_table_pending(hooks->handle, table);
}

}  // namespace zeq
