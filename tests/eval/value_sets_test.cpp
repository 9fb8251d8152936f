/*
 * Checks the containers and orderings the evaluator builds on values: equality with its hash, the
 * value set, the id list, the text arena and the sort buffer. Equality and hashing come first
 * because the set finds its keys through them. Container tests run under a memory budget, which
 * some of them tighten to force refusals, and then look at what the container still holds. The two
 * large sort tests compare the engine's row order with an insertion sort that follows the same
 * rules, using fixed seeds so that a failure repeats.
 */
#include "eval/value_sets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/builtin_ids.h"
#include "core/decimal64.h"
#include "core/expr_node.h"
#include "core/memory.h"
#include "support/memory_limit.h"
#include "support/values.h"

namespace zeq {
namespace {

// The value is coefficient times ten to the exponent, so num(150, -2) is 1.50. Any sign other than
// 0 makes it negative.
Value num(uint64_t coefficient, int32_t exponent, uint32_t sign = 0) {
  return testing::decimal_value(coefficient, exponent, sign != 0);
}
Value raw_number(Decimal64 d) { return testing::number_bits(d); }
Value rid(uint64_t id) { return testing::row_id_value(id); }
// The value points at the caller's characters instead of copying them, so the string has to
// outlive it. The arena test relies on this when it compares pointers.
Value txt(const char* s) { return testing::text_value(s); }
// The explicit length lets a blob contain zero bytes.
Value blob(const char* s, size_t n) { return testing::borrowed_value(ValueKind::blob, {s, n}); }
// The fraction counts in the unit of the kind: 500 in datetime_ms and 500000000 in datetime_ns are
// both half a second.
Value dt(ValueKind kind, int32_t day, int h, int m, int s, uint32_t frac = 0) {
  return testing::moment_value(kind, day, h, m, s, frac);
}
Value date(int32_t day) { return testing::date_value(day); }
Value boolean(bool b) { return testing::bool_value(b); }

struct EqualCase {
  const char* what;
  Value a, b;
  bool equal;
};

TEST(ValueHashing, EqualityAndHashAgree) {
  const EqualCase cases[] = {
      {"1.50 = 1.5", num(150, -2), num(15, -1), true},
      {"2 = 2.00", num(2, 0), num(200, -2), true},
      {"row id 7 = number 7", rid(7), num(7, 0), true},
      {"row id 3 = 3.0", rid(3), num(30, -1), true},
      {"row id 0 = zero", rid(0), raw_number(kDecimal64Zero), true},
      {"+0 = -0", raw_number(kDecimal64Zero), raw_number(kDecimal64NegativeZero), true},
      {"NaN = NaN", raw_number(kDecimal64NaN), raw_number(kDecimal64NaN), true},
      {"inf != -inf", raw_number(kDecimal64Infinity), raw_number(kDecimal64NegativeInfinity), false},
      {"1 != -1", num(1, 0), num(1, 0, 1), false},
      {"number != text", num(1, 0), txt("1"), false},
      {"ÄBC = äbc",
       txt("\xC3\x84"
           "BC"),
       txt("\xC3\xA4"
           "bc"),
       true},
      {"Straße != STRASSE",
       txt("Stra\xC3\x9F"
           "e"),
       txt("STRASSE"), false},
      {"abc != abd", txt("abc"), txt("abd"), false},
      {"dt 12:00 = dt/ms 12:00:00.000", dt(ValueKind::datetime, 2460000, 12, 0, 0),
       dt(ValueKind::datetime_ms, 2460000, 12, 0, 0, 0), true},
      {"dt/ms .5 = dt/ns .5", dt(ValueKind::datetime_ms, 2460000, 1, 2, 3, 500),
       dt(ValueKind::datetime_ns, 2460000, 1, 2, 3, 500000000), true},
      {"dt/ms .5 != dt .0", dt(ValueKind::datetime_ms, 2460000, 1, 2, 3, 500),
       dt(ValueKind::datetime, 2460000, 1, 2, 3), false},
      {"datetime != date", dt(ValueKind::datetime, 2460000, 0, 0, 0), date(2460000), false},
      {"blob = blob", blob("ab\0c", 4), blob("ab\0c", 4), true},
      {"empty blobs", blob(nullptr, 0), blob("x", 0), true},
      {"blob case matters", blob("AB", 2), blob("ab", 2), false},
      {"none = none", Value{}, Value{}, true},
      {"none != false", Value{}, boolean(false), false},
      {"true = true", boolean(true), boolean(true), true},
  };
  for (const EqualCase& c : cases) {
    EXPECT_EQ(values_equal(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(values_equal(c.b, c.a), c.equal) << c.what;
    // Equal values must hash alike or a lookup would miss them. The unequal branch asks for more
    // than a set needs: a new hash function could make one of these pairs collide without breaking
    // any lookup.
    if (c.equal) EXPECT_EQ(hash_value(c.a), hash_value(c.b)) << c.what;
    else EXPECT_NE(hash_value(c.a), hash_value(c.b)) << c.what;
  }
}

TEST(ValueHashing, CanonicalNumberDropsTrailingZeros) {
  // 1500e-3 loses two zeros and becomes 15e-1. Zero has no digits to settle its exponent, so every
  // zero takes exponent 0 and sign 0. A row id goes through the same form: 1200 is 12e2.
  const CanonicalNumber c = canonical_number(num(1500, -3));
  EXPECT_EQ(c.coefficient, 15u);
  EXPECT_EQ(c.exponent, -1);
  const CanonicalNumber z = canonical_number(num(0, 5, 1));
  EXPECT_EQ(z.coefficient, 0u);
  EXPECT_EQ(z.exponent, 0);
  EXPECT_EQ(z.sign, 0);
  EXPECT_EQ(canonical_number(raw_number(kDecimal64NegativeInfinity)).number_class, 2);
  EXPECT_EQ(canonical_number(rid(1200)).exponent, 2);
}

// The text hash is FNV-1a over the folded bytes: ASCII folds to lower case.
TEST(ValueHashing, FoldedTextHashIsFnvOfLowerCase) {
  uint64_t h = 0xCBF29CE484222325ull;
  // The byte goes in before the multiplication, as FNV-1a requires, and the product wraps modulo
  // 2^64.
  for (const char* p = "hello"; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 0x100000001B3ull;
  EXPECT_EQ(hash_folded_text("HeLLo", 5, 0xCBF29CE484222325ull), h);
}

// base_ is the amount in use that the budget must show again once a container has been freed.
class ValueSetMemory : public testing::MemoryBalanceTest {};

TEST_F(ValueSetMemory, ChainsNewestFirstAndGrowsOnTheTwelfthKey) {
  ValueSet set;
  ASSERT_TRUE(value_set_init(&set, 0));
  EXPECT_EQ(set.capacity, 16u);
  // Three insertions of one key make three items but take up a single slot.
  for (uint64_t p = 1; p <= 3; ++p) ASSERT_TRUE(value_set_insert(&set, txt("Key"), p));
  EXPECT_EQ(set.used, 1u);
  uint32_t at = value_set_find(&set, txt("KEY"));
  std::vector<uint64_t> chain;
  // Each item's `next` is the index of the one inserted before it under the same key, and
  // kValueSetAbsent ends the chain.
  while (at != kValueSetAbsent) {
    chain.push_back(set.items[at].payload);
    at = static_cast<uint32_t>(set.items[at].next);
  }
  EXPECT_EQ(chain, (std::vector<uint64_t>{3, 2, 1}));

  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) keys.push_back("k" + std::to_string(i));
  // Ten new keys beside "Key" make 11 used slots of 16, the most this capacity takes. The twelfth
  // key doubles it to 32, and the loop after it checks that every older key is still found.
  for (const std::string& k : keys) ASSERT_TRUE(value_set_insert(&set, txt(k.c_str()), 9));
  EXPECT_EQ(set.used, 11u);
  EXPECT_EQ(set.capacity, 16u);
  ASSERT_TRUE(value_set_insert(&set, txt("twelfth"), 9));
  EXPECT_EQ(set.capacity, 32u);
  for (const std::string& k : keys) EXPECT_NE(value_set_find(&set, txt(k.c_str())), kValueSetAbsent) << k;
  EXPECT_EQ(value_set_find(&set, txt("absent")), kValueSetAbsent);
  value_set_free(&set);
  // A freed set can still be searched and behaves as an empty one.
  EXPECT_EQ(value_set_find(&set, txt("Key")), kValueSetAbsent);
}

TEST_F(ValueSetMemory, KeysMeetAcrossRepresentations) {
  ValueSet set;
  ASSERT_TRUE(value_set_init(&set, 100));
  EXPECT_EQ(set.capacity, 128u);
  ASSERT_TRUE(value_set_insert(&set, num(15, -1), 1));
  ASSERT_TRUE(value_set_insert(&set, raw_number(kDecimal64NaN), 2));
  ASSERT_TRUE(value_set_insert(&set, rid(3), 3));
  // A lookup returns the item's index, which here follows the order of insertion: 1.50 finds the
  // 1.5 stored as item 0, and the number 3 finds row id 3 as item 2.
  EXPECT_EQ(value_set_find(&set, num(150, -2)), 0u);
  EXPECT_EQ(value_set_find(&set, raw_number(kDecimal64NaN)), 1u);
  EXPECT_EQ(value_set_find(&set, num(3, 0)), 2u);
  value_set_free(&set);
}

TEST_F(ValueSetMemory, RawTextModeIsByteExactAndOwnsItsKeys) {
  ValueSet set;
  ASSERT_TRUE(value_set_init(&set, 0));
  // The mode is chosen before the first insertion, so that all keys are hashed and compared by one
  // rule.
  set.raw_text = 1;
  std::string key = "Alpha";
  ASSERT_TRUE(value_set_insert(&set, txt(key.c_str()), 1));
  // The new text has the same length and overwrites the old characters in place, so a set that had
  // kept only the pointer would no longer find "Alpha".
  key = "Omega";  // the set keeps its own copy
  ASSERT_TRUE(value_set_insert(&set, txt("alpha"), 2));
  EXPECT_EQ(set.used, 2u);
  EXPECT_EQ(value_set_find(&set, txt("Alpha")), 0u);
  EXPECT_EQ(value_set_find(&set, txt("alpha")), 1u);
  EXPECT_EQ(value_set_find(&set, txt("ALPHA")), kValueSetAbsent);
  value_set_free(&set);
}

// Raw keys of up to 16 bytes sit in their slot, longer ones are copied: keys
// on both sides of the line, keys that differ only by a trailing zero byte,
// keys of other kinds and a text without data all keep apart through many
// doublings, each with its own chain.
TEST_F(ValueSetMemory, RawTextKeysOfEveryLengthKeepApartAcrossGrowth) {
  ValueSet set;
  ASSERT_TRUE(value_set_init(&set, 0));
  set.raw_text = 1;
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 3 to 26, and the low three bytes of i in front make each key unique. For i
    // = 300 the key has 15 bytes starting 2C 01 00, and its partner with a zero byte added has 16.
    std::string k(static_cast<size_t>(3 + i % 24), 'a');
    for (size_t b = 0; b < 3; ++b) k[b] = static_cast<char>(i >> (8 * b));
    keys.push_back(k);
    keys.push_back(k + std::string(1, '\0'));
  }
  // Passes the length explicitly, since many of these keys contain zero bytes and a C string would
  // end at the first.
  auto raw = [](const std::string& k) { return testing::borrowed_value(ValueKind::text, {k.data(), k.size()}); };
  uint64_t payload = 0;
  // The payload equals the key's position in `keys`, which the loop below checks.
  for (const std::string& k : keys) ASSERT_TRUE(value_set_insert(&set, raw(k), payload++));
  ASSERT_TRUE(value_set_insert(&set, num(7, 0), 100000));
  // This text claims three bytes but has no data pointer, and it must still work as a key of its
  // own.
  Value no_data;
  no_data.kind = ValueKind::text;
  no_data.payload = 3;
  ASSERT_TRUE(value_set_insert(&set, no_data, 100001));
  ASSERT_TRUE(value_set_insert(&set, raw(keys[5]), 100002));  // a second item on one key
  // The number and the text without data add two keys, while the repeated keys[5] adds only an
  // item.
  EXPECT_EQ(set.used, keys.size() + 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t at = value_set_find(&set, raw(keys[i]));
    ASSERT_NE(at, kValueSetAbsent) << i;
    // The repeated key shows its newest item first, then the original payload 5.
    if (i == 5) {
      EXPECT_EQ(set.items[at].payload, 100002u);
      EXPECT_EQ(set.items[set.items[at].next].payload, 5u);
    } else {
      EXPECT_EQ(set.items[at].payload, i) << i;
    }
  }
  // Raw mode affects texts only: 7.0 still finds the number 7, while the text "7" below does not.
  EXPECT_EQ(set.items[value_set_find(&set, num(70, -1))].payload, 100000u);
  EXPECT_EQ(set.items[value_set_find(&set, no_data)].payload, 100001u);
  // Absent keys are tried on both sides of the 16-byte line, one of 16 bytes and one of 17.
  EXPECT_EQ(value_set_find(&set, raw(std::string("\x01") + std::string(15, 'b'))), kValueSetAbsent);
  EXPECT_EQ(value_set_find(&set, raw(std::string(17, 'z'))), kValueSetAbsent);
  EXPECT_EQ(value_set_find(&set, txt("7")), kValueSetAbsent);
  value_set_free(&set);
}

TEST_F(ValueSetMemory, EveryRefusalLeavesTheSetUsable) {
  bool done = false;
  // Raising the limit by 64 bytes a round moves the first refused allocation from the initial
  // slots through later growth, until all 200 keys fit.
  for (uint64_t extra = 0; extra < 40000 && !done; extra += 64) {
    ValueSet set;
    set_memory_limit(base_ + extra);
    // A refused start must leave no slots and nothing charged to the budget, so this round has
    // nothing to free.
    if (!value_set_init(&set, 0)) {
      EXPECT_EQ(set.slots, nullptr);
      EXPECT_EQ(memory_budget().in_use.load(), base_);
      continue;
    }
    int inserted = 0;
    std::vector<std::string> keys;
    for (int i = 0; i < 200; ++i) keys.push_back("key number " + std::to_string(i));
    for (int i = 0; i < 200; ++i) {
      if (!value_set_insert(&set, txt(keys[i].c_str()), i)) break;
      ++inserted;
    }
    // Keys accepted before the refusal must still be found, even if it came while the set was
    // trying to grow.
    for (int i = 0; i < inserted; ++i) EXPECT_NE(value_set_find(&set, txt(keys[i].c_str())), kValueSetAbsent);
    done = inserted == 200;
    set_memory_limit(0);
    value_set_free(&set);
    EXPECT_EQ(memory_budget().in_use.load(), base_) << extra;
  }
  // Without one complete run the sweep would have ended too early to cover every refusal.
  EXPECT_TRUE(done);
}

TEST_F(ValueSetMemory, IdListCrossesChunksAndRefusesCleanly) {
  IdList list;
  // Five ids past a full chunk open the second one. Storing i * 3 tells the stored id apart from
  // its index.
  for (uint64_t i = 0; i < kIdListChunkIds + 5; ++i) ASSERT_TRUE(id_list_append(&list, i * 3));
  EXPECT_EQ(list.chunk_count, 2u);
  EXPECT_EQ(id_list_at(list, kIdListChunkIds + 4), (kIdListChunkIds + 4) * 3);
  id_list_free(&list);

  // The freed list is used again from empty. Sixteen bytes are too few for a chunk, so the append
  // must fail and leave the count at 0.
  set_memory_limit(base_ + 16);
  EXPECT_FALSE(id_list_append(&list, 1));
  EXPECT_EQ(list.count, 0u);
  set_memory_limit(0);
  id_list_free(&list);
}

TEST_F(ValueSetMemory, ArenaKeepsTextsAndOpensBlocks) {
  TextArena arena;
  std::string big(100000, 'x');
  Value a = txt(big.c_str());
  Value b = txt(big.c_str());
  ASSERT_TRUE(arena_copy_text(&arena, &a).ok());
  ASSERT_TRUE(arena_copy_text(&arena, &b).ok());
  // A successful copy redirects the value from the caller's string to the arena's bytes.
  EXPECT_NE(value_bytes(a), big.c_str());
  EXPECT_NE(arena.newest->previous, nullptr);  // the second did not fit the first block
  // A value that is not a text passes through without error.
  Value n = num(1, 0);
  ASSERT_TRUE(arena_copy_text(&arena, &n).ok());
  EXPECT_EQ(std::string(value_bytes(b), b.payload), big);
  // Setting the limit to what is already in use rules out another block. The refused copy must
  // leave the value pointing at its original text.
  set_memory_limit(memory_budget().in_use.load());
  Value c = txt(big.c_str());
  EXPECT_EQ(arena_copy_text(&arena, &c).code, ErrorCode::out_of_memory);
  EXPECT_EQ(value_bytes(c), big.c_str());
  set_memory_limit(0);
  text_arena_free(&arena);
}

// None sorts after every value, and different kinds compare as 0. Folded, "apple" comes before
// "BANANA"; by bytes it comes after, because 'a' is 97 and 'B' is 66. A text that is a prefix of
// another comes first.
TEST(SortCompare, NoneLastKindsApartEqual) {
  EXPECT_EQ(compare_values_for_sort(Value{}, num(1, 0), false), 1);
  EXPECT_EQ(compare_values_for_sort(num(1, 0), Value{}, false), -1);
  EXPECT_EQ(compare_values_for_sort(Value{}, Value{}, false), 0);
  EXPECT_EQ(compare_values_for_sort(num(1, 0), txt("a"), false), 0);
  EXPECT_EQ(compare_values_for_sort(txt("apple"), txt("BANANA"), false), -1);
  EXPECT_EQ(compare_values_for_sort(txt("apple"), txt("BANANA"), true), 1);
  EXPECT_EQ(compare_values_for_sort(txt("ab"), txt("abc"), true), -1);
  EXPECT_EQ(compare_values_for_sort(num(15, -1), num(150, -2), false), 0);
  EXPECT_EQ(compare_values_for_sort(dt(ValueKind::datetime_ms, 5, 1, 1, 1, 2),
                                    dt(ValueKind::datetime_ms, 5, 1, 1, 1, 1), false),
            1);
  EXPECT_EQ(compare_values_for_sort(boolean(false), boolean(true), false), -1);
}

TEST_F(ValueSetMemory, SortBufferOrdersNoneLastAndKeepsArrival) {
  SortKeyBuffer* b = sort_keys_create(1, 0);
  ASSERT_NE(b, nullptr);
  const Value keys[] = {num(2, 0), Value{}, num(1, 0), num(2, 0), Value{}, num(3, 0)};
  for (uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(sort_keys_add_row(b, &keys[i], 1, i).ok());
  SortKeySpec asc{nullptr, 0};
  sort_keys_finish(b, 1, &asc);
  std::vector<uint64_t> order;
  // Asking for a row past the end returns null, which ends this loop.
  for (uint32_t i = 0; sort_keys_row_at(b, i) != nullptr; ++i) order.push_back(*sort_keys_row_at(b, i));
  // Row 2 holds 1, rows 0 and 3 both hold 2, row 5 holds 3, and the nones in rows 1 and 4 close
  // the list in order of arrival.
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 0, 3, 5, 1, 4}));
  SortKeySpec desc{nullptr, 1};
  // Sorting rearranges `order` in place, so the order of arrival is restored before the same rows
  // are sorted the other way.
  for (uint32_t i = 0; i < 6; ++i) b->order[i] = i;
  sort_keys_finish(b, 1, &desc);
  order.clear();
  for (uint32_t i = 0; i < sort_keys_count(b); ++i) order.push_back(*sort_keys_row_at(b, i));
  // Descending reverses the values but not the nones, which stay last, nor the ties, which stay in
  // order of arrival.
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 0, 3, 2, 1, 4}));
  sort_keys_free(b);
}

