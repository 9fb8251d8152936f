// A power-cut model over the platform layer's fault plan: every write and
// length change since the last successful sync of each file is recorded (with
// the bytes it replaced); a cut puts every file back to its synced state and
// then applies a random subset of those changes in their order, each write
// whole, dropped, or torn at 512-byte sector boundaries (a sector's part of a
// write lands whole or not at all), each length change kept or lost. The log
// of every write's place also lets a test find the ordinal of a write it
// wants to fault.
//
// Threads: the observers may run on any thread; the model locks itself.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "platform/file.h"

namespace zeq::filetest {

constexpr uint64_t kSectorBytes = 512;

struct WritePlace {
  uint64_t offset = 0;
  uint64_t length = 0;
};

class PowerCutModel {
 public:
  PowerCutModel() = default;
  ~PowerCutModel() {
    platform::file_fault_clear();
    for (File& f : files_) ::close(f.fd);
  }
  PowerCutModel(const PowerCutModel&) = delete;
  PowerCutModel& operator=(const PowerCutModel&) = delete;

  // Installs the plan (its fault fields as given) with this model watching.
  void install(platform::FileFaultPlan plan = {}) {
    plan.observer = this;
    plan.before_write = [](void* self, int fd, uint64_t offset, const void* bytes, uint64_t length) {
      static_cast<PowerCutModel*>(self)->on_write(fd, offset, static_cast<const uint8_t*>(bytes), length);
    };
    plan.before_truncate = [](void* self, int fd, uint64_t length) {
      static_cast<PowerCutModel*>(self)->on_truncate(fd, length);
    };
    plan.after_sync = [](void* self, int fd) { static_cast<PowerCutModel*>(self)->on_sync(fd); };
    platform::file_fault_install(plan);
  }
  void uninstall() { platform::file_fault_clear(); }

  std::vector<WritePlace> writes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return places_;
  }
  uint64_t unsynced_changes() {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t n = 0;
    for (const File& f : files_) n += f.pending.size();
    return n;
  }

  // The cut: call it after the writers stopped (their records may be closed).
  void cut(uint64_t seed) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::mt19937_64 random(seed);
    for (File& f : files_) {
      for (auto it = f.pending.rbegin(); it != f.pending.rend(); ++it) undo(f.fd, *it);
      for (const Change& change : f.pending) {
        uint64_t roll = random() % 100;
        if (change.truncate) {
          if (roll < 50) (void)!::ftruncate(f.fd, static_cast<off_t>(change.offset));
          continue;
        }
        if (roll < 35) {
          put(f.fd, change.offset, change.bytes.data(), change.bytes.size());
        } else if (roll >= 65) {
          // Torn: each sector the write touches lands or not.
          uint64_t start = change.offset;
          const uint64_t end = change.offset + change.bytes.size();
          while (start < end) {
            uint64_t next = (start / kSectorBytes + 1) * kSectorBytes;
            if (next > end) next = end;
            if (random() % 2 == 0) put(f.fd, start, change.bytes.data() + (start - change.offset), next - start);
            start = next;
          }
        }
      }
      f.pending.clear();
    }
  }

 private:
  struct Change {
    bool truncate = false;
    uint64_t offset = 0;  // the new length for a length change
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> old_bytes;  // what the range held within the old length
    uint64_t old_size = 0;
  };
  struct File {
    uint64_t device = 0;
    uint64_t inode = 0;
    int fd = -1;  // a descriptor of our own, alive after the writer closes its
    std::vector<Change> pending;
  };

  static void put(int fd, uint64_t offset, const uint8_t* bytes, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
      ssize_t n = ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) return;
      done += static_cast<uint64_t>(n);
    }
  }

  static std::vector<uint8_t> take(int fd, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> bytes(length);
    uint64_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    bytes.resize(done);
    return bytes;
  }

  static void undo(int fd, const Change& change) {
    if (change.truncate) {
      (void)!::ftruncate(fd, static_cast<off_t>(change.old_size));
      put(fd, change.offset, change.old_bytes.data(), change.old_bytes.size());
      return;
    }
    put(fd, change.offset, change.old_bytes.data(), change.old_bytes.size());
    (void)!::ftruncate(fd, static_cast<off_t>(change.old_size));
  }

  File* file_of(int fd, uint64_t* size) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return nullptr;
    *size = static_cast<uint64_t>(info.st_size);
    for (File& f : files_) {
      if (f.device == info.st_dev && f.inode == info.st_ino) return &f;
    }
    File added;
    added.device = info.st_dev;
    added.inode = info.st_ino;
    added.fd = ::dup(fd);
    files_.push_back(std::move(added));
    return &files_.back();
  }

  void on_write(int fd, uint64_t offset, const uint8_t* bytes, uint64_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    places_.push_back({offset, length});
    uint64_t size = 0;
    File* f = file_of(fd, &size);
    if (f == nullptr) return;
    Change change;
    change.offset = offset;
    change.bytes.assign(bytes, bytes + length);
    change.old_size = size;
    if (offset < size) change.old_bytes = take(fd, offset, std::min(length, size - offset));
    f->pending.push_back(std::move(change));
  }

  void on_truncate(int fd, uint64_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t size = 0;
    File* f = file_of(fd, &size);
    if (f == nullptr) return;
    Change change;
    change.truncate = true;
    change.offset = length;
    change.old_size = size;
    if (length < size) change.old_bytes = take(fd, length, size - length);
    f->pending.push_back(std::move(change));
  }

  void on_sync(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    uint64_t size = 0;
    File* f = file_of(fd, &size);
    if (f != nullptr) f->pending.clear();
  }

  std::mutex mutex_;
  std::vector<File> files_;
  std::vector<WritePlace> places_;
};

}  // namespace zeq::filetest
