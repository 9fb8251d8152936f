// The build pass reads a page a column at a time; the row-by-row reading
// through the general cell read is its reference. Over a table of every
// column form with none and empty cells, -0, NaN-free decimals, texts that
// differ only in case, non-ASCII and long texts that grow when folded, deleted rows and many
// pages, both readings must leave the same summaries, value filters, data
// profiles and sidecar payloads, on a build from nothing and on a refresh
// that renews some pages and copies the rest. The short-cuts of the keys
// (ASCII text keys, the unrolled key hash) are checked against the general
// forms they replace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/decimal64.h"
#include "core/memory.h"
#include "stats/data_profile.h"
#include "stats/sidecar_codec.h"
#include "stats/stats_build.h"
#include "stats/stats_keys.h"
#include "stats/stats_manager.h"
#include "stats/stats_settings.h"
#include "stats/summary_builder.h"
#include "support/python.h"
#include "support/stats_check.h"
#include "zeq.h"

namespace zeq {
namespace {

// The pointer of the C interface is a DatabaseHandle underneath. The cast checks nothing, so db
// has to be a database that zeq_create gave and that is still open.
DatabaseHandle& handle_of(ZeqDb* db) { return *reinterpret_cast<DatabaseHandle*>(db); }

// A fatal assertion leaves just this function, so the caller goes on after a refused statement, in
// a test already marked as failed. The message is held to 200 bytes of the statement because an
// insert here carries 200 rows.
void exec(ZeqDb* db, const std::string& text) {
  ASSERT_GE(zeq_dsl_exec(db, text.c_str(), static_cast<int32_t>(text.size())), 0)
      << text.substr(0, 200) << ": " << zeq_last_error_message(db);
}

// Writes the encoder's answer as one byte in front of its output, so that a refused encoding
// differs from an empty one. The bytes are copied before release, and the caller then passes the
// same writer on to the next encoder.
void append_blob(std::vector<uint8_t>& out, bool ok, BlobWriter& w) {
  out.push_back(ok ? 1 : 0);
  out.insert(out.end(), w.data, w.data + w.length);
  w.release();
}

// Everything a build leaves in one entry, as bytes; the build's duration
// (a clock reading) is left out.
std::vector<uint8_t> entry_bytes(ColumnStats& e) {
  std::vector<uint8_t> out;
  const uint8_t head[] = {e.form, e.type, e.collecting, e.bigrams};
  out.insert(out.end(), head, head + sizeof head);
  // The form tells which of the three record arrays belongs to the entry. Records are copied raw,
  // stamps included, so two entries agree only if their pages also carry the same stamps.
  const uint8_t* records = e.form == kFormKey    ? reinterpret_cast<const uint8_t*>(e.keys)
                           : e.form == kFormText ? reinterpret_cast<const uint8_t*>(e.texts)
                                                 : reinterpret_cast<const uint8_t*>(e.geos);
  const uint32_t size = e.form == kFormKey    ? sizeof(KeySummary)
                        : e.form == kFormText ? sizeof(TextSummary)
                                              : sizeof(GeoSummary);
  if (records != nullptr) out.insert(out.end(), records, records + uint64_t{size} * e.pages);
  if (e.filter_lengths != nullptr) {
    for (uint32_t i = 0; i < e.pages; ++i) {
      // The length is written for every page, low byte first, with or without blocks. That keeps a
      // page marked kNoFilter apart from a page whose filter has length 0, though neither has
      // blocks to copy.
      const uint16_t n = e.filter_lengths[i];
      out.push_back(static_cast<uint8_t>(n));
      out.push_back(static_cast<uint8_t>(n >> 8));
      if (n != kNoFilter && n != 0) {
        // Offsets count blocks, not bytes, and the product is taken in 64 bits.
        const uint8_t* at = e.filter_blocks + uint64_t{e.filter_offsets[i]} * kFilterBlockBytes;
        out.insert(out.end(), at, at + uint64_t{n} * kFilterBlockBytes);
      }
    }
  }
  const uint64_t build_ms = e.build_ms;
  // The encoders below read the entry itself, so the duration is zero while they run and is put
  // back at the end. Otherwise two equal builds could differ by a clock reading.
  e.build_ms = 0;
  BlobWriter w;
  uint16_t kind = 0;
  append_blob(out, encode_page_summaries(w, e, &kind), w);
  if (e.filter_lengths != nullptr) append_blob(out, encode_value_filters(w, e), w);
  if (e.profile != nullptr) {
    append_blob(out, encode_profile_values(w, *e.profile), w);
    append_blob(out, encode_profile_counts(w, *e.profile), w);
    append_blob(out, encode_profile_history(w, *e.profile), w);
    append_blob(out, encode_profile_meaning(w, *e.profile), w);
  }
  e.build_ms = build_ms;
  return out;
}

// Fills one table from a fixed seed; each test then builds its statistics under one reading or the
// other and compares the snapshots. The choice of reading is set by a call that takes no handle,
// so it is not tied to the database and has to be put back after each test.
class ColumnPass : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stats_settings();
    path_ = testing::temp_path("zeq_stats_column_pass");
    std::remove(path_.c_str());
    db_ = zeq_create(path_.c_str());
    ASSERT_NE(db_, nullptr);
    // The order of the columns is part of the tests: id is column 0, so n is column 1 and s is
    // column 7, and both are looked up by number further down. A column added in front of them
    // shifts those numbers.
    exec(db_,
         "table/create t [id: number n: number d: date tm: time dt: datetime dm: datetime/ms dn: datetime/ns s: text "
         "g: geo-point b: bool u: text pad: text]");
    std::mt19937 random(7);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    static const char* numbers[] = {"0", "-0", "-0.0", "5", "-5", "2.5", "1e300", "-1e300", "0.001", "123456.789"};
    // Several words differ only in case, within ASCII and outside it. The signs @ [ ` { are the
    // direct neighbours of A to Z and a to z, where a letter test that is off by one shows.
    // Lengths of 8, 16 and 17 bytes sit at the edges of eight-byte groups.
    static const char* words[] = {"apple",
                                  "APPLE",
                                  "Apple",
                                  "Äpfel",
                                  "äPFEL",
                                  "straße",
                                  "STRASSE",
                                  "",
                                  "a",
                                  "zz",
                                  "Ω omega",
                                  "ω OMEGA",
                                  "ab@[`{z",
                                  "ZYX[\\]^_`",
                                  "exactly8",
                                  "sixteen chars ok",
                                  "seventeen chars!!",
                                  "a text of twenty-three"};
    // Folding makes each of these three bytes out of two.
    std::string huge;
    // The finished text has 980 bytes, 680 from this loop and 300 from the Qs. Folded it has 1320,
    // since the 340 characters then take 1020 bytes and each Q stays a single byte.
    for (int i = 0; i < 340; ++i) huge += "\xC8\xBA";
    huge += std::string(300, 'Q');
    std::string batch;
    for (uint32_t id = 1; id <= 2400; ++id) {
      std::string r = "[id: " + std::to_string(id);
      auto cell = [&](const char* name, const std::string& value) {
        // Rolls 0 to 7 leave the cell out, 8 to 13 write none and the other 86 write the value. So
        // about one cell in seven has no value, in every column but id and pad.
        const uint32_t roll = below(100);
        if (roll < 8) return;  // left empty
        r += std::string(" ") + name + ": " + (roll < 14 ? std::string("none") : value);
      };
      char b[64];
      // About two thirds of the cells rise with the id, from -20 at id 1 to 40 at id 2400, so
      // neighbouring rows hold close values. The rest come from the list and scatter zeros and
      // extreme values among them.
      cell("n", below(3) == 0 ? numbers[below(10)] : std::to_string(static_cast<int32_t>(id / 40) - 20));
      // Days stop at 28 so that each month has them.
      std::snprintf(b, sizeof b, "%04u-%02u-%02u", 1900 + below(200), 1 + below(12), 1 + below(28));
      const std::string date = b;
      cell("d", date);
      std::snprintf(b, sizeof b, "%02u:%02u:%02u", below(24), below(60), below(60));
      const std::string time = b;
      cell("tm", time);
      cell("dt", date + "T" + time);
      // The fraction is drawn from 100 to 999, and from 100000000 to 999999999 for nanoseconds, so
      // it has exactly three or nine digits without any padding with zeros.
      cell("dm", date + "T" + time + "." + std::to_string(100 + below(900)));
      cell("dn", date + "T" + time + "." + std::to_string(100000000 + below(900000000)));
      cell("s", "\"" + std::string(words[below(18)]) + "\"");
      std::snprintf(b, sizeof b, "[%.3f, %.3f]", below(1800) / 10.0 - 90, below(3600) / 10.0 - 180);
      cell("g", b);
      cell("b", below(2) == 0 ? "true" : "false");
      // Now and then a long text whose folded form is longer still.
      cell("u",
           id % 397 == 0 ? "\"" + huge + "\"" : "\"" + std::string(words[below(18)]) + " " + std::to_string(id) + "\"");
      r += " pad: \"" + std::string(500 + below(300), 'p') + "\"]";
      batch += r + " ";
      // The row count has to stay a multiple of 200: the last batch goes out at id 2400, and
      // nothing after the loop would insert a remainder.
      if (id % 200 == 0) {
        exec(db_, "insert t [" + batch + "]");
        batch.clear();
      }
    }
    // A run of 120 neighbours and one lone row go, and ten rows are rewritten, so the readings
    // also meet pages that no longer hold just what the inserts wrote.
    exec(db_, "delete t where [id >= 300 and id < 420]");
    exec(db_, "delete t where [id = 1777]");
    exec(db_, "change t [s: \"CHANGED\" n: -0] where [id >= 1000 and id < 1010]");
    for (uint16_t i = 0; i < handle_of(db_).database.schema.table_count; ++i) {
      if (std::string(handle_of(db_).database.schema.tables[i].name) == "t") {
        table_ = handle_of(db_).database.schema.tables[i].id;
      }
    }
    // Zero is the member's starting value and here means that the loop found no table of that
    // name.
    ASSERT_NE(table_, 0);
  }
  // GoogleTest runs this after a fatal failure in a test too, so a test that stops while the row
  // reading is chosen does not hand that choice to the next one.
  void TearDown() override {
    set_pass_reading(PassReading::columns);
    zeq_close(db_);
    std::remove(path_.c_str());
    reset_stats_settings();
  }
  StatsManager* manager() { return handle_stats(handle_of(db_)); }