TEST_F(ValueSetMemory, SortBufferBudgetBoundary) {
  // Two keys: 60 bytes a row; a budget of 180 takes exactly three rows.
  SortKeyBuffer* b = sort_keys_create(2, 180);
  ASSERT_NE(b, nullptr);
  const Value keys[2] = {txt("a"), num(1, 0)};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sort_keys_add_row(b, keys, 2, i).ok());
  // A fourth row would bring the total to 240 bytes. The refusal must not disturb the three rows
  // already held.
  EXPECT_EQ(sort_keys_add_row(b, keys, 2, 3).code, ErrorCode::out_of_memory);
  EXPECT_EQ(sort_keys_count(b), 3u);
  sort_keys_free(b);
}

// Against a plain stable model: many rows, two keys with ties and nones.
TEST_F(ValueSetMemory, CombSortMatchesAStableModel) {
  const uint32_t n = 3000;
  std::vector<Value> keys(n * 2);
  std::vector<std::string> texts(n);
  uint64_t seed = 12345;
  // The low bits of this kind of generator repeat after short cycles, so only the high ones are
  // used.
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t r = next() % 12;
    keys[i * 2] = r == 0 ? Value{} : num(r % 5, 0);
    // Three letters in either case give many ties, since "A" and "a" fold together. `texts` has
    // its full size from the start, so the values can point into it.
    texts[i] = std::string(1, static_cast<char>((next() % 2 ? 'A' : 'a') + next() % 3));
    keys[i * 2 + 1] = next() % 9 == 0 ? Value{} : txt(texts[i].c_str());
  }
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  const SortKeySpec specs[2] = {{nullptr, 1}, {nullptr, 0}};
  sort_row_keys(order.data(), n, keys.data(), 2, 2, specs, nullptr);
  // Insertion sort with the same rules is stable and needs no strict weak order.
  auto before = [&](uint32_t l, uint32_t r) {
    for (int k = 0; k < 2; ++k) {
      const Value& a = keys[l * 2 + k];
      const Value& b = keys[r * 2 + k];
      const bool an = a.kind == ValueKind::none, bn = b.kind == ValueKind::none;
      if (an && bn) continue;
      // Nones are settled before the direction is applied, which keeps them last in descending
      // order too.
      if (an != bn) return bn;
      int c = compare_values_for_sort(a, b, false);
      if (specs[k].descending) c = -c;
      if (c != 0) return c < 0;
    }
    // A full tie answers false, so the insertion below leaves the earlier row in front and the
    // model is stable.
    return false;
  };
  std::vector<uint32_t> model;
  for (uint32_t i = 0; i < n; ++i) {
    auto at = model.end();
    while (at != model.begin() && before(i, *(at - 1))) --at;
    model.insert(at, i);
  }
  EXPECT_EQ(order, model);
}

