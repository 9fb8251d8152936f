#include "storage/file_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "storage/file_test_support.h"

namespace zeq {
namespace {

using filetest::PeerLock;
using filetest::ScratchDir;

FileRecord open_or_die(const std::string& path, const char* mode) {
  Outcome<FileRecord> opened = file_open_utf8(path.c_str(), mode);
  EXPECT_TRUE(opened.status.ok()) << path << " " << static_cast<int>(opened.status.code);
  return opened.value;
}

std::string make_file(const ScratchDir& dir, const std::string& name, uint64_t bytes = 4096) {
  std::string path = dir.file(name);
  FileRecord file = open_or_die(path, "wb+");
  std::vector<uint8_t> fill(bytes, 0xAB);
  if (bytes != 0) {
    EXPECT_TRUE(file_write_at(file, 0, fill.data(), bytes).status.ok());
  }
  EXPECT_TRUE(file_close(file).ok());
  return path;
}

TEST(FileLayer, ErrnoMapKeepsTheNumber) {
  struct Case {
    int error;
    ErrorCode code;
    ErrorCode close_code;
  } cases[] = {
      {1, ErrorCode::access_denied, ErrorCode::access_denied},
      {13, ErrorCode::access_denied, ErrorCode::access_denied},
      {2, ErrorCode::file_not_found, ErrorCode::file_not_found},
      {12, ErrorCode::out_of_memory, ErrorCode::io_error},
      {28, ErrorCode::disk_full, ErrorCode::disk_full},
      {0, ErrorCode::io_error, ErrorCode::io_error},
      {5, ErrorCode::io_error, ErrorCode::io_error},
      {9, ErrorCode::io_error, ErrorCode::io_error},
  };
  for (const Case& c : cases) {
    Status s = status_from_errno(c.error);
    EXPECT_EQ(s.code, c.code) << c.error;
    EXPECT_EQ(s.detail_kind, DetailKind::errno_value);
    EXPECT_EQ(s.detail, c.error);
    EXPECT_EQ(close_status_from_errno(c.error).code, c.close_code) << c.error;
  }
}

TEST(FileLayer, OpenRefusals) {
  ScratchDir dir;
  std::string missing = dir.file("missing.zeq");
  // 2047 four-byte characters are 4094 UTF-16 units; one more ASCII byte fits,
  // two do not.
  std::string emoji;
  for (int i = 0; i < 2047; ++i) emoji += "\xF0\x9F\x98\x80";
  struct Case {
    const char* label;
    const char* path;
    const char* mode;
    ErrorCode code;
  } cases[] = {
      {"null path", nullptr, "rb", ErrorCode::invalid_argument},
      {"null mode", missing.c_str(), nullptr, ErrorCode::invalid_argument},
      {"missing file", missing.c_str(), "rb", ErrorCode::file_not_found},
      {"missing file rw", missing.c_str(), "rb+", ErrorCode::file_not_found},
  };
  for (const Case& c : cases) {
    Outcome<FileRecord> opened = file_open_utf8(c.path, c.mode);
    EXPECT_EQ(opened.status.code, c.code) << c.label;
    EXPECT_EQ(opened.value.open, 0) << c.label;
  }
  Outcome<FileRecord> gone = file_open_utf8(missing.c_str(), "rb");
  EXPECT_EQ(gone.status.detail, 2);

  std::string too_long = "/" + emoji + "ab";  // 4096 units
  EXPECT_EQ(file_open_utf8(too_long.c_str(), "rb").status.code, ErrorCode::invalid_argument);
  std::string fits = "/" + emoji;  // 4095 units: passes the check, the kernel refuses it
  Outcome<FileRecord> kernel = file_open_utf8(fits.c_str(), "rb");
  EXPECT_NE(kernel.status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(kernel.status.detail_kind, DetailKind::errno_value);
  EXPECT_EQ(file_remove_utf8(too_long.c_str()).code, ErrorCode::invalid_argument);
  // Stray continuation bytes pass through as one unit each: invalid text is
  // held to the same limit, not waved through to the kernel.
  std::string stray = "/" + std::string(4095, '\x80');  // 4096 units
  EXPECT_EQ(file_open_utf8(stray.c_str(), "rb").status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(file_remove_utf8(stray.c_str()).code, ErrorCode::invalid_argument);
  std::string stray_after_lead = "/\xC3\xA9" + std::string(4094, '\xA9');  // 1 + 1 + 4094 units
  EXPECT_EQ(file_open_utf8(stray_after_lead.c_str(), "rb").status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(file_remove_utf8(nullptr).code, ErrorCode::invalid_argument);
}

TEST(FileLayer, CreateNeverReplacesAFile) {
  ScratchDir dir;
  std::string path = make_file(dir, "db.zeq", 100);
  clear_thread_last_error();
  Outcome<FileRecord> again = file_open_utf8(path.c_str(), "wb+");
  EXPECT_EQ(again.status.code, ErrorCode::already_exists);
  EXPECT_EQ(again.status.detail, 17);
  EXPECT_EQ(thread_last_error().code, 10003u);
  EXPECT_NE(std::strstr(thread_last_error().message, path.c_str()), nullptr) << thread_last_error().message;
  EXPECT_EQ(std::filesystem::file_size(path), 100u);
}

TEST(FileLayer, TransfersSizesAndLengths) {
  ScratchDir dir;
  std::string path = dir.file("t.zeq");
  FileRecord file = open_or_die(path, "wb+");
  EXPECT_EQ(file.writable, 1);

  Outcome<uint64_t> none = file_write_at(file, 10, nullptr, 0);
  EXPECT_TRUE(none.status.ok());
  EXPECT_EQ(none.value, 0u);
  EXPECT_EQ(file_read_at(file, 0, nullptr, 0).value, 0u);
  EXPECT_EQ(file_write_at(file, 0, nullptr, 1).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(file_read_at(file, 0, nullptr, 1).status.code, ErrorCode::invalid_argument);
  EXPECT_EQ(file_size(file).value, 0);

  const char text[] = "positioned";
  Outcome<uint64_t> wrote = file_write_at(file, 1000, text, 10);
  EXPECT_TRUE(wrote.status.ok());
  EXPECT_EQ(wrote.value, 10u);
  EXPECT_EQ(file_size(file).value, 1010);

  char back[32] = {};
  Outcome<uint64_t> got = file_read_at(file, 1000, back, sizeof(back));
  EXPECT_TRUE(got.status.ok());
  EXPECT_EQ(got.value, 10u);  // the end of the file is a short read, not a failure
  EXPECT_EQ(std::memcmp(back, text, 10), 0);
  EXPECT_EQ(file_read_at(file, 5000, back, 4).value, 0u);

  EXPECT_TRUE(file_set_length(file, 1 << 20).ok());
  EXPECT_EQ(file_size(file).value, 1 << 20);
  uint8_t tail[4] = {1, 1, 1, 1};
  EXPECT_EQ(file_read_at(file, (1 << 20) - 4, tail, 4).value, 4u);
  EXPECT_EQ(tail[0] | tail[1] | tail[2] | tail[3], 0);
  EXPECT_TRUE(file_set_length(file, 1005).ok());
  EXPECT_EQ(file_size(file).value, 1005);
  EXPECT_TRUE(sync_file(file).ok());

  EXPECT_TRUE(file_close(file).ok());
  EXPECT_EQ(file.open, 0);
  EXPECT_EQ(file_close(file).code, ErrorCode::wrong_state);
  EXPECT_EQ(file_read_at(file, 0, back, 1).status.code, ErrorCode::wrong_state);
  EXPECT_EQ(file_write_at(file, 0, back, 1).status.code, ErrorCode::wrong_state);
  EXPECT_EQ(sync_file(file).code, ErrorCode::wrong_state);
  EXPECT_EQ(file_size(file).status.code, ErrorCode::wrong_state);
  EXPECT_EQ(file_set_length(file, 0).code, ErrorCode::wrong_state);
  EXPECT_EQ(lock_reader_stamp(file, 1), -1);
  EXPECT_FALSE(try_lock_writer_byte(file));
  EXPECT_EQ(oldest_reader_stamp(file, 3), -1);

  EXPECT_TRUE(file_remove_utf8(path.c_str()).ok());
  EXPECT_EQ(file_remove_utf8(path.c_str()).code, ErrorCode::file_not_found);
}

TEST(FileLayer, ModesReadOnlyAndCut) {
  ScratchDir dir;
  std::string path = make_file(dir, "m.zeq");
  FileRecord ro = open_or_die(path, "rb");
  EXPECT_EQ(ro.writable, 0);
  Outcome<uint64_t> refused = file_write_at(ro, 0, "x", 1);
  EXPECT_EQ(refused.status.code, ErrorCode::io_error);
  EXPECT_EQ(refused.status.detail, 9);  // EBADF
  // The writer byte needs a writable open; a read-only one never takes it.
  EXPECT_FALSE(try_lock_writer_byte(ro));
  EXPECT_TRUE(file_close(ro).ok());

  // "rb+xxxxx" is cut to "rb+xxxx": still a read-write open.
  FileRecord rw = open_or_die(path, "rb+xxxxx");
  EXPECT_EQ(rw.writable, 1);
  EXPECT_TRUE(file_close(rw).ok());
  // A '+' in the eighth place is cut off: a read-only open.
  FileRecord cut = open_or_die(path, "rbxxxxx+");
  EXPECT_EQ(cut.writable, 0);
  EXPECT_TRUE(file_close(cut).ok());
  Outcome<FileRecord> odd = file_open_utf8(path.c_str(), "q");
  EXPECT_EQ(odd.status.code, ErrorCode::io_error);
  EXPECT_EQ(odd.status.detail, 22);
}

TEST(FileLayer, TwoRecordsOfOneFileShareAnEntryAndExcludeEachOther) {
  ScratchDir dir;
  std::string absolute = make_file(dir, "shared.zeq");
  std::string relative = std::filesystem::relative(absolute, std::filesystem::current_path()).string();
  ASSERT_NE(relative, absolute);

  FileRecord a = open_or_die(absolute, "rb+");
  FileRecord b = open_or_die(relative, "rb+");
  OpenFileEntry* ea = register_open_file(a);
  OpenFileEntry* eb = register_open_file(b);
  ASSERT_NE(ea, nullptr);
  EXPECT_EQ(ea, eb);
  EXPECT_EQ(open_file_use_count(ea), 2u);

  EXPECT_TRUE(try_lock_writer_byte(a));
  EXPECT_FALSE(try_lock_writer_byte(b));
  EXPECT_FALSE(try_lock_writer_byte(a));  // not re-entrant
  {
    // Another process sees the byte taken, and cannot take it itself.
    PeerLock peer(absolute, kWriterByteOffset, 'w');
    ASSERT_TRUE(peer.answered());
    EXPECT_FALSE(peer.held());
  }

  // Closing a third record of the file does not drop a's lock, as a classic
  // fcntl lock would.
  FileRecord c = open_or_die(absolute, "rb+");
  EXPECT_TRUE(file_close(c).ok());
  EXPECT_FALSE(try_lock_writer_byte(b));

  unlock_writer_byte(a);
  EXPECT_TRUE(try_lock_writer_byte(b));
  unlock_writer_byte(b);

  release_open_file(eb);
  EXPECT_EQ(open_file_use_count(ea), 1u);
  release_open_file(ea);
  EXPECT_EQ(open_file_use_count(ea), 0u);
  release_open_file(ea);  // already 0: stays 0
  EXPECT_EQ(open_file_use_count(ea), 0u);
  EXPECT_TRUE(file_close(a).ok());
  EXPECT_TRUE(file_close(b).ok());
}

TEST(FileLayer, WriterByteOfAnotherProcessIsSeen) {
  ScratchDir dir;
  std::string path = make_file(dir, "peer.zeq");
  FileRecord file = open_or_die(path, "rb+");
  {
    PeerLock peer(path, kWriterByteOffset, 'w');
    ASSERT_TRUE(peer.held());
    EXPECT_FALSE(try_lock_writer_byte(file));
  }
  EXPECT_TRUE(try_lock_writer_byte(file));
  unlock_writer_byte(file);
  EXPECT_TRUE(file_close(file).ok());
}

TEST(FileLayer, OldestReaderStamp) {
  ScratchDir dir;
  std::string path = make_file(dir, "readers.zeq");
  FileRecord me = open_or_die(path, "rb+");
  FileRecord other = open_or_die(path, "rb");  // a read-only reader takes its stamp all the same
  ASSERT_EQ(lock_reader_stamp(me, 9), 1);

  EXPECT_EQ(oldest_reader_stamp(me, 9), -1);
  ASSERT_EQ(lock_reader_stamp(other, 5), 1);
  EXPECT_EQ(oldest_reader_stamp(me, 9), 5);
  unlock_reader_stamp(other, 5);
  ASSERT_EQ(lock_reader_stamp(other, 12), 1);
  EXPECT_EQ(oldest_reader_stamp(me, 9), -1);  // a newer view does not hold old frames
  // The caller's own stamp is still held: the other record sees it.
  EXPECT_EQ(oldest_reader_stamp(other, 12), 9);
  unlock_reader_stamp(other, 12);

  for (uint64_t s : {0ull, 1ull, 2ull, 7ull, 8ull}) {
    ASSERT_EQ(lock_reader_stamp(other, s), 1);
    EXPECT_EQ(oldest_reader_stamp(me, 9), static_cast<int64_t>(s)) << s;
    unlock_reader_stamp(other, s);
  }
  ASSERT_EQ(lock_reader_stamp(other, 0), 1);
  EXPECT_EQ(oldest_reader_stamp(me, 0), 0);
  unlock_reader_stamp(other, 0);

  // The record's own older view counts as a reader too.
  ASSERT_EQ(lock_reader_stamp(me, 3), 1);
  EXPECT_EQ(oldest_reader_stamp(me, 9), 3);
  unlock_reader_stamp(me, 3);

  {
    PeerLock peer(path, kReaderStampBase + 4, 'r');
    ASSERT_TRUE(peer.held());
    EXPECT_EQ(oldest_reader_stamp(me, 9), 4);
    EXPECT_EQ(oldest_reader_stamp(me, 3), -1);
  }
  {
    // A peer's exclusive probe of stamps 0..9 is refused by our shared lock.
    PeerLock peer(path, kReaderStampBase, 'w', 10);
    ASSERT_TRUE(peer.answered());
    EXPECT_FALSE(peer.held());
  }
  EXPECT_EQ(oldest_reader_stamp(me, 9), -1);
  EXPECT_TRUE(file_close(me).ok());
  EXPECT_TRUE(file_close(other).ok());
}

TEST(FileLayer, ReaderStampsStackPerRecord) {
  ScratchDir dir;
  std::string path = make_file(dir, "stack.zeq");
  FileRecord reader = open_or_die(path, "rb+");
  FileRecord writer = open_or_die(path, "rb+");
  ASSERT_EQ(lock_reader_stamp(writer, 20), 1);
  ASSERT_EQ(lock_reader_stamp(reader, 7), 1);
  ASSERT_EQ(lock_reader_stamp(reader, 7), 1);
  unlock_reader_stamp(reader, 7);
  EXPECT_EQ(oldest_reader_stamp(writer, 20), 7);  // one unlock of two: still held
  unlock_reader_stamp(reader, 7);
  EXPECT_EQ(oldest_reader_stamp(writer, 20), -1);
  unlock_reader_stamp(reader, 7);  // an unlock too many changes nothing
  EXPECT_EQ(lock_reader_stamp(reader, kMaxReaderStamp + 1), -1);

  // Closing the record drops what it held.
  ASSERT_EQ(lock_reader_stamp(reader, 2), 1);
  EXPECT_EQ(oldest_reader_stamp(writer, 20), 2);
  EXPECT_TRUE(file_close(reader).ok());
  EXPECT_EQ(oldest_reader_stamp(writer, 20), -1);
  EXPECT_TRUE(file_close(writer).ok());
}

// A thread waiting in the kernel for one file's lock must not hold up the
// locks of another file: each case has another process hold file B's byte,
// a thread wait for it, and file A's lock be asked meanwhile.
TEST(FileLayer, WaitingForOneFilesLockNeverStallsAnother) {
  ScratchDir dir;
  const std::string a_path = make_file(dir, "a.zeq");
  const std::string b_path = make_file(dir, "b.zeq");
  struct Case {
    const char* what;
    uint64_t peer_offset;
    std::function<bool(FileRecord&)> lock;
    std::function<void(FileRecord&)> unlock;
  };
  const Case cases[] = {
      {"page-0 areas", kPageAreasLockOffset, [](FileRecord& f) { return lock_page0_areas(f).ok(); },
       [](FileRecord& f) { (void)unlock_page0_areas(f); }},
      {"reader stamp", kReaderStampBase + 5, [](FileRecord& f) { return lock_reader_stamp(f, 5) == 1; },
       [](FileRecord& f) { unlock_reader_stamp(f, 5); }},
  };
  for (const Case& c : cases) {
    FileRecord a = open_or_die(a_path, "rb+");
    FileRecord b = open_or_die(b_path, "rb+");
    auto peer = std::make_unique<PeerLock>(b_path, c.peer_offset, 'w');
    ASSERT_TRUE(peer->held()) << c.what;
    std::atomic<bool> b_locked{false};
    std::thread waiter([&] {
      b_locked = c.lock(b);
      if (b_locked) c.unlock(b);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the waiter is in the kernel now
    auto other = std::async(std::launch::async, [&] {
      bool locked = c.lock(a);
      if (locked) c.unlock(a);
      return locked;
    });
    const bool in_time = other.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << c.what << ": file A waited for file B's holder";
    peer.reset();  // lets the waiter (and, before the fix, file A) through
    waiter.join();
    EXPECT_TRUE(other.get()) << c.what;
    EXPECT_TRUE(b_locked) << c.what;
    EXPECT_TRUE(file_close(a).ok());
    EXPECT_TRUE(file_close(b).ok());
  }
}

// Restores the process-wide limit however a test ends.
class LockWaitLimit {
 public:
  explicit LockWaitLimit(uint32_t ms) { set_lock_wait_limit_ms(ms); }
  ~LockWaitLimit() { set_lock_wait_limit_ms(0); }
  LockWaitLimit(const LockWaitLimit&) = delete;
  LockWaitLimit& operator=(const LockWaitLimit&) = delete;
};

// With a limit, a lock held elsewhere (another process, or another thread of
// the same record) answers 31701 instead of waiting on, leaves nothing held,
// and is taken once the holder lets go.
TEST(FileLayer, LockWaitsEndAtTheLimit) {
  ScratchDir dir;
  const std::string path = make_file(dir, "limit.zeq", 20000);
  LockWaitLimit limit(60);
  FileRecord a = open_or_die(path, "rb+");
  FileRecord ro = open_or_die(path, "rb");

  for (FileRecord* f : {&a, &ro}) {
    auto peer = std::make_unique<PeerLock>(path, kPageAreasLockOffset, 'w');
    ASSERT_TRUE(peer->held());
    clear_thread_last_error();
    EXPECT_EQ(lock_page0_areas(*f).code, ErrorCode::lock_timeout);
    EXPECT_EQ(thread_last_error().code, static_cast<uint32_t>(ErrorCode::lock_timeout));
    EXPECT_EQ(f->areas_byte_held, 0);
    peer.reset();
    ASSERT_TRUE(lock_page0_areas(*f).ok());
    EXPECT_TRUE(unlock_page0_areas(*f).ok());
  }

  // Another thread of the same record holds the byte: the wait for the
  // record's own word is bounded too.
  ASSERT_TRUE(lock_page0_areas(a).ok());
  std::thread other([&a] { EXPECT_EQ(lock_page0_areas(a).code, ErrorCode::lock_timeout); });
  other.join();
  EXPECT_TRUE(unlock_page0_areas(a).ok());
  ASSERT_TRUE(lock_page0_areas(a).ok());
  EXPECT_TRUE(unlock_page0_areas(a).ok());

  // A reader stamp locked exclusively elsewhere: 0, and no count is kept.
  {
    PeerLock peer(path, kReaderStampBase + 9, 'w');
    ASSERT_TRUE(peer.held());
    EXPECT_EQ(lock_reader_stamp(ro, 9), 0);
  }
  EXPECT_EQ(oldest_reader_stamp(a, 20), -1);
  ASSERT_EQ(lock_reader_stamp(ro, 9), 1);
  EXPECT_EQ(oldest_reader_stamp(a, 20), 9);
  unlock_reader_stamp(ro, 9);
  EXPECT_EQ(oldest_reader_stamp(a, 20), -1);

  EXPECT_TRUE(file_close(a).ok());
  EXPECT_TRUE(file_close(ro).ok());
}

TEST(FileLayer, RegistryHoldsSixtyFourFiles) {
  ScratchDir dir;
  std::vector<FileRecord> files;
  std::vector<OpenFileEntry*> entries;
  for (int i = 0; i < 65; ++i) files.push_back(open_or_die(make_file(dir, "f" + std::to_string(i), 0), "rb+"));
  for (int i = 0; i < 64; ++i) {
    OpenFileEntry* entry = register_open_file(files[i]);
    ASSERT_NE(entry, nullptr) << i;
    entries.push_back(entry);
  }
  EXPECT_EQ(register_open_file(files[64]), nullptr);
  // A second use of a registered file still finds its entry.
  EXPECT_EQ(register_open_file(files[10]), entries[10]);
  release_open_file(entries[10]);

  release_open_file(entries[20]);
  OpenFileEntry* reused = register_open_file(files[64]);
  EXPECT_EQ(reused, entries[20]);
  EXPECT_EQ(reused->has_gate, 1);
  entries[20] = reused;
  for (OpenFileEntry* entry : entries) release_open_file(entry);
  for (FileRecord& file : files) EXPECT_TRUE(file_close(file).ok());
}

TEST(FileLayer, WriteGateIsBinaryAndReleasedByAnyThread) {
  ScratchDir dir;
  std::string path = make_file(dir, "gate.zeq");
  FileRecord file = open_or_die(path, "rb+");
  OpenFileEntry* entry = register_open_file(file);
  ASSERT_NE(entry, nullptr);

  EXPECT_EQ(write_gate_wait(entry, 0), GateWait::taken);
  EXPECT_FALSE(write_gate_try(entry));
  // The holder's own thread is answered at once, even without a limit;
  // another thread waits its timeout out.
  EXPECT_EQ(write_gate_wait(entry, 0), GateWait::held_by_this_thread);
  std::thread timed([entry] { EXPECT_EQ(write_gate_wait(entry, 20), GateWait::timed_out); });
  timed.join();
  std::thread releaser([entry] { write_gate_release(entry); });
  releaser.join();
  EXPECT_EQ(write_gate_wait(entry, 1000), GateWait::taken);

  // A waiter without limit wakes when another thread releases.
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    EXPECT_EQ(write_gate_wait(entry, 0), GateWait::taken);
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(passed.load());
  write_gate_release(entry);
  waiter.join();
  EXPECT_TRUE(passed.load());

  // Releasing twice never lets two holders in.
  write_gate_release(entry);
  write_gate_release(entry);
  EXPECT_TRUE(write_gate_try(entry));
  EXPECT_FALSE(write_gate_try(entry));
  write_gate_release(entry);

  release_open_file(entry);
  EXPECT_TRUE(file_close(file).ok());
}

TEST(FileLayer, PageAreasByteSerialisesThreadsAndProcesses) {
  ScratchDir dir;
  std::string path = make_file(dir, "areas.zeq", 20000);
  FileRecord a = open_or_die(path, "rb+");
  FileRecord b = open_or_die(path, "rb+");
  FileRecord ro = open_or_die(path, "rb");

  ASSERT_TRUE(lock_page0_areas(a).ok());
  {
    PeerLock peer(path, kPageAreasLockOffset, 'r');
    ASSERT_TRUE(peer.answered());
    EXPECT_FALSE(peer.held());
  }
  std::atomic<int> stage{0};
  std::thread second([&] {
    EXPECT_TRUE(lock_page0_areas(b).ok());
    stage = 1;
    EXPECT_TRUE(unlock_page0_areas(b).ok());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(stage.load(), 0);
  ASSERT_TRUE(unlock_page0_areas(a).ok());
  second.join();
  EXPECT_EQ(stage.load(), 1);

  // A read-only record takes the byte shared: another process cannot write
  // the areas meanwhile, but may read them.
  ASSERT_TRUE(lock_page0_areas(ro).ok());
  {
    PeerLock writer_peer(path, kPageAreasLockOffset, 'w');
    ASSERT_TRUE(writer_peer.answered());
    EXPECT_FALSE(writer_peer.held());
  }
  {
    PeerLock reader_peer(path, kPageAreasLockOffset, 'r');
    EXPECT_TRUE(reader_peer.held());
  }
  EXPECT_TRUE(unlock_page0_areas(ro).ok());
  EXPECT_TRUE(unlock_page0_areas(ro).ok());  // not held: nothing to do

  for (FileRecord* f : {&a, &b, &ro}) EXPECT_TRUE(file_close(*f).ok());
  EXPECT_EQ(lock_page0_areas(a).code, ErrorCode::wrong_state);
}

class FaultInjection : public ::testing::Test {
 protected:
  void TearDown() override { platform::file_fault_clear(); }
};

TEST_F(FaultInjection, FailsTheNthWriteAndCutsAWriteShort) {
  ScratchDir dir;
  std::string path = dir.file("fault.zeq");
  FileRecord file = open_or_die(path, "wb+");
  uint8_t block[100];
  std::memset(block, 0x5A, sizeof(block));

  platform::FileFaultPlan plan;
  plan.target_fd = file.fd;
  plan.fail_write = 2;
  plan.write_errno = 28;
  platform::file_fault_install(plan);
  EXPECT_TRUE(file_write_at(file, 0, block, 100).status.ok());
  Outcome<uint64_t> failed = file_write_at(file, 100, block, 100);
  EXPECT_EQ(failed.status.code, ErrorCode::disk_full);
  EXPECT_EQ(failed.status.detail, 28);
  EXPECT_EQ(failed.value, 0u);
  EXPECT_TRUE(file_write_at(file, 100, block, 100).status.ok());  // only the second one fails
  EXPECT_EQ(platform::file_fault_counters().writes, 3u);
  EXPECT_TRUE(platform::file_fault_counters().tripped);

  plan = platform::FileFaultPlan{};
  plan.target_fd = file.fd;
  plan.short_write = 1;
  plan.short_write_bytes = 30;
  platform::file_fault_install(plan);
  Outcome<uint64_t> cut = file_write_at(file, 1000, block, 100);
  EXPECT_EQ(cut.status.code, ErrorCode::io_error);
  EXPECT_EQ(cut.value, 30u);
  EXPECT_EQ(file_size(file).value, 1030);

  plan = platform::FileFaultPlan{};
  plan.fail_sync = 1;
  platform::file_fault_install(plan);
  Status sync = sync_file(file);
  EXPECT_EQ(sync.code, ErrorCode::io_error);
  EXPECT_EQ(sync.detail, 5);
  EXPECT_TRUE(sync_file(file).ok());

  // Another descriptor is not touched by a plan aimed at this one.
  FileRecord other = open_or_die(path, "rb+");
  plan = platform::FileFaultPlan{};
  plan.target_fd = file.fd;
  plan.fail_write = 1;
  platform::file_fault_install(plan);
  EXPECT_TRUE(file_write_at(other, 0, block, 10).status.ok());
  EXPECT_FALSE(file_write_at(file, 0, block, 10).status.ok());
  EXPECT_TRUE(file_close(other).ok());
  EXPECT_TRUE(file_close(file).ok());
}

TEST_F(FaultInjection, StickyFaultFreezesTheFile) {
  ScratchDir dir;
  std::string path = dir.file("sticky.zeq");
  FileRecord file = open_or_die(path, "wb+");
  uint8_t block[10] = {};
  platform::FileFaultPlan plan;
  plan.fail_write = 2;
  plan.sticky = true;
  platform::file_fault_install(plan);
  EXPECT_TRUE(file_write_at(file, 0, block, 10).status.ok());
  EXPECT_FALSE(file_write_at(file, 10, block, 10).status.ok());
  EXPECT_FALSE(file_write_at(file, 20, block, 10).status.ok());
  EXPECT_FALSE(sync_file(file).ok());
  EXPECT_FALSE(file_set_length(file, 0).ok());
  platform::file_fault_clear();
  EXPECT_EQ(file_size(file).value, 10);
  EXPECT_TRUE(file_close(file).ok());
}

}  // namespace
}  // namespace zeq
