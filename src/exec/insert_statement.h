// The insert statement: literal rows written into one table through the
// row builder and the row write core, chunk by chunk (the parser hands out
// at most 1,024 rows at a time), with the conflict rules of insert/upsert
// and insert/ignore-duplicates and the refusal of a target named twice in
// one statement; link values through exec/insert_links.h.
//
// Invariants:
//  1. One chunk of rows is held at a time; the repeat check spans every
//     chunk of the statement, so a repeat across a chunk border is seen, and
//     messages number rows over the whole statement from 1.
//  2. Every item sets its cell or refuses the statement: a value that is
//     still not a literal after preparation is refused (10004), never
//     dropped.
//  3. Rows written before a failure stay in the open transaction; the
//     caller rolls it back.
//
// Threads: the statement's thread, inside the write token and a transaction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"
#include "handle/handle.h"
#include "lang/parse/parser_state.h"
#include "lang/parse/statement.h"
#include "table/unique_keys.h"

namespace zeq {

inline constexpr uint64_t kMaxStatementId = (uint64_t{1} << 53) - 1;
inline constexpr uint32_t kValueCellBytes = 1034;
inline constexpr uint32_t kGroupKeyBytes = 100352;

// Rows affected, or a negated code.
int32_t exec_insert_literal_dsl(DatabaseHandle* handle, Statement* statement, char* out, uint32_t capacity,
                                Parser* parser, bool single);

// -10001 with the out-of-range message (stored when the handle is open).
int32_t dsl_id_out_of_range(DatabaseHandle* handle, const char* verb, long long value);
// 11401 with the does-not-fit message (an out-of-memory code stays).
int32_t report_value_not_fit(DatabaseHandle& handle, const TableRecord& table, int32_t column, ValueKind kind,
                             const char* verb, uint64_t text_length);
// The literal shown in a message (at most 63 bytes); its length.
uint32_t format_value_for_message(const Value& value, char* buffer, uint32_t capacity);
// The cell image of a literal for a column type; false when the kind does
// not fit or a field is out of range.
bool encode_value_cell(uint8_t column_type, const Value& value, uint8_t* cell);

// The keys of one statement's rows, across its chunks.
struct RepeatCheck {
  UniqueKeySet* column_sets = nullptr;  // one per column; started for the keyable unique ones
  uint8_t* started = nullptr;
  UniqueKeySet ids;
  bool ids_started = false;
  UniqueKeySet group;
  bool group_started = false;
  uint8_t* cells = nullptr;  // one kValueCellBytes slot per column
  uint8_t* presence = nullptr;
  uint8_t* group_key = nullptr;
  uint16_t column_count = 0;
  bool any_column = false;
};
bool repeat_check_prepare(DatabaseHandle& handle, RepeatCheck* check, const TableRecord& table, int32_t id_column);
void repeat_check_free(RepeatCheck* check);
// 0, -10003 with the repeat message, or -40002.
int32_t insert_refuse_repeated_target(DatabaseHandle& handle, const TableRecord& table, const InsertRow& row,
                                      uint32_t row_number, int32_t id_column, RepeatCheck* check, const char* verb);
// 1 with the met row's number, 0 none, or a negated code.
int32_t conflict_find_by_unique(DatabaseHandle& handle, const TableRecord& table, const InsertRow& row,
                                uint64_t* row_number);
// 1 on success, or a negated code.
int32_t upsert_update_row(DatabaseHandle& handle, const TableRecord& table, const InsertRow& row, int32_t id_column,
                          uint64_t met_row);

}  // namespace zeq
