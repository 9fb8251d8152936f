/*
 * Turns column statistics and the global records into blobs and moves them between memory and the
 * sidecar file. A save encodes its content into an array of pending blobs, compares their hashes
 * with the stored directory, and sends the differing ones through a Sink, followed by the
 * directory and the header. A load reads the directory, lets the primary blobs lead, gathers the
 * companion blobs of the same column, and passes what it decodes to the caller's sinks.
 * sidecar_save takes no lock itself, so the caller has to hold the one from sidecar_lock_take
 * around it.
 */
#include "stats/sidecar_io.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/checksum.h"
#include "core/memory.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "stats/stats_keys.h"
#include "stats/stats_settings.h"
#include "stats/utf8_files.h"

namespace zeq {
namespace {

// Taking and releasing must name the same byte. At 2^62 it lies far beyond the sidecar's data, so
// the lock covers no byte that is read or written.
constexpr uint64_t kLockOffset = uint64_t{1} << 62;
// The keep maps have 1,024 bytes, that is 8,192 bits, so table 8191 is the last with a bit (byte
// 1023, bit 7).
constexpr uint16_t kMaxKeptTable = 8191;
// Room for the longest path with its suffix and the closing zero: 1013 + 10 + 1 for a load and
// 1009 + 14 + 1 for the temporary name, both 1,024.
constexpr uint64_t kSidecarNameBytes = 1040;
constexpr uint8_t kZeros[64] = {};

bool name_of(const char* database_path, uint64_t max, const char* suffix, char* out) {
  if (database_path == nullptr) return false;
  const size_t n = std::strlen(database_path);
  if (n > max || n + std::strlen(suffix) + 1 > kSidecarNameBytes) return false;
  std::memcpy(out, database_path, n);
  std::strcpy(out + n, suffix);
  return utf8_path_units(out) != 0;
}

// Writes at positions of one descriptor, tracking its end.
struct Sink {
  int fd = -1;
  uint64_t end = 0;
  // Sticky: after one failed or short write, later calls of write_at do nothing and answer false,
  // so a caller can write several pieces and test once at the end.
  bool ok = true;

