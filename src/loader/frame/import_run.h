// The road every row importer takes, once its source is open: the target
// checked (or created inside the import's transaction), the specs mapped to
// columns by their legalised names, each source row matched under the
// key-conflict policy, stored cell by cell and written, progress published,
// then the commit and the report. A format supplies only its rows.
//
// Threads: the importer's; holds the handle's row-builder lock throughout,
// and the handle lock over runs of new rows (bulk_rows.h), given back between
// runs and before the progress callback.
#pragma once

#include <cstdint>

#include "handle/handle.h"
#include "loader/frame/cell_store.h"
#include "zeq.h"

namespace zeq {

enum class TargetMode : uint8_t {
  append = 0,  // the table must exist (11301)
  create_or_append = 1,
  create = 2,  // the table must not exist (10003)
};

struct ImportRequest {
  const char* format = "import";  // the messages' first word ("csv", ...)
  const char* stage = "import";   // the progress stage name
  const char* target = nullptr;
  const ZeqColumnSpec* specs = nullptr;
  int32_t count = 0;
  TargetMode mode = TargetMode::create_or_append;
  int32_t conflict_policy = 0;
  int32_t bad_value_policy = 0;
  uint8_t text_widening = 1;
  uint8_t clear_on_null = 1;         // the default of specs whose null handling is neither 1 nor 2
  const char* key_column = nullptr;  // policies 4 and 5
  uint8_t second_pass = 0;
  uint8_t* retry_request = nullptr;  // set when a second pass may succeed
  ZeqLoaderProgress progress = nullptr;
  void* progress_user = nullptr;
  uint32_t progress_every = 256;  // rows
  uint64_t progress_total = 0;    // the rows expected, 0 unknown; the rows read when they pass it
  // A format's own words for a value the cell store refused in the row
  // (1-based); false leaves the frame's (format_value_refusal). The
  // column's name is the target's.
  bool (*value_error_text)(const CellTarget& target, const SourceValue& value, const char* column, int64_t row,
                           char* message, uint32_t capacity) = nullptr;
  // A format's own words for the run's other failures; null leaves the
  // frame's "<format> import: ..." text.
  const char* begin_failed_text = nullptr;    // stored in the handle only, not the report
  const char* missing_column_text = nullptr;  // a column entry names no column of the target
  const char* row_create_text = nullptr;
  const char* row_edit_text = nullptr;
  const char* commit_failed_text = nullptr;  // stored in the handle after a failed commit
  // Value i of a source row belongs to column entry i (a source that finds
  // its values by the entries' names), not to the entry's source column.
  uint8_t values_by_spec = 0;
  uint8_t dedupe_existing = 1;        // the entries' names made distinct for an existing target too
  uint8_t bulk = 1;                   // new rows may take the bulk road
  uint8_t retry_on_any_failure = 0;   // retry_request set by any failure once an id was refused
  uint8_t progress_counts_skips = 0;  // a skipped row may fall on the progress step too
  uint8_t cancel_names_row = 0;       // the cancel's report names the row it came at
  uint8_t note_names = 1;             // the target's and columns' names kept for the host (import_names.h)
};

// The next source row into values[0 .. value_count): 1 a row, 0 the end,
// kSourceRowSkipped for a row the source itself refused under the bad-value
// policy (read and skipped), a negated code on failure (its message in
// `message`, 256 bytes). `line`, when given, tells the source line where the
// row last given began (1-based; 0 unknown): a refused value's message names
// it, else the row.
inline constexpr int32_t kSourceRowSkipped = 2;
// `position`, when given, tells the progress what was read and of what
// (bytes of a file, say) in place of the rows.
//
// A source that brings its own target (a table of another database) gives
// `create_target`, called inside the transaction when the target is
// missing, and `bind`, which fills the targets (room for kImportMaxColumns)
// in place of the specs; both answer 0 or the failure's code, its message
// in `message` (256 bytes).
struct ImportRowSource {
  void* user = nullptr;
  int32_t (*next)(void* user, SourceValue* values, uint32_t value_count, char* message) = nullptr;
  int64_t (*line)(void* user) = nullptr;
  void (*position)(void* user, uint64_t* done, uint64_t* total) = nullptr;
  int32_t (*create_target)(void* user, DatabaseHandle& handle, const char* table, char* message) = nullptr;
  int32_t (*bind)(void* user, DatabaseHandle& handle, const char* table, CellTarget* targets, uint32_t* count,
                  char* message) = nullptr;
};

// 0 or the failure's code; the report (may be null) as described in zeq.h.
Status run_import(DatabaseHandle& handle, const ImportRequest& request, ImportRowSource& source,
                  ZeqImportReport* report);

}  // namespace zeq
