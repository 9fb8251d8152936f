// Files named by UTF-8 paths, and accounted arrays of fixed-size records.
//
// A path is taken only when it follows the path rule (platform/path_rule.h);
// any other path is refused before the file system is asked.
//
// Threads: any. The stream belongs to the caller, who closes it with fclose;
// the record arrays are freed with mem_free.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/path_rule.h"

namespace zeq {

using platform::kPathUnitsMax;
using platform::utf8_path_units;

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
