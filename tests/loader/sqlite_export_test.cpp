// SQLite file export and SQL dump export: files that the sqlite3 library
// checks and reads back, b-tree shapes at the bands where interior pages
// fill, every column type, hostile names, the dump's exact text, and the
// failures (write faults, cancels) that must leave no file and harm no file.
#include <gtest/gtest.h>

#include "support/oracles.h"

#if ZEQ_HAVE_SQLITE3
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/memory.h"
#include "loader/sqlite/export.h"
#include "loader/sqlite/sql_dump.h"
#include "loader/sqlite/writer.h"
#include "loader/sqlite/reader.h"
#include "platform/file.h"
#include "storage/file_test_support.h"
#include "zeq.h"
#endif

namespace zeq {
namespace {

#if ZEQ_HAVE_SQLITE3

using filetest::ScratchDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines a shell command prints.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = pclose(pipe);
  if (rc != 0) out += "[exit " + std::to_string(rc) + "]";
  return out;
}

// The sqlite3 console, which loads the scripts; in CI it is required.
bool have_sqlite_cli() {
  static const bool found = std::system("sqlite3 -version > /dev/null 2>&1") == 0;
  return found;
}

#ifdef ZEQ_ORACLES_REQUIRED
#define SKIP_WITHOUT_SQLITE_CLI() ASSERT_TRUE(have_sqlite_cli()) << "the sqlite3 console is required in CI"
#else
#define SKIP_WITHOUT_SQLITE_CLI() \
  if (!have_sqlite_cli()) GTEST_SKIP() << "the sqlite3 console is not installed (Debian package sqlite3)"
#endif

// One SQLite database opened read-only, with its answers as text.
struct Opened {
  sqlite3* db = nullptr;
  explicit Opened(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  }
  ~Opened() { sqlite3_close(db); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  // Rows as "a|b" lines; a NULL is "~".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      out.push_back(std::string("prepare: ") + sqlite3_errmsg(db));
      return out;
    }
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c > 0) line += "|";
        const unsigned char* text = sqlite3_column_text(st, c);
        line += text == nullptr ? "~" : std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(st, c));
      }
      out.push_back(line);
    }
    if (rc != SQLITE_DONE) out.push_back(std::string("step: ") + sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    const std::vector<std::string> r = rows(sql);
    return r.size() == 1 ? r[0] : "rows: " + std::to_string(r.size()) + (r.empty() ? "" : " " + r[0]);
  }
};

class SqliteExport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = zeq_create(dir_.file("source.zeq").c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    platform::file_fault_clear();
    if (db_ != nullptr) zeq_close(db_);
  }
  DatabaseHandle* h() { return reinterpret_cast<DatabaseHandle*>(db_); }
  void exec(const std::string& text) {
    ASSERT_GE(zeq_dsl_exec(db_, text.c_str(), -1), 0) << text << ": " << zeq_last_error_message(db_);
  }
  int32_t export_sqlite(const std::vector<const char*>& names, const std::string& path,
                        const ZeqSqliteExportOptions* options = nullptr) {
    std::memset(&report_, 0, sizeof report_);
    return zeq_sqlite_export(db_, names.empty() ? nullptr : names.data(), static_cast<int32_t>(names.size()),
                             path.c_str(), options, &report_);
  }
  int32_t export_dump(const std::vector<const char*>& names, const std::string& path,
                      const ZeqSqliteExportOptions* options = nullptr) {
    std::memset(&report_, 0, sizeof report_);
    return zeq_sqldump_export(db_, names.empty() ? nullptr : names.data(), static_cast<int32_t>(names.size()),
                              path.c_str(), options, &report_);
  }
  // Rows appended to t [n: number] by the row builder, n = row number % 100.
  void append_small_rows(uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) {
      ASSERT_EQ(zeq_row_create(db_, "t"), 0);
      ASSERT_EQ(zeq_set_number(db_, 0, static_cast<double>(i % 100)), 0);
      ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_);
    }
  }
  // Files of the scratch folder other than the source database.
  std::vector<std::string> stray_files() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("source.zeq", 0) != 0) out.push_back(name);
    }
    return out;
  }

  ScratchDir dir_;
  ZeqDb* db_ = nullptr;
  ZeqSqliteExportReport report_;
};

// The bands where a level's last interior page would get a single child
// (100,401 and 100,800 rows give 252 full-or-not leaves) and the plain ones.
TEST_F(SqliteExport, RowCountsAcrossLeafAndInteriorBandsPassTheIntegrityCheck) {
  ASSERT_GT(zeq_create_table(db_, "t"), 0);
  ASSERT_EQ(zeq_add_column(db_, "t", "n", 1), 0);
  uint64_t have = 0;
  for (const uint64_t rows : {0ull, 1ull, 400ull, 401ull, 100400ull, 100401ull, 100800ull, 1000000ull}) {
    append_small_rows(have, rows);
    have = rows;
    const std::string path = dir_.file("rows_" + std::to_string(rows) + ".db");
    ASSERT_EQ(export_sqlite({"t"}, path), 0) << rows << ": " << zeq_last_error_message(db_);
    EXPECT_EQ(report_.rows, static_cast<int64_t>(rows));
    EXPECT_EQ(report_.tables, 1);
    Opened out(path);
    EXPECT_EQ(out.one("pragma integrity_check"), "ok") << rows;
    const uint64_t expected_sum = rows / 100 * 4950 + (rows % 100) * (rows % 100 - (rows % 100 > 0)) / 2;
    EXPECT_EQ(out.one("select count(*), coalesce(max(rowid), 0), coalesce(sum(n), 0) from t"),
              std::to_string(rows) + "|" + std::to_string(rows) + "|" + std::to_string(expected_sum))
        << rows;
    EXPECT_EQ(out.one("select count(*) from t where typeof(n) <> 'integer'"), "0");
    // The page count in the header is the file's length.
    EXPECT_EQ(std::stoull(out.one("pragma page_count")) * 4096, std::filesystem::file_size(path));
    std::filesystem::remove(path);
  }
}

