// The links and unique-group exports through the C interface, in and out of
// a batch: pairs added (duplicates, max-links, missing rows), listed,
// removed, rolled back and read after a reopen; a link fill by key and
// table/fill; the unique group set, read and cleared; the views scanned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/statement_worker.h"
#include "handle/handle.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// With out null the worker gets a null buffer, capacity 0 and a last argument of 0; with out set
// it gets 4096 bytes and a 1. The result is handed back unchanged, so callers can compare it with
// a count or a negative code.
int32_t run(ZeqDb* db, const std::string& text, std::string* out = nullptr) {
  std::string buffer(out != nullptr ? 4096 : 0, '\0');
  const int32_t r = dsl_exec_worker(reinterpret_cast<DatabaseHandle*>(db), text.data(),
                                    static_cast<int32_t>(text.size()), out != nullptr ? buffer.data() : nullptr,
                                    out != nullptr ? 4096 : 0, out != nullptr ? 1 : 0);
  // Assigning through c_str() stops at the first NUL, so the unused zero bytes of the buffer do
  // not end up in out.
  if (out != nullptr) *out = buffer.c_str();
  return r;
}

// Fills columns 0 and 1 by position, so it suits only tables whose first two columns are text, as
// tag [label key] and people [name tkey] are. Callers compare the returned row number, which
// counts from 0, with the order of insertion.
int64_t add_row(ZeqDb* db, const char* table, const char* name, const char* key) {
  EXPECT_EQ(zeq_row_create(db, table), 0);
  EXPECT_EQ(zeq_set_text(db, 0, name), 0);
  EXPECT_EQ(zeq_set_text(db, 1, key), 0);
  return zeq_insert_row(db);
}

// Five people and four tags with no pairs between them, so a test starts from empty link columns.
// Every tkey equals the key of one tag, while the tags green and gray match nobody.
struct LinkDb {
  // Members are initialised in the order they are declared: path needs dir, and db needs path. The
  // destructor closes db before dir goes away.
  ScratchDir dir;
  std::string path = dir.file("links.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  // The checks are EXPECT, not ASSERT, because a fatal gtest assertion returns from its function
  // and cannot be used in a constructor.
  LinkDb() {
    EXPECT_NE(db, nullptr);
    EXPECT_EQ(run(db, "table/create tag [label: text key: text]"), 0) << zeq_last_error_message(db);
    // Both link columns reach tag, but only friend_link has a cap. That gives the tests one column
    // that can fill up and one declared without max-links.
    EXPECT_EQ(run(db,
                  "table/create people [name: text tkey: text friend_link: link tag [max-links: 2] "
                  "tag_link: link tag]"),
              0)
        << zeq_last_error_message(db);
    // Rows 0, 2 and 4 get "red", rows 1 and 3 "blue". Checking the result against i pins the row
    // numbers, which the tests use as link sources.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(add_row(db, "people", ("p" + std::to_string(i)).c_str(), i % 2 == 0 ? "red" : "blue"), i);
    }
    // The tag row numbers matter as well: a fill by key has to link red people to row 0 and blue
    // people to row 1.
    EXPECT_EQ(add_row(db, "tag", "Red", "red"), 0);
    EXPECT_EQ(add_row(db, "tag", "Blue", "blue"), 1);
    EXPECT_EQ(add_row(db, "tag", "Green", "green"), 2);
    EXPECT_EQ(add_row(db, "tag", "Gray", "gray"), 3);
  }
  ~LinkDb() { zeq_close(db); }
  // Closing first means that what is read next comes from the file and not from the old handle's
  // memory. db is replaced, so the destructor closes the new handle.
  void reopen() {
    zeq_close(db);
    db = zeq_open(path.c_str());
  }
  // Room for 16 targets is more than the tests here need. A negative code fails the expectation
  // and yields an empty vector, because a negative n must not be used as the length of the range.
  std::vector<uint64_t> links(const char* column, int64_t source) {
    uint64_t ids[16];
    const int32_t n = zeq_get_links(db, "people", column, source, ids, 16);
    EXPECT_GE(n, 0) << zeq_last_error_message(db);
    return std::vector<uint64_t>(ids, ids + (n > 0 ? n : 0));
  }
};

