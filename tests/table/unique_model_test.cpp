// Unique columns and the composite group against a model: random tables of
// texts that differ in case or spelling, numbers held in other spellings,
// none and empty cells and a group of two columns; random inserts, updates
// and deletes that free values and take them again. Every check and lookup
// is compared with the model, whose values Python normalises.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "core/decimal64.h"
#include <functional>
#include <set>

#include "table/page_minmax.h"
#include "table/refusal_support.h"
#include "table/row_test_support.h"
#include "table/unique_constraints.h"
#include "table/unique_lookups.h"
#include "table/unique_oracle.h"

namespace zeq {
namespace {

using namespace rowtest;
using namespace uoracle::model;

// Pairs a real table with a plain map of what it should hold. Each append, update and remove made
// on `db` must be mirrored in `live` under the same row number, or later comparisons fail for
// reasons that have nothing to do with the checks under test.
struct UniqueModel {
  RowDb db;
  uint16_t t = 0;
  // Building the pools runs the Python script once for each model, so the test starts it once per
  // seed and not once per step.
  uoracle::Pools pools;
  std::mt19937_64 rng;
  std::map<uint64_t, ModelRow> live;  // by row number

  explicit UniqueModel(uint64_t seed) : rng(seed) { t = add_model_table(db); }
  // The context holds bare pointers into this model's database, so it must not outlive the model.
  TableContext context() { return TableContext{&db.d().file, &db.d().catalog, &db.d().schema, &db.rowmap(t)}; }

  // A random cell of a column, with its normalised form.
  std::pair<Cell, std::string> random_cell(uint16_t c) {
    // Two draws in ten give a cell without a value, one none and one empty, both with the
    // normalised form "". The empty text in the pool is different: its form is "=", so it counts
    // as a value and can clash.
    const uint32_t pick = rng() % 10;
    if (pick == 0) return {none(), ""};
    if (pick == 1) return {empty(), ""};
    // These two are the number columns of the model table; the other columns that reach this
    // function hold text.
    if (c == kAmount || c == kB) {
      const size_t i = rng() % pools.numbers.size();
      return {pools.numbers[i], pools.number_canon[i]};
    }
    const size_t i = rng() % pools.texts.size();
    // The tag column is exact, so its form is the raw bytes in hex: "abc" and "ABC" stay apart
    // there, while in the other text columns both fold to the same form.
    return {pools.texts[i], c == kTag ? pools.text_raw[i] : pools.text_fold[i]};
  }

  ModelRow random_row(std::optional<uint64_t> id) {
    ModelRow m;
    m.cells.resize(kColumns);
    m.canon.resize(kColumns);
    // An insert leaves the id empty for the table to assign, while an update passes the id already
    // stored. The form of the id column stays "", since the loop below starts at column 1.
    m.cells[kId] = id ? u64_cell(*id) : empty();
    for (uint16_t c = 1; c < kColumns; ++c) std::tie(m.cells[c], m.canon[c]) = random_cell(c);
    return m;
  }

  // Joins the two normalised members, and gives "" when either holds no value, which callers read
  // as "cannot clash". The cells "K" and 2.0 give "=6b|=2", the same as "k" and 2. The bar appears
  // in neither hex nor decimal text, so two different pairs cannot run together into one key.
  static std::string group_key(const ModelRow& m) {
    if (m.canon[kA].empty() || m.canon[kB].empty()) return "";
    return m.canon[kA] + "|" + m.canon[kB];
  }

  // The first live row (row-map order) other than `excluded` whose column
  // normalises to the value.
  std::optional<uint64_t> holder_of(uint16_t c, const std::string& canon, uint64_t excluded = kNoExcludedRow) {
    // Cells without a value share the form "", so without this test two of them would count as
    // equal.
    if (canon.empty()) return std::nullopt;
    // The map is ordered by row number, so the lowest matching row is returned; the lookups are
    // compared with exactly that row.
    for (auto& [r, m] : live) {
      if (r != excluded && m.canon[c] == canon) return r;
    }
    return std::nullopt;
  }
  std::optional<uint64_t> group_holder(const std::string& key, uint64_t excluded = kNoExcludedRow) {
    if (key.empty()) return std::nullopt;
    for (auto& [r, m] : live) {
      if (r != excluded && group_key(m) == key) return r;
    }
    return std::nullopt;
  }
  bool column_has_repeat(uint16_t c) {
    std::set<std::string> seen;
    for (auto& [r, m] : live) {
      // Insertion into the set fails on the second sight of a form, which is the repeat. Cells
      // without a value are passed over and may occur many times.
      if (!m.canon[c].empty() && !seen.insert(m.canon[c]).second) return true;
    }
    return false;
  }