  // The table's entries from nothing, value filters collected on every
  // column that can have them and bigram sets on the text columns.
  void clear_all() {
    StatsManager* m = manager();
    for (uint32_t i = 0; i < m->count; ++i) {
      ColumnStats& e = m->entries[i];
      if (e.table != table_) continue;
      clear_entry(e);
      // The flags are set after the clearing, so they hold whatever clear_entry does to them. Geo
      // entries collect no value filters.
      e.collecting = e.form == kFormGeo ? 0 : 1;
      // Of the text columns just s, column 7, gets bigram sets; u and pad are built without them,
      // so both kinds of text entry are compared.
      e.bigrams = e.form == kFormText && e.column == 7 ? 1 : 0;
    }
    recount_collecting(m);
  }

  // Entries come out in the manager's order. Index i therefore means the same column in two
  // snapshots as long as no entry is added or moved between them.
  std::vector<std::vector<uint8_t>> snapshot() {
    std::vector<std::vector<uint8_t>> out;
    StatsManager* m = manager();
    for (uint32_t i = 0; i < m->count; ++i) {
      if (m->entries[i].table == table_) out.push_back(entry_bytes(m->entries[i]));
    }
    return out;
  }

  std::string path_;
  ZeqDb* db_ = nullptr;
  uint16_t table_ = 0;
};

