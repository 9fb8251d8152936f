/*
 * Carries out watch/create, watch/drop and watch/list against two stores that must agree: the rows
 * of _watches and the in-memory entries behind the database's commit hook. Create builds one
 * compiled entry during its checks, writes the row and then hands the entry to the registry; drop
 * deletes the row first and the entry after it. List walks the rows and uses the registry to tell
 * which watches are usable. When the index by table cannot be rebuilt after a change, the
 * statement still succeeds and reload_due is set on the hook.
 */
#include "watch/watch_statements.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "platform/clock.h"
#include "storage/page_codec.h"
#include "systables/views_queries.h"
#include "systables/watches_table.h"
#include "table/row_access.h"
#include "text/bounded_text.h"
#include "watch/capture_index.h"
#include "watch/watch_condition.h"
#include "watch/watch_registry.h"

namespace zeq {
namespace {

// Bounds the condition in bytes and also sizes the local copy of the columns text in
// watch_create_exec, so changing it moves both.
constexpr uint32_t kConditionMaxBytes = 1024;
constexpr uint32_t kEventTypesBytes = 64;

// The code and message on the thread and the handle; answers -code.
__attribute__((format(printf, 3, 4))) int32_t fail(DatabaseHandle& handle, ErrorCode code, const char* format, ...) {
  // Longer messages are cut at 255 bytes. The finished text is passed on through "%s", so a
  // percent sign in a name or condition is not read as a format again.
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  set_thread_last_error(code, "%s", message);
  return store_error(&handle, code, "%s", message);
}

// A code without a message of its own: the catalogue's text stays.
int32_t fail_code(DatabaseHandle& handle, ErrorCode code) {
  // The thread's message is used only when it belongs to this very code; otherwise the text of
  // some earlier failure would be reported with the new code.
  const ThreadLastError& last = thread_last_error();
  if (last.code == static_cast<uint32_t>(code) && last.message[0] != '\0') {
    return store_error(&handle, code, "%s", last.message);
  }
  return store_error(&handle, code, nullptr);
}

// One page of working memory for row reads, released at the end of the scope. The allocation may
// fail, so bytes is tested before use, and a copy of this struct would free the same page twice.
struct Scratch {
  uint8_t* bytes = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  ~Scratch() { mem_free(bytes); }
};

// The system table of that name with its cached row map; none when missing.
struct SystemTableAt {
  uint16_t id = 0;
  TableRowMap* rowmap = nullptr;
  const TableRecord* table = nullptr;
};

// An empty answer covers three cases: no table of that name, a table that is not of the system
// kind, and a row map that could not be obtained. Callers test rowmap, which is set whenever id
// and table are.
SystemTableAt find_system_table(Database& db, const char* name) {
  const TableRecord* t = schema_table_by_name(db.schema, name);
  if (t == nullptr || t->kind != kTableKindSystem) return {};
  Outcome<TableRowMap*> rowmap = database_rowmap(db, t->id);
  if (!rowmap.status.ok() || rowmap.value == nullptr) return {};
  return {t->id, rowmap.value, t};
}

// Does not look at the table's kind. Its caller passes a name that went through
// normalize_watch_name, which cannot begin with '_'. The answer points into the schema's own
// array.
const TableRecord* find_user_table(const Schema& schema, const char* name) {
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    const TableRecord& t = schema.tables[i];
    if (name_equal(t.name, name)) return &t;
  }
  return nullptr;
}

// Counts registry entries, disabled ones included, rather than rows of _watches. Without a hook
// the answer is 0.
uint32_t watches_on_table(const CommitHook* hook, uint16_t table_id) {
  uint32_t n = 0;
  for (uint32_t k = 0; hook != nullptr && k < hook->entry_count; ++k) n += hook->entries[k].table_id == table_id;
  return n;
}

// Compares byte for byte, so the name must be spelled as the entry holds it.
const WatchEntry* entry_named(const CommitHook* hook, const char* name) {
  for (uint32_t k = 0; hook != nullptr && k < hook->entry_count; ++k) {
    if (std::strcmp(hook->entries[k].name, name) == 0) return &hook->entries[k];
  }
  return nullptr;
}

// Appends to a line of at most kWatchListLineBytes - 1 bytes; pieces stop
// once the line is full.
struct Line {
  char* text;
  // Bytes written so far without the terminating zero; stays at or below kWatchListLineBytes - 1.
  uint32_t used = 0;
  __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
    if (used + 1 >= kWatchListLineBytes) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text + used, kWatchListLineBytes - used, format, args);
    va_end(args);
    // vsnprintf answers the length the piece would have had, so the sum is clamped. With used at
    // 2400, a piece of 100 bytes has room for 31, used becomes 2431 rather than 2500, and the next
    // add returns at once.
    if (n > 0) used = std::min<uint32_t>(used + static_cast<uint32_t>(n), kWatchListLineBytes - 1);
  }
};

