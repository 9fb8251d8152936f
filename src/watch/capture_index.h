// Building the change captures of the watched tables from the watch
// registry, and the judge that a capture runs on a row's before-image.
//
// index_watches_by_table runs after every change of the registry: a table
// has a capture exactly while an enabled watch names it. The row maps of
// watched tables are loaded here, so that a table first used later in the
// transaction is watched all the same.
//
// Threads: the thread holding the handle's write token (or opening it).
#pragma once

#include <cstring>

#include "eval/eval.h"
#include "handle/handle.h"
#include "table/change_capture.h"

namespace zeq {

struct WatchEntry;

// Creates, updates and frees the captures from the registry. Failures show
// as overflowed or missing captures, never as a result.
// False when memory was refused for a table's capture: that table goes
// unwatched until the registry is indexed again.
bool index_watches_by_table(DatabaseHandle& handle);

// The capture's judge: the old masks of a page's before-images over the
// capture's watches, stale bits set for those found unusable.
void judge_before_images(ChangeCapture& capture, const CaptureRows& rows, uint64_t* masks);

// The column signatures of one table, each worked out on first use: the
// watches of a row share them.
class ColumnSignatures {
 public:
  explicit ColumnSignatures(const TableRecord* table) : table_(table) {}
  const TableRecord* table() const { return table_; }
  // The column must exist in the table.
  uint64_t of(uint16_t column);

 private:
  const TableRecord* table_;
  uint64_t known_ = 0;
  uint64_t values_[64];
};

// Whether the entry is enabled for the table and each of its watched
// columns is still the column it was compiled against.
bool watch_entry_usable(const WatchEntry& entry, const TableRecord* table, uint16_t table_id);
bool watch_entry_usable(const WatchEntry& entry, uint16_t table_id, ColumnSignatures& signatures);

// The answers of a capture's conditions that read one cell of a fixed
// width, kept by that cell's state and bytes across the rows of one page
// layout: a condition is a function of the cells it reads (no clock, no
// other row, no computed column), so rows whose cell is the same get the
// same answer, and a run of such rows costs one evaluation.
class ConditionMemo {
 public:
  // For the rows of one layout; without a plan nothing is kept.
  void prepare(const ChangeCapture& capture, const CommitHook& hook, const TableRecord& table, const RowCellPlan* plan,
               uint32_t row_width);
  // Watch i's answer on the row image when kept (0 or 1), else -1 with the
  // key noted for keep().
  int find(uint32_t lead, const uint8_t* row);
  void keep(uint32_t lead, bool held);

 private:
  struct Kept {
    uint64_t low = 0;
    uint64_t high = 0;
    uint8_t state = 0;
    uint8_t used = 0;
    uint8_t held = 0;
  };
  struct Lead {
    uint32_t offset = 0;
    uint32_t width = 0;
    uint16_t state_byte = 0;  // the cell's state bits: byte of the row and shift
    uint8_t state_shift = 0;
    uint8_t next = 0;
    Kept kept[2];
  };
  uint32_t on_ = 0;  // bit i: lead i is kept
  Lead leads_[kCaptureMaxWatches];
  Kept key_;
};

// A capture's watches grouped by condition (the capture's condition leads),
// so that each group's condition is worked out once a row.
struct LeadGroups {
  uint32_t always = 0;                               // watch bits of watches without condition: they hold on every row
  uint32_t leads = 0;                                // bit l: group l has watches with a condition
  uint32_t members[kCaptureMaxWatches] = {};         // group l's watch bits
  const WatchEntry* entry[kCaptureMaxWatches] = {};  // a watch of group l, whose condition is evaluated
};
// The groups of the watches in `watches` (bits of the capture's list).
LeadGroups group_by_condition(const ChangeCapture& capture, const CommitHook& hook, uint32_t watches);
// The watch bits of the groups in `leads` whose condition holds on the row
// (the memo's answer where it has one); a failed evaluation is false, its
// message in the thread's last error.
uint32_t held_watches(const LeadGroups& groups, uint32_t leads, ConditionMemo* memo, const EvalRow& row);
// True for a watch without condition, else whether the condition gives true
// on the row (through the entry's cell test where it decides); a failed
// evaluation is false, its message in the thread's last error.
bool watch_condition_holds(const WatchEntry& entry, const EvalRow& row);

// Inline: called for every watch of every captured row, twice.
inline int ConditionMemo::find(uint32_t lead_index, const uint8_t* row) {
  if ((on_ >> lead_index & 1) == 0) return -1;
  const Lead& lead = leads_[lead_index];
  key_.state = (row[lead.state_byte] >> lead.state_shift) & 3;
  key_.low = 0;
  key_.high = 0;
  // A cell without a value reads as its state alone, whatever bytes it keeps.
  if (key_.state == static_cast<uint8_t>(CellState::value)) {
    const uint8_t* cell = row + lead.offset;
    if (lead.width == 8) {
      std::memcpy(&key_.low, cell, 8);  // a number: the commonest cell
    } else {
      for (uint32_t i = 0; i < lead.width; ++i) {
        (i < 8 ? key_.low : key_.high) |= uint64_t{cell[i]} << (8 * (i % 8));
      }
    }
  }
  for (const Kept& kept : lead.kept) {
    if (kept.used != 0 && kept.state == key_.state && kept.low == key_.low && kept.high == key_.high) {
      return kept.held;
    }
  }
  return -1;
}

inline uint32_t held_watches(const LeadGroups& groups, uint32_t leads, ConditionMemo* memo, const EvalRow& row) {
  uint32_t held = 0;
  const uint8_t* image = row.page != nullptr ? row.page + data_page::head_bytes + uint64_t{row.slot} * row.row_width
                                             : nullptr;
  for (uint32_t rest = leads & groups.leads; rest != 0; rest &= rest - 1) {
    const auto lead = static_cast<uint32_t>(__builtin_ctz(rest));
    const int kept = memo != nullptr && image != nullptr ? memo->find(lead, image) : -1;
    bool holds = kept == 1;
    if (kept < 0) {
      holds = watch_condition_holds(*groups.entry[lead], row);
      if (memo != nullptr && image != nullptr) memo->keep(lead, holds);
    }
    if (holds) held |= groups.members[lead];
  }
  return held;
}

}  // namespace zeq
