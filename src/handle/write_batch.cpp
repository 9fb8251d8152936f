/*
 * Keeps a transaction's changed pages as whole images in slots ordered by age, and writes them out
 * when the batch is full, on a flush or at commit. Pages enter through batch_put_page, directly or
 * by way of batch_load_page, and leave memory through batch_write_page, which carries a changed
 * page number to everything that refers to the page. Images a commit keeps move from the slots to
 * a second list, which batch_settle_kept empties once the outcome is known. The overlay lookups
 * read the same slots, but only while the transaction is open.
 */
#include "handle/write_batch.h"

#include "core/invariant.h"
#include "core/memory.h"
#include "database/database.h"
#include "handle/handle.h"
#include "storage/shadow_commit.h"
#include "storage/shared_page_cache.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {

namespace {

// Frees the image and closes the gap by shifting the later slots down one. The shift keeps the
// slots in order of age, which batch_put_page relies on when it evicts slot 0 as the oldest.
void drop_slot(WriteBatch& batch, uint32_t slot) {
  mem_free(batch.slot_pages[slot]);
  for (uint32_t i = slot + 1; i < batch.slot_count; ++i) {
    batch.slot_pages[i - 1] = batch.slot_pages[i];
    batch.slot_page_numbers[i - 1] = batch.slot_page_numbers[i];
    batch.slot_tables[i - 1] = batch.slot_tables[i];
    batch.slot_dirty[i - 1] = batch.slot_dirty[i];
  }
  --batch.slot_count;
  batch.slot_pages[batch.slot_count] = nullptr;
  batch.slot_page_numbers[batch.slot_count] = 0;
  batch.slot_tables[batch.slot_count] = 0;
  batch.slot_dirty[batch.slot_count] = 0;
}

[[maybe_unused]] bool page_in_batch(const WriteBatch& batch, uint32_t page) {
  for (uint32_t i = 0; i < batch.slot_count; ++i) {
    if (batch.slot_page_numbers[i] == page) return true;
  }
  return false;
}

[[maybe_unused]] bool image_held_for_other_page(const WriteBatch& batch, const uint8_t* image, uint32_t page) {
  for (uint32_t i = 0; i < batch.slot_count; ++i) {
    if (batch.slot_pages[i] == image && batch.slot_page_numbers[i] != page) return true;
  }
  return false;
}

}  // namespace

// Row maps are compared by pointer, so a table already listed succeeds even when the list is full.
// batch_write_page walks this list to renumber moved pages; a table left out would keep pointing
// at the old page.
Status txn_touch_table(TxnState& txn, uint16_t table_id) {
  if (txn.database == nullptr) return status_of(ErrorCode::wrong_state);
  Outcome<TableRowMap*> rowmap = database_append_rowmap(*txn.database, table_id);
  if (!rowmap.status.ok()) return rowmap.status;
  for (uint32_t i = 0; i < txn.rowmap_count; ++i) {
    if (txn.rowmaps[i] == rowmap.value) return status_ok();
  }
  if (txn.rowmap_count >= kTxnMaxRowMaps) return status_of(ErrorCode::too_large);
  txn.rowmaps[txn.rowmap_count++] = rowmap.value;
  return status_ok();
}

void batch_put_page(TxnState& txn, uint32_t page, uint16_t table_id, uint64_t size, uint8_t* image) {
  WriteBatch& batch = txn.batch;
  if (size != kBatchPageBytes || image == nullptr) {
    mem_free(image);
    return;
  }
  ZEQ_INVARIANT(!image_held_for_other_page(batch, image, page), "write_batch 3: no image is in two slots");
  // From the newest slot: a run of rows fills the page added last.
  for (uint32_t i = batch.slot_count; i-- > 0;) {
    if (batch.slot_page_numbers[i] != page) continue;
    // The same image may be put again after a change in place. Freeing it then would destroy the
    // very page being stored, so only a different image replaces and frees the old one.
    if (batch.slot_pages[i] != image) {
      mem_free(batch.slot_pages[i]);
      batch.slot_pages[i] = image;
    }
    batch.slot_dirty[i] = 1;
    return;
  }
  const uint32_t limit = batch.slot_limit < kTxnMaxBatchPages ? batch.slot_limit : kTxnMaxBatchPages;
  if (batch.slot_count >= limit && batch.slot_count > 0) {
    if (batch.slot_dirty[0] != 0) {
      Status written = batch_write_page(txn, 0);
      // The slot is dropped even when its write failed, so the page's changes are gone from
      // memory. The recorded error is what stops batch_write_pages from committing without them;
      // later failures do not overwrite the first.
      if (!written.ok() && batch.deferred_error == 0) batch.deferred_error = static_cast<int32_t>(written.code);
    }
    drop_slot(batch, 0);
  }
  const uint32_t slot = batch.slot_count++;
  batch.slot_pages[slot] = image;
  batch.slot_page_numbers[slot] = page;
  batch.slot_tables[slot] = table_id;
  batch.slot_dirty[slot] = 1;
  ZEQ_INVARIANT(batch.slot_count <= limit, "write_batch 1: the batch never holds more than slot_limit slots");
}

