/*
 * Writes sorted runs back to back into one scratch file through a shared write buffer, then reads
 * each through its own reader and merges them with a binary heap of reader indices. Each writer
 * calls prepare_run, emits its records, flushes, and then notes the run's kind and end, so
 * run_count covers finished runs. sort_runs_merge_start gives up the write buffer and loads every
 * reader's first record. sort_runs_next hands out the heap's root and moves that reader on at the
 * following call, because the row may point into its buffer. All state lives in the caller's
 * SortRuns, which sort_runs_free puts back to its defaults.
 */
#include "query/sort_runs.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "platform/file.h"
#include "storage/page_codec.h"
#include "storage/rowmap_version.h"

namespace zeq {

// The scratch file lives and dies with this process, so its records are in
// the machine's own byte order.
struct SortRunReader {
  uint64_t next = 0;  // file offset of what is not read yet
  // Bytes [next, end) are still on file and the buffer's [start, filled) are read but not passed,
  // so the run is over when both ranges are empty.
  uint64_t end = 0;
  uint8_t* buffer = nullptr;
  uint64_t capacity = 0;
  uint64_t start = 0;   // the current record in the buffer
  uint64_t length = 0;  // its bytes; 0 before the first
  uint64_t filled = 0;
  uint32_t run = 0;
  uint64_t prefix = 0;  // of keys[0], while the runs' prefixes hold
  // A compact run: its keyed records, those read so far, the current word.
  uint64_t keyed = kValueRun;
  bool cells = false;  // its records hold narrow copies
  uint64_t records = 0;
  uint64_t word = 0;
  bool none = false;
  Value keys[kSortRunKeys];
  SortRunRow row;
};

namespace {

// put and put_word measure free room against this figure, so it must stay the size prepare_run
// allocates.
constexpr uint64_t kWriteBufferBytes = uint64_t{1} << 20;
// Read-ahead of all runs together, and its bounds for one run.
constexpr uint64_t kMergeReadBytes = uint64_t{8} << 20;
constexpr uint64_t kLeastReadBytes = uint64_t{16} << 10;
constexpr uint64_t kMostReadBytes = uint64_t{1} << 20;

constexpr int kNoSpace = 28;   // ENOSPC
constexpr int kNoQuota = 122;  // EDQUOT

// Value tags: the kind, whether a data word follows, whether the bytes of a
// text follow (its length is the payload).
constexpr uint8_t kTagData = 0x80;
constexpr uint8_t kTagBytes = 0x40;
// Six bits for the kind: a ValueKind above 63 would run into the two flags.
constexpr uint8_t kTagKind = 0x3F;

// length, payload, then the keys and a copy flag.
constexpr uint64_t kRecordHead = 4 + 8;
// Page, slot, width and head index, packed without padding; put_record writes them and
// decode_record reads them in this order, so the three change together.
constexpr uint64_t kCopyBytes = 4 + 2 + 4 + 4;

// `what` ends the message's sentence, so callers pass a participle such as "written", "read" or
// "made".
Status file_failure(int error, const char* what) {
  const ErrorCode code = error == kNoSpace || error == kNoQuota ? ErrorCode::disk_full : ErrorCode::io_error;
  // The failure starts here: a stale code of the thread must not keep its text.
  set_thread_last_error(code, "the sort's scratch file could not be %s: %s", what, std::strerror(error));
  return status_of(code);
}

// For reads that report no error yet come up short, and for records whose lengths do not add up.
Status damaged_run() {
  set_thread_last_error(ErrorCode::io_error, "the sort's scratch file read back shorter or other than it was written");
  return status_of(ErrorCode::io_error);
}

// Asked both when a value is measured and when it is written, so the two agree. An empty text, or
// one without a byte pointer, is stored as tag and payload alone.
bool text_bytes_follow(const Value& v) {
  return v.kind == ValueKind::text && v.payload != 0 && value_bytes(v) != nullptr;
}

// Must match put_value byte for byte: the record's length goes out before its values, and
// decode_record refuses a record whose fields do not end exactly there. A none takes 1 byte, a
// text of 5 bytes 1 + 8 + 5 = 14, a number 9, or 17 when its data word is not zero.
uint64_t value_bytes_needed(const Value& v) {
  if (v.kind == ValueKind::none) return 1;
  if (text_bytes_follow(v)) return 1 + 8 + v.payload;
  if (value_has_bytes(v.kind)) return 1 + 8;  // a blob key orders as equal: its bytes are never read
  return 1 + 8 + (v.data != 0 ? 8 : 0);
}

// file_bytes already counts what is buffered, so the buffer belongs at file_bytes - out_used: with
// 1,500,000 counted and 451,424 buffered, it is written at 1,048,576. With nothing buffered no
// file is touched, so the call also works before any run exists.
Status flush_out(SortRuns* r) {
  if (r->out_used == 0) return Status{};
  uint64_t done = 0;
  const int error = platform::file_pwrite(r->fd, r->file_bytes - r->out_used, r->out, r->out_used, &done);
  if (error != 0) return file_failure(error, "written");
  r->out_used = 0;
  return Status{};
}

// Splits bytes over as many buffers as they need: with 10 bytes free and n = 25, it copies 10,
// flushes, then copies 15. A buffer filled exactly stays until more bytes come.
Status put(SortRuns* r, const void* bytes, uint64_t n) {
  const uint8_t* from = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    // Flushing comes before the part is measured: a full buffer would give a part of 0 and the
    // loop would not end.
    if (r->out_used == kWriteBufferBytes) {
      const Status s = flush_out(r);
      if (!s.ok()) return s;
    }
    uint64_t part = kWriteBufferBytes - r->out_used;
    if (part > n) part = n;
    std::memcpy(r->out + r->out_used, from, part);
    r->out_used += part;
    r->file_bytes += part;
    from += part;
    n -= part;
  }
  return Status{};
}

// The width of T is the field's width on file, so the type a caller passes is part of the record's
// format. A word that would cross the buffer's end is split by put rather than padded.
template <typename T>
Status put_word(SortRuns* r, T word) {
  if (r->out_used + sizeof(T) <= kWriteBufferBytes) {
    std::memcpy(r->out + r->out_used, &word, sizeof(T));
    r->out_used += sizeof(T);
    r->file_bytes += sizeof(T);
    return Status{};
  }
  return put(r, &word, sizeof(T));
}

Status put_value(SortRuns* r, const Value& v) {
  uint8_t tag = static_cast<uint8_t>(v.kind);
  if (v.kind == ValueKind::none) return put_word(r, tag);
  const bool bytes = text_bytes_follow(v);
  // A zero data word is left out and its flag stays clear; decode_record then leaves the data of a
  // fresh Value as it is.
  const bool data = !value_has_bytes(v.kind) && v.data != 0;
  if (bytes) tag |= kTagBytes;
  if (data) tag |= kTagData;
  Status s = put_word(r, tag);
  if (s.ok()) s = put_word(r, v.payload);
  if (s.ok() && data) s = put_word(r, v.data);
  if (s.ok() && bytes) s = put(r, value_bytes(v), v.payload);
  return s;
}

// One record: the row's keys and payload, and the copy `index` of images
// when there is one. head_base: where this run's page heads start among the
// runs' heads.
Status put_record(SortRuns* r, const Value* keys, uint32_t key_count, uint64_t payload, uint32_t index,
                  const RowImages* images, uint32_t head_base) {
  const uint8_t* head = nullptr;
  const uint8_t* row = nullptr;
  RowImageEntry entry;
  const bool copied = images != nullptr && row_images_entry(images, index, &head, &row, &entry);
  // The length counts its own 4 bytes. One number key with no data word and no copy gives 12 + 1 +
  // 9 = 22; a copied row 40 bytes wide adds 14 + 40, for 76.
  uint64_t length = kRecordHead + 1 + (copied ? kCopyBytes + entry.width : 0);
  for (uint32_t k = 0; k < key_count; ++k) length += value_bytes_needed(keys[k]);
  // The length field has 32 bits; a longer record is refused here, before any byte of it is
  // written.
  if (length > 0xFFFFFFFFu) return status_of(ErrorCode::out_of_memory);
  Status s = put_word(r, static_cast<uint32_t>(length));
  if (s.ok()) s = put_word(r, payload);
  for (uint32_t k = 0; s.ok() && k < key_count; ++k) s = put_value(r, keys[k]);
  if (s.ok()) s = put_word(r, static_cast<uint8_t>(copied ? 1 : 0));
  if (!s.ok() || !copied) return s;
  s = put_word(r, entry.page);
  if (s.ok()) s = put_word(r, entry.slot);
  if (s.ok()) s = put_word(r, entry.width);
  (void)head;
  // entry.head counts within this run's images; the sum is its place among all runs' heads. With
  // 120 heads kept before this run, its head 3 is stored as 123.
  if (s.ok()) s = put_word(r, head_base + entry.head);
  if (s.ok()) s = put(r, row, entry.width);
  return s;
}

// Copies the word out because fields lie at any alignment. It checks no bounds: callers make sure
// first that the bytes are within the record.
template <typename T>
T take_word(const uint8_t* at, uint64_t* pos) {
  T word;
  std::memcpy(&word, at + *pos, sizeof(T));
  *pos += sizeof(T);
  return word;
}

// Reads the current record's fields; false when they do not fit its length.
bool decode_record(SortRunReader& d, uint16_t key_count, const SortRuns& r) {
  const uint8_t* at = d.buffer + d.start;
  const uint64_t length = d.length;
  // Skips the length word, which advance has read already.
  uint64_t pos = 4;
  // The least a record can hold: its head, one tag per key and the copy flag. This also covers the
  // payload read that follows.
  if (length < kRecordHead + 1 + key_count) return false;
  d.row.payload = take_word<uint64_t>(at, &pos);
  for (uint16_t k = 0; k < key_count; ++k) {
    if (pos + 1 > length) return false;
    const uint8_t tag = take_word<uint8_t>(at, &pos);
    Value v;
    v.kind = static_cast<ValueKind>(tag & kTagKind);
    if (v.kind != ValueKind::none) {
      if (pos + 8 > length) return false;
      v.payload = take_word<uint64_t>(at, &pos);
      if ((tag & kTagData) != 0) {
        if (pos + 8 > length) return false;
        v.data = take_word<uint64_t>(at, &pos);
      }
      if ((tag & kTagBytes) != 0) {
        // Compared with what is left, not added to pos, so that a huge length cannot wrap around
        // and pass.
        if (v.payload > length - pos) return false;
        value_set_bytes(v, at + pos);
        pos += v.payload;
      }
    }
    d.keys[k] = v;
  }
  if (pos + 1 > length) return false;
  d.row.copied = take_word<uint8_t>(at, &pos) != 0;
  if (d.row.copied) {
    if (pos + kCopyBytes > length) return false;
    d.row.entry = RowImageEntry{};
    d.row.entry.page = take_word<uint32_t>(at, &pos);
    d.row.entry.slot = take_word<uint16_t>(at, &pos);
    d.row.entry.width = take_word<uint32_t>(at, &pos);
    const uint32_t head = take_word<uint32_t>(at, &pos);
    // The index becomes an address in r.heads, so it must be below the heads kept.
    if (head >= r.head_count) return false;
    d.row.head = r.heads + uint64_t{head} * kPageHeadBytes;
    // The copy must fill the rest of the record exactly, and its slot must lie inside a page when
    // rows of this width follow the page head.
    if (d.row.entry.width != length - pos ||
        kPageHeadBytes + (uint64_t{d.row.entry.slot} + 1) * d.row.entry.width > kPageBytes) {
      return false;
    }
    d.row.row = at + pos;
    pos += d.row.entry.width;
  }
  // Leftover bytes count as damage too, not just missing ones.
  return pos == length;
}

// Keeps `need` bytes from the current record's start in the buffer.
Status fill_reader(SortRunReader& d, int fd, uint64_t need) {
  // Moves the unread tail to the front so that a record lies in one piece. Pointers into the
  // buffer from the previous record end here, which is why advance steps past that record first.
  if (d.start > 0) {
    std::memmove(d.buffer, d.buffer + d.start, d.filled - d.start);
    d.filled -= d.start;
    d.start = 0;
  }
  // A record larger than the run's share of read-ahead, such as one with a long text key, grows
  // the buffer to its size, and the buffer keeps it.
  if (need > d.capacity) {
    void* grown = mem_realloc(d.buffer, need);
    if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
    d.buffer = static_cast<uint8_t*>(grown);
    d.capacity = need;
  }
  // Reads as much as the buffer takes, not just `need`, but stops at the run's end, where the next
  // run's records begin.
  uint64_t want = d.capacity - d.filled;
  if (want > d.end - d.next) want = d.end - d.next;
  if (want > 0) {
    uint64_t done = 0;
    const int error = platform::file_pread(fd, d.next, d.buffer + d.filled, want, &done);
    if (error != 0) return file_failure(error, "read");
    if (done != want) return damaged_run();
    d.filled += want;
    d.next += want;
  }
  // Still short after reading up to the run's end: the run stops in the middle of a record.
  return d.filled >= need ? Status{} : damaged_run();
}

// Readers above find the row through the row map: ask for its entry now.
void prefetch_row(const SortRuns& r, uint64_t payload) {
  // start_merge in the sort stage leaves the row map null when rows are not bound above or narrow
  // copies serve them.
  if (r.rowmap == nullptr) return;
  const RowMapEntry* entry = rowmap_get(*r.rowmap, payload);
  if (entry != nullptr) __builtin_prefetch(entry);
}

Status advance_compact(SortRunReader& d, SortRuns& r, bool* more);
Status after_record(SortRunReader& d, SortRuns& r, bool* more);

// Moves the reader to its next record; *more false at the end of its run.
Status advance(SortRunReader& d, SortRuns& r, bool* more) {
  const int fd = r.fd;
  const uint16_t key_count = r.key_count;
  // Steps over the record decoded last. Before the first record the length is 0, so the start
  // stays put.
  d.start += d.length;
  d.length = 0;
  *more = false;
  if (d.start == d.filled && d.next == d.end) return Status{};
  if (d.keyed != kValueRun) return advance_compact(d, r, more);
  // The buffer may end inside the length word itself, so its 4 bytes are secured before the whole
  // record is.
  if (d.filled - d.start < 4) {
    const Status s = fill_reader(d, fd, 4);
    if (!s.ok()) return s;
  }
  uint32_t length = 0;
  std::memcpy(&length, d.buffer + d.start, 4);
  if (length < kRecordHead) return damaged_run();
  if (d.filled - d.start < length) {
    const Status s = fill_reader(d, fd, length);
    if (!s.ok()) return s;
  }
  d.length = length;
  if (!decode_record(d, key_count, r)) return damaged_run();
  return after_record(d, r, more);
}

// Moves a compact run's reader to its next record: a word and a payload.
Status advance_compact(SortRunReader& d, SortRuns& r, bool* more) {
  // cell_bytes is one figure for all runs, so every run of narrow copies in a merge must have
  // records of the same size.
  const uint64_t record = d.cells ? 8 + uint64_t{r.cell_bytes} : 16;
  if (d.filled - d.start < record) {
    const Status s = fill_reader(d, r.fd, record);
    if (!s.ok()) return s;
  }
  d.length = record;
  std::memcpy(&d.word, d.buffer + d.start, 8);
  if (d.cells) {
    d.row.cells = d.buffer + d.start + 8;
    d.row.payload = cell_record_payload(d.row.cells);
  } else {
    std::memcpy(&d.row.payload, d.buffer + d.start + 8, 8);
  }
  d.row.copied = false;
  // Position alone tells a none: with keyed = 3, records 0 to 2 have keys and those from 3 on have
  // none. Their word is a filler 0, which is also a possible key word.
  d.none = d.records >= d.keyed;
  ++d.records;
  // reader_after compares words when all runs are compact, so neither a Value nor a prefix is
  // made.
  if (r.all_compact) {
    prefetch_row(r, d.row.payload);
    *more = true;
    return Status{};
  }
  // Descending words were stored complemented so that they sort ascending; a second complement
  // gives back the image.
  const uint64_t image = r.compact_descending ? ~d.word : d.word;
  d.keys[0] = d.none ? Value{} : sort_key_value(r.compact_kind, image);
  return after_record(d, r, more);
}

Status after_record(SortRunReader& d, SortRuns& r, bool* more) {
  if (r.prefixes) {
    const Value& first = d.keys[0];
    // Read before prefix_kind is updated, so the first key that is not none passes the kind check
    // below. Nones neither set the kind nor break it.
    const ValueKind kind = static_cast<ValueKind>(r.prefix_kind);
    if (first.kind != ValueKind::none && kind == ValueKind::none) r.prefix_kind = static_cast<uint8_t>(first.kind);
    const bool same = first.kind == ValueKind::none || kind == ValueKind::none || first.kind == kind;
    if (!same || !sort_key_prefix(first, r.specs[0], &d.prefix)) r.prefixes = false;
  }
  prefetch_row(r, d.row.payload);
  *more = true;
  return Status{};
}

// Whether reader a's record goes after reader b's: keys, then run order.
bool reader_after(const SortRuns& r, uint32_t a, uint32_t b) {
  const SortRunReader& x = r.readers[a];
  const SortRunReader& y = r.readers[b];
  if (r.all_compact) {
    // Nones go last in either direction. Words already carry the direction: descending, 7 comes
    // before 3 because ~7 is less than ~3.
    if (x.none != y.none) return x.none;
    if (!x.none && x.word != y.word) return x.word > y.word;
    return x.run > y.run;
  }
  if (r.prefixes && x.prefix != y.prefix) return x.prefix > y.prefix;
  const int c = compare_sort_key_values(x.keys, y.keys, r.key_count, r.specs);
  // Equal keys fall back to the run number, so no two readers tie and earlier runs come out first.
  return c != 0 ? c > 0 : x.run > y.run;
}

// Restores the heap below `at`, given that both subtrees are in order. The moving reader is held
// aside and written once, where it comes to rest.
void sift_down(SortRuns& r, uint32_t at) {
  const uint32_t moving = r.heap[at];
  for (;;) {
    const uint32_t l = at * 2 + 1;
    if (l >= r.heap_count) break;
    uint32_t best = l;
    if (l + 1 < r.heap_count && reader_after(r, r.heap[l], r.heap[l + 1])) best = l + 1;
    if (!reader_after(r, moving, r.heap[best])) break;
    r.heap[at] = r.heap[best];
    at = best;
  }
  r.heap[at] = moving;
}

}  // namespace

