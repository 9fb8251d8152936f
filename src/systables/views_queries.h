// The _views and _queries tables: saved views (a name, the table the view
// reads and its query text) and saved queries of a host application (owner,
// label, two timestamps and the query text).
//
// Every operation takes the store, the table's row map and its table id, and
// first checks that the id names the system table of its name (90001
// otherwise). Rows are found by walking the row numbers; a damaged row is
// passed over by the finders and read as absent cells by the readers.
// Pointers handed out point into the caller's page buffer.
//
// Threads: writers under the handle's write token inside its transaction;
// readers under at least its shared lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "systables/system_cells.h"

namespace zeq {

inline constexpr uint32_t kViewNameSlotBytes = 130;

struct BodyView {
  Status status;
  bool found = false;
  const uint8_t* data = nullptr;
  uint16_t length = 0;
};

// View names compare folded, a space equal to an underscore. 10001 without a
// name; 90001; 10002 when no view has the name.
Outcome<uint64_t> views_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                 const char* name, uint32_t name_length, uint8_t* page_buffer);
BodyView views_read_body(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, const char* name,
                         uint32_t name_length, uint8_t* page_buffer);
// 10001: no name or body, a body of 0 or over 8190 bytes, a name not 1 to 64
// bytes, a base table over 64 bytes; 40002; append_row's codes.
Outcome<uint64_t> views_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                   const char* name, const char* base_table, const uint8_t* body, uint32_t body_length);
// Names in row-number order into slots of 130 bytes, NUL-ended; never fails.
uint32_t views_list_names(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                          char (*slots)[kViewNameSlotBytes], uint32_t slot_count, uint8_t* page_buffer);
// Gives the view a new name (callers make sure it is free), keeping its base
// table and body byte for byte.
Status views_rename_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* old_name,
                        uint32_t old_length, const char* new_name, uint8_t* page_buffer);

struct QueryRowInput {
  const char* owner = nullptr;
  const char* label = nullptr;
  DateTimeParts created_at;
  DateTimeParts last_run_at;
  const uint8_t* body = nullptr;
  uint32_t body_length = 0;
};

struct QueryRow {
  bool has_owner = false;
  const uint8_t* owner = nullptr;
  uint32_t owner_length = 0;
  bool has_label = false;
  const uint8_t* label = nullptr;
  uint32_t label_length = 0;
  bool has_created_at = false;
  DateTimeParts created_at;
  bool has_last_run_at = false;
  DateTimeParts last_run_at;
  bool has_body = false;
  const uint8_t* body = nullptr;
  uint16_t body_length = 0;
};

// 10001: a body of 8191 bytes or more, an owner over 64 bytes, a label over
// 128, a clock part out of range; 40002; append_row's codes.
Outcome<uint64_t> queries_insert_row(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                     const QueryRowInput& input);
// Never fails on content (a malformed cell reads as absent); 90001 without a row image.
Outcome<QueryRow> read_queries_row(uint64_t row_length, const uint8_t* row, const TableRecord& table,
                                   BlobLevelBits blob_bits);
Status queries_set_last_run(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, uint64_t row,
                            const DateTimeParts& last_run_at);
// The number of rows deleted; the row map saved once.
Outcome<uint64_t> queries_clear(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id);

}  // namespace zeq