TEST_F(ColumnPass, BuildFromNothingMatchesTheRowReading) {
  StatsManager* m = manager();
  // The loop below starts with clear_all, which works on entries the manager already holds, so the
  // table is built once before it.
  ASSERT_TRUE(stats_build_table(m, table_));
  ASSERT_GE(find_entry(m, table_, 1)->pages, 8u) << "the table spans many pages";
  std::vector<std::vector<uint8_t>> by[2];
  // Mode 0 is the row reading, the reference, and mode 1 the column reading. The checks after the
  // loop look at the live entries and so at what the column reading left.
  for (int mode = 0; mode < 2; ++mode) {
    set_pass_reading(mode == 0 ? PassReading::rows : PassReading::columns);
    clear_all();
    ASSERT_TRUE(stats_build_table(m, table_));
    by[mode] = snapshot();
  }
  ASSERT_EQ(by[0].size(), 10u) << "n d tm dt dm dn s g u pad";
  for (size_t i = 0; i < by[0].size(); ++i) EXPECT_TRUE(by[0][i] == by[1][i]) << "entry " << i;
  // The fixture reaches the cases it is for.
  EXPECT_GT(find_entry(m, table_, 1)->pages_with_filter, 0u);
  EXPECT_GT(find_entry(m, table_, 7)->pages_with_filter, 0u);
  ASSERT_NE(find_entry(m, table_, 1)->profile, nullptr);
  EXPECT_GT(find_entry(m, table_, 1)->profile->nones, 0u);
  EXPECT_GT(find_entry(m, table_, 1)->profile->empties, 0u);
}