namespace {

// The scratch file, the write buffer and room for one more run.
Status prepare_run(SortRuns* r) {
  // Each resource is made when it is absent, so every writer can call this at its start.
  if (r->fd < 0) {
    const int error = platform::file_open_scratch(&r->fd);
    if (error != 0) {
      r->fd = -1;
      return file_failure(error, "made");
    }
  }
  if (r->out == nullptr) {
    r->out = static_cast<uint8_t*>(mem_alloc(kWriteBufferBytes));
    if (r->out == nullptr) return status_of(ErrorCode::out_of_memory);
  }
  if (r->run_count == r->run_capacity) {
    const uint32_t grown = r->run_capacity == 0 ? 16 : r->run_capacity * 2;
    void* ends = mem_realloc(r->run_ends, uint64_t{grown} * sizeof(uint64_t));
    if (ends == nullptr) return status_of(ErrorCode::out_of_memory);
    r->run_ends = static_cast<uint64_t*>(ends);
    void* keyed = mem_realloc(r->run_keyed, uint64_t{grown} * sizeof(uint64_t));
    if (keyed == nullptr) return status_of(ErrorCode::out_of_memory);
    r->run_keyed = static_cast<uint64_t*>(keyed);
    // Raised after both arrays have grown: if the second is refused, the old capacity still holds
    // for both.
    r->run_capacity = grown;
  }
  return Status{};
}

// Keeps the page heads of the run's copies beside the other runs'; *base:
// where they start.
Status keep_heads(SortRuns* r, const RowImages* images, uint32_t* base) {
  *base = r->head_count;
  if (images != nullptr && images->head_count > 0) {
    const uint64_t need = uint64_t{r->head_count} + images->head_count;
    if (need > 0xFFFFFFFFu) return status_of(ErrorCode::out_of_memory);
    if (need > r->head_capacity) {
      // Doubles, or takes the need when that is more: from 64 with 60 kept, 10 more heads give
      // 128, and 100 more give 160.
      uint64_t grown = r->head_capacity == 0 ? 64 : uint64_t{r->head_capacity} * 2;
      if (grown < need) grown = need;
      if (grown > 0xFFFFFFFFu) grown = 0xFFFFFFFFu;
      // The block may move. Addresses into it are taken by decode_record during the merge, so runs
      // must not be added once the merge has begun.
      void* heads = mem_realloc(r->heads, grown * kPageHeadBytes);
      if (heads == nullptr) return status_of(ErrorCode::out_of_memory);
      r->heads = static_cast<uint8_t*>(heads);
      r->head_capacity = static_cast<uint32_t>(grown);
    }
    std::memcpy(r->heads + uint64_t{r->head_count} * kPageHeadBytes, images->heads,
                uint64_t{images->head_count} * kPageHeadBytes);
    r->head_count = static_cast<uint32_t>(need);
  }
  return Status{};
}

}  // namespace

