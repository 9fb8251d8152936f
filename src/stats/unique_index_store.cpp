/*
 * Turns the key hashes of table pages into an index and answers from it which pages may hold given
 * hashes. Keys seen arrive in store_keep, are packed by key_index_encode and become an entry of
 * the manager's key_indexes array. Lookups arrive in store_lookup, which asks that array first and
 * the sidecar file otherwise; both ways end in key_index_lookup, which reads memory and file alike
 * through a SidecarSource. The unique check reaches the two callbacks once
 * stats_attach_key_indexes has put them in its cache, with the manager as their user pointer.
 */
#include "stats/unique_index_store.h"

#include <cstring>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "platform/file.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/sidecar_io.h"

namespace zeq {
namespace {

constexpr uint64_t kHeadBytes = 64;
constexpr uint64_t kPageRecordBytes = 32;
constexpr uint64_t kBucketBytes = 8;
constexpr uint64_t kKeyBytes = 4;
constexpr uint32_t kMaxBuckets = uint32_t{1} << 26;
// More keys in one bucket than this is no index this writer makes.
constexpr uint32_t kMaxBucketKeys = 1u << 16;

struct Layout {
  uint64_t pages_at = 0;
  uint64_t buckets_at = 0;
  uint64_t keys_at = 0;
  uint64_t end = 0;
};

// Writer and reader both place the arrays by this one computation, so no offset is stored. For 10
// pages, 16 buckets and 100 keys: pages at 64, buckets at 64 + 320 = 384, keys at 520 rounded up
// to 576, end at 976. The bucket array has one record more than there are buckets, so that the
// last bucket too finds its end in a following record.
Layout layout_of(uint32_t pages, uint32_t buckets, uint64_t keys) {
  Layout l;
  l.pages_at = kHeadBytes;
  l.buckets_at = align64(l.pages_at + uint64_t{pages} * kPageRecordBytes);
  l.keys_at = align64(l.buckets_at + (uint64_t{buckets} + 1) * kBucketBytes);
  l.end = l.keys_at + keys * kKeyBytes;
  return l;
}

// Doubles until a bucket holds at most 8 keys on average, or the cap is reached: 100 keys give 16
// buckets, since 8 x 8 = 64 is too few. The result is a power of two, which lets a mask pick the
// bucket; no keys give 1.
uint32_t bucket_count_for(uint64_t keys) {
  uint32_t b = 1;
  while (uint64_t{b} * 8 < keys && b < kMaxBuckets) b <<= 1;
  return b;
}

// The two bounds go into the checksum ahead of the keys, so a changed bound fails even where the
// key bytes it leads to are intact.
uint32_t bucket_crc(uint32_t first, uint32_t next, const uint8_t* keys, uint64_t count) {
  uint8_t bounds[8];
  store_u32_le(8, bounds, 0, first);
  store_u32_le(8, bounds, 4, next);
  uint32_t crc = crc32_update(0xFFFFFFFFu, sizeof bounds, bounds);
  crc = crc32_update(crc, count * kKeyBytes, keys);
  return ~crc;
}

void store_stamp(uint8_t* at, const PageStamp& s) {
  store_u32_le(kPageRecordBytes, at, 0, s.page);
  store_u32_le(kPageRecordBytes, at, 4, s.crc);
  store_u64_le(kPageRecordBytes, at, 8, s.frame_page);
  store_u32_le(kPageRecordBytes, at, 16, s.stored_length);
  at[20] = s.frame_slot;
  store_u32_le(kPageRecordBytes, at, 24, s.rows);
  store_u32_le(kPageRecordBytes, at, 28, s.dead);
}

PageStamp load_stamp(const uint8_t* at) {
  PageStamp s;
  s.page = load_u32_le(kPageRecordBytes, at, 0);
  s.crc = load_u32_le(kPageRecordBytes, at, 4);
  s.frame_page = load_u64_le(kPageRecordBytes, at, 8);
  s.stored_length = load_u32_le(kPageRecordBytes, at, 16);
  s.frame_slot = at[20];
  s.rows = load_u32_le(kPageRecordBytes, at, 24);
  s.dead = load_u32_le(kPageRecordBytes, at, 28);
  return s;
}

StatsManager* of(void* user) { return static_cast<StatsManager*>(user); }

// The pointer leads into the array and holds until store_keep next grows it.
HeldKeyIndex* held_index(StatsManager* m, uint16_t table, uint16_t target) ZEQ_REQUIRES(m->lock) {
  for (uint32_t i = 0; i < m->key_index_count; ++i) {
    if (m->key_indexes[i].table == table && m->key_indexes[i].target == target) return &m->key_indexes[i];
  }
  return nullptr;
}

}  // namespace

bool key_index_lookup_sidecar(const char* database_path, uint64_t database_key, uint16_t table, uint16_t target,
                              uint64_t shape, const uint64_t* hashes, uint32_t count, StoredIndexAnswer* out) {
  const int fd = sidecar_open_for_read(database_path);
  if (fd < 0) return false;
  const SidecarSource source{fd};
  SidecarDirectory dir = sidecar_read_directory(source, database_key);
  bool found = false;
  for (uint32_t i = 0; dir.ok && i < dir.count && !found; ++i) {
    const SidecarEntry& e = dir.entries[i];
    if (e.version != 1 || e.kind != kBlobUniqueKeys || e.table != table || e.column != target) continue;
    if ((e.flags & 1) != 0) break;  // this writer never veils an index
    // The entry's offset names the block head; the payload, from which the layout counts its
    // offsets, starts right behind it. If this lookup fails, no later entry is tried.
    found = key_index_lookup(source, e.offset + kSidecarBlockHeadBytes, e.length, shape, hashes, count, out);
    break;
  }
  sidecar_directory_free(dir);
  platform::file_close(fd);
  return found;
}

namespace {

bool store_lookup(void* user, uint16_t table, uint16_t target, uint64_t shape, const uint64_t* hashes, uint32_t count,
                  StoredIndexAnswer* out) {
  StatsManager* m = of(user);
  MutexGuard<RecursiveMutex> guard(m->lock);
  // A held index answers alone: when it refuses, for another shape say, the sidecar is not asked
  // and the check gets false.
  if (const HeldKeyIndex* held = held_index(m, table, target)) {
    const SidecarSource image{-1, held->payload, held->length};
    return key_index_lookup(image, 0, held->length, shape, hashes, count, out);
  }
  if (m->sidecar_path == nullptr) return false;
  return key_index_lookup_sidecar(m->sidecar_path, m->database_key, table, target, shape, hashes, count, out);
}

void store_keep(void* user, uint16_t table, uint16_t target, uint64_t shape, const StoredKeysSeen& seen) {
  StatsManager* m = of(user);
  // The upper limit keeps every page record number within the 16 bits a key has for it.
  if (seen.page_count < kKeyIndexMinPages || seen.page_count > kKeyIndexMaxPages) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (m->sidecar_path == nullptr) return;
  BlobWriter payload;
  // Encoding comes before the entry is touched, so a refusal leaves an index held earlier as it
  // was.
  if (!key_index_encode(payload, shape, seen)) {
    payload.release();
    return;
  }
  HeldKeyIndex* held = held_index(m, table, target);
  if (held == nullptr) {
    if (m->key_index_count == m->key_index_capacity) {
      const uint32_t grown = m->key_index_capacity == 0 ? 4 : m->key_index_capacity * 2;
      auto* moved = static_cast<HeldKeyIndex*>(mem_realloc(m->key_indexes, uint64_t{grown} * sizeof(HeldKeyIndex)));
      if (moved == nullptr) {
        payload.release();
        return;
      }
      m->key_indexes = moved;
      m->key_index_capacity = grown;
    }
    held = &m->key_indexes[m->key_index_count++];
    *held = HeldKeyIndex{};
  }
  // The entry owns its payload. The old one is freed here, past the last return that could leave
  // the entry without a new one.
  mem_free(held->payload);
  const TableRecord* t = schema_table_by_id(m->handle->database.schema, table);
  held->table = table;
  held->target = target;
  // A target that is no column of the table, or a table the schema does not know, is kept with
  // type 0.
  held->type = t != nullptr && target < t->column_count ? t->columns[target].type : 0;
  held->dirty = 1;
  // Ownership passes from the writer to the entry, so the writer is not released on this path.
  held->payload = payload.data;
  held->length = payload.length;
}

}  // namespace

// The hashes lie page by page: those of page i run from firsts[i] up to, but not including,
// firsts[i + 1], so firsts has one entry more than there are pages. After false the writer may
// already hold part of a payload, and the caller must release it.
bool key_index_encode(BlobWriter& out, uint64_t shape, const StoredKeysSeen& seen) {
  const uint32_t pages = seen.page_count;
  const uint64_t keys = seen.firsts[pages];
  if (pages > kKeyIndexMaxPages || keys >= 0xFFFFFFFFu) return false;
  const uint32_t buckets = bucket_count_for(keys);
  if (keys / buckets >= kMaxBucketKeys / 4) return false;
  const Layout l = layout_of(pages, buckets, keys);
  uint8_t* base = out.append(l.end);
  if (base == nullptr) return false;
  for (uint32_t i = 0; i < pages; ++i) store_stamp(base + l.pages_at + uint64_t{i} * kPageRecordBytes, seen.pages[i]);
  // Counting sort of the keys by bucket: the starts go into the bucket
  // array, then serve as the cursors that place each key.
  auto* starts = static_cast<uint32_t*>(mem_alloc((uint64_t{buckets} + 1) * sizeof(uint32_t)));
  if (starts == nullptr) return false;
  std::memset(starts, 0, (uint64_t{buckets} + 1) * sizeof(uint32_t));
  // Counting one slot higher makes the sums below come out as starts. Bucket sizes 2, 0, 3, 1 are
  // counted as 0, 2, 0, 3, 1 and summed to 0, 2, 2, 5, 6: bucket 2 starts at key 2 and ends before
  // key 5.
  for (uint64_t k = 0; k < keys; ++k) ++starts[(mix64(seen.hashes[k]) & (buckets - 1)) + 1];
  for (uint32_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
  bool sound = true;
  // Equal hashes share a bucket however many buckets there are, so a bucket can outgrow the
  // average by far. The reader's buffer takes kMaxBucketKeys keys and no more.
  for (uint32_t b = 0; b < buckets && sound; ++b) sound = starts[b + 1] - starts[b] <= kMaxBucketKeys;
  // The starts must be written before the keys are placed, because placing moves each one forward
  // to the end of its bucket.
  for (uint32_t b = 0; b <= buckets; ++b)
    store_u32_le(l.end, base, l.buckets_at + uint64_t{b} * kBucketBytes, starts[b]);
  for (uint32_t i = 0; i < pages && sound; ++i) {
    for (uint64_t k = seen.firsts[i]; k < seen.firsts[i + 1]; ++k) {
      const uint64_t mixed = mix64(seen.hashes[k]);
      const uint32_t at = starts[mixed & (buckets - 1)]++;
      uint8_t* key = base + l.keys_at + uint64_t{at} * kKeyBytes;
      // Bucket numbers use at most the low 26 bits of the mixed hash, so these top 16 bits tell
      // apart keys that share a bucket.
      store_u16_le(kKeyBytes, key, 0, static_cast<uint16_t>(mixed >> 48));
      // The number of the page record, not of the page itself, which may need more than 16 bits.
      store_u16_le(kKeyBytes, key, 2, static_cast<uint16_t>(i));
    }
  }
  mem_free(starts);
  if (!sound) return false;
  // A second pass, since a bucket's checksum covers its keys and these are complete only now. Each
  // bucket's end is read from the record after it.
  for (uint32_t b = 0; b < buckets; ++b) {
    uint8_t* record = base + l.buckets_at + uint64_t{b} * kBucketBytes;
    const uint32_t first = load_u32_le(kBucketBytes, record, 0);
    const uint32_t next = load_u32_le(kBucketBytes, record + kBucketBytes, 0);
    store_u32_le(kBucketBytes, record, 4,
                 bucket_crc(first, next, base + l.keys_at + uint64_t{first} * kKeyBytes, next - first));
  }
  store_u64_le(kHeadBytes, base, 0, shape);
  store_u32_le(kHeadBytes, base, 8, pages);
  store_u32_le(kHeadBytes, base, 12, buckets);
  store_u64_le(kHeadBytes, base, 16, keys);
  store_u32_le(kHeadBytes, base, 24, crc32(base + l.pages_at, uint64_t{pages} * kPageRecordBytes));
  // Computed last: it covers the 28 bytes before it, the checksum of the page records included.
  store_u32_le(kHeadBytes, base, 28, crc32(base, 28));
  return out.failed == 0;
}

// A page's may_hold of 0 means that none of the hashes is among its indexed keys; 1 means only
// that bucket and fingerprint agree, which another hash can do as well. On success the caller owns
// the two arrays in the answer; on failure the answer holds none.
bool key_index_lookup(const SidecarSource& source, uint64_t base, uint64_t length, uint64_t shape,
                      const uint64_t* hashes, uint32_t count, StoredIndexAnswer* out) {
  *out = StoredIndexAnswer{};
  uint8_t head[kHeadBytes];
  if (length < kHeadBytes || !source.read_at(base, head, kHeadBytes)) return false;
  if (load_u32_le(kHeadBytes, head, 28) != crc32(head, 28) || load_u64_le(kHeadBytes, head, 0) != shape) return false;
  const uint32_t pages = load_u32_le(kHeadBytes, head, 8);
  const uint32_t buckets = load_u32_le(kHeadBytes, head, 12);
  const uint64_t keys = load_u64_le(kHeadBytes, head, 16);
  // These limits come before the layout is computed, so its sums cannot overflow and the
  // allocations stay bounded. The mask below needs the power of two.
  if (pages > kKeyIndexMaxPages || buckets == 0 || buckets > kMaxBuckets || (buckets & (buckets - 1)) != 0 ||
      keys >= 0xFFFFFFFFu) {
    return false;
  }
  const Layout l = layout_of(pages, buckets, keys);
  // The length must match exactly, so a payload cut short or followed by extra bytes is refused.
  if (l.end != length) return false;
  const uint64_t records_bytes = uint64_t{pages} * kPageRecordBytes;
  // At least one byte is asked for, so that null can only mean refused memory, even with no pages.
  auto* records = static_cast<uint8_t*>(mem_alloc(records_bytes == 0 ? 1 : records_bytes));
  out->pages = static_cast<PageStamp*>(mem_alloc((pages == 0 ? 1 : pages) * sizeof(PageStamp)));
  out->may_hold = static_cast<uint8_t*>(mem_alloc(pages == 0 ? 1 : pages));
  // One buffer of 256 KiB, enough for the largest bucket allowed, serves all the hashes in turn.
  auto* bucket_keys = static_cast<uint8_t*>(mem_alloc(uint64_t{kMaxBucketKeys} * kKeyBytes));
  bool sound = records != nullptr && out->pages != nullptr && out->may_hold != nullptr && bucket_keys != nullptr &&
               source.read_at(base + l.pages_at, records, records_bytes) &&
               crc32(records, records_bytes) == load_u32_le(kHeadBytes, head, 24);
  for (uint32_t i = 0; sound && i < pages; ++i) {
    out->pages[i] = load_stamp(records + uint64_t{i} * kPageRecordBytes);
    out->may_hold[i] = 0;
    sound = i == 0 || out->pages[i - 1].page < out->pages[i].page;
  }
  for (uint32_t k = 0; sound && k < count; ++k) {
    // With 16 buckets, a mixed value that begins with hex ABCD and ends in 7 is looked for in
    // bucket 7 under fingerprint ABCD.
    const uint64_t mixed = mix64(hashes[k]);
    const uint64_t bucket = mixed & (buckets - 1);
    // Two neighbouring records are read at once: the second one's first key is where this bucket
    // ends.
    uint8_t bounds[2 * kBucketBytes];
    sound = source.read_at(base + l.buckets_at + bucket * kBucketBytes, bounds, sizeof bounds);
    if (!sound) break;
    const uint32_t first = load_u32_le(sizeof bounds, bounds, 0);
    const uint32_t next = load_u32_le(sizeof bounds, bounds, kBucketBytes);
    // The order of the tests matters: the bounds must rise before they are subtracted, and the
    // size must fit the buffer before the keys are read into it.
    sound = first <= next && next <= keys && next - first <= kMaxBucketKeys &&
            source.read_at(base + l.keys_at + uint64_t{first} * kKeyBytes, bucket_keys,
                           uint64_t{next - first} * kKeyBytes) &&
            bucket_crc(first, next, bucket_keys, next - first) == load_u32_le(sizeof bounds, bounds, 4);
    const uint16_t fingerprint = static_cast<uint16_t>(mixed >> 48);
    for (uint32_t j = 0; sound && j < next - first; ++j) {
      const uint8_t* key = bucket_keys + uint64_t{j} * kKeyBytes;
      if (load_u16_le(kKeyBytes, key, 0) != fingerprint) continue;
      const uint16_t page = load_u16_le(kKeyBytes, key, 2);
      sound = page < pages;
      if (sound) out->may_hold[page] = 1;
    }
  }
  mem_free(records);
  mem_free(bucket_keys);
  if (!sound) {
    stored_index_answer_free(out);
    return false;
  }
  out->count = pages;
  return true;
}

void stats_attach_key_indexes(StatsManager* m, UniqueKeyCache* cache) {
  // Without a sidecar nothing is kept, so a first check gathers no keys.
  if (m == nullptr || cache == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (m->sidecar_path == nullptr) return;
  cache->store = StoredIndexStore{m, &store_lookup, &store_keep};
}

void stats_detach_key_indexes(StatsManager* m, UniqueKeyCache* cache) {
  // The comparison leaves a store that another manager attached in place.
  if (cache != nullptr && cache->store.user == m) cache->store = StoredIndexStore{};
}

bool stats_key_indexes_dirty(const StatsManager* m) {
  for (uint32_t i = 0; m != nullptr && i < m->key_index_count; ++i) {
    if (m->key_indexes[i].dirty != 0) return true;
  }
  return false;
}

}  // namespace zeq