// The returned image stays owned by the batch, and a page loaded here enters its slot dirty,
// because batch_put_page marks it so. The caller may therefore change the image without putting it
// again, and the page is written out even if nothing was changed.
uint8_t* batch_load_page(TxnState& txn, uint16_t table_id, uint32_t page) {
  WriteBatch& batch = txn.batch;
  if (uint8_t* held = batch_held_image(txn.batch, page); held != nullptr) return held;
  if (txn.file == nullptr || txn.holder == nullptr) return nullptr;
  // The page a one-row commit wrote last comes back from the cache without a
  // copy; any other is read into a block of the batch's own.
  const CatalogEntry* entry = cat_get(*txn.holder, page);
  uint8_t* image = entry != nullptr ? shared_page_take(*txn.file, page, *entry) : nullptr;
  if (image == nullptr) {
    image = static_cast<uint8_t*>(mem_alloc(kBatchPageBytes));
    if (image == nullptr) return nullptr;
    if (!read_table_page(*txn.file, *txn.holder, page, kBatchPageBytes, image).ok()) {
      mem_free(image);
      return nullptr;
    }
  }
  // The table must be on the touched list before the page enters a slot, since any later write-out
  // may move the page and has to find its row map. Until batch_put_page takes the image, each
  // failure frees it here.
  if (!txn_touch_table(txn, table_id).ok()) {
    mem_free(image);
    return nullptr;
  }
  ++batch.pages_loaded;
  batch_put_page(txn, page, table_id, kBatchPageBytes, image);
  for (uint32_t i = batch.slot_count; i > 0; --i) {
    if (batch.slot_pages[i - 1] == image) return image;
  }
  return nullptr;
}

// Leaves the dirty mark alone: batch_write_pages clears it after success, while eviction and flush
// drop the whole slot.
Status batch_write_page(TxnState& txn, uint32_t slot) {
  WriteBatch& batch = txn.batch;
  if (slot >= batch.slot_count || batch.slot_pages[slot] == nullptr) return status_of(ErrorCode::internal_error);
  if (txn.file == nullptr || txn.header == nullptr || txn.holder == nullptr) return status_of(ErrorCode::wrong_state);
  const uint32_t old_page = batch.slot_page_numbers[slot];
  // A page made in this transaction is rewritten in place, one that existed
  // before goes to a shadow: the shadow write tells them apart by ownership.
  Outcome<uint32_t> written = shadow_write_page(*txn.file, *txn.header, *txn.holder, old_page, batch.slot_pages[slot]);
  if (!written.status.ok()) return written.status;
  const uint32_t new_page = written.value;
  if (new_page == old_page) return status_ok();
  ZEQ_INVARIANT(!page_in_batch(batch, new_page), "write_batch 4: a page's new number is in no slot before it moves");
  // If page 7 existed before the transaction and its shadow lands at 52, each touched row map,
  // slot and candidate that says 7 must now say 52. A reference left at 7 would lead to the
  // content from before the change.
  for (uint32_t k = 0; k < txn.rowmap_count; ++k) {
    if (txn.rowmaps[k] != nullptr && !rowmap_move_page(*txn.rowmaps[k], old_page, new_page)) {
      return status_of(ErrorCode::out_of_memory);
    }
  }
  for (uint32_t i = 0; i < batch.slot_count; ++i) {
    if (batch.slot_page_numbers[i] == old_page) batch.slot_page_numbers[i] = new_page;
  }
  for (uint32_t i = 0; i < batch.candidate_count; ++i) {
    if (batch.candidates[i].page == old_page) batch.candidates[i].page = new_page;
  }
  return status_ok();
}