Status sort_runs_write_compact(SortRuns* r, const SortEntry* sorted, uint64_t keyed, const uint64_t* nones,
                               uint64_t none_count) {
  const Status ready = prepare_run(r);
  if (!ready.ok()) return ready;
  Status s;
  for (uint64_t i = 0; s.ok() && i < keyed; ++i) {
    s = put_word(r, sorted[i].key);
    if (s.ok()) s = put_word(r, sorted[i].ref);
  }
  for (uint64_t i = 0; s.ok() && i < none_count; ++i) {
    s = put_word(r, uint64_t{0});
    if (s.ok()) s = put_word(r, nones[i]);
  }
  if (s.ok()) s = flush_out(r);
  if (!s.ok()) return s;
  // The keyed count is what separates the nones' filler words from real ones at the merge.
  r->run_keyed[r->run_count] = keyed;
  r->run_ends[r->run_count++] = r->file_bytes;
  return Status{};
}

Status sort_runs_write_cells(SortRuns* r, const SortEntry* sorted, uint64_t keyed, const SortEntry* nones,
                             uint64_t none_count, const CellCopies& cells) {
  const Status ready = prepare_run(r);
  if (!ready.ok()) return ready;
  r->cell_bytes = cells.record_bytes;
  constexpr uint64_t kFar = 16;
  Status s;
  for (uint64_t i = 0; s.ok() && i < keyed + none_count; ++i) {
    const uint64_t ahead = i + kFar;
    if (ahead < keyed + none_count) {
      // One index runs over both arrays: with keyed = 20 and i = 6, the row 16 ahead is nones[2].
      cell_copies_prefetch(cells, ahead < keyed ? sorted[ahead].ref : nones[ahead - keyed].ref);
    }
    const bool none = i >= keyed;
    s = put_word(r, none ? uint64_t{0} : sorted[i].key);
    // No separate payload is written; the merge takes it out of the copy's record with
    // cell_record_payload.
    if (s.ok()) s = put(r, cell_copies_record(cells, none ? nones[i - keyed].ref : sorted[i].ref), cells.record_bytes);
  }
  if (s.ok()) s = flush_out(r);
  if (!s.ok()) return s;
  r->run_keyed[r->run_count] = keyed | kCellRun;
  r->run_ends[r->run_count++] = r->file_bytes;
  return Status{};
}

