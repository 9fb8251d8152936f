// The statistics' encodings against an independent Python model (order keys
// of every key type, text keys with bigram sets, quantile prefixes, XXH64,
// folded-text hashes, split-block filters), their ordering promises, and the
// false-positive rates of page filters at the sizes a build gives them.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/civil_time.h"
#include "core/decimal64.h"
#include "stats/stats_build.h"
#include "stats/stats_keys.h"
#include "support/memory_limit.h"
#include "support/python.h"

namespace zeq {
namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string u64(uint64_t x) {
  char b[17];
  std::snprintf(b, sizeof b, "%016" PRIx64, x);
  return b;
}

std::string key_line(uint8_t type, const Value& v) {
  uint64_t k = 0;
  EXPECT_TRUE(value_order_key(type, v, &k));
  return u64(k);
}

std::string read_model() {
  std::ifstream in(std::string(ZEQ_TEST_DATA_DIR) + "/../stats/stats_keys_model.py");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Value number(uint32_t sign, uint64_t coefficient, int32_t exponent) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = decimal64_from_parts(sign, coefficient, exponent);
  return v;
}

Value text(const std::string& s) {
  Value v;
  v.kind = ValueKind::text;
  v.payload = s.size();
  value_set_bytes(v, s.data());
  return v;
}

TEST(StatsKeys, MatchThePythonModelBitForBit) {
  std::vector<std::string> cases;
  std::vector<std::string> ours;
  struct Number {
    uint32_t sign;
    uint64_t coefficient;
    int32_t exponent;
  };
  for (const Number& n : std::vector<Number>{{0, 0, 0},
                                             {1, 0, 0},
                                             {0, 5, 0},
                                             {1, 1, 0},
                                             {0, 1, -1},
                                             {1, 123456, -3},
                                             {0, 9999999999999999, 300},
                                             {1, 9999999999999999, -398},
                                             {0, 1, -398},
                                             {0, 3, -1}}) {
    cases.push_back("number\t" + std::to_string(n.sign) + "\t" + std::to_string(n.coefficient) + "\t" +
                    std::to_string(n.exponent));
    ours.push_back(key_line(1, number(n.sign, n.coefficient, n.exponent)));
  }
  for (uint64_t id : {uint64_t{0}, uint64_t{5}, (uint64_t{1} << 53) - 1}) {
    Value v;
    v.kind = ValueKind::row_id;
    v.payload = id;
    cases.push_back("rowid\t" + std::to_string(id));
    ours.push_back(key_line(1, v));
  }
  for (int32_t day : {0, -1, 2440588, -2147483647 - 1, 2147483647}) {
    cases.push_back("date\t" + std::to_string(day));
    ours.push_back(key_line(8, make_date_value(day)));
  }
  for (uint32_t h : {0u, 13u, 23u}) {
    cases.push_back("time\t" + std::to_string(h) + "\t59\t7");
    ours.push_back(key_line(9, make_time_value(h, 59, 7)));
  }
  for (int32_t day : {-5, 2460000}) {
    cases.push_back("datetime\t" + std::to_string(day) + "\t1\t2\t3");
    ours.push_back(key_line(10, make_datetime_value(ValueKind::datetime, day, 1, 2, 3, 0)));
    cases.push_back("datetime_ms\t" + std::to_string(day) + "\t1\t2\t3\t999");
    ours.push_back(key_line(11, make_datetime_value(ValueKind::datetime_ms, day, 1, 2, 3, 999)));
    cases.push_back("datetime_ns\t" + std::to_string(day) + "\t23\t59\t59\t999999999");
    ours.push_back(key_line(12, make_datetime_value(ValueKind::datetime_ns, day, 23, 59, 59, 999999999)));
  }
  for (uint64_t k : {uint64_t{0}, uint64_t{0x8000000000000000}, ~uint64_t{0}}) {
    cases.push_back("keyhash\t" + u64(k));
    ours.push_back(u64(key_hash(k)));
  }
  std::mt19937_64 random(45);
  for (size_t n : {0, 1, 3, 4, 7, 8, 15, 31, 32, 33, 63, 64, 100, 257}) {
    std::string bytes(n, 0);
    for (char& c : bytes) c = static_cast<char>(random());
    cases.push_back("xxh64\t" + hex(bytes));
    ours.push_back(u64(xxh64(bytes.data(), bytes.size())));
  }
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "ABC",
                                          "abc",
                                          "xyz",
                                          "The quick brown fox",
                                          "ÄÖÜ straße",
                                          "ΣΊΣΥΦΟΣ",
                                          "ЖУРНАЛ zeq",
                                          std::string("\xC4 lone", 6),
                                          std::string(40, 'Q'),
                                          std::string(1025, 'M'),
                                          "12345678901234567890"};
  for (const std::string& t : texts) {
    for (int bigrams : {0, 1}) {
      TextKey k;
      ASSERT_TRUE(text_key(t.data(), t.size(), bigrams != 0, &k));
      char line[200];
      std::snprintf(line, sizeof line, "%016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %u ", k.prefix_high, k.prefix_low,
                    k.suffix, unsigned{k.length});
      cases.push_back("textkey\t" + hex(t) + "\t" + std::to_string(bigrams));
      ours.push_back(line + hex(std::string(reinterpret_cast<const char*>(k.bigrams), 32)));
    }
    cases.push_back("quantile\t" + hex(t));
    ours.push_back(u64(text_quantile_prefix(t.data(), t.size())));
    bool ok = false;
    const uint64_t h = folded_text_hash(t.data(), t.size(), &ok);
    EXPECT_TRUE(ok) << t;
    cases.push_back("texthash\t" + hex(t));
    ours.push_back(u64(h));
  }
  for (uint32_t blocks : {1u, 3u, 16u}) {
    std::string inserted, probes;
    std::vector<uint64_t> in(20), out(40);
    for (auto& h : in) h = random();
    for (size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? in[i / 2] : random();
    std::vector<uint8_t> filter(32 * blocks, 0);
    for (uint64_t h : in) {
      sbbf_insert(filter.data(), blocks, h);
      inserted += (inserted.empty() ? "" : ",") + u64(h);
    }
    std::string answers;
    for (uint64_t h : out) {
      answers += sbbf_may_contain(filter.data(), blocks, h) ? '1' : '0';
      probes += (probes.empty() ? "" : ",") + u64(h);
    }
    cases.push_back("sbbf\t" + std::to_string(blocks) + "\t" + inserted + "\t" + probes);
    ours.push_back(hex(std::string(filter.begin(), filter.end())) + " " + answers);
  }
  const std::vector<std::string> model = testing::run_python("stats_keys", read_model(), cases);
  ASSERT_EQ(model.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i], model[i]) << cases[i];
}

