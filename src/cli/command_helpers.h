// What the console tool's handlers share: naming a code, noting and
// reporting a failure, opening a database with a hint to create it first,
// the rule for the paths it opens, reading a program file whole, file sizes,
// names compared but for ASCII case.
//
// Threads: the main thread only. Buffers handed out belong to the caller,
// who frees them with free_program_buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zeq.h"

namespace zeq {

// The catalogue name of a code's magnitude, or "unknown".
const char* code_name(int64_t code);

// Makes a failure's magnitude the handle's last error code, keeping the
// handle's own text (nothing for a null handle, 0, or a code already there).
void note_failure(ZeqDb* db, int64_t code);

// A read-only or read-write handle, or null after one line on standard
// error ("database not found" with the create hint, or "cannot open").
ZeqDb* open_command_database(const char* path, bool write);

struct ProgramBuffer {
  char* data = nullptr;  // malloc'd
  uint64_t capacity = 0;
};
void free_program_buffer(ProgramBuffer* buffer);

// Reads the file whole behind a NUL; the text starts after a UTF-8
// byte-order mark. False after one line on standard error: the file cannot
// be opened or read, memory ran out, it is 4 GiB or larger, or it holds a
// NUL byte.
bool read_program_file(const char* path, ProgramBuffer* buffer, const char** text, uint32_t* length);

// Hints that name a C call of the host interface name the zeq command that
// does the same, and pointers into a reference text are dropped.
void name_console_hints(char* message, size_t capacity);

// The console's hints (above); then a parse error that names only its code,
// with no text of the parser's own, gets the catalogue's message of the code
// on a line below.
void explain_bare_code(char* message, size_t capacity, int64_t code);

// "zeq: <operation> failed (<name>): <message>" on standard error, the
// message being the handle's text for the code; a failure that left no
// text of its own is explained by the validator's diagnosis of the
// statement.
void report_failure(ZeqDb* db, const char* operation, int64_t code, const char* statement, uint32_t length);

// The size of a file by its path, -1 when it cannot be opened.
int64_t file_size_of(const char* path);

// Whether a file of that path opens for reading.
bool file_readable(const char* path);

// The paths the tool opens follow the engine's rule: valid UTF-8 that,
// counted in UTF-16 units with its NUL, fits 4,096 units. The count, or 0
// for a null path or one the rule refuses.
uint32_t path_units(const char* path);
// fopen of a path the rule takes (the mode cut to 7 characters), else null.
std::FILE* open_path(const char* path, const char* mode);

// Whether two names are the same but for ASCII case, as the engine compares
// the names of tables, columns and the registry's entries.
bool ascii_equal_folded(const char* a, size_t a_length, const char* b, size_t b_length);
inline bool ascii_equal_folded(const char* a, const char* b) {
  return ascii_equal_folded(a, std::strlen(a), b, std::strlen(b));
}

}  // namespace zeq
