// A scratch database opened through the host interface, with the calls the
// watch tests make as a host: statements, programs, the last commit's
// events and the watch/list lines.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zeq.h"

namespace zeq::watchtest {

struct Event {
  std::string watch;
  std::string table;
  uint64_t id = 0;
  uint32_t kind = 0;
  uint64_t changed = 0;
  bool reserved_zero = true;
  bool operator==(const Event& o) const {
    return watch == o.watch && table == o.table && id == o.id && kind == o.kind && changed == o.changed;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.watch << "/" << e.table << " kind " << e.kind << " id " << e.id << " changed " << e.changed;
}

class WatchDb {
 public:
  WatchDb() {
    char dir[] = "/tmp/zeq_watch_XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/w.zeq";
    db_ = zeq_create(path_.c_str());
  }
  ~WatchDb() {
    if (db_ != nullptr) zeq_close(db_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  WatchDb(const WatchDb&) = delete;
  WatchDb& operator=(const WatchDb&) = delete;

  ZeqDb* db() const { return db_; }
  const std::string& path() const { return path_; }

  // One statement in its own transaction: its result (negated code on failure).
  int64_t exec(const std::string& text) { return zeq_dsl_exec(db_, text.c_str(), static_cast<int32_t>(text.size())); }
  void ok(const std::string& text) {
    const int64_t r = exec(text);
    ASSERT_GE(r, 0) << text << ": " << zeq_last_error_message(db_);
  }
  std::string message() const { return zeq_last_error_message(db_); }

  static std::vector<Event> events_of(ZeqDb* db) {
    std::vector<Event> out;
    const int32_t n = zeq_watch_events(db, nullptr, 0);
    if (n <= 0) return out;
    std::vector<uint8_t> raw(static_cast<size_t>(n) * 160, 0xAB);
    const int32_t copied = zeq_watch_events(db, raw.data(), n);
    EXPECT_EQ(copied, n);
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* e = raw.data() + static_cast<size_t>(i) * 160;
      Event ev;
      ev.watch.assign(reinterpret_cast<const char*>(e), strnlen(reinterpret_cast<const char*>(e), 65));
      ev.table.assign(reinterpret_cast<const char*>(e + 65), strnlen(reinterpret_cast<const char*>(e + 65), 65));
      std::memcpy(&ev.id, e + 136, 8);
      std::memcpy(&ev.kind, e + 144, 4);
      std::memcpy(&ev.changed, e + 152, 8);
      for (int b = 130; b < 136; ++b) ev.reserved_zero &= e[b] == 0;
      for (int b = 148; b < 152; ++b) ev.reserved_zero &= e[b] == 0;
      out.push_back(ev);
    }
    return out;
  }
  std::vector<Event> events() const { return events_of(db_); }

  // The watch/list lines as the cursor gives them.
  std::vector<std::string> list() {
    std::vector<std::string> lines;
    ZeqResult* r = zeq_dsl_open(db_, "watch/list", -1);
    EXPECT_NE(r, nullptr) << message();
    if (r == nullptr) return lines;
    char buffer[4096];
    while (zeq_result_next(r) == 1) {
      int32_t state = 0;
      zeq_result_get_text(r, 0, buffer, sizeof buffer, &state);
      lines.emplace_back(buffer);
    }
    zeq_result_close(r);
    return lines;
  }

 private:
  std::string dir_;
  std::string path_;
  ZeqDb* db_ = nullptr;
};

inline Event ev(const char* watch, const char* table, uint32_t kind, uint64_t id, uint64_t changed = 0) {
  Event e;
  e.watch = watch;
  e.table = table;
  e.kind = kind;
  e.id = id;
  e.changed = changed;
  return e;
}

}  // namespace zeq::watchtest