Status sort_runs_write_copied_words(SortRuns* r, const SortEntry* sorted, uint64_t keyed, const SortEntry* nones,
                                    uint64_t none_count, const uint64_t* payloads, const RowImages& images) {
  const Status ready = prepare_run(r);
  if (!ready.ok()) return ready;
  uint32_t head_base = 0;
  // The heads go first, since each record stores its head's index counted from head_base.
  const Status kept = keep_heads(r, &images, &head_base);
  if (!kept.ok()) return kept;
  constexpr uint64_t kFar = 16;
  constexpr uint64_t kNear = 8;
  for (uint64_t i = 0; i < keyed + none_count; ++i) {
    const bool none = i >= keyed;
    const uint64_t at = none ? nones[i - keyed].ref : sorted[i].ref;
    if (i + kFar < keyed) row_images_prefetch(&images, static_cast<uint32_t>(sorted[i + kFar].ref), true);
    if (i + kNear < keyed) row_images_prefetch(&images, static_cast<uint32_t>(sorted[i + kNear].ref), false);
    Value key;
    // put_record stores values, so the word is turned back into its key, with the complement
    // undone for a descending sort.
    if (!none) key = sort_key_value(r->compact_kind, r->compact_descending ? ~sorted[i].key : sorted[i].key);
    const Status s = put_record(r, &key, 1, payloads[at], static_cast<uint32_t>(at), &images, head_base);
    if (!s.ok()) return s;
  }
  const Status s = flush_out(r);
  if (!s.ok()) return s;
  // Marked as values although it came from words; a single such run makes the whole merge compare
  // keys instead of words.
  r->run_keyed[r->run_count] = kValueRun;
  r->run_ends[r->run_count++] = r->file_bytes;
  return Status{};
}

