/*
 * Keeps old catalog and row-map versions alive through counted references and puts a transaction's
 * starting state back on rollback. A catalog snapshot is opened, may then be given a schema copy,
 * and ends in a restore or a free; the restore finishes by calling the free, so each piece of
 * ownership it moves out must first be cleared in the snapshot. Versions carry two counts, refs
 * for lifetime and pins for membership of their block's pin list, both changed here under the
 * block's spin word. Row-map pins gathered in a set go back through the same unpin as single ones.
 */
#include "storage/snapshot.h"

#include <cstring>

#include "core/memory.h"

namespace zeq {
namespace {

// One reference less under a spin word the caller holds; released at 0.
void drop_catalog_ref_locked(CatalogVersion* version) {
  // fetch_sub answers the count before the drop, so 1 means this was the last reference.
  if (version != nullptr && version->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    catalog_version_release(version);
  }
}

// Resets what the holder knows of the transaction that is being undone.
void reset_txn_holder_state(CatalogHolder& holder) {
  catalog_bitmap_clear(holder.owned);
  catalog_bitmap_clear(holder.freed);
  holder.freed_failed = 0;
  holder.written.count = 0;
  holder.written.out_of_memory = 0;
  holder.first_free = 0;
  deferred_frames_clear(holder.frames);
  holder.frames.deferred.failed = 0;
  holder.frames.old_copy_a = 0;
  holder.frames.old_copy_b = 0;
  holder.frames.old_pages_per_copy = 0;
  // The frame map still describes the undone transaction, so it is marked for rebuilding.
  holder.frames.map_stale = 1;
}

}  // namespace

void rowmap_drop_ref_locked(RowMapVersion* version) {
  if (version != nullptr && version->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rowmap_version_release(version);
  }
}

// Frees only the slot array. Pins still listed would keep their references, so unpin_all_versions
// has to run first.
VersionPinSet::~VersionPinSet() { mem_free(grown); }

void unpin_all_versions(VersionPinSet& set) {
  PinnedRowMap* slots = set.slots();
  for (uint32_t i = 0; i < set.count && i < set.capacity; ++i) {
    unpin_version(slots[i].lock_block, slots[i].version);
    slots[i] = PinnedRowMap{};
  }
  // A grown block and its capacity stay with the set, so the next fill needs no new allocation up
  // to that size.
  set.count = 0;
}

// ---- Catalog pins ---------------------------------------------------------------

CatalogVersion* pin_catalog_version(CatalogHolder& holder) {
  if (holder.failed != 0 || holder.current == nullptr || holder.pin_block == nullptr) return nullptr;
  // Only a reference: the index is the writer's to build, and the owned
  // marks learn of this pin from the generation it advances.
  CatalogPinBlock& block = *holder.pin_block;
  // Lock order is pin_lock first, then the spin word. The current version is read under pin_lock,
  // before its reference is taken.
  spin_lock(block.pin_lock);
  CatalogVersion* version = holder.current;
  {
    SpinGuard guard(block.spin);
    version->refs.fetch_add(1, std::memory_order_relaxed);
    // The pin is stamped with the generation before the advance. With the block at 7, a first pin
    // sets both first and last to 7 and moves the block to 8; a second pin sets last to 8, leaves
    // first at 7 and moves the block to 9.
    uint64_t generation = block.pin_generation.load(std::memory_order_relaxed);
    if (version->pins++ == 0) {
      version->first_pin_generation = generation;
      catalog_pin_list_append(block, *version);
    }
    version->last_pin_generation = generation;
    block.pin_generation.store(generation + 1, std::memory_order_release);
  }
  spin_unlock(block.pin_lock);
  return version;
}

void unpin_catalog_version(CatalogPinBlock* block, CatalogVersion* version) {
  if (block == nullptr || version == nullptr) return;
  int32_t users = 0;
  {
    SpinGuard guard(block->spin);
    if (--version->pins == 0) catalog_pin_list_remove(*block, *version);
    drop_catalog_ref_locked(version);
    users = block->users;
  }
  // The block is deleted only after the guard's scope has closed, because the guard releases a
  // spin word that lies inside the block.
  if (users == 0) mem_delete(block);
}

CatalogPinBlock* catalog_holder_unpin(CatalogHolder& holder, CatalogVersion* version) {
  CatalogPinBlock* block = holder.pin_block;
  if (block == nullptr || version == nullptr) return block;
  {
    SpinGuard guard(block->spin);
    // Only the pin count falls here; the pin's reference is kept for the holder. If the writer has
    // moved on to a copy, the drop below takes the holder's reference from that copy. If the
    // version is still current with refs 2 and pins 1, it ends with refs 1 and pins 0.
    if (--version->pins == 0) catalog_pin_list_remove(*block, *version);
    // The pin's reference becomes the holder's; when the version is still
    // current it holds two, so this drop never releases it.
    drop_catalog_ref_locked(holder.current);
  }
  holder.current = version;
  holder.frames.map_stale = 1;
  holder.first_free = 0;
  holder.failed = 0;
  version->expired = 0;
  return block;
}

// The view takes no reference of its own, so the caller's pin must last as long as the view is
// used.
CatalogHolder pinned_catalog_view(const CatalogHolder& live, CatalogVersion* version) {
  CatalogHolder view;
  view.current = version;
  view.pin_block = live.pin_block;
  view.pinned = 1;
  return view;
}

// ---- Catalog snapshots ----------------------------------------------------------

Status open_catalog_snapshot(CatalogSnapshot* snapshot, CatalogHolder& holder, const FileHeader& header,
                             const Schema* schema) {
  *snapshot = CatalogSnapshot{};
  CatalogVersion* version = holder.failed == 0 ? pin_catalog_version(holder) : nullptr;
  if (version == nullptr) return status_of(ErrorCode::out_of_memory);
  snapshot->version = version;
  snapshot->pin_block = holder.pin_block;
  snapshot->entry_count = version->entry_count;
  snapshot->header = header;
  // Without tables there are no ids to save: the snapshot is active with a null array and a count
  // of 0.
  if (schema == nullptr || schema->table_count == 0 || schema->tables == nullptr) {
    snapshot->active = 1;
    return status_ok();
  }
  auto* ids = static_cast<SavedNextId*>(mem_alloc(uint64_t{schema->table_count} * sizeof(SavedNextId)));
  if (ids == nullptr) {
    // Unpinned before the reset, which would lose the only pointer to the pinned version.
    unpin_catalog_version(snapshot->pin_block, version);
    *snapshot = CatalogSnapshot{};
    return status_of(ErrorCode::out_of_memory);
  }
  for (uint16_t i = 0; i < schema->table_count; ++i) {
    ids[i].table_id = schema->tables[i].id;
    ids[i].next_id = schema->tables[i].next_id;
    ids[i].rowmap_length = schema->tables[i].rowmap_length;
  }
  snapshot->next_ids = ids;
  snapshot->next_id_count = schema->table_count;
  snapshot->active = 1;
  return status_ok();
}

Status copy_schema(const Schema& schema, Schema* out) {
  *out = Schema{};
  std::memcpy(out->categories, schema.categories, sizeof(out->categories));
  out->category_count = schema.category_count;
  out->version = schema.version;
  if (schema.tables == nullptr || schema.table_capacity == 0) return status_ok();

  // Room for at least every counted table, even if the source's capacity is the smaller figure.
  uint64_t capacity = schema.table_capacity < schema.table_count ? schema.table_count : schema.table_capacity;
  auto* tables = static_cast<TableRecord*>(mem_alloc(capacity * sizeof(TableRecord)));
  if (tables == nullptr) {
    *out = Schema{};
    return status_of(ErrorCode::out_of_memory);
  }
  std::memset(tables, 0, capacity * sizeof(TableRecord));
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    tables[i] = schema.tables[i];
    // All column pointers are cleared before any column array is copied, so the copy never shares
    // an array with the source.
    tables[i].columns = nullptr;
  }
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& table = schema.tables[i];
    if (table.column_count == 0 || table.columns == nullptr) {
      // A table without a column array gets a count of 0, so the copy's count never promises
      // columns that are not there.
      tables[i].column_count = table.columns == nullptr ? 0 : table.column_count;
      continue;
    }
    uint64_t bytes = uint64_t{table.column_count} * sizeof(ColumnRecord);
    auto* columns = static_cast<ColumnRecord*>(mem_alloc(bytes));
    if (columns == nullptr) {
      // Tables before i own their copies; table i has none yet.
      for (uint16_t k = 0; k < i; ++k) mem_free(tables[k].columns);
      mem_free(tables);
      *out = Schema{};
      return status_of(ErrorCode::out_of_memory);
    }
    std::memcpy(columns, table.columns, bytes);
    tables[i].columns = columns;
  }
  out->tables = tables;
  out->table_count = schema.table_count;
  out->table_capacity = static_cast<uint16_t>(capacity);
  return status_ok();
}

