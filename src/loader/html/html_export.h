// The HTML writer: tables, views or one query's rows as one self-contained
// UTF-8 page. A fixed inline style sheet, then per source a <table> with the
// source's name as caption, the column names as header cells and one row
// per source row; id and number columns are right-aligned (class "n"), and
// a table's enabled colour rules give its cells a fill and a text colour
// through a style attribute. Rows come from the export row sources and their
// texts from the row snapshots (loader/frame/).
//
// Invariants:
//  1. Every text that reaches the page (names, captions, cells) is written
//     with " & < > as entities; nothing else is changed.
//  2. The page goes to a fresh file beside the path (page_file.h) and
//     replaces the path only when whole; every named source is looked up
//     and the first one opened before that file is made, so a failure
//     never destroys an existing file and leaves no partial page.
//  3. Rows stream one at a time; three snapshots (previous, current, next)
//     are all that neighbour rules need.
//
// Threads: the caller's, inside the handle's host operation; the row
// sources take the handle's locks they need, the colour-sheet read its read.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "handle/handle.h"
#include "loader/html/page_file.h"
#include "zeq.h"

namespace zeq {

using HtmlExportOptions = ZeqHtmlExportOptions;
using HtmlExportReport = ZeqHtmlExportReport;

inline constexpr uint32_t kColorSheetBytes = 6143;

// The text with " & < > as &quot; &amp; &lt; &gt;; every other byte as it is.
bool html_escape(PageFile& out, const char* bytes, uint64_t length);

// The opening tag of a data cell: "<td>" or "<td class=\"n\">" without
// colours, else with a style of the fill ("background:rgba(r,g,b,0.LL);",
// the opacity 12 x the level held to 1-5) and the text colour
// ("color:rgb(r,g,b);"). Colours outside 1-4 are none.
bool html_cell_open(PageFile& out, int32_t text_color, int32_t fill_color, int32_t fill_level, bool numeric);

// 0 when `name` is a table (unless is_view) or a view of the handle's
// database, else 11301; the codes of a failed view scan.
ErrorCode export_source_exists(DatabaseHandle& handle, const char* name, bool is_view);

// The export. With `query` (a negative length runs to its NUL) the one name
// is the caption of the query's rows; else the named tables and views, or
// with count <= 0 every table and view (not views under no_views). Options
// and report may be null. Failures carry the "html export: ..." messages,
// in the report and on the handle.
Status html_export(DatabaseHandle& handle, const char* const* names, int32_t count, const char* path,
                   const HtmlExportOptions* options, HtmlExportReport* report, const char* query, int32_t query_length);

}  // namespace zeq
