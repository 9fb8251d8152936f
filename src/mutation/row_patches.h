// What an update is made of, shared by the row-by-row way (row_changes.h) and
// the page ways (page_rewrites.h): the rows a change chose, grouped by the
// page that holds them; the field patches; a patch's value evaluated on a
// stored row and turned into the bytes of its cell.
//
// Threads: the caller's; nothing here locks. The groups belong to the caller
// (group_ids_by_page and free_page_groups of row_changes.h make and free them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "core/value.h"
#include "schema/table_descriptor.h"

namespace zeq {

struct DataPageHead;
struct EvalRow;
struct RowContext;

// ---- Groups ----------------------------------------------------------------------

struct PageGroup {
  uint32_t page = 0;
  uint64_t* row_ids = nullptr;  // accounted, ascending by slot
  uint16_t* slots = nullptr;    // accounted, parallel to row_ids
  uint32_t count = 0;
  uint32_t capacity = 0;
};

struct PageIdGroups {
  PageGroup* groups = nullptr;  // accounted, ascending by page
  uint32_t group_count = 0;
  uint32_t group_capacity = 0;
  uint64_t total_ids = 0;
  uint32_t error_code = 0;  // 40002 when the grouping was refused memory
};

// ---- Patches and values -------------------------------------------------------

struct FieldPatch {
  uint16_t column = 0;
  uint8_t reserved[6] = {};
  const ExprNode* value = nullptr;
};
static_assert(sizeof(FieldPatch) == 16);
static_assert(offsetof(FieldPatch, value) == 8);

inline constexpr uint32_t kMaxFieldPatches = 64;
inline constexpr uint32_t kPatchCellBytes = 16384;

// The cell bytes of a value for a column type; the length written (0 for
// none, whose state the caller sets to 1). Texts and blobs zero the buffer
// first. 11401 a kind the type does not take (or a text over 1024 bytes),
// 11403 a blob over 8190 bytes, 90001 a buffer smaller than the cell, and
// the range checks of the cell encoding.
Outcome<uint32_t> value_to_cell(const Value& value, uint8_t column_type, uint8_t* buffer, uint64_t capacity);

// Whether a patched column is unique or in the composite unique group.
bool update_touches_unique(const FieldPatch* patches, uint32_t count, const TableRecord& table);

// The evaluation view of the row at a slot of a data page image: the page's
// text levels and blob bits, the row width and the run's context.
EvalRow stored_eval_row(const uint8_t* page, const DataPageHead& head, const TableRecord& table, uint16_t slot,
                        uint32_t width, RowContext& context);

// Evaluates a patch's value on a row. An evaluation failure whose message the
// thread's last error does not already hold gets its message there. A text
// for a text column that is not well-formed UTF-8 gives 10004 (message).
Status evaluate_patch(const FieldPatch& patch, const EvalRow& row, Value* out);

}  // namespace zeq