Status snapshot_copy_schema(CatalogSnapshot& snapshot, const Schema& schema) {
  if (snapshot.active == 0) return status_of(ErrorCode::wrong_state);
  if (snapshot.schema_copied != 0) {
    // The old copy goes and its flag is cleared before the new attempt, so a refused copy leaves
    // nothing marked for a second free.
    schema_free(&snapshot.schema);
    snapshot.schema_copied = 0;
  }
  Status status = copy_schema(schema, &snapshot.schema);
  if (status.ok()) snapshot.schema_copied = 1;
  return status;
}

void restore_catalog_snapshot(CatalogSnapshot& snapshot, CatalogHolder& holder, FileHeader* header, Schema* schema) {
  if (snapshot.active == 0) return;
  if (snapshot.version != nullptr) {
    catalog_holder_unpin(holder, snapshot.version);
    // Cleared so that the closing free_catalog_snapshot does not unpin it again.
    snapshot.version = nullptr;  // the pin became the holder's reference
    reset_txn_holder_state(holder);
  }
  if (header != nullptr) {
    *header = snapshot.header;
    // The runs the restored header names; a growth of the undone
    // transaction is forgotten with it.
    holder.frames.copy_a = header->catalog_copy_a;
    holder.frames.copy_b = header->catalog_copy_b;
    holder.frames.pages_per_copy = header->catalog_pages;
  }
  if (snapshot.schema_copied != 0 && schema != nullptr) {
    // Read before schema_free empties the live schema.
    uint64_t live_version = schema->version;
    schema_free(schema);
    *schema = snapshot.schema;
    uint64_t copied = snapshot.schema.version;
    // The restored schema gets a number above both, so it matches neither the undone schema nor
    // the copy: live 9 and copied 7 give 10.
    schema->version = (live_version > copied ? live_version : copied) + 1;
    // The arrays now belong to the live schema; emptying the snapshot's copy keeps the final free
    // from releasing them.
    snapshot.schema = Schema{};
    snapshot.schema_copied = 0;
  }
  if (schema != nullptr) {
    // Runs after the schema swap, so the values saved at opening win over those in the schema
    // copy. Tables are matched by id, and one no longer in the schema is skipped.
    for (uint32_t i = 0; i < snapshot.next_id_count; ++i) {
      TableRecord* table = schema_table_by_id(*schema, snapshot.next_ids[i].table_id);
      if (table != nullptr) {
        table->next_id = snapshot.next_ids[i].next_id;
        table->rowmap_length = snapshot.next_ids[i].rowmap_length;
      }
    }
  }
  free_catalog_snapshot(snapshot);
}

