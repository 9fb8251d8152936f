/*
 * Turns the rows of a query run into text: a padded table on stdout or in a caller's buffer, the
 * text of one cell, or just a count. For each row, result_cell_text reads a slot of the context's
 * blocks, a stored cell or an evaluated expression. The table is held in memory until the rows are
 * in, because the column widths depend on them. The first failure stays in run->error and stops
 * the row loops. During those loops the context points at a value cache on the stack, which must
 * be detached before returning.
 */
#include "query/result_print.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "eval/eval.h"
#include "eval/page_cache.h"
#include "eval/value_text.h"
#include "query/joined_rows.h"
#include "schema/schema.h"
#include "storage/page_codec.h"

namespace zeq {

namespace {

constexpr uint32_t kRuleBytes = 2048;
constexpr uint32_t kRuleCharacters = 2045;

// Values of the current row by column position. view points into this object's own arrays, so the
// object must stay in place while installed.
struct RowValueCache {
  Value values[kMaxResultColumns];
  uint8_t present[kMaxResultColumns];
  CellBuffer view;
};

void install_cache(RowContext& context, RowValueCache& cache, uint32_t count) {
  std::memset(cache.present, 0, sizeof(cache.present));
  cache.view.values = cache.values;
  cache.view.present = cache.present;
  cache.view.count = count;
  context.cell_buffer = &cache.view;
}

void put(char* buffer, size_t capacity, const char* text) {
  if (capacity == 0) return;
  size_t n = std::strlen(text);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

void record_run_error(QueryRun* run, ErrorCode code) {
  if (run != nullptr && run->error == 0 && code != ErrorCode::none) run->error = static_cast<int32_t>(code);
}

void write_rule(ResultTextSink* sink, const uint32_t* widths, uint32_t count) {
  char line[kRuleBytes];
  uint32_t n = 0;
  for (uint32_t c = 0; c < count && n < kRuleCharacters; ++c) {
    line[n++] = '+';
    // The 2 is for the space on each side of a cell: width 3 gives a plus and five dashes, the
    // same six characters that emit_table_cell writes.
    for (uint32_t i = 0; i < widths[c] + 2 && n < kRuleCharacters; ++i) line[n++] = '-';
  }
  line[n++] = '+';
  line[n++] = '\n';
  sink_write(sink, line, n);
}

void write_row(ResultTextSink* sink, const char* cells, const uint32_t* widths, uint32_t count) {
  for (uint32_t c = 0; c < count; ++c) emit_table_cell(sink, cells + size_t{c} * kCellTextBytes, widths[c]);
  sink_write(sink, "|\n", 2);
}

// The value of an expression column for the row, in the row's own context.
EvalResult evaluate_for_row(RowContext& context, uint64_t row, const ResultColumn& column) {
  // The block in the context decides what row means: an index into the pivot rows, else into the
  // groups, else into the joined rows, else a row id of column.table. The current row must be set
  // before evaluating, since the expression is given nothing but the context to find it.
  EvalRow eval_row;
  eval_row.context = &context;
  if (context.pivot_rows != nullptr) {
    context.current_pivot_row = static_cast<int32_t>(row);
    return eval_expr_with_message(column.expression, &eval_row);
  }
  if (context.group_block != nullptr) {
    context.current_group = static_cast<int32_t>(row);
    return eval_expr_with_message(column.expression, &eval_row);
  }
  if (context.joined_rows != nullptr) {
    const JoinedRowBlock& block = *context.joined_rows;
    if (row >= block.row_count || block.words_per_row == 0) return eval_ok(Value{});
    JoinedRow joined;
    joined.context = &context;
    joined.table_ids = block.table_ids;
    joined.row_ids = block.words + row * block.words_per_row;
    joined.count = block.words_per_row;
    eval_row.joined = &joined;
    return eval_expr_with_message(column.expression, &eval_row);
  }
  EvalResult r;
  eval_expr_on_row(&r, context, static_cast<uint16_t>(column.table), row, column.expression);
  return r;
}

}  // namespace

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so a two-byte letter
// counts once. Widths are therefore in characters, not bytes.
uint32_t text_characters(const char* text) {
  uint32_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if ((*p & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Cuts in place where the first character past the cap begins, so no character is split. If the
// kept part looks like a number, its last two characters become dots, since a shortened number
// would read as a complete but different one.
void cap_cell_text(char* text) {
  uint32_t characters = 0;
  bool number = true;
  for (size_t i = 0; text[i] != '\0'; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;
    if (characters == kCellCharacterCap) {
      text[i] = '\0';
      if (number && i >= 2) {
        text[i - 2] = '.';
        text[i - 1] = '.';
      }
      return;
    }
    if (!is_number_char(text[i])) number = false;
    ++characters;
  }
}

// Rewrites control bytes so that a cell stays on one line. The text must lie in a buffer of
// kCellTextBytes, because it can grow: a byte 0x1B becomes the four characters \x1b. What no
// longer fits is dropped from the end, by whole escapes or characters.
void escape_cell_controls(char* text) {
  const char* p = text;
  while (*p != 0 && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) ++p;
  if (*p == 0) return;
  char source[kCellTextBytes];
  std::memcpy(source, text, std::strlen(text) + 1);
  static const char kHex[] = "0123456789abcdef";
  size_t out = 0;
  for (size_t i = 0; source[i] != 0;) {
    const unsigned char b = static_cast<unsigned char>(source[i]);
    char escape[4];
    size_t n = 0;
    if (b == '\n' || b == '\t' || b == '\r') {
      escape[0] = '\\';
      escape[1] = b == '\n' ? 'n' : (b == '\t' ? 't' : 'r');
      n = 2;
    } else if (b < 0x20 || b == 0x7F) {
      escape[0] = '\\';
      escape[1] = 'x';
      escape[2] = kHex[b >> 4];
      escape[3] = kHex[b & 15];
      n = 4;
    }
    if (n != 0) {
      if (out + n >= kCellTextBytes) break;
      std::memcpy(text + out, escape, n);
      out += n;
      ++i;
      continue;
    }
    // A whole character or nothing: the cut never splits one.
    size_t length = 1;
    while (source[i + length] != 0 && (static_cast<unsigned char>(source[i + length]) & 0xC0) == 0x80) ++length;
    if (out + length >= kCellTextBytes) break;
    std::memcpy(text + out, source + i, length);
    out += length;
    i += length;
  }
  text[out] = 0;
}

// Without a buffer the text goes to stdout. With one, a piece is written whole or not at all, and
// nothing is added after the first overflow, so the buffer holds an unbroken start of the output.
// With capacity 10 and length 6, three bytes fit and four do not: one is kept for the terminator.
void sink_write(ResultTextSink* sink, const char* text, size_t length) {
  if (sink->buffer == nullptr) {
    std::fwrite(text, 1, length, stdout);
    return;
  }
  if (sink->overflow != 0) return;
  if (uint64_t{sink->length} + length >= sink->capacity) {
    sink->overflow = 1;
    return;
  }
  std::memcpy(sink->buffer + sink->length, text, length);
  sink->length += static_cast<uint32_t>(length);
  sink->buffer[sink->length] = '\0';
}

void emit_table_cell(ResultTextSink* sink, const char* text, uint32_t width) {
  sink_write(sink, "| ", 2);
  sink_write(sink, text, std::strlen(text));
  const uint32_t characters = text_characters(text);
  // At least one space follows the text, even when it is wider than the column; 3 characters in a
  // width of 5 get 3 spaces.
  uint32_t spaces = characters < width ? width - characters + 1 : 1;
  static const char kSpaces[] = "                                                                ";
  while (spaces > 0) {
    const uint32_t n = spaces < 64 ? spaces : 64;
    sink_write(sink, kSpaces, n);
    spaces -= n;
  }
}

// Writes the column's name without its table, which result_column_name puts in front when needed.
// A column the schema does not know gets a made-up name such as t5.c2.
void qualified_column_name(const ExecContext* context, int16_t table, uint16_t column, char* buffer, size_t capacity) {
  const TableRecord* t = context != nullptr && context->schema != nullptr && table > 0
                             ? schema_table_by_id(*context->schema, static_cast<uint16_t>(table))
                             : nullptr;
  if (t != nullptr && column < t->column_count && t->columns[column].name[0] != '\0') {
    char name[65];
    std::memcpy(name, t->columns[column].name, 64);
    name[64] = '\0';
    put(buffer, capacity, name);
    return;
  }
  std::snprintf(buffer, capacity, "t%u.c%u", static_cast<unsigned>(static_cast<uint16_t>(table)),
                static_cast<unsigned>(column));
}

void result_column_name(const ExecContext* context, const ResultColumn& column, char* buffer, size_t capacity) {
  if (capacity == 0) return;
  if (column.label[0] != '\0') {
    char label[kResultLabelBytes];
    std::memcpy(label, column.label, sizeof(label));
    label[kResultLabelBytes - 1] = '\0';
    put(buffer, capacity, label);
    return;
  }
  if (column.qualified != 0 && context != nullptr && context->schema != nullptr && column.table > 0) {
    const TableRecord* t = schema_table_by_id(*context->schema, static_cast<uint16_t>(column.table));
    if (t != nullptr) {
      const size_t n = strnlen(t->name, sizeof(t->name));
      // Room for the dot, one character of the name and the terminator: a table name of 5 bytes
      // needs a capacity of 8. A smaller buffer gets the column name alone.
      if (n > 0 && n + 2 < capacity) {
        std::memcpy(buffer, t->name, n);
        buffer[n] = '.';
        qualified_column_name(context, column.table, column.column, buffer + n + 1, capacity - n - 1);
        return;
      }
    }
  }
  qualified_column_name(context, column.table, column.column, buffer, capacity);
}

// Gives 0 to 16, or -1 for none. The slots are tested before the schema because a group key can
// also carry table and column, there for its header.
int32_t result_column_decimals(const ExecContext* context, const ResultColumn& column) {
  const int32_t own = column.decimals <= 16 ? column.decimals : -1;
  if (column.expression != nullptr || column.aggregate_slot >= 0 || column.group_slot >= 0 ||
      column.computed_slot >= 0) {
    return own;
  }
  const TableRecord* t = context != nullptr && context->schema != nullptr && column.table > 0
                             ? schema_table_by_id(*context->schema, static_cast<uint16_t>(column.table))
                             : nullptr;
  if (t == nullptr || column.column >= t->column_count) return -1;
  const ColumnRecord& c = t->columns[column.column];
  if (c.type != 1) return -1;
  return c.decimals >= 1 && c.decimals <= 17 ? c.decimals - 1 : -1;
}

// In a join the row number is an index into the block, and the table's own row id is the word at
// that table's position; the first match wins. kNoRowId means a row past the block or a table that
// is not joined.
uint64_t row_id_of_table(const RowContext& context, uint64_t row, const ResultColumn& column) {
  const JoinedRowBlock* block = context.joined_rows;
  if (block == nullptr) return row;
  if (row >= block->row_count) return kNoRowId;
  for (uint32_t i = 0; i < block->words_per_row && i < kJoinedTables; ++i) {
    if (block->table_ids[i] == column.table) return block->words[row * block->words_per_row + i];
  }
  return kNoRowId;
}

// Slots are tested first, then a null expression means a stored cell, so a descriptor with both a
// slot and a table reads the slot. A slot or row outside its block answers the untouched default
// cell and records no error.
ResultCell result_cell_value(RowContext& context, QueryRun* run, uint64_t row, const ResultColumn& column,
                             uint8_t* page_buffer, uint32_t position) {
  ResultCell out;
  auto from_value = [&](const Value& v) {
    out.value = v;
    out.state = v.kind == ValueKind::none ? 1 : 0;
    return out;
  };
  if (column.aggregate_slot >= 0) return out;  // a whole-input reduce is not in this build
  if (column.group_slot >= 0) {
    const GroupBlock* g = context.group_block;
    if (g == nullptr || row >= g->group_count) return out;
    const uint32_t slot = static_cast<uint32_t>(column.group_slot);
    if (slot < g->key_count) return from_value(g->keys[row * g->key_count + slot]);
    if (slot - g->key_count < g->aggregate_count) {
      // Both arrays are laid out row by row: with 2 keys and 3 aggregates, slot 3 of row 4 is
      // aggregate 1, at index 4*3 + 1 = 13.
      return from_value(g->aggregates[row * g->aggregate_count + slot - g->key_count]);
    }
    return out;
  }
  if (column.computed_slot >= 0) {
    const PivotRowBlock* p = context.pivot_rows;
    if (p == nullptr || row >= p->row_count || static_cast<uint32_t>(column.computed_slot) >= p->columns) return out;
    return from_value(p->values[row * p->columns + static_cast<uint32_t>(column.computed_slot)]);
  }
  if (column.expression == nullptr) {
    out = read_result_cell(context, static_cast<uint16_t>(column.table), row_id_of_table(context, row, column),
                           column.column, page_buffer);
    record_run_error(run, static_cast<ErrorCode>(out.error));
    return out;
  }
  const EvalResult r = evaluate_for_row(context, row, column);
  if (!r.status.ok()) {
    out.error = static_cast<uint32_t>(r.status.code);
    record_run_error(run, r.status.code);
    return out;
  }
  // Evaluated values alone enter the cache, under their column position; stored cells and slots
  // leave present at 0.
  if (context.cell_buffer != nullptr && position < kMaxResultColumns) {
    CellBuffer* cache = const_cast<CellBuffer*>(context.cell_buffer);
    const_cast<Value*>(cache->values)[position] = r.value;
    const_cast<uint8_t*>(cache->present)[position] = 1;
  }
  return from_value(r.value);
}

// When an expression fails, the buffer still gets the text none, and the error is both recorded in
// the run and returned. Slot columns report ok.
Status result_cell_text(RowContext& context, QueryRun* run, uint64_t row, const ResultColumn& column,
                        uint8_t* page_buffer, char* buffer, size_t capacity, uint32_t position) {
  const int32_t decimals = column.decimals <= 16 ? column.decimals : -1;
  if (column.aggregate_slot >= 0 || column.group_slot >= 0 || column.computed_slot >= 0) {
    const ResultCell cell = result_cell_value(context, run, row, column, page_buffer, position);
    value_to_text(cell.value, buffer, capacity, decimals);
    return status_ok();
  }
  if (column.expression == nullptr) {
    const Status s = cell_to_text(context, static_cast<uint16_t>(column.table), row_id_of_table(context, row, column),
                                  column.column, page_buffer, buffer, capacity);
    record_run_error(run, s.code);
    return s;
  }
  const ResultCell cell = result_cell_value(context, run, row, column, page_buffer, position);
  if (cell.error != 0) {
    put(buffer, capacity, "none");
    return status_of(static_cast<ErrorCode>(cell.error));
  }
  value_to_text(cell.value, buffer, capacity, decimals);
  return status_ok();
}

// Returns the number of rows held for printing, at most kPrintRowLimit, and 0 for bad arguments or
// a failed allocation. When a row fails, no part of the table is written, yet the failing row is
// in the returned number.
uint32_t print_result_table(const ExecContext* context, QueryRun* run, const ResultColumn* columns, uint32_t count,
                            ResultTextSink* sink) {
  if (count < 1 || count > kMaxResultColumns || run == nullptr || columns == nullptr || context == nullptr ||
      sink == nullptr) {
    return 0;
  }
  char headers[kMaxResultColumns][kCellTextBytes];
  uint32_t widths[kMaxResultColumns];
  for (uint32_t c = 0; c < count; ++c) {
    result_column_name(context, columns[c], headers[c], kCellTextBytes);
    cap_cell_text(headers[c]);
    widths[c] = text_characters(headers[c]);
  }
  uint8_t* page_buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  char* block = static_cast<char*>(mem_alloc(uint64_t{kPrintRowLimit} * count * kCellTextBytes));
  if (page_buffer == nullptr || block == nullptr) {
    mem_free(page_buffer);
    mem_free(block);
    record_run_error(run, ErrorCode::out_of_memory);
    return 0;
  }
  RowContext& ctx = run->ctx;
  RowValueCache cache;
  install_cache(ctx, cache, count);
  uint32_t held = 0;
  bool truncated = false;
  uint64_t row = 0;
  while (query_run_next(run, &row)) {
    // Tested after a row has been pulled, so a result of exactly kPrintRowLimit rows is not called
    // truncated.
    if (held == kPrintRowLimit) {
      truncated = true;
      break;
    }
    std::memset(cache.present, 0, sizeof(cache.present));
    char* cells = block + size_t{held} * count * kCellTextBytes;
    for (uint32_t c = 0; c < count && run->error == 0; ++c) {
      char* cell = cells + size_t{c} * kCellTextBytes;
      cell[0] = '\0';
      result_cell_text(ctx, run, row, columns[c], page_buffer, cell, kCellTextBytes, c);
      // Escaping comes first because it lengthens the text, then the cap, and the width is
      // measured last, from what will be printed.
      escape_cell_controls(cell);
      cap_cell_text(cell);
      const uint32_t w = text_characters(cell);
      if (w > widths[c]) widths[c] = w;
    }
    ++held;
    if (run->error != 0) break;
  }
  // The cache ends with this call, so the context must let go of it on the error path too.
  ctx.cell_buffer = nullptr;
  if (run->error != 0) {
    mem_free(page_buffer);
    mem_free(block);
    return held;
  }
  char header_row[kMaxResultColumns * kCellTextBytes];
  for (uint32_t c = 0; c < count; ++c) std::memcpy(header_row + size_t{c} * kCellTextBytes, headers[c], kCellTextBytes);
  write_rule(sink, widths, count);
  write_row(sink, header_row, widths, count);
  write_rule(sink, widths, count);
  for (uint32_t r = 0; r < held; ++r) write_row(sink, block + size_t{r} * count * kCellTextBytes, widths, count);
  write_rule(sink, widths, count);
  char footer[64];
  const int n = std::snprintf(footer, sizeof(footer), "(%u row%s%s)\n", held, held == 1 ? "" : "s",
                              truncated ? ", truncated" : "");
  sink_write(sink, footer, static_cast<size_t>(n));
  // A cut table says how much it left out: the rest is counted, not printed.
  // Under a row budget it is not counted, so that the count alone never
  // turns a printed table into a refusal.
  if (truncated && ctx.work_budget == 0) {
    // The extra 1 is the row that was pulled and found to be over the limit.
    uint64_t total = uint64_t{held} + 1;
    while (run->error == 0 && query_run_next(run, &row)) ++total;
    // An error during the count drops this line but stays in run->error, with the table already
    // written.
    if (run->error == 0) {
      char whole[96];
      const int w = std::snprintf(whole, sizeof(whole),
                                  "(the result holds %llu rows: --format csv, json or md gives every row)\n",
                                  static_cast<unsigned long long>(total));
      sink_write(sink, whole, static_cast<size_t>(w));
    }
  }
  mem_free(page_buffer);
  mem_free(block);
  return held;
}

// Without a buffer, or with capacity 0, the sink keeps its initial state. Ending the buffer at
// once leaves an empty string when the run fails before printing. rows is the number held, even if
// the overflow cut the text.
PrintOutcome print_result_table_to(const ExecContext* context, QueryRun* run, const ResultColumn* columns,
                                   uint32_t count, char* buffer, uint32_t capacity) {
  ResultTextSink sink;
  if (buffer != nullptr && capacity > 0) {
    sink.buffer = buffer;
    sink.capacity = capacity;
    buffer[0] = '\0';
  }
  PrintOutcome out;
  out.rows = print_result_table(context, run, columns, count, &sink);
  out.overflow = sink.overflow != 0;
  return out;
}

// Builds the text of each cell and discards it, so that errors in the cells come up as they would
// in printing. There is no row limit, and a failing row is counted before the loop stops.
uint64_t drain_and_count_rows(QueryRun* run, const ResultColumn* columns, uint32_t count) {
  if (count < 1 || count > kMaxResultColumns || run == nullptr || columns == nullptr) return 0;
  uint8_t* page_buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (page_buffer == nullptr) {
    record_run_error(run, ErrorCode::out_of_memory);
    return 0;
  }
  RowContext& ctx = run->ctx;
  RowValueCache cache;
  install_cache(ctx, cache, count);
  char scratch[kCellTextBytes];
  uint64_t rows = 0;
  uint64_t row = 0;
  while (query_run_next(run, &row)) {
    std::memset(cache.present, 0, sizeof(cache.present));
    for (uint32_t c = 0; c < count && run->error == 0; ++c) {
      result_cell_text(ctx, run, row, columns[c], page_buffer, scratch, sizeof(scratch), c);
    }
    ++rows;
    if (run->error != 0) break;
  }
  ctx.cell_buffer = nullptr;
  mem_free(page_buffer);
  return rows;
}

}  // namespace zeq
