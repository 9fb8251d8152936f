// Model-based test of the row layer: random appends (automatic and given
// ids, every column type, texts up to 1,024 bytes, blobs up to 8,190),
// updates and deletes against an in-memory model, with commits, reopens and
// rollbacks between the steps. Every live row must read back cell for cell,
// every deleted one give 10002, and every row-map entry name a page and slot
// that hold its row, also after widenings moved page tails.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "table/row_test_support.h"
#include "table/rowmap_disk.h"

namespace zeq {
namespace {

using namespace rowtest;

// live maps a row number to its expected cells. covered counts every row number handed out, so
// deleting a row leaves it as it is, and next_id is the id the next automatic append must get.
struct Model {
  std::map<uint64_t, Row> live;
  uint64_t covered = 0;
  uint64_t next_id = 1;
};

// Each operation changes the database and model_ alike, and check() compares the two. run() drives
// the random steps and keeps a second Model as of the last commit, which is what a rollback must
// bring back.
class RowModel {
 public:
  // rare_long: long texts and wide blobs come seldom, so that full pages
  // of narrow rows must widen (and move their tails).
  RowModel(uint32_t seed, bool rare_long) : rng_(seed), rare_long_(rare_long) {
    if (rare_long_) {
      // Narrow rows, about 50 a page, that widen when a page is nearly full.
      table_ = add_table(db_.d(), "things", kIdRuleAuto, {{"id", 1}, {"n", 1}, {"s_a", 4}, {"s_d", 7}, {"bl", 14}});
    } else {
      table_ = add_table(db_.d(), "things", kIdRuleAuto,
                         {{"id", 1},
                          {"n", 1},
                          {"b", 3},
                          {"s_a", 4},
                          {"s_b", 5},
                          {"s_c", 6},
                          {"s_d", 7},
                          {"d", 8},
                          {"t", 9},
                          {"dt", 10},
                          {"dtm", 11},
                          {"dtn", 12},
                          {"g", 13},
                          {"c", 1, kColumnFlagComputed},
                          {"bl", 14},
                          {"v", 16}});
    }
    EXPECT_TRUE(db_.commit().ok());
  }

  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  uint32_t text_length() {
    // In a rare_long run 59 of 60 texts are 0 to 16 bytes, so pages fill with narrow rows before a
    // long text arrives.
    if (rare_long_ && pick(60) != 0) return pick(17);
    switch (pick(6)) {
      case 0: return 0;
      case 1: return pick(17);
      case 2: return 17 + pick(16);
      case 3: return 33 + pick(96);
      // Draws 129 to 1,024 bytes (129 + 895 at most). The cases before it cover 0, 0 to 16, 17 to
      // 32 and 33 to 128, so lengths fall on both sides of each of these bounds.
      case 4: return 129 + pick(896);
      default: return pick(8) == 0 ? 1024 : pick(40);
    }
  }

  Cell random_text() {
    std::string s(text_length(), 'x');
    // 'A' plus 0 to 57 ends at 'z', so each character is one byte and the drawn length is also the
    // byte length.
    for (char& ch : s) ch = static_cast<char>('A' + pick(58));
    return text(s);
  }

  // One draw in eight gives none() and one in eight gives empty(); the other six keep the value.
  Cell maybe(Cell value) {
    switch (pick(8)) {
      case 0: return none();
      case 1: return empty();
      default: return value;
    }
  }

  Row random_row(const Cell& id) {
    const TableRecord& t = db_.table(table_);
    Row row(t.column_count);
    row[0] = id;
    for (uint16_t c = 1; c < t.column_count; ++c) {
      const uint8_t type = t.columns[c].type;
      // A computed column is handed in as an empty cell, and the model expects it to read back as
      // state 2.
      if ((t.columns[c].flags & kColumnFlagComputed) != 0) {
        row[c] = empty();
      } else if (is_text_code(type)) {
        row[c] = maybe(random_text());
      } else if (type == code_of(ColumnType::blob)) {
        // The wide branch gives 4,090 to 8,190 bytes (4090 + 4100), taken one time in 3, or one in
        // 40 when long cells are rare. Other blobs have 0 to 299 bytes.
        const uint32_t n = pick(rare_long_ ? 40 : 3) == 0 ? 4090 + pick(4101) : pick(300);
        row[c] = maybe(blob(n, static_cast<uint8_t>(pick(256))));
      } else {
        row[c] = maybe(fixed(type_cell_width(type, 0), static_cast<uint8_t>(pick(256))));
      }
    }
    return row;
  }