void free_catalog_snapshot(CatalogSnapshot& snapshot) {
  // Uses the snapshot's own block pointer, so no holder is needed.
  if (snapshot.version != nullptr) unpin_catalog_version(snapshot.pin_block, snapshot.version);
  if (snapshot.schema_copied != 0) schema_free(&snapshot.schema);
  mem_free(snapshot.next_ids);
  snapshot = CatalogSnapshot{};
}

// Unlike the reset for a rollback, this leaves the deferred frames, the old catalog runs and the
// frame map's stale mark alone.
void clear_txn_catalog_state(CatalogHolder& holder) {
  catalog_bitmap_clear(holder.owned);
  catalog_bitmap_clear(holder.freed);
  holder.freed_failed = 0;
  holder.written.count = 0;
  holder.written.out_of_memory = 0;
  holder.first_free = 0;
}

// ---- Row-map pins ---------------------------------------------------------------

void pin_rowmap_version(RowMapLockBlock& block, RowMapVersion& version, uint64_t stamp) {
  SpinGuard guard(block.spin);
  version.refs.fetch_add(1, std::memory_order_relaxed);
  // The stamp only rises: 5 after 9 leaves 9.
  if (stamp > version.pin_stamp) version.pin_stamp = stamp;
  if (version.pins++ == 0) rowmap_pin_list_insert(block, version);
  ++block.users;
}