// Rows too wide for two to share a leaf: one leaf each, 252 leaves, so the
// second interior page would get a single child.
TEST_F(SqliteExport, WideRowsGiving252LeavesPassTheIntegrityCheck) {
  ASSERT_GT(zeq_create_table(db_, "w"), 0);
  for (const char* column : {"a", "b", "c"}) ASSERT_EQ(zeq_add_column(db_, "w", column, 7), 0);
  const std::string wide(1000, 'w');
  for (int i = 0; i < 252; ++i) {
    ASSERT_EQ(zeq_row_create(db_, "w"), 0);
    for (int c = 0; c < 3; ++c) ASSERT_EQ(zeq_set_text(db_, c, (std::to_string(i) + wide).c_str()), 0);
    ASSERT_GE(zeq_insert_row(db_), 0);
  }
  const std::string path = dir_.file("wide.db");
  ASSERT_EQ(export_sqlite({"w"}, path), 0) << zeq_last_error_message(db_);
  Opened out(path);
  EXPECT_EQ(out.one("pragma integrity_check"), "ok");
  EXPECT_EQ(out.one("select count(*), sum(length(c)), min(rowid), max(rowid) from w"),
            "252|" + std::to_string(252 * 1000 + 10 + 90 * 2 + 152 * 3) + "|1|252");
  EXPECT_EQ(out.one("select count(distinct a) from w"), "252");
  // 252 leaves, two interior pages and their root, and page 1.
  EXPECT_EQ(out.one("pragma page_count"), "256");
}

// Payloads at the edge of staying local, spilling into one overflow page,
// and into chains: ten text columns of 58 to 1,024 bytes give a payload of
// 21 + their lengths; a blob adds its hexadecimal text.
TEST_F(SqliteExport, PayloadsAroundTheOverflowThresholdsReadBack) {
  ASSERT_GT(zeq_create_table(db_, "p"), 0);
  for (int c = 0; c < 10; ++c) ASSERT_EQ(zeq_add_column(db_, "p", ("c" + std::to_string(c)).c_str(), 7), 0);
  ASSERT_EQ(zeq_add_column(db_, "p", "bl", 14), 0);
  std::vector<size_t> payloads;
  for (size_t payload = 4055; payload <= 4070; ++payload) payloads.push_back(payload);
  for (size_t payload = 8140; payload <= 8160; ++payload) payloads.push_back(payload);
  std::vector<std::string> expected;
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_EQ(zeq_row_create(db_, "p"), 0);
    // The blob column is null: one more header byte.
    size_t left = payloads[i] - 22;
    std::string line;
    for (int c = 0; c < 10; ++c) {
      const size_t take = c == 9 ? left : (left / (10 - c) < 1024 ? left / (10 - c) : 1024);
      left -= take;
      std::string text(take, static_cast<char>('a' + c));
      text[0] = 'X';
      ASSERT_EQ(zeq_set_text(db_, c, text.c_str()), 0) << payloads[i];
      line += (c > 0 ? "|" : "") + std::to_string(take);
    }
    expected.push_back(line + "|~");
    ASSERT_GE(zeq_insert_row(db_), 0) << payloads[i];
  }
  std::vector<uint8_t> blob(8190);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(zeq_row_create(db_, "p"), 0);
  ASSERT_EQ(zeq_set_blob(db_, 10, blob.data(), static_cast<uint32_t>(blob.size())), 0);
  ASSERT_GE(zeq_insert_row(db_), 0);
  expected.push_back("~|~|~|~|~|~|~|~|~|~|8190");  // a BLOB of its own bytes, past one page
  const std::string path = dir_.file("payloads.db");
  ASSERT_EQ(export_sqlite({"p"}, path), 0) << zeq_last_error_message(db_);
  Opened out(path);
  EXPECT_EQ(out.one("pragma integrity_check"), "ok");
  // Rows come in the source's scan order, not always the order they were added.
  std::vector<std::string> got = out.rows(
      "select length(c0), length(c1), length(c2), length(c3), length(c4), "
      "length(c5), length(c6), length(c7), length(c8), length(c9), length(bl) "
      "from p");
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(out.one("select count(*) from p where substr(c9, 1, 1) = 'X' and substr(c9, -1, 1) = 'j'"),
            std::to_string(payloads.size()));
  EXPECT_EQ(out.one("select lower(hex(substr(bl, 1, 4))), lower(hex(substr(bl, -2, 2))) from p where bl is not null"),
            "00070e15|e4eb");
}

