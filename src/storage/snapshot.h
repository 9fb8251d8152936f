// Snapshot pins and rollback restore.
//
// A pin is a reference that keeps a catalog or row-map version alive and
// unchanged while the writer works on copies (catalog_version.h,
// rowmap_version.h). A CatalogSnapshot fixes the catalog version, a copy of
// the in-memory header, optionally a deep copy of the schema, and each
// table's next automatic id; a VersionPinSet fixes the row-map version of
// every cached table. Restoring puts the pinned versions back as the live
// ones: that is the rollback of a transaction.
//
// Pin generations: every pin advances its block's generation; a version
// keeps the generation of its first and of its latest pin. Frames the writer
// gives up are stamped with the generation current at that moment, so that
// the reclamation frees a retired frame only when no version pinned at or
// before that generation remains (shadow_commit.h).
//
// Ownership: a snapshot owns its pin, its schema copy and its next-id array
// until it is restored (the pin then becomes the holder's reference) or
// freed. A pin set owns one pin per listed table. Pin blocks and lock blocks
// outlive the database when a pin outlives it; whoever drops the last user
// frees them.
//
// Threads: all of this runs on a thread that holds the handle's lock (shared
// for the pins a reader takes, exclusive for whatever changes the live
// state); counts and pin lists change under the blocks' spin words.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/schema.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/rowmap_version.h"

namespace zeq {

inline constexpr uint32_t kPinSetSlots = 8192;
inline constexpr uint32_t kPinSetInlineSlots = 16;

// ---- Catalog pins ---------------------------------------------------------------

// Pins the holder's current version: one reference and a new pin generation,
// nothing else of the holder changes (the writer rebuilds the index and drops
// its owned marks when it sees the generation moved). Null when the holder's
// failed byte is set.
CatalogVersion* pin_catalog_version(CatalogHolder& holder);
// Drops one pin of a version taken on the block; nothing when either is null.
void unpin_catalog_version(CatalogPinBlock* block, CatalogVersion* version);
// Makes a pinned version the holder's current one again, the pin becoming the
// holder's reference (the rollback); answers the pin block.
CatalogPinBlock* catalog_holder_unpin(CatalogHolder& holder, CatalogVersion* version);

// A read-only holder over a pinned version, for readers: no frame state, no
// writer state; changing anything through it stops the process.
CatalogHolder pinned_catalog_view(const CatalogHolder& live, CatalogVersion* version);

// Holds one pin of the holder's current version for its scope.
class CatalogPin {
 public:
  explicit CatalogPin(CatalogHolder& holder) : block_(holder.pin_block), version_(pin_catalog_version(holder)) {}
  ~CatalogPin() { unpin_catalog_version(block_, version_); }
  CatalogPin(const CatalogPin&) = delete;
  CatalogPin& operator=(const CatalogPin&) = delete;
  CatalogVersion* version() const { return version_; }
  CatalogPinBlock* block() const { return block_; }

 private:
  CatalogPinBlock* block_;
  CatalogVersion* version_;
};

// ---- Catalog snapshots ----------------------------------------------------------

struct SavedNextId {
  uint16_t table_id = 0;
  uint64_t next_id = 0;
  uint64_t rowmap_length = 0;  // the row numbers handed out, stored with the schema
};

struct CatalogSnapshot {
  CatalogVersion* version = nullptr;  // the pinned version; null when empty
  CatalogPinBlock* pin_block = nullptr;
  uint32_t entry_count = 0;
  FileHeader header;
  Schema schema;  // a deep copy, when schema_copied
  uint8_t schema_copied = 0;
  SavedNextId* next_ids = nullptr;  // accounted
  uint32_t next_id_count = 0;
  uint8_t active = 0;
};

// Fills an empty snapshot: pins the current version (40002 when the holder
// has failed or has none), copies the header and saves every table's next
// id and row-map length (40002 when refused, nothing left pinned). The schema is not copied
// here; see snapshot_copy_schema.
Status open_catalog_snapshot(CatalogSnapshot* snapshot, CatalogHolder& holder, const FileHeader& header,
                             const Schema* schema);
// A deep copy: categories, the table array, every table's column array. A
// refusal frees what was copied, leaves *out empty and answers 40002.
Status copy_schema(const Schema& schema, Schema* out);
// Copies the schema into an active snapshot and sets its schema-copied byte.
Status snapshot_copy_schema(CatalogSnapshot& snapshot, const Schema& schema);
// Puts an active snapshot back as the live state (catalog version, header,
// schema when copied, next ids) and empties it. The holder's transaction
// state and frame map are reset so that the map is rebuilt from the restored
// catalog. Nothing for an inactive snapshot.
void restore_catalog_snapshot(CatalogSnapshot& snapshot, CatalogHolder& holder, FileHeader* header, Schema* schema);
// Drops a snapshot without restoring it.
void free_catalog_snapshot(CatalogSnapshot& snapshot);
// Forgets the holder's per-transaction state after a commit.
void clear_txn_catalog_state(CatalogHolder& holder);

// ---- Row-map pins ---------------------------------------------------------------

struct PinnedRowMap {
  uint16_t table_id = 0;
  RowMapVersion* version = nullptr;
  RowMapLockBlock* lock_block = nullptr;
};

// The first pins sit inline; more go to an accounted block that doubles up
// to kPinSetSlots. A handle keeps sets for its whole life, and a set that
// held all slots inline would cost every open some 150 KiB of fresh pages.
struct VersionPinSet {
  PinnedRowMap inline_slots[kPinSetInlineSlots] = {};
  PinnedRowMap* grown = nullptr;  // accounted; null while the inline slots do
  uint32_t capacity = kPinSetInlineSlots;
  uint32_t count = 0;
  uint8_t active = 0;

  VersionPinSet() = default;
  VersionPinSet(const VersionPinSet&) = delete;
  VersionPinSet& operator=(const VersionPinSet&) = delete;
  ~VersionPinSet();

  PinnedRowMap* slots() { return grown != nullptr ? grown : inline_slots; }
  const PinnedRowMap* slots() const { return grown != nullptr ? grown : inline_slots; }
};

// Pins one table's current row-map version into the set; a full set, a row
// map without a version and a failed row map are left alone.
void pin_table_version(VersionPinSet& set, uint16_t table_id, TableRowMap& rowmap);
// One reader's pin of a row-map version: a reference, a place on the pin
// list at its first pin and a user of the block; a stamp newer than the
// version's pin stamp replaces it (0 leaves it).
void pin_rowmap_version(RowMapLockBlock& block, RowMapVersion& version, uint64_t stamp);
// Drops one row-map pin; frees the lock block when its last user goes.
void unpin_version(RowMapLockBlock* block, RowMapVersion* version);
// Unpins everything in the set (it stays active).
void unpin_all_versions(VersionPinSet& set);
// One reference less on a row-map version, under a spin word the caller
// holds; the version is released at 0.
void rowmap_drop_ref_locked(RowMapVersion* version);

}  // namespace zeq
