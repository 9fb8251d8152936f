// The container of the statistics sidecar `<db>.zeq-stats` and of the usage
// image: a 64-byte header, blobs each behind a 64-byte block head, and a
// directory (16-byte head, 48-byte entries) that the header names. Only the
// named directory counts; blocks it no longer lists are dead space.
//
// Binding: the header carries a value derived from the database's file id
// and the save generation, so a sidecar copied beside another database, or
// one whose generation was edited, is refused there. The veil is a keystream
// XORed over the value-bearing blobs, derived from the same file id: it is
// obfuscation that keeps values from showing in clear in a casual look at
// the file, not protection; anyone who has the database has the key.
//
// Every bound test is overflow-safe (off <= size && len <= size - off); a
// crafted file is refused, never read outside its image.
//
// Threads: any; the functions keep no state.
#pragma once

#include <cstdint>

namespace zeq {

inline constexpr uint64_t kSidecarHeaderBytes = 64;
inline constexpr uint64_t kSidecarBlockHeadBytes = 64;
inline constexpr uint64_t kSidecarDirectoryHeadBytes = 16;
inline constexpr uint64_t kSidecarEntryBytes = 48;
inline constexpr uint32_t kSidecarMaxEntries = 1000000;
inline constexpr uint16_t kSidecarGlobal = 0xFFFF;
inline constexpr uint64_t kSidecarMaxBlob = uint64_t{1} << 32;

enum SidecarKind : uint16_t {
  kBlobKeySummaries = 1,
  kBlobTextSummaries = 2,
  kBlobTextBigrams = 3,
  kBlobGeoSummaries = 4,
  kBlobProfileValues = 5,
  kBlobProfileCounts = 6,
  kBlobProfileHistory = 7,
  kBlobColumnWorkload = 8,
  kBlobQueryForms = 9,
  kBlobProfileMeaning = 12,
  kBlobLinkProfiles = 13,
  kBlobPlannerMemory = 14,
  kBlobValueFilters = 16,
  // A table's last full read for its statistics document (table blob).
  kBlobTableMeasure = 17,
  // The key index of one unique column (or the composite group, column
  // 0xFFFF) of a table, page by page, for the commit-time check.
  kBlobUniqueKeys = 18,
};

// Kinds read only beside their column's summaries.
bool sidecar_companion_kind(uint16_t kind);

struct SidecarEntry {
  uint16_t kind = 0;
  uint16_t version = 1;
  uint16_t table = kSidecarGlobal;
  uint16_t column = kSidecarGlobal;
  uint8_t type = 0;
  uint8_t flags = 0;  // bit 0: veiled
  uint32_t crc = 0;   // of the stored (veiled) bytes
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t content_hash = 0;  // of the plain bytes
  uint64_t nonce = 0;
};

inline uint64_t align64(uint64_t n) { return (n + 63) & ~uint64_t{63}; }

void sidecar_entry_store(const SidecarEntry& entry, uint8_t out[kSidecarEntryBytes]);
SidecarEntry sidecar_entry_load(const uint8_t in[kSidecarEntryBytes]);
void sidecar_block_head_store(const SidecarEntry& entry, uint8_t out[kSidecarBlockHeadBytes]);

uint64_t sidecar_binding(uint64_t database_key, uint64_t generation);
void sidecar_fill_header(uint8_t out[kSidecarHeaderBytes], uint64_t database_key, uint64_t generation,
                         uint32_t first_day, uint32_t save_day, uint64_t blob_bytes, uint64_t directory_offset,
                         uint32_t count, uint32_t budget);
// Fills the directory head for the entry bytes that follow it.
void sidecar_fill_directory_head(uint8_t out[kSidecarDirectoryHeadBytes], const uint8_t* entries, uint32_t count);

// XXH64 of the plain payload, XOR the kind, XOR (type code x 65,536).
uint64_t sidecar_content_hash(const uint8_t* payload, uint64_t length, uint16_t kind, uint8_t type);

struct VeilState {
  uint64_t seed = 0;
  uint64_t nonce = 0;
  uint64_t position = 0;
  uint8_t on = 0;
};
uint64_t sidecar_veil_seed(uint64_t database_key, uint16_t kind, uint16_t table, uint16_t column);
// XORs the next `length` bytes with the keystream (veiling and unveiling
// are the same); nothing while the state is off.
void sidecar_veil(VeilState& state, uint8_t* bytes, uint64_t length);

// Where a sidecar is read from: a file descriptor or a memory image.
struct SidecarSource {
  int fd = -1;
  const uint8_t* image = nullptr;
  uint64_t image_length = 0;

  bool read_at(uint64_t offset, void* buffer, uint64_t length) const;
  int64_t size() const;  // -1 when it cannot be told
};

struct SidecarDirectory {
  bool ok = false;
  uint64_t generation = 0;
  uint32_t first_day = 0;
  uint64_t file_size = 0;
  uint64_t live_bytes = 0;
  SidecarEntry* entries = nullptr;  // accounted
  uint32_t count = 0;
};

// The header and directory checked in full (signature, version, header
// CRC, binding, bounds, directory CRC, every block inside the source).
SidecarDirectory sidecar_read_directory(const SidecarSource& source, uint64_t database_key);
void sidecar_directory_free(SidecarDirectory& directory);
// The plain payload (accounted, at least one byte), or null when it is too
// long, refused, unreadable or fails its CRC.
uint8_t* sidecar_read_blob(const SidecarSource& source, const SidecarEntry& entry, uint64_t database_key);

}  // namespace zeq