TEST_F(SqliteExport, EveryColumnTypeKeepsItsValueAndStorageClass) {
  exec(
      "table/create v [id: number n: number d: number [decimals: 2] b: bool s: text day: date tm: time dt: datetime "
      "bl: blob]");
  ASSERT_EQ(zeq_row_create(db_, "v"), 0);
  ASSERT_EQ(zeq_set_id(db_, 0, 1), 0);
  ASSERT_EQ(zeq_set_number(db_, 1, 42), 0);
  ASSERT_EQ(zeq_set_number(db_, 2, 1.5), 0);
  ASSERT_EQ(zeq_set_bool(db_, 3, 1), 0);
  ASSERT_EQ(zeq_set_text(db_, 4, "O'Brien \"x\" \xC3\xA9"), 0);
  ASSERT_EQ(zeq_set_date(db_, 5, julian_day_of(2024, 5, 1)), 0);
  ASSERT_EQ(zeq_set_time(db_, 6, 7, 8, 9), 0);
  ASSERT_EQ(zeq_set_date_time(db_, 7, julian_day_of(2024, 5, 1), 10, 11, 12), 0);
  const uint8_t blob[] = {0x00, 0xAB};
  ASSERT_EQ(zeq_set_blob(db_, 8, blob, 2), 0);
  ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_);
  ASSERT_EQ(zeq_row_create(db_, "v"), 0);  // every cell but the id left empty
  ASSERT_EQ(zeq_set_id(db_, 0, 2), 0);
  ASSERT_EQ(zeq_set_number(db_, 1, -129), 0);
  ASSERT_EQ(zeq_set_bool(db_, 3, 0), 0);
  ASSERT_GE(zeq_insert_row(db_), 0) << zeq_last_error_message(db_);
  const std::string path = dir_.file("types.db");
  ASSERT_EQ(export_sqlite({"v"}, path), 0) << zeq_last_error_message(db_);
  Opened out(path);
  EXPECT_EQ(out.one("pragma integrity_check"), "ok");
  EXPECT_EQ(out.rows("select name, type from pragma_table_info('v')"),
            (std::vector<std::string>{"id|INTEGER", "n|NUMERIC", "d|NUMERIC", "b|BOOLEAN", "s|TEXT", "day|DATE",
                                      "tm|TIME", "dt|DATETIME", "bl|BLOB"}));
  EXPECT_EQ(out.rows("select typeof(id), typeof(n), typeof(d), typeof(b), typeof(s), typeof(day), typeof(tm), "
                     "typeof(dt), typeof(bl) from v"),
            (std::vector<std::string>{"integer|integer|real|integer|text|text|text|text|blob",
                                      "integer|integer|null|integer|null|null|null|null|null"}));
  EXPECT_EQ(out.rows("select id, n, d, b, s, day, tm, dt, lower(hex(bl)) from v"),
            (std::vector<std::string>{"1|42|1.5|1|O'Brien \"x\" \xC3\xA9|2024-05-01|07:08:09|2024-05-01T10:11:12|00ab",
                                      "2|-129|~|0|~|~|~|~|"}));
  EXPECT_EQ(
      out.one("select sql from sqlite_master where name = 'v'"),
      "CREATE TABLE \"v\" (\"id\" INTEGER, \"n\" NUMERIC, \"d\" NUMERIC, \"b\" BOOLEAN, \"s\" TEXT, \"day\" DATE, "
      "\"tm\" TIME, \"dt\" DATETIME, \"bl\" BLOB)");

  // Our own reader takes the file back to the same texts.
  ZeqSqliteImportOptions options;
  std::memset(&options, 0, sizeof options);
  options.create_if_missing = 1;
  ZeqImportReport import_report;
  ASSERT_EQ(zeq_sqlite_import(db_, path.c_str(), "v", "back", nullptr, 0, &options, &import_report), 0)
      << zeq_last_error_message(db_);
  const std::string original = dir_.file("original.db"), again = dir_.file("again.db");
  ASSERT_EQ(export_sqlite({"v"}, original), 0);
  ASSERT_EQ(export_sqlite({"back"}, again), 0) << zeq_last_error_message(db_);
  Opened a(original), b(again);
  EXPECT_EQ(a.rows("select quote(n), quote(d), b, s, day, tm, dt, quote(bl) from v"),
            b.rows("select quote(n), quote(d), b, s, day, tm, dt, quote(bl) from back"));
  EXPECT_EQ(b.rows("select name, type from pragma_table_info('back')"),
            a.rows("select name, type from pragma_table_info('v')"));
}

TEST_F(SqliteExport, NumberTextsBecomeIntegersOnlyWithinTheSigned64BitRange) {
  const struct {
    const char* text;
    bool integer;
    int64_t value;
    double real;
  } cases[] = {
      {"42", true, 42, 0},
      {"-9223372036854775808", true, INT64_MIN, 0},
      {"9223372036854775807", true, INT64_MAX, 0},
      {"9223372036854775808", false, 0, 9223372036854775808.0},
      {"-9223372036854775809", false, 0, -9223372036854775809.0},
      {"+7", true, 7, 0},
      {"1.5", false, 0, 1.5},
      {"1e3", false, 0, 1000.0},
      {"", false, 0, 0.0},
      {"-", false, 0, 0.0},
      {" 12abc", false, 0, 12.0},
      {"-0.0", false, 0, -0.0},
      {".5", false, 0, 0.5},
      {"5.", false, 0, 5.0},
      {"1.2.3", false, 0, 1.2},
  };
  for (const auto& c : cases) {
    const SqliteNumber n = sqlite_number_of(c.text, static_cast<uint32_t>(std::strlen(c.text)));
    EXPECT_EQ(n.is_integer, c.integer) << c.text;
    if (c.integer) {
      EXPECT_EQ(n.integer, c.value) << c.text;
    } else {
      EXPECT_EQ(n.real, c.real) << c.text;
      EXPECT_EQ(std::signbit(n.real), std::signbit(c.real)) << c.text;
    }
  }
  // Decimals of up to 15 digits and more, as the standard conversion reads them.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int digits = 1 + static_cast<int>(x % 17);
    std::string text = std::to_string(x % 100000000000000000ull).substr(0, static_cast<size_t>(digits));
    text.insert(static_cast<size_t>((x >> 20) % (text.size() + 1)), ".");
    if ((x >> 40) % 2 == 0) text.insert(0, "-");
    const SqliteNumber n = sqlite_number_of(text.c_str(), static_cast<uint32_t>(text.size()));
    ASSERT_FALSE(n.is_integer) << text;
    ASSERT_EQ(n.real, std::strtod(text.c_str(), nullptr)) << text;
  }
}