// Stored text with its control bytes escaped, so that it cannot end the
// line it stands on.
void add_escaped(Line& line, const char* bytes, size_t length) {
  // Room for four output bytes per input byte of a 64-byte piece, plus the zero. A text of 150
  // bytes goes through in pieces of 64, 64 and 22.
  char escaped[4 * 64 + 1];
  while (length > 0) {
    const size_t take = length < 64 ? length : 64;
    const size_t n = escape_control_bytes(bytes, take, escaped);
    escaped[n] = '\0';
    line.add("%s", escaped);
    bytes += take;
    length -= take;
  }
}

// The precision of %.*s must be an int; with it the cell's bytes need no terminating zero.
int span_int(const CellSpan& span) { return static_cast<int>(span.length); }
const char* span_chars(const CellSpan& span) { return reinterpret_cast<const char*>(span.data); }

// Writes the watch as a statement that can be read back. For a watch that is not loaded, with
// comment set, columns total and limit 10, the line is: ; watch/create paid [from orders where
// [status = "paid"]] [columns: total  limit: 10] ; (invalid: not loaded). Without comment the
// condition and columns are written as stored, and the reason still follows.
void build_line(Line& line, const WatchRow& row, const char* invalid, bool comment) {
  // A commented-out watch must stay on its one line, a condition written
  // over several lines included.
  const bool commented = comment && invalid != nullptr;
  if (commented) line.add("; ");
  if (row.condition.length > 0 && commented) {
    line.add("watch/create %s [from %s where [", row.name, row.base_table);
    add_escaped(line, span_chars(row.condition), row.condition.length);
    line.add("]]");
  } else if (row.condition.length > 0) {
    line.add("watch/create %s [from %s where [%.*s]]", row.name, row.base_table, span_int(row.condition),
             span_chars(row.condition));
  } else {
    line.add("watch/create %s [from %s]", row.name, row.base_table);
  }
  if (row.event_types.length > 0 || row.columns.length > 0 || row.mass_limit > 0) {
    // Empty before the first option and two blanks after it, so whichever options are present are
    // separated without a leading gap.
    const char* gap = "";
    line.add(" [");
    if (row.event_types.length > 0) {
      line.add("on: %.*s", span_int(row.event_types), span_chars(row.event_types));
      gap = "  ";
    }
    if (row.columns.length > 0 && commented) {
      line.add("%scolumns: ", gap);
      add_escaped(line, span_chars(row.columns), row.columns.length);
      gap = "  ";
    } else if (row.columns.length > 0) {
      line.add("%scolumns: %.*s", gap, span_int(row.columns), span_chars(row.columns));
      gap = "  ";
    }
    if (row.mass_limit > 0) line.add("%slimit: %llu", gap, static_cast<unsigned long long>(row.mass_limit));
    line.add("]");
  }
  // Note and reason stand behind a semicolon and are escaped in either mode: a line feed in them
  // would end the comment and leave the rest as statement text.
  if (row.note.length > 0 || invalid != nullptr) {
    line.add(" ;");
    if (row.note.length > 0) {
      line.add(" ");
      add_escaped(line, span_chars(row.note), row.note.length);
    }
    if (invalid != nullptr) {
      line.add(" (invalid: ");
      add_escaped(line, invalid, std::strlen(invalid));
      line.add(")");
    }
  }
}

}  // namespace

