/*
 * Turns the rows of _watches into compiled entries of the handle's CommitHook and keeps that array
 * up to date. A load reads the rows into a second CommitHook and swaps its array in at the end, so
 * a load cut short for memory leaves the live entries alone. Entries move between records as raw
 * bytes, so after each move the source must give up its pointers or they would be freed twice. On
 * the hook, changed says the array may differ from the table and reload_due asks for another load;
 * on an entry, lent marks a compile that was refused memory during the load.
 */
#include "watch/watch_registry.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "handle/handle.h"
#include "systables/watches_table.h"
#include "watch/capture_index.h"
#include "watch/watch_condition.h"

namespace zeq {
namespace {

constexpr uint32_t kFirstEntryCapacity = 8;
constexpr uint64_t kLoadScratchBytes = 262144;

struct KindWord {
  const char* word;
  size_t length;
};
// The position of a word is its bit in the mask: "inserted" is bit 0 (1), "left" bit 3 (8),
// "deleted" bit 4 (16). Parsing and formatting both walk the table with a literal 5, so a new word
// needs both loops changed.
constexpr KindWord kKindWords[] = {{"inserted", 8}, {"entered", 7}, {"changed", 7}, {"left", 4}, {"deleted", 7}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void copy_name(char (&field)[kWatchNameBytes], const char* text) {
  // Clearing the whole field and copying at most kWatchNameBytes - 1 characters keeps a NUL at the
  // end, which the strcmp calls on names rely on.
  std::memset(field, 0, sizeof field);
  const size_t n = strnlen(text, kWatchNameBytes - 1);
  std::memcpy(field, text, n);
}

// Frees what the entries own but not the array itself, which the caller frees separately. The hook
// also carries this function as a pointer, set in commit_hook_ensure.
void release_entries(CommitHook* hook) {
  for (uint32_t i = 0; i < hook->entry_count; ++i) free_compiled_condition(hook->entries[i]);
  hook->entry_count = 0;
}

const TableRecord* watches_table(const Schema& schema) {
  for (uint32_t i = 0; i < schema.table_count; ++i) {
    if (name_equal(schema.tables[i].name, "_watches")) return &schema.tables[i];
  }
  return nullptr;
}

bool same_text(const char* a, uint32_t a_length, const char* b, uint32_t b_length) {
  // An empty text is stored as a null pointer, so the zero length is settled before memcmp could
  // be handed one.
  return a_length == b_length && (a_length == 0 || std::memcmp(a, b, a_length) == 0);
}

// A watch read again unchanged whose compile was refused memory takes what
// the registry's earlier entry of the same definition compiled to (the
// column signatures its evaluation checks keep an outdated one from reading
// moved columns). Only once the whole load went through: a load cut short
// leaves the earlier entries as they were.
void adopt_earlier_compiles(CommitHook& loaded, CommitHook& earlier) {
  for (uint32_t k = 0; k < loaded.entry_count; ++k) {
    WatchEntry& entry = loaded.entries[k];
    // Only a compile refused memory may borrow; a watch that failed for another reason keeps its
    // own message.
    if (entry.lent == 0) continue;
    for (uint32_t i = 0; i < earlier.entry_count; ++i) {
      WatchEntry& old = earlier.entries[i];
      // The enabled test also skips an entry that has already given its compile away, so two
      // loaded entries cannot end up owning one tree. Event mask and mass limit are not compared:
      // the new entry keeps those of its row.
      if (old.enabled != 1 || std::strcmp(old.name, entry.name) != 0 ||
          std::strcmp(old.base_table, entry.base_table) != 0 ||
          !same_text(old.condition, old.condition_length, entry.condition, entry.condition_length) ||
          !same_text(old.columns, old.columns_length, entry.columns, entry.columns_length)) {
        continue;
      }
      // Whatever the failed compile left behind goes first, since the assignments below overwrite
      // the pointers to it.
      free_expr_tree(entry.compiled);
      free_computed_bindings(&entry.bindings);
      mem_free(entry.statement_text);
      entry.table_id = old.table_id;
      entry.compiled = old.compiled;
      entry.test = old.test;
      entry.statement_text = old.statement_text;
      entry.bindings = old.bindings;
      std::memcpy(entry.watched_columns, old.watched_columns, sizeof entry.watched_columns);
      std::memcpy(entry.column_signatures, old.column_signatures, sizeof entry.column_signatures);
      entry.watched_column_count = old.watched_column_count;
      entry.column_mask = old.column_mask;
      entry.condition_mask = old.condition_mask;
      entry.compiled_schema_version = old.compiled_schema_version;
      entry.compiled_zone = old.compiled_zone;
      entry.error_text[0] = 0;
      entry.enabled = 1;
      // The old entry is released with its array later in load_watch_registry, so it must let go
      // of everything just handed over. Its condition and columns texts stay with it, because the
      // new entry has its own copies.
      old.compiled = nullptr;
      old.test.count = 0;
      old.statement_text = nullptr;
      old.bindings = FormulaTextList{};
      old.enabled = 0;
      break;
    }
  }
}

// Reads every _watches row into the registry; the code of the first failure.
Status load_rows(DatabaseHandle& h, CommitHook& hook, const TableRecord& table, TableRowMap& rowmap, uint8_t* scratch) {
  const uint16_t table_id = table.id;
  for (uint64_t row = 0; row < rowmap_entry_count(rowmap); ++row) {
    Outcome<WatchRow> read = read_watch_row(system_store(h.database), rowmap, table_id, row, scratch);
    if (!read.status.ok()) return read.status;
    const WatchRow& w = read.value;
    if (!w.found || w.name[0] == 0) continue;
    WatchEntry entry{};
    copy_name(entry.name, w.name);
    copy_name(entry.base_table, w.base_table);
    entry.mass_limit = w.mass_limit;
    const int32_t mask = parse_watch_event_types(reinterpret_cast<const char*>(w.event_types.data),
                                                 w.event_types.data != nullptr ? w.event_types.length : 0);
    // An unknown word leaves the watch in the registry with an empty mask. "inserted left" gives 1
    // + 8 = 9, while "inserted moved" parses to -1 and becomes 0.
    entry.event_mask = mask > 0 ? static_cast<WatchEventMask>(mask) : 0;
    Status s = replace_owned_text(&entry.condition, &entry.condition_length,
                                  reinterpret_cast<const char*>(w.condition.data),
                                  w.condition.data != nullptr ? w.condition.length : 0);
    if (s.ok()) {
      s = replace_owned_text(&entry.columns, &entry.columns_length, reinterpret_cast<const char*>(w.columns.data),
                             w.columns.data != nullptr ? w.columns.length : 0);
    }
    if (!s.ok()) {
      free_compiled_condition(entry);
      return s;
    }
    // A watch that does not compile stays, disabled; one refused memory is
    // compiled again by the next load.
    const uint64_t refusals = memory_budget().refusals.load(std::memory_order_relaxed);
    // The refusal counter is compared as well as the code, because a refusal inside the compile
    // may surface as some other error. Taking a failure for a refusal by mistake costs another
    // load.
    if (Status compiled = compile_watch(h, entry); !compiled.ok()) {
      if (compiled.code == ErrorCode::out_of_memory ||
          memory_budget().refusals.load(std::memory_order_relaxed) != refusals) {
        entry.lent = 1;
      }
    }
    // On success the append has taken the owned pointers out of the local entry; on failure the
    // entry still holds them and has to be freed here.
    s = append_watch_entry(hook, entry);
    if (!s.ok()) {
      free_compiled_condition(entry);
      return s;
    }
  }
  return status_ok();
}

}  // namespace

CommitHook* commit_hook_ensure(DatabaseHandle& h) {
  if (h.database.commit_hook == nullptr) {
    h.database.commit_hook = new_commit_hook();
    if (h.database.commit_hook == nullptr) {
      store_error(&h, ErrorCode::out_of_memory, "%s", "");
      return nullptr;
    }
  }
  CommitHook* hook = h.database.commit_hook;
  hook->release_entries = &release_entries;
  // This overwrites the zone the present entries were compiled with, so a caller that needs the
  // earlier value must read it before calling.
  hook->zone_minutes = handle_zone_minutes(h);
  return hook;
}

Status load_watch_registry(DatabaseHandle& h, int32_t zone_minutes) {
  // Taken before commit_hook_ensure refreshes the zone. Without a hook there are no entries yet,
  // and the argument serves.
  const int32_t compiled_zone = h.database.commit_hook != nullptr ? h.database.commit_hook->zone_minutes : zone_minutes;
  CommitHook* hook = commit_hook_ensure(h);
  if (hook == nullptr) return status_of(ErrorCode::out_of_memory);
  const TableRecord* table = watches_table(h.database.schema);
  Outcome<TableRowMap*> rowmap{status_ok(), nullptr};
  if (table != nullptr) rowmap = database_rowmap(h.database, table->id);
  // A schema without _watches is not an error: rows stays false and the load ends with an empty
  // registry.
  const bool rows = table != nullptr && rowmap.status.ok() && rowmap.value != nullptr;
  uint8_t* scratch = rows ? static_cast<uint8_t*>(mem_alloc(kLoadScratchBytes)) : nullptr;
  // A load cut short for memory leaves the registry as it was, to be loaded
  // again by the next write.
  const auto cut_short = [&](Status status) {
    // The old entries stay, so the zone they were compiled with goes back too; the next load
    // compares against it before borrowing their compiles.
    hook->zone_minutes = compiled_zone;
    hook->reload_due = 1;
    return status;
  };
  if (rowmap.status.code == ErrorCode::out_of_memory || (rows && scratch == nullptr)) {
    mem_free(scratch);
    return cut_short(status_of(ErrorCode::out_of_memory));
  }
  // A _watches table that cannot be read is no empty registry: every watch
  // would stop without a word.
  if (!rowmap.status.ok()) return rowmap.status;
  // The entries are read beside the registry and take its place at the end.
  CommitHook loaded;
  hook->zone_minutes = zone_minutes;
  if (rows) {
    const uint64_t refusals = memory_budget().refusals.load(std::memory_order_relaxed);
    // The walk reads the schema again: a compile may look tables up.
    const Status read = load_rows(h, loaded, *table, *rowmap.value, scratch);
    mem_free(scratch);
    if (!read.ok() && (read.code == ErrorCode::out_of_memory ||
                       memory_budget().refusals.load(std::memory_order_relaxed) != refusals)) {
      release_entries(&loaded);
      mem_free(loaded.entries);
      return cut_short(read);
    }
    // If the third row is unreadable and the two before it gave entries, those two become the
    // registry and the caller still gets the error.
    if (!read.ok()) {
      // What was read stands, as a damaged row leaves it.
      release_entries(hook);
      mem_free(hook->entries);
      hook->entries = loaded.entries;
      hook->entry_count = loaded.entry_count;
      hook->entry_capacity = loaded.entry_capacity;
      hook->reload_due = 0;
      hook->changed = 0;
      (void)index_watches_by_table(h);
      return read;
    }
  }
  bool refused = false;
  for (uint32_t k = 0; k < loaded.entry_count; ++k) refused = refused || loaded.entries[k].lent != 0;
  // Must run before release_entries(hook), which would free the compiles to be borrowed. With a
  // different zone nothing is borrowed, and the refused watches stay disabled until the next load.
  if (refused && compiled_zone == zone_minutes) adopt_earlier_compiles(loaded, *hook);
  for (uint32_t k = 0; k < loaded.entry_count; ++k) loaded.entries[k].lent = 0;
  release_entries(hook);
  mem_free(hook->entries);
  hook->entries = loaded.entries;
  hook->entry_count = loaded.entry_count;
  hook->entry_capacity = loaded.entry_capacity;
  // A borrowed compile still counts as refused, so the next load tries a compile of its own.
  hook->reload_due = refused ? 1 : 0;
  hook->changed = 0;
  if (!index_watches_by_table(h)) hook->reload_due = 1;
  return status_ok();
}

// Blanks may lead, trail or repeat, and a repeated word sets the same bit again: " Inserted  LEFT
// left" gives 9. A null text counts as empty.
int32_t parse_watch_event_types(const char* text, size_t length) {
  if (text == nullptr) return 0;
  int32_t mask = 0;
  size_t i = 0;
  for (;;) {
    while (i < length && is_blank(text[i])) ++i;
    if (i >= length) return mask;
    const size_t start = i;
    while (i < length && !is_blank(text[i])) ++i;
    const size_t n = i - start;
    bool known = false;
    for (uint32_t k = 0; k < 5; ++k) {
      // Lengths must match first, so a mere prefix such as "insert" is an unknown word.
      if (n == kKindWords[k].length && ascii_fold_equal(text + start, n, kKindWords[k].word, n)) {
        mask |= 1 << k;
        known = true;
      }
    }
    if (!known) return -1;
  }
}

size_t format_watch_event_types(WatchEventMask mask, char* buffer, size_t capacity) {
  size_t used = 0;
  if (buffer == nullptr || capacity == 0) return 0;
  buffer[0] = 0;
  for (uint32_t k = 0; k < 5; ++k) {
    if ((mask & (1u << k)) == 0) continue;
    const size_t gap = used > 0 ? 1 : 0;
    // Stops at the first word that does not fit, even if a later one is shorter. Mask 9 needs 8 +
    // 1 + 4 characters and the NUL, 14 bytes; with 13 the result is "inserted", length 8.
    if (used + gap + kKindWords[k].length + 1 > capacity) break;
    if (gap != 0) buffer[used++] = ' ';
    std::memcpy(buffer + used, kKindWords[k].word, kKindWords[k].length);
    used += kKindWords[k].length;
    buffer[used] = 0;
  }
  return used;
}

Status append_watch_entry(CommitHook& hook, WatchEntry& entry) {
  hook.changed = 1;
  if (hook.entry_count == hook.entry_capacity) {
    const uint32_t capacity = hook.entry_capacity == 0 ? kFirstEntryCapacity : hook.entry_capacity * 2;
    // Growing moves the array, so pointers to entries taken before an append may dangle after it.
    // The old block is freed only once the copy is made, which is why a refusal loses nothing.
    auto* grown = static_cast<WatchEntry*>(mem_alloc(static_cast<uint64_t>(capacity) * sizeof(WatchEntry)));
    if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
    if (hook.entry_count > 0) std::memcpy(grown, hook.entries, hook.entry_count * sizeof(WatchEntry));
    mem_free(hook.entries);
    hook.entries = grown;
    hook.entry_capacity = capacity;
  }
  std::memcpy(&hook.entries[hook.entry_count++], &entry, sizeof entry);
  entry.condition = nullptr;
  entry.condition_length = 0;
  entry.columns = nullptr;
  entry.columns_length = 0;
  entry.compiled = nullptr;
  entry.test.count = 0;
  entry.statement_text = nullptr;
  entry.bindings = FormulaTextList{};
  return status_ok();
}

bool remove_watch_entry(CommitHook* hook, const char* name) {
  if (hook == nullptr || name == nullptr) return false;
  // Set even when no entry has the name; the price is one reload at rollback.
  hook->changed = 1;
  for (uint32_t i = 0; i < hook->entry_count; ++i) {
    if (std::strncmp(hook->entries[i].name, name, kWatchNameBytes) != 0) continue;
    free_compiled_condition(hook->entries[i]);
    if (i + 1 < hook->entry_count) {
      // Later entries move down one place and keep their order. The last slot still holds stale
      // copies of moved pointers, but it lies beyond entry_count, where release_entries does not
      // look.
      std::memmove(&hook->entries[i], &hook->entries[i + 1], (hook->entry_count - i - 1) * sizeof(WatchEntry));
    }
    --hook->entry_count;
    return true;
  }
  return false;
}

// The condition and columns texts go too, not only the compiled form, so an entry that is merely
// to be compiled again must not pass through here. Pointers are cleared as they are freed, which
// lets the same record be released again or refilled.
void free_compiled_condition(WatchEntry& entry) {
  free_expr_tree(entry.compiled);
  entry.compiled = nullptr;
  entry.test.count = 0;
  free_computed_bindings(&entry.bindings);
  mem_free(entry.condition);
  entry.condition = nullptr;
  entry.condition_length = 0;
  mem_free(entry.columns);
  entry.columns = nullptr;
  entry.columns_length = 0;
  mem_free(entry.statement_text);
  entry.statement_text = nullptr;
  entry.enabled = 0;
}

Status replace_owned_text(char** slot, uint32_t* length_slot, const char* text, size_t length) {
  // The old text is freed before the new one is copied, so text must not point into the slot's own
  // buffer.
  mem_free(*slot);
  *slot = nullptr;
  *length_slot = 0;
  if (text == nullptr || length == 0) return status_ok();
  auto* copy = static_cast<char*>(mem_alloc(length + 1));
  if (copy == nullptr) return status_of(ErrorCode::out_of_memory);
  std::memcpy(copy, text, length);
  copy[length] = 0;
  *slot = copy;
  *length_slot = static_cast<uint32_t>(length);
  return status_ok();
}

void recompile_watches(DatabaseHandle& h) {
  CommitHook* hook = h.database.commit_hook;
  if (hook != nullptr) {
    hook->changed = 1;
    // A failed compile does not stop the loop: that entry ends up disabled with its message, and
    // the others still get their turn.
    for (uint32_t i = 0; i < hook->entry_count; ++i) (void)compile_watch(h, hook->entries[i]);
  }
  if (!index_watches_by_table(h) && hook != nullptr) hook->reload_due = 1;
}

}  // namespace zeq