TEST_F(ColumnPass, RefreshOfSomePagesMatchesTheRowReading) {
  StatsManager* m = manager();
  ASSERT_TRUE(stats_build_table(m, table_));
  std::vector<std::vector<uint8_t>> by[2];
  for (int mode = 0; mode < 2; ++mode) {
    // Both modes start from the same column build and part only at the refresh. A difference in
    // the snapshots then comes from the refresh and not from the state it found.
    set_pass_reading(PassReading::columns);
    clear_all();
    ASSERT_TRUE(stats_build_table(m, table_));
    // Two pages stale for every column, and the profiles due, so that the
    // refresh feeds every page to the sketches and renews only two.
    for (uint32_t i = 0; i < m->count; ++i) {
      ColumnStats& e = m->entries[i];
      // Pages 1 and 5 are touched below, so an entry needs at least six pages.
      if (e.table != table_ || e.pages < 6) continue;
      for (uint32_t p : {1u, 5u}) {
        // Flipping fixed bits gives a different stamp whatever stood there, while a constant
        // written over it could happen to equal the old one.
        uint32_t* stamp = e.form == kFormKey    ? &e.keys[p].stamp
                          : e.form == kFormText ? &e.texts[p].stamp
                                                : &e.geos[p].stamp;
        *stamp ^= 0x5A5A;
      }
      ASSERT_NE(e.profile, nullptr);
      e.profile->pages_changed_since = 1000;
    }
    set_pass_reading(mode == 0 ? PassReading::rows : PassReading::columns);
    ASSERT_TRUE(stats_refresh_table(m, table_));
    by[mode] = snapshot();
  }
  ASSERT_EQ(by[0].size(), 10u);
  for (size_t i = 0; i < by[0].size(); ++i) EXPECT_TRUE(by[0][i] == by[1][i]) << "entry " << i;
}

// Statistics may save work but must not change an answer, so the answers with statistics off are
// the truth. Each query then runs twice with them on, because the first run can leave filters
// behind that the second one uses.
TEST_F(ColumnPass, AnswersWithStatisticsEqualThoseWithout) {
  clear_all();
  // The constants sit where skipping a page wrongly would show: zero against stored -0, a text in
  // another case, bounds with a fraction of a second. Within u, QQQ occurs only in the long texts,
  // at multiples of 397, so at most five rows can match once id 397 is deleted.
  const std::vector<std::string> queries = {"from t where [n = 0] show [id]",
                                            "from t where [n < -10] show [id]",
                                            "from t where [n = none] show [id]",
                                            "from t where [s = \"apple\"] show [id]",
                                            "from t where [s = \"STRASSE\"] show [id]",
                                            "from t where [s >= \"s\"] show [id]",
                                            "from t where [u = none] show [id]",
                                            "from t where [contains(u, \"QQQ\")] show [id]",
                                            "from t where [d < 1950-01-01] show [id]",
                                            "from t where [dm > 2090-01-01T00:00:00.500] show [id]",
                                            "from t where [dn >= 2000-01-01T00:00:00.000000001] show [id]",
                                            "from t where [tm between 01:00:00 and 02:00:00] show [id]",
                                            "from t where [g within [lat: [10, 20] lon: [10, 40]]] show [id]",
                                            "from t where [like(s, \"%PFEL\")] show [id]"};
  zeq_set_stats(0);
  std::vector<std::string> truth;
  for (const auto& q : queries) truth.push_back(testing::query_rows(db_, q));
  zeq_set_stats(1);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(testing::query_rows(db_, queries[i]), truth[i]) << queries[i];
    EXPECT_EQ(testing::query_rows(db_, queries[i]), truth[i]) << queries[i] << " (filters built by the first run)";
  }
}

