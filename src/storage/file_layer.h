// The file layer: the only place where storage touches the operating
// system's files. A FileRecord is one open of a database file; everything
// above it works in file offsets and calls the operations below.
//
// Byte-range locks (far beyond any real file size; nothing is written there):
//   2^62            the writer byte: exclusive, never waited for; held by the
//                   one handle that runs a write transaction, briefly by a
//                   read-write open.
//   2^61 + s        a reader stamp: shared, waited for; held by every handle
//                   whose view is commit stamp s (offset 132 of page 0).
//   8192            the page-0 areas byte (sessions and table locks):
//                   exclusive and waited for (shared on a read-only open,
//                   which cannot take an exclusive lock; it still excludes
//                   every exclusive holder).
// Every wait is bounded by the process-wide lock wait limit (the write-gate
// timeout; 0 waits without limit) and is made by retrying the non-blocking
// lock with short sleeps, never in the kernel, so that a stopped or hung
// holder in another process cannot hold a caller past the limit. A free
// lock is taken at once, without sleeping.
// Locks belong to the FileRecord: two records of one file in one process
// exclude each other exactly as two processes do, and closing a record drops
// its locks. The record counts its own reader stamps, so a stamp taken twice
// needs two unlocks, and the writer byte is not re-entrant: a record that
// holds it cannot take it again.
//
// The open-file registry gives every file (by device and inode, whatever path
// opened it) one in-process write gate, a binary semaphore that one handle at
// a time holds for its whole write transaction and that whichever thread ends
// the transaction releases.
//
// Threads: a FileRecord's transfers may run from several threads at once
// (positioned I/O keeps no shared position). Opening and closing a record
// belong to its owner alone. The registry and the gates are safe from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/error_code.h"
#include "core/status.h"

