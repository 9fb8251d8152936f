// The boxed result table: pulls the rows of an open run, computes every
// result column's text, measures the columns in characters and writes rule
// lines, header, rows and a row-count footer into a caller's buffer or to
// standard output; drain_and_count_rows runs a query to its end through the
// same cell logic without printing. result_cell_value serves the readers
// that want values instead of text.
//
// A piece of text that does not fit the caller's buffer stops the table:
// nothing more is appended and the sink's overflow flag is set, so that a
// cut table never passes as whole. At most 1000 rows are printed; cells and
// headers are cut at 48 characters (number texts marked with "..").
//
// Threads: the run's thread; nothing is shared between prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "query/query_run.h"
#include "query/stored_cells.h"

namespace zeq {

inline constexpr uint32_t kMaxResultColumns = 64;
inline constexpr uint32_t kCellTextBytes = 193;
inline constexpr uint32_t kPrintRowLimit = 1000;
inline constexpr uint32_t kCellCharacterCap = 48;
inline constexpr uint32_t kResultLabelBytes = 72;

// One result column: where its value comes from (aggregate slot, then group
// slot, then computed slot, then expression, else the stored cell).
struct ResultColumn {
  int16_t table = 0;  // -2 after a reduce, -3 pivot, diff or grouped output, 0 unknown
  uint16_t column = 0;
  const ExprNode* expression = nullptr;  // borrowed from the pipeline
  int16_t aggregate_slot = -1;
  int16_t group_slot = -1;
  int16_t computed_slot = -1;
  uint8_t decimals = 255;  // 0..16, 255 none
  uint8_t qualified = 0;
  char label[kResultLabelBytes] = {};
};

struct ResultTextSink {
  char* buffer = nullptr;  // none: standard output
  uint32_t capacity = 0;
  uint32_t length = 0;
  uint8_t overflow = 0;
};

struct PrintOutcome {
  uint32_t rows = 0;
  bool overflow = false;
};

uint32_t print_result_table(const ExecContext* context, QueryRun* run, const ResultColumn* columns, uint32_t count,
                            ResultTextSink* sink);
PrintOutcome print_result_table_to(const ExecContext* context, QueryRun* run, const ResultColumn* columns,
                                   uint32_t count, char* buffer, uint32_t capacity);
uint64_t drain_and_count_rows(QueryRun* run, const ResultColumn* columns, uint32_t count);

Status result_cell_text(RowContext& context, QueryRun* run, uint64_t row, const ResultColumn& column,
                        uint8_t* page_buffer, char* buffer, size_t capacity, uint32_t position);
ResultCell result_cell_value(RowContext& context, QueryRun* run, uint64_t row, const ResultColumn& column,
                             uint8_t* page_buffer, uint32_t position);

void result_column_name(const ExecContext* context, const ResultColumn& column, char* buffer, size_t capacity);
void qualified_column_name(const ExecContext* context, int16_t table, uint16_t column, char* buffer, size_t capacity);
int32_t result_column_decimals(const ExecContext* context, const ResultColumn& column);
uint64_t row_id_of_table(const RowContext& context, uint64_t row, const ResultColumn& column);

// Characters of a UTF-8 text (bytes that are not continuation bytes).
uint32_t text_characters(const char* text);
// Control characters of a cell's text (kCellTextBytes) written as escapes
// ("\n", "\t", "\r", else "\x1b" and the like), so that a stored text
// never breaks the box or reaches the terminal raw.
void escape_cell_controls(char* text);
// Cuts a text at 48 characters; a number's text is marked with "..".
void cap_cell_text(char* text);
void emit_table_cell(ResultTextSink* sink, const char* text, uint32_t width);
void sink_write(ResultTextSink* sink, const char* text, size_t length);

}  // namespace zeq
