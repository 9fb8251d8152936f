// The SQLite file reader against the sqlite3 library: files the library
// made read back exactly as the library reads them, and forged or cut files
// are refused with their codes, without a crash or a hang.
#include <gtest/gtest.h>

#include "support/oracles.h"

#if ZEQ_HAVE_SQLITE3
#include "loader/sqlite_fixture.h"
#endif

namespace zeq::testing {
namespace {

#if ZEQ_HAVE_SQLITE3

// A table with every storage class, texts and blobs around the spill
// threshold and far past it, negative and wide integers, and a column added
// after the first rows were written.
void fill_mixed(SqliteFileDb& db) {
  // e has no declared type: a REAL column keeps integral reals as integers
  // in the file, which the library turns back into reals and the reader
  // does not.
  db.exec("CREATE TABLE t (a, b INTEGER, c TEXT, d BLOB, e)");
  // One transaction covers the bulk of the inserts, so the file is not synced once per row. It
  // must be committed before the ALTER below, so that the rows above it are stored with five
  // columns.
  db.exec("BEGIN");
  // A zero, an empty text, an empty blob and a real zero must come back as four different kinds,
  // none of them confused with the null beside them.
  db.exec("INSERT INTO t VALUES (NULL, 0, '', x'', 0.0)");
  db.exec("INSERT INTO t VALUES (1, -1, 'héllo ☃ 𝄞', x'00ff', -2.5)");
  // From here the integers sit at the edges of the widths the file format stores (1, 2, 3, 4, 6
  // and 8 bytes). 127 still fits one byte while 128 needs two, and 8388607 is the largest
  // three-byte value, so a wrong sign extension or width shows as a wrong number.
  db.exec("INSERT INTO t VALUES (127, 128, 'x', x'01', 1e308)");
  db.exec("INSERT INTO t VALUES (-129, 32767, 'y', NULL, 3.0)");
  db.exec("INSERT INTO t VALUES (8388607, -8388608, 'z', NULL, NULL)");
  db.exec("INSERT INTO t VALUES (2147483647, -2147483648, NULL, NULL, NULL)");
  db.exec("INSERT INTO t VALUES (140737488355327, -140737488355328, NULL, NULL, NULL)");
  db.exec("INSERT INTO t VALUES (9223372036854775807, -9223372036854775808, NULL, NULL, NULL)");
  // Each row carries n bytes twice, once as text and once as blob, so its payload is a little over
  // 2n. On 512-byte pages a leaf keeps at most 512 - 35 = 477 bytes of payload, so n = 400 already
  // spills there, while n = 1000 still fits a 4096-byte page. The contents are random, so the
  // expected rows have to be read back through the library.
  for (int n : {100, 400, 477, 478, 479, 1000, 4061, 4062, 5000, 20000, 70000, 200000}) {
    db.exec("INSERT INTO t VALUES (" + std::to_string(n) + ", NULL, substr(hex(randomblob(" + std::to_string(n) +
            ")), 1, " + std::to_string(n) + "), randomblob(" + std::to_string(n) + "), NULL)");
  }
  db.exec("COMMIT");
  // Adding a column does not rewrite the stored records: they still hold five values. A reader
  // asked for six columns has to give null for the missing one, as the library does.
  db.exec("ALTER TABLE t ADD COLUMN f");
  db.exec("INSERT INTO t VALUES (1, 2, 'late', NULL, NULL, 'with f')");
  // Rows whose row ids are not dense, and a freelist from a delete.
  db.exec("INSERT INTO t (rowid, a) VALUES (1000000, 'far')");
  // This removes the one row whose a is 1000. On small pages its overflow pages go to the
  // freelist, and the walk must not visit them; the row ids get a gap as well.
  db.exec("DELETE FROM t WHERE a = 1000");
}

TEST(SqliteReader, EveryPageSizeReadsBackAsTheLibraryReadsIt) {
  // These are the eight page sizes the format allows. The last does not fit the header's two-byte
  // field and is stored there as 1, so it takes a path of its own in the header decoding.
  for (uint32_t page_size = 512; page_size <= 65536; page_size *= 2) {
    SCOPED_TRACE(page_size);
    TempPath file("pages");
    {
      SqliteFileDb db(file.path);
      // The page size has to be set before the first table is created, since the file takes its
      // size when its first page is written.
      db.exec("PRAGMA page_size = " + std::to_string(page_size));
      fill_mixed(db);
    }
    std::vector<Row> expected = library_rows(file.path, "t");
    // An empty expectation would make the comparison pass without testing anything. fill_mixed
    // leaves 8 + 12 + 2 - 1 = 21 rows.
    ASSERT_GT(expected.size(), 10u);
    ReadResult got = reader_rows(file.path, library_root_page(file.path, "t"), 6);
    ASSERT_EQ(got.code, ErrorCode::none);
    // This has to stop the test when the counts differ, because the loop below indexes got.rows by
    // the size of expected.
    ASSERT_EQ(got.rows.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got.rows[i], expected[i]) << "row " << i;
  }
}

TEST(SqliteReader, HeaderFieldsOfLibraryFiles) {
  TempPath file("header");
  {
    SqliteFileDb db(file.path);
    db.exec("PRAGMA page_size = 1024");
    db.exec("CREATE TABLE t (a)");
  }
  SqliteFile f;
  ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
  EXPECT_EQ(f.page_size, 1024u);
  EXPECT_EQ(f.usable_size, 1024u);
  // Page 1 holds the schema and page 2 is the root of the empty table.
  EXPECT_EQ(f.page_count, 2u);
  EXPECT_EQ(f.text_encoding, 1);
  EXPECT_EQ(f.wal_flag, 0);
  // owns_file is 1 after a successful open and back to 0 after sqlite_close, which tells a caller
  // whether the struct still holds the file.
  EXPECT_EQ(f.owns_file, 1);
  sqlite_close(&f);
  EXPECT_EQ(f.owns_file, 0);
}

TEST(SqliteReader, Utf16FilesGiveUtf8Texts) {
  for (const char* encoding : {"UTF-16le", "UTF-16be"}) {
    SCOPED_TRACE(encoding);
    TempPath file("utf16");
    {
      SqliteFileDb db(file.path);
      db.exec(std::string("PRAGMA encoding = '") + encoding + "'");
      db.exec("CREATE TABLE t (a, b)");
      // The characters cover the conversion lengths: ÿ, € and 𝄞 take two, three and four bytes in
      // UTF-8, and 𝄞 is a surrogate pair in UTF-16.
      db.exec("INSERT INTO t VALUES ('plain', 'ÿ€𝄞 mixed')");
      // The hex text is 6000 zeros, so 3000 pairs are replaced by two characters each. That makes
      // 12000 bytes in UTF-16 and 3000 * (2 + 3) = 15000 bytes in UTF-8: the text grows when
      // converted, and a buffer sized by the stored length would be too small.
      db.exec("INSERT INTO t VALUES ('', replace(hex(zeroblob(3000)), '00', 'ж€'))");
    }
    SqliteFile f;
    ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
    // The header encodes UTF-16le as 2 and UTF-16be as 3; UTF-8 is 1.
    EXPECT_EQ(f.text_encoding, std::string(encoding) == "UTF-16le" ? 2 : 3);
    sqlite_close(&f);
    ReadResult got = reader_rows(file.path, library_root_page(file.path, "t"), 2);
    ASSERT_EQ(got.code, ErrorCode::none);
    EXPECT_EQ(got.rows, library_rows(file.path, "t"));
  }
}

TEST(SqliteReader, BadUtf16IsRefusedAsNull) {
  TempPath file("bad_utf16");
  {
    SqliteFileDb db(file.path);
    db.exec("PRAGMA encoding = 'UTF-16le'");
    db.exec("CREATE TABLE t (a)");
    db.exec("INSERT INTO t VALUES ('QZ')");
  }
  std::string bytes = read_bytes(file.path);
  // The length is given because the pattern holds NUL bytes, at which a plain C string would end.
  // These four bytes are 'QZ' in little-endian UTF-16.
  const size_t at = bytes.find(std::string("Q\0Z\0", 4));
  ASSERT_NE(at, std::string::npos);
  // The second unit becomes 0xD800, low byte first. The text keeps its length, so the record and
  // the page stay well formed and the conversion alone can fail.
  bytes[at + 2] = 0;
  bytes[at + 3] = static_cast<char>(0xD8);  // a high surrogate with nothing after it
  write_bytes(file.path, bytes);
  SqliteFile f;
  ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
  SqliteCursor c;
  ASSERT_TRUE(sqlite_cursor_open(&c, &f, library_root_page(file.path, "t")).ok());
  ErrorCode e = ErrorCode::none;
  // Stepping to the row succeeds, since the text is not converted until the column is asked for.
  // The error therefore comes from sqlite_column_value, together with a null value.
  ASSERT_EQ(sqlite_cursor_next(&c, &e), SqliteStep::row);
  const SqliteValue v = sqlite_column_value(&c, 0, &e);
  EXPECT_EQ(e, ErrorCode::source_malformed);
  EXPECT_EQ(v.kind, SqliteKind::null);
  sqlite_cursor_free(&c);
  sqlite_close(&f);
}

TEST(SqliteReader, ReservedBytesShrinkTheUsableSize) {
  TempPath file("reserve");
  {
    SqliteFileDb db(file.path);
    db.exec("PRAGMA page_size = 1024");
    int reserve = 32;
    ASSERT_EQ(sqlite3_file_control(db.db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
    // The reserve request takes effect when VACUUM rebuilds the file, so this has to run before
    // the rows are written and the usable size is checked.
    db.exec("VACUUM");
    fill_mixed(db);
  }
  SqliteFile f;
  ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
  EXPECT_EQ(f.usable_size, 1024u - 32u);
  sqlite_close(&f);
  const std::vector<Row> expected = library_rows(file.path, "t");
  // With 992 usable bytes a leaf keeps up to 992 - 35 = 957 bytes of payload. A reader that used
  // the full page size would look for the overflow page number in the wrong place and misread the
  // spilled rows.
  ReadResult got = reader_rows(file.path, library_root_page(file.path, "t"), 6);
  ASSERT_EQ(got.code, ErrorCode::none);
  EXPECT_EQ(got.rows, expected);
}

TEST(SqliteReader, TenMegabyteBlobAndAutoVacuumFile) {
  TempPath file("big_blob");
  {
    SqliteFileDb db(file.path);
    // Auto-vacuum has to be chosen before the first table exists. It puts pointer-map pages among
    // the others, which belong to no tree, so the walk must reach pages through their numbers and
    // not by scanning.
    db.exec("PRAGMA auto_vacuum = FULL");
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b)");
    db.exec("INSERT INTO t VALUES (5, randomblob(10485760))");
    // A small row after the big one shows that the cursor finds its way back to the leaf after
    // following a long overflow chain.
    db.exec("INSERT INTO t VALUES (6, 'after')");
  }
  ReadResult got = reader_rows(file.path, library_root_page(file.path, "t"), 2);
  ASSERT_EQ(got.code, ErrorCode::none);
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].cells[1].bytes.size(), 10485760u);
  // An INTEGER PRIMARY KEY is stored as the row id; its record slot is null.
  for (Row& row : got.rows) {
    // The reader hands out the null as stored. The library shows the row id in that column, so the
    // cell is turned into that integer before the two results are compared.
    EXPECT_EQ(row.cells[0].kind, 0);
    row.cells[0].kind = 1;
    row.cells[0].integer = row.row_id;
  }
  EXPECT_EQ(got.rows, library_rows(file.path, "t"));
}

TEST(SqliteReader, AMillionRowsInRowIdOrder) {
  TempPath file("million");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (n, s)");
    db.exec("INSERT INTO t SELECT value * 7, 'row ' || value FROM " + series(1000000));
  }
  SqliteFile f;
  ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
  SqliteCursor c;
  ASSERT_TRUE(sqlite_cursor_open(&c, &f, library_root_page(file.path, "t")).ok());
  int64_t count = 0;
  ErrorCode e = ErrorCode::none;
  // The checks of a million rows are gathered in one flag, so a fault gives one failure and not
  // one per row. Row 3, for example, must have row id 3 and n = 21.
  bool in_order = true;
  while (sqlite_cursor_next(&c, &e) == SqliteStep::row) {
    ++count;
    const SqliteValue n = sqlite_column_value(&c, 0, &e);
    in_order = in_order && c.row_id == count && n.kind == SqliteKind::integer && n.integer == count * 7;
  }
  // sqlite_cursor_next leaves the loop both at the end and on an error, so the code is what tells
  // a complete walk from a broken one.
  EXPECT_EQ(e, ErrorCode::none);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(count, 1000000);
  sqlite_cursor_free(&c);
  sqlite_close(&f);
}

