#include "storage/file_layer.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/thread.h"

namespace zeq {
namespace {

constexpr int kENOENT = 2;
constexpr int kEPERM = 1;
constexpr int kEACCES = 13;
constexpr int kENOMEM = 12;
constexpr int kENOSPC = 28;
constexpr int kEEXIST = 17;
constexpr int kEINVAL = 22;
constexpr int kEAGAIN = 11;

// Lock waits poll: the first retry comes after 1 ms, the pause doubles up to
// 8 ms, so a brief hold costs little latency and a long one few calls.
constexpr uint32_t kFirstPollMs = 1;
constexpr uint32_t kLongestPollMs = 8;

std::atomic<uint32_t> g_lock_wait_limit_ms{0};

// One bounded wait: the limit is read when the wait starts, the clock only
// once the lock was found taken, so a free lock costs no clock read.
class LockWait {
 public:
  LockWait() : limit_(g_lock_wait_limit_ms.load(std::memory_order_relaxed)) {}
  // Sleeps before the next try; false once the limit has run out.
  bool pause() {
    const uint64_t now = platform::tick_ms();
    if (!started_) {
      started_ = true;
      start_ = now;
    }
    uint32_t sleep = poll_;
    if (limit_ != 0) {
      const uint64_t waited = now - start_;
      if (waited >= limit_) return false;
      if (limit_ - waited < sleep) sleep = static_cast<uint32_t>(limit_ - waited);
    }
    platform::sleep_ms(sleep);
    if (poll_ < kLongestPollMs) poll_ *= 2;
    return true;
  }

