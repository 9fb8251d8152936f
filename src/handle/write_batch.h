// The write batch: a transaction's changed pages, whole, in memory, and the
// overlay through which reads inside the transaction see them.
//
// Invariants (the checks in write_batch.cpp carry their numbers):
//  1. At most slot_limit (1,024) slots; a full batch writes its oldest slot
//     out (when dirty) and drops it, so the batch never grows past that.
//  2. A failure of such an early write-out is kept in deferred_error (the
//     first one) and fails the commit before the commit writes any page.
//  3. Each slot owns its image, and no image is in two slots; an image handed
//     to batch_put_page belongs to the batch from then on, whatever happens.
//  4. When a write-out lands a page under a new number (the shadow of a page
//     that existed before the transaction), every touched row map, every
//     other slot and the slot itself follow it.
//
// Slot states:
//
//   absent ──put/load──► dirty ──write out (commit, early, flush)──► clean ──┐
//     ▲                    ▲ put again                                       │
//     └───────── free (commit's end, release, rollback, eviction) ◄──────────┘
//
// Threads: the thread holding the handle exclusively inside its transaction;
// the overlay lookups run on that thread while it reads.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/txn_records.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"

namespace zeq {

inline constexpr uint64_t kBatchPageBytes = 262144;
inline constexpr uint32_t kBatchProgressEvery = 16;

// Adds the table's cached row map to the touched list (once); 40002 when the
// row map cannot be had, 10008 when 256 tables are touched.
Status txn_touch_table(TxnState& txn, uint16_t table_id);

// Takes the image (exactly 262,144 bytes, else it is freed and nothing
// changes): replaces the slot that holds the page, else fills a new slot,
// else writes the oldest out first.
void batch_put_page(TxnState& txn, uint32_t page, uint16_t table_id, uint64_t size, uint8_t* image);
// The batch's image of the page, loaded when absent (taken from the shared
// page cache when a commit of this process handed it there and no reader
// holds it, else read); null when memory is refused or the page does not
// read.
uint8_t* batch_load_page(TxnState& txn, uint16_t table_id, uint32_t page);
Status batch_write_page(TxnState& txn, uint32_t slot);
// Every dirty slot, polling the progress hook every 16 pages and after the
// last (60001 when it answers 0); the deferred error first. With
// keep_written set and at most kBatchKeptPages dirty slots, every page
// written moves, image and entry as written, from its slot to batch.kept.
Status batch_write_pages(TxnState& txn, ProgressHook progress);
// Writes one held page out and drops it from the batch.
Status batch_flush_page(TxnState& txn, uint32_t page);
// Frees the slots' images and the candidates; the kept pages stay.
void batch_free_pages(WriteBatch& batch);
// After the commit: when it landed, each kept page whose entry in the
// published catalog is still the one written is handed to the shared page
// cache, image and all (the decoded image is what the frame holds), where
// the next transaction's load of the page takes it back without a copy; the
// other kept images are freed, and keep_written is cleared.
// Without a file or a holder the images are only freed.
void batch_settle_kept(WriteBatch& batch, FileRecord* file, const CatalogHolder* holder, bool landed);
// The failure path of a commit: pages freed, the snapshot restored into the
// view and freed, update checks freed, the state closed; answers the failure.
Status batch_release(TxnState& txn, Status failure);
// The end of a transaction's records, whichever way it ends: the update
// entries freed, no begin catalog, the transaction closed. Pages and the
// snapshot are the caller's to settle first.
void close_txn_records(TxnState& txn);

// The overlay over a handle (a DatabaseHandle*): null / false without an
// open transaction.
const uint8_t* batch_page_lookup(void* handle, uint32_t page);
bool batch_table_pending(void* handle, uint16_t table_id);

}  // namespace zeq
