/*
 * Turns the sidecar's header, block heads and directory entries into little-endian bytes at fixed
 * offsets, and reads a sidecar back from a file or a memory image. A reader first calls
 * sidecar_read_directory, then passes an entry from it to sidecar_read_blob with the same key.
 * Writing runs from the inside out: a payload is veiled before its CRC is taken, the entries are
 * stored before the directory head sums them, and the header's own CRC comes last. The same key
 * feeds both the header's binding and the veil, through one bit mixer.
 */
#include "stats/sidecar_format.h"

#include <cstring>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "platform/file.h"
#include "stats/stats_keys.h"
#include "stats/utf8_files.h"

namespace zeq {
namespace {

// Fixed for the file format: other values make every existing sidecar fail
// its binding test (it is then rebuilt).
constexpr uint64_t kK1 = 0x6A09E667F3BCC908ull;
constexpr uint64_t kK2 = 0xBB67AE8584CAA73Bull;
constexpr uint64_t kK3 = 0x3C6EF372FE94F82Bull;
constexpr uint64_t kK4 = 0xA54FF53A5F1D36F1ull;
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// The SplitMix64 steps without the closing shift, which mix() adds. Each step can be undone (the
// multipliers are odd), so different inputs never give the same result.
uint64_t mix_rounds(uint64_t z) {
  z += kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  return (z ^ (z >> 27)) * 0x94D049BB133111EBull;
}
uint64_t mix(uint64_t z) {
  z = mix_rounds(z);
  return z ^ (z >> 31);
}

constexpr uint8_t kSignature[8] = {0x89, 'Z', 'E', 'Q', 'S', 'T', 0x0D, 0x0A};

}  // namespace

bool sidecar_companion_kind(uint16_t kind) {
  return kind == kBlobTextBigrams || kind == kBlobProfileValues || kind == kBlobProfileCounts ||
         kind == kBlobProfileHistory || kind == kBlobProfileMeaning || kind == kBlobValueFilters;
}

// Bytes 10 and 11 belong to no field. The memset keeps them zero, since the directory CRC covers
// all 48 bytes. sidecar_entry_load uses the same offsets, so the two change together.
void sidecar_entry_store(const SidecarEntry& e, uint8_t out[kSidecarEntryBytes]) {
  std::memset(out, 0, kSidecarEntryBytes);
  store_u16_le(kSidecarEntryBytes, out, 0, e.kind);
  store_u16_le(kSidecarEntryBytes, out, 2, e.version);
  store_u16_le(kSidecarEntryBytes, out, 4, e.table);
  store_u16_le(kSidecarEntryBytes, out, 6, e.column);
  out[8] = e.type;
  out[9] = e.flags;
  store_u32_le(kSidecarEntryBytes, out, 12, e.crc);
  store_u64_le(kSidecarEntryBytes, out, 16, e.offset);
  store_u64_le(kSidecarEntryBytes, out, 24, e.length);
  store_u64_le(kSidecarEntryBytes, out, 32, e.content_hash);
  store_u64_le(kSidecarEntryBytes, out, 40, e.nonce);
}

SidecarEntry sidecar_entry_load(const uint8_t in[kSidecarEntryBytes]) {
  SidecarEntry e;
  e.kind = load_u16_le(kSidecarEntryBytes, in, 0);
  e.version = load_u16_le(kSidecarEntryBytes, in, 2);
  e.table = load_u16_le(kSidecarEntryBytes, in, 4);
  e.column = load_u16_le(kSidecarEntryBytes, in, 6);
  e.type = in[8];
  e.flags = in[9];
  e.crc = load_u32_le(kSidecarEntryBytes, in, 12);
  e.offset = load_u64_le(kSidecarEntryBytes, in, 16);
  e.length = load_u64_le(kSidecarEntryBytes, in, 24);
  e.content_hash = load_u64_le(kSidecarEntryBytes, in, 32);
  e.nonce = load_u64_le(kSidecarEntryBytes, in, 40);
  return e;
}

void sidecar_block_head_store(const SidecarEntry& e, uint8_t out[kSidecarBlockHeadBytes]) {
  std::memset(out, 0, kSidecarBlockHeadBytes);
  store_u16_le(kSidecarBlockHeadBytes, out, 0, e.kind);
  store_u16_le(kSidecarBlockHeadBytes, out, 2, 1);
  store_u16_le(kSidecarBlockHeadBytes, out, 4, e.flags & 1);
  store_u16_le(kSidecarBlockHeadBytes, out, 6, e.table);
  store_u16_le(kSidecarBlockHeadBytes, out, 8, e.column);
  out[10] = e.type;
  store_u32_le(kSidecarBlockHeadBytes, out, 12, e.crc);
  store_u64_le(kSidecarBlockHeadBytes, out, 16, e.length);
  store_u64_le(kSidecarBlockHeadBytes, out, 24, e.nonce);
}

// For one key, two generations never share a binding: kGolden is odd, so the wrapping product
// differs for each generation, and mix() keeps different inputs apart.
uint64_t sidecar_binding(uint64_t key, uint64_t generation) {
  const uint64_t a = mix(key ^ kK1);
  const uint64_t b = a ^ (generation * kGolden) ^ kK2;
  return mix(b) ^ kK3;
}

void sidecar_fill_header(uint8_t out[kSidecarHeaderBytes], uint64_t key, uint64_t generation, uint32_t first_day,
                         uint32_t save_day, uint64_t blob_bytes, uint64_t directory_offset, uint32_t count,
                         uint32_t budget) {
  std::memset(out, 0, kSidecarHeaderBytes);
  std::memcpy(out, kSignature, 8);
  store_u16_le(kSidecarHeaderBytes, out, 8, 1);
  store_u16_le(kSidecarHeaderBytes, out, 10, 64);
  store_u32_le(kSidecarHeaderBytes, out, 12, budget);
  store_u64_le(kSidecarHeaderBytes, out, 16, sidecar_binding(key, generation));
  store_u64_le(kSidecarHeaderBytes, out, 24, generation);
  store_u32_le(kSidecarHeaderBytes, out, 32, first_day);
  store_u32_le(kSidecarHeaderBytes, out, 36, save_day);
  store_u64_le(kSidecarHeaderBytes, out, 40, blob_bytes);
  store_u64_le(kSidecarHeaderBytes, out, 48, directory_offset);
  store_u32_le(kSidecarHeaderBytes, out, 56, count);
  // Must stay the last store: it sums bytes 0 to 59, so a field written after it would make the
  // reader refuse the header.
  store_u32_le(kSidecarHeaderBytes, out, 60, crc32(out, 60));
}

void sidecar_fill_directory_head(uint8_t out[kSidecarDirectoryHeadBytes], const uint8_t* entries, uint32_t count) {
  std::memset(out, 0, kSidecarDirectoryHeadBytes);
  store_u32_le(kSidecarDirectoryHeadBytes, out, 0, count);
  store_u32_le(kSidecarDirectoryHeadBytes, out, 4, crc32(entries, uint64_t{count} * kSidecarEntryBytes));
}

// The kind falls in bits 0 to 15 and the type in bits 16 to 23, so they never overlap: kind 5 with
// type 2 XORs in 0x20005. Equal payloads of different kind or type thus get different hashes.
uint64_t sidecar_content_hash(const uint8_t* payload, uint64_t length, uint16_t kind, uint8_t type) {
  return xxh64(payload, static_cast<size_t>(length)) ^ kind ^ (uint64_t{type} * 65536);
}

// Kind, table and column take separate 16-bit fields: 5, 2 and 3 give 0x500020003. The closing
// shift is applied once to a ^ b, which equals mix() of each input XORed together, because a shift
// and XOR distributes over XOR.
uint64_t sidecar_veil_seed(uint64_t key, uint16_t kind, uint16_t table, uint16_t column) {
  const uint64_t a = mix_rounds(key ^ kK1);
  const uint64_t b = mix_rounds((uint64_t{kind} << 32) + (uint64_t{table} << 16) + column);
  const uint64_t s = a ^ b;
  return s ^ (s >> 31);
}

// The position carries over between calls, so a payload can be veiled in pieces of any size. From
// position 6, four bytes take bytes 6 and 7 of word 0, then bytes 0 and 1 of word 1.
void sidecar_veil(VeilState& v, uint8_t* bytes, uint64_t length) {
  if (v.on == 0) return;
  const uint64_t salt = v.seed ^ (v.nonce * kGolden);
  uint64_t word_index = v.position / 8;
  // Computed ahead of the loop, which makes a new word only when the index changes and so would
  // never make the first.
  uint64_t word = mix((word_index * kK4) ^ salt);
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t at = v.position + i;
    if (at / 8 != word_index) {
      word_index = at / 8;
      word = mix((word_index * kK4) ^ salt);
    }
    bytes[i] ^= static_cast<uint8_t>(word >> (8 * (at % 8)));
  }
  v.position += length;
}