namespace zeq {

constexpr uint64_t kWriterByteOffset = 1ull << 62;
constexpr uint64_t kReaderStampBase = 1ull << 61;
constexpr uint64_t kMaxReaderStamp = kReaderStampBase - 1;
constexpr uint64_t kPageAreasLockOffset = 8192;
// One byte per query-spill table number (tmpq-N), below the reader stamps.
constexpr uint64_t kSpillByteBase = 1ull << 60;
constexpr uint32_t kMaxPathUnits = 4095;  // UTF-16 units, without the terminator
constexpr uint32_t kMaxModeChars = 7;
constexpr uint32_t kOpenFileRegistrySize = 64;
constexpr uint32_t kMaxHeldReaderStamps = 16;

struct HeldReaderStamp {
  uint64_t stamp = 0;
  uint32_t count = 0;  // 0: the slot is free
};

struct OpenFileEntry;

// Plain data so that the record can sit first in the Database record and be
// moved with it; the operating-system descriptor stands where the design has
// its stream.
struct FileRecord {
  int32_t fd = -1;
  uint8_t open = 0;
  uint8_t writable = 0;
  uint8_t writer_byte_held = 0;  // changed by compare-and-swap
  uint8_t areas_byte_held = 0;   // also the lock word of the record's threads
  uint8_t stamps_busy = 0;       // lock word of the stamp counts below
  // The commit stamp at 132 as read since the writer byte was last taken
  // (stamp_known 1): while the byte stays held nobody else can move it.
  uint8_t stamp_known = 0;
  uint64_t stamp_under_byte = 0;
  HeldReaderStamp stamps[kMaxHeldReaderStamps] = {};
  // The registry entry of the file while a handle has it registered: the
  // way to the file's shared page cache. Cleared with the record.
  OpenFileEntry* registered = nullptr;
};

// The runtime error number behind a failure, as a code with the number kept
// as the detail: 1, 13 -> 20001; 2 -> 10010; 12 -> 40002; 28 -> 40003; else 50002.
ErrorCode errno_to_code(int error_number);
Status status_from_errno(int error_number);
// The same without the row for 12, for a failed close.
Status close_status_from_errno(int error_number);

// Modes: "rb" read-only, "rb+" read-write, "wb+" create. A mode longer than 7
// characters is cut to 7. Creating never replaces a file: an existing path
// gives 10003 with a message naming it in the thread's last error. A null
// path or mode, or a path of more than 4095 UTF-16 units, gives 10001.
Outcome<FileRecord> file_open_utf8(const char* path, const char* mode);
// The record is closed (cleared) whether or not the close succeeded.
Status file_close(FileRecord& file);
// A read that meets the end of the file succeeds with the smaller count.
Outcome<uint64_t> file_read_at(FileRecord& file, uint64_t offset, void* buffer, uint64_t length);
// Success only when every byte was written; otherwise the status and the
// bytes that did go.
Outcome<uint64_t> file_write_at(FileRecord& file, uint64_t offset, const void* buffer, uint64_t length);
Status sync_file(FileRecord& file);
Outcome<int64_t> file_size(FileRecord& file);
Status file_set_length(FileRecord& file, uint64_t length);
Status file_remove_utf8(const char* path);

// The bound on every lock wait of this file layer and of the write gate, in
// milliseconds; 0 (the start value) waits without limit. Process-wide, read
// at the start of every wait.
void set_lock_wait_limit_ms(uint32_t ms);
uint32_t lock_wait_limit_ms();

// 1 taken; 0 when another open held the byte past the lock wait limit (31701
// with a message in the thread's last error); -1 failed (closed record, stamp
// out of range, no free count slot, or the lock refused).
int32_t lock_reader_stamp(FileRecord& file, uint64_t stamp);
void unlock_reader_stamp(FileRecord& file, uint64_t stamp);
// The smallest stamp at or below own_stamp that some other record (in this or
// another process) holds, or that this record holds besides own_stamp; -1 when
// there is none, and for a closed record; 0 when the locks cannot be asked.
// Nothing is released or taken: the caller keeps its own stamp throughout.
int64_t oldest_reader_stamp(FileRecord& file, uint64_t own_stamp);
// The lowest and highest reader stamps the record holds; false when it holds
// none (or is closed).
bool held_reader_stamp_range(FileRecord& file, uint64_t* low, uint64_t* high);
bool try_lock_writer_byte(FileRecord& file);
void unlock_writer_byte(FileRecord& file);

// The query spills' owner bytes: the handle that made spill table tmpq-N
// holds byte N while the table is its own (until it drops it or closes; a
// closed descriptor lets go of it too, so a crash frees it). An open that
// finds the byte free knows the maker is gone. Taking answers false when
// another open holds the byte or the lock is refused.
bool try_lock_spill_byte(FileRecord& file, uint32_t number);
void unlock_spill_byte(FileRecord& file, uint32_t number);
// Whether another open holds the byte; a failed probe counts as held, so
// that a spill is never taken from a live owner.
bool spill_byte_held(FileRecord& file, uint32_t number);

// The page-0 areas byte, waited for up to the lock wait limit (one deadline
// for the record's other threads and the other opens together). Also
// serialises the threads of one record, which an open-file-description lock
// alone would not; records of other files never wait on it, and the unlock
// may come from any thread. Closed record: 10007; a refused lock: 50002; the
// limit run out: 31701 with a message in the thread's last error.
Status lock_page0_areas(FileRecord& file);
Status unlock_page0_areas(FileRecord& file);

// A binary semaphore: count 1 when free, never raised past 1.
struct WriteGate {
  std::mutex mutex;
  std::condition_variable freed;
  uint32_t count = 1;
  // Kept so that a thread asking for the gate it already holds through
  // another handle is refused instead of waiting for itself; 0 while free.
  uint32_t holder_thread = 0;
};

struct OpenFileEntry {
  uint64_t volume_serial = 0;  // st_dev
  uint64_t file_index = 0;     // st_ino
  uint32_t use_count = 0;      // 0: the entry is free; changed under the registry's spin word
  uint8_t has_gate = 0;
  WriteGate gate;
  // The file's shared page cache (storage/shared_page_cache.h), made on
  // first use, and how that module frees it: called with the cache when the
  // entry's last use goes, or in a forked child for every inherited cache.
  // The cache module sets both (the function first); this layer sits below it.
  std::atomic<void*> page_cache{nullptr};
  std::atomic<void (*)(void* cache)> page_cache_drop{nullptr};
};

// Finds or adds the file's entry and counts one more use, and links the
// record to it; null when the file's identity cannot be had or all 64
// entries are in use.
OpenFileEntry* register_open_file(FileRecord& file);
// Links a further record of a registered file (a fresh view of it) to the
// entry a holder's use keeps, without counting a use: true when both name
// the same file; otherwise the record is left unlinked.
bool link_open_file(FileRecord& file, OpenFileEntry* entry);
// Lowers the use count unless it is already 0.
void release_open_file(OpenFileEntry* entry);
uint32_t open_file_use_count(const OpenFileEntry* entry);

enum class GateWait : uint8_t { taken, timed_out, held_by_this_thread };

// Waits for the gate; timeout 0 waits without limit. A gate the calling
// thread took (through another handle) answers held_by_this_thread at once:
// no release could come while this thread waits. A null entry times out.
GateWait write_gate_wait(OpenFileEntry* entry, uint32_t timeout_ms);
bool write_gate_try(OpenFileEntry* entry);
// Frees the gate from any thread; a free gate stays at 1.
void write_gate_release(OpenFileEntry* entry);

}  // namespace zeq