  bool write_at(uint64_t offset, const void* bytes, uint64_t length) {
    if (!ok) return false;
    uint64_t done = 0;
    ok = platform::file_pwrite(fd, offset, bytes, length, &done) == 0 && done == length;
    if (ok && offset + length > end) end = offset + length;
    return ok;
  }
  // Zero bytes up to the next multiple of 64; that position.
  uint64_t pad() {
    // With `end` at 130 this writes 62 zeros and answers 192; at 192 it writes nothing. The
    // position comes back even when the zeros could not be written, and the caller's next write_at
    // then fails through `ok`.
    const uint64_t at = align64(end);
    if (at > end) write_at(end, kZeros, at - end);
    return at;
  }
};

// Writes one block, head then payload, and fills `entry` for the directory. Veiling changes the
// payload in place, so afterwards the pending blob no longer holds the plain bytes. `nonce` is the
// generation being saved; the entry records it because a kept block outlives the save that wrote
// it.
bool append_blob(Sink& out, PendingBlob& blob, uint64_t key, uint64_t nonce, bool veil_on, SidecarEntry* entry) {
  const uint64_t at = out.pad();
  const bool veil = veil_on && blob.veil != 0;
  if (veil) {
    VeilState v{sidecar_veil_seed(key, blob.kind, blob.table, blob.column), nonce, 0, 1};
    sidecar_veil(v, blob.payload.data, blob.payload.length);
    blob.veil = 0;  // veiled once: the bytes are now the stored ones
  }
  SidecarEntry e;
  e.kind = blob.kind;
  e.table = blob.table;
  e.column = blob.column;
  e.type = blob.type;
  e.flags = veil ? 1 : 0;
  // The checksum covers the bytes as stored, after veiling, while content_hash was taken by
  // finish_pending from the plain bytes. That lets a later save compare fresh content with a
  // veiled block without reading it.
  e.crc = crc32(blob.payload.data, blob.payload.length);
  e.offset = at;
  e.length = blob.payload.length;
  e.content_hash = blob.content_hash;
  e.nonce = veil ? nonce : 0;
  uint8_t head[kSidecarBlockHeadBytes];
  sidecar_block_head_store(e, head);
  out.write_at(at, head, sizeof head);
  if (blob.payload.length > 0) out.write_at(at + kSidecarBlockHeadBytes, blob.payload.data, blob.payload.length);
  *entry = e;
  return out.ok;
}

// Moves a stored block into the new file, head and payload byte for byte. Nothing is unveiled or
// checksummed again, so flags, crc and nonce in `e` stay as they were and just the offset changes.
bool copy_blob(int old_fd, Sink& out, SidecarEntry& e) {
  if (e.length > kSidecarMaxBlob) return false;
  const uint64_t n = e.length + kSidecarBlockHeadBytes;
  auto* bytes = static_cast<uint8_t*>(mem_alloc(n));
  if (bytes == nullptr) return false;
  uint64_t done = 0;
  bool ok = platform::file_pread(old_fd, e.offset, bytes, n, &done) == 0 && done == n;
  if (ok) {
    const uint64_t at = out.pad();
    ok = out.write_at(at, bytes, n);
    e.offset = at;
  }
  mem_free(bytes);
  return ok;
}

// The entries must carry their final offsets, so the blocks have to be written before this call.
// The directory goes behind them at the next multiple of 64.
bool write_directory(Sink& out, const SidecarEntry* entries, uint32_t count, uint64_t key, uint64_t generation,
                     uint32_t first_day, uint32_t budget) {
  const uint64_t at = out.pad();
  const uint64_t bytes = kSidecarDirectoryHeadBytes + uint64_t{count} * kSidecarEntryBytes;
  auto* raw = static_cast<uint8_t*>(mem_alloc(bytes));
  if (raw == nullptr) return false;
  uint64_t blob_bytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    sidecar_entry_store(entries[i], raw + kSidecarDirectoryHeadBytes + uint64_t{i} * kSidecarEntryBytes);
    blob_bytes += entries[i].length;
  }
  sidecar_fill_directory_head(raw, raw + kSidecarDirectoryHeadBytes, count);
  const bool written = out.write_at(at, raw, bytes);
  mem_free(raw);
  if (!written) return false;
  // The header last: until it is written the old one names the old directory.
  uint8_t header[kSidecarHeaderBytes];
  sidecar_fill_header(header, key, generation, first_day, stats_today(), blob_bytes, at, count, budget);
  return out.write_at(0, header, sizeof header);
}

// Needs the plain payload and the final kind, since kind and type go into the hash; it has to run
// before append_blob veils the bytes.
void finish_pending(PendingBlob& b) {
  b.content_hash = sidecar_content_hash(b.payload.data, b.payload.length, b.kind, b.type);
}

// A per-page copy of an entry held per group of pages (the copy owns its
// buffers; clear_entry releases them).
bool expanded_copy(const ColumnStats& e, ColumnStats* copy) {
  *copy = ColumnStats{};
  if ((e.form != kFormKey && e.form != kFormText) || (e.form == kFormKey ? e.keys == nullptr : e.texts == nullptr)) {
    return false;
  }
  copy->table = e.table;
  copy->column = e.column;
  copy->type = e.type;
  copy->form = e.form;
  copy->bigrams = e.bigrams;
  copy->useless = e.useless;
  copy->over_budget = e.over_budget;
  copy->last_use_day = e.last_use_day;
  copy->bigram_last_use_day = e.bigram_last_use_day;
  copy->build_ms = e.build_ms;
  copy->pages = e.pages;
  copy->group_size = e.group_size;
  copy->group_count = e.group_count;
  const uint64_t size = e.form == kFormKey ? sizeof(KeySummary) : sizeof(TextSummary);
  const void* groups = e.form == kFormKey ? static_cast<const void*>(e.keys) : static_cast<const void*>(e.texts);
  // An entry without groups or pages still asks for one record, so that a null result means a
  // refused allocation.
  void* records = mem_alloc(uint64_t{e.group_count == 0 ? 1 : e.group_count} * size);
  copy->group_pages = static_cast<uint32_t*>(mem_alloc(uint64_t{e.pages == 0 ? 1 : e.pages} * 4));
  copy->group_stamps = static_cast<uint32_t*>(mem_alloc(uint64_t{e.pages == 0 ? 1 : e.pages} * 4));
  // The copy gets the buffer before the null check, so that clear_entry releases whichever of the
  // three allocations succeeded.
  if (e.form == kFormKey) copy->keys = static_cast<KeySummary*>(records);
  if (e.form == kFormText) copy->texts = static_cast<TextSummary*>(records);
  if (records == nullptr || copy->group_pages == nullptr || copy->group_stamps == nullptr) {
    clear_entry(*copy);
    return false;
  }
  std::memcpy(records, groups, uint64_t{e.group_count} * size);
  std::memcpy(copy->group_pages, e.group_pages, uint64_t{e.pages} * 4);
  std::memcpy(copy->group_stamps, e.group_stamps, uint64_t{e.pages} * 4);
  if (!expand_entry(*copy)) {
    clear_entry(*copy);
    return false;
  }
  return true;
}

// Fills the array one slot at a time: next hands out the slot at `count` without advancing, and
// keep advances when the encoding worked. A refused blob's slot is given out again and constructed
// afresh, so keep must settle a slot, releasing a refused payload, before the following next.
struct Collector {
  PendingBlob* pending;
  uint32_t capacity;
  uint32_t count = 0;