TEST(StatsKeys, PublishedAndPromisedValues) {
  EXPECT_EQ(xxh64("", 0), 0xEF46DB3751D8E999ull);
  uint64_t minus_one = 0, zero = 0, negative_zero = 0, five = 0, id_five = 0;
  ASSERT_TRUE(value_order_key(1, number(1, 1, 0), &minus_one));
  ASSERT_TRUE(value_order_key(1, number(0, 0, 0), &zero));
  ASSERT_TRUE(value_order_key(1, number(1, 0, 0), &negative_zero));
  ASSERT_TRUE(value_order_key(1, number(0, 5, 0), &five));
  Value id;
  id.kind = ValueKind::row_id;
  id.payload = 5;
  ASSERT_TRUE(value_order_key(1, id, &id_five));
  EXPECT_LT(minus_one, zero);
  EXPECT_EQ(zero, 0x8000000000000000ull);
  EXPECT_EQ(negative_zero, zero);
  EXPECT_EQ(id_five, five);
  uint64_t k = 0;
  Value nan;
  nan.kind = ValueKind::number;
  nan.payload = kDecimal64NaN;
  EXPECT_FALSE(value_order_key(1, nan, &k));
  EXPECT_FALSE(value_order_key(8, number(0, 5, 0), &k)) << "a number has no date key";
  EXPECT_FALSE(value_order_key(4, text("a"), &k)) << "texts have text keys";
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(value_order_key(8, make_date_value(-3), &before));
  ASSERT_TRUE(value_order_key(8, make_date_value(3), &after));
  EXPECT_LT(before, after);
  // Cells: a number cell shorter than 8 bytes has no key.
  const uint8_t cell[8] = {};
  EXPECT_FALSE(cell_order_key(1, cell, 7, &k));

  TextKey upper, lower, xyz;
  ASSERT_TRUE(text_key("ABC", 3, true, &upper));
  ASSERT_TRUE(text_key("abc", 3, true, &lower));
  EXPECT_EQ(std::memcmp(&upper, &lower, sizeof upper), 0);
  ASSERT_TRUE(text_key("xyz", 3, false, &xyz));
  EXPECT_EQ(xyz.suffix, uint64_t{'z'} << 56 | uint64_t{'y'} << 48 | uint64_t{'x'} << 40);
  bool ok = false;
  EXPECT_EQ(folded_text_hash("ABC", 3, &ok), folded_text_hash("abc", 3, &ok));
  EXPECT_NE(folded_text_hash("abc", 3, &ok), folded_text_hash("abd", 3, &ok));
  TextKey none;
  const std::string wide(1545, 'a');
  EXPECT_FALSE(text_key(wide.data(), wide.size(), false, &none)) << "folded past 1,544 bytes";
}