  // Inserted rows keep an empty id cell in `live` because the table chose the id, so an update has
  // to read it back from the stored row before it can pass a whole row.
  uint64_t stored_id(uint64_t r) {
    Row out;
    EXPECT_TRUE(db.read(t, r, &out).ok());
    return load_u64_le(8, out[kId].bytes.data(), 0);
  }
};

// Whether a pending row clashes with the live rows other than `excluded`,
// column by column as the update check does (a value equal to the row's own
// current one is no clash).
bool model_update_clash(UniqueModel& m, const ModelRow& next, uint64_t row) {
  // The count comes first because indexing the map with an absent row would add a blank one to
  // `live`. With kNoExcludedRow there is no current row, and the function then serves as the check
  // for an insert.
  const ModelRow* current = m.live.count(row) ? &m.live[row] : nullptr;
  for (uint16_t c : {kCode, kTag, kAmount}) {
    if (next.canon[c].empty()) continue;
    if (current != nullptr && current->canon[c] == next.canon[c]) continue;
    if (m.holder_of(c, next.canon[c], row)) return true;
  }
  // The group is judged as a whole: a changed member matters only if the joined key changes, and a
  // key with a missing member ends the check with no clash.
  const std::string key = UniqueModel::group_key(next);
  if (key.empty() || (current != nullptr && UniqueModel::group_key(*current) == key)) return false;
  return m.group_holder(key, row).has_value();
}

void check_lookups(UniqueModel& m, const ModelRow& probe) {
  TableContext ctx = m.context();
  // The note column is not flagged unique, so several live rows may share its value; looking it up
  // tests that the first of them is returned.
  for (uint16_t c : {kCode, kTag, kAmount, kNote}) {
    if (probe.canon[c].empty()) continue;
    // The lookup gets the cell as it was spelled, not its normalised form, so any folding or
    // number comparison has to happen inside the lookup.
    RowLookupResult got = find_by_unique_value(ctx, m.t, c, probe.cells[c].bytes.data(), nullptr);
    // A failed ASSERT here returns from this helper only; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(got.status.ok());
    const std::string canon = c == kNote ? probe.canon[c] : probe.canon[c];
    std::optional<uint64_t> want = m.holder_of(c, canon);
    EXPECT_EQ(got.found != 0, want.has_value()) << "column " << c;
    if (want) {
      EXPECT_EQ(got.row, *want);
    }
  }
  Pending p(probe.cells);
  // The pending values are pointers into `p`, so `p` has to stay alive for as long as they are
  // used.
  PendingValues pending{p.values.data(), p.states.data(), p.count()};
  RowLookupResult group = find_by_unique_group(ctx, m.t, pending, nullptr);
  ASSERT_TRUE(group.status.ok());
  std::optional<uint64_t> want = m.group_holder(UniqueModel::group_key(probe));
  EXPECT_EQ(group.found != 0, want.has_value());
  if (want) {
    EXPECT_EQ(group.row, *want);
  }
  // The clash check must agree with the lookup just made: a holder of the group's key means
  // already_exists, no holder means none.
  EXPECT_EQ(find_group_clash(ctx, m.t, pending, kNoExcludedRow).code,
            want ? ErrorCode::already_exists : ErrorCode::none);
}

// Runs 200 random steps for each seed. Of the 20 values of `op`, 0 to 9 insert, 10 to 15 update
// one row, 16 and 17 delete, and 18 and 19 update several rows through a shared state.
TEST(UniqueModel, ChecksAndLookupsAgreeWithTheNormalisedModel) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    UniqueModel m(seed);
    for (int step = 0; step < 200; ++step) {
      const uint32_t op = m.rng() % 20;
      TableContext ctx = m.context();
      // An empty table is sent to the insert branch whatever was drawn, because the other branches
      // take a remainder by the number of live rows, which must not be zero.
      if (op < 10 || m.live.empty()) {
        ModelRow next = m.random_row(std::nullopt);
        check_lookups(m, next);
        // A clashing row is used for lookups and then dropped. This keeps the unique columns and
        // the group in `live` free of repeats, which the group validation further down relies on.
        if (model_update_clash(m, next, kNoExcludedRow)) continue;
        Outcome<uint64_t> r = m.db.append(m.t, next.cells);
        ASSERT_TRUE(r.status.ok());
        m.live[r.value] = next;
      } else if (op < 16) {
        auto it = std::next(m.live.begin(), static_cast<long>(m.rng() % m.live.size()));
        const uint64_t r = it->first;
        ModelRow next = m.random_row(m.stored_id(r));
        // One time in three the row keeps its code, so that writing back a row's own value is
        // tried often. Cell and form are copied together, since the model compares forms and the
        // table gets the cells.
        if (m.rng() % 3 == 0) next.cells[kCode] = it->second.cells[kCode], next.canon[kCode] = it->second.canon[kCode];
        Pending p(next.cells);
        PendingValues pending{p.values.data(), p.states.data(), p.count()};
        const bool clash = model_update_clash(m, next, r);
        // The check runs before the update is written, while the table still holds the row's old
        // values, and the model is asked at that same moment.
        EXPECT_EQ(check_unique_on_update(ctx, m.t, r, pending).code,
                  clash ? ErrorCode::already_exists : ErrorCode::none)
            << "seed " << seed << " step " << step;
        if (clash) continue;
        ASSERT_TRUE(m.db.update(m.t, r, next.cells).ok());
        m.live[r] = next;
      } else if (op < 18) {
        auto it = std::next(m.live.begin(), static_cast<long>(m.rng() % m.live.size()));
        ASSERT_TRUE(m.db.remove(m.t, it->first).ok());
        m.live.erase(it);
      } else {
        // A multi-row update of code and a: the state and the per-row check
        // agree row by row, and both with the model.
        UniqueUpdateState state;
        // Only these two columns get new values below. Column a belongs to the group, so the group
        // key can change although b keeps its value.
        const uint16_t changed[] = {kCode, kA};
        build_unique_update_state(&state, ctx, m.t, changed, 2);
        ASSERT_EQ(state.active, 1);
        const int rows = 1 + static_cast<int>(m.rng() % 4);
        for (int k = 0; k < rows; ++k) {
          auto it = std::next(m.live.begin(), static_cast<long>(m.rng() % m.live.size()));
          const uint64_t r = it->first;
          // The same row may be drawn twice in one batch. Starting from `live`, which is brought
          // up to date after each accepted row, makes the second change build on the first.
          ModelRow next = it->second;
          next.cells[kId] = u64_cell(m.stored_id(r));
          std::tie(next.cells[kCode], next.canon[kCode]) = m.random_cell(kCode);
          std::tie(next.cells[kA], next.canon[kA]) = m.random_cell(kA);
          Pending p(next.cells);
          PendingValues pending{p.values.data(), p.states.data(), p.count()};
          std::vector<uint8_t> buffer(kPageBytes);
          // The state check takes the row's stored image and the head of its page as the old
          // values, so both are read before the update replaces them.
          RowView view = read_row(m.db.d().file, m.db.d().catalog, m.db.d().schema, m.db.rowmap(m.t), m.t, r,
                                  buffer.data());
          ASSERT_TRUE(view.status.ok());
          DataPageHead head;
          read_data_page_head(buffer, &head);
          const ErrorCode by_state = unique_state_check_row(&state, m.db.d().schema, view.row, view.row_length,
                                                            &head.levels, &head.blob_bits, pending)
                                         .code;
          const ErrorCode by_row = check_unique_on_update(ctx, m.t, r, pending).code;
          const bool clash = model_update_clash(m, next, r);
          EXPECT_EQ(by_state, by_row) << "seed " << seed << " step " << step;
          EXPECT_EQ(by_row, clash ? ErrorCode::already_exists : ErrorCode::none);
          // The batch ends at the first refusal. Rows accepted earlier stay changed in both the
          // table and the model, so the two still match.
          if (clash || by_state != ErrorCode::none) break;
          ASSERT_TRUE(m.db.update(m.t, r, next.cells).ok());
          m.live[r] = next;
        }
        free_unique_update_state(&state);
      }
      // Whole-table validations run on every tenth step, unless a clash has already sent the loop
      // on to its next step. The note and a columns may hold repeats, so both possible answers can
      // come up.
      if (step % 10 == 9) {
        for (uint16_t c : {kCode, kTag, kAmount, kNote, kA}) {
          EXPECT_EQ(check_column_values_unique(ctx, m.t, c).code,
                    m.column_has_repeat(c) ? ErrorCode::already_exists : ErrorCode::none)
              << "column " << c;
        }
        EXPECT_EQ(check_column_values_unique_pairwise(ctx, m.t, kNote).code,
                  m.column_has_repeat(kNote) ? ErrorCode::already_exists : ErrorCode::none);
        // No model lookup is needed here: rows with a clashing group were turned away before they
        // were written, so a repeat can never be the right answer.
        EXPECT_EQ(check_group_values_unique(ctx, m.t).code, ErrorCode::none);
      }
    }
    // Makes sure a run ends with a table of some size, since comparisons on a nearly empty one
    // would prove little.
    EXPECT_GT(m.live.size(), 10u);
  }
}