TEST_F(SqliteExport, RecordsUseTheSmallestSerialTypesAndLongHeaders) {
  // 130 one-byte serial types need a two-byte header length.
  std::vector<SqliteWriteValue> values(kSqliteRecordValuesMax);
  const int64_t samples[] = {0, 1, -1, 127, -129, 32768, -8388609, 2147483648ll, -140737488355329ll};
  for (size_t i = 0; i < values.size(); ++i) {
    values[i].kind = SqliteWriteKind::integer;
    values[i].integer = samples[i % 9];
  }
  SqliteRecordBuffer record;
  const uint64_t length = sqlite_encode_record(values.data(), static_cast<uint32_t>(values.size()), &record);
  ASSERT_GT(length, 0u);
  uint64_t header = 0;
  EXPECT_EQ(sqlite_read_varint(record.bytes, length, &header), 1u);
  EXPECT_EQ(header, 73u);
  EXPECT_EQ(record.bytes[1], 8);   // 0
  EXPECT_EQ(record.bytes[2], 9);   // 1
  EXPECT_EQ(record.bytes[3], 1);   // -1
  EXPECT_EQ(record.bytes[5], 2);   // -129
  EXPECT_EQ(record.bytes[6], 3);   // 32768
  EXPECT_EQ(record.bytes[7], 4);   // -8388609
  EXPECT_EQ(record.bytes[8], 5);   // 2^31
  EXPECT_EQ(record.bytes[9], 6);   // below -2^47
  std::string long_text(60, 'x');  // serial type 133: two bytes each
  std::vector<SqliteWriteValue> texts(65);
  for (auto& v : texts) v = SqliteWriteValue{SqliteWriteKind::text, 0, 0, long_text.data(), long_text.size()};
  const uint64_t text_length = sqlite_encode_record(texts.data(), 65, &record);
  EXPECT_EQ(sqlite_read_varint(record.bytes, text_length, &header), 2u);
  EXPECT_EQ(header, 132u);
  mem_free(record.bytes);
  // The varints read back through the reader's decoder at every width.
  for (const uint64_t v : {0ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 56) - 1, 1ull << 56, ~0ull}) {
    uint8_t bytes[9];
    const uint32_t n = sqlite_put_varint(bytes, v);
    EXPECT_EQ(n, sqlite_varint_length(v));
    uint64_t back = 0;
    EXPECT_EQ(sqlite_read_varint(bytes, n, &back), n);
    EXPECT_EQ(back, v);
  }
}

// A file of one empty table whose schema record has a payload of exactly
// `payload` bytes (its CREATE TABLE text padded with a comment), written by
// the writer alone.
bool write_padded_schema_file(const std::string& path, uint64_t payload) {
  Outcome<FileRecord> f = file_open_utf8(path.c_str(), "wb+");
  if (!f.status.ok()) return false;
  SqliteWriter* w = new SqliteWriter();
  bool ok = sqlite_writer_init(w, &f.value);
  sqlite_writer_reset(w, 0);
  const uint32_t root = ok ? sqlite_finish_table(w) : 0;
  std::string sql = "CREATE TABLE t (a /*";
  // Header 7 bytes (its serial types take 1, 1, 1, 1 and 2 or 3 bytes), "table", "t", "t", the root.
  const uint64_t fixed = 5 + 1 + 1 + 1;
  auto record_length = [&](const std::string& text) {
    const uint64_t serial = 2 * text.size() + 13;
    return 1 + 4 + sqlite_varint_length(serial) + fixed + text.size();
  };
  while (record_length(sql + "*/)") < payload) sql += 'x';
  sql += "*/)";
  SqliteWriteValue row[5] = {{SqliteWriteKind::text, 0, 0, "table", 5},
                             {SqliteWriteKind::text, 0, 0, "t", 1},
                             {SqliteWriteKind::text, 0, 0, "t", 1},
                             {SqliteWriteKind::integer, root, 0, nullptr, 0},
                             {SqliteWriteKind::text, 0, 0, sql.data(), sql.size()}};
  sqlite_writer_reset(w, kSqliteHeaderBytes);
  const uint64_t length = sqlite_encode_record(row, 5, &w->record);
  ok = ok && root == 2 && length == payload && sqlite_add_row_cell(w, 1, w->record.bytes, length, 0) &&
       sqlite_finish_schema(w) && sqlite_writer_flush(w) && sqlite_write_database_header(w);
  sqlite_writer_free(w);
  delete w;
  ok = file_close(f.value).ok() && ok;
  return ok;
}