  // The next blob to fill, or null when the array is full.
  PendingBlob* next(uint16_t kind, uint16_t table, uint16_t column, uint8_t type, bool veil) {
    if (count >= capacity) return nullptr;
    PendingBlob* b = new (&pending[count]) PendingBlob();
    b->kind = kind;
    b->table = table;
    b->column = column;
    b->type = type;
    b->veil = veil ? 1 : 0;
    return b;
  }
  void keep(PendingBlob* b, bool encoded) {
    if (!encoded || b->payload.failed != 0) {
      b->payload.release();
      return;
    }
    finish_pending(*b);
    ++count;
  }
};

// The profile's kinds 5 (veiled), 6, 7 and 12.
void collect_profile(Collector& c, const ColumnStats& e, const DataProfile& d) {
  if (PendingBlob* b = c.next(kBlobProfileValues, e.table, e.column, e.type, true)) {
    c.keep(b, encode_profile_values(b->payload, d));
  }
  if (PendingBlob* b = c.next(kBlobProfileCounts, e.table, e.column, e.type, false)) {
    c.keep(b, encode_profile_counts(b->payload, d));
  }
  if (PendingBlob* b = c.next(kBlobProfileHistory, e.table, e.column, e.type, false)) {
    c.keep(b, encode_profile_history(b->payload, d));
  }
  if (PendingBlob* b = c.next(kBlobProfileMeaning, e.table, e.column, e.type, false)) {
    c.keep(b, encode_profile_meaning(b->payload, d));
  }
}

// Adds up to seven blobs for one column: summaries, bigrams, four profile parts and value filters.
// `e` may be an expanded copy, to which expanded_copy does not carry the profile, so that comes
// separately from the original entry.
void collect_column(Collector& c, const ColumnStats& e, const DataProfile* profile) {
  uint16_t kind = 0;
  if (PendingBlob* b = c.next(0, e.table, e.column, e.type, true)) {
    const bool ok = encode_page_summaries(b->payload, e, &kind);
    // The slot starts with kind 0 because the encoder names the summary kind. It has to be set
    // before keep, whose hash includes it.
    b->kind = kind;
    c.keep(b, ok);
  }
  if (e.form == kFormText && e.bigrams != 0) {
    if (PendingBlob* b = c.next(kBlobTextBigrams, e.table, e.column, e.type, true)) {
      c.keep(b, encode_text_bigrams(b->payload, e));
    }
  }
  if (profile != nullptr) collect_profile(c, e, *profile);
  if (e.form != kFormGeo && e.collecting != 0 && e.filter_lengths != nullptr) {
    if (PendingBlob* b = c.next(kBlobValueFilters, e.table, e.column, e.type, true)) {
      c.keep(b, encode_value_filters(b->payload, e));
    }
  }
}

bool has_summaries(const ColumnStats& e) {
  if (e.pages == 0) return false;
  if (e.form == kFormKey) return e.keys != nullptr;
  if (e.form == kFormText) return e.texts != nullptr;
  if (e.form == kFormGeo) return e.geos != nullptr;
  return false;
}

// The first readable blob of each profile kind of the column, then the
// profile rebuilt from them.
void load_profile(const SidecarSource& source, const SidecarDirectory& dir, const SidecarEntry& primary, uint64_t key,
                  const SidecarSinks& sinks) {
  const uint16_t kinds[4] = {kBlobProfileCounts, kBlobProfileValues, kBlobProfileHistory, kBlobProfileMeaning};
  uint8_t* blobs[4] = {};
  Payload parts[4];
  for (int k = 0; k < 4; ++k) {
    // Stops at the first blob that can be read, so an unreadable one gives way to a later entry of
    // the same kind. With none, parts[k] stays a default Payload for decode_data_profile to judge.
    for (uint32_t j = 0; j < dir.count && blobs[k] == nullptr; ++j) {
      const SidecarEntry& c = dir.entries[j];
      if (c.version != 1 || c.kind != kinds[k] || c.table != primary.table || c.column != primary.column) continue;
      blobs[k] = sidecar_read_blob(source, c, key);
      if (blobs[k] != nullptr) parts[k] = Payload{blobs[k], c.length};
    }
  }
  DataProfile profile;
  if (decode_data_profile(parts[0], parts[1], parts[2], parts[3], &profile)) {
    sinks.data_profile(sinks.context, primary.table, primary.column, profile);
  }
  for (uint8_t* b : blobs) mem_free(b);
}

}  // namespace

