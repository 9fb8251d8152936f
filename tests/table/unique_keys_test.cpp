// Unique keys: cells_equal holds exactly when the keys are equal; numbers
// checked against Python's decimal, texts against the committed case-folding
// data, FNV-1a and the set's growth points against a Python
// re-implementation, the set against std::unordered_set; the page key
// filter admits every key it was built from and few others.
#include "table/unique_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/le_fields.h"
#include "core/memory.h"
#include "table/python_oracle.h"

namespace zeq {
namespace {

using Bytes = std::vector<uint8_t>;

// A Decimal64 word with exactly this sign, coefficient and exponent.
Decimal64 word(uint32_t sign, uint64_t coefficient, int32_t exponent) {
  // The two forms differ in where the exponent sits. Below 2^53 the coefficient is stored whole
  // with the exponent from bit 53. From 2^53 up, bits 62 and 61 are set as a marker, the exponent
  // starts at bit 50 and the coefficient is stored less 2^53, so 9007199254740992 leaves zero in
  // the low bits. Nothing is normalized: 15 with exponent -1 and 150 with exponent -2 stay
  // different words for the same number.
  const uint64_t biased = static_cast<uint64_t>(exponent + kDecimal64Bias);
  if (coefficient < (uint64_t{1} << 53)) return (uint64_t{sign} << 63) | (biased << 53) | coefficient;
  return (uint64_t{sign} << 63) | (uint64_t{6} << 60) | (biased << 50) | (coefficient - (uint64_t{1} << 53));
}

// One number in both notations: the stored word, and the line the oracle script parses. Finite
// numbers read as sign, coefficient and exponent, so the first entry becomes "0 15 -1".
struct NumberCase {
  Decimal64 bits;
  std::string python;  // how the oracle reads it
};

std::vector<NumberCase> number_pool() {
  std::vector<NumberCase> pool;
  auto add = [&](uint32_t sign, uint64_t c, int32_t e) {
    pool.push_back({word(sign, c, e), std::to_string(sign) + " " + std::to_string(c) + " " + std::to_string(e)});
  };
  // The first three entries are all 1.5 in different words, and the next four are zeros of either
  // sign with various exponents. Each group must come out as a single key.
  add(0, 15, -1);
  add(0, 150, -2);
  add(0, 15000, -4);
  add(0, 0, 0);
  add(1, 0, 0);
  add(0, 0, 7);
  add(1, 0, -300);
  add(0, 9999999999999999, 369);
  add(0, 9999999999999999, -398);
  add(0, 9007199254740992, 0);  // 2^53: the large form
  add(0, 1, 16);
  // This is 10^15 with exponent 1, the same value as the 1 with exponent 16 just above it.
  add(0, 10000000000000000 / 10, 1);
  pool.push_back({kDecimal64NaN, "nan"});
  // A second NaN with another payload bit. The oracle prints one word for both, so as keys, unlike
  // in arithmetic, NaNs equal each other.
  pool.push_back({kDecimal64NaN | 1, "nan"});
  pool.push_back({kDecimal64Infinity, "inf"});
  pool.push_back({kDecimal64NegativeInfinity, "-inf"});
  std::mt19937_64 rng(7);
  for (int i = 0; i < 160; ++i) {
    uint64_t c = rng() % 1000;
    // Two thirds of the coefficients stay below 1000 so that equal values turn up by chance; each
    // third one may use up to sixteen digits.
    if (i % 3 == 0) c = rng() % 9999999999999999ull;
    int32_t e = static_cast<int32_t>(rng() % 7) - 3;
    // Trailing zeros and their shifted twins.
    const int32_t zeros = static_cast<int32_t>(rng() % 3);
    // Multiplying by ten while lowering the exponent keeps the value: 12 with exponent 1 and two
    // zeros becomes 1200 with exponent -1, still 120. The bound on c keeps the product within
    // sixteen digits, the most a Decimal64 coefficient holds.
    for (int32_t z = 0; z < zeros && c < 999999999999999ull; ++z) {
      c *= 10;
      e -= 1;
    }
    add(static_cast<uint32_t>(rng() & 1), c, e);
  }
  return pool;
}

// Prints one canonical string per input line, so that equal strings mean equal keys. A precision
// of 50 keeps normalize from rounding sixteen digits while it strips trailing zeros. Zeros are
// printed as a plain 0 because normalize would keep their sign.
constexpr const char* kDecimalScript = R"PY(
import sys
from decimal import Decimal, getcontext
getcontext().prec = 50
for line in open(sys.argv[1]):
    t = line.split()
    if t[0] == 'nan': print('NaN'); continue
    if t[0] in ('inf', '-inf'): print(t[0]); continue
    d = Decimal((int(t[0]), tuple(int(x) for x in t[1]), int(t[2])))
    print('0' if d.is_zero() else str(d.normalize()))
)PY";

TEST(UniqueKeys, NumbersAgreeWithPythonDecimal) {
  const std::vector<NumberCase> pool = number_pool();
  std::vector<std::string> input;
  for (const NumberCase& n : pool) input.push_back(n.python);
  const std::vector<std::string> canon = oracle::run_python("decimal_keys", kDecimalScript, input);
  ASSERT_EQ(canon.size(), pool.size());
  uint8_t ka[kUniqueKeyBufferBytes];
  uint8_t kb[kUniqueKeyBufferBytes];
  uint32_t equal_pairs = 0;
  for (size_t i = 0; i < pool.size(); ++i) {
    uint8_t a[8];
    store_u64_le(8, a, 0, pool[i].bits);
    // The inner loop starts at 0 and not at i, so each pair is tried in both orders and each
    // number against itself.
    for (size_t j = 0; j < pool.size(); ++j) {
      uint8_t b[8];
      store_u64_le(8, b, 0, pool[j].bits);
      const bool want = canon[i] == canon[j];
      EXPECT_EQ(cells_equal(1, false, a, b, 8), want) << pool[i].python << " vs " << pool[j].python;
      // The two keys are compared while both are alive, so each needs its own buffer; a shared one
      // would let the second key overwrite the first.
      UniqueKey x = make_unique_key(1, false, a, 8, ka);
      UniqueKey y = make_unique_key(1, false, b, 8, kb);
      ASSERT_EQ(x.length, kNumberKeyBytes);
      EXPECT_EQ(std::memcmp(x.data, y.data, 14) == 0, want) << pool[i].python << " vs " << pool[j].python;
      equal_pairs += want && i != j ? 1 : 0;
    }
  }
  // Guards the test itself: without enough equal pairs the loop would prove little more than that
  // different numbers differ.
  EXPECT_GT(equal_pairs, 20u);
  // Zeros and a missing cell give fourteen zero bytes; a width other than 8 never compares equal.
  uint8_t zero[8];
  store_u64_le(8, zero, 0, word(1, 0, 12));
  UniqueKey z = make_unique_key(1, false, zero, 8, ka);
  UniqueKey missing = make_unique_key(1, false, nullptr, 8, kb);
  EXPECT_EQ(Bytes(z.data, z.data + 14), Bytes(14, 0));
  EXPECT_EQ(Bytes(missing.data, missing.data + 14), Bytes(14, 0));
  EXPECT_FALSE(cells_equal(1, false, zero, zero, 7));
  // A missing cell gets the same key bytes as zero, yet cells_equal refuses it. Equal keys alone
  // don't tell a missing number from a zero.
  EXPECT_FALSE(cells_equal(1, false, nullptr, zero, 8));
}

// Builds the stored form, a two-byte little-endian length followed by the bytes without padding.
// Text "ABC" becomes 03 00 41 42 43.
Bytes text_cell(const Bytes& text) {
  Bytes cell(2 + text.size());
  store_u16_le(cell.size(), cell.data(), 0, static_cast<uint16_t>(text.size()));
  std::copy(text.begin(), text.end(), cell.begin() + 2);
  return cell;
}

// Encodes one code point. 0xC9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 9 give C3 89.
// 0x10400 takes the last branch and gives F0 90 90 80. The buffer starts at the four-byte maximum
// and is cut to the bytes written.
Bytes utf8(uint32_t cp) {
  Bytes out(4);
  uint32_t at = 0;
  if (cp < 0x80) {
    out[at++] = static_cast<uint8_t>(cp);
  } else if (cp < 0x800) {
    out[at++] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[at++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[at++] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[at++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[at++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  } else {
    out[at++] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[at++] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[at++] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[at++] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  }
  out.resize(at);
  return out;
}

TEST(UniqueKeys, TextsAgreeWithTheCommittedFoldingData) {
  // Texts from a small alphabet of characters that fold onto each other,
  // with a stray byte now and then, so that many pairs are equal.
  const uint32_t alphabet[] = {'a',    'A',  'z',     'Z',     0xC9,   0xE9, 0x130, 0x3A3, 0x3C3,  0x3C2,
                               0x1E9E, 0xDF, 0x10400, 0x10428, 0x212A, 'k',  0x41F, 0x43F, 0x2C00, 0x2C30};
  std::mt19937 rng(11);
  std::vector<Bytes> texts = {{}, {'A', 'B', 'C'}, {'a', 'b', 'c'}};
  for (int i = 0; i < 220; ++i) {
    Bytes t;
    const int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      if (rng() % 25 == 0) {
        t.push_back(static_cast<uint8_t>(0x80 + rng() % 0x40));  // a stray continuation byte
      } else {
        Bytes c = utf8(alphabet[rng() % std::size(alphabet)]);
        t.insert(t.end(), c.begin(), c.end());
      }
    }
    texts.push_back(t);
  }
  std::vector<std::string> input;
  // Texts travel as hex because some hold stray bytes that aren't valid UTF-8 and couldn't pass
  // through a text file unchanged.
  for (const Bytes& t : texts) input.push_back(oracle::to_hex(t.data(), t.size()));
  const std::vector<std::string> folded = oracle::run_python("fold_keys", oracle::kFoldScript, input,
                                                             oracle::casefold_data_path());
  ASSERT_EQ(folded.size(), texts.size());

  uint8_t ka[kUniqueKeyBufferBytes];
  uint8_t kb[kUniqueKeyBufferBytes];
  for (size_t i = 0; i < texts.size(); ++i) {
    uint8_t out[kFoldedKeyCapacity];
    const int32_t n = fold_text(texts[i].data(), static_cast<uint32_t>(texts[i].size()), out, kFoldedKeyCapacity);
    // A negative result means the output didn't fit. The check must stop the test here, as the
    // cast to size_t below would turn -1 into a huge length.
    ASSERT_GE(n, 0);
    EXPECT_EQ(oracle::to_hex(out, static_cast<size_t>(n)), folded[i]) << input[i];
  }
  uint32_t equal_pairs = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const Bytes a = text_cell(texts[i]);
    for (size_t j = 0; j < texts.size(); ++j) {
      const Bytes b = text_cell(texts[j]);
      const bool want = folded[i] == folded[j];
      for (uint8_t code : {4, 5, 6, 7}) {
        EXPECT_EQ(cells_equal(code, false, a.data(), b.data(), static_cast<uint32_t>(b.size())), want)
            << input[i] << " vs " << input[j];
      }
      // The largest width sets no useful bound, so the length prefix alone decides where the text
      // ends.
      UniqueKey x = make_unique_key(5, false, a.data(), 0xFFFFFFFFu, ka);
      UniqueKey y = make_unique_key(5, false, b.data(), 0xFFFFFFFFu, kb);
      EXPECT_EQ(x.length == y.length && std::memcmp(x.data, y.data, x.length) == 0, want);
      const bool same = texts[i] == texts[j];
      // With the third-from-start flag true, or exact comparison, folding is skipped and "ABC" no
      // longer equals "abc"; the expected answer becomes plain byte equality.
      EXPECT_EQ(cells_equal(5, true, a.data(), b.data(), static_cast<uint32_t>(b.size())), same);
      UniqueKey ex = make_unique_key(5, true, a.data(), 0xFFFFFFFFu, ka);
      UniqueKey ey = make_unique_key(5, true, b.data(), 0xFFFFFFFFu, kb);
      EXPECT_EQ(ex.length == ey.length && std::memcmp(ex.data, ey.data, ex.length) == 0, same);
      // Counts just the pairs made equal by folding. Identical texts would be equal without it and
      // would prove nothing about it.
      equal_pairs += want && !same ? 1 : 0;
    }
  }
  EXPECT_GT(equal_pairs, 20u);
}

TEST(UniqueKeys, FoldingCapacityAndRawFallback) {
  const Bytes a_e = {'A', 0xC3, 0x89};  // A, E with acute
  uint8_t out[8];
  EXPECT_EQ(fold_text(a_e.data(), 3, out, 5), 3);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{'a', 0xC3, 0xA9}));
  // The folded text is three bytes long, yet a capacity of three is refused while five is enough.
  // Callers must leave slack beyond the expected result.
  EXPECT_EQ(fold_text(a_e.data(), 3, out, 3), -1);
  EXPECT_EQ(fold_text(nullptr, 0, out, 0), 0);

