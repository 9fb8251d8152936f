// Index marks: validation messages in their order of checks, the rows that
// apply writes, the preview lines and counts, reads, and the upkeep of
// table drops, renames, copies and column renames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "handle/handle_open.h"
#include "handle/transactions.h"
#include "mutation/index_marks.h"
#include "mutation/rename_in_text.h"
#include "mutation_support.h"

namespace zeq {
namespace {

using mutationtest::last_message;
using mutationtest::parse;
using mutationtest::ScratchDatabase;
using mutationtest::ScratchDir;

// Statement text is parsed and handed to the index mark functions on a scratch database, and the
// marks are then read back to compare keys, modes and notes. Apply changes the stored marks, while
// the preview describes the same statement line by line and counts the changes. Both take a parsed
// statement, so each helper first insists that the parse succeeded. The upkeep functions for
// renames, copies and drops work on the stored marks directly, with no statement. Later tests
// cover renaming inside expression text, which needs no database, and rollback and reopening
// through a real handle.
struct MarksFixture : ::testing::Test {
  ScratchDatabase s;
  void SetUp() override {
    // The columns give the checks a case for each group they tell apart: name and sku take text
    // words, id, born and qty have an order, place takes only geo-point, flag and pic take no
    // mark, and owner_link holds no value in its row.
    ASSERT_NE(dbtest::add_table(s.d(), "t",
                                {{"id", 1},
                                 {"name", 4},
                                 {"born", 8},
                                 {"flag", 3},
                                 {"place", 13},
                                 {"qty", 1},
                                 {"sku", 6},
                                 {"pic", 14},
                                 {"owner_link", 0}}),
              0);
    // A second table, so that replacing the marks of t can be shown to leave those of another
    // table alone.
    ASSERT_NE(dbtest::add_table(s.d(), "u", {{"a", 1}, {"b", 4}}), 0);
  }
  Database& db() { return s.d(); }
  // Mode 1 adds or changes the listed keys, mode 2 drops them, and mode 0 makes the list the
  // table's whole set of marks. The last error is cleared after the parse, so a message found
  // afterwards comes from the apply.
  Status apply(const std::string& text, uint8_t mode) {
    auto p = parse(text);
    EXPECT_EQ(p->code, ErrorCode::none) << text;
    clear_thread_last_error();
    return index_marks_apply(db(), p->ddl().name, p->ddl(), mode);
  }
  // Reads in two passes: a null buffer with capacity 0 yields only the count, then a buffer of
  // that size is filled. The second count must agree, or the vector would hold entries that were
  // never written.
  std::vector<IndexMark> marks(const char* table) {
    uint32_t count = 0;
    EXPECT_TRUE(index_marks_read(db(), table, nullptr, 0, &count).ok());
    std::vector<IndexMark> out(count);
    uint32_t again = 0;
    EXPECT_TRUE(index_marks_read(db(), table, out.data(), count, &again).ok());
    EXPECT_EQ(again, count);
    return out;
  }
  // Returns the text up to its terminator. With capacity 0 it passes a null buffer and returns an
  // empty string, so only the count tells anything.
  std::string preview(const std::string& text, uint32_t* count, uint32_t capacity = 4096) {
    auto p = parse(text);
    EXPECT_EQ(p->code, ErrorCode::none) << text;
    // Filled with a non-zero byte, so that a missing terminator shows up as trailing 0x7f
    // characters in the returned string rather than passing unnoticed.
    std::string buffer(capacity, '\x7f');
    Status st = index_preview_plan(db(), p->ddl(), capacity ? buffer.data() : nullptr, capacity, count);
    EXPECT_TRUE(st.ok()) << text << " " << static_cast<int>(st.code);
    return capacity ? std::string(buffer.c_str()) : std::string();
  }
};

TEST_F(MarksFixture, ValidationMessagesInOrder) {
  struct Case {
    const char* statement;
    ErrorCode code;
    const char* message;
  };
  // Names match without regard to case, but the messages spell them differently: a column repeated
  // inside a tuple is quoted as the statement wrote it (NAME), while a key repeated in the list is
  // quoted in its stored form (name). The missing table gives a code and no message.
  const Case cases[] = {
      {"index/create t [nope: equal]", ErrorCode::column_not_found, "index: the table t has no column nope"},
      {"index/create t [[name NAME]: equal]", ErrorCode::malformed_input, "index: the tuple names NAME twice"},
      {"index/create t [name: similar]", ErrorCode::unsupported,
       "index: the word similar is reserved \xE2\x80\x94 it comes with its operator; today a mark carries equal, "
       "range, contains, fuzzy or geo-point"},
      {"index/create t [name: terms vector]", ErrorCode::unsupported,
       "index: the word terms is reserved \xE2\x80\x94 it comes with its operator; today a mark carries equal, range, "
       "contains, fuzzy or geo-point"},
      {"index/create t [[name flag]: equal]", ErrorCode::type_mismatch,
       "index: a tuple holds columns with an order (number, text, date, time, datetime); flag is not one"},
      {"index/create t [[name born]: contains]", ErrorCode::type_mismatch,
       "index: a tuple is searched by equal or range"},
      {"index/create t [exact(qty): equal]", ErrorCode::type_mismatch,
       "index: exact(\xE2\x80\xA6) takes a text column; qty is not one"},
      {"index/drop t [exact(qty)]", ErrorCode::type_mismatch,
       "index: exact(\xE2\x80\xA6) takes a text column; qty is not one"},
      {"index/create t [owner_link: equal]", ErrorCode::type_mismatch,
       "index: owner_link is a link \xE2\x80\x94 it holds no value in the row; a link is followed, not indexed"},
      {"index/create t [flag: equal]", ErrorCode::type_mismatch,
       "index: flag cannot be marked (a bool or blob column has no index mark)"},
      {"index/create t [pic: equal]", ErrorCode::type_mismatch,
       "index: pic cannot be marked (a bool or blob column has no index mark)"},
      {"index/create t [born: contains]", ErrorCode::type_mismatch,
       "index: contains is not a word for born (a value with an order: equal, range)"},
      {"index/create t [name: geo-point]", ErrorCode::type_mismatch,
       "index: geo-point is not a word for name (text: equal, range, contains, fuzzy)"},
      {"index/create t [place: equal]", ErrorCode::type_mismatch,
       "index: equal is not a word for place (geo-point: geo-point)"},
      {"index/create t [name: equal NAME: range]", ErrorCode::malformed_input,
       "index: the key name stands twice in the list"},
      {"index/create missing [a: equal]", ErrorCode::table_not_found, ""},
  };
  // Each statement goes through the check alone and then through apply; both must refuse it with
  // the same code and the same message, so a caller may check first without getting a different
  // answer later.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    auto p = parse(c.statement);
    ASSERT_EQ(p->code, ErrorCode::none);
    clear_thread_last_error();
    EXPECT_EQ(index_statement_check(db(), p->ddl()).code, c.code);
    EXPECT_EQ(last_message(), c.message);
    // Cleared again between the two calls, otherwise apply would pass with the message that the
    // check left behind. The last case, which expects an empty message, depends on this too.
    clear_thread_last_error();
    const uint8_t mode = p->ddl().op == static_cast<uint8_t>(DdlOp::index_drop) ? 2 : 1;
    EXPECT_EQ(index_marks_apply(db(), p->ddl().name, p->ddl(), mode).code, c.code);
    EXPECT_EQ(last_message(), c.message);
  }
  // Nothing was written by any refusal.
  EXPECT_TRUE(marks("t").empty());
  // Marks only for ordinary tables: a system or junction table is not found.
  auto any = parse("index/create t [name: equal]");
  // This mark is written for real, which brings _indexes into being, so the refusal of that name
  // below is about the kind of table and not about its absence.
  ASSERT_TRUE(index_marks_apply(db(), "t", any->ddl(), 1).ok());
  ASSERT_TRUE(schema_add_junction_table(&db().schema, 1, 8, "_jct_1_8").status.ok());
  // The statement itself names t, yet the result follows the table name passed as an argument.
  EXPECT_EQ(index_marks_apply(db(), "_indexes", any->ddl(), 1).code, ErrorCode::table_not_found);
  EXPECT_EQ(index_marks_apply(db(), "_jct_1_8", any->ddl(), 1).code, ErrorCode::table_not_found);
  // Without words (index/drop) the type rules beyond exact do not apply.
  auto drop = parse("index/drop t [flag owner_link]");
  EXPECT_TRUE(index_statement_check(db(), drop->ddl()).ok());
}

// The parser accepts the note and apply refuses it. The line break only ends the note, so the tab
// between a and b is the character that causes the refusal.
TEST_F(MarksFixture, ControlCharactersInANoteAreRefused) {
  auto p = parse("index/create t [name: equal ; a\tb\n]");
  ASSERT_EQ(p->code, ErrorCode::none);
  // Makes sure the parser attached the note to the key; without it the refusal below would be
  // testing nothing.
  ASSERT_NE(p->ddl().index_keys[0].note.text, nullptr);
  clear_thread_last_error();
  EXPECT_EQ(index_marks_apply(db(), "t", p->ddl(), 1).code, ErrorCode::invalid_value);
  EXPECT_EQ(last_message(),
            "comment: a comment, tag or note holds no control characters (line breaks, tabs) - write it on one line");
}

// Follows one set of marks through its life, with a preview before most steps. Only add, change
// and drop lines count as changes; a line starting with "same" is printed but not counted.
TEST_F(MarksFixture, CreateChangeDropAndPreview) {
  // Starts at a value no preview here returns, so the expected 0 must really have been written.
  uint32_t count = 99;
  // The id mark alone never creates _indexes.
  EXPECT_EQ(preview("index/create t [id: equal]", &count), "same id (the catalog answers for id)\n");
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(apply("index/create t [ID: equal]", 1).ok());
  EXPECT_EQ(schema_table_by_name(db().schema, "_indexes"), nullptr);
  EXPECT_EQ(preview("index/create t [NAME: equal range [born qty]: range]", &count),
            "add name: equal range\nadd born qty: range\n");
  EXPECT_EQ(count, 2u);
  // A note runs from the semicolon to the end of its line, which is why the line break stands
  // before the tuple. Keys are stored in lower case, and a tuple as its column names joined by
  // single spaces: NAME becomes "name", [born qty] becomes "born qty".
  ASSERT_TRUE(apply("index/create t [NAME: equal range ; first\n [born qty]: range exact(sku): equal]", 1).ok());
  std::vector<IndexMark> m = marks("t");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_STREQ(m[0].table_name, "t");
  EXPECT_STREQ(m[0].key, "name");
  EXPECT_STREQ(m[0].search_modes, "equal range");
  EXPECT_STREQ(m[0].note, "first");
  EXPECT_STREQ(m[1].key, "born qty");
  EXPECT_STREQ(m[2].key, "exact(sku)");
  EXPECT_EQ(preview("index/create t [name: equal range]", &count), "same name (already marked equal range)\n");
  EXPECT_EQ(count, 0u);
  // The new words replace the old ones and are not merged with them: "equal range" given only
  // range becomes "range". The key sku is an addition although exact(sku) is marked, because the
  // two are separate keys.
  EXPECT_EQ(preview("index/create t [name: range sku: fuzzy]", &count),
            "change name: equal range -> range\nadd sku: fuzzy\n");
  EXPECT_EQ(count, 2u);
  // A rewrite keeps the row and clears the note the statement does not give.
  ASSERT_TRUE(apply("index/create t [name: range]", 1).ok());
  m = marks("t");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_STREQ(m[0].search_modes, "range");
  EXPECT_STREQ(m[0].note, "");
  // Dropping a key that has no mark is no error: qty gets a "same" line, adds nothing to the count
  // of 1, and the apply that follows succeeds.
  EXPECT_EQ(preview("index/drop t [name qty]", &count), "drop name (range)\nsame qty (no mark)\n");
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(apply("index/drop t [name qty]", 2).ok());
  m = marks("t");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_STREQ(m[0].key, "born qty");
  char modes[64];
  // The table is found as T as well as t.
  ASSERT_TRUE(index_mark_modes_text(db(), "T", "exact(sku)", modes, sizeof modes).ok());
  EXPECT_STREQ(modes, "equal");
  // With 3 bytes the text is cut to two characters and a terminator, "eq", and the status is still
  // ok. A caller that needs the whole text must bring enough room, since the cut is not reported.
  ASSERT_TRUE(index_mark_modes_text(db(), "t", "exact(sku)", modes, 3).ok());
  EXPECT_STREQ(modes, "eq");
  // A key without a mark reads as empty text with an ok status; only an unknown table is an error.
  ASSERT_TRUE(index_mark_modes_text(db(), "t", "name", modes, sizeof modes).ok());
  EXPECT_STREQ(modes, "");
  EXPECT_EQ(index_mark_modes_text(db(), "nope", "name", modes, sizeof modes).code, ErrorCode::table_not_found);
}

TEST_F(MarksFixture, ReplaceSectionAndSmallPreviewBuffers) {
  ASSERT_TRUE(apply("index/create t [name: equal qty: range]", 1).ok());
  ASSERT_TRUE(apply("index/create u [a: equal]", 1).ok());
  // An index section replaces the table's marks; an empty one clears them.
  auto section = parse("table/extend t [index [born: range]]");
  ASSERT_EQ(section->code, ErrorCode::none);
  // Mode 0 drops name and qty, which the section does not list, and leaves born as the only mark.
  ASSERT_TRUE(index_marks_apply(db(), "t", section->ddl(), 0).ok());
  std::vector<IndexMark> m = marks("t");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_STREQ(m[0].key, "born");
  auto empty = parse("table/extend t [index []]");
  ASSERT_EQ(empty->code, ErrorCode::none);
  ASSERT_TRUE(index_marks_apply(db(), "t", empty->ddl(), 0).ok());
  EXPECT_TRUE(marks("t").empty());
  EXPECT_EQ(marks("u").size(), 1u);
  uint32_t all = 0;
  // A null table name reads the marks of all tables; the one left belongs to u.
  ASSERT_TRUE(index_marks_read(db(), nullptr, nullptr, 0, &all).ok());
  EXPECT_EQ(all, 1u);
  // A buffer too small for the second line: the first line whole, the count complete.
  uint32_t count = 0;
  // The first line takes 16 bytes with its line break, so 20 bytes leave room for "add" and the
  // terminator.
  EXPECT_EQ(preview("index/create t [name: equal qty: range]", &count, 20), "add name: equal\nadd");
  EXPECT_EQ(count, 2u);
  // Even the first line may be cut: 8 bytes hold seven characters and the terminator.
  EXPECT_EQ(preview("index/create t [name: equal qty: range]", &count, 8), "add nam");
  EXPECT_EQ(count, 2u);
  preview("index/create t [name: equal qty: range]", &count, 0);
  EXPECT_EQ(count, 2u);
}

TEST_F(MarksFixture, UpkeepOfRenamesDropsAndCopies) {
  ASSERT_TRUE(apply("index/create t [exact(sku): equal name: fuzzy [sku qty]: equal]", 1).ok());
  // This table has no qty column, yet the copy below brings the key "sku qty" over: copying moves
  // key text and does not check it against the target's columns.
  ASSERT_TRUE(dbtest::add_table(db(), "t2", {{"sku", 6}, {"name", 4}}) != 0);
  ASSERT_TRUE(apply("index/create t2 [name: equal]", 1).ok());
  // Copy keeps the target's own mark on the same key.
  ASSERT_TRUE(index_marks_copy_table(db(), "t", "t2").ok());
  std::vector<IndexMark> m = marks("t2");
  // One mark of its own and two copied ones. The target's name mark comes first and keeps equal,
  // where the source has fuzzy; the others follow in the source's order.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_STREQ(m[0].key, "name");
  EXPECT_STREQ(m[0].search_modes, "equal");
  EXPECT_STREQ(m[1].key, "exact(sku)");
  EXPECT_STREQ(m[2].key, "sku qty");
  EXPECT_EQ(copy_index_marks(db(), "t", "nope").code, ErrorCode::table_not_found);
  // A column rename rewrites whole words of the keys of that table only.
  ASSERT_TRUE(index_marks_rename_column(db(), "T", "SKU", "Code").ok());
  m = marks("t");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_STREQ(m[0].key, "exact(code)");
  EXPECT_STREQ(m[1].key, "name");
  EXPECT_STREQ(m[2].key, "code qty");
  EXPECT_STREQ(marks("t2")[1].key, "exact(sku)");
  const std::string long_name(64, 'x');
  EXPECT_EQ(index_marks_rename_column(db(), "t", "name", long_name.c_str()).code, ErrorCode::none);
  // A table rename moves the rows; the rows of other tables stay.
  ASSERT_TRUE(index_marks_rename_table(db(), "t", "Renamed").ok());
  uint32_t count = 0;
  ASSERT_TRUE(index_marks_read(db(), nullptr, nullptr, 0, &count).ok());
  // Three marks from the renamed table and three from t2; their rows keep their places, so t2
  // starts at index 3.
  EXPECT_EQ(count, 6u);
  std::vector<IndexMark> all(count);
  ASSERT_TRUE(index_marks_read(db(), nullptr, all.data(), count, &count).ok());
  EXPECT_STREQ(all[0].table_name, "renamed");
  EXPECT_STREQ(all[3].table_name, "t2");
  // Dropping a table deletes exactly its rows.
  ASSERT_TRUE(index_marks_drop_table(db(), "t2").ok());
  EXPECT_TRUE(marks("t2").empty());
  // A table without marks, even one that does not exist, drops nothing and succeeds.
  EXPECT_TRUE(index_marks_drop_table(db(), "no_such_table").ok());
}

// Replaces the four one-letter names in turn with 64-byte names. The key grows from 7 bytes to 70,
// 133 and 196, and the fourth rename would make it 4 * 64 + 3 = 259, over the limit of 255.
TEST_F(MarksFixture, RenamedKeyTooLong) {
  ASSERT_NE(dbtest::add_table(db(), "w", {{"a", 4}, {"b", 4}, {"c", 4}, {"d", 4}}), 0);
  ASSERT_TRUE(apply("index/create w [[a b c d]: equal]", 1).ok());
  const std::string long_name(64, 'y');
  std::string renamed = long_name + " b c d";
  ASSERT_TRUE(index_marks_rename_column(db(), "w", "a", long_name.c_str()).ok());
  EXPECT_STREQ(marks("w")[0].key, renamed.c_str());
  ASSERT_TRUE(index_marks_rename_column(db(), "w", "b", long_name.c_str()).ok());
  ASSERT_TRUE(index_marks_rename_column(db(), "w", "c", long_name.c_str()).ok());
  clear_thread_last_error();
  EXPECT_EQ(index_marks_rename_column(db(), "w", "d", long_name.c_str()).code, ErrorCode::malformed_input);
  EXPECT_EQ(last_message(), "index: the renamed key is longer than 255 bytes");
}

// A null result means that nothing was replaced, so a caller can tell an unchanged text from a new
// one without comparing them.
TEST(RenameColumnInText, WholeWordsOnly) {
  struct Case {
    const char* text;
    const char* expected;  // null: no new text
  };
  // Matching ignores case and takes whole words only, so totals stays. A name directly followed by
  // "(" or "." is left alone, as is anything inside quotes or after a semicolon; a name inside the
  // parentheses of exact(...) is replaced.
  const Case cases[] = {
      {"total > 3 and totals < 2", "amount > 3 and totals < 2"},
      {"TOTAL + Total", "amount + amount"},
      {"total(x) + total.y", nullptr},
      {"\"total\" = name ; total", nullptr},
      {"exact(total)", "exact(amount)"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RenamedText r = rename_column_in_text(c.text, static_cast<uint32_t>(std::strlen(c.text)), "total", "amount");
    ASSERT_TRUE(r.status.ok());
    if (c.expected == nullptr) {
      EXPECT_EQ(r.text, nullptr);
    } else {
      ASSERT_NE(r.text, nullptr);
      // Compared by the returned length, so the check does not lean on a terminator.
      EXPECT_EQ(std::string(r.text, r.length), c.expected);
    }
    // The caller owns the returned text. This also runs for the cases that return null.
    mem_free(r.text);
  }
}

// The rows a failing statement wrote go with its transaction's rollback.
TEST(IndexMarksTxn, RollbackTakesTheRowsBack) {
  ScratchDir dir;
  const std::string path = dir.file("m.zeq");
  DatabaseHandle* h = create_impl(path.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(begin_txn(h), 0);
  ASSERT_NE(dbtest::add_table(h->database, "t", {{"a", 4}, {"b", 4}}), 0);
  // The table is added below the statement level, so the test sets this mark itself before the
  // commit. That commit puts the table outside the transaction rolled back later, which then
  // undoes index marks and not the table.
  h->write.schema_changed = 1;
  ASSERT_EQ(commit_handle(h), 0);
  ASSERT_EQ(begin_txn(h), 0);
  auto ok = parse("index/create t [a: equal]");
  ASSERT_TRUE(index_marks_apply(h->database, "t", ok->ddl(), 1).ok());
  // Key b is valid and nope is not, and the statement fails. The earlier mark on a succeeded in
  // the same transaction, so it is the row that the rollback has to remove.
  auto bad = parse("index/create t [b: equal nope: range]");
  EXPECT_EQ(index_marks_apply(h->database, "t", bad->ddl(), 1).code, ErrorCode::column_not_found);
  ASSERT_EQ(rollback_txn(h, 0), 0);
  // A value other than 0, so the read must write its result.
  uint32_t count = 7;
  ASSERT_TRUE(index_marks_read(h->database, "t", nullptr, 0, &count).ok());
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(begin_txn(h), 0);
  // The same parsed statement works again after the rollback, and this time it is committed.
  ASSERT_TRUE(index_marks_apply(h->database, "t", ok->ddl(), 1).ok());
  h->write.schema_changed = 1;
  ASSERT_EQ(commit_handle(h), 0);
  close_impl(h);
  // Opening the file again shows that the mark comes from what the commit stored, not from the
  // closed handle's memory.
  h = open_impl(path.c_str());
  ASSERT_NE(h, nullptr);
  char modes[64];
  ASSERT_TRUE(index_mark_modes_text(h->database, "t", "a", modes, sizeof modes).ok());
  EXPECT_STREQ(modes, "equal");
  close_impl(h);
}

}  // namespace
}  // namespace zeq
