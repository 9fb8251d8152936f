// Unique columns and the composite unique group: checks of the stored rows
// before a constraint is declared, the group clash of a pending insert, the
// check of one updated row, and the state that checks an update of many rows
// with one scan of the table.
//
// Values compare normalised (unique_keys.h): texts case-folded unless the
// column is exact, numbers by value. A group key is, for each member column
// 0-63 below the column count in increasing index, a zero byte and that
// column's unique key; a row with an absent member has none and never
// clashes. The update checks look only at columns of types number, bool,
// text, date, time, datetime and geo-point, and never at the id column.
// Nothing here attaches a message: the callers word their own.
//
// Threads: no locks; the callers hold the handle's lock (exclusively for
// updates and declarations). Buffers and key sets belong to one call, or to
// one update's UniqueUpdateState.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "schema/row_image.h"
#include "schema/schema.h"
#include "table/row_walk.h"
#include "table/unique_keys.h"

namespace zeq {

inline constexpr uint32_t kGroupKeyBufferBytes = 100352;

// A pending row (an insert, or the new values of an update), by column: the
// value in its cell encoding or null, a state byte (0 given, else not given
// or none), and how many entries are valid.
struct PendingValues {
  const uint8_t* const* values = nullptr;
  const uint8_t* states = nullptr;
  uint16_t count = 0;
};

// Whether a pending column holds a given value.
inline bool pending_given(const PendingValues& pending, uint16_t column) {
  return column < pending.count && pending.states != nullptr && pending.states[column] == 0 &&
         pending.values != nullptr && pending.values[column] != nullptr;
}

// Types whose cells the update and commit checks key: 1 and 3 to 13.
constexpr bool unique_checked_type(uint8_t code) { return code == 1 || (code >= 3 && code <= 13); }

// 0, 10003 when two live rows hold one value, 11301, 90001 a column past the
// table's, 40002. Unreadable pages take part in no comparison. Pages the
// source holds (an open batch's) are read from it.
Status check_column_values_unique(const TableContext& context, uint16_t table_id, uint16_t column,
                                  const PageSource* source = nullptr);
// The same check as written: every pair of rows compared with cells_equal,
// two page buffers and no key set (what the keyed check falls back to when
// its set is refused).
Status check_column_values_unique_pairwise(const TableContext& context, uint16_t table_id, uint16_t column,
                                           const PageSource* source = nullptr);
// 0, 10003, 11301, 70001, 40002.
Status check_group_values_unique(const TableContext& context, uint16_t table_id);

// The group key of a row image: 1 with the length, 0 when a member is absent,
// -1 when a cell cannot be read or the key passes the capacity.
int row_unique_key(const uint8_t* row, uint64_t row_length, const TableRecord& table, const TextLevelMap* levels,
                   const BlobLevelBits* blob_bits, uint64_t members, uint8_t* buffer, uint32_t capacity,
                   uint32_t* length);
// The same from pending values: 0 when a member is not given.
int group_key_from_values(const TableRecord& table, const PendingValues& pending, uint8_t* buffer, uint32_t capacity,
                          uint32_t* length);

// 10003 when a live row other than `excluded` has the group key; 0 otherwise
// (also for an empty group or key). 11301, 70001, 40002, a failed fetch.
Status find_group_key_in_rows(const TableContext& context, uint16_t table_id, const uint8_t* key, uint32_t length,
                              uint64_t excluded);
// The group clash of a pending row; 0 without a search when the table has no
// group or a member is not given.
Status find_group_clash(const TableContext& context, uint16_t table_id, const PendingValues& pending,
                        uint64_t excluded);

// Whether one updated row's new values clash with other stored rows.
// 0, 10003, 11301, 70001, 40002, or a status of find_duplicate_value.
Status check_unique_on_update(const TableContext& context, uint16_t table_id, uint64_t row,
                              const PendingValues& pending);

// Stored: keys of the rows as the update began; removed: old keys of the rows
// it changed; added: their new keys. A key is taken when added holds it, or
// stored does and removed does not.
struct UniqueKeyTriple {
  UniqueKeySet stored;
  UniqueKeySet removed;
  UniqueKeySet added;
};

inline constexpr uint16_t kUniqueStateMaxColumns = 64;

struct UniqueUpdateState {
  uint8_t active = 0;  // 0: check each row with check_unique_on_update
  uint16_t table_id = 0;
  uint16_t tracked_count = 0;
  uint16_t* tracked = nullptr;         // accounted; column indices in the order met
  UniqueKeyTriple* triples = nullptr;  // accounted; one per tracked column
  uint8_t group_tracked = 0;
  UniqueKeyTriple group;
  uint8_t* old_key = nullptr;  // kUniqueKeyBufferBytes each
  uint8_t* new_key = nullptr;
  uint8_t* saved_group_key = nullptr;  // kGroupKeyBufferBytes each
  uint8_t* new_group_key = nullptr;
};

// Builds the state for an update of the listed columns with one scan of the
// table; inactive (zeroed) when nothing is tracked, a buffer or set is
// refused, or a page is damage.
void build_unique_update_state(UniqueUpdateState* state, const TableContext& context, uint16_t table_id,
                               const uint16_t* columns, uint16_t count);
// One row about to change: its current image (or none) and its new values.
// 0, 10003, 40002, 11301.
Status unique_state_check_row(UniqueUpdateState* state, const Schema& schema, const uint8_t* current,
                              uint64_t current_length, const TextLevelMap* levels, const BlobLevelBits* blob_bits,
                              const PendingValues& pending);
bool unique_state_contains(const UniqueKeyTriple& triple, UniqueKey key);
void free_unique_update_state(UniqueUpdateState* state);

}  // namespace zeq
