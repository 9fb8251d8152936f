// The watch condition compiler: the stored texts of a watch (table,
// condition, columns) turned into what capture and evaluation need.
//
// A condition is the inside of a where-block. It is wrapped into
// "from <table> where [<condition>]", parsed and resolved as any statement,
// and then held to one shape: a scan of one table filtered by one expression
// that reads nothing but the row itself (no sub-query, window, neighbour or
// clock). The compile also finds the table's id column, binds the computed
// columns the condition reads, and collects the columns the watch looks at,
// each with a signature that changes when the column is renamed, retyped or
// replaced.
//
// Every failure leaves the entry disabled with its message (at most 159
// bytes) in the entry's error text and returns the code; the caller decides
// what it means.
//
// Threads: under the handle's exclusive lock; the compile sets the calling
// thread's zone offset to the hook's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "schema/table_descriptor.h"
#include "watch/watch_entry.h"

namespace zeq {

struct DatabaseHandle;

Status compile_watch(DatabaseHandle& handle, WatchEntry& entry);

// Whether the tree reads nothing but its own row; the refusal's message.
bool check_one_row_condition(const ExprNode* node, const char** message);
// Sets the thread's zone and normalises the tree's date and time literals
// for it.
void bind_condition_zone(ExprNode* node, int32_t zone_minutes);
// Sets bit i for every column i the tree reads; a column of 64 or more sets
// the flag and stops.
void condition_column_mask(const ExprNode* node, uint64_t* mask, bool* out_of_table);
// Adds the named columns (blanks between) to the mask; 11302 with
// "columns: no column named %s" for a name the table lacks.
Status parse_watch_columns(const TableRecord& table, const char* text, size_t length, uint64_t* mask, char* message,
                           size_t capacity);
// Whether a parse or resolve failure's code is handed on as it is (else it
// is reported as 12804).
bool is_reported_code(ErrorCode code);

}  // namespace zeq