  // 1024 invalid bytes fold to 2048: the key is the raw cell.
  const Bytes cell = text_cell(Bytes(1024, 0xFF));
  uint8_t key[kUniqueKeyBufferBytes];
  UniqueKey k = make_unique_key(7, false, cell.data(), static_cast<uint32_t>(cell.size()), key);
  // In this fallback the key points into the cell instead of the buffer, prefix included (2 + 1024
  // bytes), so it is valid only as long as the cell's bytes are.
  EXPECT_EQ(k.data, cell.data());
  EXPECT_EQ(k.length, 1026u);
  // Two empty texts: equal, key 00 00.
  const Bytes none = text_cell({});
  UniqueKey e = make_unique_key(4, false, none.data(), 18, key);
  EXPECT_EQ(Bytes(e.data, e.data + e.length), (Bytes{0, 0}));
  EXPECT_TRUE(cells_equal(4, false, none.data(), none.data(), 18));
}

TEST(UniqueKeys, StoredLengthsAreBoundedByTheWidth) {
  // A prefix that passes the width is damage: never equal, and its key
  // stays inside the width.
  Bytes cell(18, 0);
  store_u16_le(18, cell.data(), 0, 40);
  uint8_t key[kUniqueKeyBufferBytes];
  // The prefix claims 40 bytes where a width of 18 leaves room for 16. The cell isn't even equal
  // to itself, so damage can't pass as a duplicate.
  EXPECT_FALSE(cells_equal_bounded(4, false, cell.data(), 18, cell.data(), 18));
  UniqueKey k = make_unique_key(4, false, cell.data(), 18, key);
  EXPECT_LE(k.length, 18u);
  // Fixed widths: a date read with another width never equals.
  const uint8_t date[4] = {1, 2, 3, 4};
  EXPECT_TRUE(cells_equal(8, false, date, date, 4));
  EXPECT_FALSE(cells_equal(8, false, date, date, 3));
  EXPECT_FALSE(cells_equal(0, false, date, date, 0));
  // A width below the type's size cuts the key to that width, and a larger one gives the type's
  // own four bytes, so the key stays within both limits.
  EXPECT_EQ(make_unique_key(8, false, date, 2, key).length, 2u);
  EXPECT_EQ(make_unique_key(8, false, date, 0xFFFFFFFFu, key).length, 4u);
}