// No batch is opened here, so each add or remove has to commit by itself; the reopen near the end
// checks that.
TEST(LinksApi, AddListRemove) {
  LinkDb d;
  struct Step {
    int64_t source, target;
    const char* table;
    const char* column;
    int32_t result;
  } adds[] = {
      {0, 1, "people", "friend_link", 0},       {0, 1, "people", "friend_link", -10003},
      {0, 2, "People", "FRIEND_LINK", 0},       {0, 3, "people", "friend_link", -10004},
      {1, 99, "people", "friend_link", -10002}, {-1, 1, "people", "friend_link", -10001},
      {1, -1, "people", "friend_link", -10001}, {1, 0, "people", "name", -10002},
      {1, 0, "nosuch", "friend_link", -11301},  {1, 0, "people", "nosuch", -11302},
      {99, 0, "people", "friend_link", -10002}, {4, 1, "people", "tag_link", 0},
  };
  // The steps share one database and their order counts. 0->1 is a duplicate (-10003) only because
  // the step before added it, and 0->3 breaks the limit (-10004) because targets 1 and 2 already
  // fill the two places. Names match in any letter case. A negative id gives -10001; row 99 and
  // the text column "name" both give -10002.
  for (const Step& s : adds) {
    EXPECT_EQ(zeq_add_link(d.db, s.table, s.column, s.source, s.target), s.result)
        << s.source << "->" << s.target << " " << s.column << ": " << zeq_last_error_message(d.db);
  }
  EXPECT_EQ(zeq_add_link(d.db, nullptr, "friend_link", 0, 1), -10001);
  uint64_t one[1];
  // Row 0 has two targets and the array one place: the call answers a code, not a shortened list.
  EXPECT_EQ(zeq_get_links(d.db, "people", "friend_link", 0, one, 1), -10009);
  // Only the two accepted pairs are there; the refused steps for row 0 left nothing behind.
  EXPECT_EQ(d.links("friend_link", 0), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(d.links("friend_link", 3).empty());
  EXPECT_EQ(zeq_get_links(d.db, "people", "friend_link", 0, nullptr, -1), -10001);
  uint16_t max = 0;
  EXPECT_EQ(zeq_get_link_max_count(d.db, "people", "friend_link", &max), 0);
  EXPECT_EQ(max, 2);
  // A link column declared without max-links reports 0.
  EXPECT_EQ(zeq_get_link_max_count(d.db, "people", "tag_link", &max), 0);
  EXPECT_EQ(max, 0);
  // A column that is no link answers -10001 here, whereas zeq_add_link answers -10002 for the same
  // column.
  EXPECT_EQ(zeq_get_link_max_count(d.db, "people", "name", &max), -10001);

  EXPECT_EQ(zeq_remove_link(d.db, "people", "friend_link", 0, 1), 0);
  // Removing a pair that is already gone is an error, so a caller cannot repeat a remove and
  // expect 0.
  EXPECT_EQ(zeq_remove_link(d.db, "people", "friend_link", 0, 1), -10002);
  d.reopen();
  EXPECT_EQ(d.links("friend_link", 0), (std::vector<uint64_t>{2})) << "each write was committed";
  EXPECT_EQ(d.links("tag_link", 4), (std::vector<uint64_t>{1}));
}

// The same pair is added twice, first rolled back and then committed. The second add answers 0 and
// not the duplicate code -10003, so the rollback really took the first one away.
TEST(LinksApi, InsideABatch) {
  LinkDb d;
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  EXPECT_EQ(zeq_add_link(d.db, "people", "friend_link", 1, 0), 0);
  EXPECT_EQ(d.links("friend_link", 1), (std::vector<uint64_t>{0})) << "the batch sees its own pair";
  EXPECT_EQ(zeq_rollback(d.db), 0);
  EXPECT_TRUE(d.links("friend_link", 1).empty());
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  EXPECT_EQ(zeq_add_link(d.db, "people", "friend_link", 1, 0), 0);
  EXPECT_EQ(zeq_commit(d.db), 0);
  d.reopen();
  EXPECT_EQ(d.links("friend_link", 1), (std::vector<uint64_t>{0}));
}

TEST(LinksApi, FillByKey) {
  LinkDb d;
  ZeqLinkFillSummary summary{};
  // The argument before the summary holds the mode: 0 writes, 1 is a dry run, and 4 is refused.
  EXPECT_EQ(zeq_link_fill(d.db, "people", "tag_link", "tkey", "key", 4, &summary), -10001);
  ASSERT_EQ(zeq_batch_begin(d.db), 0);
  // A writing fill is refused while a batch is open, but the batch stays usable: the dry run on
  // the next line still works in it.
  EXPECT_EQ(zeq_link_fill(d.db, "people", "tag_link", "tkey", "key", 0, &summary), -10001);
  EXPECT_EQ(zeq_link_fill(d.db, "people", "tag_link", "tkey", "key", 1, &summary), 0) << "a dry run is allowed";
  EXPECT_EQ(summary.matched, 5);
  // The batch has to end before the writing fill below, which would otherwise be refused as above.
  EXPECT_EQ(zeq_rollback(d.db), 0);
  EXPECT_TRUE(d.links("tag_link", 0).empty()) << "a dry run writes nothing";
  ASSERT_EQ(zeq_link_fill(d.db, "people", "tag_link", "tkey", "key", 0, &summary), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(summary.scanned, 5);
  // All five match: rows 0, 2 and 4 through "red", rows 1 and 3 through "blue".
  EXPECT_EQ(summary.matched, 5);
  d.reopen();
  EXPECT_EQ(d.links("tag_link", 0), (std::vector<uint64_t>{0}));
  EXPECT_EQ(d.links("tag_link", 1), (std::vector<uint64_t>{1}));
  // Without a buffer the summary goes to standard output; the result is the matched count.
  EXPECT_EQ(run(d.db, "table/fill people.tag_link [by: tkey = key clear]"), 5) << zeq_last_error_message(d.db);
  EXPECT_EQ(run(d.db, "table/fill people.nosuch_link [by: tkey = key]"), -11302);
  // Row 2 was linked by the earlier fill too; after the fill with clear it still has exactly one
  // pair, to the red tag.
  EXPECT_EQ(d.links("tag_link", 2), (std::vector<uint64_t>{0}));
}

// A dry fill only reads, so a read-only handle runs it; a writing fill is
// refused there.
TEST(LinksApi, DryFillOnAReadOnlyHandle) {
  LinkDb d;
  // The writing handle is closed before the same file is opened read-only. Storing the new handle
  // in d.db lets the fixture close it.
  zeq_close(d.db);
  d.db = zeq_open_readonly(d.path.c_str());
  ASSERT_NE(d.db, nullptr);
  const std::string dry = "table/fill people.tag_link [by: tkey = key dry]";
  // The three entry points answer the same dry fill differently: zeq_dsl_exec gives the matched
  // count 5, zeq_ddl_exec gives 0, and zeq_dsl_exec_all gives 1 for this text of one statement.
  EXPECT_EQ(zeq_dsl_exec(d.db, dry.data(), static_cast<int32_t>(dry.size())), 5) << zeq_last_error_message(d.db);
  EXPECT_EQ(zeq_ddl_exec(d.db, dry.data(), static_cast<int32_t>(dry.size())), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(zeq_dsl_exec_all(d.db, dry.data(), static_cast<int32_t>(dry.size())), 1) << zeq_last_error_message(d.db);
  ZeqLinkFillSummary summary{};
  EXPECT_EQ(zeq_link_fill(d.db, "people", "tag_link", "tkey", "key", 1, &summary), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(summary.matched, 5);
  EXPECT_TRUE(d.links("tag_link", 0).empty()) << "a dry run writes nothing";
  const std::string writing = "table/fill people.tag_link [by: tkey = key]";
  // Without the word dry, the same fill gets -20004 from every entry point, the direct call with
  // mode 0 included.
  EXPECT_EQ(zeq_dsl_exec(d.db, writing.data(), static_cast<int32_t>(writing.size())), -20004);
  EXPECT_EQ(zeq_ddl_exec(d.db, writing.data(), static_cast<int32_t>(writing.size())), -20004);
  EXPECT_EQ(zeq_dsl_exec_all(d.db, writing.data(), static_cast<int32_t>(writing.size())), -20004);
  EXPECT_EQ(zeq_link_fill(d.db, "people", "tag_link", "tkey", "key", 0, &summary), -20004);
  EXPECT_TRUE(d.links("tag_link", 0).empty());
}

TEST(LinksApi, UniqueGroup) {
  LinkDb d;
  // A null array with capacity 0 asks only for the number of columns in the group; 0 means the
  // table has none.
  EXPECT_EQ(zeq_get_unique_group(d.db, "people", nullptr, 0), 0);
  const char* dup[] = {"tkey"};
  // tkey alone cannot be unique: three rows hold "red" and two hold "blue". Together with name it
  // can, since p0 to p4 all differ.
  EXPECT_EQ(zeq_set_unique_group(d.db, "people", dup, 1), -10003) << "stored rows share a key";
  const char* cols[] = {"name", "tkey"};
  ASSERT_EQ(zeq_set_unique_group(d.db, "people", cols, 2), 0) << zeq_last_error_message(d.db);
  // Filled with -1 so that column position 0, a valid answer, can be told from an element never
  // written.
  int32_t out[4] = {-1, -1, -1, -1};
  // One place for a group of two columns is refused, though the null array with capacity 0 below
  // is answered with the count.
  EXPECT_EQ(zeq_get_unique_group(d.db, "people", out, 1), -10009);
  EXPECT_EQ(zeq_get_unique_group(d.db, "people", out, 4), 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 1);
  d.reopen();
  EXPECT_EQ(zeq_get_unique_group(d.db, "people", nullptr, 0), 2) << "the group was committed";
  EXPECT_EQ(zeq_clear_unique_group(d.db, "people"), 0);
  // Clearing a group that is already gone still answers 0, unlike removing a missing link.
  EXPECT_EQ(zeq_clear_unique_group(d.db, "people"), 0);
  EXPECT_EQ(zeq_get_unique_group(d.db, "people", nullptr, 0), 0);
  EXPECT_EQ(zeq_get_unique_group(d.db, "nosuch", nullptr, 0), -11301);
}

// Collects what on_view is given, as copies that can be compared after the scan has returned.
struct Seen {
  std::vector<std::string> names;
  std::vector<std::string> bases;
};

// The texts are copied by their lengths, so nothing here depends on a closing NUL. user must point
// at a Seen; a null base is recorded as "(none)".
void on_view(const char* name, uint32_t name_length, const char* base, uint32_t base_length, const char* body,
             uint32_t body_length, void* user) {
  auto* seen = static_cast<Seen*>(user);
  seen->names.emplace_back(name, name_length);
  seen->bases.emplace_back(base == nullptr ? "(none)" : std::string(base, base_length));
  EXPECT_GT(body_length, 0u);
  EXPECT_NE(body, nullptr);
}

TEST(LinksApi, ViewsScan) {
  LinkDb d;
  Seen seen;
  // With no views the scan answers 0. The same Seen serves every scan in this test, so the single
  // name found at the end also shows that the earlier calls added nothing.
  EXPECT_EQ(zeq_views_scan(d.db, &on_view, &seen), 0);
  EXPECT_EQ(zeq_views_scan(d.db, nullptr, &seen), -10001);
  ASSERT_EQ(run(d.db, "view/create view_all [from people]"), 0) << zeq_last_error_message(d.db);
  EXPECT_EQ(zeq_views_scan(d.db, &on_view, &seen), 1);
  EXPECT_EQ(seen.names, std::vector<std::string>({"view_all"}));
  EXPECT_EQ(seen.bases, std::vector<std::string>({"people"}));
}

}  // namespace
}  // namespace zeq

namespace zeq {
namespace {

// change writes link columns by the target rows' ids: one id replaces the
// row's pairs, a list keeps exactly the listed targets, none and an empty
// list remove them; refusals leave the pairs as they were.
TEST(ChangeLinks, ByIds) {
  ScratchDir dir;
  const std::string path = dir.file("change_links.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(run(db, "table/create color [id: number [autoincrement] label: text]"), 0) << zeq_last_error_message(db);
  ASSERT_EQ(run(db, "table/create item [name: text color_link: link color [max-links: 3]]"), 0)
      << zeq_last_error_message(db);
  // Ids and row numbers differ by one: the color in row i has id i + 1. Statements name ids while
  // zeq_get_links answers row numbers, so an id of 2 reads back as 1. Column 0, the autoincrement
  // id, is left unset.
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(zeq_row_create(db, "color"), 0);
    ASSERT_EQ(zeq_set_text(db, 1, ("c" + std::to_string(i + 1)).c_str()), 0);
    ASSERT_EQ(zeq_insert_row(db), i);  // id i + 1
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(zeq_row_create(db, "item"), 0);
    ASSERT_EQ(zeq_set_text(db, 0, ("i" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(zeq_insert_row(db), i);
  }
  auto links = [&](int64_t row) {
    uint64_t ids[16];
    const int32_t n = zeq_get_links(db, "item", "color_link", row, ids, 16);
    EXPECT_GE(n, 0);
    return std::vector<uint64_t>(ids, ids + (n > 0 ? n : 0));
  };
  EXPECT_EQ(run(db, "change item [color_link: 2] where [name = \"i0\"]"), 1) << zeq_last_error_message(db);
  EXPECT_EQ(links(0), (std::vector<uint64_t>{1}));
  // Ids 3 and 8 are rows 2 and 7. i0 loses its earlier pair to row 1, i1 gains its first pairs,
  // and the result counts the two changed items.
  EXPECT_EQ(run(db, "change item [color_link: [3 8]] where [name = \"i0\" or name = \"i1\"]"), 2)
      << zeq_last_error_message(db);
  EXPECT_EQ(links(0), (std::vector<uint64_t>{2, 7}));
  EXPECT_EQ(links(1), (std::vector<uint64_t>{2, 7}));
  // 2.0 is accepted as the id 2 because it has no fraction; 2.5 below is refused.
  EXPECT_EQ(run(db, "change item [color_link: 2.0 name: \"x\"] where [name = \"i2\"]"), 1)
      << zeq_last_error_message(db);
  EXPECT_EQ(links(2), (std::vector<uint64_t>{1}));
  EXPECT_EQ(run(db, "change item [color_link: 2.5] where [name = \"i0\"]"), -11401);
  EXPECT_NE(std::string(zeq_last_error_message(db)).find("takes the integer id of a color row"), std::string::npos)
      << zeq_last_error_message(db);
  EXPECT_EQ(run(db, "change item [color_link: 42] where [name = \"i0\"]"), -11503);
  EXPECT_EQ(std::string(zeq_last_error_message(db)),
            "change: link column \"color_link\" points at color.id = 42, but no such row exists — the statement was "
            "refused and nothing was written");
  // Four existing ids against max-links 3: the limit alone causes this refusal.
  EXPECT_EQ(run(db, "change item [color_link: [1 2 3 4]] where [name = \"i0\"]"), -10004);
  EXPECT_EQ(links(0), (std::vector<uint64_t>{2, 7})) << "a refused change leaves the pairs";
  EXPECT_EQ(run(db, "change item [color_link: []] where [name = \"i0\"]"), 1) << zeq_last_error_message(db);
  EXPECT_TRUE(links(0).empty());
  EXPECT_EQ(run(db, "change item [color_link: none] where [name = \"i1\"]"), 1) << zeq_last_error_message(db);
  EXPECT_TRUE(links(1).empty());
  // Deletes of linked rows: restrict refuses, detach removes the pairs, cascade the linking rows.
  ASSERT_EQ(run(db, "change item [color_link: [4 5]] where [name = \"i0\"]"), 1);
  // Id 4 is row 3, which i0 links to, so a plain delete is refused.
  EXPECT_EQ(run(db, "delete color where [id = 4]"), -11502);
  EXPECT_EQ(std::string(zeq_last_error_message(db)),
            "1 link(s) from table \"item\" point at the rows of \"color\" to delete — nothing was deleted: "
            "delete/detach removes the links, delete/cascade deletes the linking rows");
  EXPECT_EQ(run(db, "delete/detach color where [id = 4]"), 1) << zeq_last_error_message(db);
  // Only the pair to id 4 went. Id 5 is still row 4, so deleting row 3 did not renumber the rows
  // after it.
  EXPECT_EQ(links(0), (std::vector<uint64_t>{4}));
  // The result counts the deleted color only, not the item deleted along with it.
  EXPECT_EQ(run(db, "delete/cascade color where [id = 5]"), 1) << zeq_last_error_message(db);
  EXPECT_EQ(run(db, "from item"), 2) << "the linking row went with it";
  // zeq_delete_row takes a row number, not an id: row 1 is the color of id 2. The item meant is
  // the third one, renamed to "x" above.
  EXPECT_EQ(zeq_delete_row(db, "color", 1), -11502) << "item i2 links to the row of id 2";
  EXPECT_NE(std::string(zeq_last_error_message(db)).find("item.color_link"), std::string::npos)
      << zeq_last_error_message(db);
  EXPECT_EQ(zeq_delete_row(db, "color", 0), 0) << "nothing links to the row of id 1";
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
