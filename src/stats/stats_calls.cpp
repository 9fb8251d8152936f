#include "stats/stats_calls.h"

#include <cstdio>
#include <cstring>

#include "core/json_writer.h"
#include "core/memory.h"
#include "handle/handle_settings.h"
#include "rows/cell_reads.h"
#include "stats/link_profile.h"
#include "stats/stats_dump_json.h"
#include "stats/stats_build.h"
#include "stats/stats_persist.h"
#include "stats/stats_settings.h"
#include "stats/table_stats_json.h"

namespace zeq {
namespace {

int32_t fail(ErrorCode code) { return -static_cast<int32_t>(code); }

bool named(const char* table) { return table != nullptr && table[0] != 0; }

bool refreshable(const TableRecord& table) {
  return table.kind == kTableKindOrdinary && table.name[0] != 0 && table.name[0] != '_';
}

// A table's rebuild: 1 when it was rebuilt. Nothing is rebuilt while
// statistics are off, nor for a table without a column that takes them.
int32_t refresh_one(DatabaseHandle& h, uint16_t table) {
  if (stats_settings().enabled == 0) return 0;
  const bool rebuilt = stats_refresh_table(handle_stats(h), table, true);
  // The table's statistics document is measured too, so that it is ready
  // without a read where the refresh's result is kept; a table without a
  // column that takes page statistics has no other statistics to show it
  // built, so it is measured all the same.
  table_measure_refresh(h, table);
  return rebuilt ? 1 : 0;
}

struct OpBracket {
  DatabaseHandle& h;
  explicit OpBracket(DatabaseHandle& handle) : h(handle) { op_begin(h); }
  ~OpBracket() { op_end(h); }
  OpBracket(const OpBracket&) = delete;
  OpBracket& operator=(const OpBracket&) = delete;
};

}  // namespace

bool stats_refresh_can_wait(DatabaseHandle& h, const char* table) {
  if (!named(table)) return false;
  const TableRecord* t = table_named(h.database.schema, table);
  StatsManager* m = handle_stats(h);
  if (t == nullptr) return false;
  // A refresh does nothing then either.
  if (m == nullptr || stats_settings().enabled == 0) return true;
  MutexGuard<RecursiveMutex> guard(m->lock);
  const CatalogVersion* v = h.database.catalog.current;
  if (v == nullptr || stats_database_is_large(v->entry_count)) return false;
  // What is stored comes in first, as both roads begin with it.
  stats_load_table(m, t->id);
  for (uint32_t i = 0; i < m->count; ++i) {
    if (m->entries[i].table == t->id) return false;
  }
  for (uint32_t i = 0; i < m->link_count; ++i) {
    if (m->links[i].table == t->id) return false;
  }
  return true;
}

namespace {

// What a refresh built outlives the process: beside the file, whatever its
// size. When it cannot be kept there the call still succeeds, and says so
// in the handle's message.
int32_t kept(DatabaseHandle& h, int32_t rebuilt) {
  StatsManager* m = handle_stats(h);
  if (m == nullptr) return rebuilt;
  MutexGuard<RecursiveMutex> guard(m->lock);
  m->save_held = 0;
  if (rebuilt < 0 || stats_settings().enabled == 0 || stats_keep_refreshed(m)) return rebuilt;
  std::snprintf(h.message, sizeof h.message, "the refreshed statistics last only as long as this handle: %s",
                m->sidecar_path != nullptr ? "the statistics file beside the database could not be written"
                                           : "this database has no file to keep them beside");
  return rebuilt;
}

// The builds of a refresh leave the save to its end (kept).
void hold_saves(DatabaseHandle& h) {
  StatsManager* m = handle_stats(h);
  if (m == nullptr) return;
  MutexGuard<RecursiveMutex> guard(m->lock);
  m->save_held = 1;
}

}  // namespace

int32_t stats_refresh_impl(DatabaseHandle& h, const char* table) {
  OpBracket op(h);
  const Schema& schema = h.database.schema;
  hold_saves(h);
  if (named(table)) {
    const TableRecord* t = table_named(schema, table);
    if (t == nullptr) return kept(h, fail(ErrorCode::table_not_found));
    return kept(h, refresh_one(h, t->id));
  }
  int32_t rebuilt = 0;
  for (uint16_t i = 0; i < schema.table_count; ++i) {
    if (op_should_stop(h, "stats:refresh", i, schema.table_count)) {
      (void)kept(h, rebuilt);
      return store_error(&h, ErrorCode::cancelled, "stats:refresh: stopped after %u of %u tables", unsigned{i},
                         unsigned{schema.table_count});
    }
    if (!refreshable(schema.tables[i])) continue;
    rebuilt += refresh_one(h, schema.tables[i].id);
  }
  return kept(h, rebuilt);
}

int32_t stats_forget_impl(DatabaseHandle& h, const char* table) {
  const TableRecord* t = named(table) ? table_named(h.database.schema, table) : nullptr;
  if (named(table) && t == nullptr) return fail(ErrorCode::table_not_found);
  stats_forget_table(handle_stats(h), t == nullptr ? 0 : t->id);
  return 0;
}

int32_t stats_dump_json_impl(DatabaseHandle& h, const char* table, int32_t pages, char* buffer, int32_t capacity) {
  if (!named(table) || buffer == nullptr || capacity < 2) return fail(ErrorCode::invalid_argument);
  const TableRecord* t = table_named(h.database.schema, table);
  if (t == nullptr) return fail(ErrorCode::table_not_found);
  buffer[0] = 0;
  StatsManager* m = handle_stats(h);
  if (m == nullptr) return store_error(&h, ErrorCode::wrong_state, "statistics are not kept for this handle");
  JsonWriter w;
  json_writer_init_for_buffer(w, buffer, static_cast<uint64_t>(capacity));
  write_stats_dump_json(m, t->id, w, pages < 0 ? 0 : static_cast<uint32_t>(pages));
  const ErrorCode code = json_finish_into_buffer(w, buffer, static_cast<uint64_t>(capacity));
  if (code != ErrorCode::none) return fail(code);
  return static_cast<int32_t>(w.len);
}

int64_t stats_usage_export_impl(DatabaseHandle& h, void* buffer, uint64_t capacity) {
  StatsManager* m = handle_stats(h);
  if (m == nullptr) return 0;
  MutexGuard<RecursiveMutex> guard(m->lock);
  uint64_t length = 0;
  uint8_t* image = stats_usage_image(m, &length);
  if (image == nullptr) return fail(ErrorCode::out_of_memory);
  if (buffer != nullptr && capacity >= length) std::memcpy(buffer, image, length);
  mem_free(image);
  return static_cast<int64_t>(length);
}

int32_t stats_usage_import_impl(DatabaseHandle& h, const void* image, uint64_t length) {
  if (image == nullptr) return fail(ErrorCode::invalid_argument);
  StatsManager* m = handle_stats(h);
  if (m == nullptr) return 0;
  MutexGuard<RecursiveMutex> guard(m->lock);
  if (!stats_usage_merge(m, static_cast<const uint8_t*>(image), length)) {
    return store_error(&h, ErrorCode::source_malformed, "the usage image cannot be read");
  }
  return 0;
}

}  // namespace zeq