// The leading "K " keeps an empty key apart from an empty line, so it still yields a hash. The
// second half models growth: before each insert the set doubles if the new count would pass 70
// percent. With 16 slots, 11 keys give 110 against 112 and fit; the 12th gives 120 and doubles the
// set to 32.
constexpr const char* kFnvScript = R"PY(
import sys
lines = open(sys.argv[1]).read().split('\n')
for line in lines:
    if line.startswith('K '):
        h = 0xcbf29ce484222325
        for b in bytes.fromhex(line[2:]):
            h = ((h ^ b) * 0x100000001b3) % (1 << 64)
        print('%016x' % h)
# Capacities of a set from 16 slots after each of 1000 distinct inserts.
cap, count, out = 16, 0, []
for i in range(1000):
    if (count + 1) * 10 > cap * 7:
        cap *= 2
    count += 1
    out.append(str(cap))
print(' '.join(out))
)PY";

TEST(UniqueKeySets, HashAndGrowthAgreeWithPython) {
  std::mt19937 rng(3);
  std::vector<Bytes> keys = {{}, {'a'}, {0, 0}};
  for (int i = 0; i < 50; ++i) {
    Bytes k(rng() % 40);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    keys.push_back(k);
  }
  std::vector<std::string> input;
  for (const Bytes& k : keys) input.push_back("K " + oracle::to_hex(k.data(), k.size()));
  const std::vector<std::string> out = oracle::run_python("fnv", kFnvScript, input);
  // One hash line per key, then a single line with all 1000 capacities, which is read through
  // out.back() below.
  ASSERT_EQ(out.size(), keys.size() + 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(keys[i].data(), keys[i].size())));
    EXPECT_EQ(hex, out[i]);
  }
  UniqueKeySet set;
  ASSERT_TRUE(unique_set_init(&set, 0));
  EXPECT_EQ(set.capacity, 16u);
  std::string capacities;
  for (uint32_t i = 0; i < 1000; ++i) {
    uint8_t k[4];
    store_u32_le(4, k, 0, i);
    // The key bytes live in a loop-local array, so the set must keep its own copy; a stored
    // pointer would dangle by the next round.
    ASSERT_EQ(unique_set_insert(&set, UniqueKey{k, 4}), 1);
    capacities += (i == 0 ? "" : " ") + std::to_string(set.capacity);
  }
  EXPECT_EQ(capacities, out.back());
  unique_set_free(&set);
  EXPECT_EQ(set.capacity, 0u);
  unique_set_free(&set);  // a zeroed record frees to nothing

  ASSERT_TRUE(unique_set_init(&set, 64));
  EXPECT_EQ(set.capacity, 64u);
  unique_set_free(&set);
  ASSERT_TRUE(unique_set_init(&set, 65));
  // Capacities are rounded up to a power of two: 64 stays 64, and 65 becomes 128.
  EXPECT_EQ(set.capacity, 128u);
  unique_set_free(&set);
}