// Every row through sqlite_column_in_place, which must give what
// sqlite_column_value gives; a UTF-8 file's texts must point into the
// payload rather than the text buffer.
ReadResult in_place_rows(const std::string& path, uint32_t root, uint32_t columns) {
  ReadResult out;
  SqliteFile file;
  if (!sqlite_open(path.c_str(), &file).ok()) {
    // Whatever made the open fail is reported as io_error; the callers need no more than a code
    // other than none to stop.
    out.code = ErrorCode::io_error;
    return out;
  }
  SqliteCursor c;
  Status s = sqlite_cursor_open(&c, &file, root);
  out.code = s.code;
  ErrorCode e = ErrorCode::none;
  // When the cursor did not open, the loop is skipped but the clean-up at the end still runs.
  while (s.ok() && sqlite_cursor_next(&c, &e) == SqliteStep::row) {
    Row row;
    row.row_id = c.row_id;
    for (uint32_t i = 0; i < columns; ++i) {
      const SqliteValue v = sqlite_column_in_place(&c, i, &e);
      Cell cell;
      cell.kind = static_cast<int>(v.kind);
      // The number fields stay zero for other kinds, so that comparing cells does not depend on
      // what the value happens to hold there.
      cell.integer = v.kind == SqliteKind::integer ? v.integer : 0;
      cell.real = v.kind == SqliteKind::real ? v.real : 0;
      if (v.kind == SqliteKind::text || v.kind == SqliteKind::blob) {
        // The bytes are copied before sqlite_column_value is called below, because that call
        // writes the cursor's text buffer, where a text converted from UTF-16 would lie.
        cell.bytes.assign(reinterpret_cast<const char*>(v.bytes), v.length);
      }
      // Encoding 1 is UTF-8, whose stored bytes need no conversion. Both ends are checked, so a
      // text that starts in the payload but runs past it fails too.
      if (v.kind == SqliteKind::text && file.text_encoding == 1) {
        EXPECT_TRUE(v.bytes >= c.payload && v.bytes + v.length <= c.payload + c.payload_length);
      }
      const SqliteValue copied = sqlite_column_value(&c, i, &e);
      EXPECT_EQ(copied.kind, v.kind);
      // Texts are compared here in both forms. The bytes of a blob are checked later, when the
      // caller compares the rows with the library's.
      if (v.kind == SqliteKind::text) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(copied.bytes), copied.length), cell.bytes);
      }
      row.cells.push_back(std::move(cell));
    }
    out.rows.push_back(std::move(row));
  }
  // An error in mid-walk replaces the code but leaves the rows read so far in the result, so a
  // caller has to look at the code before the rows.
  if (e != ErrorCode::none) out.code = e;
  sqlite_cursor_free(&c);
  sqlite_close(&file);
  return out;
}