// ---- The edge cases, as one table --------------------------------------------------

struct EdgeTable {
  RowDb db;
  uint16_t t = 0;
  EdgeTable() {
    t = add_table(db.d(), "e", kIdRuleAuto,
                  {{"id", code_of(ColumnType::number), kColumnFlagUnique},
                   {"name", code_of(ColumnType::text16), kColumnFlagUnique},
                   {"exact", code_of(ColumnType::text16), kColumnFlagUnique | kColumnFlagExact},
                   {"g1", code_of(ColumnType::text16)},
                   {"g2", code_of(ColumnType::number)},
                   {"data", code_of(ColumnType::blob), kColumnFlagUnique}});
    // Bits 3 and 4 of the mask, together 24, make g1 and g2 the group; a column's bit is its
    // index.
    db.table(t).unique_group = (1u << 3) | (1u << 4);
  }
  TableContext ctx() { return TableContext{&db.d().file, &db.d().catalog, &db.d().schema, &db.rowmap(t)}; }
  uint64_t add(Row row) {
    // Callers leave out the id and any trailing cells. {D, z} becomes an empty id, the two texts
    // and three empty cells, six in all.
    row.insert(row.begin(), empty());
    while (row.size() < 6) row.push_back(empty());
    Outcome<uint64_t> r = db.append(t, row);
    EXPECT_TRUE(r.status.ok());
    return r.value;
  }
  Row current(uint64_t r) {
    Row out;
    EXPECT_TRUE(db.read(t, r, &out).ok());
    return out;
  }
};