TEST(UniqueKeySets, AgreeWithUnorderedSet) {
  std::mt19937 rng(5);
  UniqueKeySet set;
  ASSERT_TRUE(unique_set_init(&set, 0));
  std::unordered_set<std::string> reference;
  for (int i = 0; i < 20000; ++i) {
    // Keys of 0 to 5 letters from an alphabet of five allow just 3906 different strings, so 20000
    // draws repeat most of them and exercise both results of an insert.
    std::string key(rng() % 6, '\0');
    for (char& c : key) c = static_cast<char>('a' + rng() % 5);
    UniqueKey k{reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size())};
    // Taken before the insert, to show that a duplicate adds no bytes to the key storage.
    const uint32_t used = set.used;
    const int inserted = unique_set_insert(&set, k);
    const bool fresh = reference.insert(key).second;
    ASSERT_EQ(inserted, fresh ? 1 : 0) << key;
    if (!fresh) {
      EXPECT_EQ(set.used, used);
    }
    EXPECT_TRUE(unique_set_contains(&set, k));
    // The load limit must hold after every insert. The 64-bit operands keep the products from
    // wrapping.
    EXPECT_LE(uint64_t{set.count} * 10, uint64_t{set.capacity} * 7);
  }
  EXPECT_EQ(set.count, reference.size());
  for (uint32_t s = 0; s < set.capacity; ++s) {
    if (set.offsets[s] != kUniqueSetEmpty) {
      // Each occupied slot names a range of the shared key storage, which must end within the
      // bytes in use, also after the set has grown.
      EXPECT_LE(uint64_t{set.offsets[s]} + set.lengths[s], set.used);
    }
  }
  const uint8_t absent[] = {'q'};
  EXPECT_FALSE(unique_set_contains(&set, UniqueKey{absent, 1}));
  unique_set_free(&set);
}