// Leaves that do not follow each other in the file: rows written in a
// shuffled row-id order (splits put pages anywhere), two tables written
// turn about (their pages interleave), and pages freed by a delete and
// reused. Small pages make trees of three and more levels, whose inner
// pages come out of the read-ahead window too.
TEST(SqliteReader, ScatteredLeavesReadBackAsTheLibraryReadsThem) {
  struct Case {
    const char* what;
    uint32_t page_size;
    const char* encoding;
  };
  const Case cases[] = {
      {"512-byte pages", 512, "UTF-8"},
      {"4096-byte pages", 4096, "UTF-8"},
      {"1024-byte pages, UTF-16", 1024, "UTF-16le"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempPath file("scattered");
    {
      SqliteFileDb db(file.path);
      db.exec("PRAGMA page_size = " + std::to_string(k.page_size));
      db.exec(std::string("PRAGMA encoding = '") + k.encoding + "'");
      db.exec("CREATE TABLE a (n, s)");
      db.exec("CREATE TABLE b (n, s)");
      // 7919 and 40009 have no common divisor, so the 40000 sort keys differ and the order is a
      // fixed shuffle that is the same on each run. Value 1 has the key 7919 and value 6 has 47514
      // - 40009 = 7505, so 6 is written before 1.
      db.exec("INSERT INTO a SELECT value, 'a' || value FROM " + series(40000) + " ORDER BY (value * 7919) % 40009");
      for (int round = 0; round < 40; ++round) {
        const std::string from = std::to_string(round * 500);
        // The zero padding goes from 0 to 89 characters, so the rows differ in length and the
        // leaves hold different numbers of them.
        db.exec("INSERT INTO b SELECT value + " + from + ", printf('b%0*d', value % 90, value) FROM " + series(500));
        // Each round takes another remainder, so about one in 97 rows goes at a time, spread over
        // the table. The insert that follows can use the room this frees.
        db.exec("DELETE FROM a WHERE n % 97 = " + std::to_string(round));
        db.exec("INSERT INTO a SELECT value + 100000 + " + from + ", 'é' || value FROM " + series(300));
      }
    }
    for (const char* table : {"a", "b"}) {
      SCOPED_TRACE(table);
      const std::vector<Row> expected = library_rows(file.path, table);
      // Table b ends with 40 * 500 = 20000 rows. Table a keeps more than half of its first 40000
      // and gains rows in each round, so both are well over the bound.
      ASSERT_GT(expected.size(), 15000u);
      const uint32_t root = library_root_page(file.path, table);
      const ReadResult copied = reader_rows(file.path, root, 2);
      ASSERT_EQ(copied.code, ErrorCode::none);
      EXPECT_TRUE(copied.rows == expected);
      const ReadResult in_place = in_place_rows(file.path, root, 2);
      ASSERT_EQ(in_place.code, ErrorCode::none);
      EXPECT_TRUE(in_place.rows == expected);
    }
  }
}

// The text bound holds every wanted text and its NUL, in either encoding;
// texts of three-byte characters only (the widest UTF-16 gets) fill it.
TEST(SqliteReader, RecordTextBoundHoldsTheConvertedTexts) {
  for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
    SCOPED_TRACE(encoding);
    TempPath file("bound");
    {
      SqliteFileDb db(file.path);
      db.exec(std::string("PRAGMA encoding = '") + encoding + "'");
      db.exec("CREATE TABLE t (a, b, c)");
      // b becomes 700 euro signs: 1400 bytes in UTF-16 and 2100 in UTF-8. With the NUL it needs
      // 2101 bytes.
      db.exec("INSERT INTO t VALUES ('€€€', replace(hex(zeroblob(700)), '00', '€'), 'x')");
      // The first character takes four bytes in both encodings, so three bytes for each UTF-16
      // unit would be more than it needs. The blob in c is no text and adds nothing to the sums
      // below.
      db.exec("INSERT INTO t VALUES ('𝄞a', '', x'00ff')");
      db.exec("INSERT INTO t VALUES (NULL, 7, 'plain ascii')");
    }
    SqliteFile f;
    ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
    SqliteCursor c;
    ASSERT_TRUE(sqlite_cursor_open(&c, &f, library_root_page(file.path, "t")).ok());
    ErrorCode e = ErrorCode::none;
    // The array holds one flag per column and a nonzero flag marks a wanted one; a null pointer in
    // its place means that all columns are wanted.
    uint8_t only_b[kSqliteMaxColumns] = {};
    only_b[1] = 1;
    while (sqlite_cursor_next(&c, &e) == SqliteStep::row) {
      uint64_t all = 0, b = 0;
      for (uint32_t i = 0; i < 3; ++i) {
        const SqliteValue v = sqlite_column_value(&c, i, &e);
        if (v.kind != SqliteKind::text) continue;
        // The added one is the NUL after the text, so an empty text still needs one byte.
        all += v.length + 1;
        if (i == 1) b = v.length + 1;
      }
      // The bound may be too large but not too small, since a buffer of that size has to take the
      // converted texts of the row.
      EXPECT_GE(sqlite_record_text_bound(&c, nullptr), all);
      EXPECT_GE(sqlite_record_text_bound(&c, only_b), b);
      // Two stored bytes become at most three, so the 1400 bytes of b give 1400 / 2 * 3 + 1 =
      // 2101, exactly what the text needs.
      if (c.row_id == 1 && std::string(encoding) != "UTF-8") {
        EXPECT_EQ(sqlite_record_text_bound(&c, only_b), b) << "a run of euro signs is the widest";
      }
      // UTF-8 texts keep their length, so the bound is exact: 10 for a, 2101 for b and 2 for c
      // make 2113. In UTF-16 the 'x' in c takes two bytes and is counted as three, so the sum for
      // the whole row is not compared there.
      if (c.row_id == 1 && std::string(encoding) == "UTF-8") {
        EXPECT_EQ(sqlite_record_text_bound(&c, nullptr), all);
      }
    }
    EXPECT_EQ(e, ErrorCode::none);
    sqlite_cursor_free(&c);
    sqlite_close(&f);
  }
}