// A first schema record too large for the room that the database header
// leaves on page 1 goes on an ordinary leaf under page 1 as an interior root.
TEST_F(SqliteExport, SchemaRecordsOfEverySizeAroundPageOnesRoomOpen) {
  std::vector<uint64_t> payloads;
  for (uint64_t p = 3960; p <= 4100; ++p) payloads.push_back(p);
  for (uint64_t p = 8050; p <= 8180; ++p) payloads.push_back(p);
  for (const uint64_t payload : payloads) {
    const std::string path = dir_.file("schema.db");
    std::filesystem::remove(path);
    ASSERT_TRUE(write_padded_schema_file(path, payload)) << payload;
    Opened out(path);
    ASSERT_EQ(out.one("pragma integrity_check"), "ok") << payload;
    ASSERT_EQ(out.one("select count(*), length(sql) from sqlite_master"), "1|" + std::to_string(payload - 15))
        << payload;
    ASSERT_EQ(out.one("select count(*) from t"), "0") << payload;
  }
  // Through the export: a table whose CREATE TABLE text lands in that band.
  std::string create = "table/create wide [";
  // 55 names of 64 bytes: a schema payload of 4,056 bytes, local, yet past page 1's room.
  for (int c = 0; c < 55; ++c) create += std::string(61, 'c') + (c < 10 ? "0" : "") + std::to_string(c) + "x: text ";
  create += "]";
  exec(create);
  const std::string path = dir_.file("wide_schema.db");
  ASSERT_EQ(export_sqlite({"wide"}, path), 0) << zeq_last_error_message(db_);
  Opened out(path);
  EXPECT_EQ(out.one("pragma integrity_check"), "ok");
  EXPECT_EQ(out.one("select count(*) from pragma_table_info('wide')"), "55");
}

TEST_F(SqliteExport, SeveralSourcesViewsAndQueries) {
  exec("table/create a [id: number name: text]");
  exec("table/create b [x: number]");
  exec("insert a [[id: 1 name: \"one\"] [id: 2 name: \"two\"]]");
  exec("insert b [[x: 5]]");
  ASSERT_EQ(zeq_view_create(db_, "view_big", "from a where [id > 1]"), 0) << zeq_last_error_message(db_);
  const std::string path = dir_.file("all.db");
  ASSERT_EQ(export_sqlite({}, path), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.tables, 3);
  EXPECT_EQ(report_.rows, 4);
  {
    Opened out(path);
    EXPECT_EQ(out.one("pragma integrity_check"), "ok");
    EXPECT_EQ(out.rows("select rowid, type, name, tbl_name from sqlite_master"),
              (std::vector<std::string>{"1|table|a|a", "2|table|b|b", "3|table|view_big|view_big"}));
    EXPECT_EQ(out.rows("select * from view_big"), (std::vector<std::string>{"2|two"}));
  }
  ZeqSqliteExportOptions no_views;
  std::memset(&no_views, 0, sizeof no_views);
  no_views.no_views = 1;
  ASSERT_EQ(export_sqlite({}, path, &no_views), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.tables, 2);

  const char* label = "res";
  ZeqSqliteExportReport report;
  std::memset(&report, 0, sizeof report);
  ASSERT_EQ(sqlite_export(h(), &label, 1, path.c_str(), nullptr, &report, "from a sort [id desc] show [name]", -1),
            ErrorCode::none)
      << zeq_last_error_message(db_);
  Opened out(path);
  EXPECT_EQ(out.rows("select rowid, name from res"), (std::vector<std::string>{"1|two", "2|one"}));

  EXPECT_EQ(export_sqlite({"missing"}, dir_.file("none.db")), -11301);
  EXPECT_STREQ(report_.message, "sqlite export: no such table or view: missing");
  EXPECT_STREQ(zeq_last_error_message(db_), "sqlite export: no such table or view: missing");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("none.db")));
}

// A listing of everything stops at 1,024 tables and counts the rest as
// notes; their schema rows fill several leaves under page 1.
TEST_F(SqliteExport, AFullListingWrites1024TablesAndCountsTheRest) {
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  for (int i = 0; i < 1030; ++i) {
    const std::string name = "t" + std::to_string(i);
    ASSERT_GT(zeq_create_table(db_, name.c_str()), 0) << i << zeq_last_error_message(db_);
    ASSERT_EQ(zeq_add_column(db_, name.c_str(), "n", 1), 0);
  }
  ASSERT_EQ(zeq_commit(db_), 0) << zeq_last_error_message(db_);
  exec("insert t1023 [[n: 7]]");
  const std::string path = dir_.file("many.db");
  ASSERT_EQ(export_sqlite({}, path), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.tables, 1024);
  EXPECT_EQ(report_.notes, 6);
  Opened out(path);
  EXPECT_EQ(out.one("pragma integrity_check"), "ok");
  EXPECT_EQ(out.one("select count(*), min(rowid), max(rowid) from sqlite_master"), "1024|1|1024");
  EXPECT_EQ(out.one("select n from t1023"), "7");
  EXPECT_EQ(std::stoull(out.one("pragma page_count")) * 4096, std::filesystem::file_size(path));
}

