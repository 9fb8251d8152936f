/*
 * Backs the command handlers with failure reports, path checks and whole-file reading. On a
 * failure, report_failure first puts the code on the handle through note_failure, then copies the
 * handle's text into a local array, because later calls on the handle may replace it. If the
 * handle has no text of its own, the validator's diagnosis of the statement stands in.
 * explain_bare_code and name_console_hints then edit that array in place, within its capacity,
 * before the line is printed. read_program_file fills a ProgramBuffer that the caller owns, and
 * the text it hands out points into that buffer.
 */
#include "cli/command_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/path_rule.h"

namespace zeq {
namespace {

// The room asked for before each read: 1 MiB for data and one byte for the closing NUL. An empty
// buffer starts at 4096 and doubles to 2097152, since 1048576 is one byte short of the 1048577
// needed.
constexpr uint64_t kReadSlack = 0x100001;
// The largest uint32_t. A program's length is handed out in 32 bits, so a total that reaches this
// value is refused and 4294967294 bytes is the longest accepted.
constexpr uint64_t kProgramLimit = 4294967295ull;
constexpr size_t kMessageBytes = 256;  // a handle's own text, its NUL included

// Makes room for at least the needed bytes and keeps what was read so far. When realloc fails the
// old block stays valid and the buffer still owns it, so the caller's free_program_buffer remains
// right on that path too.
bool grow_to(ProgramBuffer* buffer, uint64_t needed) {
  if (buffer->capacity >= needed) return true;
  uint64_t capacity = buffer->capacity == 0 ? 4096 : buffer->capacity;
  while (capacity < needed) capacity *= 2;
  // With data still null, realloc acts as malloc, so the first call needs no case of its own.
  void* grown = std::realloc(buffer->data, capacity);
  if (grown == nullptr) return false;
  buffer->data = static_cast<char*>(grown);
  buffer->capacity = capacity;
  return true;
}

// Digits from *at on, moving past them; false when there are none.
bool skip_digits(const char** at) {
  const char* start = *at;
  while (**at >= '0' && **at <= '9') ++*at;
  return *at != start;
}

// "<label>: <name> at line N col N" and nothing after it.
bool names_only_its_code(const char* message, const char* name) {
  // A message with a second line already has more than the bare code. This also keeps
  // explain_bare_code from adding its line twice to the same message.
  if (std::strchr(message, '\n') != nullptr) return false;
  const size_t name_length = std::strlen(name);
  for (const char* at = std::strstr(message, ": "); at != nullptr; at = std::strstr(at + 1, ": ")) {
    const char* rest = at + 2;
    if (std::strncmp(rest, name, name_length) != 0) continue;
    rest += name_length;
    if (std::strncmp(rest, " at line ", 9) != 0) continue;
    rest += 9;
    if (!skip_digits(&rest) || std::strncmp(rest, " col ", 5) != 0) continue;
    rest += 5;
    if (skip_digits(&rest) && *rest == 0) return true;
  }
  return false;
}

}  // namespace

// Takes a code in either sign, so -5 and 5 get the same name. The range test comes before the cast
// to 32 bits, which would otherwise turn a large value into some other code.
const char* code_name(int64_t code) {
  const uint64_t magnitude = code < 0 ? static_cast<uint64_t>(-code) : static_cast<uint64_t>(code);
  if (magnitude > INT32_MAX) return "unknown";
  return zeq_error_name(static_cast<int32_t>(magnitude));
}

void note_failure(ZeqDb* db, int64_t code) {
  if (db == nullptr || code == 0) return;
  const int64_t magnitude = code < 0 ? -code : code;
  if (magnitude > INT32_MAX || zeq_last_error(db) == magnitude) return;
  // The handle's text is copied out before the setter runs, so the setter is not given a pointer
  // obtained from the handle it changes. Text beyond 255 bytes is cut; with no text, null is
  // passed instead.
  char kept[kMessageBytes] = {};
  if (zeq_last_error_has_message(db) != 0) std::snprintf(kept, sizeof kept, "%s", zeq_last_error_message(db));
  (void)zeq_set_last_error(db, static_cast<uint32_t>(magnitude), kept[0] != 0 ? kept : nullptr);
}

uint32_t path_units(const char* path) { return platform::utf8_path_units(path); }

std::FILE* open_path(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || path_units(path) == 0) return nullptr;
  // Eight zeroed bytes and at most seven copied leave the last one as the NUL, which strncpy does
  // not write by itself for a longer mode.
  char cut[8] = {};
  std::strncpy(cut, mode, 7);
  return std::fopen(path, cut);
}

