// The boxed text tables of the schema read statements: table/list,
// table/all, table/system (render_table_list_box), table/info
// (render_column_list_box), report/list and routine/list
// (render_saved_list_box), report/info and routine/info
// (render_name_list_box). Query results have their own printer.
//
// A box goes into the caller's buffer or, without one, to standard output.
// In a buffer every piece is appended only when the length after it stays
// below the capacity, so the buffer always holds a NUL-terminated prefix of
// the box; the first piece that does not fit stops the box and the result
// says it was cut (the footer is never cut in half). Cells draw every control
// byte as one space, so a comment or body with a line break keeps its row;
// widths count characters (bytes that are not UTF-8 continuation bytes).
//
// Threads: the caller's, under the handle's lock; standard output is written
// through the runtime's stream, unlocked beyond it.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"
#include "query/result_print.h"
#include "text/catalog_listings.h"

namespace zeq {

struct BoxResult {
  Status status;
  uint32_t rows = 0;  // items drawn (tables, columns, saved records, names)
  bool cut = false;   // the buffer was too small for the whole box
};

// One column headed by `header`; names are `count` NUL-ended texts one after
// another.
BoxResult render_name_list_box(char* buffer, uint32_t capacity, const char* header, const char* names, uint32_t count);
// Records are `count` triples of NUL-ended texts (name, kind or title, note).
BoxResult render_saved_list_box(bool routines, const char* records, uint32_t count, char* buffer, uint32_t capacity);
// 40002 when the scratch list is refused (nothing drawn).
BoxResult render_table_list_box(const Schema& schema, char* buffer, uint32_t capacity, TableListKind kind,
                                const char* sort_key, bool descending);
// A missing table gives the empty box. 40002 when the scratch list or the
// index-mark text is refused.
BoxResult render_column_list_box(Database& database, const char* table_name, char* buffer, uint32_t capacity,
                                 const char* sort_key, bool descending);

// The column list's type text: "number [autoincrement]", "number (no id
// rule)", "number [decimals: 2]", else the type word.
void column_list_type_text(const ColumnListItem& item, char out[32]);
// The column list's comment: at most 192 bytes (whole characters), then at
// most 48 characters, a number-like text marked "..".
void column_list_comment_text(const char* comment, char out[193]);

}  // namespace zeq
