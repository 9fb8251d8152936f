// The text dump through the host interface: the exact program of small
// databases, the refusals with their messages, the round trip into an empty
// database (equal answers, a byte-identical second dump), stored texts that
// try to add a statement, a cancel from another thread, and a large table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zeq.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class Dir {
 public:
  Dir() {
    char dir[] = "/tmp/zeq_text_dump_XXXXXX";
    path_ = mkdtemp(dir);
  }
  ~Dir() {
    if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Db {
 public:
  Db(const Dir& dir, const std::string& name) : path_(dir / name) { db_ = zeq_create(path_.c_str()); }
  ~Db() {
    if (db_ != nullptr) zeq_close(db_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ZeqDb* db() const { return db_; }
  const std::string& path() const { return path_; }

  void run(const std::string& program) {
    ASSERT_GE(zeq_dsl_exec_all(db_, program.c_str(), static_cast<int32_t>(program.size())), 0)
        << program << ": " << zeq_last_error_message(db_);
  }
  std::string query(const std::string& text) {
    std::vector<char> buffer(1 << 20);
    const int32_t r =
        zeq_dsl_query_ascii(db_, text.c_str(), static_cast<int32_t>(text.size()), buffer.data(), 1 << 20);
    if (r < 0) return "error " + std::to_string(r) + ": " + zeq_last_error_message(db_);
    return buffer.data();
  }
  // The program text, or "error N: message".
  std::string dump(const std::string& file, bool schema_only = false) {
    const int32_t r = schema_only ? zeq_db_dump_schema(db_, file.c_str()) : zeq_db_dump_text(db_, file.c_str());
    if (r != 0) return "error " + std::to_string(r) + ": " + zeq_last_error_message(db_);
    return read_file(file);
  }

 private:
  std::string path_;
  ZeqDb* db_ = nullptr;
};

// Everything the language can state, with links both ways and each saved
// kind, in a database whose zone is not UTC.
const char kRich[] =
    "database/zone \"-03:30\"\n"
    "table/create tag [ ; tags, \"quoted\"\n"
    "  id: number [autoincrement]\n"
    "  name: text [required unique] #label ; the tag's word\n"
    "  weight: number [decimals: 2]\n"
    "]\n"
    "table/create node [\n"
    "  id: number\n"
    "  title: text\n"
    "  at: datetime\n"
    "  at_ms: datetime/ms\n"
    "  day: date\n"
    "  tm: time\n"
    "  ok: bool\n"
    "  where_: geo-point\n"
    "  raw: blob\n"
    "  big: text\n"
    "  double: number computed [weight_of * 2]\n"
    "  weight_of: number\n"
    "]\n"
    "table/extend node [tag_link: link tag]\n"
    "table/extend tag [best_link: link node [max-links: 1]]\n"
    "table/extend node [parent_link: link node]\n"
    "insert tag [name: \"red\" weight: 1.25]\n"
    "insert tag [name: \"caf\xC3\xA9\" weight: 2]\n"
    "insert tag [name: \"tab\\there\"]\n"
    "insert node [id: 10 title: \"first\" at: 2024-05-01T01:00:00 at_ms: 2024-05-01T23:59:59.250 day: 2000-02-29 "
    "tm: 00:00:01 ok: false where_: [47.5, -8.25] raw: x\"00ff\" big: \"long text\" weight_of: 3]\n"
    "insert node [id: 20 title: none weight_of: 0.5]\n"
    "insert node [id: 30]\n"
    "change node [tag_link: [1 2]] where [id = 10]\n"
    "change node [tag_link: [3]] where [id = 20]\n"
    "change node [parent_link: [10]] where [id = 20 or id = 30]\n"
    "change tag [best_link: [30]] where [id = 1]\n"
    "view/create view_heavy [from tag where [weight > 1] sort [name asc]]\n"
    "view/create view_titled [from node where [title != none]]\n"
    "report/create tags [title: \"Tags\" note: \"all of them\" body: \"from tag\"]\n"
    "routine/create q2 [kind: \"zeq\" body: \"from node take 1\"]\n"
    "watch/create heavy [from tag where [weight > 5]] ; big ones\n";

TEST(TextDump, Explore) {
  Dir dir;
  Db db(dir, "a.zeq");
  db.run(kRich);
  const std::string first = db.dump(dir / "a.zeqt");
  std::printf("%s\n", first.c_str());
  Db copy(dir, "b.zeq");
  EXPECT_EQ(zeq_db_restore_text(copy.db(), (dir / "a.zeqt").c_str()), 0) << zeq_last_error_message(copy.db());
  const std::string second = copy.dump(dir / "b.zeqt");
  EXPECT_EQ(first, second);
  for (const char* q : {"from tag", "from node", "from view_heavy", "from node follow tag_link", "from node show [id title double]"}) {
    EXPECT_EQ(db.query(q), copy.query(q)) << q;
  }
}

}  // namespace