// The sort by key prefixes against the insertion-sort model, for every kind
// that has a prefix: random words (damaged ones too), near ties, nones, both
// directions, exact and folded texts (no prefix: the plain sort serves), tie
// values.
TEST_F(ValueSetMemory, PrefixSortMatchesTheModelForEveryKind) {
  uint64_t seed = 99;
  // Mixing high bits into the low ones gives usable full 64-bit words, which the random payloads
  // below need.
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed ^ (seed >> 29); };
  std::vector<std::string> texts;
  // Builds one key of the given kind, with a none about once in eleven. Kinds 9 and 10 produce the
  // same texts; only the sort spec makes the latter exact.
  const auto make = [&](int kind, uint32_t i) -> Value {
    const uint64_t r = next();
    if (r % 11 == 0) return Value{};
    switch (kind) {
      case 0: {  // numbers: random words, near ties across exponents, specials
        if (r % 3 == 0) return raw_number(next());
        // The | binds before the conditional, so the extra low bits go into the infinity only and
        // the NaN stays as it is.
        if (r % 7 == 1) return raw_number(r % 2 ? kDecimal64NaN : kDecimal64NegativeInfinity | (next() & 0xFFFF));
        // Zeros come with either sign and exponents from -20 to 19, and they must all tie.
        if (r % 7 == 2) return num(0, static_cast<int32_t>(next() % 40) - 20, r % 4 == 0);
        const uint64_t c = next() % 30;
        const int32_t e = static_cast<int32_t>(next() % 3);
        uint64_t scaled = c;
        // Scaling the coefficient up while lowering the exponent yields equal numbers in different
        // forms: 7 with e = 2 becomes 700e-2.
        for (int32_t k = 0; k < e; ++k) scaled *= 10;
        // One branch draws coefficients of up to 16 digits at exponent -200, -163 or -126, far
        // below the small numbers of the other.
        return num(r % 5 == 0 ? next() % 10000000000000000ull : scaled, r % 5 == 0 ? e * 37 - 200 : -e, r % 4 == 0);
      }
      case 1: return dt(ValueKind::datetime, static_cast<int32_t>(next() % 5) - 2, next() % 3, next() % 3, next() % 4);
      case 2: {
        Value v = dt(ValueKind::datetime_ms, static_cast<int32_t>(next() % 3), next() % 2, 0, next() % 2);
        // The plain branch also runs past 999, so the sort has to agree with the comparison on
        // fractions no real millisecond has.
        v.data = next() % 3 == 0 ? next() : next() % 1200;
        return v;
      }
      case 3: {
        Value v = dt(ValueKind::datetime_ns, static_cast<int32_t>(next() % 3), next() % 256, 0, next() % 2);
        v.data = next() % 2 ? next() : (next() % 3) << 24;
        return v;
      }
      case 4: return testing::plain_value(ValueKind::time, next() & 0x030303);
      case 5: return date(static_cast<int32_t>(next()));
      // The subtraction wraps in unsigned arithmetic, giving the bit patterns of -2 to 2.
      case 6: return testing::plain_value(ValueKind::interval, r % 2 ? next() : next() % 5 - 2);
      case 7: return rid(r % 2 ? next() : next() % 5);
      case 8: return testing::plain_value(ValueKind::boolean, next() % 600);
      case 9:
      case 10: {  // texts over a small alphabet, with zero bytes and no data
        // A text of length 0 without a data pointer has to sort like any other empty text.
        if (r % 13 == 1) return testing::plain_value(ValueKind::text, 0);
        std::string t;
        const uint64_t len = next() % 12;
        for (uint64_t k = 0; k < len; ++k) t.push_back("\0aAb"[next() % 4]);
        // The value only borrows its bytes, so the text is kept in `texts`, which is sized before
        // the keys are made and does not move.
        texts[i] = t;
        return testing::borrowed_value(ValueKind::text, texts[i]);
      }
      default: return Value{};
    }
  };
  // A sort key whose expression is a call of `exact` compares texts by their bytes. Only the
  // node's kind and function are filled in.
  ExprNode exact_call;
  exact_call.kind = NodeKind::call;
  exact_call.function = static_cast<uint16_t>(BuiltinFunction::exact);
  const uint32_t n = 2000;
  for (int kind = 0; kind <= 10; ++kind) {
    for (uint8_t descending = 0; descending < 2; ++descending) {
      for (int with_ties = 0; with_ties < 2; ++with_ties) {
        texts.assign(n, std::string());
        std::vector<Value> keys(n * 2);
        std::vector<uint64_t> ties(n);
        for (uint32_t i = 0; i < n; ++i) {
          keys[i * 2] = make(kind, i);
          keys[i * 2 + 1] = num(next() % 3, 0);
          ties[i] = next() % 50;
        }
        const bool exact = kind == 10;
        const SortKeySpec specs[2] = {{exact ? &exact_call : nullptr, descending}, {nullptr, 0}};
        std::vector<uint32_t> order(n);
        // 7919 shares no factor with 2000, so each row number appears once: 0, 1919, 1838 and so
        // on.
        for (uint32_t i = 0; i < n; ++i) order[i] = (i * 7919) % n;  // not the identity
        // The sort rewrites `order`, so the model needs its own copy of the same starting order.
        std::vector<uint32_t> input = order;
        const uint64_t* tie_values = with_ties ? ties.data() : nullptr;
        sort_row_keys(order.data(), n, keys.data(), 2, 2, specs, tie_values);
        auto before = [&](uint32_t l, uint32_t r) {
          for (int k = 0; k < 2; ++k) {
            const Value& a = keys[l * 2 + k];
            const Value& b = keys[r * 2 + k];
            const bool an = a.kind == ValueKind::none, bn = b.kind == ValueKind::none;
            if (an && bn) continue;
            if (an != bn) return bn;
            int c = compare_values_for_sort(a, b, k == 0 && exact);
            if (specs[k].descending) c = -c;
            if (c != 0) return c < 0;
          }
          // Tie values replace the row number as the last criterion. Rows that agree even there
          // answer false and keep their input order, while without tie values the lower row number
          // wins despite the shuffled start.
          if (tie_values != nullptr) return tie_values[l] < tie_values[r];
          return l < r;
        };
        std::vector<uint32_t> model;
        for (uint32_t i : input) {
          auto at = model.end();
          while (at != model.begin() && before(i, *(at - 1))) --at;
          model.insert(at, i);
        }
        ASSERT_EQ(order, model) << "kind " << kind << " descending " << int{descending} << " ties " << with_ties;
      }
    }
  }
}

}  // namespace
}  // namespace zeq
