/*
 * Serves the index kinds and the index marks to a host through buffers it supplies. Each entry
 * point checks the buffer first and returns a length or count, or a negated error code. Marks are
 * read into a MarkBlock, which frees itself on every return, and are then copied into fixed
 * records or written as JSON. The two JSON bodies share finish, which turns the writer's outcome
 * into the return value.
 */
#include "stats/index_kinds.h"

#include <cstring>
#include <new>
#include <string_view>

#include "core/json_writer.h"
#include "core/memory.h"
#include "mutation/index_marks.h"
#include "stats/passports.h"

namespace zeq {
namespace {

// Errors share the return value with lengths and counts, so they are negated: invalid_argument
// comes back as -10001.
constexpr int64_t fail(ErrorCode code) { return -static_cast<int64_t>(code); }

// Folds an empty name into null, so the read below has one way to ask for every table.
const char* table_filter(const char* table) { return table != nullptr && table[0] != 0 ? table : nullptr; }

// Bounded by the array, so a text that fills its field without a NUL is read no further. The view
// points into the record and must not outlive it.
std::string_view field(const char* bytes, size_t size) { return {bytes, strnlen(bytes, size)}; }

// Owns the array; copying is deleted because two owners would free it twice.
struct MarkBlock {
  IndexMark* items = nullptr;
  MarkBlock() = default;
  MarkBlock(const MarkBlock&) = delete;
  MarkBlock& operator=(const MarkBlock&) = delete;
  ~MarkBlock() { mem_free(items); }
  // Call it once per block, as a second call would overwrite the pointer without freeing it. The
  // memory is raw, so each mark is constructed in place before the read fills it.
  bool reserve(uint32_t count) {
    items = static_cast<IndexMark*>(mem_alloc(uint64_t{count} * sizeof(IndexMark)));
    if (items == nullptr) return false;
    for (uint32_t i = 0; i < count; ++i) new (&items[i]) IndexMark{};
    return true;
  }
};

void copy_field(char* to, size_t to_size, const char* from, size_t from_size) {
  const std::string_view text = field(from, from_size);
  // Leaves room for the NUL: 63 bytes fit a 64-byte field whole, while 64 are cut to 63. Clearing
  // the target first pads the rest, so no earlier bytes of the caller's record remain.
  const size_t n = text.size() < to_size ? text.size() : to_size - 1;
  std::memset(to, 0, to_size);
  std::memcpy(to, text.data(), n);
}

// Every space ends a piece, so two spaces in a row give an empty word.
void write_words(JsonWriter& w, std::string_view words) {
  json_begin_array(w);
  // An empty text gives [] and not [""]. A space at the end still gives a last empty word: "a b "
  // becomes "a", "b", "".
  if (!words.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t space = words.find(' ', start);
      if (space == std::string_view::npos) {
        json_write_string(w, words.substr(start));
        break;
      }
      json_write_string(w, words.substr(start, space - start));
      start = space + 1;
    }
  }
  json_end_array(w);
}

void write_mark(JsonWriter& w, const IndexMark& mark) {
  json_begin_object(w);
  json_write_key(w, "table");
  json_write_string(w, field(mark.table_name, sizeof mark.table_name));
  json_write_key(w, "key");
  json_write_string(w, field(mark.key, sizeof mark.key));
  json_write_key(w, "words");
  write_words(w, field(mark.search_modes, sizeof mark.search_modes));
  const std::string_view note = field(mark.note, sizeof mark.note);
  // The note is left out when empty, so readers must not count on the member.
  if (!note.empty()) {
    json_write_key(w, "note");
    json_write_string(w, note);
  }
  json_end_object(w);
}

int64_t finish(const JsonWriter& w, char* out, int64_t capacity) {
  // Every failure of the writer is reported as buffer_too_small, whatever its own code.
  if (json_finish_into_buffer(w, out, static_cast<uint64_t>(capacity)) != ErrorCode::none) {
    return fail(ErrorCode::buffer_too_small);
  }
  return static_cast<int64_t>(w.len);
}

}  // namespace

int64_t index_kinds_json_impl(char* out, int64_t capacity) {
  if (out == nullptr || capacity < 2) return fail(ErrorCode::invalid_argument);
  JsonWriter w;
  json_writer_init_for_buffer(w, out, static_cast<uint64_t>(capacity));
  write_index_kinds_json(w);
  return finish(w, out, capacity);
}

// Returns the total, which may exceed `capacity`; only the smaller of the two is filled. A
// capacity of 0 with null entries is therefore a way to ask for the count before allocating.
int32_t index_marks_impl(DatabaseHandle& h, const char* table, IndexMarkEntry* entries, int32_t capacity) {
  if (capacity < 0 || (capacity > 0 && entries == nullptr)) {
    return static_cast<int32_t>(fail(ErrorCode::invalid_argument));
  }
  const auto room = static_cast<uint32_t>(capacity);
  MarkBlock marks;
  if (room > 0 && !marks.reserve(room)) return static_cast<int32_t>(fail(ErrorCode::out_of_memory));
  uint32_t count = 0;
  const Status status = index_marks_read(h.database, table_filter(table), marks.items, room, &count);
  if (!status.ok()) return static_cast<int32_t>(fail(status.code));
  const uint32_t filled = count < room ? count : room;
  for (uint32_t i = 0; i < filled; ++i) {
    const IndexMark& m = marks.items[i];
    IndexMarkEntry& e = entries[i];
    copy_field(e.table, sizeof e.table, m.table_name, sizeof m.table_name);
    copy_field(e.key, sizeof e.key, m.key, sizeof m.key);
    copy_field(e.words, sizeof e.words, m.search_modes, sizeof m.search_modes);
  }
  // Clamped, because a larger count would turn negative and read as an error.
  return static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count);
}

int64_t index_marks_json_impl(DatabaseHandle& h, const char* table, char* out, int64_t capacity) {
  if (out == nullptr || capacity < 2) return fail(ErrorCode::invalid_argument);
  const char* filter = table_filter(table);
  uint32_t count = 0;
  // The first read has no room and just counts, so the block can be sized; the second fills it.
  // With no marks, both the allocation and the second read are skipped.
  Status status = index_marks_read(h.database, filter, nullptr, 0, &count);
  if (!status.ok()) return fail(status.code);
  MarkBlock marks;
  uint32_t written = 0;
  if (count > 0) {
    if (!marks.reserve(count)) return fail(ErrorCode::out_of_memory);
    uint32_t again = 0;
    status = index_marks_read(h.database, filter, marks.items, count, &again);
    if (!status.ok()) return fail(status.code);
    // The second read reports its own count, so the smaller one bounds the loop to marks that both
    // exist and fit.
    written = again < count ? again : count;
  }
  JsonWriter w;
  json_writer_init_for_buffer(w, out, static_cast<uint64_t>(capacity));
  json_begin_object(w);
  json_write_key(w, "marks");
  json_begin_array(w);
  for (uint32_t i = 0; i < written; ++i) write_mark(w, marks.items[i]);
  json_end_array(w);
  json_end_object(w);
  return finish(w, out, capacity);
}

}  // namespace zeq