// Builds a number cell from a coefficient and a power of ten, so one value can have several
// spellings: num(2), num(20, -1) and num(2000, -3) are all 2.
Cell num(int64_t v, int32_t e = 0) {
  Cell c{0, Bytes(8)};
  store_u64_le(8, c.bytes.data(), 0, decimal64_from_parts(v < 0, static_cast<uint64_t>(v < 0 ? -v : v), e));
  return c;
}

TEST(UniqueEdgeCases, TheUpdateStateAndThePerRowCheck) {
  // Changes are applied in order, each one checked and then written before the next. Checking
  // stops at the first refusal, so `expected` may belong to an earlier change than the last one
  // listed.
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, std::vector<std::pair<uint16_t, Cell>>>> changes;  // row, (column, cell)
    ErrorCode expected;                                                                // of the last change checked
  };
  // In the swap, row 0 asks for "B" while row 1 still holds it, so the first change is already
  // refused. In the second case row 0 has moved to "Bx" by the time row 2 asks for "a", so the
  // folded value is free.
  const std::vector<Case> cases = {
      {"a swap is refused: the second row still holds its value",
       {{0, {{1, text("B")}}}, {1, {{1, text("A")}}}},
       ErrorCode::already_exists},
      {"A to B, then D to A", {{0, {{1, text("Bx")}}}, {2, {{1, text("a")}}}}, ErrorCode::none},
      {"two rows, one new value", {{0, {{1, text("new")}}}, {1, {{1, text("NEW")}}}}, ErrorCode::already_exists},
      {"none frees the old value", {{0, {{1, none()}}}, {1, {{1, text("A")}}}}, ErrorCode::none},
      {"writing back the same value", {{0, {{1, text("A")}}}}, ErrorCode::none},
      {"an exact column tells case apart", {{0, {{2, text("X")}}}}, ErrorCode::none},
      {"an exact column clashes on the same bytes", {{0, {{2, text("y")}}}}, ErrorCode::already_exists},
      {"group member none never clashes", {{0, {{3, text("k")}, {4, none()}}}}, ErrorCode::none},
      {"group clash", {{0, {{3, text("K")}, {4, num(20, -1)}}}}, ErrorCode::already_exists},
      {"id, blob columns are never looked at", {{0, {{5, blob(3, 1)}}}}, ErrorCode::none},
  };
  for (const Case& c : cases) {
    EdgeTable e;
    // rows: A/x/k,1/blob ; B/y/k,2 ; D/z/-,- ; C/w/k,none; and a blob equal to row 0's
    const uint64_t r0 = e.add({text("A"), text("x"), text("k"), num(1), blob(3, 1)});
    e.add({text("B"), text("y"), text("k"), num(2), blob(3, 1)});
    e.add({text("D"), text("z")});
    e.add({text("C"), text("w"), text("k"), none()});
    (void)r0;
    for (bool use_state : {true, false}) {
      // Both passes share one table. The rollback at the end of each pass undoes its updates, so
      // the second pass starts from the same four rows.
      Txn txn(e.db.d());
      UniqueUpdateState state;
      std::vector<uint16_t> columns;
      // The list can name a column twice, as {1, 1} for the swap, so building the state has to
      // accept duplicates.
      for (auto& [row, cells] : c.changes)
        for (auto& [col, cell] : cells) columns.push_back(col);
      build_unique_update_state(&state, e.ctx(), e.t, columns.data(), static_cast<uint16_t>(columns.size()));
      ErrorCode last = ErrorCode::none;
      for (auto& [row, cells] : c.changes) {
        Row next = e.current(row);
        for (auto& [col, cell] : cells) next[col] = cell;
        Pending p(next);
        PendingValues pending{p.values.data(), p.states.data(), p.count()};
        // A state that is not active cannot answer, so the per-row check takes over, even in the
        // pass meant for the state.
        if (use_state && state.active) {
          std::vector<uint8_t> buffer(kPageBytes);
          RowView view = read_row(e.db.d().file, e.db.d().catalog, e.db.d().schema, e.db.rowmap(e.t), e.t, row,
                                  buffer.data());
          DataPageHead head;
          read_data_page_head(buffer, &head);
          last = unique_state_check_row(&state, e.db.d().schema, view.row, view.row_length, &head.levels,
                                        &head.blob_bits, pending)
                     .code;
        } else {
          last = check_unique_on_update(e.ctx(), e.t, row, pending).code;
        }
        if (last != ErrorCode::none) break;
        ASSERT_TRUE(e.db.update(e.t, row, next).ok()) << c.what;
      }
      EXPECT_EQ(last, c.expected) << c.what << (use_state ? " (state)" : " (per row)");
      free_unique_update_state(&state);
      txn.rollback();
    }
  }
}

