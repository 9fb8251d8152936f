#include "crypto/bigint.h"

#include <cstring>

#include "core/invariant.h"

namespace zeq {
namespace {

[[noreturn]] void capacity_fault(const char* text) { invariant_failed(text, __FILE__, __LINE__); }

int trimmed(const uint32_t* words, int count) {
  if (count < 0) return 0;
  while (count > 0 && words[count - 1] == 0) --count;
  return count;
}

// Writes `count` words as the value of `result` (they may be its own words)
// and clears the words its old value held above them (invariant 1).
void store(BigInt& result, const uint32_t* words, int count) {
  count = trimmed(words, count);
  if (words != result.limbs && count > 0) std::memmove(result.limbs, words, sizeof(uint32_t) * count);
  for (int i = count; i < result.used; ++i) result.limbs[i] = 0;
  result.used = count;
}

int compare_words(const uint32_t* a, int a_count, const uint32_t* b, int b_count) {
  if (a_count != b_count) return a_count < b_count ? -1 : 1;
  for (int i = a_count - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// a -= b in place, for a >= b.
void subtract_words(uint32_t* a, int a_count, const uint32_t* b, int b_count) {
  int64_t borrow = 0;
  for (int i = 0; i < a_count; ++i) {
    const int64_t d = static_cast<int64_t>(a[i]) - (i < b_count ? b[i] : 0) - borrow;
    a[i] = static_cast<uint32_t>(d);
    borrow = d < 0 ? 1 : 0;
  }
}

// The remainder of the `count` words at `u` by m (Knuth's algorithm D, one
// quotient word per step, the quotient itself thrown away).
void mod_words(const uint32_t* u, int count, const BigInt& m, BigInt& result) {
  const int n = m.used;
  if (n == 0) capacity_fault("bigint: modulus zero");
  count = trimmed(u, count);
  if (compare_words(u, count, m.limbs, n) < 0) {
    store(result, u, count);
    return;
  }
  if (n == 1) {
    const uint64_t d = m.limbs[0];
    uint64_t r = 0;
    for (int i = count - 1; i >= 0; --i) r = ((r << 32) | u[i]) % d;
    const uint32_t word = static_cast<uint32_t>(r);
    store(result, &word, 1);
    return;
  }
  // Normalise so that the divisor's top word has its top bit set.
  const int shift = __builtin_clz(m.limbs[n - 1]);
  uint32_t vn[kBigIntWords];
  uint32_t un[kBigIntWords + 1];
  for (int i = n - 1; i > 0; --i) {
    vn[i] = shift == 0 ? m.limbs[i] : (m.limbs[i] << shift) | (m.limbs[i - 1] >> (32 - shift));
  }
  vn[0] = m.limbs[0] << shift;
  un[count] = shift == 0 ? 0 : u[count - 1] >> (32 - shift);
  for (int i = count - 1; i > 0; --i) un[i] = shift == 0 ? u[i] : (u[i] << shift) | (u[i - 1] >> (32 - shift));
  un[0] = u[0] << shift;

  constexpr uint64_t kBase = uint64_t{1} << 32;
  for (int j = count - n; j >= 0; --j) {
    const uint64_t top = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
    uint64_t qhat = top / vn[n - 1];
    uint64_t rhat = top - qhat * vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    int64_t borrow = 0;
    int64_t t = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i];
      t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
      un[i + j] = static_cast<uint32_t>(t);
      borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
    }
    t = static_cast<int64_t>(un[j + n]) - borrow;
    un[j + n] = static_cast<uint32_t>(t);
    if (t < 0) {  // qhat was one too large: add the divisor back
      uint64_t carry = 0;
      for (int i = 0; i < n; ++i) {
        const uint64_t s = static_cast<uint64_t>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(s);
        carry = s >> 32;
      }
      un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
    }
  }
  uint32_t remainder[kBigIntWords];
  for (int i = 0; i < n; ++i) {
    remainder[i] = shift == 0 ? un[i] : (un[i] >> shift) | (un[i + 1] << (32 - shift));
  }
  store(result, remainder, n);
}

// The product of a and b in `out` (a.used + b.used words, not trimmed).
int multiply_words(const BigInt& a, const BigInt& b, uint32_t* out) {
  const int count = a.used + b.used;
  if (count > kBigIntWords) capacity_fault("bigint: product beyond capacity");
  for (int i = 0; i < count; ++i) out[i] = 0;
  for (int i = 0; i < a.used; ++i) {
    const uint64_t x = a.limbs[i];
    uint64_t carry = 0;
    for (int j = 0; j < b.used; ++j) {
      const uint64_t t = x * b.limbs[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    out[i + b.used] = static_cast<uint32_t>(carry);
  }
  return count;
}

}  // namespace

bool bigint_from_bytes(BigInt& result, uint64_t count, const uint8_t* bytes) {
  uint64_t start = 0;
  while (start < count && bytes[start] == 0) ++start;
  const uint64_t significant = count - start;
  if (significant > kBigIntBytes) {
    store(result, nullptr, 0);
    return false;
  }
  uint32_t words[kBigIntWords];
  const int word_count = static_cast<int>((significant + 3) / 4);
  for (int i = 0; i < word_count; ++i) words[i] = 0;
  for (uint64_t i = 0; i < significant; ++i) {
    const uint64_t from_end = significant - 1 - i;
    words[from_end / 4] |= static_cast<uint32_t>(bytes[start + i]) << (8 * (from_end % 4));
  }
  store(result, words, word_count);
  return true;
}

bool bigint_to_bytes(const BigInt& value, uint64_t length, uint8_t* out) {
  uint64_t significant = 0;
  if (value.used > 0) {
    const uint32_t top = value.limbs[value.used - 1];
    significant = 4 * static_cast<uint64_t>(value.used - 1) + (32 - __builtin_clz(top) + 7) / 8;
  }
  if (significant > length) return false;
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t from_end = i;
    uint8_t byte = 0;
    if (from_end < significant) byte = static_cast<uint8_t>(value.limbs[from_end / 4] >> (8 * (from_end % 4)));
    out[length - 1 - i] = byte;
  }
  return true;
}

int bigint_compare(const BigInt& a, const BigInt& b) { return compare_words(a.limbs, a.used, b.limbs, b.used); }

void bigint_add(const BigInt& a, const BigInt& b, BigInt& result) {
  const BigInt& longer = a.used >= b.used ? a : b;
  const BigInt& shorter = a.used >= b.used ? b : a;
  uint32_t words[kBigIntWords];
  uint64_t carry = 0;
  for (int i = 0; i < longer.used; ++i) {
    const uint64_t s = static_cast<uint64_t>(longer.limbs[i]) + (i < shorter.used ? shorter.limbs[i] : 0) + carry;
    words[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  int count = longer.used;
  if (carry != 0) {
    if (count == kBigIntWords) capacity_fault("bigint: sum beyond capacity");
    words[count++] = 1;
  }
  store(result, words, count);
}

void bigint_add_mod(const BigInt& a, const BigInt& b, const BigInt& m, BigInt& result) {
  if (bigint_compare(a, m) >= 0 || bigint_compare(b, m) >= 0) capacity_fault("bigint: add_mod operand not below m");
  BigInt sum;
  bigint_add(a, b, sum);
  if (bigint_compare(sum, m) >= 0) subtract_words(sum.limbs, sum.used, m.limbs, m.used);
  store(result, sum.limbs, sum.used);
}

void bigint_sub_mod(const BigInt& a, const BigInt& b, const BigInt& m, BigInt& result) {
  if (bigint_compare(a, m) >= 0 || bigint_compare(b, m) >= 0) capacity_fault("bigint: sub_mod operand not below m");
  uint32_t words[kBigIntWords];
  if (bigint_compare(a, b) >= 0) {
    std::memcpy(words, a.limbs, sizeof(uint32_t) * a.used);
    subtract_words(words, a.used, b.limbs, b.used);
    store(result, words, a.used);
    return;
  }
  // m - (b - a)
  std::memcpy(words, b.limbs, sizeof(uint32_t) * b.used);
  subtract_words(words, b.used, a.limbs, a.used);
  uint32_t difference[kBigIntWords];
  std::memcpy(difference, m.limbs, sizeof(uint32_t) * m.used);
  subtract_words(difference, m.used, words, trimmed(words, b.used));
  store(result, difference, m.used);
}

void bigint_mul(const BigInt& a, const BigInt& b, BigInt& result) {
  uint32_t words[kBigIntWords];
  const int count = multiply_words(a, b, words);
  store(result, words, count);
}

void bigint_mod(const BigInt& a, const BigInt& m, BigInt& result) { mod_words(a.limbs, a.used, m, result); }

void bigint_mul_mod(const BigInt& a, const BigInt& b, const BigInt& m, BigInt& result) {
  uint32_t words[kBigIntWords];
  const int count = multiply_words(a, b, words);
  mod_words(words, count, m, result);
}

void bigint_modexp(const BigInt& base, uint64_t exponent_count, const uint8_t* exponent, const BigInt& m,
                   BigInt& result) {
  if (m.used == 0 || m.used > kBigIntModulusWords) capacity_fault("bigint: modexp modulus beyond capacity");
  BigInt reduced;
  bigint_mod(base, m, reduced);
  BigInt acc;
  acc.limbs[0] = 1;
  acc.used = 1;
  bigint_mod(acc, m, acc);
  uint64_t i = 0;
  while (i < exponent_count && exponent[i] == 0) ++i;
  if (i < exponent_count) {
    int bit = 31 - __builtin_clz(exponent[i]);
    for (; i < exponent_count; ++i, bit = 7) {
      for (; bit >= 0; --bit) {
        bigint_mul_mod(acc, acc, m, acc);
        if ((exponent[i] >> bit) & 1) bigint_mul_mod(acc, reduced, m, acc);
      }
    }
  }
  store(result, acc.limbs, acc.used);
}

}  // namespace zeq
