// Link fill: outcomes against a model of random tables, runs repeated, caps,
// dry and clear runs, a stop at every progress call leaving everything as
// before, the pair hash and the key cut against Python, and both reports.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>

#include "link_fixture.h"
#include "mutation/link_fill.h"
#include "table/python_oracle.h"

namespace zeq {
namespace {

using mtest::LinkedDb;
using mtest::number_cell;
using mtest::Pair;
using rowtest::Row;

// src(id, k, k_link -> dst) and dst(id, k): keys are numbers, -1 for none
// and -2 for NaN.
struct FillDb {
  // Owns the database in which the tables below live. The ids that follow are filled in by the
  // constructor, and `run` leaves its changes uncommitted for the test to commit or inspect.
  LinkedDb l;
  uint16_t src = 0;
  uint16_t dst = 0;
  uint16_t junction = 0;
  // Row ids as `append` answered them, in the same order as the key lists: `src_rows[i]` holds
  // `src_keys[i]`, and `dst_rows[j]` holds `dst_keys[j]`. `model` depends on this pairing, so the
  // lists must grow together.
  std::vector<uint64_t> src_rows;
  std::vector<uint64_t> dst_rows;
  std::vector<int64_t> src_keys;
  std::vector<int64_t> dst_keys;

  rowtest::Cell key_cell(int64_t k) {
    if (k == -1) return rowtest::none();
    if (k == -2) return rowtest::u64_cell(kDecimal64NaN);
    return number_cell(k);
  }
  // The link column is added before any row is written, so each src row carries a third, empty
  // cell. The id cells start at 1 in dst and at 100 in src, which keeps them apart from each other
  // in the row list checks. A cap of 0 means no limit.
  FillDb(std::vector<int64_t> sk, std::vector<int64_t> dk, uint16_t cap = 0) : src_keys(sk), dst_keys(dk) {
    src = rowtest::add_table(l.db(), "src", kIdRuleManual, {{"id", 1}, {"k", 1}});
    dst = rowtest::add_table(l.db(), "dst", kIdRuleManual, {{"id", 1}, {"k", 1}});
    junction = l.link(src, "k_link", dst, cap);
    for (size_t i = 0; i < dk.size(); ++i) {
      Outcome<uint64_t> r = l.rows.append(dst, Row{rowtest::u64_cell(i + 1), key_cell(dk[i])});
      EXPECT_TRUE(r.status.ok());
      dst_rows.push_back(r.value);
    }
    Row empty_link(3, rowtest::empty());
    for (size_t i = 0; i < sk.size(); ++i) {
      Outcome<uint64_t> r = l.rows.append(src, Row{rowtest::u64_cell(100 + i), key_cell(sk[i]), rowtest::empty()});
      EXPECT_TRUE(r.status.ok());
      src_rows.push_back(r.value);
    }
    EXPECT_TRUE(l.save(src).ok());
    EXPECT_TRUE(l.save(dst).ok());
    EXPECT_TRUE(l.rows.commit().ok());
  }
  // Fixes the table and column names, so the refusal tests call `link_fill_run` directly to pass
  // wrong ones. The optional arguments come in a different order here than in the call: rows
  // first, then progress.
  Status run(uint32_t mode, LinkFillSummary* s, LinkFillRows* rows = nullptr, LinkFillProgress p = nullptr,
             void* user = nullptr) {
    return link_fill_run(l.db(), "src", "k_link", "k", "k", mode, s, p, user, rows);
  }
};

// Works out the expected summary by comparing each source key with each target key. A row falls
// into the first case that fits: empty, unmatched, ambiguous, already, capped, matched. With cap
// 1, a row already linked to its own match counts as already, while one linked to some other
// target counts as capped. Pairs it would make go to `added`.
LinkFillSummary model(const FillDb& f, const std::set<Pair>& existing, uint32_t cap, std::set<Pair>* added) {
  LinkFillSummary s;
  std::map<uint64_t, uint32_t> held;
  // Counts only the pairs present beforehand. It needs no update in the loop, since a source row
  // is visited once and gains at most one pair.
  for (auto [a, b] : existing) ++held[a];
  for (size_t i = 0; i < f.src_keys.size(); ++i) {
    ++s.scanned;
    const int64_t k = f.src_keys[i];
    if (k == -1) {
      ++s.empty;
      continue;
    }
    std::vector<uint64_t> hits;
    for (size_t j = 0; j < f.dst_keys.size(); ++j) {
      // NaN equals nothing, so a -2 key ends up unmatched rather than empty. Empty target keys
      // can't be hit, because a source key of -1 has already left the loop.
      if (k != -2 && f.dst_keys[j] == k) hits.push_back(f.dst_rows[j]);
    }
    if (hits.empty()) {
      ++s.unmatched;
    } else if (hits.size() > 1) {
      ++s.ambiguous;
    } else if (existing.count({f.src_rows[i], hits[0]}) != 0) {
      ++s.already;
    } else if (cap != 0 && held[f.src_rows[i]] >= cap) {
      ++s.capped;
    } else {
      ++s.matched;
      added->insert({f.src_rows[i], hits[0]});
    }
  }
  return s;
}

// Compares whole objects, so a counter added to the summary is covered without a change here.
bool same(const LinkFillSummary& a, const LinkFillSummary& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Drops page and slot order, so tests compare which pairs exist and not where they are stored.
std::set<Pair> pair_set(LinkedDb& l, uint16_t junction) {
  std::vector<Pair> p = l.pairs(junction);
  return std::set<Pair>(p.begin(), p.end());
}

TEST(LinkFill, RandomTablesAgreeWithAModelAndASecondRunFindsAll) {
  // A fixed seed, with plain remainders instead of library distributions, gives the same tables on
  // every platform, so a failing trial number can be repeated.
  std::mt19937 rng(8106);
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<int64_t> sk;
    std::vector<int64_t> dk;
    // Source keys reach 89 but target keys only 79, so 80 to 89 stay unmatched. Seventy targets
    // drawn from eighty values also repeat some keys, which yields ambiguous rows.
    for (int i = 0; i < 120; ++i)
      sk.push_back(rng() % 10 == 0 ? -1 : rng() % 17 == 0 ? -2 : static_cast<int64_t>(rng() % 90));
    for (int i = 0; i < 70; ++i) dk.push_back(rng() % 15 == 0 ? -1 : static_cast<int64_t>(rng() % 80));
    const uint16_t cap = trial % 2 == 0 ? 0 : 1;
    FillDb f(sk, dk, cap);
    // A few pairs made by hand first, so that caps and already-linked rows occur.
    std::set<Pair> existing;
    for (int i = 0; i < 10; ++i) {
      const uint64_t s = f.src_rows[rng() % f.src_rows.size()];
      const uint64_t t = f.dst_rows[rng() % f.dst_rows.size()];
      // Only pairs whose add succeeded enter the model, and the set keeps a pair drawn twice once.
      if (f.l.add(f.junction, s, t).ok()) existing.insert({s, t});
    }
    ASSERT_TRUE(f.l.rows.commit().ok());
    std::set<Pair> added;
    const LinkFillSummary want = model(f, existing, cap, &added);
    LinkFillSummary got;
    ASSERT_TRUE(f.run(0, &got).ok());
    EXPECT_TRUE(same(got, want)) << trial << " matched " << got.matched << "/" << want.matched;
    std::set<Pair> all = existing;
    all.insert(added.begin(), added.end());
    EXPECT_EQ(pair_set(f.l, f.junction), all);
    EXPECT_TRUE(f.l.junction_consistent(f.junction));
    ASSERT_TRUE(f.l.rows.commit().ok());
    LinkFillSummary again;
    ASSERT_TRUE(f.run(0, &again).ok());
    EXPECT_EQ(again.matched, 0);
    if (cap == 0) {
      // Pairs made by the first run are now found in place: 2 found and 40 made would give 42
      // found here.
      EXPECT_EQ(again.already, want.already + want.matched);
    }
    // Dry and clear: every unique match counts as matched; nothing changes.
    LinkFillSummary dry;
    ASSERT_TRUE(f.run(kLinkFillModeDry | kLinkFillModeClear, &dry).ok());
    std::set<Pair> none;
    // The same set serves as input and output. That does no harm, because a row's pair is inserted
    // only after that row was looked up. With nothing held beforehand, already and capped both
    // come out 0.
    const LinkFillSummary fresh = model(f, none, cap, &none);
    EXPECT_TRUE(same(dry, fresh)) << trial;
    EXPECT_EQ(pair_set(f.l, f.junction), all);
    // Clear: the link holds exactly the unique matches.
    LinkFillSummary cleared;
    ASSERT_TRUE(f.run(kLinkFillModeClear, &cleared).ok());
    std::set<Pair> unique_matches;
    // Rows capped by a hand-made pair in the first run get their match now, since clearing frees
    // their place.
    model(f, {}, cap, &unique_matches);
    EXPECT_EQ(pair_set(f.l, f.junction), unique_matches);
    EXPECT_TRUE(f.l.junction_consistent(f.junction));
    ASSERT_TRUE(f.l.rows.commit().ok());
  }
}

TEST(LinkFill, RefusalsAndTheRowList) {
  std::vector<int64_t> dk(1200, 7);  // 1,200 targets share the key 7
  dk.push_back(8);
  dk.push_back(8);
  // Key 7 has 1,200 candidates and 8 has two, so both are ambiguous; 9 and NaN are unmatched; -1
  // is empty. The source ids run from 100 to 104 in this order.
  FillDb f({7, 8, 9, -1, -2}, dk);
  LinkFillSummary s;
  EXPECT_EQ(link_fill_run(f.l.db(), "nope", "k_link", "k", "k", 0, &s, nullptr, nullptr, nullptr).code,
            ErrorCode::table_not_found);
  EXPECT_EQ(link_fill_run(f.l.db(), "src", "nope", "k", "k", 0, &s, nullptr, nullptr, nullptr).code,
            ErrorCode::column_not_found);
  // The link argument must name a link column, and the next call shows that a link column can't
  // serve as the key.
  EXPECT_EQ(link_fill_run(f.l.db(), "src", "k", "k", "k", 0, &s, nullptr, nullptr, nullptr).code,
            ErrorCode::invalid_argument);
  EXPECT_EQ(link_fill_run(f.l.db(), "src", "k_link", "k_link", "k", 0, &s, nullptr, nullptr, nullptr).code,
            ErrorCode::invalid_argument);
  EXPECT_EQ(f.run(4, &s).code, ErrorCode::invalid_argument);
  std::vector<LinkFillRow> items(10);
  // The caller supplies the array and its capacity; the run fills in the count and the overflow
  // flag.
  LinkFillRows rows{items.data(), 10, 0, 0};
  ASSERT_TRUE(f.run(kLinkFillModeDry, &s, &rows).ok());
  EXPECT_EQ(s.ambiguous, 2);
  EXPECT_EQ(s.unmatched, 2);
  EXPECT_EQ(s.empty, 1);
  ASSERT_EQ(rows.count, 5u);
  EXPECT_EQ(rows.items[0].id, 100);
  EXPECT_STREQ(rows.items[0].key_text, "7");
  EXPECT_EQ(rows.items[0].outcome, 2);
  // The candidate count stops at 999, so 1,200 is reported as 999, while the 2 below is exact.
  EXPECT_EQ(rows.items[0].candidates, 999u);
  EXPECT_EQ(rows.items[1].candidates, 2u);
  EXPECT_STREQ(rows.items[3].key_text, "none");
  EXPECT_EQ(rows.items[3].outcome, 0);
  EXPECT_EQ(rows.items[4].outcome, 1);  // NaN
  LinkFillRows short_list{items.data(), 2, 0, 0};
  ASSERT_TRUE(f.run(kLinkFillModeDry, &s, &short_list).ok());
  EXPECT_EQ(short_list.count, 2u);
  EXPECT_EQ(short_list.overflow, 1);
  std::vector<char> out(4096);
  ASSERT_TRUE(link_fill_print_rows(short_list, s, "k", out.data(), out.size()));
  // The list holds only 2 rows, so the total of 5 has to come from the summary passed with it.
  EXPECT_NE(std::string(out.data()).find("(first 2 of 5 rows)\n"), std::string::npos);
}

struct StopAt {
  uint64_t calls = 0;
  uint64_t stop = 0;
};
int stop_progress(void* user, const char*, uint64_t, uint64_t) {
  auto* s = static_cast<StopAt*>(user);
  // Returning 0 asks the run to stop. Calls are counted before the comparison, so `stop` is
  // 1-based and a `stop` of 0 never triggers.
  return ++s->calls == s->stop ? 0 : 1;
}

TEST(LinkFill, AStopAtEveryProgressCallLeavesEverythingAsBefore) {
  std::vector<int64_t> sk;
  std::vector<int64_t> dk;
  for (int i = 0; i < 2100; ++i) sk.push_back(i % 900);
  for (int i = 0; i < 900; ++i) dk.push_back(i);
  FillDb f(sk, dk);
  // Source row 0 has key 0 and would match target 0, so this link to target 5 is one that a clear
  // run removes. If a stopped run failed to restore it, the comparison with `before` would show
  // it.
  ASSERT_TRUE(f.l.add(f.junction, f.src_rows[0], f.dst_rows[5]).ok());
  ASSERT_TRUE(f.l.rows.commit().ok());
  const std::set<Pair> before = pair_set(f.l, f.junction);
  // The row map's extent and the catalog's entry count are kept too, because the pairs alone could
  // look right while either had grown.
  const uint64_t covered = f.l.rows.rowmap(f.junction).version->covered;
  const uint32_t entries = f.l.db().catalog.current->entry_count;
  StopAt counting{0, 0};
  LinkFillSummary s;
  // Count the calls of a clear run (then undo it).
  {
    rowtest::Txn txn(f.l.db());
    ASSERT_TRUE(f.run(kLinkFillModeClear, &s, nullptr, stop_progress, &counting).ok());
    txn.rollback();
  }
  ASSERT_GE(counting.calls, 4u);
  for (const uint32_t mode : {0u, kLinkFillModeClear}) {
    // The count comes from a clear run but bounds mode 0 as well, so a plain run must make at
    // least `calls - 1` calls or its last rounds would finish instead of being cancelled. With 6
    // calls counted, k goes from 1 to 5.
    for (uint64_t k = 1; k < counting.calls; ++k) {
      StopAt stop{0, k};
      // No transaction surrounds this call, so the run has to undo its own work. Each round starts
      // from what the previous one left.
      EXPECT_EQ(f.run(mode, &s, nullptr, stop_progress, &stop).code, ErrorCode::cancelled) << k;
      EXPECT_EQ(pair_set(f.l, f.junction), before) << mode << " " << k;
      EXPECT_EQ(f.l.rows.rowmap(f.junction).version->covered, covered);
      EXPECT_EQ(f.l.db().catalog.current->entry_count, entries);
    }
  }
  EXPECT_TRUE(f.l.junction_consistent(f.junction));
}

TEST(LinkFill, PairHashAndKeyCutAgreeWithPython) {
  // Reads one request per line and prints one answer per line in the same order: `h` with two
  // decimal numbers for the hash, `c` with hex text for the cut. Hex keeps non-ASCII text intact
  // on its way through the file and back.
  const char* script = R"PY(
import sys
for line in open(sys.argv[1]):
    kind, arg = line.rstrip('\n').split(' ', 1)
    if kind == 'h':
        a, b = (int(x) for x in arg.split())
        h = 0x84222325
        for byte in a.to_bytes(8, 'little') + b.to_bytes(8, 'little'):
            h = ((h ^ byte) * 435) & 0xFFFFFFFF
        print(h)
    else:
        text = bytes.fromhex(arg).decode('utf-8')
        if len(text) > 48:
            kept = text[:48]
            if all(c in '0123456789+-.Ee' for c in kept):
                kept = kept[:-2] + '..'
            text = kept
        print(text.encode('utf-8').hex())
)PY";
  std::vector<std::string> input;
  std::vector<std::pair<uint64_t, uint64_t>> pairs = {{0, 0},
                                                      {1, 2},
                                                      {0xFFFFFFFFFFFFFFFFull, 7},
                                                      {123456789, 987654321}};
  for (auto [a, b] : pairs) input.push_back("h " + std::to_string(a) + " " + std::to_string(b));
  // In order: unchanged; 46 nines and two dots; `1.5E+`, 41 threes and two dots; 30 a, the
  // two-byte letter and 17 b, which is 48 characters in 49 bytes and gets no dots; and exactly 48,
  // unchanged.
  const std::vector<std::string> texts = {"short", std::string(60, '9'), "1.5E+" + std::string(50, '3'),
                                          std::string(30, 'a') + "\xC3\xA4" + std::string(30, 'b'),
                                          std::string(48, 'x')};
  auto hex = [](const std::string& s) {
    std::string out;
    char b[3];
    // The unsigned type matters: a signed byte such as C3 would widen to a negative number and
    // print as more than two digits.
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  };
  for (const std::string& t : texts) input.push_back("c " + hex(t));
  const std::vector<std::string> lines = oracle::run_python("link_fill", script, input);
  ASSERT_EQ(lines.size(), pairs.size() + texts.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(std::to_string(link_pair_hash(pairs[i].first, pairs[i].second)), lines[i]);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    char buffer[kLinkFillKeyTextBytes] = {};
    // Copying at most one byte less than the size keeps the final zero, so the cut, which works in
    // place, gets a terminated string.
    std::memcpy(buffer, texts[i].data(), std::min<size_t>(texts[i].size(), sizeof buffer - 1));
    link_fill_cut_key(buffer);
    EXPECT_EQ(hex(buffer), lines[pairs.size() + i]) << i;
  }
}

TEST(LinkFillReport, SummaryAndRowTables) {
  LinkFillSummary s;
  // Eight digits are wider than the heading, so this column must widen while the others keep their
  // heading's width.
  s.scanned = 12345678;
  s.matched = 3;
  std::vector<char> out(512);
  ASSERT_TRUE(link_fill_print_summary(s, out.data(), out.size()));
  EXPECT_STREQ(out.data(),
               "+----------+---------+-----------+-----------+-------+---------+--------+\n"
               "| scanned  | matched | unmatched | ambiguous | empty | already | capped |\n"
               "+----------+---------+-----------+-----------+-------+---------+--------+\n"
               "| 12345678 | 3       | 0         | 0         | 0     | 0       | 0      |\n"
               "+----------+---------+-----------+-----------+-------+---------+--------+\n"
               "(1 row)\n");
  // Cut short: whole pieces only, then nothing, and the answer says so.
  std::vector<char> small(100);
  // The first border takes 74 bytes with its newline, so 100 bytes can't also hold the heading
  // line. What is written must still be terminated and be a prefix of the full text.
  EXPECT_FALSE(link_fill_print_summary(s, small.data(), small.size()));
  EXPECT_EQ(std::string(small.data()), std::string(out.data()).substr(0, std::strlen(small.data())));
  EXPECT_LT(std::strlen(small.data()), 100u);

  LinkFillRows empty{};
  LinkFillSummary zero;
  ASSERT_TRUE(link_fill_print_rows(empty, zero, "k", out.data(), out.size()));
  EXPECT_STREQ(out.data(),
               "+----+---+---------+------------+\n"
               "| id | k | outcome | candidates |\n"
               "+----+---+---------+------------+\n"
               "+----+---+---------+------------+\n"
               "(0 rows)\n");
  LinkFillRow items[2];
  // An id of -1 prints as `none`.
  items[0].id = -1;
  std::strcpy(items[0].key_text, "none");
  items[0].outcome = 0;
  items[1].id = 12;
  std::strcpy(items[1].key_text, "a key of forty-eight characters, no more, no les");
  items[1].outcome = 2;
  items[1].candidates = 5;
  LinkFillRows two{items, 2, 2, 0};
  // The table below takes 519 characters, six lines of 85 and a footer of 9, more than the 512
  // bytes used so far.
  out.assign(4096, '\0');
  // The summary is all zero, yet the footer says 2 rows: without overflow the list's own count is
  // used.
  ASSERT_TRUE(link_fill_print_rows(two, zero, "key", out.data(), out.size()));
  EXPECT_STREQ(out.data(),
               "+------+--------------------------------------------------+-----------+------------+\n"
               "| id   | key                                              | outcome   | candidates |\n"
               "+------+--------------------------------------------------+-----------+------------+\n"
               "| none | none                                             | empty     | 0          |\n"
               "| 12   | a key of forty-eight characters, no more, no les | ambiguous | 5          |\n"
               "+------+--------------------------------------------------+-----------+------------+\n"
               "(2 rows)\n");
}

}  // namespace
}  // namespace zeq