TEST(UniqueKeySets, RefusalsLeaveTheSetAsItWas) {
  UniqueKeySet set;
  ASSERT_TRUE(unique_set_init(&set, 0));
  for (uint32_t i = 0; i < 11; ++i) {
    uint8_t k[4];
    store_u32_le(4, k, 0, i);
    ASSERT_EQ(unique_set_insert(&set, UniqueKey{k, 4}), 1);
  }
  EXPECT_EQ(set.capacity, 16u);  // 11 keys fit 16 slots
  const uint64_t saved = memory_budget().limit.load();
  // Leaves eight bytes of budget, too few for a larger table, so the next growth has to fail.
  set_memory_limit(memory_budget().in_use.load() + 8);
  uint8_t k[4];
  store_u32_le(4, k, 0, 99);
  EXPECT_EQ(unique_set_insert(&set, UniqueKey{k, 4}), -1);  // the 12th must grow first
  // An insert of a present key into a full set grows too.
  store_u32_le(4, k, 0, 3);
  // The growth check comes before the lookup, so even a key the set already holds gets -1 and not
  // 0 while memory is short. A caller can't read -1 as "not present".
  EXPECT_EQ(unique_set_insert(&set, UniqueKey{k, 4}), -1);
  UniqueKeySet other;
  EXPECT_FALSE(unique_set_init(&other, 0));
  EXPECT_EQ(other.capacity, 0u);
  set_memory_limit(saved);
  EXPECT_EQ(set.count, 11u);
  EXPECT_EQ(set.capacity, 16u);
  EXPECT_EQ(unique_set_insert(&set, UniqueKey{k, 4}), 0);
  // The insert found its key and returned 0, yet the set still doubled, since the check counts a
  // 12th key before knowing it is a duplicate.
  EXPECT_EQ(set.capacity, 32u);

  // Key storage never wraps its u32 offsets.
  UniqueKeySet big;
  ASSERT_TRUE(unique_set_init(&big, 0));
  // Pretends the storage is nearly full: 0xFFFFFFF0 + 16 is exactly 2^32, which a 32-bit offset
  // would wrap to 0. The insert must refuse and leave the count alone. The field is set back to 0
  // before the free so the record matches its storage again.
  big.used = 0xFFFFFFF0u;
  uint8_t wide[16] = {};
  EXPECT_EQ(unique_set_insert(&big, UniqueKey{wide, 16}), -1);
  EXPECT_EQ(big.count, 0u);
  big.used = 0;
  unique_set_free(&big);
  unique_set_free(&set);

  // 2^61 elements of eight bytes make 2^64 bytes, which wraps to 0. The array helper must return
  // null here and not a tiny block.
  EXPECT_EQ(alloc_u64_array(uint64_t{1} << 61), nullptr);
  EXPECT_EQ(alloc_u16_array(-1), nullptr);
  uint16_t* a = alloc_u16_array(4);
  ASSERT_NE(a, nullptr);
  mem_free(a);
}