// Progress callbacks for the walk: returning false cancels it, returning true lets it go on.
// keep_going counts its calls through the user pointer, so that pointer must be a uint32_t that
// outlives the walk.
bool stop_now(void*, uint64_t) { return false; }
bool keep_going(void* user, uint64_t) {
  ++*static_cast<uint32_t*>(user);
  return true;
}

// Pages read ahead are not pages read: the count, and so the progress
// calls and a cancel, follow the pages the walk takes.
TEST(SqliteReader, PagesAreCountedAsTheWalkTakesThem) {
  TempPath file("counted");
  {
    SqliteFileDb db(file.path);
    db.exec("PRAGMA page_size = 512");
    db.exec("CREATE TABLE t (n, s)");
    // The text is up to 1499 characters long, so on 512-byte pages many rows spill. The count
    // below therefore takes in overflow pages as well as inner pages and leaves.
    db.exec("INSERT INTO t SELECT value, printf('%0*d', value % 1500, value) FROM " + series(6000));
  }
  sqlite3* library = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.path.c_str(), &library, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  int64_t page_count = 0, free_pages = 0;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(library, "SELECT * FROM pragma_page_count, pragma_freelist_count", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  page_count = sqlite3_column_int64(st, 0);
  free_pages = sqlite3_column_int64(st, 1);
  sqlite3_finalize(st);
  sqlite3_close(library);
  const uint32_t root = library_root_page(file.path, "t");

  SqliteFile f;
  ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
  uint32_t calls = 0;
  f.progress = keep_going;
  f.progress_user = &calls;
  SqliteCursor c;
  ASSERT_TRUE(sqlite_cursor_open(&c, &f, root).ok());
  ErrorCode e = ErrorCode::none;
  uint32_t rows = 0;
  while (sqlite_cursor_next(&c, &e) == SqliteStep::row) ++rows;
  EXPECT_EQ(e, ErrorCode::none);
  EXPECT_EQ(rows, 6000u);
  // Every page but the schema's and the free ones belongs to the table.
  EXPECT_EQ(f.pages_read, static_cast<uint64_t>(page_count - 1 - free_pages));
  // The callback runs once for each full 256 pages, and the remainder gives no call: 700 pages
  // would make two calls.
  EXPECT_EQ(calls, f.pages_read / 256);
  sqlite_cursor_free(&c);

  // The counter lives in the file, not in the cursor, so it has to go back to zero for the second
  // walk to be cancelled at its own 256th page.
  f.pages_read = 0;
  f.progress = stop_now;
  ASSERT_TRUE(sqlite_cursor_open(&c, &f, root).ok());
  rows = 0;
  while (sqlite_cursor_next(&c, &e) == SqliteStep::row) ++rows;
  EXPECT_EQ(e, ErrorCode::cancelled);
  EXPECT_EQ(f.pages_read, 256u);
  // The rows met before the cancel have already been handed out, so a caller that cancels is left
  // with part of the table.
  EXPECT_GT(rows, 0u);
  sqlite_cursor_free(&c);
  sqlite_close(&f);
}

TEST(SqliteReader, IndexAndWithoutRowidTreesAreUnsupported) {
  TempPath file("norowid");
  {
    SqliteFileDb db(file.path);
    // A WITHOUT ROWID table is stored as an index b-tree keyed by its primary key. Its root page
    // thus has an index type even though the schema calls it a table.
    db.exec("CREATE TABLE w (k TEXT PRIMARY KEY, v) WITHOUT ROWID");
    db.exec("INSERT INTO w VALUES ('a', 1)");
    db.exec("CREATE TABLE t (a)");
    db.exec("CREATE INDEX ti ON t (a)");
  }
  EXPECT_EQ(reader_rows(file.path, library_root_page(file.path, "w"), 2).code, ErrorCode::unsupported);
  EXPECT_EQ(reader_rows(file.path, library_root_page(file.path, "ti"), 1).code, ErrorCode::unsupported);
}

TEST(SqliteReader, WideRecords) {
  // 128 columns is the widest record a whole decode takes; 129 is the first that is refused.
  for (int columns : {128, 129}) {
    TempPath file("wide");
    {
      SqliteFileDb db(file.path);
      std::string create = "CREATE TABLE t (c0", insert = "INSERT INTO t VALUES (0";
      for (int i = 1; i < columns; ++i) {
        create += ", c" + std::to_string(i);
        insert += ", " + std::to_string(i);
      }
      db.exec(create + ")");
      db.exec(insert + ")");
    }
    // Both files are asked for 128 columns, so the refusal of the second comes from the width of
    // its record and not from the number of columns asked for.
    ReadResult got = reader_rows(file.path, library_root_page(file.path, "t"), 128);
    if (columns == 128) {
      ASSERT_EQ(got.code, ErrorCode::none);
      ASSERT_EQ(got.rows.size(), 1u);
      EXPECT_EQ(got.rows[0].cells[127].integer, 127);
    } else {
      EXPECT_EQ(got.code, ErrorCode::buffer_too_small);
    }
  }
}

// A walk that decodes only the first columns reads them as the whole
// decode does (spilled rows and the column added later among them), the
// rest as null, and looks no further into a record: one too wide for a
// whole decode reads up to its first columns.
TEST(SqliteReader, AWalkOfTheFirstColumnsReadsThemAsTheWholeDecode) {
  TempPath file("first_columns");
  {
    SqliteFileDb db(file.path);
    fill_mixed(db);
    std::string create = "CREATE TABLE wide (c0", insert = "INSERT INTO wide VALUES (0";
    for (int i = 1; i < 129; ++i) {
      create += ", c" + std::to_string(i);
      insert += ", " + std::to_string(i);
    }
    db.exec(create + ")");
    db.exec(insert + ")");
  }
  const uint32_t root = library_root_page(file.path, "t");
  const ReadResult whole = reader_rows(file.path, root, 6);
  ASSERT_EQ(whole.code, ErrorCode::none);
  // The cuts fall after the first column, after the text, before the column added later and at the
  // full width. The last must equal a plain walk.
  for (const uint32_t decoded : {1u, 3u, 5u, 6u}) {
    SCOPED_TRACE(decoded);
    // The fourth argument limits how many columns are decoded. The third stays at six, so the rows
    // keep the same shape and can be compared cell by cell.
    const ReadResult first = reader_rows(file.path, root, 6, decoded);
    ASSERT_EQ(first.code, ErrorCode::none);
    ASSERT_EQ(first.rows.size(), whole.rows.size());
    for (size_t r = 0; r < whole.rows.size(); ++r) {
      ASSERT_EQ(first.rows[r].row_id, whole.rows[r].row_id);
      for (uint32_t c = 0; c < 6; ++c) {
        if (c < decoded) {
          EXPECT_EQ(first.rows[r].cells[c], whole.rows[r].cells[c]) << first.rows[r].row_id << " column " << c;
        } else {
          EXPECT_EQ(first.rows[r].cells[c].kind, 0) << first.rows[r].row_id << " column " << c;
        }
      }
    }
  }
  const uint32_t wide = library_root_page(file.path, "wide");
  // The pair shows what the limit changes: the same 129-column record fails a whole decode and is
  // read when two columns are enough.
  EXPECT_EQ(reader_rows(file.path, wide, 2).code, ErrorCode::buffer_too_small);
  const ReadResult two = reader_rows(file.path, wide, 2, 2);
  ASSERT_EQ(two.code, ErrorCode::none);
  ASSERT_EQ(two.rows.size(), 1u);
  EXPECT_EQ(two.rows[0].cells[1].integer, 1);
}

TEST(SqliteReader, TextBufferIsReusedByTheNextText) {
  TempPath file("reuse");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (a, b)");
    db.exec("INSERT INTO t VALUES ('first', 'second')");
  }
  SqliteFile f;
  ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
  SqliteCursor c;
  ASSERT_TRUE(sqlite_cursor_open(&c, &f, library_root_page(file.path, "t")).ok());
  ErrorCode e = ErrorCode::none;
  ASSERT_EQ(sqlite_cursor_next(&c, &e), SqliteStep::row);
  const SqliteValue a = sqlite_column_value(&c, 0, &e);
  const SqliteValue b = sqlite_column_value(&c, 1, &e);
  // Both values point at the same buffer, so the second call has overwritten the first text. A
  // caller that needs both has to copy the first before asking for the next.
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.bytes), "second");
  // A column past the end of the record is null and no error, which is also how rows written
  // before an added column are read.
  const SqliteValue past = sqlite_column_value(&c, 9, &e);
  EXPECT_EQ(past.kind, SqliteKind::null);
  EXPECT_EQ(e, ErrorCode::none);
  EXPECT_EQ(sqlite_cursor_next(&c, &e), SqliteStep::end);
  sqlite_cursor_free(&c);
  // A depth of -1 marks a cursor that stands on no page after it has been freed.
  EXPECT_EQ(c.depth, -1);
  sqlite_close(&f);
}