Status sort_runs_write(SortRuns* r, const SortKeyBuffer& b, const RowImages* images) {
  const Status ready = prepare_run(r);
  if (!ready.ok()) return ready;
  uint32_t head_base = 0;
  const Status kept = keep_heads(r, images, &head_base);
  if (!kept.ok()) return kept;
  // The rows go out in key order, not the order they were copied in: ask
  // the memory ahead for their keys and copy records, then for the copies.
  constexpr uint32_t kFar = 16;
  constexpr uint32_t kNear = 8;
  for (uint32_t i = 0; i < b.row_count; ++i) {
    if (i + kFar < b.row_count) {
      const uint32_t far = b.order[i + kFar];
      __builtin_prefetch(b.keys + uint64_t{far} * b.keys_per_row);
      __builtin_prefetch(&b.payloads[far]);
      if (images != nullptr) row_images_prefetch(images, far, true);
    }
    if (images != nullptr && i + kNear < b.row_count) row_images_prefetch(images, b.order[i + kNear], false);
    // order maps the place in the output to the row's arrival, which indexes the keys, the
    // payloads and the copies alike.
    const uint32_t at = b.order[i];
    const Status s = put_record(r, b.keys + uint64_t{at} * b.keys_per_row, b.keys_per_row, b.payloads[at], at, images,
                                head_base);
    if (!s.ok()) return s;
  }
  const Status s = flush_out(r);
  if (!s.ok()) return s;
  r->run_keyed[r->run_count] = kValueRun;
  r->run_ends[r->run_count++] = r->file_bytes;
  return Status{};
}

