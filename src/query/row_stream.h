// The stream every stage of a run is: a state, its next and its close. A
// stream yields row ids one at a time; the stage tree is streams holding
// their inputs.
//
// Threads: a stream belongs to its run's thread.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "eval/eval_records.h"

namespace zeq {

// The table of a stream whose ids index the row context's joined, group or
// pivot block rather than a table's rows.
inline constexpr uint16_t kJoinedRowsTable = 0xFFFF;
inline constexpr uint16_t kGroupRowsTable = 0xFFFE;
inline constexpr uint16_t kPivotRowsTable = 0xFFFD;

struct RowStream {
  void* state = nullptr;
  bool (*next)(void* state, RowContext& context, uint64_t* row) = nullptr;
  void (*close)(void* state) = nullptr;
};
static_assert(sizeof(RowStream) == 24);

RowStream empty_stream();
inline void close_stream(RowStream& stream) {
  if (stream.close != nullptr) stream.close(stream.state);
  stream = empty_stream();
}
inline bool stream_next(RowStream& stream, RowContext& context, uint64_t* row) {
  return stream.next != nullptr && stream.next(stream.state, context, row);
}

// Stores a failure in a stage's error slot (when it has one).
inline void set_slot_error(int32_t* slot, ErrorCode code) {
  if (slot != nullptr) *slot = static_cast<int32_t>(code);
}

}  // namespace zeq