// Turns "Paid Orders" into "paid_orders" and refuses "2024" for want of a letter. On false, out
// may still hold the part converted so far ("ab$" leaves "ab"), so use it only on true. Since out
// is cleared first, text must not overlap it.
bool normalize_watch_name(const char* text, char out[kWatchNameBytes]) {
  std::memset(out, 0, kWatchNameBytes);
  if (text == nullptr) return false;
  const size_t n = std::strlen(text);
  // Leaves the last byte of out at the zero written above, which ends the name.
  if (n == 0 || n > kWatchNameBytes - 1) return false;
  bool letter = false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t') c = '_';
    c = ascii_lower(c);
    const bool is_letter = c >= 'a' && c <= 'z';
    if (!is_letter && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    // Tested after blanks became '_', so a name beginning with a blank is refused too.
    if (i == 0 && (c == '_' || c == '-')) return false;
    letter |= is_letter;
    out[i] = c;
  }
  if (!letter) std::memset(out, 0, kWatchNameBytes);
  return letter;
}

// Runs all checks without writing to _watches, so it also serves as the check alone. Both callers
// pass a fresh, value-initialised entry. Once the entry has been given its texts, every failure
// frees it here; after success the caller must free it or pass it on.
int32_t watch_create_validate(DatabaseHandle& handle, const DdlPayload& payload, WatchEntry& entry) {
  Database& db = handle.database;
  if (payload.name[0] == '\0' || payload.name2[0] == '\0') {
    return fail(handle, ErrorCode::invalid_argument,
                "watch/create needs a name and a body: watch/create paid [from orders where [status = \"paid\"]]");
  }
  if (payload.body.length > kConditionMaxBytes) {
    return fail(handle, ErrorCode::watch_body_invalid, "watch/create: the condition is longer than 1024 bytes");
  }
  if (!normalize_watch_name(payload.name, entry.name)) {
    return fail(handle, ErrorCode::invalid_argument,
                "watch/create: a watch's name is latin letters, digits and _, at most 64 bytes");
  }
  if (!normalize_watch_name(payload.name2, entry.base_table)) {
    // A leading '_' has already failed the name rule; this branch only picks the message that
    // explains why.
    if (payload.name2[0] == '_') {
      return fail(handle, ErrorCode::table_not_found,
                  "watch/create: the table's name is latin letters, digits and _, at most 64 bytes (%s is a system "
                  "table: system tables cannot be watched)",
                  payload.name2);
    }
    return fail(handle, ErrorCode::table_not_found,
                "watch/create: the table's name is latin letters, digits and _, at most 64 bytes");
  }
  // Asked before the table lookup, so that a view's name gets its own explanation instead of "no
  // table named". Without a _views table the step is skipped.
  const SystemTableAt views = find_system_table(db, "_views");
  if (views.rowmap != nullptr) {
    Scratch scratch;
    if (scratch.bytes == nullptr) return fail_code(handle, ErrorCode::out_of_memory);
    const Outcome<uint64_t> view = views_find_row(system_store(db), *views.rowmap, views.id, entry.base_table,
                                                  static_cast<uint32_t>(std::strlen(entry.base_table)), scratch.bytes);
    if (view.status.ok()) {
      return fail(handle, ErrorCode::watch_body_invalid,
                  "watch/create: a view cannot be watched \xE2\x80\x94 watch its table, with the view's condition");
    }
  }
  const TableRecord* table = find_user_table(db.schema, entry.base_table);
  if (table == nullptr)
    return fail(handle, ErrorCode::table_not_found, "watch/create: no table named %s", entry.base_table);
  // The new watch is not counted yet, hence "at or above": a table already holding
  // kCaptureMaxWatches entries takes no further one.
  if (watches_on_table(db.commit_hook, table->id) >= kCaptureMaxWatches) {
    return fail(handle, ErrorCode::invalid_argument,
                "watch/create: the table %s carries %u watches already, the most it may", entry.base_table,
                kCaptureMaxWatches);
  }
  entry.mass_limit = payload.watch_limit;
  entry.event_mask = payload.watch_events;
  Status s = replace_owned_text(&entry.condition, &entry.condition_length, payload.body.text, payload.body.length);
  if (s.ok() && payload.watch_columns.length > 0) {
    s = replace_owned_text(&entry.columns, &entry.columns_length, payload.watch_columns.text,
                           payload.watch_columns.length);
  }
  if (!s.ok()) {
    free_compiled_condition(entry);
    return fail_code(handle, s.code);
  }
  if (commit_hook_ensure(handle) == nullptr) {
    free_compiled_condition(entry);
    return fail_code(handle, ErrorCode::out_of_memory);
  }
  s = compile_watch(handle, entry);
  if (!s.ok()) {
    // The compile error is copied out before the entry that carries it is freed.
    char message[256];
    std::snprintf(message, sizeof message, "watch/create: %s", entry.error_text);
    free_compiled_condition(entry);
    return fail(handle, s.code, "%s", message);
  }
  return 0;
}