// Seven per entry as collect_column may add, one per measured table and key index, and five for
// the global blobs, of which at most four are added. Three entries, two measured tables and one
// key index give 21 + 5 + 2 + 1 = 29. Another blob kind may have to raise this, or next runs out
// and blobs are silently left out.
uint32_t sidecar_blob_capacity(const SidecarContent& content) {
  return 7 * content.entry_count + 5 + content.measured_count + content.key_index_count;
}

uint32_t sidecar_collect_blobs(PendingBlob* pending, uint32_t capacity, const SidecarContent& content) {
  Collector c{pending, capacity};
  for (uint32_t i = 0; i < content.entry_count; ++i) {
    const ColumnStats& e = content.entries[i];
    if (!has_summaries(e)) continue;
    if (!entry_grouped(e)) {
      collect_column(c, e, e.profile);
      continue;
    }
    ColumnStats copy;
    if (!expanded_copy(e, &copy)) continue;
    collect_column(c, copy, e.profile);
    clear_entry(copy);
  }
  for (uint32_t i = 0; content.measured != nullptr && i < content.measured_count; ++i) {
    const MeasuredTable& m = content.measured[i];
    if (m.column == nullptr || m.table == 0 || m.table == kSidecarGlobal) continue;
    if (PendingBlob* b = c.next(kBlobTableMeasure, m.table, kSidecarGlobal, 0, true)) {
      c.keep(b, encode_table_measure(b->payload, m));
    }
  }
  for (uint32_t i = 0; content.key_indexes != nullptr && i < content.key_index_count; ++i) {
    const HeldKeyIndex& k = content.key_indexes[i];
    // An unchanged index is left out here; sidecar_save keeps its stored block while the table's
    // bit is set in key_index_tables.
    if (k.dirty == 0 || k.payload == nullptr) continue;
    if (PendingBlob* b = c.next(kBlobUniqueKeys, k.table, k.target, k.type, false)) {
      uint8_t* at = b->payload.append(k.length);
      if (at != nullptr) std::memcpy(at, k.payload, k.length);
      c.keep(b, at != nullptr);
    }
  }
  if (content.planner != nullptr) {
    if (PendingBlob* b = c.next(kBlobPlannerMemory, kSidecarGlobal, kSidecarGlobal, 0, false)) {
      c.keep(b, encode_planner_memory(b->payload, content.planner, content.planner_count));
    }
  }
  if (content.workload != nullptr) {
    if (PendingBlob* b = c.next(kBlobColumnWorkload, kSidecarGlobal, kSidecarGlobal, 0, false)) {
      c.keep(b, encode_column_workload(b->payload, content.workload, content.workload_count));
    }
  }
  if (content.forms != nullptr) {
    if (PendingBlob* b = c.next(kBlobQueryForms, kSidecarGlobal, kSidecarGlobal, 0, false)) {
      c.keep(b, encode_query_forms(b->payload, *content.forms));
    }
  }
  if (content.links != nullptr && content.link_count > 0) {
    if (PendingBlob* b = c.next(kBlobLinkProfiles, kSidecarGlobal, kSidecarGlobal, 0, false)) {
      c.keep(b, encode_link_profiles(b->payload, content.links, content.link_count));
    }
  }
  return c.count;
}

