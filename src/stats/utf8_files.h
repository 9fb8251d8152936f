// Files named by UTF-8 paths, and accounted arrays of fixed-size records.
//
// A path is taken only when it is valid UTF-8 and, counted in UTF-16 units
// with its terminating NUL, fits 4,096 units; any other path is refused
// before the file system is asked, so every caller sees one rule for what a
// path may be.
//
// Threads: any. The stream belongs to the caller, who closes it with fclose;
// the record arrays are freed with mem_free.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zeq {

inline constexpr uint32_t kPathUnitsMax = 4096;

// The UTF-16 length of the path with its NUL, or 0 when it is null, not
// valid UTF-8 or longer than kPathUnitsMax units.
uint32_t utf8_path_units(const char* path);

// The stream, or null for a null argument or a refused path; the mode is cut
// to its first 7 characters.
std::FILE* fopen_utf8(const char* path, const char* mode);
// 0, or -1 for a refused path or a failed deletion.
int delete_file_utf8(const char* path);

// n records of 24, 48 or 96 bytes, zeroed; null when n times the size
// overflows or the budget refuses.
void* alloc_records24(uint64_t n);
void* alloc_records48(uint64_t n);
void* alloc_records96(uint64_t n);

}  // namespace zeq