TEST(SqliteReader, Sidecars) {
  TempPath file("sidecar");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE t (a)");
  }
  struct Case {
    const char* suffix;
    std::string bytes;
    ErrorCode code;
  };
  const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  const Case cases[] = {
      {"-wal", "", ErrorCode::none},
      {"-wal", "x", ErrorCode::wrong_state},
      {"-journal", magic.substr(0, 7), ErrorCode::none},
      {"-journal", std::string(8, '\0'), ErrorCode::none},
      {"-journal", magic, ErrorCode::busy},
      {"-journal", magic + "more", ErrorCode::busy},
  };
  // An empty -wal is accepted, but a single byte in it refuses the file. A journal counts when it
  // starts with the whole eight-byte magic; one that is a byte short or zeroed is ignored.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " of " + std::to_string(c.bytes.size()) + " bytes");
    write_bytes(file.path + c.suffix, c.bytes);
    SqliteFile f;
    EXPECT_EQ(sqlite_open(file.path.c_str(), &f).code, c.code);
    // A refused open leaves owns_file at 0, and the sqlite_close that follows is run in both
    // cases.
    EXPECT_EQ(f.owns_file, c.code == ErrorCode::none ? 1 : 0);
    sqlite_close(&f);
    // The sidecar has to go before the next case: a leftover -wal with a byte in it would make the
    // -journal cases fail with wrong_state.
    std::remove((file.path + c.suffix).c_str());
  }
  // A -wal sidecar is refused before the main file is looked at.
  TempPath missing("absent");
  write_bytes(missing.path + "-wal", "y");
  SqliteFile f;
  EXPECT_EQ(sqlite_open(missing.path.c_str(), &f).code, ErrorCode::wrong_state);
  // With no sidecar beside it, a missing main file gives its own code.
  EXPECT_EQ(sqlite_open((missing.path + "-none").c_str(), &f).code, ErrorCode::file_not_found);
  // This path does not exist either, yet the code is too_large, so the length is checked before
  // the file is looked for.
  const std::string long_path(1020, 'p');
  EXPECT_EQ(sqlite_open(long_path.c_str(), &f).code, ErrorCode::too_large);
}