TEST_F(SqliteExport, NothingToExportAndBadNames) {
  EXPECT_EQ(export_sqlite({}, dir_.file("empty.db")), -10002);
  EXPECT_STREQ(zeq_last_error_message(db_), "sqlite export: nothing to export");
  EXPECT_EQ(export_dump({""}, dir_.file("empty.sql")), -10001);
  EXPECT_STREQ(zeq_last_error_message(db_), "sql dump: bad source list");
  exec("table/create t [n: number]");
  EXPECT_EQ(export_sqlite({"t"}, dir_.file("source.zeq")), -50002);  // never the database itself
  EXPECT_STREQ(zeq_last_error_message(db_), "sqlite export: cannot open output file");
  EXPECT_EQ(export_sqlite({"t"}, dir_.file("no/such/folder.db")), -50002);
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(SqliteExport, TheDumpOfAnIdAndATextIsExact) {
  SKIP_WITHOUT_SQLITE_CLI();
  exec("table/create t [id: number name: text]");
  exec("insert t [[id: 1 name: \"it's\"]]");
  const std::string path = dir_.file("t.sql");
  ASSERT_EQ(export_dump({"t"}, path), 0) << zeq_last_error_message(db_);
  const std::string expected =
      "BEGIN TRANSACTION;\n"
      "CREATE TABLE \"t\" (\n"
      "  \"id\" INTEGER,\n"
      "  \"name\" TEXT\n"
      ");\n"
      "INSERT INTO \"t\" VALUES (1,'it''s');\n"
      "COMMIT;\n";
  EXPECT_EQ(read_file(path), expected);
  EXPECT_EQ(report_.rows, 1);
  EXPECT_EQ(report_.tables, 1);
  const std::string loaded = dir_.file("loaded.db");
  EXPECT_EQ(command_output("sqlite3 '" + loaded + "' < '" + path + "' && sqlite3 '" + loaded +
                           "' \"select id, typeof(id), name from t\""),
            "1|integer|it's\n");
}

TEST_F(SqliteExport, TheDumpWritesNullsFalseAndEmptyTables) {
  exec("table/create e [a: number]");
  exec("table/create z [b: bool s: text]");
  ASSERT_EQ(zeq_row_create(db_, "z"), 0);
  ASSERT_EQ(zeq_set_bool(db_, 0, 0), 0);
  ASSERT_GE(zeq_insert_row(db_), 0);
  ASSERT_GT(zeq_create_table(db_, "nocols"), 0);
  const std::string path = dir_.file("misc.sql");
  ASSERT_EQ(export_dump({"e", "z", "nocols"}, path), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(read_file(path),
            "BEGIN TRANSACTION;\n"
            "CREATE TABLE \"e\" (\n  \"a\" NUMERIC\n);\n"
            "CREATE TABLE \"z\" (\n  \"b\" BOOLEAN,\n  \"s\" TEXT\n);\n"
            "INSERT INTO \"z\" VALUES (0,NULL);\n"
            "CREATE TABLE \"nocols\" (\n\n);\n"
            "COMMIT;\n");
  // SQLite has no table without columns: the file leaves it out and says so.
  const std::string file = dir_.file("misc.db");
  ASSERT_EQ(export_sqlite({"e", "nocols", "z"}, file), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.tables, 2);
  EXPECT_EQ(report_.notes, 1);
  Opened out(file);
  EXPECT_EQ(out.one("pragma integrity_check"), "ok");
  EXPECT_EQ(out.rows("select rowid, name from sqlite_master"), (std::vector<std::string>{"1|e", "2|z"}));
  EXPECT_EQ(out.one("select quote(b), quote(s) from z"), "0|NULL");
}

// SQLite reserves every name beginning with sqlite_: a file whose schema
// holds sqlite_master opens nowhere, and a script creating any of them is
// refused. Both exports write such tables under another name, free among
// the others, and say so.
TEST_F(SqliteExport, NamesSqliteReservesAreWrittenUnderAnotherName) {
  exec("table/create sqlite_master [a: text]");
  exec("insert sqlite_master [[a: \"m\"]]");
  exec("table/create SQLITE_x [b: number]");
  exec("insert SQLITE_x [[b: 2]]");
  exec("table/create zeq_sqlite_master [c: bool]");
  exec("insert zeq_sqlite_master [[c: true]]");
  const std::vector<const char*> names = {"sqlite_master", "SQLITE_x", "zeq_sqlite_master"};
  const std::string file = dir_.file("reserved.db"), script = dir_.file("reserved.sql");
  const char* note =
      "sqlite export: 2 tables renamed, as SQLite reserves names beginning with sqlite_ (the first: "
      "\"sqlite_master\" written as \"zeq_sqlite_master_2\")";
  ASSERT_EQ(export_sqlite(names, file), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.tables, 3);
  EXPECT_EQ(report_.notes, 2);
  EXPECT_STREQ(report_.message, note);
  {
    Opened out(file);
    EXPECT_EQ(out.one("pragma integrity_check"), "ok");
    EXPECT_EQ(out.rows("select name from sqlite_master order by rowid"),
              (std::vector<std::string>{"zeq_sqlite_master_2", "zeq_SQLITE_x", "zeq_sqlite_master"}));
    EXPECT_EQ(out.one("select a from zeq_sqlite_master_2"), "m");
    EXPECT_EQ(out.one("select b from zeq_SQLITE_x"), "2");
    EXPECT_EQ(out.one("select c from zeq_sqlite_master"), "1");
  }
  ASSERT_EQ(export_dump(names, script), 0) << zeq_last_error_message(db_);
  EXPECT_EQ(report_.notes, 2);
  EXPECT_EQ(std::string(report_.message), std::string("sql dump") + (note + std::strlen("sqlite export")));
  // The script runs in sqlite3 and makes the same tables.
  sqlite3* loaded = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &loaded), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(loaded, read_file(script).c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(loaded, "select group_concat(name, ',') from sqlite_master", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               "zeq_sqlite_master_2,zeq_SQLITE_x,zeq_sqlite_master");
  sqlite3_finalize(st);
  sqlite3_close(loaded);
  // Without a reserved name the report's message stays empty.
  ASSERT_EQ(export_sqlite({"zeq_sqlite_master"}, dir_.file("plain.db")), 0);
  EXPECT_EQ(report_.notes, 0);
  EXPECT_STREQ(report_.message, "");
}

// Table and column names with quotes, spaces and reserved words, as both
// exports quote them, and the SQLite CLI's own dump of the export beside ours.
TEST_F(SqliteExport, HostileNamesAreQuotedAndBothExportsAgree) {
  SKIP_WITHOUT_SQLITE_CLI();
  const std::vector<std::string> names = {"select", "it's", "a \"q\"", "two words"};
  std::vector<std::string> tables;
  for (const std::string& table : names) {
    if (zeq_create_table(db_, table.c_str()) <= 0) continue;  // names the engine refuses are not exported
    tables.push_back(table);
    for (const std::string& column : names) {
      if (zeq_add_column(db_, table.c_str(), column.c_str(), 4) != 0) continue;
    }
    ASSERT_EQ(zeq_add_column(db_, table.c_str(), "n", 1), 0);
    ASSERT_EQ(zeq_row_create(db_, table.c_str()), 0) << zeq_last_error_message(db_);
    const int32_t columns = zeq_column_count(db_, table.c_str());
    for (int32_t c = 0; c + 1 < columns; ++c) ASSERT_EQ(zeq_set_text(db_, c, "x'y\"z"), 0);
    ASSERT_EQ(zeq_set_number(db_, columns - 1, -3.25), 0);
    ASSERT_GE(zeq_insert_row(db_), 0);
  }
  ASSERT_GE(tables.size(), 2u);
  std::vector<const char*> list;
  for (const std::string& t : tables) list.push_back(t.c_str());
  const std::string db_path = dir_.file("names.db"), sql_path = dir_.file("names.sql");
  ASSERT_EQ(export_sqlite(list, db_path), 0) << zeq_last_error_message(db_);
  ASSERT_EQ(export_dump(list, sql_path), 0) << zeq_last_error_message(db_);
  {
    Opened out(db_path);
    EXPECT_EQ(out.one("pragma integrity_check"), "ok");
    EXPECT_EQ(out.one("select count(*) from sqlite_master"), std::to_string(tables.size()));
  }
  // The CLI's dump of our file, and the CLI's dump of our script loaded into
  // a fresh file, hold the same statements: the script creates the tables
  // the file holds and inserts the same values.
  const std::string loaded = dir_.file("names_loaded.db");
  const std::string ours = command_output("sqlite3 '" + db_path + "' .dump");
  ASSERT_EQ(command_output("sqlite3 '" + loaded + "' < '" + sql_path + "'"), "");
  std::string theirs = command_output("sqlite3 '" + loaded + "' .dump");
  // The loaded script keeps its own layout of CREATE TABLE: one line each.
  auto flatten = [](std::string s) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {" (\n  ", " ("}, {",\n  ", ", "}, {"\n);", ");"}, {"(\n\n);", "();"}}) {
      for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;) s.replace(at, from.size(), to);
    }
    return s;
  };
  EXPECT_EQ(flatten(theirs), ours);
  EXPECT_NE(ours.find("-3.25"), std::string::npos);
}

