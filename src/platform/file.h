// Files of the platform layer: open by UTF-8 path, positioned transfers,
// durability, length, removal, identity and byte-range locks.
//
// Every function answers 0 on success or an errno value; nothing is thrown and
// nothing allocates. Descriptors are opened with O_CLOEXEC. The storage layer
// maps the errno values to its codes.
//
// Byte-range locks are open-file-description locks (F_OFD_*): they belong to
// one open of a file, so two opens of the same file in one process conflict
// exactly as two processes do, and closing another descriptor of the file
// does not drop them. They do not stack: locking a byte twice through one
// descriptor and unlocking it once leaves it unlocked. Callers that may take a
// byte more than once keep their own count.
//
// Fault injection: a test may install a FileFaultPlan that fails or cuts
// short the Nth write (or fails the Nth sync) counted from installation,
// optionally for one descriptor only, and optionally keeps failing every
// transfer afterwards, as after a power cut, and may name observers of every
// write, length change and sync. The plan is process-wide and guarded by a
// mutex; with no plan installed the cost is one relaxed load.
#pragma once

#include <cstdint>

namespace zeq::platform {

enum class OpenMode : uint8_t {
  read_only,         // O_RDONLY
  read_write,        // O_RDWR
  create_exclusive,  // O_RDWR | O_CREAT | O_EXCL: never replaces an existing file;
                     // the parent directory is synced so the new entry survives a crash
};

struct FileIdentity {
  uint64_t device = 0;  // st_dev
  uint64_t inode = 0;   // st_ino
};

// An existing file opens only when it is a regular file: a directory answers
// EISDIR, any other kind (FIFO, device, socket) EINVAL, and the open never
// waits on one.
int file_open(const char* path, OpenMode mode, int* fd_out);
int file_close(int fd);
// Whether the path opens for reading, whatever kind of file it names; the
// probe never waits (a FIFO with no writer answers at once).
int file_probe_readable(const char* path);

// Full-length loops over pread/pwrite, retried on EINTR. A read that meets the
// end of the file answers 0 with *done below length. A write answers 0 only
// when every byte went; otherwise the errno (EIO when the kernel wrote nothing
// without saying why) with *done the bytes that did go.
int file_pread(int fd, uint64_t offset, void* buffer, uint64_t length, uint64_t* done);
int file_pwrite(int fd, uint64_t offset, const void* buffer, uint64_t length, uint64_t* done);

// fdatasync once (the data and the length, not the times): a failed sync is
// final and never retried into a false success.
int file_sync(int fd);
int file_size(int fd, int64_t* size_out);
int file_truncate(int fd, uint64_t length);  // grows with zero bytes as well
int file_remove(const char* path);
int file_identity(int fd, FileIdentity* out);
// The permission bits (07777) of an open file, and setting them.
int file_mode(int fd, uint32_t* mode_out);
int file_set_mode(int fd, uint32_t mode);
// Moves `from` over `to` in one step (rename(2)), then syncs the directory
// of `to` so the new entry survives a crash.
int file_rename(const char* from, const char* to);

// A new, empty file for scratch data that no path names: made unlinked in
// the system temp folder (TMPDIR, else /tmp) with O_TMPFILE, or created
// there with a unique name and unlinked at once where the file system lacks
// O_TMPFILE. Nothing is left behind when the process dies; its space goes
// back at the last close.
int file_open_scratch(int* fd_out);

enum class LockKind : uint8_t { shared, exclusive };

// Locks `length` bytes at `offset` (length 0 is refused with EINVAL), never
// waiting: a conflicting holder answers EAGAIN. There is deliberately no
// blocking form: a wait in the kernel cannot be bounded, and a stopped
// holder would hold the caller for good; callers that wait retry this with
// their own deadline. An exclusive lock needs a descriptor open for writing
// (EBADF otherwise), a shared one for reading.
int file_lock(int fd, uint64_t offset, uint64_t length, LockKind kind);
int file_unlock(int fd, uint64_t offset, uint64_t length);

// Whether another open of the file holds a lock on the range that would
// conflict with `kind`; nothing is taken. Works on read-only descriptors.
// *conflict_start receives the start of one conflicting lock (not always the
// lowest) when *conflicts is true.
int file_lock_probe(int fd, uint64_t offset, uint64_t length, LockKind kind, bool* conflicts, uint64_t* conflict_start);

// Faults in, writable, the pages of [begin, begin + length) of memory the
// caller owns and is about to fill: one call in place of a fault per page.
// The bytes stay as they are. Only a hint: where the system cannot do it the
// pages fault in as they are first written.
void prefault_for_write(void* begin, uint64_t length);

struct FileFaultPlan {
  int target_fd = -1;              // -1: every descriptor
  uint32_t fail_write = 0;         // 1-based ordinal of the write to fail; 0: none
  int write_errno = 5;             // EIO
  uint32_t short_write = 0;        // ordinal of the write to cut short; 0: none
  uint64_t short_write_bytes = 0;  // how many bytes of that write go to the file
  int short_write_errno = 0;       // errno reported with the cut write (0: EIO)
  uint32_t fail_sync = 0;          // ordinal of the sync to fail; 0: none
  int sync_errno = 5;
  uint32_t fail_rename = 0;  // ordinal of the rename to fail (nothing moves); 0: none
  int rename_errno = 5;
  uint32_t fail_truncate = 0;  // ordinal of the length change to fail (the length stays); 0: none
  int truncate_errno = 5;
  bool sticky = false;  // after the first fault, fail every later write, sync and length change
  // Observers of what reaches the files, for a test's power-cut model: called
  // (outside the plan's mutex, on the calling thread) before each write with
  // the bytes that will go, before each length change, and after each
  // successful sync. Any may be null.
  void* observer = nullptr;
  void (*before_write)(void* observer, int fd, uint64_t offset, const void* bytes, uint64_t length) = nullptr;
  void (*before_truncate)(void* observer, int fd, uint64_t length) = nullptr;
  void (*after_sync)(void* observer, int fd) = nullptr;
};

struct FileFaultCounters {
  uint32_t writes = 0;  // writes of the target seen since installation
  uint32_t syncs = 0;
  uint32_t renames = 0;
  uint32_t truncates = 0;
  bool tripped = false;  // an injected fault has happened
};

void file_fault_install(const FileFaultPlan& plan);
void file_fault_clear();
FileFaultCounters file_fault_counters();

}  // namespace zeq::platform