// Filters of the sizes a page gives (an empty page up to 65,535 slots, keys
// repeated): every key built in passes, and keys that were not pass rarely.
TEST(PageKeyFilters, AdmitEveryKeyTheyHoldAndFewOthers) {
  std::mt19937_64 rng(7);
  for (uint32_t count : {0u, 1u, 5u, 240u, 6000u, 65535u}) {
    std::vector<uint64_t> hashes(count);
    for (uint32_t i = 0; i < count; ++i) {
      // About half the keys are repeats: with a count of 5 the names run k0, k1, k2, k0, k1.
      const std::string key = "k" + std::to_string(i % (count / 2 + 1));
      hashes[i] = fnv1a64(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    }
    // The build takes its hashes through a mutable pointer, so it gets a copy and the originals
    // stay intact for the checks.
    std::vector<uint64_t> built = hashes;
    PageKeyFilter filter;
    ASSERT_TRUE(page_key_filter_build(&filter, built.data(), count));
    EXPECT_EQ(page_key_filter_bytes(filter), uint64_t{filter.word_count} * 8 + uint64_t{count} * 4);
    for (uint64_t h : hashes) ASSERT_TRUE(page_key_filter_may_hold(filter, h)) << count;
    std::unordered_set<uint64_t> held(hashes.begin(), hashes.end());
    uint32_t passed = 0;
    for (int i = 0; i < 200000; ++i) {
      const uint64_t h = rng();
      if (held.count(h) == 0 && page_key_filter_may_hold(filter, h)) ++passed;
    }
    // With 65535 slots the names repeat after 32768, so 200000 random probes give about 200000 *
    // 32768 / 2^32, or 1.5, chance passes. The fixed seed makes the number the same on each run.
    EXPECT_LE(passed, 2u) << count;  // about count / 2^32 a key
    page_key_filter_free(&filter);
    // A freed filter answers false even for a key it held.
    EXPECT_FALSE(page_key_filter_may_hold(filter, hashes.empty() ? 0 : hashes[0]));
  }
  // A refused block leaves an empty filter that admits nothing.
  const uint64_t saved = memory_budget().limit.load();
  set_memory_limit(memory_budget().in_use.load() + 8);
  uint64_t one = 42;
  PageKeyFilter refused;
  EXPECT_FALSE(page_key_filter_build(&refused, &one, 1));
  set_memory_limit(saved);
  EXPECT_EQ(refused.words, nullptr);
  // The refused filter denies the very hash it was given. Its false doesn't prove a key absent, so
  // a caller must heed the failed build.
  EXPECT_FALSE(page_key_filter_may_hold(refused, 42));
}

}  // namespace
}  // namespace zeq
