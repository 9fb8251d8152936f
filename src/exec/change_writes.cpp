/*
 * Turns the link values of a change into junction pairs and words the refusals of a row update. A
 * value becomes an id in link_value_to_id, then a row number in resolve_link_target, and
 * apply_link_writes stores such rows, held in LinkWrite::targets, as pairs for the changed rows.
 * The first two steps write no pairs, so a bad link can be refused before one is touched. Failures
 * end in store_error, directly or through fail, and come back as a negated code.
 */
#include "exec/change_writes.h"

#include <cstdio>
#include <cstring>

#include "core/decimal64.h"
#include "core/error_catalogue.h"
#include "core/memory.h"
#include "rows/junction_pairs.h"
#include "mutation/junction_pairs.h"
#include "rows/cell_reads.h"
#include "rows/row_deletes.h"
#include "schema/schema.h"

namespace zeq {
namespace {

// The code with the thread's message when it is that code's.
int32_t fail(DatabaseHandle* handle, ErrorCode code) {
  // The thread's last error can stem from an earlier failure, so its text is taken only when its
  // code matches; otherwise an empty message is passed on instead of one about another error.
  const bool thread_text = thread_last_error().code == static_cast<uint32_t>(code);
  return store_error(handle, code, "%s", thread_text ? thread_last_error().message : "");
}

int32_t fail(DatabaseHandle* handle, Status status) { return fail(handle, status.code); }

// A column counts as unique by its own flag or by its bit in the table's composite group: column 3
// is tested with bit 3, mask 8. The bound of 64 comes before the shift, since a shift by the
// operand's width or more is undefined.
bool column_in_unique(const TableRecord& table, uint16_t column) {
  return (table.columns[column].flags & kColumnFlagUnique) != 0 ||
         (column < 64 && ((table.unique_group >> column) & 1) != 0);
}

const char* kind_word(ValueKind kind) {
  // The words are indexed by the numeric value of ValueKind, so their order has to follow the
  // enum. The unsigned cast sends a value past the table to "other" instead of reading outside it.
  static const char* const kWords[] = {"none",      "integer",  "number",   "bool",        "string",
                                       "date",      "time",     "datetime", "datetime/ms", "datetime/ns",
                                       "geo-point", "interval", "blob"};
  const auto k = static_cast<uint32_t>(kind);
  return k < sizeof kWords / sizeof kWords[0] ? kWords[k] : "other";
}

}  // namespace

void free_link_writes(LinkWrite* writes, uint32_t count) {
  // Only the target lists are released; the array stays the caller's, and its pointers are not
  // reset.
  for (uint32_t i = 0; i < count; ++i) mem_free(writes[i].targets);
}

int32_t apply_link_writes(DatabaseHandle* handle, const uint64_t* rows, uint32_t row_count, const LinkWrite* writes,
                          uint32_t write_count) {
  Database& db = handle->database;
  const JunctionWriteTarget target{&db.file, &db.header, &db.catalog};
  for (uint32_t w = 0; w < write_count; ++w) {
    const LinkWrite& lw = writes[w];
    TableRowMap* junction = rowmap_for_table(*handle, lw.junction);
    TableRowMap* targets = rowmap_for_table(*handle, lw.target_table);
    if (junction == nullptr || targets == nullptr) return store_error(handle, ErrorCode::out_of_memory, nullptr);
    for (uint32_t r = 0; r < row_count; ++r) {
      // An open transaction takes the pairs into its batch; without one they go through target,
      // built on the file. Removal comes first in both cases, so a row listed with targets 5 and 9
      // ends with just those two, and an empty list leaves it with none.
      const bool in_batch = handle->write.txn.open != 0;
      const Status removed =
          in_batch
              ? junction_batch_remove_pairs(handle->write.txn, *junction, lw.junction, rows[r], nullptr, 0, 0).status
              : junction_remove_row_pairs(target, *junction, lw.junction, rows[r], 1).status;
      if (!removed.ok()) return fail(handle, removed);
      for (uint32_t t = 0; t < lw.count; ++t) {
        Status s = in_batch ? junction_batch_add_pairs(handle->write.txn, *junction, lw.junction, rows[r],
                                                       lw.targets[t], *targets, lw.max_links)
                                  .status
                            : junction_add_pairs(target, *junction, lw.junction, rows[r], lw.targets[t], *targets,
                                                 lw.max_links);
        // A target listed twice is not an error: for 5, 5 the second add finds the pair and is
        // skipped.
        if (s.code == ErrorCode::already_exists) continue;
        // The add is given max_links as its limit, and this code is reported as that limit being
        // reached. Pairs written for earlier rows are not undone here.
        if (s.code == ErrorCode::invalid_value) {
          return store_error(handle, ErrorCode::invalid_value,
                             "change: link column \"%s\" already holds its max-links = %u link(s) for this row",
                             lw.name, static_cast<uint32_t>(lw.max_links));
        }
        if (!s.ok()) return fail(handle, s);
      }
    }
  }
  return 0;
}

int32_t report_change_refusal(DatabaseHandle* handle, Status refused, uint16_t table_id,
                              const uint16_t* patched_columns, uint32_t count) {
  switch (refused.code) {
    case ErrorCode::already_exists: return report_unique_clash(handle, table_id, patched_columns, count);
    case ErrorCode::blob_too_large:
      return store_error(handle, refused.code, "change: a patched value is over the 8190-byte blob limit");
    case ErrorCode::type_mismatch:
      return store_error(handle, refused.code,
                         "change: a patched value does not fit its column — a wrong type (convert it explicitly: "
                         "to-number / to-date / to-datetime) or text over 1024 bytes (longer content belongs in a "
                         "blob column)");
    default: return fail(handle, refused);
  }
}

// 1 with the id, 0 for none, or the negated code with the message stored.
int32_t link_value_to_id(DatabaseHandle* handle, const ColumnRecord& column, const Value& v, const char* verb,
                         int64_t* id) {
  const TableRecord* target = schema_table_by_id(handle->database.schema, column.link_target);
  if (v.kind == ValueKind::none) return 0;
  if (v.kind == ValueKind::row_id) {
    *id = static_cast<int64_t>(v.payload);
    return 1;
  }
  if (v.kind == ValueKind::number) {
    // The tests run in this order because converting NaN or a double outside the range to int64_t
    // is undefined: d == d drops NaN, and the upper bound is exclusive as 2^63 itself does not
    // fit. The round trip then drops fractions: 7 comes back as 7, while 3.5 comes back as 3 and
    // is refused.
    const double d = decimal64_to_double(&v.payload);
    // Only a whole number inside the signed 64-bit range names an id.
    if (d == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18 &&
        static_cast<double>(static_cast<int64_t>(d)) == d) {
      *id = static_cast<int64_t>(d);
      return 1;
    }
  }
  return store_error(handle, ErrorCode::type_mismatch,
                     "%s: link column \"%.64s\" takes the integer id of a %.64s row (or none) — got a %s value", verb,
                     column.name, target == nullptr ? "target" : target->name, kind_word(v.kind));
}

// The target row number of an id, or the negated code with its message.
int64_t resolve_link_target(DatabaseHandle* handle, const ColumnRecord& column, int64_t id, const char* verb) {
  const TableRecord* target = schema_table_by_id(handle->database.schema, column.link_target);
  if (target == nullptr) {
    return store_error(handle, ErrorCode::table_not_found,
                       "%s: link column \"%.64s\" has no target table in the schema", verb, column.name);
  }
  char target_name[65];
  std::snprintf(target_name, sizeof target_name, "%.64s", target->name);
  // A negative id is answered as not found without a lookup, because the unsigned cast would turn
  // -1 into 18446744073709551615.
  const int64_t row = id < 0 ? -static_cast<int64_t>(ErrorCode::not_found)
                             : find_row_by_id_impl(*handle, target_name, static_cast<uint64_t>(id), true);
  if (row >= 0) return row;
  if (row == -static_cast<int64_t>(ErrorCode::not_found)) {
    return store_error(handle, ErrorCode::link_target_missing,
                       "%s: link column \"%.64s\" points at %s.id = %lld, but no such row exists — the statement "
                       "was refused and nothing was written",
                       verb, column.name, target_name, static_cast<long long>(id));
  }
  if (row == -static_cast<int64_t>(ErrorCode::column_not_found)) {
    return store_error(handle, ErrorCode::link_target_missing,
                       "%s: link column \"%.64s\": %s has no id column - a link value names a row of it by its "
                       "id; link by a key instead with table/fill",
                       verb, column.name, target_name);
  }
  const auto code = static_cast<ErrorCode>(-row);
  return store_error(handle, code, "%s: link column \"%.64s\": cannot look up %s.id = %lld (%s)", verb, column.name,
                     target_name, static_cast<long long>(id), error_name(code));
}

int32_t report_unique_clash(DatabaseHandle* handle, uint16_t table_id, const uint16_t* patched_columns,
                            uint32_t count) {
  char names[160] = "";
  uint32_t used = 0;
  const TableRecord* table = schema_table_by_id(handle->database.schema, table_id);
  for (uint32_t i = 0; table != nullptr && i < count; ++i) {
    const uint16_t c = patched_columns[i];
    if (c >= table->column_count || !column_in_unique(*table, c)) continue;
    const int n = std::snprintf(names + used, sizeof names - used, "%s%.*s", used == 0 ? "" : ", ",
                                static_cast<int>(strnlen(table->columns[c].name, sizeof table->columns[c].name)),
                                table->columns[c].name);
    if (n < 0) break;
    // snprintf answers the length it wanted, not what it wrote, so used is held at 159 once the
    // buffer is full. With 150 used and 20 wanted, 170 is cut to 159; the next name has one byte
    // left, which takes the terminator.
    used = used + static_cast<uint32_t>(n) < sizeof names ? used + static_cast<uint32_t>(n) : sizeof names - 1;
  }
  return store_error(handle, ErrorCode::already_exists,
                     "change: the new value of a unique column (%s) is already held by another row (or by two of the "
                     "changed rows) — nothing was changed",
                     used == 0 ? "?" : names);
}

}  // namespace zeq