bool sidecar_load(const char* database_path, uint64_t key, uint16_t filter, const SidecarSinks& sinks,
                  uint64_t* generation) {
  if (generation != nullptr) *generation = 0;
  char name[kSidecarNameBytes];
  if (!name_of(database_path, kSidecarLoadPathMax, ".zeq-stats", name)) return false;
  int fd = -1;
  if (platform::file_open(name, platform::OpenMode::read_only, &fd) != 0) return false;
  const bool loaded = sidecar_load_source(SidecarSource{fd}, key, filter, sinks, generation);
  platform::file_close(fd);
  return loaded;
}

bool sidecar_load_entry(const char* database_path, uint64_t key, const SidecarEntry& entry, const SidecarSinks& sinks) {
  const int fd = sidecar_open_for_read(database_path);
  if (fd < 0) return false;
  uint8_t* payload = sidecar_read_blob(SidecarSource{fd}, entry, key);
  platform::file_close(fd);
  if (payload == nullptr) return false;
  // True says that the blob was read, whatever its kind; for kinds other than value filters
  // nothing reaches the sinks.
  if (entry.kind == kBlobValueFilters) decode_value_filters(entry.table, entry.column, payload, entry.length, sinks);
  mem_free(payload);
  return true;
}

int sidecar_open_for_read(const char* database_path) {
  char name[kSidecarNameBytes];
  if (!name_of(database_path, kSidecarLoadPathMax, ".zeq-stats", name)) return -1;
  int fd = -1;
  return platform::file_open(name, platform::OpenMode::read_only, &fd) == 0 ? fd : -1;
}

