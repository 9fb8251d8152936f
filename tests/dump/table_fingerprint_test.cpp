// The table fingerprint through the host interface: against a Python model
// fed the same bytes, and the changes it must and must not see.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zeq.h"

namespace {

// Owns a fresh temporary directory and the database f.zeq in it, so a test starts from nothing and
// leaves nothing. Copies are deleted because two owners would close one handle twice.
class Db {
 public:
  Db() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a literal.
    char dir[] = "/tmp/zeq_fingerprint_XXXXXX";
    dir_ = mkdtemp(dir);
    db_ = zeq_create((dir_ + "/f.zeq").c_str());
  }
  ~Db() {
    // The handle is closed before the directory that holds its file is removed; it is null once a
    // test has called forget().
    if (db_ != nullptr) zeq_close(db_);
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  ZeqDb* db() const { return db_; }
  // For a test that closed the handle itself: without this call the destructor would close it a
  // second time.
  void forget() { db_ = nullptr; }
  const std::string& dir() const { return dir_; }
  // An answer of zero or more passes. A failed ASSERT returns from this helper and not from the
  // test, which then goes on.
  void ok(const std::string& text) {
    ASSERT_GE(zeq_dsl_exec(db_, text.c_str(), static_cast<int32_t>(text.size())), 0)
        << text << ": " << zeq_last_error_message(db_);
  }
  uint64_t fingerprint(const char* table) {
    uint64_t out = 1;
    EXPECT_EQ(zeq_table_fingerprint(db_, table, &out), 0) << zeq_last_error_message(db_);
    return out;
  }

 private:
  std::string dir_;
  ZeqDb* db_ = nullptr;
};

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Appends the low `bytes` bytes of v, lowest first, so a cell of several parts is built by
// repeated calls: 789 is 0x0315 and appends 15 03. `bytes` must not pass 8, as a shift by 64 is
// undefined.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A two-byte length, counted in bytes, then the bytes themselves: "a" becomes 01 00 61. A text
// over 65535 bytes would lose the upper part of its length.
std::vector<uint8_t> prefixed(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(2 + text.size());
  put_le(out, text.size(), 2);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Hands the JSON to the Python model and answers what it printed, without the last line feeds.
// Errors of the script come back the same way through 2>&1, so they fail the comparison and show
// up in its message.
std::string model(const std::string& dir, const std::string& json) {
  const std::string input = dir + "/model.json";
  FILE* f = std::fopen(input.c_str(), "w");
  if (f == nullptr) return "no input file";
  std::fputs(json.c_str(), f);
  std::fclose(f);
  const std::string script = std::string(ZEQ_TEST_DATA_DIR) + "/../dump/fingerprint_model.py";
  FILE* pipe = popen((std::string(ZEQ_PYTHON) + " " + script + " " + input + " 2>&1").c_str(), "r");
  std::string out;
  char line[4096];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  if (pipe != nullptr) pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Col {
  const char* name;
  uint32_t type;
};

// The order is shared: an entry's place here is the column index the setters in full_row take, and
// the place of its cell and of its layout entry in the JSON. "bl" is index 12 with type 14.
constexpr Col kColumns[] = {{"n", 1},  {"b", 3},   {"s16", 4},  {"s32", 5},  {"s128", 6}, {"s1k", 7}, {"d", 8},
                            {"tm", 9}, {"dt", 10}, {"dms", 11}, {"dns", 12}, {"g", 13},   {"bl", 14}};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];

void make_all_types(ZeqDb* db) {
  ASSERT_GT(zeq_create_table(db, "t"), 0) << zeq_last_error_message(db);
  for (const Col& c : kColumns) {
    const int32_t r = c.type == 14 ? zeq_add_blob_column(db, "t", c.name) : zeq_add_column(db, "t", c.name, c.type);
    ASSERT_EQ(r, 0) << c.name << ": " << zeq_last_error_message(db);
  }
}

// Fills every column of a new row; answers the cells as the model's bytes.
std::string full_row(ZeqDb* db, int64_t* row) {
  EXPECT_EQ(zeq_row_create(db, "t"), 0) << zeq_last_error_message(db);
  const uint64_t bits = 0x31C0000000000000ull + 42;
  // The model's prefix counts bytes: t16 has 4 characters but 5 bytes, and the 700 of t1k is
  // 0x02BC, which needs both bytes of the prefix (bc 02).
  const std::string t16 = "caf\xC3\xA9", t32 = "thirty-two tier", t128(100, 'x'), t1k(700, 'y');
  const std::vector<uint8_t> blob = {0, 1, 2, 255, 254};
  double lat = 47.5, lon = -8.25;
  EXPECT_EQ(zeq_set_number_bid(db, 0, bits), 0);
  EXPECT_EQ(zeq_set_bool(db, 1, 1), 0);
  EXPECT_EQ(zeq_set_text(db, 2, t16.c_str()), 0);
  EXPECT_EQ(zeq_set_text(db, 3, t32.c_str()), 0);
  EXPECT_EQ(zeq_set_text(db, 4, t128.c_str()), 0);
  EXPECT_EQ(zeq_set_text(db, 5, t1k.c_str()), 0);
  EXPECT_EQ(zeq_set_date(db, 6, 2460000), 0);
  EXPECT_EQ(zeq_set_time(db, 7, 13, 14, 15), 0);
  EXPECT_EQ(zeq_set_date_time(db, 8, 2460001, 1, 2, 3), 0);
  EXPECT_EQ(zeq_set_date_time_ms(db, 9, 2460002, 4, 5, 6, 789), 0);
  EXPECT_EQ(zeq_set_date_time_ns(db, 10, 2460003, 7, 8, 9, 123456789), 0);
  EXPECT_EQ(zeq_set_geo(db, 11, lat, lon), 0);
  EXPECT_EQ(zeq_set_blob(db, 12, blob.data(), static_cast<uint32_t>(blob.size())), 0);
  *row = zeq_insert_row(db);
  EXPECT_GE(*row, 0) << zeq_last_error_message(db);
  std::vector<std::vector<uint8_t>> cells(kColumnCount);
  put_le(cells[0], bits, 8);
  cells[1] = {1};
  cells[2] = prefixed(t16);
  cells[3] = prefixed(t32);
  cells[4] = prefixed(t128);
  cells[5] = prefixed(t1k);
  // A date is its day number in four bytes: 2460000 is 0x258960 and becomes 60 89 25 00. The
  // date-time cells below add hour, minute and second as single bytes, then two bytes of
  // milliseconds or four of nanoseconds where the type has them.
  put_le(cells[6], 2460000, 4);
  cells[7] = {13, 14, 15};
  put_le(cells[8], 2460001, 4);
  cells[8].insert(cells[8].end(), {1, 2, 3});
  put_le(cells[9], 2460002, 4);
  cells[9].insert(cells[9].end(), {4, 5, 6});
  put_le(cells[9], 789, 2);
  put_le(cells[10], 2460003, 4);
  cells[10].insert(cells[10].end(), {7, 8, 9});
  put_le(cells[10], 123456789, 4);
  uint64_t lb = 0, ob = 0;
  // The bit pattern is copied; a conversion to an integer would turn 47.5 into 47.
  std::memcpy(&lb, &lat, 8);
  std::memcpy(&ob, &lon, 8);
  put_le(cells[11], lb, 8);
  put_le(cells[11], ob, 8);
  cells[12] = prefixed(std::string(blob.begin(), blob.end()));
  std::string json = "[";
  // The 0 before the hex marks a filled cell; the sparse row in the first test uses 1 for none and
  // 2 for a cell nobody set.
  for (int c = 0; c < kColumnCount; ++c) json += std::string(c ? "," : "") + "[0,\"" + hex(cells[c]) + "\"]";
  return json + "]";
}

std::string columns_json() {
  std::string json = "[";
  for (int c = 0; c < kColumnCount; ++c) {
    json += std::string(c ? "," : "") + "[" + std::to_string(kColumns[c].type) + ",\"" + kColumns[c].name + "\"]";
  }
  return json + "]";
}

TEST(TableFingerprint, MatchesTheModelForEveryFixedTypeAndTexts) {
  Db d;
  make_all_types(d.db());
  // Three rows are inserted and the middle one is deleted, so the model is given two rows whose
  // numbers come from the inserts and not from counting.
  int64_t first = -1, gone = -1, second = -1;
  const std::string full = full_row(d.db(), &first);
  full_row(d.db(), &gone);
  ASSERT_EQ(zeq_delete_row(d.db(), "t", gone), 0) << zeq_last_error_message(d.db());
  // A row of none cells and cells nobody filled.
  ASSERT_EQ(zeq_row_create(d.db(), "t"), 0);
  ASSERT_EQ(zeq_set_none(d.db(), 0), 0);
  ASSERT_EQ(zeq_set_none(d.db(), 2), 0);
  ASSERT_EQ(zeq_set_none(d.db(), 12), 0);
  second = zeq_insert_row(d.db());
  ASSERT_GE(second, 0) << zeq_last_error_message(d.db());
  std::string sparse = "[";
  for (int c = 0; c < kColumnCount; ++c) {
    // Columns 0, 2 and 12 were set to none above; the other ten were left alone. Neither kind has
    // bytes to feed.
    sparse += std::string(c ? "," : "") + ((c == 0 || c == 2 || c == 12) ? "[1,\"\"]" : "[2,\"\"]");
  }
  sparse += "]";
  const std::string json = "{\"columns\":" + columns_json() + ",\"rows\":[[" + std::to_string(first) + "," + full +
                           "],[" + std::to_string(second) + "," + sparse + "]],\"pairs\":[]}";
  EXPECT_EQ(model(d.dir(), json), std::to_string(d.fingerprint("t")));
}

TEST(TableFingerprint, AnEmptyTableIsItsLayoutFedZeroCounts) {
  Db d;
  make_all_types(d.db());
  const std::string json = "{\"columns\":" + columns_json() + ",\"rows\":[],\"pairs\":[]}";
  EXPECT_EQ(model(d.dir(), json), std::to_string(d.fingerprint("t")));
}

TEST(TableFingerprint, LinkPairsAgainstTheModel) {
  Db d;
  ASSERT_GT(zeq_create_table(d.db(), "tag"), 0);
  ASSERT_EQ(zeq_add_column(d.db(), "tag", "label", 4), 0);
  ASSERT_GT(zeq_create_table(d.db(), "node"), 0);
  ASSERT_EQ(zeq_add_column(d.db(), "node", "n", 1), 0);
  ASSERT_EQ(zeq_add_link_column(d.db(), "node", "tag_link", "tag", 0), 0) << zeq_last_error_message(d.db());
  std::string rows;
  for (uint64_t k = 0; k < 2; ++k) {
    ASSERT_EQ(zeq_row_create(d.db(), "tag"), 0);
    ASSERT_EQ(zeq_set_text(d.db(), 0, k ? "blue" : "red"), 0);
    ASSERT_GE(zeq_insert_row(d.db()), 0);
    ASSERT_EQ(zeq_row_create(d.db(), "node"), 0);
    ASSERT_EQ(zeq_set_number_bid(d.db(), 0, 0x31C0000000000000ull + k), 0);
    const int64_t row = zeq_insert_row(d.db());
    ASSERT_GE(row, 0) << zeq_last_error_message(d.db());
    std::vector<uint8_t> cell;
    put_le(cell, 0x31C0000000000000ull + k, 8);
    // A node row gives the model one cell though the table has two columns: the content of the
    // link column goes in through "pairs".
    rows += std::string(k ? "," : "") + "[" + std::to_string(row) + ",[[0,\"" + hex(cell) + "\"]]]";
  }
  ASSERT_EQ(zeq_add_link(d.db(), "node", "tag_link", 0, 1), 0) << zeq_last_error_message(d.db());
  ASSERT_EQ(zeq_add_link(d.db(), "node", "tag_link", 1, 0), 0) << zeq_last_error_message(d.db());
  ASSERT_EQ(zeq_add_link(d.db(), "node", "tag_link", 1, 1), 0) << zeq_last_error_message(d.db());
  // A pair is column index, owner row and target row: [1,0,1] is tag_link, the second column, from
  // node row 0 to tag row 1. The link column itself is listed with type 0.
  const std::string json = "{\"columns\":[[1,\"n\"],[0,\"tag_link\"]],\"rows\":[" + rows +
                           "],\"pairs\":[[1,0,1],[1,1,0],[1,1,1]]}";
  EXPECT_EQ(model(d.dir(), json), std::to_string(d.fingerprint("node")));
}

uint64_t linked(bool swapped, bool reversed_order) {
  Db d;
  d.ok("table/create tag [label: text]");
  d.ok("table/create node [n: number tag_link: link tag]");
  d.ok("insert tag [[label: \"red\"] [label: \"blue\"]]");
  d.ok("insert node [[n: 1] [n: 2]]");
  // Without the swap the pairs are node 0 to tag 0 and node 1 to tag 1; with it, node 1 to tag 0
  // and node 0 to tag 1. reversed_order adds the same two pairs in the other order.
  const int64_t a = swapped ? 1 : 0, b = swapped ? 0 : 1;
  if (reversed_order) {
    EXPECT_EQ(zeq_add_link(d.db(), "node", "tag_link", b, 1), 0);
    EXPECT_EQ(zeq_add_link(d.db(), "node", "tag_link", a, 0), 0);
  } else {
    EXPECT_EQ(zeq_add_link(d.db(), "node", "tag_link", a, 0), 0);
    EXPECT_EQ(zeq_add_link(d.db(), "node", "tag_link", b, 1), 0);
  }
  return d.fingerprint("node");
}

TEST(TableFingerprint, PairsSwappedDifferPairOrderDoesNot) {
  const uint64_t base = linked(false, false);
  EXPECT_EQ(base, linked(false, true));
  EXPECT_NE(base, linked(true, false));
}

uint64_t made(const std::vector<std::string>& statements, const char* table) {
  Db d;
  for (const std::string& s : statements) d.ok(s);
  return d.fingerprint(table);
}

TEST(TableFingerprint, WhatChangesItAndWhatDoesNot) {
  const std::vector<std::string> base = {"table/create t [n: number s: text]", "insert t [[n: 1 s: \"a\"]]",
                                         "insert t [[n: 2 s: \"b\"]]"};
  const uint64_t fp = made(base, "t");
  EXPECT_EQ(fp, made(base, "t")) << "the same content made twice";

  std::vector<std::string> renamed_table = base;
  renamed_table.push_back("table/rename t u");
  EXPECT_EQ(fp, made(renamed_table, "u"));

  std::vector<std::string> renamed_column = base;
  renamed_column.push_back("table/rename t.s t.label");
  EXPECT_NE(fp, made(renamed_column, "t"));

  // The same texts in a column of another type.
  EXPECT_NE(made({"table/create t [n: number s: text]"}, "t"), made({"table/create t [n: number s: bool]"}, "t"));

  // Row 1 deleted and an equal row inserted under row number 2.
  Db moved;
  for (const std::string& text : base) moved.ok(text);
  // Rows count from 0, so row 1 is the one with n: 2. The contents end up equal to those of base;
  // what differs is the row number.
  ASSERT_EQ(zeq_delete_row(moved.db(), "t", 1), 0) << zeq_last_error_message(moved.db());
  moved.ok("insert t [[n: 2 s: \"b\"]]");
  EXPECT_NE(fp, moved.fingerprint("t"));
}

TEST(TableFingerprint, NoneAndEmptyCellsDiffer) {
  // The two databases differ in one call: s is set to none in one and not set at all in the other,
  // while n is 1 in both.
  auto one = [](bool none) {
    Db d;
    EXPECT_GT(zeq_create_table(d.db(), "t"), 0);
    EXPECT_EQ(zeq_add_column(d.db(), "t", "n", 1), 0);
    EXPECT_EQ(zeq_add_column(d.db(), "t", "s", 4), 0);
    EXPECT_EQ(zeq_row_create(d.db(), "t"), 0);
    EXPECT_EQ(zeq_set_number(d.db(), 0, 1), 0);
    if (none) {
      EXPECT_EQ(zeq_set_none(d.db(), 1), 0);
    }
    EXPECT_GE(zeq_insert_row(d.db()), 0);
    return d.fingerprint("t");
  };
  EXPECT_NE(one(true), one(false));
}

TEST(TableFingerprint, Refusals) {
  Db d;
  d.ok("table/create t [n: number]");
  // 7 is planted before a refused call so that the 0 checked after it must have been written by
  // that call.
  uint64_t out = 7;
  EXPECT_EQ(zeq_table_fingerprint(d.db(), "missing", &out), -11301);
  EXPECT_EQ(out, 0u);
  EXPECT_NE(std::string(zeq_last_error_message(d.db())).find("missing"), std::string::npos);
  out = 7;
  EXPECT_EQ(zeq_table_fingerprint(nullptr, "t", &out), -10001);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(zeq_table_fingerprint(d.db(), nullptr, &out), -10001);
  EXPECT_EQ(zeq_table_fingerprint(d.db(), "t", nullptr), -10001);
  ASSERT_EQ(zeq_batch_begin(d.db()), 0);
  out = 7;
  EXPECT_EQ(zeq_table_fingerprint(d.db(), "t", &out), -10004);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(zeq_rollback(d.db()), 0);
  EXPECT_EQ(zeq_table_fingerprint(d.db(), "t", &out), 0);
  EXPECT_NE(out, 0u);
}

// Carries the handle into the scan callback and the result out of it. code starts at 0, so a
// callback that never ran fails the check for -10007.
struct ScanProbe {
  ZeqDb* db = nullptr;
  int32_t code = 0;
  uint64_t out = 7;
};

int32_t fingerprint_in_scan(void* user, uint64_t, const uint8_t*, uint64_t) {
  ScanProbe* probe = static_cast<ScanProbe*>(user);
  probe->code = zeq_table_fingerprint(probe->db, "t", &probe->out);
  return 1;
}

TEST(TableFingerprint, RefusedWhileTheThreadReadsTheHandle) {
  Db d;
  d.ok("table/create t [n: number]");
  d.ok("insert t [n: 1]");
  ScanProbe probe;
  probe.db = d.db();
  EXPECT_GE(zeq_scan_table(d.db(), "t", fingerprint_in_scan, &probe), 0) << zeq_last_error_message(d.db());
  EXPECT_EQ(probe.code, -10007);
  EXPECT_EQ(probe.out, 0u);
}

// A row whose page fails its check fails the fingerprint; it is never
// passed over as if the row were not there.
TEST(TableFingerprint, ADamagedRowPageIsReported) {
  Db d;
  const std::string path = d.dir() + "/f.zeq";
  const std::string marker = "fingerprint-damage-marker";
  d.ok("table/create t [s: text]");
  d.ok("insert t [s: \"" + marker + "\"]");
  // The file is closed before it is edited and opened again afterwards, so the damaged page is
  // read from the file and not from the old handle's memory.
  zeq_close(d.db());
  d.forget();
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::string bytes;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, got);
  const size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // C asks for a positioning call between reading and writing on one stream; this one also moves
  // back to the marker.
  std::fseek(f, static_cast<long>(at), SEEK_SET);
  std::fputc('F', f);
  std::fclose(f);
  ZeqDb* db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  uint64_t out = 7;
  const int32_t r = zeq_table_fingerprint(db, "t", &out);
  EXPECT_TRUE(r == -70001 || r == -50002) << r << ": " << zeq_last_error_message(db);
  EXPECT_EQ(out, 0u);
  zeq_close(db);
}

}  // namespace
