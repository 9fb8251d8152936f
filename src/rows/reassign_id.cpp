#include "rows/reassign_id.h"

#include <cstdio>

#include "core/error_catalogue.h"
#include "rows/own_transaction.h"
#include "rows/row_deletes.h"
#include "schema/schema.h"
#include "table/id_rules.h"

namespace zeq {
namespace {

constexpr uint64_t kLargestId = (uint64_t{1} << 53) - 1;

// The refusal's code with a message naming the table and the ids.
Status refuse(DatabaseHandle& h, Status s, const char* table, uint64_t old_id, uint64_t new_id) {
  const auto o = static_cast<unsigned long long>(old_id);
  const auto n = static_cast<unsigned long long>(new_id);
  switch (s.code) {
    case ErrorCode::invalid_argument:
      store_error(&h, s.code, "reassign id: ids run from 1 to %llu — got %llu and %llu",
                  static_cast<unsigned long long>(kLargestId), o, n);
      break;
    case ErrorCode::column_not_found:
      store_error(&h, s.code, "reassign id: table \"%.64s\" has no id column — its rows have no ids to reassign",
                  table);
      break;
    case ErrorCode::not_found:
      store_error(&h, s.code, "reassign id: no row of \"%.64s\" holds id %llu", table, o);
      break;
    case ErrorCode::already_exists:
      store_error(&h, s.code, "reassign id: id %llu is already held by another row of \"%.64s\" — each id once", n,
                  table);
      break;
    default:
      if (h.last_error != static_cast<int32_t>(s.code)) {
        const bool thread_text = thread_last_error().code == static_cast<uint32_t>(s.code);
        store_error(&h, s.code, "%s", thread_text ? thread_last_error().message : "");
      }
  }
  return s;
}

}  // namespace

Status reassign_id_body(DatabaseHandle& h, const char* table, uint64_t old_id, uint64_t new_id) {
  if (table == nullptr) {
    store_error(&h, ErrorCode::invalid_argument, "reassign id: no table name given");
    return status_of(ErrorCode::invalid_argument);
  }
  const TableRecord* record = schema_table_by_name(h.database.schema, table);
  if (record == nullptr) {
    store_error(&h, ErrorCode::table_not_found, "reassign id: no table \"%.64s\" in the database", table);
    return status_of(ErrorCode::table_not_found);
  }
  const uint16_t table_id = record->id;
  // A rollback may rebuild the schema: the message takes a copy of the name.
  char name[65];
  std::snprintf(name, sizeof name, "%.64s", record->name);
  const Status s = in_transaction(h, [&]() -> Status {
    Database& db = h.database;
    TableRowMap* rowmap = rowmap_for_table(h, table_id);
    if (rowmap == nullptr) return status_of(ErrorCode::out_of_memory);
    TableRecord* live = schema_table_by_id(db.schema, table_id);
    const uint64_t next_id = live != nullptr ? live->next_id : 0;
    Status r = reassign_row_id(db.file, db.header, db.catalog, db.schema, *rowmap, table_id, old_id, new_id);
    // The next id lives in the schema: the commit writes it only when told.
    if (r.ok() && live != nullptr && live->next_id != next_id) h.write.schema_changed = 1;
    return r;
  });
  if (!s.ok()) return refuse(h, s, name, old_id, new_id);
  h.last_error = 0;
  return s;
}

}  // namespace zeq