bool file_readable(const char* path) {
  if (path == nullptr || path_units(path) == 0) return false;
  // An fopen would wait for ever on a FIFO without a writer; the open itself
  // then refuses whatever is not a regular file.
  return platform::file_probe_readable(path) == 0;
}

ZeqDb* open_command_database(const char* path, bool write) {
  // Checked before the engine is asked, so that a missing file gets the hint to create it and the
  // open errors below concern a file that could be read.
  if (!file_readable(path)) {
    std::fprintf(stderr, "zeq: database not found: %s (run `zeq create %s` first)\n", path ? path : "",
                 path ? path : "");
    return nullptr;
  }
  ZeqDb* db = write ? zeq_open(path) : zeq_open_readonly(path);
  if (db == nullptr) {
    // There is no handle to ask after a failed open, so code and text come from the calls that
    // take none.
    std::fprintf(stderr, "zeq: cannot open database %s (%s): %s\n", path, code_name(zeq_last_open_error()),
                 zeq_last_open_error_message());
    return nullptr;
  }
  return db;
}

// Clearing both fields lets the buffer be filled again or freed a second time, since free accepts
// null.
void free_program_buffer(ProgramBuffer* buffer) {
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->capacity = 0;
}

// The buffer can hold memory after a false return as well, so the caller frees it either way. text
// and length are written on success alone, and text is valid until the buffer is freed or filled
// again. An empty file succeeds with length 0.
bool read_program_file(const char* path, ProgramBuffer* buffer, const char** text, uint32_t* length) {
  std::FILE* file = open_path(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "zeq: cannot open \"%s\"\n", path ? path : "");
    return false;
  }
  uint64_t total = 0;
  for (;;) {
    if (!grow_to(buffer, total + kReadSlack)) {
      std::fclose(file);
      std::fprintf(stderr, "zeq: out of memory reading \"%s\"\n", path);
      return false;
    }
    // Reads as much as fits, less one byte kept for the NUL. A result of 0 means end of file or an
    // error, and ferror tells them apart after the loop.
    const size_t got = std::fread(buffer->data + total, 1, buffer->capacity - total - 1, file);
    if (got == 0) break;
    total += got;
    if (total >= kProgramLimit) break;
  }
  // The error flag belongs to the stream and has to be read before fclose ends it.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "zeq: read error on \"%s\"\n", path);
    return false;
  }
  if (total >= kProgramLimit) {
    std::fprintf(stderr, "zeq: \"%s\" is 4 GiB or larger - split it\n", path);
    return false;
  }
  buffer->data[total] = 0;
  // The search covers the total bytes read and stops short of the NUL just written, so a hit is a
  // byte of the file. The offset reported counts from the file's start, byte-order mark included.
  const void* nul = std::memchr(buffer->data, 0, total);
  if (nul != nullptr) {
    std::fprintf(stderr, "zeq: \"%s\" contains a NUL byte at offset %llu - not ZEQ text\n", path,
                 static_cast<unsigned long long>(static_cast<const char*>(nul) - buffer->data));
    return false;
  }
  uint64_t skip = 0;
  // The mark is stepped over, not removed: a 10-byte file that starts with it gives text at data +
  // 3 and length 7. The pointer to free is still data.
  if (total >= 3 && std::memcmp(buffer->data, "\xEF\xBB\xBF", 3) == 0) skip = 3;
  *text = buffer->data + skip;
  *length = static_cast<uint32_t>(total - skip);
  return true;
}