// The engine's own names hold no quotes, but a query's label and the names
// of any source may: every double quote is doubled inside its identifier.
TEST_F(SqliteExport, QuotesInsideNamesAreDoubled) {
  exec("table/create t [n: number]");
  exec("insert t [[n: 1]]");
  const char* label = "it's \"q\" select";
  const std::string db_path = dir_.file("label.db"), sql_path = dir_.file("label.sql");
  ZeqSqliteExportReport report;
  ASSERT_EQ(sqlite_export(h(), &label, 1, db_path.c_str(), nullptr, &report, "from t", -1), ErrorCode::none)
      << zeq_last_error_message(db_);
  ASSERT_EQ(sqldump_export(h(), &label, 1, sql_path.c_str(), nullptr, &report, "from t", -1), ErrorCode::none);
  {
    Opened out(db_path);
    EXPECT_EQ(out.one("pragma integrity_check"), "ok");
    EXPECT_EQ(out.one("select name, sql from sqlite_master"),
              "it's \"q\" select|CREATE TABLE \"it's \"\"q\"\" select\" (\"n\" NUMERIC)");
    EXPECT_EQ(out.one("select n from \"it's \"\"q\"\" select\""), "1");
  }
  EXPECT_EQ(read_file(sql_path),
            "BEGIN TRANSACTION;\nCREATE TABLE \"it's \"\"q\"\" select\" (\n  \"n\" NUMERIC\n);\n"
            "INSERT INTO \"it's \"\"q\"\" select\" VALUES (1);\nCOMMIT;\n");
  RowSourceColumn columns[3];
  std::strcpy(columns[0].name, "a\"b");
  columns[0].type = 4;
  std::strcpy(columns[1].name, "ID");  // INTEGER whatever its type
  columns[1].type = 4;
  std::strcpy(columns[2].name, "c");  // a computed column without a type
  char text[128];
  const uint32_t n = sqlite_create_table_text(columns, 3, "x\"", text, sizeof text);
  EXPECT_EQ(std::string(text, n), "CREATE TABLE \"x\"\"\" (\"a\"\"b\" TEXT, \"ID\" INTEGER, \"c\")");
  EXPECT_EQ(sqlite_create_table_text(columns, 3, "x\"", text, n), 0u);  // no room for the NUL
}