TEST(StatsKeyShortCuts, AsciiTextKeysEqualTheFoldedForm) {
  std::vector<std::string> texts = {"",
                                    "a",
                                    "Z",
                                    "ab",
                                    "aBc",
                                    "ABCDE",
                                    "abCDEF",
                                    "@[`{",
                                    "ABCDEFG",
                                    "ABCDEFGH",
                                    "AbCdEfGhI",
                                    "sixteen chars ok",
                                    "Seventeen Chars!!",
                                    "a text of twenty-three",
                                    "\x7F\x01 tail",
                                    "MiXeD 123 @@"};
  texts.push_back(std::string(1544, 'K'));
  texts.push_back(std::string(1545, 'K'));
  // The one capital stands after 1024 bytes that need no change.
  texts.push_back(std::string(1024, 'a') + "B");
  for (const std::string& t : texts) {
    for (bool bigrams : {false, true}) {
      uint8_t folded[kFoldedTextCapacity];
      const int32_t n = fold_for_stats(t.data(), t.size(), folded);
      TextKey want;
      if (n >= 0) text_key_of_folded(folded, static_cast<size_t>(n), bigrams, &want);
      TextKey got;
      // The limit on length is not written here: fold_for_stats decides it, and both short-cuts
      // must refuse exactly the texts it refuses. A refused text has no reference key, so its
      // comparison ends below.
      ASSERT_EQ(text_key(t.data(), t.size(), bigrams, &got), n >= 0) << t.size();
      TextBounds bounds;
      ASSERT_EQ(text_key_bounds(t.data(), t.size(), &bounds), n >= 0);
      if (n < 0) continue;
      // The whole struct is compared, so both ways must leave every byte of it the same, with
      // bigrams off as well.
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t;
      EXPECT_EQ(bounds.prefix_high, want.prefix_high) << t;
      EXPECT_EQ(bounds.prefix_low, want.prefix_low) << t;
      EXPECT_EQ(bounds.suffix, want.suffix) << t;
      EXPECT_EQ(bounds.length, want.length) << t;
      bool ok = false;
      EXPECT_EQ(folded_text_hash(t.data(), t.size(), &ok), xxh64(folded, static_cast<size_t>(n))) << t;
      EXPECT_TRUE(ok);
    }
  }
  // Non-ASCII texts take the general folding: bounds agree with the full key.
  for (const std::string t : {"Äpfel", "straße", "Ω omega and more than sixteen"}) {
    TextKey want;
    TextBounds bounds;
    ASSERT_TRUE(text_key(t.data(), t.size(), false, &want));
    ASSERT_TRUE(text_key_bounds(t.data(), t.size(), &bounds));
    EXPECT_EQ(bounds.prefix_high, want.prefix_high);
    EXPECT_EQ(bounds.prefix_low, want.prefix_low);
    EXPECT_EQ(bounds.suffix, want.suffix);
    EXPECT_EQ(bounds.length, want.length);
  }
}

