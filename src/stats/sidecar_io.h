// Reading and writing the statistics sidecar `<db>.zeq-stats`.
//
// A load reads the header and directory, then only the blobs the table
// filter asks for; any failure ends it quietly with false (the statistics
// are rebuilt on use). A save writes only what changed: a blob whose
// content hash equals the stored one keeps its block, and so do the blocks
// of tables not loaded since the open (the keep bitmap). New blocks are
// appended behind the old ones and a new directory and header are written
// last, so the old directory stays valid until the header names the new
// one; when the file would grow past twice its live bytes plus 1 MiB it is
// rewritten into `<db>.zeq-stats.tmp` and moved over the old one in one
// step. A process killed at any point leaves a sidecar that loads or is
// ignored.
//
// Between processes, a save runs under an exclusive lock on the sidecar
// (sidecar_lock_take), held from reading the other processes' usage to the
// new header, so that two saves never interleave and none overwrites what
// another merged. Loads take no lock: they see the old header or the new.
//
// The sidecar and its temporary file are created owner-only (0600).
//
// Threads: the caller's; the statistics manager calls these under its lock.
#pragma once

#include <cstdint>

#include "stats/sidecar_codec.h"
#include "stats/sidecar_format.h"

namespace zeq {

inline constexpr uint64_t kSidecarLoadPathMax = 1013;
inline constexpr uint64_t kSidecarSavePathMax = 1009;

struct PendingBlob {
  uint16_t kind = 0;
  uint16_t table = kSidecarGlobal;
  uint16_t column = kSidecarGlobal;
  uint8_t type = 0;
  uint8_t veil = 0;  // wanted
  BlobWriter payload;
  uint64_t content_hash = 0;
};

// What a save writes. Null arrays are left out (a null planner or workload
// array writes no blob of its kind).
struct SidecarContent {
  const ColumnStats* entries = nullptr;
  uint32_t entry_count = 0;
  const PlannerMemorySlot* planner = nullptr;
  uint32_t planner_count = 0;
  const ColumnWorkloadSlot* workload = nullptr;
  uint32_t workload_count = 0;
  const WorkloadMemory* forms = nullptr;
  const LinkProfile* links = nullptr;
  uint32_t link_count = 0;
  // Tables' last full reads; slots without columns are passed over.
  const MeasuredTable* measured = nullptr;
  uint32_t measured_count = 0;
  // The unique check's key indexes: the dirty ones are written; a stored
  // one that none replaces stays while its table's bit is set here.
  const HeldKeyIndex* key_indexes = nullptr;
  uint32_t key_index_count = 0;
  const uint8_t* key_index_tables = nullptr;  // 1,024 bytes, or null: none stays
};

// Fills up to `capacity` pending blobs (columns in order, then the global
// blobs) and answers how many; a blob whose encoding was refused is
// dropped. The caller releases each payload.
uint32_t sidecar_collect_blobs(PendingBlob* pending, uint32_t capacity, const SidecarContent& content);
uint32_t sidecar_blob_capacity(const SidecarContent& content);

// Table filter: 0 every blob, 0xFFFF the global ones, else that table's.
// True when the header and directory were valid; `generation` (optional)
// gets the stored save generation then, else 0.
bool sidecar_load(const char* database_path, uint64_t database_key, uint16_t table_filter, const SidecarSinks& sinks,
                  uint64_t* generation);

// The database's sidecar opened for reading (platform::file_close it), or -1.
int sidecar_open_for_read(const char* database_path);
// Reads and decodes one listed blob of the sidecar into the sinks (value
// filters only); false when the file or the blob cannot be read or its
// checksum fails, for whatever now stands at the entry's place.
bool sidecar_load_entry(const char* database_path, uint64_t database_key, const SidecarEntry& entry,
                        const SidecarSinks& sinks);

// The same from an open source (a file or a memory image).
bool sidecar_load_source(const SidecarSource& source, uint64_t database_key, uint16_t table_filter,
                         const SidecarSinks& sinks, uint64_t* generation);

// `generation` in: the caller's (used when no valid sidecar exists); out on
// success: the new one. `keep`: 1,024 bytes, a set bit t keeps table t's
// stored blocks as they are (null: none kept).
bool sidecar_save(const char* database_path, uint64_t database_key, uint64_t* generation, uint32_t budget,
                  const uint8_t* keep, const SidecarContent& content);

struct SidecarLock {
  int fd = -1;
};
// Waits up to `timeout_ms` for the exclusive save lock of the database's
// sidecar (creating an empty sidecar to hold it when there is none).
bool sidecar_lock_take(const char* database_path, SidecarLock* lock, uint32_t timeout_ms);
void sidecar_lock_release(SidecarLock& lock);

}  // namespace zeq