// Bigrams, value filters and profile parts are reached through their column's summaries, so
// without those they are not delivered. A blob that cannot be read is passed over and the result
// stays true; false means the directory was not valid.
bool sidecar_load_source(const SidecarSource& source, uint64_t key, uint16_t filter, const SidecarSinks& sinks,
                         uint64_t* generation) {
  if (generation != nullptr) *generation = 0;
  SidecarDirectory dir = sidecar_read_directory(source, key);
  if (!dir.ok) return false;
  if (generation != nullptr) *generation = dir.generation;
  for (uint32_t i = 0; i < dir.count; ++i) {
    const SidecarEntry& e = dir.entries[i];
    if (e.version != 1 || (filter != 0 && e.table != filter) || sidecar_companion_kind(e.kind)) continue;
    const bool column_kind = e.kind == kBlobKeySummaries || e.kind == kBlobTextSummaries || e.kind == kBlobGeoSummaries;
    const bool global_kind = e.kind == kBlobColumnWorkload || e.kind == kBlobPlannerMemory ||
                             e.kind == kBlobQueryForms || e.kind == kBlobLinkProfiles;
    const bool table_kind = e.kind == kBlobTableMeasure;
    // Column and table kinds must name a real table, and other entries must be a global kind under
    // the global marker. Kinds this function does not decode, unique keys among them, fall out
    // here at the latest.
    if (column_kind || table_kind ? e.table == kSidecarGlobal : (!global_kind || e.table != kSidecarGlobal)) continue;
    if (table_kind && sinks.table_measure == nullptr) continue;
    if (column_kind && sinks.page_summaries == nullptr && sinks.value_filters == nullptr &&
        sinks.data_profile == nullptr) {
      continue;
    }
    if (e.kind == kBlobColumnWorkload && sinks.column_workload == nullptr) continue;
    if (e.kind == kBlobPlannerMemory && sinks.planner_memory == nullptr) continue;
    if (e.kind == kBlobQueryForms && sinks.query_form == nullptr) continue;
    if (e.kind == kBlobLinkProfiles && sinks.link_profile == nullptr) continue;
    uint8_t* payload = sidecar_read_blob(source, e, key);
    if (payload == nullptr) continue;
    if (column_kind) {
      uint8_t* bigrams = nullptr;
      uint64_t bigram_length = 0;
      const SidecarEntry* filters = nullptr;
      for (uint32_t j = 0; j < dir.count; ++j) {
        const SidecarEntry& c = dir.entries[j];
        if (c.version != 1 || c.table != e.table || c.column != e.column) continue;
        if (c.kind == kBlobTextBigrams && e.kind == kBlobTextSummaries && bigrams == nullptr) {
          bigrams = sidecar_read_blob(source, c, key);
          bigram_length = bigrams == nullptr ? 0 : c.length;
        }
        // The last matching entry wins, unlike the bigrams, where the first readable one does. The
        // pointer leads into dir.entries and holds until sidecar_directory_free.
        if (c.kind == kBlobValueFilters) filters = &c;
      }
      decode_page_summaries(e.kind, e.table, e.column, e.type, payload, e.length, bigrams, bigram_length, sinks);
      mem_free(bigrams);
      // With this sink set the entry is handed over unread, and sidecar_load_entry can fetch the
      // filters later.
      if (filters != nullptr && e.kind != kBlobGeoSummaries && sinks.value_filters_stored != nullptr) {
        sinks.value_filters_stored(sinks.context, e.table, e.column, *filters);
      } else if (filters != nullptr && e.kind != kBlobGeoSummaries) {
        uint8_t* f = sidecar_read_blob(source, *filters, key);
        if (f != nullptr) decode_value_filters(e.table, e.column, f, filters->length, sinks);
        mem_free(f);
      }
      if (sinks.data_profile != nullptr) load_profile(source, dir, e, key, sinks);
    } else if (e.kind == kBlobColumnWorkload) {
      decode_column_workload(payload, e.length, sinks);
    } else if (e.kind == kBlobPlannerMemory) {
      decode_planner_memory(payload, e.length, sinks);
    } else if (e.kind == kBlobQueryForms) {
      decode_query_forms(payload, e.length, sinks);
    } else if (table_kind) {
      decode_table_measure(e.table, payload, e.length, sinks);
    } else {
      decode_link_profiles(payload, e.length, sinks);
    }
    mem_free(payload);
  }
  sidecar_directory_free(dir);
  return true;
}

