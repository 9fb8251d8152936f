// Little-endian fields of the database file, read and written within a
// slice (a length and a pointer), plus the three-way comparators that
// sorting routines hand to qsort-style sorts.
//
// Every access is bounded: a field that does not lie wholly inside the slice
// (offset + width beyond the length, also when that sum overflows) is never
// touched. Such a load answers 0 and such a store writes nothing and answers
// false; le_field_fits tells the two apart beforehand. The functions are pure
// and safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace zeq {

constexpr bool le_field_fits(uint64_t length, uint64_t offset, uint64_t width) {
  return offset <= length && length - offset >= width;
}

namespace le_detail {

template <typename T>
inline T load(uint64_t length, const void* bytes, uint64_t offset) {
  if (bytes == nullptr || !le_field_fits(length, offset, sizeof(T))) return 0;
  const auto* p = static_cast<const unsigned char*>(bytes) + offset;
  T value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // One unaligned load: the byte loop is not always merged by the compiler.
    std::memcpy(&value, p, sizeof(T));
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  }
  return value;
}

template <typename T>
inline bool store(uint64_t length, void* bytes, uint64_t offset, T value) {
  if (bytes == nullptr || !le_field_fits(length, offset, sizeof(T))) return false;
  auto* p = static_cast<unsigned char*>(bytes) + offset;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &value, sizeof(T));
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
  }
  return true;
}

}  // namespace le_detail

inline uint8_t load_u8(uint64_t length, const void* bytes, uint64_t offset) {
  return le_detail::load<uint8_t>(length, bytes, offset);
}
inline uint16_t load_u16_le(uint64_t length, const void* bytes, uint64_t offset) {
  return le_detail::load<uint16_t>(length, bytes, offset);
}
inline uint32_t load_u32_le(uint64_t length, const void* bytes, uint64_t offset) {
  return le_detail::load<uint32_t>(length, bytes, offset);
}
inline uint64_t load_u64_le(uint64_t length, const void* bytes, uint64_t offset) {
  return le_detail::load<uint64_t>(length, bytes, offset);
}
inline int16_t load_i16_le(uint64_t length, const void* bytes, uint64_t offset) {
  return static_cast<int16_t>(load_u16_le(length, bytes, offset));
}
inline int32_t load_i32_le(uint64_t length, const void* bytes, uint64_t offset) {
  return static_cast<int32_t>(load_u32_le(length, bytes, offset));
}
inline int64_t load_i64_le(uint64_t length, const void* bytes, uint64_t offset) {
  return static_cast<int64_t>(load_u64_le(length, bytes, offset));
}
// The eight IEEE 754 bytes as stored; 0.0 outside the slice.
inline double load_f64_le(uint64_t length, const void* bytes, uint64_t offset) {
  return std::bit_cast<double>(load_u64_le(length, bytes, offset));
}

inline bool store_u8(uint64_t length, void* bytes, uint64_t offset, uint8_t value) {
  return le_detail::store<uint8_t>(length, bytes, offset, value);
}
inline bool store_u16_le(uint64_t length, void* bytes, uint64_t offset, uint16_t value) {
  return le_detail::store<uint16_t>(length, bytes, offset, value);
}
inline bool store_u32_le(uint64_t length, void* bytes, uint64_t offset, uint32_t value) {
  return le_detail::store<uint32_t>(length, bytes, offset, value);
}
inline bool store_u64_le(uint64_t length, void* bytes, uint64_t offset, uint64_t value) {
  return le_detail::store<uint64_t>(length, bytes, offset, value);
}
inline bool store_i16_le(uint64_t length, void* bytes, uint64_t offset, int16_t value) {
  return store_u16_le(length, bytes, offset, static_cast<uint16_t>(value));
}
inline bool store_i32_le(uint64_t length, void* bytes, uint64_t offset, int32_t value) {
  return store_u32_le(length, bytes, offset, static_cast<uint32_t>(value));
}
inline bool store_i64_le(uint64_t length, void* bytes, uint64_t offset, int64_t value) {
  return store_u64_le(length, bytes, offset, static_cast<uint64_t>(value));
}
inline bool store_f64_le(uint64_t length, void* bytes, uint64_t offset, double value) {
  return store_u64_le(length, bytes, offset, std::bit_cast<uint64_t>(value));
}

// The same over spans.
inline uint16_t load_u16_le(std::span<const uint8_t> s, uint64_t offset) {
  return load_u16_le(s.size(), s.data(), offset);
}
inline uint32_t load_u32_le(std::span<const uint8_t> s, uint64_t offset) {
  return load_u32_le(s.size(), s.data(), offset);
}
inline uint64_t load_u64_le(std::span<const uint8_t> s, uint64_t offset) {
  return load_u64_le(s.size(), s.data(), offset);
}
inline double load_f64_le(std::span<const uint8_t> s, uint64_t offset) {
  return load_f64_le(s.size(), s.data(), offset);
}
inline bool store_u16_le(std::span<uint8_t> s, uint64_t offset, uint16_t value) {
  return store_u16_le(s.size(), s.data(), offset, value);
}
inline bool store_u32_le(std::span<uint8_t> s, uint64_t offset, uint32_t value) {
  return store_u32_le(s.size(), s.data(), offset, value);
}
inline bool store_u64_le(std::span<uint8_t> s, uint64_t offset, uint64_t value) {
  return store_u64_le(s.size(), s.data(), offset, value);
}
inline bool store_f64_le(std::span<uint8_t> s, uint64_t offset, double value) {
  return store_f64_le(s.size(), s.data(), offset, value);
}

// Three-way comparators for qsort-style sorts (-1, 0 or 1). compare_u32 takes
// two pointers to u32; compare_u64_pairs two pointers to two consecutive u64,
// ordered by the first, then the second, both unsigned.
int compare_u32(const void* a, const void* b);
int compare_u64_pairs(const void* a, const void* b);

}  // namespace zeq