namespace {

// The engine's hints name the C calls a host makes; the console user runs
// the same statements through zeq's own commands.
constexpr struct {
  // Must match the engine's wording byte for byte; a hint worded differently is left as it stands.
  const char* host;
  const char* console;
} kHostHints[] = {
    {"run it with zeq_dsl_exec", "run it with zeq exec <db.zeq> --file FILE.zeq"},
    {"(a multi-statement program belongs to zeq_dsl_exec_all)",
     "(a program of several statements runs with zeq exec <db.zeq> --file FILE.zeq)"},
    {"(zeq_dsl_exec or a batch)", "(zeq exec <db.zeq> --file FILE.zeq)"},
};

// Replaces the first `from` in message by `to` when the result fits.
void replace_once(char* message, size_t capacity, const char* from, const char* to) {
  char* at = std::strstr(message, from);
  if (at == nullptr) return;
  // Replacing "(zeq_dsl_exec or a batch)", 25 bytes, by its 35-byte partner in a 100-byte message
  // needs 100 - 25 + 35 + 1 = 111 bytes. With less capacity the message stays unchanged rather
  // than cut.
  const size_t used = std::strlen(message), cut = std::strlen(from), put = std::strlen(to);
  if (used - cut + put + 1 > capacity) return;
  // The tail moves first, with its NUL, because a longer replacement would overwrite its start.
  // Source and target overlap, hence memmove.
  std::memmove(at + put, at + cut, used - static_cast<size_t>(at - message) - cut + 1);
  std::memcpy(at, to, put);
}

// " (reference §6.2)" and " (reference, chapter 9)" point at a text that
// the console does not ship; the message reads whole without them.
void drop_reference_pointers(char* message) {
  static const char kOpen[] = " (reference";
  for (char* at = std::strstr(message, kOpen); at != nullptr; at = std::strstr(at, kOpen)) {
    const char* close = std::strchr(at, ')');
    const char* line_end = std::strchr(at, '\n');
    // A bracket that does not close on its own line is left alone, and the search goes on behind
    // it; without that step the loop would find the same place for ever.
    if (close == nullptr || (line_end != nullptr && line_end < close)) {
      at += sizeof kOpen - 1;
      continue;
    }
    // The pointer stays where it is, since the text after the bracket now starts there and may
    // hold another reference.
    std::memmove(at, close + 1, std::strlen(close + 1) + 1);
  }
}

}  // namespace

void name_console_hints(char* message, size_t capacity) {
  if (message == nullptr || capacity == 0) return;
  for (const auto& hint : kHostHints) replace_once(message, capacity, hint.host, hint.console);
  drop_reference_pointers(message);
}

void explain_bare_code(char* message, size_t capacity, int64_t code) {
  if (message == nullptr || capacity == 0) return;
  const uint64_t magnitude = code < 0 ? static_cast<uint64_t>(-code) : static_cast<uint64_t>(code);
  const char* name = code != 0 && magnitude <= INT32_MAX ? code_name(code) : nullptr;
  if (name != nullptr && names_only_its_code(message, name)) {
    const size_t used = std::strlen(message);
    // Appended before the hints are rewritten, so the catalogue's text passes through the same
    // replacements. snprintf cuts it at the capacity.
    std::snprintf(message + used, capacity - used, "\n  %s", zeq_dsl_error_message(static_cast<int32_t>(magnitude)));
  }
  name_console_hints(message, capacity);
}

void report_failure(ZeqDb* db, const char* operation, int64_t code, const char* statement, uint32_t length) {
  // Done before the text is fetched, so that the message read below belongs to this code and not
  // to an earlier failure on the handle.
  note_failure(db, code);
  const char* name = code_name(code);
  // The handle's text lives only until the next call on it, and the
  // validation below is one.
  char message[1024] = {};
  if (db != nullptr) std::snprintf(message, sizeof message, "%s", zeq_last_error_message(db));
  // A failure that left no text of its own is explained by the validator's
  // diagnosis of the same statement.
  int64_t described = code;
  if (db != nullptr && zeq_last_error_has_message(db) == 0 && statement != nullptr) {
    char diagnosis[512] = {};
    const int32_t checked = zeq_dsl_validate(db, statement, static_cast<int32_t>(length), diagnosis,
                                             static_cast<int32_t>(sizeof diagnosis));
    // The diagnosis counts only if the validator rejects the statement and says why. described
    // then follows the validator's code, because explain_bare_code looks for that code's name in
    // the text; the name printed in brackets is still that of the original code.
    if (checked < 0 && diagnosis[0] != 0) {
      std::snprintf(message, sizeof message, "%s", diagnosis);
      described = checked;
    }
  }
  explain_bare_code(message, sizeof message, described);
  std::fprintf(stderr, "zeq: %s failed (%s): %s\n", operation, name != nullptr ? name : "error", message);
}

bool ascii_equal_folded(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    char x = a[i];
    char y = b[i];
    // Folds A to Z by hand, so the result does not depend on the locale. "Orders" equals "ORDERS",
    // while bytes outside ASCII must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int64_t file_size_of(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  // Stays -1 if the seek fails, so a file that opens but cannot be positioned is reported like one
  // that cannot be opened.
  int64_t size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::fclose(file);
  return size;
}

}  // namespace zeq