// The order matters: a duplicate name is refused before _watches is created, and the registry is
// touched only after the row is stored.
int32_t watch_create_exec(DatabaseHandle& handle, const DdlPayload& payload) {
  Database& db = handle.database;
  WatchEntry entry{};
  const int32_t checked = watch_create_validate(handle, payload, entry);
  if (checked < 0) return checked;
  // Every failure after the checks goes through here, so that the compiled entry is released
  // exactly once. A failed check above has already freed it.
  auto refuse = [&](int32_t r) {
    free_compiled_condition(entry);
    return r;
  };
  const SystemTableAt existing = find_system_table(db, "_watches");
  if (existing.rowmap != nullptr) {
    Scratch scratch;
    if (scratch.bytes == nullptr) return refuse(fail_code(handle, ErrorCode::out_of_memory));
    const Outcome<uint64_t> found = watches_find_row(system_store(db), *existing.rowmap, existing.id, entry.name,
                                                     static_cast<uint32_t>(std::strlen(entry.name)), scratch.bytes);
    if (found.status.ok()) {
      return refuse(fail(handle, ErrorCode::already_exists,
                         "watch/create: a watch named %s exists (watch/drop it first)", entry.name));
    }
    // Only not_found proves the name is free; with any other code the lookup itself failed and a
    // duplicate could go unnoticed.
    if (found.status.code != ErrorCode::not_found) return refuse(fail_code(handle, found.status.code));
  }
  char events[kEventTypesBytes];
  format_watch_event_types(entry.event_mask, events, sizeof events);
  const Outcome<uint16_t> ensured = ensure_watches_table(db);
  if (!ensured.status.ok()) return refuse(fail_code(handle, ensured.status.code));
  // Set whether or not the table was there before.
  handle.write.schema_changed = 1;
  // Looked up again, because the earlier answer is empty when the table has only just been
  // created.
  const SystemTableAt watches = find_system_table(db, "_watches");
  if (watches.rowmap == nullptr) return refuse(fail_code(handle, ErrorCode::out_of_memory));
  // The payload gives text and length, the row input a plain pointer. The zeroed array has one
  // byte more than is ever copied, so the copy is always terminated.
  char columns[kConditionMaxBytes + 1] = {};
  std::memcpy(columns, payload.watch_columns.text == nullptr ? "" : payload.watch_columns.text,
              std::min<uint32_t>(payload.watch_columns.length, kConditionMaxBytes));
  WatchInput input;
  input.name = entry.name;
  input.base_table = entry.base_table;
  input.condition = reinterpret_cast<const uint8_t*>(payload.body.text);
  input.condition_length = payload.body.length;
  input.columns = columns;
  // A negative limit is stored as 0, since the cast would turn -1 into a huge number. For 0 the
  // listing leaves the limit out.
  input.mass_limit = payload.watch_limit > 0 ? static_cast<uint64_t>(payload.watch_limit) : 0;
  input.note = payload.note;
  input.created_at = platform::wall_seconds();
  input.event_types = events;
  const Outcome<uint64_t> inserted = watches_insert_row(system_store(db), *watches.rowmap, watches.id, input);
  if (!inserted.status.ok()) return refuse(fail_code(handle, inserted.status.code));
  CommitHook* hook = commit_hook_ensure(handle);
  if (hook == nullptr) return refuse(fail_code(handle, ErrorCode::out_of_memory));
  // Once appended, the entry is no longer freed here; the registry goes on using it.
  const Status appended = append_watch_entry(*hook, entry);
  if (!appended.ok()) return refuse(fail_code(handle, appended.code));
  // The row and the entry are in place, so a failed index is no failure of the statement. The
  // rollback handler also reads this flag to decide on reloading.
  if (!index_watches_by_table(handle)) hook->reload_due = 1;
  return 0;
}

