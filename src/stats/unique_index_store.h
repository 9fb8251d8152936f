// The stored key indexes of the commit-time unique check: for one unique
// column (or the composite group) of a table, the key hashes of every page
// image a plain check read, kept in the statistics sidecar (blob kind 18) so
// that the first check of a fresh handle rules pages out without reading
// them. The manager holds the indexes its handle built and serves the check
// through the store record of the handle's cache (StoredIndexStore).
//
// Payload (all little-endian, arrays 64-aligned from the payload's start):
//   head, 64 bytes: u64 layout shape at 0, u32 page count P at 8, u32
//   bucket count B (a power of two) at 12, u64 key count N at 16, u32 CRC-32
//   of the page records at 24, u32 CRC-32 of head bytes 0-27 at 28;
//   page records, P x 32 bytes, by rising page number: u32 page, u32 CRC,
//   u64 frame page, u32 stored length, byte frame slot, 3 zero bytes, u32
//   rows, u32 dead (the catalog entry that named the image);
//   buckets, (B + 1) x 8 bytes: u32 first key of the bucket, u32 CRC-32 of
//   that u32, the next bucket's u32 and the bucket's keys (0 in the last);
//   keys, N x 4 bytes, bucket by bucket: u16 fingerprint, u16 page record.
// A key's bucket is the low bits of mix64 of its hash, its fingerprint the
// top 16 bits.
//
// Soundness: a lookup reads the head, the page records and the buckets of
// the keys asked for, each under its own CRC; anything out of place (a
// checksum, a bound, an order, another layout) makes the whole lookup
// answer false, and the check then reads the pages. A page record only
// speaks for the image its catalog entry named, which the check compares
// with the current catalog. Indexes are not veiled: they hold hashes, no
// values.
//
// Threads: the store callbacks take the manager's lock.
#pragma once

#include <cstdint>

#include "database/commit_unique_check.h"
#include "stats/sidecar_codec.h"
#include "stats/sidecar_format.h"
#include "stats/stats_manager.h"

namespace zeq {

// Tables of no more pages are read whole more cheaply than looked up.
inline constexpr uint32_t kKeyIndexMinPages = 8;
inline constexpr uint32_t kKeyIndexMaxPages = 0xFFFF;

// The payload of the keys seen; false when refused or too large.
bool key_index_encode(BlobWriter& out, uint64_t shape, const StoredKeysSeen& seen);

// Looks the hashes up in a payload of `length` bytes at `base` of the
// source; false when the payload is not a sound index of that shape.
bool key_index_lookup(const SidecarSource& source, uint64_t base, uint64_t length, uint64_t shape,
                      const uint64_t* hashes, uint32_t count, StoredIndexAnswer* out);

// The same through the database's sidecar: its index of (table, target).
bool key_index_lookup_sidecar(const char* database_path, uint64_t database_key, uint16_t table, uint16_t target,
                              uint64_t shape, const uint64_t* hashes, uint32_t count, StoredIndexAnswer* out);

// Gives the handle's unique check the manager's store when the manager has
// a sidecar; the detach takes it back (before the manager goes). The attach
// takes the manager's lock.
void stats_attach_key_indexes(StatsManager* manager, UniqueKeyCache* cache);
void stats_detach_key_indexes(StatsManager* manager, UniqueKeyCache* cache);
bool stats_key_indexes_dirty(const StatsManager* manager) ZEQ_REQUIRES(manager->lock);

}  // namespace zeq