Status sort_runs_merge_start(SortRuns* r, uint16_t key_count, const SortKeySpec* specs) {
  const Status flushed = flush_out(r);
  if (!flushed.ok()) return flushed;
  // The write buffer goes back before the readers take their memory.
  mem_free(r->out);
  r->out = nullptr;
  r->key_count = key_count;
  r->specs = specs;
  r->prefixes = key_count > 0;
  r->prefix_kind = static_cast<uint8_t>(ValueKind::none);
  // Compact words stand for one key alone, and a single run of values rules out comparing by
  // words.
  r->all_compact = key_count == 1;
  for (uint32_t i = 0; i < r->run_count; ++i) r->all_compact = r->all_compact && r->run_keyed[i] != kValueRun;
  if (r->run_count == 0) return Status{};
  r->readers = static_cast<SortRunReader*>(mem_alloc(uint64_t{r->run_count} * sizeof(SortRunReader)));
  if (r->readers == nullptr) return status_of(ErrorCode::out_of_memory);
  // All readers are constructed before the next step that can fail, because sort_runs_free looks
  // at the buffer of every one of them.
  for (uint32_t i = 0; i < r->run_count; ++i) new (&r->readers[i]) SortRunReader();
  r->heap = static_cast<uint32_t*>(mem_alloc(uint64_t{r->run_count} * sizeof(uint32_t)));
  if (r->heap == nullptr) return status_of(ErrorCode::out_of_memory);
  // With 4 runs the share is 2 MiB, cut to 1 MiB; with 100 it is 83,886 bytes; with 1,000 it would
  // be 8,388 and is raised to 16 KiB, so many runs together take more than 8 MiB.
  uint64_t share = kMergeReadBytes / r->run_count;
  if (share < kLeastReadBytes) share = kLeastReadBytes;
  if (share > kMostReadBytes) share = kMostReadBytes;
  for (uint32_t i = 0; i < r->run_count; ++i) {
    SortRunReader& d = r->readers[i];
    d.run = i;
    d.keyed = r->run_keyed[i] == kValueRun ? kValueRun : r->run_keyed[i] & ~kCellRun;
    // kValueRun has every bit set, kCellRun's included, so it is ruled out before the mark is
    // tested.
    d.cells = r->run_keyed[i] != kValueRun && (r->run_keyed[i] & kCellRun) != 0;
    d.next = i == 0 ? 0 : r->run_ends[i - 1];
    d.end = r->run_ends[i];
    d.capacity = share < d.end - d.next ? share : d.end - d.next;
    // Room for a length word even when the run is empty.
    if (d.capacity < 4) d.capacity = 4;
    d.buffer = static_cast<uint8_t*>(mem_alloc(d.capacity));
    if (d.buffer == nullptr) return status_of(ErrorCode::out_of_memory);
    bool more = false;
    const Status s = advance(d, *r, &more);
    if (!s.ok()) return s;
    // An empty run has no record to offer and stays out of the heap.
    if (more) r->heap[r->heap_count++] = i;
  }
  // Builds the heap from the last parent up to the root: with 5 readers it sifts positions 1 and
  // 0.
  for (uint32_t at = r->heap_count / 2; at-- > 0;) sift_down(*r, at);
  return Status{};
}