int32_t watch_drop_exec(DatabaseHandle& handle, const DdlPayload& payload) {
  Database& db = handle.database;
  char name[kWatchNameBytes];
  // Create stores only names that pass this rule, so a name that fails it is reported as not
  // found.
  if (!normalize_watch_name(payload.name, name)) {
    return fail(handle, ErrorCode::not_found, "watch/drop: no watch of that name (watch/list lists them)");
  }
  const SystemTableAt watches = find_system_table(db, "_watches");
  if (watches.rowmap == nullptr) {
    return fail(handle, ErrorCode::not_found, "watch/drop: no watch named %s (watch/list lists them)", name);
  }
  Scratch scratch;
  if (scratch.bytes == nullptr) return fail_code(handle, ErrorCode::out_of_memory);
  const Outcome<uint64_t> found = watches_find_row(system_store(db), *watches.rowmap, watches.id, name,
                                                   static_cast<uint32_t>(std::strlen(name)), scratch.bytes);
  if (found.status.code == ErrorCode::not_found) {
    return fail(handle, ErrorCode::not_found, "watch/drop: no watch named %s (watch/list lists them)", name);
  }
  if (!found.status.ok()) return fail_code(handle, found.status.code);
  // The row's own name: a watch found in another letter case goes by it.
  const Outcome<WatchRow> row = read_watch_row(system_store(db), *watches.rowmap, watches.id, found.value,
                                               scratch.bytes);
  // Comes after the row was read, because the stored name is still needed to find the registry
  // entry.
  const Status deleted = delete_row(db.file, db.header, db.catalog, *watches.rowmap, db.schema, watches.id, found.value,
                                    false);
  if (!deleted.ok()) return fail_code(handle, deleted.code);
  // If the row could not be read, the normalized name stands in.
  const char* stored = row.status.ok() && row.value.found ? row.value.name : name;
  // The index is rebuilt only when an entry was actually removed; a row without an entry needs
  // nothing more.
  if (remove_watch_entry(db.commit_hook, stored) && !index_watches_by_table(handle)) db.commit_hook->reload_due = 1;
  return 0;
}

int32_t watch_list_text(DatabaseHandle& handle, char* buffer, uint32_t capacity, bool comment) {
  Database& db = handle.database;
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  const SystemTableAt watches = find_system_table(db, "_watches");
  // A table narrower than nine columns is listed as empty rather than read with the wrong layout.
  if (watches.rowmap == nullptr || watches.table->column_count < 9) return 0;
  Scratch scratch;
  char* text = static_cast<char*>(mem_alloc(kWatchListLineBytes));
  struct TextFree {
    char* p;
    ~TextFree() { mem_free(p); }
  } text_free{text};
  // Both allocations are tested together; the two destructors release whichever succeeded.
  if (scratch.bytes == nullptr || text == nullptr) return fail_code(handle, ErrorCode::out_of_memory);
  uint64_t offset = 0;
  int32_t listed = 0;
  for (uint64_t r = 0; r < rowmap_entry_count(*watches.rowmap); ++r) {
    const Outcome<WatchRow> row = read_watch_row(system_store(db), *watches.rowmap, watches.id, r, scratch.bytes);
    if (!row.status.ok()) return fail_code(handle, row.status.code);
    // Entries without a row or a name are skipped and not counted.
    if (!row.value.found || row.value.name[0] == '\0') continue;
    const WatchEntry* entry = entry_named(db.commit_hook, row.value.name);
    // No entry gives "not loaded", a disabled one its own error text, and an enabled one null,
    // which build_line takes as valid.
    const char* invalid = entry == nullptr ? "not loaded" : entry->enabled != 1 ? entry->error_text : nullptr;
    Line line{text};
    text[0] = '\0';
    build_line(line, row.value, invalid, comment);
    if (buffer != nullptr) {
      // The offset advances by the uncut length, so nothing is written behind a cut line. With
      // capacity 100, a line of 59 bytes moves it to 60; a line of 70 then gets 39 bytes and the
      // zero, and the offset becomes 131. Later lines find no room but still count, so the answer
      // does not show whether the text was cut.
      const uint64_t room = offset < capacity ? capacity - offset : 0;
      if (room > 0) std::snprintf(buffer + offset, room, "%s\n", text);
      offset += uint64_t{line.used} + 1;
    } else {
      std::printf("%s\n", text);
    }
    ++listed;
  }
  return listed;
}

}  // namespace zeq