TEST(StatsKeyShortCuts, StoredNumberKeysEqualTheValueConversion) {
  std::vector<Decimal64> numbers = {kDecimal64Zero, kDecimal64NegativeZero, kDecimal64Infinity,
                                    kDecimal64NegativeInfinity, kDecimal64NaN};
  // A double holds every integer up to 2^53 and every power of ten up to 10^22. Beyond these, one
  // multiplication or division no longer has exact operands to round from, so coefficients and
  // exponents are taken on both sides of the limits.
  const uint64_t coefficients[] = {0,
                                   1,
                                   7,
                                   10,
                                   12345,
                                   999999999999999ull,
                                   (uint64_t{1} << 53) - 1,
                                   uint64_t{1} << 53,
                                   (uint64_t{1} << 53) + 1,
                                   9999999999999990ull,
                                   kDecimal64MaxCoefficient};
  for (uint64_t m : coefficients) {
    for (int32_t e = -26; e <= 26; ++e) {
      for (uint32_t sign : {0u, 1u}) numbers.push_back(decimal64_from_parts(sign, m, e));
    }
  }
  std::mt19937_64 random(5);
  // Raw bit patterns also reach encodings that decimal64_from_parts may not produce.
  for (int i = 0; i < 20000; ++i) numbers.push_back(random());
  for (Decimal64 d : numbers) {
    uint8_t cell[8];
    // A stored number has its lowest byte first: 0x0102 gives the bytes 02, 01 and six zeros.
    for (int i = 0; i < 8; ++i) cell[i] = static_cast<uint8_t>(d >> (8 * i));
    Value v;
    v.kind = ValueKind::number;
    v.payload = d;
    uint64_t want = 0, got = 0;
    const bool has = value_order_key(1, v, &want);
    // Both ways must first agree on whether the number has a key at all; the keys are compared
    // only if it has.
    ASSERT_EQ(cell_order_key(1, cell, 8, &got), has) << std::hex << d;
    if (has) {
      ASSERT_EQ(got, want) << std::hex << d;
    }
  }
}

TEST(StatsKeyShortCuts, APageFilterIsTheFilterOfItsDistinctHashes) {
  std::mt19937_64 random(3);
  for (uint32_t size : {0u, 1u, 2u, 63u, 64u, 65u, 500u, 5000u, 40000u}) {
    for (uint32_t pool : {1u, 7u, 100u, 100000u}) {
      std::vector<uint64_t> drawn(pool);
      for (uint64_t& h : drawn) h = random();
      drawn[0] = 0;  // a zero hash is a value like any other
      PageHashes page;
      std::vector<uint64_t> all;
      for (uint32_t i = 0; i < size; ++i) {
        all.push_back(drawn[random() % pool]);
        page.push(all.back(), 8);
      }
      ASSERT_FALSE(page.grow_failed);
      std::sort(all.begin(), all.end());
      all.erase(std::unique(all.begin(), all.end()), all.end());
      // The reference: sorted distinct hashes into zeroed blocks.
      const uint32_t n = filter_block_count(static_cast<uint32_t>(all.size()), 0);
      std::vector<uint8_t> want(uint64_t{n} * kFilterBlockBytes);
      for (uint64_t h : all) sbbf_insert(want.data(), n, h);
      uint8_t* blocks = nullptr;
      uint32_t capacity = 0, used = 0, first = 0;
      uint16_t length = 0;
      // Starting from a null pointer and zero capacity makes the call allocate the blocks. They
      // belong to the caller, which frees them in each round.
      ASSERT_TRUE(append_filter(&blocks, &capacity, &used, page, false, 0, &first, &length));
      EXPECT_EQ(length, n) << size << " of " << pool;
      EXPECT_EQ(used, n);
      // With no blocks the pointers can be null, which memcmp must not be given even for a length
      // of zero.
      if (n > 0) {
        EXPECT_EQ(std::memcmp(blocks, want.data(), want.size()), 0) << size << " of " << pool;
      }
      mem_free(blocks);
      page.release();
    }
  }
}

TEST(StatsKeyShortCuts, KeyHashIsXxh64OfTheLittleEndianKey) {
  std::mt19937_64 random(11);
  std::vector<uint64_t> keys = {0, 1, ~uint64_t{0}, uint64_t{1} << 63, 0x8000000000000000ull ^ 1};
  for (int i = 0; i < 200; ++i) keys.push_back(random());
  for (uint64_t k : keys) {
    uint8_t bytes[8];
    // Shifting builds the bytes in the same order on any host, which copying the integer's memory
    // would not.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(k >> (8 * i));
    EXPECT_EQ(key_hash(k), xxh64(bytes, 8)) << k;
  }
}

}  // namespace
}  // namespace zeq