struct Cancel {
  int calls = 0;
  static int32_t at_256(void* user, const char* stage, uint64_t done, uint64_t total) {
    auto* self = static_cast<Cancel*>(user);
    ++self->calls;
    (void)done;  // 0: the loader's callback is given no total
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(std::strcmp(stage, "sqlite_export") == 0 || std::strcmp(stage, "sqldump_export") == 0) << stage;
    return 0;
  }
};

TEST_F(SqliteExport, CancelAfter256RowsLeavesNoFileAndKeepsTheOldOne) {
  exec("table/create t [n: number]");
  append_small_rows(0, 600);
  const std::string path = dir_.file("cancel.out");
  {
    std::ofstream old(path, std::ios::binary);
    old << "the file that was here";
  }
  for (const bool dump : {false, true}) {
    Cancel cancel;
    ZeqSqliteExportOptions options;
    std::memset(&options, 0, sizeof options);
    options.progress = &Cancel::at_256;
    options.progress_user = &cancel;
    const int32_t rc = dump ? export_dump({"t"}, path, &options) : export_sqlite({"t"}, path, &options);
    EXPECT_EQ(rc, -60001);
    EXPECT_STREQ(zeq_last_error_message(db_), dump ? "sql dump: cancelled" : "sqlite export: cancelled");
    EXPECT_EQ(cancel.calls, 1);  // the first call, after 256 rows
    EXPECT_EQ(read_file(path), "the file that was here");
    EXPECT_EQ(stray_files(), std::vector<std::string>{"cancel.out"});
  }
}

// Each write of the export in turn fails: the export reports it, removes
// its file and leaves the file that was at the path as it was.
TEST_F(SqliteExport, AFailedWriteSyncOrRenameLeavesNoFileAndKeepsTheOldOne) {
  ASSERT_GT(zeq_create_table(db_, "t"), 0);
  for (const char* column : {"a", "b", "c"}) ASSERT_EQ(zeq_add_column(db_, "t", column, 7), 0);
  const std::string text(1000, 't');
  // In one batch, committed here: no row write of the source is left to
  // settle during the exports below.
  ASSERT_EQ(zeq_batch_begin(db_), 0);
  for (int i = 0; i < 500; ++i) {  // more than the dump's 1 MiB buffer
    ASSERT_EQ(zeq_row_create(db_, "t"), 0);
    for (int c = 0; c < 3; ++c) ASSERT_EQ(zeq_set_text(db_, c, text.c_str()), 0);
    ASSERT_GE(zeq_insert_row(db_), 0);
  }
  ASSERT_EQ(zeq_commit(db_), 0);
  const std::string path = dir_.file("fault.out");
  {
    std::ofstream old(path, std::ios::binary);
    old << "the file that was here";
  }
  // Count the writes of a clean export first (the source's own writes are
  // settled by then: the rows were committed above).
  for (const bool dump : {false, true}) {
    const std::string clean = dir_.file(dump ? "clean.sql" : "clean.db");
    platform::FileFaultPlan counting;
    platform::file_fault_install(counting);
    ASSERT_EQ(dump ? export_dump({"t"}, clean) : export_sqlite({"t"}, clean), 0) << zeq_last_error_message(db_);
    const uint32_t writes = platform::file_fault_counters().writes;
    platform::file_fault_clear();
    std::filesystem::remove(clean);
    ASSERT_GE(writes, 2u) << dump;
    const char* write_error = dump ? "sql dump: write error" : "sqlite export: write error";
    struct Fault {
      uint32_t write, sync, rename;
      const char* message;
    };
    std::vector<Fault> faults = {{1, 0, 0, write_error},
                                 {writes / 2, 0, 0, write_error},
                                 {writes, 0, 0, write_error},
                                 {0, 1, 0, dump ? write_error : "sqlite export: cannot finish file"},
                                 {0, 0, 1, dump ? write_error : "sqlite export: cannot finish file"}};
    for (const Fault& f : faults) {
      platform::FileFaultPlan plan;
      plan.fail_write = f.write;
      plan.fail_sync = f.sync;
      plan.fail_rename = f.rename;
      platform::file_fault_install(plan);
      const int32_t rc = dump ? export_dump({"t"}, path) : export_sqlite({"t"}, path);
      const bool tripped = platform::file_fault_counters().tripped;
      platform::file_fault_clear();
      EXPECT_TRUE(tripped) << f.write << "/" << f.sync << "/" << f.rename;
      EXPECT_EQ(rc, -50002) << f.write << "/" << f.sync << "/" << f.rename;
      EXPECT_STREQ(zeq_last_error_message(db_), f.message);
      EXPECT_EQ(read_file(path), "the file that was here");
      EXPECT_EQ(stray_files(), std::vector<std::string>{"fault.out"});
    }
  }
  // A clean export replaces the old file.
  ASSERT_EQ(export_sqlite({"t"}, path), 0);
  Opened out(path);
  EXPECT_EQ(out.one("select count(*) from t"), "500");
}

#else
TEST(SqliteExport, NeedsTheSqlite3Library) {
  GTEST_SKIP() << "the sqlite3 library is not installed (Debian package libsqlite3-dev)";
}
#endif

}  // namespace
}  // namespace zeq