Status batch_write_pages(TxnState& txn, ProgressHook progress) {
  WriteBatch& batch = txn.batch;
  if (batch.deferred_error != 0) return status_of(static_cast<ErrorCode>(batch.deferred_error));
  uint32_t total = 0;
  // Counted before any write, because both the choice to keep images and the progress total need
  // the final number.
  for (uint32_t i = 0; i < batch.slot_count; ++i) total += batch.slot_dirty[i] != 0 ? 1 : 0;
  uint32_t done = 0;
  const bool keep = batch.keep_written != 0 && total <= kBatchKeptPages && txn.holder != nullptr &&
                    batch_keeping_has_room();
  for (uint32_t i = 0; i < batch.slot_count; ++i) {
    if (batch.slot_dirty[i] == 0) continue;
    Status status = batch_write_page(txn, i);
    if (!status.ok()) return status;
    batch.slot_dirty[i] = 0;
    // The slot's number is read again after the write, which may have changed it; the old number
    // would find the wrong catalog entry.
    const CatalogEntry* written = cat_get(*txn.holder, batch.slot_page_numbers[i]);
    if (keep && written != nullptr && batch.kept_count < kBatchKeptPages) {
      batch.kept[batch.kept_count++] = KeptPage{batch.slot_pages[i], batch.slot_page_numbers[i], *written};
      // The kept list owns the image now. The null in the slot stops batch_free_pages from freeing
      // it a second time.
      batch.slot_pages[i] = nullptr;
    }
    ++done;
    // With 40 dirty pages the hook runs after 16, 32 and 40. A zero answer cancels even after the
    // last page, when every page is already written.
    if (progress.function != nullptr && (done % kBatchProgressEvery == 0 || done == total)) {
      if (progress.function(progress.handle, "commit", done, total) == 0) return status_of(ErrorCode::cancelled);
    }
  }
  return status_ok();
}

// A page the batch does not hold counts as success, and a clean one is dropped without a write.
// When the write fails the slot stays, still dirty.
Status batch_flush_page(TxnState& txn, uint32_t page) {
  WriteBatch& batch = txn.batch;
  for (uint32_t i = 0; i < batch.slot_count; ++i) {
    if (batch.slot_page_numbers[i] != page) continue;
    if (batch.slot_dirty[i] != 0) {
      Status status = batch_write_page(txn, i);
      if (!status.ok()) return status;
    }
    drop_slot(batch, i);
    return status_ok();
  }
  return status_ok();
}

void batch_free_pages(WriteBatch& batch) {
  mem_free(batch.candidates);
  batch.candidates = nullptr;
  batch.candidate_count = 0;
  batch.candidate_capacity = 0;
  mem_free(batch.written_tables);
  batch.written_tables = nullptr;
  batch.written_count = 0;
  batch.written_capacity = 0;
  for (uint32_t i = 0; i < batch.slot_count && i < kTxnMaxBatchPages; ++i) {
    mem_free(batch.slot_pages[i]);
    batch.slot_pages[i] = nullptr;
    batch.slot_dirty[i] = 0;
  }
  batch.slot_count = 0;
}

void batch_settle_kept(WriteBatch& batch, FileRecord* file, const CatalogHolder* holder, bool landed) {
  for (uint32_t i = 0; i < batch.kept_count && i < kBatchKeptPages; ++i) {
    KeptPage& kept = batch.kept[i];
    // Without a landed commit, a file and a holder, this stays null and each image is freed, which
    // is how batch_release calls it. The byte comparison keeps an image out of the cache when the
    // page's published entry no longer describes what was written.
    const CatalogEntry* published = landed && file != nullptr && holder != nullptr ? cat_get(*holder, kept.page)
                                                                                   : nullptr;
    if (published != nullptr && same_stored_bytes(*published, kept.written)) {
      shared_page_adopt(*file, kept.page, *published, kept.image);
    } else {
      mem_free(kept.image);
    }
    kept = KeptPage{};
  }
  batch.kept_count = 0;
  batch.keep_written = 0;
}

Status batch_release(TxnState& txn, Status failure) {
  batch_settle_kept(txn.batch, nullptr, nullptr, false);
  batch_free_pages(txn.batch);
  if (txn.holder != nullptr && txn.header != nullptr && txn.schema != nullptr) {
    // Restoring reads the snapshot, so it has to come before the snapshot is freed, and the
    // transaction is closed only after both.
    restore_catalog_snapshot(txn.snapshot, *txn.holder, txn.header, txn.schema);
  }
  free_catalog_snapshot(txn.snapshot);
  close_txn_records(txn);
  return failure;
}

void close_txn_records(TxnState& txn) {
  txn.batch.begin_catalog = nullptr;
  mem_free(txn.updates);
  txn.updates = nullptr;
  txn.update_count = 0;
  txn.update_capacity = 0;
  txn.open = 0;
}

// The image is lent, not handed over: the batch still owns it and frees it when the slot is
// dropped or replaced.
const uint8_t* batch_page_lookup(void* handle, uint32_t page) {
  auto* h = static_cast<DatabaseHandle*>(handle);
  if (h == nullptr || h->write.txn.open == 0) return nullptr;
  return batch_held_image(h->write.txn.batch, page);
}

// Only dirty slots count, so a table whose held pages have all been written out answers false.
bool batch_table_pending(void* handle, uint16_t table_id) {
  auto* h = static_cast<DatabaseHandle*>(handle);
  if (h == nullptr || h->write.txn.open == 0) return false;
  const WriteBatch& batch = h->write.txn.batch;
  for (uint32_t i = 0; i < batch.slot_count; ++i) {
    if (batch.slot_dirty[i] != 0 && batch.slot_tables[i] == table_id) return true;
  }
  return false;
}

}  // namespace zeq