TEST(UniqueEdgeCases, ValidationsLookupsAndPreExistingRepeats) {
  EdgeTable e;
  e.add({text("Abc"), text("Abc"), text("k"), num(2)});
  // Appending both rows succeeds although they agree in name and in group, which puts repeats in
  // the table for the validations to find. The exact column tells "Abc" from "aBC" and reports
  // none.
  e.add({text("aBC"), text("aBC"), text("k"), num(20, -1)});
  EXPECT_EQ(check_column_values_unique(e.ctx(), e.t, 1).code, ErrorCode::already_exists);
  EXPECT_EQ(check_column_values_unique(e.ctx(), e.t, 2).code, ErrorCode::none);
  // Column 9 lies beyond the table's six columns, and table 999 does not exist; the two mistakes
  // have different error codes.
  EXPECT_EQ(check_column_values_unique(e.ctx(), e.t, 9).code, ErrorCode::internal_error);
  EXPECT_EQ(check_column_values_unique(e.ctx(), 999, 1).code, ErrorCode::table_not_found);
  EXPECT_EQ(check_group_values_unique(e.ctx(), e.t).code, ErrorCode::already_exists) << "k with 2 and 2.0";
  // The earlier row of two equal ones is found; "Key" finds "KEY" only without exact.
  Cell key = text("ABC");
  EXPECT_EQ(find_by_unique_value(e.ctx(), e.t, 1, key.bytes.data(), nullptr).row, 0u);
  EXPECT_EQ(find_by_unique_value(e.ctx(), e.t, 2, key.bytes.data(), nullptr).found, 0);
  Cell two = num(2000, -3);
  Row probe = {empty(), empty(), empty(), text("K"), two, empty()};
  Pending p(probe);
  PendingValues pending{p.values.data(), p.states.data(), p.count()};
  EXPECT_EQ(find_by_unique_group(e.ctx(), e.t, pending, nullptr).found, 1);
  probe[4] = none();
  // With one member none the group has no key, so nothing is found even though the other member
  // matches both rows.
  Pending q(probe);
  PendingValues missing{q.values.data(), q.states.data(), q.count()};
  EXPECT_EQ(find_by_unique_group(e.ctx(), e.t, missing, nullptr).found, 0);
  EXPECT_EQ(find_by_unique_value(e.ctx(), e.t, 1, nullptr, nullptr).status.code, ErrorCode::internal_error);

  // Two stored rows share "Abc": a multi-row update that moves one away frees it.
  UniqueUpdateState state;
  const uint16_t name = 1;
  build_unique_update_state(&state, e.ctx(), e.t, &name, 1);
  ASSERT_EQ(state.active, 1);
  // This row is added after the state was built. Neither change below is written to the table, so
  // the second check depends on what the state recorded during the first.
  const uint64_t third = e.add({text("zzz")});
  for (auto [row, value] : std::vector<std::pair<uint64_t, const char*>>{{0, "moved"}, {third, "abc"}}) {
    Row next = e.current(row);
    next[1] = text(value);
    Pending n(next);
    PendingValues values{n.values.data(), n.states.data(), n.count()};
    std::vector<uint8_t> buffer(kPageBytes);
    RowView view = read_row(e.db.d().file, e.db.d().catalog, e.db.d().schema, e.db.rowmap(e.t), e.t, row,
                            buffer.data());
    DataPageHead head;
    read_data_page_head(buffer, &head);
    EXPECT_EQ(unique_state_check_row(&state, e.db.d().schema, view.row, view.row_length, &head.levels, &head.blob_bits,
                                     values)
                  .code,
              ErrorCode::none)
        << value;
  }
  free_unique_update_state(&state);

  // A table without unique columns or group answers 0 for any row number.
  const uint16_t plain = add_table(e.db.d(), "plain", kIdRuleNone, {{"x", code_of(ColumnType::text16)}});
  Row values = {text("v")};
  Pending pv(values);
  TableContext pc{&e.db.d().file, &e.db.d().catalog, &e.db.d().schema, &e.db.rowmap(plain)};
  EXPECT_EQ(
      check_unique_on_update(pc, plain, 12345, PendingValues{pv.values.data(), pv.states.data(), pv.count()}).code,
      ErrorCode::none);
  EXPECT_EQ(find_row_by_id_value(pc, plain, 1, nullptr).status.code, ErrorCode::column_not_found);
  // An unknown table gives column_not_found here, the same as a table without an id column,
  // whereas the column validation above answers table_not_found.
  EXPECT_EQ(find_row_by_id_value(pc, 999, 1, nullptr).status.code, ErrorCode::column_not_found);
}