  void append() {
    const bool given = pick(5) == 0;
    // A given id is 0 to 49 above the next automatic one, so it may leave a gap but cannot repeat
    // an id the model has already passed.
    Cell id = given ? u64_cell(model_.next_id + pick(50)) : empty();
    Row row = random_row(id);
    const size_t pages_before = data_pages(db_.d(), table_).size();
    Outcome<uint64_t> r = db_.append(table_, row, pick(2) == 0, given);
    // A widening that moved a tail added a page while the row joined a page
    // of other rows (a page started for the row alone holds just it).
    const size_t pages_after = data_pages(db_.d(), table_).size();
    if (r.status.ok() && pages_after > pages_before) {
      const RowMapEntry* entry = rowmap_get(db_.rowmap(table_), r.value);
      // Two or more new pages count as a moved tail at once. With one new page, the row's own page
      // decides: more than one row there means the new page was not started for this row.
      if (pages_after > pages_before + 1 || stored_head(db_.d(), entry->page).rows > 1) ++moved_tails_;
    }
    ASSERT_TRUE(r.status.ok()) << static_cast<int>(r.status.code);
    // The new row number is the covered count, which shows that numbers of deleted rows are not
    // used again.
    ASSERT_EQ(r.value, model_.covered);
    if (!given) {
      // The pending id cell was empty, so the model writes in the number the database must have
      // assigned; check() later compares these bytes.
      row[0] = u64_cell(model_.next_id);
      model_.next_id += 1;
    } else {
      // Automatic ids go on after a given one: with next_id 10 and a given id of 12, the next
      // automatic append must get 13.
      model_.next_id = load_u64_le(8, row[0].bytes.data(), 0) + 1;
    }
    model_.live[r.value] = row;
    model_.covered += 1;
  }

  // The model must hold at least one live row: pick(0) would wrap its upper bound to the largest
  // uint32_t and advance past the end. Both callers return early on an empty model.
  uint64_t some_live() {
    auto it = model_.live.begin();
    std::advance(it, pick(static_cast<uint32_t>(model_.live.size())));
    return it->first;
  }

  void update() {
    if (model_.live.empty()) return;
    const uint64_t r = some_live();
    // The new row keeps the old id cell, so an update leaves next_id alone.
    Row row = random_row(model_.live[r][0]);
    const size_t pages_before = data_pages(db_.d(), table_).size();
    Status status = db_.update(table_, r, row, pick(2) == 0);
    // An update brings no new row, so growth in the page count is taken as a moved tail.
    if (data_pages(db_.d(), table_).size() > pages_before) ++moved_tails_;
    ASSERT_TRUE(status.ok()) << static_cast<int>(status.code);
    model_.live[r] = row;
  }

  void remove() {
    if (model_.live.empty()) return;
    const uint64_t r = some_live();
    Status status = db_.remove(table_, r, pick(2) == 0);
    ASSERT_TRUE(status.ok()) << static_cast<int>(status.code);
    model_.live.erase(r);
    // Deleting the last live row starts ids again at 1, while covered stays. After rows 0 to 2 are
    // gone, the next automatic append gets id 1 in row 3.
    if (model_.live.empty()) model_.next_id = 1;
  }