// Plans the new directory first, then writes. A stored block survives through its table's bit or
// through an equal hash; one with neither is missing from the new directory, which is how outdated
// statistics go away. An append that fails is not retried as a rewrite.
bool sidecar_save(const char* database_path, uint64_t key, uint64_t* generation, uint32_t budget, const uint8_t* keep,
                  const SidecarContent& content) {
  char name[kSidecarNameBytes];
  char temporary[kSidecarNameBytes];
  if (generation == nullptr || (content.entries == nullptr && content.entry_count != 0)) return false;
  if (!name_of(database_path, kSidecarSavePathMax, ".zeq-stats", name) ||
      !name_of(database_path, kSidecarSavePathMax, ".zeq-stats.tmp", temporary)) {
    return false;
  }
  const uint32_t capacity = sidecar_blob_capacity(content);
  auto* pending = static_cast<PendingBlob*>(mem_alloc(uint64_t{capacity} * sizeof(PendingBlob)));
  if (pending == nullptr) return false;
  const uint32_t collected = sidecar_collect_blobs(pending, capacity, content);

  int old_fd = -1;
  bool writable = platform::file_open(name, platform::OpenMode::read_write, &old_fd) == 0;
  // A sidecar that opens just for reading can still supply blocks to a rewrite; `writable` stays
  // false, which rules out the append.
  if (!writable && platform::file_open(name, platform::OpenMode::read_only, &old_fd) != 0) old_fd = -1;
  SidecarDirectory dir;
  if (old_fd >= 0) dir = sidecar_read_directory(SidecarSource{old_fd}, key);
  const bool valid = dir.ok;

  // The bitmap loop adds at most one entry per stored blob and the pending loop one per collected
  // blob, so both arrays have room.
  const uint64_t slots = uint64_t{collected} + dir.count;
  auto* entries = static_cast<SidecarEntry*>(alloc_records48(slots == 0 ? 1 : slots));
  auto* source = static_cast<int64_t*>(mem_alloc((slots == 0 ? 1 : slots) * 8));  // -1: an old block kept
  bool ok = entries != nullptr && source != nullptr;
  uint32_t count = 0;
  uint64_t new_bytes = 0;
  const bool veil_on = stats_settings().veil != 0;
  // Table 10 is bit 2 of byte 1. A null map and numbers above 8191 answer false. The global marker
  // 0xFFFF is among those, so a global blob stays through an equal hash alone, and one that the
  // content leaves out is dropped.
  auto bit_of = [](const uint8_t* map, uint16_t table) {
    return map != nullptr && table <= kMaxKeptTable && (map[table / 8] & (1u << (table % 8))) != 0;
  };
  // A key index written anew replaces the stored one of its column.
  auto replaced = [&](const SidecarEntry& e) {
    for (uint32_t i = 0; i < collected; ++i) {
      if (pending[i].kind == e.kind && pending[i].table == e.table && pending[i].column == e.column) return true;
    }
    return false;
  };
  if (ok && valid) {
    for (uint32_t i = 0; i < dir.count; ++i) {
      const SidecarEntry& e = dir.entries[i];
      const bool index = e.kind == kBlobUniqueKeys;
      // Key indexes follow their own map, and one being written anew is not kept, else the
      // directory would list two for the column. Other kinds go by `keep`.
      if (index ? !bit_of(content.key_index_tables, e.table) || replaced(e) : !bit_of(keep, e.table)) continue;
      entries[count] = e;
      source[count++] = -1;
    }
  }
  for (uint32_t i = 0; ok && i < collected; ++i) {
    const PendingBlob& b = pending[i];
    const uint8_t veiled = veil_on && b.veil != 0 ? 1 : 0;
    const SidecarEntry* same = nullptr;
    for (uint32_t j = 0; valid && j < dir.count && same == nullptr; ++j) {
      const SidecarEntry& e = dir.entries[j];
      // The hash is of the plain content, so the veil flag is compared separately: after the veil
      // setting changes, equal content is written again in the wanted form.
      if (e.version == 1 && e.kind == b.kind && e.table == b.table && e.column == b.column &&
          e.content_hash == b.content_hash && e.type == b.type && (e.flags & 1) == veiled) {
        same = &e;
      }
    }
    if (same != nullptr) {
      entries[count] = *same;
      source[count++] = -1;
    } else {
      entries[count] = SidecarEntry{};
      source[count++] = i;
      // An estimate of what an append adds for the block: a payload of 100 bytes counts 128 + 128
      // = 256.
      new_bytes += align64(b.payload.length) + 128;
    }
  }
  uint64_t live = 0;
  for (uint32_t i = 0; i < count; ++i) {
    live += kSidecarBlockHeadBytes + align64(source[i] < 0 ? entries[i].length : pending[source[i]].payload.length);
  }
  // With 3,000,000 live bytes the limit is 7,048,704: a file of 7,000,000 bytes takes 40,000 new
  // ones by appending, while 50,000 cause a rewrite that leaves the dead blocks behind.
  const uint64_t limit = 2 * live + 1048704;
  // A valid stored generation takes precedence over the caller's, since another process may have
  // saved in between.
  const uint64_t next_generation = (valid ? dir.generation : *generation) + 1;
  const uint32_t first_day = valid && dir.first_day != 0 ? dir.first_day : stats_today();
  bool saved = false;
  if (ok && valid && writable && dir.file_size + new_bytes <= limit) {
    Sink out{old_fd, dir.file_size};
    for (uint32_t i = 0; out.ok && i < count; ++i) {
      if (source[i] >= 0) append_blob(out, pending[source[i]], key, next_generation, veil_on, &entries[i]);
    }
    saved = out.ok && write_directory(out, entries, count, key, next_generation, first_day, budget);
  } else if (ok) {
    // A temporary file left by an interrupted save would make the exclusive creation fail.
    platform::file_remove(temporary);
    int fd = -1;
    if (platform::file_open(temporary, platform::OpenMode::create_exclusive, &fd) == 0) {
      Sink out{fd, 0};
      if (platform::file_set_mode(fd, 0600) != 0) out.ok = false;
      // Holds the header's place, so that the first block lands at 64 and not at 0, where
      // write_directory puts the header at the end.
      out.write_at(0, kZeros, 64);
      for (uint32_t i = 0; out.ok && i < count; ++i) {
        if (source[i] >= 0) {
          append_blob(out, pending[source[i]], key, next_generation, veil_on, &entries[i]);
        } else if (old_fd < 0 || !copy_blob(old_fd, out, entries[i])) {
          out.ok = false;
        }
      }
      bool written = out.ok && write_directory(out, entries, count, key, next_generation, first_day, budget);
      // The close stands left of the && so that it happens even after a failed write, and an error
      // it reports also prevents the rename.
      written = platform::file_close(fd) == 0 && written;
      // rename(2) replaces the old sidecar in one step: a reader sees the
      // old file or the new one, never none.
      saved = written && platform::file_rename(temporary, name) == 0;
      if (!saved) platform::file_remove(temporary);
    }
  }
  if (old_fd >= 0) platform::file_close(old_fd);
  if (saved) *generation = next_generation;
  sidecar_directory_free(dir);
  mem_free(entries);
  mem_free(source);
  // The blobs were constructed in raw memory and mem_free runs no destructors, so their payloads
  // are released by hand.
  for (uint32_t i = 0; i < collected; ++i) pending[i].payload.release();
  mem_free(pending);
  return saved;
}