namespace {

// Room for one more pin: false when the set is full or the block cannot grow.
bool pin_set_make_room(VersionPinSet& set) {
  if (set.count < set.capacity) return true;
  if (set.capacity >= kPinSetSlots) return false;
  // Doubling runs 16, 32, 64 and so on to 8192.
  const uint32_t capacity = set.capacity * 2 < kPinSetSlots ? set.capacity * 2 : kPinSetSlots;
  auto* grown = static_cast<PinnedRowMap*>(mem_alloc(uint64_t{capacity} * sizeof(PinnedRowMap)));
  if (grown == nullptr) return false;
  const PinnedRowMap* old = set.slots();
  for (uint32_t i = 0; i < capacity; ++i) grown[i] = i < set.count ? old[i] : PinnedRowMap{};
  // Freed only after the copy, since the old slots may lie in this block. At the first growth they
  // are the inline ones and grown is still null.
  mem_free(set.grown);
  set.grown = grown;
  set.capacity = capacity;
  return true;
}

}  // namespace

void pin_table_version(VersionPinSet& set, uint16_t table_id, TableRowMap& rowmap) {
  if (rowmap.version == nullptr || rowmap.failed != 0 || rowmap.lock_block == nullptr) return;
  // No room has two causes, told apart by capacity: at kPinSetSlots the set is full, below it the
  // allocation was refused.
  if (!pin_set_make_room(set)) {
    // Left out, the table reads as one that did not exist at the set: the
    // rollback forgets its cached map and the next use loads it from the
    // file. Past a refused growth that map may hold changes, so it fails.
    if (set.capacity < kPinSetSlots) rowmap_mark_failed(rowmap);
    return;
  }
  RowMapLockBlock& block = *rowmap.lock_block;
  RowMapVersion* version = rowmap.version;
  pin_rowmap_version(block, *version, 0);
  set.slots()[set.count] = PinnedRowMap{table_id, version, &block};
  ++set.count;
}

void unpin_version(RowMapLockBlock* block, RowMapVersion* version) {
  if (block == nullptr || version == nullptr) return;
  bool last_user = false;
  {
    SpinGuard guard(block->spin);
    if (--version->pins == 0) rowmap_pin_list_remove(*block, *version);
    rowmap_drop_ref_locked(version);
    // Counted down after the version is dropped and under the same guard, so just one caller sees
    // 0 and deletes the block, once the guard is gone.
    last_user = --block->users == 0;
  }
  if (last_user) mem_delete(block);
}

}  // namespace zeq
