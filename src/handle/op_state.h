// The host operation under way on the handle: its op id, the cancel aimed
// at it, its nesting and the progress it last published.
//
// Who touches it: handle/progress.cpp begins and ends operations and
// publishes their progress; the progress and cancel exports read it and aim
// the cancel; the statement road and the import session ask it.
//
// Threads: lock-free; every field is atomic, so another thread may read the
// progress or cancel while the operation runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace zeq {

struct OpState {
  std::atomic<uint64_t> op_id{0};
  std::atomic<uint64_t> cancel_op{0};
  std::atomic<uint8_t> running{0};
  std::atomic<int32_t> depth{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<const char*> stage{nullptr};
};

}  // namespace zeq
