/*
 * Wraps the POSIX file calls in functions that answer 0 or an errno value and hand results back
 * through out pointers. Transfers are split and continued until they are complete, and offsets are
 * checked against the signed range of off_t first. Writes, syncs, length changes and renames also
 * consult one process-wide fault plan, which can make a chosen call fail and can name observers to
 * be told of the work. Those calls read an atomic flag first, so they take the plan's mutex only
 * while a plan is installed.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zeq::platform {
namespace {

// Offsets reach the system as signed values, so the upper half of the uint64_t range is refused.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

// Caps one pread/pwrite so that the count fits ssize_t comfortably.
constexpr uint64_t kMaxChunk = 1ull << 30;

// Written as a subtraction because offset + length could wrap. At 10 below the maximum, a length
// of 10 fits and 11 does not.
bool range_fits(uint64_t offset, uint64_t length) { return offset <= kMaxOffset && length <= kMaxOffset - offset; }

// The plan and the counters are touched only under the mutex; the flag is also read without it, as
// a cheap first test.
struct FaultState {
  std::mutex mutex;
  std::atomic<bool> installed{false};
  FileFaultPlan plan;
  FileFaultCounters counters;
};

FaultState& fault_state() {
  static FaultState state;
  return state;
}

// A failed write puts nothing in the file; a cut one writes its leading bytes and then reports an
// error.
enum class WriteFault { none, fail, cut };

// What one write has to do, copied out of the plan so that the observer is called after the mutex
// is released. An observer may therefore call back into these functions without deadlock.
struct WriteDecision {
  WriteFault fault = WriteFault::none;
  int error = 0;
  uint64_t bytes = 0;
  void* observer = nullptr;
  void (*before_write)(void*, int, uint64_t, const void*, uint64_t) = nullptr;
};

struct Observers {
  void* observer = nullptr;
  void (*before_truncate)(void*, int, uint64_t) = nullptr;
  void (*after_sync)(void*, int) = nullptr;
};

Observers observers_of(int fd) {
  FaultState& state = fault_state();
  if (!state.installed.load(std::memory_order_relaxed)) return {};
  std::lock_guard<std::mutex> guard(state.mutex);
  const FileFaultPlan& plan = state.plan;
  // The flag is read again under the mutex because the plan may have been cleared since the first
  // test. A negative target_fd matches every descriptor.
  if (!state.installed.load(std::memory_order_relaxed) || (plan.target_fd >= 0 && plan.target_fd != fd)) return {};
  return {plan.observer, plan.before_truncate, plan.after_sync};
}

// Counts one write per file_pwrite call, however many system calls that takes. Ordinals start at
// 1, so 0 in the plan means no such fault. With fail_write 3 the first two writes pass and the
// third fails; if the plan is sticky, the fourth and later ones fail too.
WriteDecision decide_write(int fd) {
  FaultState& state = fault_state();
  if (!state.installed.load(std::memory_order_relaxed)) return {};
  std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.installed.load(std::memory_order_relaxed)) return {};
  const FileFaultPlan& plan = state.plan;
  if (plan.target_fd >= 0 && plan.target_fd != fd) return {};
  // Counted after the descriptor test, so writes to other files do not shift the ordinals.
  uint32_t ordinal = ++state.counters.writes;
  // The tripped mark is shared by all kinds of fault, so in a sticky plan a failed sync, length
  // change or rename also stops later writes.
  if (plan.sticky && state.counters.tripped) return {WriteFault::fail, plan.write_errno, 0};
  if (plan.fail_write != 0 && ordinal == plan.fail_write) {
    state.counters.tripped = true;
    return {WriteFault::fail, plan.write_errno, 0};
  }
  if (plan.short_write != 0 && ordinal == plan.short_write) {
    state.counters.tripped = true;
    return {WriteFault::cut, plan.short_write_errno != 0 ? plan.short_write_errno : EIO, plan.short_write_bytes,
            plan.observer, plan.before_write};
  }
  return {WriteFault::none, 0, 0, plan.observer, plan.before_write};
}

int decide_sync(int fd) {
  FaultState& state = fault_state();
  if (!state.installed.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.installed.load(std::memory_order_relaxed)) return 0;
  const FileFaultPlan& plan = state.plan;
  if (plan.target_fd >= 0 && plan.target_fd != fd) return 0;
  uint32_t ordinal = ++state.counters.syncs;
  // A sticky fault of another kind, such as a cut write, fails the syncs after it as well, with
  // the plan's sync_errno.
  if (plan.sticky && state.counters.tripped) return plan.sync_errno;
  if (plan.fail_sync != 0 && ordinal == plan.fail_sync) {
    state.counters.tripped = true;
    return plan.sync_errno;
  }
  return 0;
}

// After a sticky fault the file stays as the cut left it: length changes
// fail too, without counting as writes. One length change may be failed on
// its own.
int truncate_blocked(int fd) {
  FaultState& state = fault_state();
  if (!state.installed.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> guard(state.mutex);
  const FileFaultPlan& plan = state.plan;
  if (!state.installed.load(std::memory_order_relaxed) || (plan.target_fd >= 0 && plan.target_fd != fd)) return 0;
  const uint32_t ordinal = ++state.counters.truncates;
  // A length change refused because of an earlier fault reports the write error; only the one
  // chosen by its own ordinal reports truncate_errno.
  if (plan.sticky && state.counters.tripped) return plan.write_errno;
  if (plan.fail_truncate != 0 && ordinal == plan.fail_truncate) {
    state.counters.tripped = true;
    return plan.truncate_errno;
  }
  return 0;
}

// Writes until the whole length is out or an error stops it. On failure `done` still tells how
// many bytes reached the file, so a caller can see a partial write.
int raw_pwrite(int fd, uint64_t offset, const uint8_t* bytes, uint64_t length, uint64_t* done) {
  uint64_t written = 0;
  while (written < length) {
    // A length of 2.5 GiB goes out as 1, 1 and 0.5 GiB; a short write just moves the start of the
    // next chunk.
    uint64_t chunk = length - written;
    if (chunk > kMaxChunk) chunk = kMaxChunk;
    ssize_t n = ::pwrite(fd, bytes + written, static_cast<size_t>(chunk), static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = written;
      return errno;
    }
    // No progress without an error would repeat for ever, so it is turned into EIO.
    if (n == 0) {
      *done = written;
      return EIO;
    }
    written += static_cast<uint64_t>(n);
  }
  *done = written;
  return 0;
}

// Sets or clears a lock without waiting. Open-file-description locks belong to the open file, not
// to the process: two separate opens in one process conflict with each other, and closing an
// unrelated descriptor of the same file does not drop them.
int set_lock(int fd, uint64_t offset, uint64_t length, short type) {
  // A length of 0 means "to the end of the file, however far it grows" to fcntl, so it is refused
  // here.
  if (length == 0 || !range_fits(offset, length)) return EINVAL;
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;  // required to be 0 for open-file-description locks
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &request) == 0) return 0;
    int error = errno;
    if (error == EINTR) continue;
    // POSIX lets a lock conflict be reported as either value; callers get EAGAIN for both.
    return error == EACCES ? EAGAIN : error;
  }
}

// Makes a new directory entry durable: without it a file created just before a
// power cut can vanish although every later sync of its contents succeeded.
int sync_parent_directory(const char* path) {
  char dir[PATH_MAX];
  const char* slash = std::strrchr(path, '/');
  // "db" gives 0 and becomes "." below, "/db" gives 1 and keeps the root slash, "/a/db" gives 2
  // for "/a".
  size_t length = slash == nullptr ? 0 : (slash == path ? 1 : static_cast<size_t>(slash - path));
  // Equality is refused too, since the closing NUL needs a byte.
  if (length >= sizeof(dir)) return ENAMETOOLONG;
  if (length == 0) {
    dir[0] = '.';
    length = 1;
  } else {
    std::memcpy(dir, path, length);
  }
  dir[length] = '\0';
  int dfd;
  do {
    dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dfd < 0 && errno == EINTR);
  if (dfd < 0) return errno;
  int error = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  // Some file systems cannot sync a directory; their entries are durable by other means.
  if (error == EINVAL || error == EROFS) error = 0;
  return error;
}

// Positioned transfers, locks and lengths mean nothing on a directory, a
// device, a FIFO or a socket, so only a regular file may hold a database.
// Answers EISDIR for a directory and EINVAL for the other kinds; on success
// the descriptor blocks again.
int require_regular_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

}  // namespace

// Opens an existing regular file, or with create_exclusive makes a new one and fails with EEXIST
// when the name is taken. The descriptor is handed out only after all checks pass; until then
// fd_out holds -1.
int file_open(const char* path, OpenMode mode, int* fd_out) {
  *fd_out = -1;
  if (path == nullptr) return EINVAL;
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::read_only: flags |= O_RDONLY; break;
    case OpenMode::read_write: flags |= O_RDWR; break;
    case OpenMode::create_exclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  // Without O_NONBLOCK an open of a FIFO waits for a writer that may never
  // come; the type is then checked on the descriptor itself, so nothing can
  // swap the path between the check and the use.
  if (mode != OpenMode::create_exclusive) flags |= O_NONBLOCK;
  for (;;) {
    int fd = ::open(path, flags, 0666);
    if (fd >= 0) {
      // A file just made with O_EXCL is known to be regular, and was opened without O_NONBLOCK, so
      // it needs neither the check nor the reset.
      if (mode != OpenMode::create_exclusive) {
        int error = require_regular_file(fd);
        if (error != 0) {
          ::close(fd);
          return error;
        }
      }
      if (mode == OpenMode::create_exclusive) {
        // If the new name cannot be made durable, the file is removed again; otherwise a second
        // attempt would meet EEXIST.
        int error = sync_parent_directory(path);
        if (error != 0) {
          ::close(fd);
          ::unlink(path);
          return error;
        }
      }
      *fd_out = fd;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Really opens the file, so the kernel applies its own permission rules. Unlike file_open it does
// not look at the kind of file: a readable directory passes.
int file_probe_readable(const char* path) {
  if (path == nullptr) return EINVAL;
  for (;;) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int file_close(int fd) {
  // The descriptor is gone after close whatever it answers; retrying could
  // close a descriptor that another thread has just been given.
  return ::close(fd) == 0 ? 0 : (errno == EINTR ? 0 : errno);
}

// Reaching the end of the file is not an error, so callers must look at `done`: reading 50 bytes
// at offset 80 of a 100-byte file answers 0 with 20 done.
int file_pread(int fd, uint64_t offset, void* buffer, uint64_t length, uint64_t* done) {
  *done = 0;
  if (!range_fits(offset, length)) return EINVAL;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint64_t got = 0;
  while (got < length) {
    uint64_t chunk = length - got;
    if (chunk > kMaxChunk) chunk = kMaxChunk;
    ssize_t n = ::pread(fd, bytes + got, static_cast<size_t>(chunk), static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      *done = got;
      return errno;
    }
    if (n == 0) break;  // end of file
    got += static_cast<uint64_t>(n);
  }
  *done = got;
  return 0;
}

int file_pwrite(int fd, uint64_t offset, const void* buffer, uint64_t length, uint64_t* done) {
  *done = 0;
  if (!range_fits(offset, length)) return EINVAL;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  WriteDecision decision = decide_write(fd);
  // Returns with `done` at 0 and without telling the observer, since nothing is written.
  if (decision.fault == WriteFault::fail) return decision.error;
  if (decision.fault == WriteFault::cut) {
    // A cut at 512 of a 4096-byte write stores 512 bytes and then reports the planned error. A cut
    // longer than the write stores all of it and still reports the error.
    uint64_t part = decision.bytes < length ? decision.bytes : length;
    if (decision.before_write != nullptr && part != 0)
      decision.before_write(decision.observer, fd, offset, bytes, part);
    int error = raw_pwrite(fd, offset, bytes, part, done);
    return error != 0 ? error : decision.error;
  }
  if (decision.before_write != nullptr) decision.before_write(decision.observer, fd, offset, bytes, length);
  return raw_pwrite(fd, offset, bytes, length, done);
}

int file_sync(int fd) {
  int injected = decide_sync(fd);
  if (injected != 0) return injected;
  // The data and what is needed to read it back (the length); the times of
  // the file are not worth a second journal write.
  if (::fdatasync(fd) != 0) return errno;
  // Fetched only after the sync succeeded, so the observer hears of no sync that failed or was
  // refused by the plan.
  Observers seen = observers_of(fd);
  if (seen.after_sync != nullptr) seen.after_sync(seen.observer, fd);
  return 0;
}

int file_size(int fd, int64_t* size_out) {
  *size_out = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  *size_out = static_cast<int64_t>(info.st_size);
  return 0;
}

int file_truncate(int fd, uint64_t length) {
  if (length > kMaxOffset) return EINVAL;
  // Asked before the observer is called, so a refused length change is never announced.
  int injected = truncate_blocked(fd);
  if (injected != 0) return injected;
  Observers seen = observers_of(fd);
  if (seen.before_truncate != nullptr) seen.before_truncate(seen.observer, fd, length);
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Opens a temporary file that has no name once this returns, so its space is freed when the last
// descriptor to it closes, even if the process dies.
int file_open_scratch(int* fd_out) {
  *fd_out = -1;
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  for (;;) {
    const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *fd_out = fd;
      return 0;
    }
    if (errno == EINTR) continue;
    // Only a file system or kernel without unnamed files falls back; a
    // missing or closed folder fails the same either way.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    break;
  }
  char path[PATH_MAX];
  const int length = std::snprintf(path, sizeof(path), "%s/zeq-scratch-XXXXXX", folder);
  // A template cut short would name a different path, so it is refused.
  if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) return ENAMETOOLONG;
  int fd;
  do {
    fd = ::mkostemp(path, O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // The name goes at once while the descriptor keeps the contents reachable, which gives the same
  // result as O_TMPFILE.
  if (::unlink(path) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  *fd_out = fd;
  return 0;
}

int file_remove(const char* path) {
  if (path == nullptr) return EINVAL;
  return ::unlink(path) == 0 ? 0 : errno;
}

// Keeps the twelve permission, set-id and sticky bits and drops the file type: 0100644 is answered
// as 0644, a value that file_set_mode accepts back.
int file_mode(int fd, uint32_t* mode_out) {
  *mode_out = 0;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  *mode_out = static_cast<uint32_t>(info.st_mode) & 07777u;
  return 0;
}

int file_set_mode(int fd, uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode & 07777u)) == 0 ? 0 : errno; }

// Replaces `to` in one step and then syncs the directory that holds it. The fault here goes by
// ordinal alone: with no descriptor at hand, target_fd is not consulted, and a sticky plan does
// not block later renames.
int file_rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return EINVAL;
  FaultState& state = fault_state();
  if (state.installed.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> guard(state.mutex);
    const uint32_t ordinal = ++state.counters.renames;
    if (state.plan.fail_rename != 0 && ordinal == state.plan.fail_rename) {
      state.counters.tripped = true;
      return state.plan.rename_errno;
    }
  }
  if (::rename(from, to) != 0) return errno;
  // An error from here means the rename has already happened but may not survive a power cut.
  return sync_parent_directory(to);
}

// Device and inode together identify a file whatever path led to it, so two hard links give the
// same pair.
int file_identity(int fd, FileIdentity* out) {
  *out = FileIdentity{};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  out->device = static_cast<uint64_t>(info.st_dev);
  out->inode = static_cast<uint64_t>(info.st_ino);
  return 0;
}

int file_lock(int fd, uint64_t offset, uint64_t length, LockKind kind) {
  return set_lock(fd, offset, length, kind == LockKind::exclusive ? F_WRLCK : F_RDLCK);
}

int file_unlock(int fd, uint64_t offset, uint64_t length) { return set_lock(fd, offset, length, F_UNLCK); }

int file_lock_probe(int fd, uint64_t offset, uint64_t length, LockKind kind, bool* conflicts,
                    uint64_t* conflict_start) {
  *conflicts = false;
  *conflict_start = 0;
  if (length == 0 || !range_fits(offset, length)) return EINVAL;
  struct flock request {};
  request.l_type = kind == LockKind::exclusive ? F_WRLCK : F_RDLCK;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;
  for (;;) {
    // The kernel overwrites the request with a lock that stands in the way, or only sets its type
    // to F_UNLCK when there is none. Locks held through this same open file never count as
    // conflicts.
    if (::fcntl(fd, F_OFD_GETLK, &request) == 0) break;
    if (errno != EINTR) return errno;
  }
  // The start reported is that of the other lock, so it can lie before the offset asked about.
  if (request.l_type != F_UNLCK) {
    *conflicts = true;
    *conflict_start = static_cast<uint64_t>(request.l_start);
  }
  return 0;
}

void file_fault_install(const FileFaultPlan& plan) {
  FaultState& state = fault_state();
  std::lock_guard<std::mutex> guard(state.mutex);
  state.plan = plan;
  // Counting starts afresh with each plan, so its ordinals are relative to this call.
  state.counters = FileFaultCounters{};
  state.installed.store(true, std::memory_order_relaxed);
}

void file_fault_clear() {
  FaultState& state = fault_state();
  std::lock_guard<std::mutex> guard(state.mutex);
  // The counters are left alone and can still be read after the plan is gone.
  state.installed.store(false, std::memory_order_relaxed);
  state.plan = FileFaultPlan{};
}

FileFaultCounters file_fault_counters() {
  FaultState& state = fault_state();
  std::lock_guard<std::mutex> guard(state.mutex);
  return state.counters;
}

// Asks the kernel to map the pages of a range writable in advance, so that later writes do not
// fault on them one by one. It is a hint: the answer is ignored, and without it the pages are
// faulted in on first use.
void prefault_for_write(void* begin, uint64_t length) {
#if defined(__linux__)
#if defined(MADV_POPULATE_WRITE)
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulateWrite = 23;  // Linux 5.14; an older kernel answers EINVAL
#endif
  if (begin == nullptr || length == 0) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The mask below works only for a power of two. This also stops a failed sysconf, whose -1
  // becomes a value with all bits set.
  if (page == 0 || (page & (page - 1)) != 0) return;
  // madvise wants a page-aligned start, so it is rounded down while the end stays. With 4096-byte
  // pages, 0x100 bytes at 0x1234 become 0x334 bytes at 0x1000.
  const uintptr_t start = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(begin) + length;
  (void)madvise(reinterpret_cast<void*>(start), end - start, kPopulateWrite);
#else
  (void)begin;
  (void)length;
#endif
}

}  // namespace zeq::platform