// Counts the pages a search asks its source for, answering only the held ones.
struct CountingSource {
  uint32_t asked = 0;
  uint32_t page = 0;
  const uint8_t* image = nullptr;
  PageSource source() {
    return PageSource{this, [](void* u, uint32_t page) -> const uint8_t* {
                        auto* self = static_cast<CountingSource*>(u);
                        ++self->asked;
                        return page == self->page ? self->image : nullptr;
                      }};
  }
};

TEST(UniqueLookups, IdLookupsReadOnlyAdmittingPagesAndSeeHeldPages) {
  RowDb db;
  const uint16_t t = add_table(db.d(), "ids", kIdRuleManual,
                               {{"id", code_of(ColumnType::number)}, {"pad", code_of(ColumnType::text1024)}});
  std::mt19937_64 rng(9);
  std::map<uint64_t, uint64_t> row_of;
  for (int i = 0; i < 700; ++i) {
    // Ids rise with gaps: step i takes 3i + 1 or 3i + 2, so step 2 gives 7 or 8. Multiples of 3
    // are never used and must not be found, and the largest possible id is 2099, so the sweep
    // below also runs past the end.
    const uint64_t id = 1 + 3 * i + rng() % 2;
    Outcome<uint64_t> r = db.append(t, {u64_cell(id), text(std::string(200, 'p'))});
    ASSERT_TRUE(r.status.ok());
    row_of[id] = r.value;
    if (i % 9 == 4) {
      ASSERT_TRUE(db.remove(t, r.value).ok());
      row_of.erase(id);
    }
  }
  TableContext ctx{&db.d().file, &db.d().catalog, &db.d().schema, &db.rowmap(t)};
  for (uint64_t id = 0; id < 2200; id += 7) {
    CountingSource counting;
    PageSource source = counting.source();
    RowLookupResult got = find_row_by_id_value(ctx, t, id, &source);
    ASSERT_TRUE(got.status.ok());
    EXPECT_EQ(got.found != 0, row_of.count(id) != 0) << id;
    if (got.found) {
      EXPECT_EQ(got.row, row_of[id]);
    }
    // Asks the catalog which data pages could hold this id by their recorded range. Their number
    // is the upper limit on the pages the lookup may request.
    Outcome<PageList> admitting = minmax_candidate_pages(db.d().catalog, t, kPageKindData, 0, id, id);
    EXPECT_LE(counting.asked, admitting.value.count);
    if (id > 2200 || admitting.value.count == 0) {
      EXPECT_EQ(counting.asked, 0u);
    }
    page_list_free(&admitting.value);
  }
  CountingSource far;
  PageSource source = far.source();
  EXPECT_EQ(find_row_by_id_value(ctx, t, 1u << 30, &source).found, 0);
  EXPECT_EQ(far.asked, 0u) << "an id no range admits reads no page";

  // A row that exists only in a held page image is found through the source.
  std::vector<uint8_t> image(kPageBytes, 0);
  DataPageHead head;
  head.stride = row_image_width(db.table(t), nullptr, nullptr);
  write_data_page_head(image, head);
  // The page goes into the file while it still has no rows. The row added next is written to the
  // image in memory alone, so the file's copy never gets it.
  Outcome<uint32_t> page = catalog_add_page(db.d().file, db.d().header, db.d().catalog, image.data(), t, kPageKindData);
  ASSERT_TRUE(page.status.ok());
  Row held = {u64_cell(5000000), text("held")};
  Pending p(held);
  Outcome<uint64_t> r = append_row_batched(db.d().schema, db.rowmap(t), t, image.size(), image.data(), page.value,
                                           p.values.data(), p.states.data(), p.count(), true);
  ASSERT_TRUE(r.status.ok());
  // The catalog entry is set by hand to admit the new id. Without this range the id lookup would
  // rule the page out and never ask the source for it.
  CatalogEntry* entry = cat_mut(db.d().catalog, page.value);
  entry->rows = 1;
  entry->low = entry->high = 5000000;
  CountingSource batch;
  batch.page = page.value;
  batch.image = image.data();
  PageSource batch_source = batch.source();
  RowLookupResult with = find_row_by_id_value(ctx, t, 5000000, &batch_source);
  EXPECT_EQ(with.found, 1);
  EXPECT_EQ(with.row, r.value);
  // The same lookup without the source reads the file's copy, which has no such row. This shows
  // that the earlier hit came from the held image.
  EXPECT_EQ(find_row_by_id_value(ctx, t, 5000000, nullptr).found, 0);
  Cell value = text("held");
  EXPECT_EQ(find_by_unique_value(ctx, t, 1, value.bytes.data(), &batch_source).row, r.value);
  EXPECT_EQ(find_by_unique_value(ctx, t, 1, value.bytes.data(), nullptr).found, 0);

  // Every row deleted: not found.
  for (auto [id, row] : row_of) ASSERT_TRUE(db.remove(t, row).ok());
  EXPECT_EQ(find_row_by_id_value(ctx, t, row_of.begin()->first, nullptr).found, 0);
}