TEST(SqliteReader, LiveWalIsRefused) {
  TempPath file("livewal");
  // The writer stays open for the whole test. Closing the last connection would checkpoint the log
  // and remove the -wal, and there would be nothing to refuse.
  SqliteFileDb writer(file.path);
  writer.exec("PRAGMA journal_mode = WAL");
  // Without automatic checkpoints the table and its row stay in the -wal, and the main file alone
  // would be out of date.
  writer.exec("PRAGMA wal_autocheckpoint = 0");
  writer.exec("CREATE TABLE t (a)");
  writer.exec("INSERT INTO t VALUES (1)");
  SqliteFile f;
  EXPECT_EQ(sqlite_open(file.path.c_str(), &f).code, ErrorCode::wrong_state);
  // The checkpoint moves the content into the main file and cuts the -wal to zero bytes, which is
  // the empty sidecar that opening accepts. The header still says WAL mode, so wal_flag is 1.
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(sqlite_open(file.path.c_str(), &f).code, ErrorCode::none);
  EXPECT_EQ(f.wal_flag, 1);
  sqlite_close(&f);
}

// A small library file whose bytes the forging tests change.
std::string small_file(const TempPath& file, uint32_t page_size) {
  {
    SqliteFileDb db(file.path);
    db.exec("PRAGMA page_size = " + std::to_string(page_size));
    db.exec("CREATE TABLE t (a, b)");
    // Two texts of 300 digits do not fit one 512-byte page, so at that size each of the 60 rows
    // gets its own leaf and the root becomes an interior page. The tests that forge the tree rely
    // on this.
    db.exec("INSERT INTO t SELECT value, printf('%0*d', 300, value) FROM " + series(60));
    // The blob adds an overflow chain, so the flips and cuts reach those pages too.
    db.exec("INSERT INTO t VALUES (0, randomblob(3000))");
  }
  return read_bytes(file.path);
}

// put16 and put32 write big-endian, as the file format stores its numbers. They overwrite bytes in
// place, so the caller must keep the whole field inside the string.
void put16(std::string& bytes, size_t at, uint32_t v) {
  bytes[at] = static_cast<char>(v >> 8);
  bytes[at + 1] = static_cast<char>(v);
}
void put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

