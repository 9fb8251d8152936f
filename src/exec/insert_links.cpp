/*
 * Turns the link values of inserted rows into junction pairs, in steps the caller must keep in
 * order. chunk_links_prepare checks the values and builds the entries before rows are written; the
 * caller then records in sources and replace which row each input row became; chunk_links_apply
 * writes the pairs of those rows. Self-links whose target is not there yet are copied to a list
 * that outlives the chunk, and deferred_links_apply resolves them after the last chunk. Both apply
 * steps end in add_pair.
 */
#include "exec/insert_links.h"

#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "exec/change_writes.h"
#include "rows/junction_pairs.h"
#include "exec/statement_errors.h"
#include "mutation/junction_pairs.h"
#include "rows/batch_flush.h"
#include "rows/row_deletes.h"
#include "schema/schema.h"

namespace zeq {
namespace {

constexpr const char* kApplyName = "zeq.c_api_query.insert_literal_chunk.apply_links";

int name_length(const char* field) { return static_cast<int>(strnlen(field, 64)); }

// The range test guards the array access, since an item's column may be negative or past the
// table's columns.
bool is_link(const TableRecord& table, int32_t c) {
  return c >= 0 && c < table.column_count && table.columns[c].type == code_of(ColumnType::link);
}

// The values an item gives a link column, or false when it is no literal
// nor a list of literals.
bool link_values(const StatementItem& item, const Value** values, uint64_t* count) {
  // The values are borrowed from the statement, not copied. A single literal counts as one value,
  // and an empty list succeeds with a count of 0.
  const ExprNode* e = item.expression;
  if (e == nullptr) return false;
  if (e->kind == NodeKind::literal && e->left == nullptr && e->right == nullptr) {
    *values = &e->value;
    *count = 1;
    return true;
  }
  // An "in" node without a left operand is a bare list of values; with one it is a membership test
  // and is refused as a link value.
  if (e->kind == NodeKind::in && e->left == nullptr) {
    *values = e->values.items;
    *count = e->values.count;
    return true;
  }
  return false;
}

bool whole_id(const Value& v, int64_t* out) {
  // The payload of a row_id is unsigned, so a value above INT64_MAX is refused before the cast
  // could make it negative.
  if (v.kind == ValueKind::row_id) {
    if (v.payload > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v.payload);
    return true;
  }
  return v.kind == ValueKind::number && decimal64_to_int64(v.payload, out);
}

// Whether some row of the chunk gives `id` through its id item, and whether
// some row leaves its id to the engine.
void chunk_ids(const Statement& statement, int32_t id_column, int64_t id, bool* gives, bool* engine_numbers) {
  *gives = false;
  *engine_numbers = false;
  // Scans every item of the chunk. With two rows, one giving id 1 and one giving none, a search
  // for id 5 answers gives = false and engine_numbers = true: the second row might still become 5.
  for (uint32_t r = 0; r < statement.row_count; ++r) {
    const InsertRow& row = statement.rows[r];
    bool has = false;
    for (uint16_t i = 0; i < row.count; ++i) {
      if (row.items[i].column != id_column) continue;
      has = true;
      const ExprNode* e = row.items[i].expression;
      int64_t given = 0;
      if (e != nullptr && e->kind == NodeKind::literal && whole_id(e->value, &given) && given == id) *gives = true;
    }
    if (!has) *engine_numbers = true;
  }
}

bool source_live(DatabaseHandle& h, uint16_t table_id, uint64_t source) {
  TableRowMap* rowmap = rowmap_for_table(h, table_id);
  const RowMapEntry* entry = rowmap == nullptr ? nullptr : rowmap_get(*rowmap, source);
  // Page 0 and kRowMapNoPage both mean that the row has no place in the table, so either counts as
  // not live.
  return entry != nullptr && entry->page != kRowMapNoPage && entry->page != 0;
}

int32_t fail_status(DatabaseHandle& h, Status s) {
  // The thread's text is used only when its code matches this status; otherwise it belongs to
  // another failure and the message stays empty.
  const bool thread_text = thread_last_error().code == static_cast<uint32_t>(s.code);
  return store_error(&h, s.code, "%s", thread_text ? thread_last_error().message : "");
}

// Adds one pair from `source`; a pair already there is no failure.
int32_t add_pair(DatabaseHandle& h, const TableRecord& table, uint64_t source, const LinkEntry& entry,
                 const char* verb) {
  const ColumnRecord& column = table.columns[entry.column];
  const uint16_t junction_id = schema_find_junction(h.database.schema, table.id, entry.column);
  if (junction_id == 0) {
    return store_error(&h, ErrorCode::not_found, "%s: link column \"%.*s\" has no junction table", verb,
                       name_length(column.name), column.name);
  }
  if (!source_live(h, table.id, source)) {
    return store_error(&h, ErrorCode::not_found,
                       "%s: link column \"%.*s\": the linking row is no longer in the table \xE2\x80\x94 no pair was "
                       "written",
                       verb, name_length(column.name), column.name);
  }
  TableRowMap* junction = rowmap_for_table(h, junction_id);
  TableRowMap* targets = rowmap_for_table(h, column.link_target);
  if (junction == nullptr || targets == nullptr) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  Database& db = h.database;
  const JunctionWriteTarget target{&db.file, &db.header, &db.catalog};
  // An open transaction takes the pair into its batch; without one the pair goes through the file,
  // header and catalog of the write target.
  const Status s = h.write.txn.open != 0 ? junction_batch_add_pairs(h.write.txn, *junction, junction_id, source,
                                                                    entry.target, *targets, column.max_links)
                                               .status
                                         : junction_add_pairs(target, *junction, junction_id, source, entry.target,
                                                              *targets, column.max_links);
  if (s.ok() || s.code == ErrorCode::already_exists) return 0;
  // The junction call's invalid_value is reported as a full link column, with the limit that was
  // passed to it.
  if (s.code == ErrorCode::invalid_value) {
    return store_error(&h, ErrorCode::invalid_value,
                       "%s: link column \"%.*s\" already holds its max-links = %u link(s) for this row", verb,
                       name_length(column.name), column.name, static_cast<uint32_t>(column.max_links));
  }
  return fail_status(h, s);
}

bool append_deferred(DeferredLinks* list, const DeferredLink& link) {
  // Capacity grows 0, 64, 128 and so on. The new block is stored only once the allocation has
  // succeeded, so on failure the list still owns its old items.
  if (list->count == list->capacity) {
    const uint32_t grown = list->capacity == 0 ? 64 : list->capacity * 2;
    void* block = mem_realloc(list->items, uint64_t{grown} * sizeof(DeferredLink));
    if (block == nullptr) return false;
    list->items = static_cast<DeferredLink*>(block);
    list->capacity = grown;
  }
  list->items[list->count++] = link;
  return true;
}

}  // namespace

int32_t chunk_links_prepare(DatabaseHandle& h, const TableRecord& table, int32_t id_column, const Statement& statement,
                            const char* verb, ChunkLinks* out) {
  const uint32_t rows = statement.row_count;
  out->rows = rows;
  // One extra element keeps the request above zero bytes for a chunk without rows.
  out->sources = static_cast<uint64_t*>(mem_alloc((uint64_t{rows} + 1) * sizeof(uint64_t)));
  if (out->sources == nullptr) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  // Rows start as not written, so a row the insert passes over later has its links skipped without
  // further marking.
  for (uint32_t r = 0; r < rows; ++r) out->sources[r] = kNoLinkSource;
  uint64_t total = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const InsertRow& row = statement.rows[r];
    for (uint16_t i = 0; i < row.count; ++i) {
      if (!is_link(table, row.items[i].column)) continue;
      const Value* values = nullptr;
      uint64_t n = 0;
      if (!link_values(row.items[i], &values, &n)) {
        const ColumnRecord& column = table.columns[row.items[i].column];
        return store_error(&h, ErrorCode::type_mismatch,
                           "%s: link column \"%.*s\" takes a literal id (or none); an expression that needs a row "
                           "cannot be written here",
                           verb, name_length(column.name), column.name);
      }
      // An empty list still takes one entry, which records that the column was named. The values
      // 7, [1 2 3] and [] need 1 + 3 + 1 = 5 entries.
      total += n == 0 ? 1 : n;
    }
  }
  if (total == 0) return 0;
  // Offsets and the count are 32 bits wide, so a larger total could not be addressed.
  if (total > UINT32_MAX) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  out->entries = static_cast<LinkEntry*>(mem_alloc(total * sizeof(LinkEntry)));
  out->offsets = static_cast<uint32_t*>(mem_alloc((uint64_t{rows} + 1) * sizeof(uint32_t)));
  out->replace = static_cast<uint8_t*>(mem_alloc(uint64_t{rows} + 1));
  // Arrays that did get allocated stay in the record, and the caller releases them through
  // chunk_links_free.
  if (out->entries == nullptr || out->offsets == nullptr || out->replace == nullptr) {
    return store_error(&h, ErrorCode::out_of_memory, "%s", "");
  }
  std::memset(out->replace, 0, rows + 1);
  const bool self_target_possible = id_column >= 0;
  uint32_t at = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    // Rows with 2, 0 and 3 entries get the offsets 0, 2, 2 and a closing 5, so an empty row has
    // equal start and end.
    out->offsets[r] = at;
    const InsertRow& row = statement.rows[r];
    for (uint16_t i = 0; i < row.count; ++i) {
      const int32_t c = row.items[i].column;
      if (!is_link(table, c)) continue;
      const ColumnRecord& column = table.columns[c];
      const Value* values = nullptr;
      uint64_t n = 0;
      // The answer needs no test: the first pass has already refused any item for which this
      // fails.
      link_values(row.items[i], &values, &n);
      if (n == 0) {
        LinkEntry& entry = out->entries[at++];
        entry = LinkEntry{};
        entry.column = static_cast<uint16_t>(c);
        entry.none = true;
        continue;
      }
      for (uint64_t k = 0; k < n; ++k) {
        LinkEntry& entry = out->entries[at++];
        entry = LinkEntry{};
        entry.column = static_cast<uint16_t>(c);
        int64_t id = 0;
        // Negative is a failure, 0 means the value is none and links nothing, and otherwise id
        // holds the wanted target.
        const int32_t given = link_value_to_id(&h, column, values[k], verb, &id);
        if (given < 0) return given;
        if (given == 0) {
          entry.none = true;
          continue;
        }
        entry.id = id;
        const int64_t resolved = resolve_link_target(&h, column, id, verb);
        if (resolved >= 0) {
          entry.target = static_cast<uint64_t>(resolved);
          continue;
        }
        // Waiting is considered only for a missing target in the writing table itself; any other
        // failure, or a missing row of another table, refuses the chunk now.
        if (resolved != -static_cast<int64_t>(ErrorCode::link_target_missing) || !self_target_possible ||
            column.link_target != table.id) {
          return static_cast<int32_t>(resolved);
        }
        bool gives = false;
        bool engine_numbers = false;
        chunk_ids(statement, id_column, id, &gives, &engine_numbers);
        // In a last chunk whose rows give ids 1 and 2, a link to 9 can no longer be met and is
        // refused here, before a row is written.
        if (!gives && !statement.more_rows && !engine_numbers) return static_cast<int32_t>(resolved);
        // The failed look-up left its error in the handle. The link is now merely waiting, so the
        // error is cleared, or a later step could take it for its own.
        h.last_error = 0;
        h.message[0] = 0;
        entry.deferred = true;
      }
    }
  }
  out->offsets[rows] = at;
  out->count = at;
  return 0;
}

