// The window a window stage publishes in the row context's sort block: the
// ids of its rows in stream order, the current position, the page buffer
// through which other rows are read, and what the window functions keep
// between rows (two single-entry memos and eight column slots).
//
// The stage owns the frame and everything it points at; the functions of
// window_functions.h fill the slots lazily and the stage frees them when it
// closes. A slot, once made, holds answers computed over all rows, so they do
// not depend on the order in which rows are asked. One run, one thread.
#pragma once

#include <cstdint>

#include "core/decimal64.h"
#include "core/expr_node.h"
#include "eval/value_sets.h"
#include "schema/row_layout.h"
#include "storage/shared_page_cache.h"

namespace zeq {

inline constexpr uint32_t kWindowSlotCount = 8;
inline constexpr uint32_t kNoWindowPosition = 0xFFFFFFFF;
inline constexpr uint32_t kWindowKeyBytes = 4096;

// Answers of one window-function node: per row, or per group with the group
// keys' set (payload: the group's index). values hold Decimal64 bits, or for
// min and max over the rows the window row index of the chosen value.
struct WindowSlot {
  const ExprNode* node = nullptr;
  uint64_t* values = nullptr;
  uint8_t* flags = nullptr;  // 1: the value is present
  ValueSet* keys = nullptr;
};

struct WindowFrame {
  const uint64_t* ids = nullptr;
  uint32_t count = 0;
  uint32_t position = 0;
  uint32_t scratch_position = kNoWindowPosition;  // where a prev/next walk began
  uint16_t table = 0;
  // Other stored rows are read from `image`, never through the run's page
  // cache, whose buffers the current row borrows: the shared page cache's
  // decoded page held by `lease` (no copy), else the page read into the
  // stage's buffer.
  uint8_t* page_buffer = nullptr;
  const uint8_t* image = nullptr;
  SharedPageLease lease;
  uint32_t buffer_page = 0;
  uint8_t buffer_holds = 0;
  DataPageHead buffer_head;
  // Copies of the window's rows the stage took while it drained, when the
  // table outgrows the run's page cache: a row is then put into the buffer
  // alone (its page's head and its bytes at its slot), not its whole page.
  // False for a row without a copy.
  bool (*row_copy)(void* user, uint32_t index, uint8_t* buffer, uint16_t* slot) = nullptr;
  void* row_copy_user = nullptr;
  uint32_t buffer_row = kNoWindowPosition;  // the window row the buffer holds alone
  // Evaluations on other rows under way: a nested one puts the outer row's
  // page back into the buffer when it ends.
  uint32_t depth = 0;
  // The attach's joined rows (copied after the drain), when the rows are those.
  uint8_t joined = 0;
  const uint64_t* joined_words = nullptr;
  uint32_t joined_count = 0;
  uint32_t joined_per_row = 0;
  const int16_t* joined_tables = nullptr;
  uint8_t computed_rows = 0;  // the ids are groups of the group block
  uint8_t pivot_rows = 0;     // the ids are rows of the pivot (or diff) block
  // Running-sum memo.
  const ExprNode* sum_node = nullptr;
  uint32_t sum_row = 0;
  Decimal64 sum = kDecimal64Zero;
  uint8_t sum_valid = 0;
  // Rank memo.
  const ExprNode* rank_node = nullptr;
  uint32_t rank_row = 0;
  Decimal64 rank_value = kDecimal64Zero;
  uint32_t rank = 0;
  uint8_t rank_valid = 0;
  WindowSlot slots[kWindowSlotCount];
  uint32_t slots_used = 0;
};

// Frees every used slot's arrays and key set.
void free_window_slots(WindowFrame* frame);
// Gives back the page the frame shows (window_rows.cpp).
void release_window_page(WindowFrame* frame);

}  // namespace zeq