// Kept out of line: g++ 12 warns falsely on the inlined concatenation.
[[gnu::noinline]] Cell numbered_text(const char* prefix, int i) { return text(prefix + std::to_string(i)); }

TEST(UniqueRefusals, EveryAllocationRefusedInTurn) {
  EdgeTable e;
  for (int i = 0; i < 40; ++i) e.add({numbered_text("n", i), numbered_text("x", i), text("k"), num(i)});
  Row next = e.current(3);
  // Row 3 takes the name of row 7, so the update check must refuse it. Its group stays k with 3,
  // held by row 3 alone, so the group check that excludes row 3 finds no clash.
  next[1] = text("n7");
  Pending p(next);
  PendingValues pending{p.values.data(), p.states.data(), p.count()};
  const uint16_t columns[] = {1, 3};
  struct Op {
    const char* what;
    std::function<ErrorCode()> run;
    ErrorCode sound;
  };
  std::vector<Op> ops = {
      {"check_column_values_unique", [&] { return check_column_values_unique(e.ctx(), e.t, 1).code; }, ErrorCode::none},
      {"check_group_values_unique", [&] { return check_group_values_unique(e.ctx(), e.t).code; }, ErrorCode::none},
      {"check_unique_on_update", [&] { return check_unique_on_update(e.ctx(), e.t, 3, pending).code; },
       ErrorCode::already_exists},
      {"find_group_clash", [&] { return find_group_clash(e.ctx(), e.t, pending, 3).code; }, ErrorCode::none},
      {"find_by_unique_group", [&] { return find_by_unique_group(e.ctx(), e.t, pending, nullptr).status.code; },
       ErrorCode::none},
      {"find_row_by_id_value", [&] { return find_row_by_id_value(e.ctx(), e.t, 4, nullptr).status.code; },
       ErrorCode::none},
      {"update state",
       [&] {
         UniqueUpdateState state;
         build_unique_update_state(&state, e.ctx(), e.t, columns, 2);
         // Building the state returns no error code; a refused allocation shows only as a state
         // that is not active, which is turned into out_of_memory here.
         ErrorCode code = state.active ? ErrorCode::none : ErrorCode::out_of_memory;
         if (state.active) {
           std::vector<uint8_t> buffer(kPageBytes);
           RowView view = read_row(e.db.d().file, e.db.d().catalog, e.db.d().schema, e.db.rowmap(e.t), e.t, 3,
                                   buffer.data());
           DataPageHead head;
           read_data_page_head(buffer, &head);
           code = unique_state_check_row(&state, e.db.d().schema, view.row, view.row_length, &head.levels,
                                         &head.blob_bits, pending)
                      .code;
         }
         free_unique_update_state(&state);
         return code;
       },
       ErrorCode::already_exists},
  };
  // Each operation runs once undisturbed, then with its allocations refused in turn, then
  // undisturbed again. The last run shows that no refusal left anything behind that changes the
  // answer.
  for (const Op& op : ops) {
    EXPECT_EQ(op.run(), op.sound) << op.what;
    const uint32_t runs = refusal::each_refusal(op.run, [&](ErrorCode code, uint32_t run) {
      // The keyed validation falls back to the pairwise scan: still the sound answer.
      if (code != op.sound) {
        EXPECT_EQ(code, ErrorCode::out_of_memory) << op.what << " run " << run;
      }
    });
    EXPECT_GT(runs, 0u) << op.what;
    EXPECT_EQ(op.run(), op.sound) << op.what << " afterwards";
  }
}