void chunk_links_free(ChunkLinks* links) {
  mem_free(links->entries);
  mem_free(links->offsets);
  mem_free(links->sources);
  mem_free(links->replace);
  *links = ChunkLinks{};
}

int32_t chunk_links_apply(DatabaseHandle& h, const TableRecord& table, const ChunkLinks& links,
                          DeferredLinks* deferred) {
  if (links.count == 0) return 0;
  // Pending rows must be written out first, since add_pair looks up each source row in the row
  // map.
  const Status flushed = batch_flush_all(h.write.txn);
  if (!flushed.ok()) return fail_status(h, flushed);
  Database& db = h.database;
  const JunctionWriteTarget target{&db.file, &db.header, &db.catalog};
  for (uint32_t r = 0; r < links.rows; ++r) {
    const uint64_t source = links.sources[r];
    if (source == kNoLinkSource) continue;
    const bool replace = links.replace[r] != 0;
    const char* verb = replace ? "upsert" : "insert";
    uint32_t e = links.offsets[r];
    const uint32_t end = links.offsets[r + 1];
    // Entries are taken in runs of one column, so that for an upsert the old pairs are removed
    // once before the run's new pairs are added. The inner loop moves the same index on.
    while (e < end) {
      const uint16_t c = links.entries[e].column;
      if (replace) {
        // The written values are the column's whole set: the met row's old
        // pairs of this column go first.
        const uint16_t junction_id = schema_find_junction(db.schema, table.id, c);
        if (junction_id == 0) {
          return store_error(&h, ErrorCode::not_found, "%s: link column \"%.*s\" has no junction table", verb,
                             name_length(table.columns[c].name), table.columns[c].name);
        }
        TableRowMap* junction = rowmap_for_table(h, junction_id);
        if (junction == nullptr) return store_error(&h, ErrorCode::out_of_memory, "%s", "");
        const Status removed =
            h.write.txn.open != 0
                ? junction_batch_remove_pairs(h.write.txn, *junction, junction_id, source, nullptr, 0, 0).status
                : junction_remove_row_pairs(target, *junction, junction_id, source, 1).status;
        if (!removed.ok()) return fail_status(h, removed);
      }
      for (; e < end && links.entries[e].column == c; ++e) {
        const LinkEntry& entry = links.entries[e];
        // For a replaced row the old pairs are already gone at this point, so an upsert that gives
        // an empty list clears the column's links.
        if (entry.none) continue;
        if (entry.deferred) {
          // The entry is copied together with its source row, because the chunk's own arrays are
          // freed before the list is worked through.
          if (!append_deferred(deferred, DeferredLink{entry, source})) {
            return store_error(&h, ErrorCode::out_of_memory, "%s", "");
          }
          continue;
        }
        const int32_t added = add_pair(h, table, source, entry, verb);
        if (added < 0) return h.last_error != 0 ? added : report_engine_bug(&h, kApplyName, __LINE__);
      }
    }
  }
  return 0;
}

int32_t deferred_links_apply(DatabaseHandle& h, const TableRecord& table, const DeferredLinks& deferred,
                             const char* verb) {
  if (deferred.count == 0) return 0;
  const Status flushed = batch_flush_all(h.write.txn);
  if (!flushed.ok()) return fail_status(h, flushed);
  // Pair messages say "upsert" or "insert", while the resolving below keeps the statement's full
  // verb.
  const char* add_verb = std::strcmp(verb, "insert/upsert") == 0 ? "upsert" : "insert";
  for (uint32_t i = 0; i < deferred.count; ++i) {
    // A copy is changed because the list is const; its target was left unset when the link was put
    // off.
    LinkEntry entry = deferred.items[i].entry;
    const int64_t resolved = resolve_link_target(&h, table.columns[entry.column], entry.id, verb);
    if (resolved < 0) return static_cast<int32_t>(resolved);
    entry.target = static_cast<uint64_t>(resolved);
    const int32_t added = add_pair(h, table, deferred.items[i].source, entry, add_verb);
    if (added < 0) return added;
  }
  return 0;
}

void deferred_links_free(DeferredLinks* deferred) {
  mem_free(deferred->items);
  *deferred = DeferredLinks{};
}

}  // namespace zeq