TEST(StatsKeys, LongTextHashNeedsMemoryAndFailsCleanlyWithout) {
  const std::string t(1025, 'a');
  bool ok = false;
  const uint64_t h = folded_text_hash(t.data(), t.size(), &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(h, xxh64(t.data(), t.size()));
  testing::ScopedMemoryLimit limit(1);
  EXPECT_EQ(folded_text_hash(t.data(), t.size(), &ok), 0u);
  EXPECT_FALSE(ok);
  const std::string short_text(1024, 'a');
  EXPECT_EQ(folded_text_hash(short_text.data(), short_text.size(), &ok), xxh64(short_text.data(), 1024));
  EXPECT_TRUE(ok) << "1,024 bytes fold on the stack";
}

TEST(StatsFilters, BlockCountsFollowTheBitsPerValue) {
  EXPECT_EQ(filter_block_count(0, 0), 0u);
  EXPECT_EQ(filter_block_count(25, 0), 1u);
  EXPECT_EQ(filter_block_count(26, 0), 2u);
  EXPECT_EQ(filter_block_count(30000, 0), 1024u);
  EXPECT_EQ(filter_block_count(52, 1), 2u);  // 5 bits a value: 260 bits
  EXPECT_EQ(filter_block_count(256, 4), 1u);
  EXPECT_EQ(filter_block_count(257, 9), 2u);
  const std::vector<uint8_t> zeros(64, 0), ones(64, 0xFF);
  EXPECT_FALSE(sbbf_may_contain(zeros.data(), 2, 12345));
  EXPECT_TRUE(sbbf_may_contain(ones.data(), 2, 12345));
}

// Inserted values always answer maybe; others answer maybe at about the rate
// the bits per value give.
TEST(StatsFilters, FalsePositiveRatesAtTheirSizes) {
  struct Size {
    uint32_t distinct;
    uint8_t folds;
    double most;
  };
  std::mt19937_64 random(7);
  for (const Size& s : std::vector<Size>{{25, 0, 0.03}, {1000, 0, 0.03}, {30000, 0, 0.05}, {1000, 1, 0.08}}) {
    const uint32_t blocks = filter_block_count(s.distinct, s.folds);
    std::vector<uint8_t> filter(uint64_t{blocks} * 32, 0);
    std::vector<uint64_t> in(s.distinct);
    for (auto& h : in) {
      h = random();
      sbbf_insert(filter.data(), blocks, h);
    }
    for (uint64_t h : in) ASSERT_TRUE(sbbf_may_contain(filter.data(), blocks, h));
    uint32_t maybe = 0;
    const uint32_t probes = 200000;
    for (uint32_t i = 0; i < probes; ++i) maybe += sbbf_may_contain(filter.data(), blocks, random()) ? 1 : 0;
    const double rate = static_cast<double>(maybe) / probes;
    EXPECT_LT(rate, s.most) << s.distinct << " values, " << int{s.folds} << " folds, " << blocks << " blocks";
    std::printf("filter of %u values, %u folds, %u blocks: false positives %.4f\n", s.distinct, unsigned{s.folds},
                blocks, rate);
  }
}

}  // namespace
}  // namespace zeq