// A refused check of one row leaves the update state as it was: the row's
// keys are recorded all or none.
TEST(UniqueRefusals, ARefusedRowLeavesTheUpdateStateAsItWas) {
  EdgeTable e;
  for (int i = 0; i < 40; ++i) e.add({numbered_text("n", i), numbered_text("x", i), text("k"), num(i)});
  Row next = e.current(3);
  next[1] = text("fresh");
  next[2] = text("fresh too");
  // Column 4 is not unique by itself, but it changes the group key, so this one row touches two
  // unique columns and the group.
  next[4] = num(777);
  Pending p(next);
  PendingValues pending{p.values.data(), p.states.data(), p.count()};
  const uint16_t columns[] = {1, 2, 4};
  std::vector<uint8_t> buffer(kPageBytes);
  RowView view = read_row(e.db.d().file, e.db.d().catalog, e.db.d().schema, e.db.rowmap(e.t), e.t, 3, buffer.data());
  DataPageHead head;
  read_data_page_head(buffer, &head);
  // Adds up the keys recorded as added and removed, for the group and for each tracked column. A
  // freshly built state must give 0.
  auto recorded = [](const UniqueUpdateState& state) {
    uint64_t n = state.group.added.count + state.group.removed.count;
    for (uint16_t k = 0; k < state.tracked_count; ++k)
      n += state.triples[k].added.count + state.triples[k].removed.count;
    return n;
  };
  UniqueUpdateState state;
  uint64_t after = 0;
  const uint32_t runs = refusal::each_refusal_around(
      [&] {
        // The state is built anew before each run, so what is counted afterwards comes from a
        // single check of a single row.
        build_unique_update_state(&state, e.ctx(), e.t, columns, 3);
        ASSERT_EQ(state.active, 1);
        ASSERT_EQ(recorded(state), 0u);
      },
      [&] {
        const ErrorCode code = unique_state_check_row(&state, e.db.d().schema, view.row, view.row_length, &head.levels,
                                                      &head.blob_bits, pending)
                                   .code;
        // The count has to be taken here, before the next step frees the state.
        after = recorded(state);
        return code;
      },
      [&] { free_unique_update_state(&state); },
      [&](ErrorCode code, uint32_t run) {
        EXPECT_EQ(code, ErrorCode::out_of_memory) << run;
        EXPECT_EQ(after, 0u) << run;
      });
  EXPECT_GT(runs, 0u);
  // `after` still holds the count from the last run, which had all its memory: one key removed and
  // one added for name, for exact and for the group, 3 times 2.
  EXPECT_EQ(after, 6u) << "the last run records two keys for each column and the group";
}

}  // namespace
}  // namespace zeq