  void check() {
    Database& d = db_.d();
    ASSERT_EQ(dbtest::covered_rows(d, table_), model_.covered);
    const uint64_t next = db_.table(table_).next_id;
    // A stored next_id of 0 means the same as 1 here.
    EXPECT_EQ(next == 0 ? 1 : next, model_.next_id);
    for (uint64_t r = 0; r < model_.covered; ++r) {
      Row stored;
      Status status = db_.read(table_, r, &stored);
      auto it = model_.live.find(r);
      if (it == model_.live.end()) {
        EXPECT_EQ(status.code, ErrorCode::not_found) << "row " << r;
        continue;
      }
      ASSERT_TRUE(status.ok()) << "row " << r << " code " << static_cast<int>(status.code);
      for (size_t c = 0; c < stored.size(); ++c) {
        const Cell& want = it->second[c];
        EXPECT_EQ(stored[c].state, want.state) << "row " << r << " column " << c;
        // Bytes are compared for state 0 only, since the model's none and empty cells carry no
        // bytes.
        if (want.state == 0) {
          EXPECT_EQ(stored[c].bytes, want.bytes) << "row " << r << " column " << c;
        }
      }
      const RowMapEntry* entry = rowmap_get(db_.rowmap(table_), r);
      ASSERT_NE(entry, nullptr);
      PageRefLookup ref = rowmap_get_page_ref(db_.rowmap(table_), entry->page, entry->slot);
      EXPECT_TRUE(ref.found && ref.row == r) << "row " << r;
    }
    // The catalog counts each page's live and deleted slots.
    for (uint32_t page : data_pages(d, table_)) {
      std::vector<uint8_t> buffer(kPageBytes);
      ASSERT_TRUE(read_table_page(d.file, d.catalog, page, buffer.size(), buffer.data()).ok());
      DataPageHead head;
      read_data_page_head(buffer, &head);
      uint32_t live = 0;
      // Slot s starts at 64 + s * stride, and a first byte of 0 marks it live. With a stride of
      // 18, slot 2 starts at byte 100.
      for (uint32_t s = 0; s < head.rows; ++s) live += buffer[64 + uint64_t{s} * head.stride] == 0 ? 1 : 0;
      EXPECT_EQ(cat_get(d.catalog, page)->rows, live) << "page " << page;
      EXPECT_EQ(cat_get(d.catalog, page)->rows + cat_get(d.catalog, page)->dead, head.rows) << "page " << page;
    }
  }

  void run(uint32_t steps) {
    Model committed = model_;
    // The transaction must exist before the first change, because a rollback returns to what its
    // constructor captured.
    auto txn = std::make_unique<Txn>(db_.d());
    for (uint32_t step = 0; step < steps; ++step) {
      const uint32_t op = pick(10);
      if (op < 6) append();
      else if (op < 8) update();
      else remove();
      // An ASSERT inside append(), update() or remove() leaves only that function, so the loop has
      // to look for the failure itself.
      if (::testing::Test::HasFatalFailure()) return;
      if (step % 16 == 15) {
        check();
        // 0 rolls back, 1 commits, and 2 commits and then reopens the file. With 160 steps this
        // choice is made ten times, after steps 15, 31 and so on to 159.
        const uint32_t end = pick(3);
        if (end == 0) {
          txn->rollback();
          // The whole model goes back, with covered and next_id too, so row numbers and ids handed
          // out since the last commit are expected again.
          model_ = committed;
        } else {
          // The snapshot and pins are released before the commit, and so before a reopen closes
          // the database they belong to.
          txn->finish();
          ASSERT_TRUE(db_.commit().ok());
          committed = model_;
          if (end == 2) {
            close_database(db_.d());
            ASSERT_TRUE(open_database(db_.path.c_str(), false, &db_.d()).ok());
          }
        }
        // The new Txn is built before the old one is destroyed. The old one is already rolled back
        // or finished, so its destructor does nothing to the new state.
        txn = std::make_unique<Txn>(db_.d());
        // This second check reads the state after the rollback, commit or reopen, where the first
        // one read the uncommitted changes.
        check();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    txn->finish();
    ASSERT_TRUE(db_.commit().ok());
    close_database(db_.d());
    ASSERT_TRUE(open_database(db_.path.c_str(), false, &db_.d()).ok());
    check();
    dbtest::expect_pages_sound(db_.d());
    // The run widened pages: some page holds raised text levels and a wide blob.
    bool raised = false;
    bool wide = false;
    for (uint32_t page : data_pages(db_.d(), table_)) {
      DataPageHead head = stored_head(db_.d(), page);
      for (uint8_t b : head.levels.bytes) raised = raised || b != 0;
      wide = wide || head.blob_bits != 0;
    }
    // Each kind of run proves it reached its target: rare_long must have moved a tail, the other
    // must leave a raised text level and a wide blob in the final pages.
    if (rare_long_) {
      EXPECT_GT(moved_tails_, 0u);
    } else {
      EXPECT_TRUE(raised);
      EXPECT_TRUE(wide);
    }
  }

 private:
  std::mt19937 rng_;
  bool rare_long_ = false;
  RowDb db_;
  uint16_t table_ = 0;
  Model model_;
  // Moves in steps that are later rolled back stay counted, since the number only shows that the
  // path was taken.
  uint32_t moved_tails_ = 0;
};

TEST(RowModel, RandomAppendsUpdatesDeletesWithCommitsReopensAndRollbacks) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    // Seed 1 runs the table with every column type, seed 2 the narrow one with rare long cells.
    // Each has a new database.
    RowModel model(seed, seed == 2);
    model.run(160);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zeq