TEST(SqliteReader, HeaderRefusals) {
  TempPath file("forged_header");
  const std::string good = small_file(file, 512);
  struct Case {
    const char* what;
    size_t at;
    uint32_t width;
    uint32_t value;
    ErrorCode code;
  };
  const Case cases[] = {
      {"magic", 0, 1, 's', ErrorCode::source_malformed},
      {"magic NUL", 15, 1, ' ', ErrorCode::source_malformed},
      {"page size 256", 16, 2, 256, ErrorCode::source_malformed},
      {"page size 1000", 16, 2, 1000, ErrorCode::source_malformed},
      {"page size 0", 16, 2, 0, ErrorCode::source_malformed},
      {"usable 479", 20, 1, 512 - 479, ErrorCode::source_malformed},
      {"usable 480", 20, 1, 512 - 480, ErrorCode::none},
      {"page size 1 is 65536", 16, 2, 1, ErrorCode::none},
      {"encoding 0", 56, 4, 0, ErrorCode::source_malformed},
      {"encoding 4", 56, 4, 4, ErrorCode::source_malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from the intact bytes, so the code it gets comes from that one field.
    std::string bytes = good;
    if (c.width == 1) bytes[c.at] = static_cast<char>(c.value);
    if (c.width == 2) put16(bytes, c.at, c.value);
    if (c.width == 4) put32(bytes, c.at, c.value);
    write_bytes(file.path, bytes);
    // Opening reads the header but does not walk the tree. That is why the cases with 480 usable
    // bytes and with 65536-byte pages open, although the pages were not laid out for either.
    SqliteFile f;
    EXPECT_EQ(sqlite_open(file.path.c_str(), &f).code, c.code);
    sqlite_close(&f);
  }
  // Under 100 bytes, or a single header with a page size larger than the file.
  write_bytes(file.path, good.substr(0, 99));
  SqliteFile f;
  EXPECT_EQ(sqlite_open(file.path.c_str(), &f).code, ErrorCode::source_malformed);
  std::string header_only = good.substr(0, 100);
  // With the stored page count zeroed, the count has to come from the file size, and 100 / 512
  // leaves no whole page.
  put32(header_only, 28, 0);
  write_bytes(file.path, header_only);
  EXPECT_EQ(sqlite_open(file.path.c_str(), &f).code, ErrorCode::source_malformed);
}

TEST(SqliteReader, PageCountFallsBackToTheFileSize) {
  TempPath file("count");
  std::string bytes = small_file(file, 512);
  const uint32_t pages = static_cast<uint32_t>(bytes.size() / 512);
  // The stored page count at offset 28 is used only if it is not zero and the change counter
  // matches the valid-for number at offset 92. The first two variants break one condition each,
  // and both must give the count taken from the file size.
  for (int variant = 0; variant < 3; ++variant) {
    std::string b = bytes;
    if (variant == 0) put32(b, 28, 0);
    if (variant == 1) put32(b, 92, 12345);  // a change counter that is not the valid-for number
    if (variant == 2) {                     // 65536 with no page count: the file holds less than one such page
      put16(b, 16, 1);
      put32(b, 28, 0);
    }
    write_bytes(file.path, b);
    SqliteFile f;
    const Status s = sqlite_open(file.path.c_str(), &f);
    if (variant == 2) {
      EXPECT_EQ(s.code, ErrorCode::source_malformed);
    } else {
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(f.page_count, pages);
    }
    sqlite_close(&f);
  }
}

// Page numbers start at 1, hence root - 1. The code assumes 512-byte pages and a root other than
// page 1, whose b-tree header comes after the file header. An interior page has a 12-byte header,
// so its first cell pointer is at offset 12, and the cell begins with the child's page number.
uint32_t interior_first_child(const std::string& bytes, uint32_t root) {
  const size_t base = (root - 1) * 512;
  const uint32_t pointer = (static_cast<uint8_t>(bytes[base + 12]) << 8) | static_cast<uint8_t>(bytes[base + 13]);
  uint32_t child = 0;
  // The cast to an unsigned byte matters: where char is signed, a byte of 0x80 or more would
  // extend its sign over the bits already gathered.
  for (int i = 0; i < 4; ++i) child = (child << 8) | static_cast<uint8_t>(bytes[base + pointer + i]);
  return child;
}

// Bytes of the header and of the b-tree pages changed in turn, and every cut
// at a page boundary: a code or the rows, never a crash or a hang.
TEST(SqliteReader, ForgedBytesNeverCrashOrHang) {
  TempPath file("flips");
  const std::string good = small_file(file, 512);
  // The root and the expected rows are taken while the file is intact, because the library may not
  // be able to read the forged versions.
  const uint32_t root = library_root_page(file.path, "t");
  const std::vector<Row> expected = library_rows(file.path, "t");
  // The header, the interior root and one leaf whole, and the page header
  // and first cell pointers of every other page.
  std::vector<size_t> offsets;
  const size_t first_leaf = static_cast<size_t>(interior_first_child(good, root) - 1) * 512;
  for (size_t at = 0; at < good.size(); ++at) {
    const size_t page_at = at % 512, page = at - page_at;
    // Flipping every byte would mostly change text, at the price of one file write and one walk
    // for each flip, so the offsets keep to the bytes that steer the reader.
    if (at < 100 || page == (root - 1) * 512u || page == first_leaf || page_at < 24) offsets.push_back(at);
  }
  uint64_t refused = 0;
  for (size_t at : offsets) {
    // The first mask makes a near miss, such as a count one off; the second inverts the byte and
    // usually gives a value far out of range.
    for (uint8_t mask : {0x01, 0xff}) {
      std::string bytes = good;
      bytes[at] = static_cast<char>(bytes[at] ^ mask);
      write_bytes(file.path, bytes);
      const ReadResult got = reader_rows(file.path, root, 2);
      const ErrorCode c = got.code;
      ASSERT_TRUE(c == ErrorCode::none || c == ErrorCode::source_malformed || c == ErrorCode::corrupted ||
                  c == ErrorCode::io_error || c == ErrorCode::unsupported || c == ErrorCode::buffer_too_small)
          << "byte " << at << " code " << static_cast<uint32_t>(c);
      refused += c != ErrorCode::none;
    }
  }
  // Many flips hit plain data and are rightly read without an error. This makes sure that some did
  // reach a check.
  EXPECT_GT(refused, 0u);
  // The header still states the full page count after a cut, so the file opens or fails by what is
  // missing. Ending early with fewer rows and no error would be wrong.
  for (size_t cut = 512; cut < good.size(); cut += 512) {
    write_bytes(file.path, good.substr(0, cut));
    const ErrorCode c = reader_rows(file.path, root, 2).code;
    EXPECT_TRUE(c == ErrorCode::io_error || c == ErrorCode::corrupted) << "cut " << cut;
  }
  write_bytes(file.path, good);
  EXPECT_EQ(reader_rows(file.path, root, 2).rows, expected);
}

// The b-tree page offsets of a 512-byte-page library file with an interior root.
struct Tree {
  std::string bytes;
  uint32_t root = 0;
  uint32_t first_child = 0;
};
Tree interior_tree(const TempPath& file) {
  Tree t;
  t.bytes = small_file(file, 512);
  t.root = library_root_page(file.path, "t");
  // Type 5 is an interior table page. EXPECT is used because ASSERT returns without a value and
  // does not compile in a function that returns one.
  EXPECT_EQ(static_cast<uint8_t>(t.bytes[(t.root - 1) * 512]), 5) << "the root is an interior page";
  t.first_child = interior_first_child(t.bytes, t.root);
  return t;
}

TEST(SqliteReader, TreeForgeries) {
  TempPath file("trees");
  const Tree tree = interior_tree(file);
  const size_t root = (tree.root - 1) * 512;
  const uint32_t pointer = (static_cast<uint8_t>(tree.bytes[root + 12]) << 8) |
                           static_cast<uint8_t>(tree.bytes[root + 13]);
  const uint32_t pages = static_cast<uint32_t>(tree.bytes.size() / 512);
  struct Case {
    const char* what;
    // A lambda without captures converts to this plain function pointer, so what a forgery needs
    // to know about the tree is passed in as arguments.
    void (*forge)(std::string&, size_t root, uint32_t pointer, uint32_t root_page, uint32_t pages);
  };
  // In an interior page the cell count is at offset 3, the right-most child at 8 and the first
  // cell pointer at 12. A cell at 510 has no room for its four-byte child number in a 512-byte
  // page, and 300 cells would need pointers up to 12 + 600 = 612.
  const Case cases[] = {
      {"child is the root", [](std::string& b, size_t r, uint32_t p, uint32_t rp, uint32_t) { put32(b, r + p, rp); }},
      {"right-most is the root",
       [](std::string& b, size_t r, uint32_t, uint32_t rp, uint32_t) { put32(b, r + 8, rp); }},
      {"child page 0", [](std::string& b, size_t r, uint32_t p, uint32_t, uint32_t) { put32(b, r + p, 0); }},
      {"child past the end",
       [](std::string& b, size_t r, uint32_t p, uint32_t, uint32_t n) { put32(b, r + p, n + 1); }},
      {"cell pointer past the page",
       [](std::string& b, size_t r, uint32_t, uint32_t, uint32_t) { put16(b, r + 12, 510); }},
      {"cell count past the page",
       [](std::string& b, size_t r, uint32_t, uint32_t, uint32_t) { put16(b, r + 3, 300); }},
      {"unknown page type", [](std::string& b, size_t r, uint32_t, uint32_t, uint32_t) { b[r] = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = tree.bytes;
    c.forge(bytes, root, pointer, tree.root, pages);
    write_bytes(file.path, bytes);
    EXPECT_EQ(reader_rows(file.path, tree.root, 2).code, ErrorCode::corrupted);
  }
  // A leaf entered twice through two interior cells is a cycle as well.
  std::string bytes = tree.bytes;
  // The right-most child now names the first leaf. No page is its own ancestor here, so a check of
  // the path from the root would not notice it, and the rows of that leaf would come out twice.
  put32(bytes, root + 8, tree.first_child);
  write_bytes(file.path, bytes);
  EXPECT_EQ(reader_rows(file.path, tree.root, 2).code, ErrorCode::corrupted);
  // Valid page numbers go from 1 to the page count, so one past the end and zero are both refused.
  EXPECT_EQ(reader_rows(file.path, pages + 1, 2).code, ErrorCode::corrupted);
  EXPECT_EQ(reader_rows(file.path, 0, 2).code, ErrorCode::corrupted);
}

TEST(SqliteReader, OverflowChainForgeries) {
  TempPath file("chains");
  {
    SqliteFileDb db(file.path);
    db.exec("PRAGMA page_size = 512");
    db.exec("CREATE TABLE t (b)");
    db.exec("INSERT INTO t VALUES (randomblob(5000))");
  }
  const std::string good = read_bytes(file.path);
  const uint32_t root = library_root_page(file.path, "t");
  const size_t leaf = (root - 1) * 512;
  // Type 13 is a leaf table page: the single row keeps the table on its root, whose 8-byte header
  // is followed directly by the cell pointer read below.
  ASSERT_EQ(static_cast<uint8_t>(good[leaf]), 13);
  const uint32_t cell = (static_cast<uint8_t>(good[leaf + 8]) << 8) | static_cast<uint8_t>(good[leaf + 9]);
  // 5000 bytes of payload (plus its record header) spill: the local part is
  // followed by the first overflow page number.
  const uint64_t u = 512, m = ((u - 12) * 32 / 255) - 23;
  uint64_t size = 0, row_id = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(good.data()) + leaf + cell;
  // A cell starts with two varints, the payload size and the row id, and the payload follows them.
  const uint32_t a = sqlite_read_varint(p, 9, &size);
  const uint32_t b = sqlite_read_varint(p + a, 9, &row_id);
  // The payload is 5003 bytes, a 3-byte record header and the blob, and m is 39, so k = 39 + 4964
  // % 508 = 431 bytes stay on the leaf. The remaining 4572 fill nine overflow pages of 508 bytes.
  uint64_t k = m + ((size - m) % (u - 4));
  // A result above the 477 bytes a leaf may keep falls back to the minimum m. Here 431 stays as it
  // is.
  if (k > u - 35) k = m;
  const size_t first_at = leaf + cell + a + b + k;
  uint32_t first = 0;
  for (int i = 0; i < 4; ++i) first = (first << 8) | static_cast<uint8_t>(good[first_at + i]);
  ASSERT_GT(first, 1u);
  const size_t first_page = (first - 1) * 512;
  std::string bytes;

  bytes = good;  // the first overflow page points to itself
  // An overflow page begins with the number of the next one. A reader that stopped by length alone
  // would take the same 508 bytes nine times and return a wrong blob, so the repeat itself has to
  // be refused.
  put32(bytes, first_page, first);
  write_bytes(file.path, bytes);
  EXPECT_EQ(reader_rows(file.path, root, 1).code, ErrorCode::corrupted);

  bytes = good;  // the chain ends early
  // Zero marks the last page of a chain, but 508 of the 4572 spilled bytes have been read by then.
  put32(bytes, first_page, 0);
  write_bytes(file.path, bytes);
  EXPECT_EQ(reader_rows(file.path, root, 1).code, ErrorCode::corrupted);

  bytes = good;  // a next page past the end
  put32(bytes, first_page, 100000);
  write_bytes(file.path, bytes);
  EXPECT_EQ(reader_rows(file.path, root, 1).code, ErrorCode::corrupted);

  bytes = good;  // a payload size far beyond what the file holds
  // The set high bits make the size varint run on into the record header, whose first byte is 3.
  // The four bytes ff ff ff 03 give 268435331 bytes, in a file of a few kilobytes.
  bytes[leaf + cell] = static_cast<char>(0xff);
  bytes[leaf + cell + 1] = static_cast<char>(0xff);
  bytes[leaf + cell + 2] = static_cast<char>(0xff);
  write_bytes(file.path, bytes);
  EXPECT_EQ(reader_rows(file.path, root, 1).code, ErrorCode::corrupted);

  write_bytes(file.path, good);
  // The intact file is read once more, so the refusals above come from the forged bytes and not
  // from the chain itself.
  EXPECT_EQ(reader_rows(file.path, root, 1).rows, library_rows(file.path, "t"));
}

#endif

// This test needs no database file and stands outside the sqlite3 condition, so it also runs in a
// build without that library.
TEST(SqliteReader, Varints) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t used;
    uint64_t value;
  };
  // Each byte gives seven bits, high group first, and its top bit says that another follows: 81 00
  // is 1 * 128 + 0. A ninth byte gives all eight bits, since 8 * 7 + 8 = 64. Leading zero groups
  // are accepted, as in the nine bytes that make 1.
  const Case cases[] = {
      {{0x00}, 1, 0},
      {{0x7f}, 1, 127},
      {{0x81, 0x00}, 2, 128},
      {{0xff, 0x7f}, 2, 16383},
      {{0x81, 0x80, 0x00}, 3, 16384},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 9, UINT64_MAX},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 9, 1},
      {{0x81}, 0, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    // The second argument is the number of bytes that may be read. When they end before the varint
    // does, or there are none, the result is 0 bytes used, and the value is then not looked at.
    EXPECT_EQ(sqlite_read_varint(c.bytes.data(), c.bytes.size(), &v), c.used);
    if (c.used != 0) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
}  // namespace zeq::testing