// Both the end and a failure return false, and the end leaves *status alone, so the caller must
// pass one that starts out ok.
bool sort_runs_next(SortRuns* r, SortRunRow* row, Status* status) {
  if (r->taken != 0xFFFFFFFF) {
    // The record handed out last is done with: its run moves on.
    SortRunReader& d = r->readers[r->taken];
    r->taken = 0xFFFFFFFF;
    bool more = false;
    const Status s = advance(d, *r, &more);
    if (!s.ok()) {
      *status = s;
      return false;
    }
    // A finished run gives its root place to the last heap entry; when it was the only one, the
    // heap becomes empty and there is nothing to sift.
    if (!more) r->heap[0] = r->heap[--r->heap_count];
    if (r->heap_count > 0) sift_down(*r, 0);
  }
  if (r->heap_count == 0) return false;
  // The reader stays at the root while its row is out, so the next call can advance it and sift
  // from position 0.
  r->taken = r->heap[0];
  *row = r->readers[r->taken].row;
  return true;
}

// Works from any stage, a merge that failed while opening included. Resetting the struct at the
// end clears fd and the pointers, so a second call does not close or free them again.
void sort_runs_free(SortRuns* r) {
  if (r->fd >= 0) (void)platform::file_close(r->fd);
  for (uint32_t i = 0; r->readers != nullptr && i < r->run_count; ++i) mem_free(r->readers[i].buffer);
  mem_free(r->readers);
  mem_free(r->heap);
  mem_free(r->out);
  mem_free(r->run_ends);
  mem_free(r->run_keyed);
  mem_free(r->heads);
  *r = SortRuns{};
}

}  // namespace zeq