// Retries until the lock is held on the file that bears the sidecar's name. On success `lock` owns
// the descriptor until sidecar_lock_release; on false its fd is -1.
bool sidecar_lock_take(const char* database_path, SidecarLock* lock, uint32_t timeout_ms) {
  lock->fd = -1;
  char name[kSidecarNameBytes];
  if (!name_of(database_path, kSidecarSavePathMax, ".zeq-stats", name)) return false;
  const uint64_t deadline = platform::tick_ms() + timeout_ms;
  for (;;) {
    int fd = -1;
    int error = platform::file_open(name, platform::OpenMode::read_write, &fd);
    // Two processes may both find no file. The loser of the creation gets EEXIST, which counts as
    // a retry, and can open the winner's file on the next round.
    if (error == ENOENT) {
      error = platform::file_open(name, platform::OpenMode::create_exclusive, &fd);
      if (error == 0) platform::file_set_mode(fd, 0600);
    }
    if (error == 0) {
      if (platform::file_lock(fd, kLockOffset, 1, platform::LockKind::exclusive) == 0) {
        // The lock holds only while the name still names this file: a
        // rewrite moves a new file over it.
        int probe = -1;
        platform::FileIdentity held, named;
        // Otherwise a process that opened the old file just before a rewrite could lock a file no
        // longer reachable by name while another locks the new one, and both would save.
        const bool same = platform::file_identity(fd, &held) == 0 &&
                          platform::file_open(name, platform::OpenMode::read_only, &probe) == 0 &&
                          platform::file_identity(probe, &named) == 0 && held.device == named.device &&
                          held.inode == named.inode;
        if (probe >= 0) platform::file_close(probe);
        if (same) {
          lock->fd = fd;
          return true;
        }
        platform::file_unlock(fd, kLockOffset, 1);
      }
      platform::file_close(fd);
    } else if (error != EEXIST) {
      return false;
    }
    // Tested after an attempt, so a timeout of 0 still tries once.
    if (platform::tick_ms() >= deadline) return false;
    platform::sleep_ms(2);
  }
}

// Can be called twice or on a lock that was not taken, since an fd of -1 ends it at once.
void sidecar_lock_release(SidecarLock& lock) {
  if (lock.fd < 0) return;
  platform::file_unlock(lock.fd, kLockOffset, 1);
  platform::file_close(lock.fd);
  lock.fd = -1;
}

}  // namespace zeq
