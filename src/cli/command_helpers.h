// What the console tool's handlers share: naming a code, opening a database
// with a hint to create it first, reading a program file whole, reporting a
// failure in one line, file sizes.
//
// Threads: the main thread only. Buffers handed out belong to the caller,
// who frees them with free_program_buffer.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

// The catalogue name of a code's magnitude, or "unknown".
const char* code_name(int64_t code);

// Stores a failure's magnitude as the handle's last error code (nothing for
// a closed handle or 0).
void note_failure(DatabaseHandle* handle, int64_t code);

// A read-only or read-write handle, or null after one line on standard
// error ("database not found" with the create hint, or "cannot open").
DatabaseHandle* open_command_database(const char* path, bool write);

struct ProgramBuffer {
  char* data = nullptr;  // accounted
  uint64_t capacity = 0;
};
void free_program_buffer(ProgramBuffer* buffer);

// Reads the file whole behind a NUL; the text starts after a UTF-8
// byte-order mark. False after one line on standard error: the file cannot
// be opened or read, memory ran out, it is 4 GiB or larger, or it holds a
// NUL byte.
bool read_program_file(const char* path, ProgramBuffer* buffer, const char** text, uint32_t* length);

// "zeq: <operation> failed (<name>): <message>" on standard error, the
// message being the handle's text for the code.
void report_failure(DatabaseHandle* handle, const char* operation, int64_t code, const char* statement,
                    uint32_t length);

// The size of a file by its path, -1 when it cannot be opened.
int64_t file_size_of(const char* path);

// Whether a file of that path opens for reading.
bool file_readable(const char* path);

}  // namespace zeq
