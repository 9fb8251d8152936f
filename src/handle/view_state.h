// How current the handle's view of the file is: the count of Database
// records installed, the commit stamp and time the view was loaded at, when
// the refresh last looked, and the pins of a snapshot-mode read.
//
// Who touches it: the handle lock's refresh and view install
// (handle/handle_lock.cpp, handle/handle_open.cpp, handle/transactions.cpp)
// write it; the layers above read change_count to tell whether a view they
// remember is still the one installed.
//
// Threads: guarded by the handle's lock, except last_check, which a reader
// exchanges before it takes the exclusive level.
#pragma once

#include <atomic>
#include <cstdint>

#include "storage/snapshot.h"

namespace zeq {

struct ViewState {
  uint64_t change_count = 0;  // raised at every Database record installed
  int64_t seen_commit_time = 0;
  uint64_t seen_commit_stamp = 0;
  std::atomic<uint64_t> last_check{0};
  uint8_t refresh_due = 0;
  uint8_t reader_lock_dropped = 0;
  VersionPinSet snapshot_pins;
};

}  // namespace zeq