bool SidecarSource::read_at(uint64_t offset, void* buffer, uint64_t length) const {
  if (fd < 0) {
    if (offset > image_length || length > image_length - offset) return false;
    // With length 0 the image may be null, which memcpy must not be given.
    if (length > 0) std::memcpy(buffer, image + offset, length);
    return true;
  }
  uint64_t done = 0;
  // A short read counts as a failure, so callers never see a partly filled buffer as good.
  return platform::file_pread(fd, offset, buffer, length, &done) == 0 && done == length;
}

int64_t SidecarSource::size() const {
  if (fd < 0) return image_length > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(image_length);
  int64_t n = -1;
  return platform::file_size(fd, &n) == 0 ? n : -1;
}

// Every refusal returns d untouched, with ok false and no entries. The fields are filled only
// after the last check, and the entries then belong to the caller until sidecar_directory_free.
SidecarDirectory sidecar_read_directory(const SidecarSource& source, uint64_t key) {
  SidecarDirectory d;
  uint8_t h[kSidecarHeaderBytes];
  if (!source.read_at(0, h, sizeof h)) return d;
  if (std::memcmp(h, kSignature, 8) != 0 || load_u16_le(64, h, 8) != 1 || load_u16_le(64, h, 10) < 64) return d;
  if (crc32(h, 60) != load_u32_le(64, h, 60)) return d;
  const uint64_t generation = load_u64_le(64, h, 24);
  if (sidecar_binding(key, generation) != load_u64_le(64, h, 16)) return d;
  const uint64_t directory = load_u64_le(64, h, 48);
  const uint32_t count = load_u32_le(64, h, 56);
  const int64_t signed_size = source.size();
  if (count > kSidecarMaxEntries || signed_size < 64) return d;
  const uint64_t size = static_cast<uint64_t>(signed_size);
  if (directory > size || kSidecarDirectoryHeadBytes > size - directory) return d;
  uint8_t head[kSidecarDirectoryHeadBytes];
  if (!source.read_at(directory, head, sizeof head) || load_u32_le(16, head, 0) != count) return d;
  const uint64_t entry_bytes = uint64_t{count} * kSidecarEntryBytes;
  // Tested before allocating, so a large count in a small file costs no memory. With size 1000 and
  // the directory at 900, 84 bytes follow the head: one entry fits, two (96) are refused.
  if (entry_bytes > size - directory - kSidecarDirectoryHeadBytes) return d;
  auto* raw = static_cast<uint8_t*>(mem_alloc(entry_bytes == 0 ? 1 : entry_bytes));
  auto* entries = static_cast<SidecarEntry*>(alloc_records48(count == 0 ? 1 : count));
  static_assert(sizeof(SidecarEntry) == 48);
  if (raw == nullptr || entries == nullptr ||
      (count > 0 && !source.read_at(directory + kSidecarDirectoryHeadBytes, raw, entry_bytes)) ||
      crc32(raw, entry_bytes) != load_u32_le(16, head, 4)) {
    mem_free(raw);
    mem_free(entries);
    return d;
  }
  uint64_t live = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const SidecarEntry e = sidecar_entry_load(raw + uint64_t{i} * kSidecarEntryBytes);
    // One entry whose block leaves the source refuses the whole directory, not just that entry.
    if (e.offset > size || kSidecarBlockHeadBytes > size - e.offset ||
        e.length > size - e.offset - kSidecarBlockHeadBytes) {
      mem_free(raw);
      mem_free(entries);
      return d;
    }
    entries[i] = e;
    // Counts a block as its head plus the padded payload: a length of 100 adds 64 + 128 = 192.
    live += kSidecarBlockHeadBytes + align64(e.length);
  }
  mem_free(raw);
  d.ok = true;
  d.generation = generation;
  d.first_day = load_u32_le(64, h, 32);
  d.file_size = size;
  d.live_bytes = live;
  d.entries = entries;
  d.count = count;
  return d;
}

void sidecar_directory_free(SidecarDirectory& d) {
  mem_free(d.entries);
  d = SidecarDirectory{};
}

uint8_t* sidecar_read_blob(const SidecarSource& source, const SidecarEntry& e, uint64_t key) {
  if (e.length > kSidecarMaxBlob || e.offset > UINT64_MAX - kSidecarBlockHeadBytes) return nullptr;
  auto* bytes = static_cast<uint8_t*>(mem_alloc(e.length == 0 ? 1 : e.length));
  if (bytes == nullptr) return nullptr;
  // The CRC is of the stored bytes, so it is tested before the veil comes off; the other order
  // would fail every veiled blob.
  if (!source.read_at(e.offset + kSidecarBlockHeadBytes, bytes, e.length) || crc32(bytes, e.length) != e.crc) {
    mem_free(bytes);
    return nullptr;
  }
  if ((e.flags & 1) != 0) {
    VeilState v{sidecar_veil_seed(key, e.kind, e.table, e.column), e.nonce, 0, 1};
    sidecar_veil(v, bytes, e.length);
  }
  return bytes;
}

}  // namespace zeq