 private:
  uint32_t limit_;
  uint32_t poll_ = kFirstPollMs;
  bool started_ = false;
  uint64_t start_ = 0;
};

bool record_usable(const FileRecord& file) { return file.open != 0 && file.fd >= 0; }

// UTF-16 units of a UTF-8 text: four-byte sequences need two, every other
// lead byte (and every stray byte, which passes through as one) one. A
// continuation byte is free only inside the sequence its lead opened, so
// invalid text cannot slip a long path past the limit.
uint64_t utf16_units(const char* text) {
  uint64_t units = 0;
  uint32_t pending = 0;  // continuation bytes the current sequence still takes
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    unsigned char byte = *p;
    if ((byte & 0xC0) == 0x80 && pending != 0) {
      --pending;
      continue;
    }
    pending = byte >= 0xF0 && byte <= 0xF4   ? 3
              : byte >= 0xE0 && byte <= 0xEF ? 2
              : byte >= 0xC2 && byte <= 0xDF ? 1
                                             : 0;
    units += (byte >= 0xF0 && byte <= 0xF4) ? 2 : 1;
  }
  return units;
}

bool path_fits(const char* path) { return utf16_units(path) <= kMaxPathUnits; }

// A lock word of one record, taken by compare-and-swap from 0 to 1 and
// waited for with the atomic wait: threads of one record take turns, and no
// other record (of this file or another) ever waits on it.
void record_word_lock(uint8_t& word) {
  std::atomic_ref<uint8_t> ref(word);
  for (;;) {
    uint8_t expected = 0;
    if (ref.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    if (expected != 0) ref.wait(expected, std::memory_order_relaxed);
  }
}

// The same within a wait's limit; false when it ran out.
bool record_word_lock_within(uint8_t& word, LockWait& wait) {
  std::atomic_ref<uint8_t> ref(word);
  for (;;) {
    uint8_t expected = 0;
    if (ref.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return true;
    if (expected != 0 && !wait.pause()) return false;
  }
}

void record_word_unlock(uint8_t& word) {
  std::atomic_ref<uint8_t> ref(word);
  ref.store(0, std::memory_order_release);
  ref.notify_all();
}

// The record's reader-stamp bookkeeping: held across the kernel call so that
// a count and the lock it stands for never disagree. Only non-blocking calls
// run under it, so it is never held while a lock is waited for.
class StampGuard {
 public:
  explicit StampGuard(FileRecord& file) : word_(file.stamps_busy) { record_word_lock(word_); }
  ~StampGuard() { record_word_unlock(word_); }
  StampGuard(const StampGuard&) = delete;
  StampGuard& operator=(const StampGuard&) = delete;

 private:
  uint8_t& word_;
};

HeldReaderStamp* find_stamp(FileRecord& file, uint64_t stamp) {
  for (HeldReaderStamp& held : file.stamps) {
    if (held.count != 0 && held.stamp == stamp) return &held;
  }
  return nullptr;
}

HeldReaderStamp* free_stamp_slot(FileRecord& file) {
  for (HeldReaderStamp& held : file.stamps) {
    if (held.count == 0) return &held;
  }
  return nullptr;
}

struct Registry {
  std::atomic<uint32_t> spin{0};
  uint32_t process_id = 0;  // the process the gates belong to; changed under the spin word
  OpenFileEntry entries[kOpenFileRegistrySize];
};

Registry& registry() {
  static Registry instance;
  return instance;
}

void registry_lock(Registry& r) {
  uint32_t expected = 0;
  while (!r.spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
}

void registry_unlock(Registry& r) { r.spin.exchange(0, std::memory_order_release); }

void drop_entry_cache(OpenFileEntry& entry) {
  void* cache = entry.page_cache.exchange(nullptr, std::memory_order_acq_rel);
  void (*drop)(void*) = entry.page_cache_drop.load(std::memory_order_acquire);
  if (cache != nullptr && drop != nullptr) drop(cache);
}

// A forked child inherits its parent's gates as they stood at the fork, and
// the parent's handles give them back in the parent only: a gate held then
// would block the child's writers for good. The child's gates start free;
// its writers still meet the parent's at the file's writer byte. Called
// under the spin word.
void adopt_gates_after_fork(Registry& r) {
  const uint32_t me = platform::current_process_id();
  if (r.process_id == me) return;
  if (r.process_id != 0) {
    for (OpenFileEntry& entry : r.entries) {
      // The child runs one thread: a mutex another thread held at the fork
      // stays locked in its copy, so each gate is built anew.
      entry.gate.~WriteGate();
      new (&entry.gate) WriteGate();
      // The parent's pages were right for the parent; the child starts cold
      // rather than trust a cache whose lock another thread may have held.
      drop_entry_cache(entry);
    }
  }
  r.process_id = me;
}

}  // namespace

ErrorCode errno_to_code(int error_number) {
  switch (error_number) {
    case kEPERM:
    case kEACCES: return ErrorCode::access_denied;
    case kENOENT: return ErrorCode::file_not_found;
    case kENOMEM: return ErrorCode::out_of_memory;
    case kENOSPC: return ErrorCode::disk_full;
    default: return ErrorCode::io_error;
  }
}

Status status_from_errno(int error_number) {
  return Status{errno_to_code(error_number), DetailKind::errno_value, error_number};
}

Status close_status_from_errno(int error_number) {
  ErrorCode code = error_number == kENOMEM ? ErrorCode::io_error : errno_to_code(error_number);
  return Status{code, DetailKind::errno_value, error_number};
}

Outcome<FileRecord> file_open_utf8(const char* path, const char* mode) {
  Outcome<FileRecord> out;
  if (path == nullptr || mode == nullptr || !path_fits(path)) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  char cut[kMaxModeChars + 1] = {};
  std::strncpy(cut, mode, kMaxModeChars);
  bool plus = std::strchr(cut, '+') != nullptr;
  platform::OpenMode open_mode;
  switch (cut[0]) {
    case 'r': open_mode = plus ? platform::OpenMode::read_write : platform::OpenMode::read_only; break;
    // Every create is exclusive: a database file is never truncated by a
    // create, whatever its mode text says.
    case 'w': open_mode = platform::OpenMode::create_exclusive; break;
    default: out.status = status_from_errno(kEINVAL); return out;
  }
  int fd = -1;
  int error = platform::file_open(path, open_mode, &fd);
  if (error != 0) {
    if (error == kEEXIST && open_mode == platform::OpenMode::create_exclusive) {
      out.status = Status{ErrorCode::already_exists, DetailKind::errno_value, error};
      set_thread_last_error(ErrorCode::already_exists,
                            "file already exists: %s (a new database is never written over a file; "
                            "choose another path or remove the old file first)",
                            path);
    } else {
      out.status = status_from_errno(error);
    }
    return out;
  }
  out.value.fd = fd;
  out.value.open = 1;
  out.value.writable = open_mode != platform::OpenMode::read_only ? 1 : 0;
  return out;
}

Status file_close(FileRecord& file) {
  if (!record_usable(file)) return status_of(ErrorCode::wrong_state);
  if (file.areas_byte_held != 0) unlock_page0_areas(file);
  int error = platform::file_close(file.fd);
  file = FileRecord{};
  return error == 0 ? status_ok() : close_status_from_errno(error);
}

Outcome<uint64_t> file_read_at(FileRecord& file, uint64_t offset, void* buffer, uint64_t length) {
  Outcome<uint64_t> out;
  if (!record_usable(file)) {
    out.status = status_of(ErrorCode::wrong_state);
    return out;
  }
  if (length == 0) return out;
  if (buffer == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  int error = platform::file_pread(file.fd, offset, buffer, length, &out.value);
  if (error != 0) out.status = status_from_errno(error);
  return out;
}

Outcome<uint64_t> file_write_at(FileRecord& file, uint64_t offset, const void* buffer, uint64_t length) {
  Outcome<uint64_t> out;
  if (!record_usable(file)) {
    out.status = status_of(ErrorCode::wrong_state);
    return out;
  }
  if (length == 0) return out;
  if (buffer == nullptr) {
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  int error = platform::file_pwrite(file.fd, offset, buffer, length, &out.value);
  if (error != 0) out.status = status_from_errno(error);
  return out;
}

Status sync_file(FileRecord& file) {
  if (!record_usable(file)) return status_of(ErrorCode::wrong_state);
  int error = platform::file_sync(file.fd);
  return error == 0 ? status_ok() : status_from_errno(error);
}

Outcome<int64_t> file_size(FileRecord& file) {
  Outcome<int64_t> out;
  if (!record_usable(file)) {
    out.status = status_of(ErrorCode::wrong_state);
    return out;
  }
  int error = platform::file_size(file.fd, &out.value);
  if (error != 0) out.status = status_from_errno(error);
  return out;
}

Status file_set_length(FileRecord& file, uint64_t length) {
  if (!record_usable(file)) return status_of(ErrorCode::wrong_state);
  int error = platform::file_truncate(file.fd, length);
  return error == 0 ? status_ok() : status_from_errno(error);
}

Status file_remove_utf8(const char* path) {
  if (path == nullptr || !path_fits(path)) return status_of(ErrorCode::invalid_argument);
  int error = platform::file_remove(path);
  return error == 0 ? status_ok() : status_from_errno(error);
}

int32_t lock_reader_stamp(FileRecord& file, uint64_t stamp) {
  if (!record_usable(file) || stamp > kMaxReaderStamp) return -1;
  LockWait wait;
  for (;;) {
    {
      StampGuard guard(file);
      // Another thread of this record may have taken it meanwhile.
      if (HeldReaderStamp* held = find_stamp(file, stamp)) {
        ++held->count;
        return 1;
      }
      HeldReaderStamp* slot = free_stamp_slot(file);
      if (slot == nullptr) return -1;
      int error = platform::file_lock(file.fd, kReaderStampBase + stamp, 1, platform::LockKind::shared);
      if (error == 0) {
        slot->stamp = stamp;
        slot->count = 1;
        return 1;
      }
      if (error != kEAGAIN) return -1;
    }
    if (!wait.pause()) {
      set_thread_last_error(ErrorCode::lock_timeout,
                            "open blocked: another process held this database's version lock past the gate "
                            "timeout (see zeq_set_write_gate_timeout_ms)");
      return 0;
    }
  }
}

void unlock_reader_stamp(FileRecord& file, uint64_t stamp) {
  if (!record_usable(file) || stamp > kMaxReaderStamp) return;
  StampGuard guard(file);
  HeldReaderStamp* held = find_stamp(file, stamp);
  if (held == nullptr) return;
  if (--held->count == 0) platform::file_unlock(file.fd, kReaderStampBase + stamp, 1);
}

int64_t oldest_reader_stamp(FileRecord& file, uint64_t own_stamp) {
  if (!record_usable(file)) return -1;
  uint64_t s = own_stamp <= kMaxReaderStamp ? own_stamp : kMaxReaderStamp;

  // This record's other views count as readers; the kernel's probe below
  // only sees other open file descriptions.
  int64_t own_oldest = -1;
  {
    StampGuard guard(file);
    for (const HeldReaderStamp& held : file.stamps) {
      if (held.count == 0 || held.stamp == own_stamp || held.stamp > s) continue;
      if (own_oldest < 0 || held.stamp < static_cast<uint64_t>(own_oldest))
        own_oldest = static_cast<int64_t>(held.stamp);
    }
  }
  auto combine = [own_oldest](int64_t found) {
    if (found < 0) return own_oldest;
    if (own_oldest < 0) return found;
    return found < own_oldest ? found : own_oldest;
  };

  // Is any of stamps 0..mid-1 held by another open? Errors count as held:
  // the most cautious answer keeps frames alive.
  auto held_below = [&file](uint64_t mid, uint64_t* held_at) {
    bool conflicts = false;
    uint64_t start = 0;
    int error = platform::file_lock_probe(file.fd, kReaderStampBase, mid, platform::LockKind::exclusive, &conflicts,
                                          &start);
    if (error != 0) return -1;
    if (conflicts) *held_at = start > kReaderStampBase ? start - kReaderStampBase : 0;
    return conflicts ? 1 : 0;
  };

  uint64_t held_at = 0;
  int first = held_below(s + 1, &held_at);
  if (first < 0) return 0;
  if (first == 0) return combine(-1);
  if (s + 1 < 2) return combine(0);
  // Invariant: stamps below lo are free; some stamp below hi is held.
  uint64_t lo = 0;
  uint64_t hi = s + 1;
  if (held_at + 1 < hi) hi = held_at + 1;
  while (hi - lo > 1) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint64_t at = 0;
    int probe = held_below(mid, &at);
    if (probe < 0) return 0;
    if (probe == 0) {
      lo = mid;
    } else {
      hi = mid;
      if (at + 1 < hi && at + 1 > lo) hi = at + 1;
    }
  }
  return combine(static_cast<int64_t>(lo));
}

bool try_lock_writer_byte(FileRecord& file) {
  if (!record_usable(file)) return false;
  std::atomic_ref<uint8_t> held(file.writer_byte_held);
  uint8_t expected = 0;
  if (!held.compare_exchange_strong(expected, 1)) return false;
  file.stamp_known = 0;
  int error = platform::file_lock(file.fd, kWriterByteOffset, 1, platform::LockKind::exclusive);
  if (error != 0) {
    held.store(0);
    return false;
  }
  return true;
}

void unlock_writer_byte(FileRecord& file) {
  if (!record_usable(file)) return;
  std::atomic_ref<uint8_t> held(file.writer_byte_held);
  if (held.load() == 0) return;
  file.stamp_known = 0;
  platform::file_unlock(file.fd, kWriterByteOffset, 1);
  held.store(0);
}

bool try_lock_spill_byte(FileRecord& file, uint32_t number) {
  if (!record_usable(file)) return false;
  return platform::file_lock(file.fd, kSpillByteBase + number, 1, platform::LockKind::exclusive) == 0;
}

void unlock_spill_byte(FileRecord& file, uint32_t number) {
  if (!record_usable(file)) return;
  platform::file_unlock(file.fd, kSpillByteBase + number, 1);
}

bool spill_byte_held(FileRecord& file, uint32_t number) {
  if (!record_usable(file)) return true;
  bool conflicts = false;
  uint64_t start = 0;
  const int error = platform::file_lock_probe(file.fd, kSpillByteBase + number, 1, platform::LockKind::exclusive,
                                              &conflicts, &start);
  return error != 0 || conflicts;
}

Status lock_page0_areas(FileRecord& file) {
  if (!record_usable(file)) return status_of(ErrorCode::wrong_state);
  // One open file description never conflicts with itself: the record's own
  // word keeps its threads apart, the kernel lock every other record.
  LockWait wait;
  bool taken = record_word_lock_within(file.areas_byte_held, wait);
  if (taken) {
    platform::LockKind kind = file.writable != 0 ? platform::LockKind::exclusive : platform::LockKind::shared;
    for (;;) {
      int error = platform::file_lock(file.fd, kPageAreasLockOffset, 1, kind);
      if (error == 0) return status_ok();
      if (error != kEAGAIN) {
        record_word_unlock(file.areas_byte_held);
        return Status{ErrorCode::io_error, DetailKind::errno_value, error};
      }
      if (!wait.pause()) break;
    }
    record_word_unlock(file.areas_byte_held);
  }
  set_thread_last_error(ErrorCode::lock_timeout,
                        "session area blocked: another process or handle held the lock on this database's sessions and "
                        "table locks past the gate timeout (see zeq_set_write_gate_timeout_ms)");
  return status_of(ErrorCode::lock_timeout);
}

Status unlock_page0_areas(FileRecord& file) {
  if (!record_usable(file)) return status_of(ErrorCode::wrong_state);
  if (std::atomic_ref<uint8_t>(file.areas_byte_held).load(std::memory_order_acquire) == 0) return status_ok();
  int error = platform::file_unlock(file.fd, kPageAreasLockOffset, 1);
  record_word_unlock(file.areas_byte_held);
  return error == 0 ? status_ok() : Status{ErrorCode::io_error, DetailKind::errno_value, error};
}

OpenFileEntry* register_open_file(FileRecord& file) {
  if (!record_usable(file)) return nullptr;
  platform::FileIdentity identity;
  if (platform::file_identity(file.fd, &identity) != 0) return nullptr;
  Registry& r = registry();
  registry_lock(r);
  adopt_gates_after_fork(r);
  for (OpenFileEntry& entry : r.entries) {
    if (entry.use_count != 0 && entry.volume_serial == identity.device && entry.file_index == identity.inode) {
      ++entry.use_count;
      registry_unlock(r);
      file.registered = &entry;
      return &entry;
    }
  }
  OpenFileEntry* chosen = nullptr;
  for (OpenFileEntry& entry : r.entries) {
    if (entry.use_count == 0 && entry.has_gate != 0) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) {
    for (OpenFileEntry& entry : r.entries) {
      if (entry.use_count == 0) {
        chosen = &entry;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    registry_unlock(r);
    return nullptr;
  }
  {
    // No handle of a file with a free entry can hold its gate; a gate left
    // taken by a handle that went without releasing it must not block the
    // next file that takes the entry.
    std::lock_guard<std::mutex> guard(chosen->gate.mutex);
    chosen->gate.count = 1;
    chosen->gate.holder_thread = 0;
  }
  chosen->has_gate = 1;
  chosen->volume_serial = identity.device;
  chosen->file_index = identity.inode;
  chosen->use_count = 1;
  registry_unlock(r);
  file.registered = chosen;
  return chosen;
}

bool link_open_file(FileRecord& file, OpenFileEntry* entry) {
  if (entry == nullptr || !record_usable(file)) return false;
  platform::FileIdentity identity;
  if (platform::file_identity(file.fd, &identity) != 0) return false;
  Registry& r = registry();
  registry_lock(r);
  const bool same = entry->use_count != 0 && entry->volume_serial == identity.device &&
                    entry->file_index == identity.inode;
  registry_unlock(r);
  if (same) file.registered = entry;
  return same;
}

void release_open_file(OpenFileEntry* entry) {
  if (entry == nullptr) return;
  Registry& r = registry();
  registry_lock(r);
  if (entry->use_count != 0) {
    --entry->use_count;
    if (entry->use_count == 0) drop_entry_cache(*entry);
  }
  registry_unlock(r);
}

bool held_reader_stamp_range(FileRecord& file, uint64_t* low, uint64_t* high) {
  if (!record_usable(file)) return false;
  StampGuard guard(file);
  bool any = false;
  for (const HeldReaderStamp& held : file.stamps) {
    if (held.count == 0) continue;
    if (!any || held.stamp < *low) *low = held.stamp;
    if (!any || held.stamp > *high) *high = held.stamp;
    any = true;
  }
  return any;
}

uint32_t open_file_use_count(const OpenFileEntry* entry) {
  if (entry == nullptr) return 0;
  Registry& r = registry();
  registry_lock(r);
  uint32_t count = entry->use_count;
  registry_unlock(r);
  return count;
}

void set_lock_wait_limit_ms(uint32_t ms) { g_lock_wait_limit_ms.store(ms, std::memory_order_relaxed); }

uint32_t lock_wait_limit_ms() { return g_lock_wait_limit_ms.load(std::memory_order_relaxed); }

GateWait write_gate_wait(OpenFileEntry* entry, uint32_t timeout_ms) {
  if (entry == nullptr) return GateWait::timed_out;
  WriteGate& gate = entry->gate;
  const uint32_t me = platform::current_thread_id();
  std::unique_lock<std::mutex> lock(gate.mutex);
  if (gate.count == 0 && gate.holder_thread == me) return GateWait::held_by_this_thread;
  if (timeout_ms == 0) {
    gate.freed.wait(lock, [&gate] { return gate.count != 0; });
  } else if (!gate.freed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&gate] { return gate.count != 0; })) {
    return GateWait::timed_out;
  }
  gate.count = 0;
  gate.holder_thread = me;
  return GateWait::taken;
}

bool write_gate_try(OpenFileEntry* entry) {
  if (entry == nullptr) return false;
  std::lock_guard<std::mutex> guard(entry->gate.mutex);
  if (entry->gate.count == 0) return false;
  entry->gate.count = 0;
  entry->gate.holder_thread = platform::current_thread_id();
  return true;
}

void write_gate_release(OpenFileEntry* entry) {
  if (entry == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(entry->gate.mutex);
    entry->gate.count = 1;
    entry->gate.holder_thread = 0;
  }
  entry->gate.freed.notify_one();
}

}  // namespace zeq
