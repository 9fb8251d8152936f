/*
 * Runs a program file against a database, shows watch events as its transactions commit, and
 * records the outcome in _history. The command reads the file first, opens the database, registers
 * the event printer and only then runs the text, so that the first commit already reports its
 * events. A failed run is recorded with its error. A successful one must get through a final
 * commit before its entry is added, because the entry is written in a batch of its own. The
 * program text is needed until that entry is made, so its buffer is freed last.
 */
#include "cli/exec_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/statement_bodies.h"

namespace zeq {
namespace {

constexpr uint32_t kMessageBlock = 2048;
// Summaries are built with snprintf, so a longer one is cut to 159 bytes and a NUL.
constexpr uint32_t kSummaryBlock = 160;

const char* event_kind_word(uint32_t kind) {
  switch (kind) {
    case 1: return "inserted";
    case 2: return "entered";
    case 3: return "changed";
    case 4: return "left";
    case 5: return "deleted";
    case 6: return "all";
    default: return "?";
  }
}

// A name field of a record: its bytes up to a NUL or the field's end.
int name_length(const uint8_t* field, uint32_t room) {
  // The search stops at the field's end, since a name that fills the field has no NUL; the caller
  // prints with the returned length as precision.
  const void* nul = std::memchr(field, 0, room);
  return nul == nullptr ? static_cast<int>(room) : static_cast<int>(static_cast<const uint8_t*>(nul) - field);
}

}  // namespace

// Each record is 160 bytes: the watch name at 0 to 64, the table name at 65 to 135, the row at 136
// and the kind at 144. The offsets in the header must match the engine's layout, or names and
// numbers are read from the wrong bytes.
void print_watch_event_records(std::FILE* out, const uint8_t* events, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = events + i * kWatchEventBytes;
    const auto* watch = reinterpret_cast<const char*>(e);
    const auto* table = reinterpret_cast<const char*>(e + kWatchEventTableOffset);
    const int watch_length = name_length(e, kWatchEventTableOffset);
    const int table_length = name_length(e + kWatchEventTableOffset, kWatchEventRowOffset - kWatchEventTableOffset);
    // An in-memory record of the host's byte order, not a stored one.
    uint64_t row = 0;
    uint32_t kind = 0;
    // Copied out rather than read through a cast pointer, because a byte block promises no
    // alignment or type for the number.
    std::memcpy(&row, e + kWatchEventRowOffset, sizeof row);
    std::memcpy(&kind, e + kWatchEventKindOffset, sizeof kind);
    // Kind 6 stands for many rows at once, so no row id is printed and the reader is told to read
    // the table again.
    if (kind == 6) {
      std::fprintf(out, "watch %.*s: all - more rows than its limit; re-read %.*s\n", watch_length, watch, table_length,
                   table);
    } else {
      std::fprintf(out, "watch %.*s: %s id %llu\n", watch_length, watch, event_kind_word(kind),
                   static_cast<unsigned long long>(row));
    }
  }
}

// Asks twice: first for the count, then for the records in a block of that size. It returns
// nothing, so a failure costs the display only and is told on standard error.
void print_watch_events(ZeqDb* db, void*) {
  // Capacity 0 asks for the count of the commit's events.
  const int32_t count = zeq_watch_events(db, nullptr, 0);
  if (count < 0) {
    note_failure(db, count);
    std::fputs("zeq: the watch events of this commit were not all kept - re-read the watched tables\n", stderr);
    return;
  }
  if (count == 0) return;
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<uint64_t>(count) * kWatchEventBytes));
  if (block == nullptr) {
    std::fprintf(stderr, "zeq: %lld watch event(s) could not be shown (out of memory)\n",
                 static_cast<long long>(count));
    return;
  }
  const int32_t copied = zeq_watch_events(db, block, count);
  if (copied < 0) {
    note_failure(db, copied);
    std::fputs("zeq: the watch events of this commit were not all kept - re-read the watched tables\n", stderr);
  } else {
    // The block has room for count records, so a larger answer must not be trusted as a length:
    // with count 3 and copied 5, three are printed.
    print_watch_event_records(stdout, block, static_cast<uint64_t>(copied < count ? copied : count));
  }
  std::free(block);
}

// Looks at the start of each line after spaces and tabs. A table/ or watch/ line decides at once,
// while an index/ line is only remembered, because a later line can outrank it: an index/ line
// followed by a table/ line gives "schema".
const char* program_history_kind(const char* text) {
  bool index = false;
  const char* line = text;
  while (line != nullptr && *line != 0) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (std::strncmp(p, "table/", 6) == 0 || std::strncmp(p, "watch/", 6) == 0) return "schema";
    if (std::strncmp(p, "index/", 6) == 0) index = true;
    line = std::strchr(p, '\n');
    // After a final newline this lands on the closing NUL, which ends the loop.
    if (line != nullptr) ++line;
  }
  return index ? "index" : "change";
}

bool append_history_entry(ZeqDb* db, const char* kind, const char* target, const char* summary, const char* statement,
                          const char* status, const char* reason) {
  // Room for 1024 bytes and a NUL. It sits at function scope because entry.statement points into
  // it until zeq_history_add has run.
  char cut[1025];
  ZeqHistoryEntry entry{};
  entry.actor = "zeq";
  entry.kind = kind;
  entry.target = target;
  entry.summary = summary;
  entry.reason = reason != nullptr && reason[0] != 0 ? reason : nullptr;
  if (statement != nullptr) {
    // Looking at 1025 bytes is enough to tell that a text is too long, without measuring a whole
    // program. The cut then steps back over UTF-8 continuation bytes so no character is split:
    // with a three-byte character starting at byte 1023, byte 1024 is a continuation, so the
    // length drops to 1023 and the character is left out whole.
    size_t length = strnlen(statement, 1025);
    if (length > 1024) {
      length = 1024;
      while (length > 0 && (static_cast<unsigned char>(statement[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(cut, statement, length);
    cut[length] = 0;
    entry.statement = cut;
  }
  // The entry is a transaction of its own, so no other writer slips in
  // between its append and its commit.
  int64_t result = zeq_batch_begin(db);
  // Remembered so that the failure path rolls back only a batch this function opened.
  const bool begun = result >= 0;
  if (result >= 0) result = zeq_history_add(db, &entry, status);
  if (result >= 0) {
    const int32_t committed = zeq_commit(db);
    if (committed < 0) result = committed;
  }
  if (result < 0) {
    note_failure(db, result);
    // The code is read before the rollback, which may leave an answer of its own on the handle;
    // with no handle it comes from the negated result.
    const int32_t code = db != nullptr ? zeq_last_error(db) : static_cast<int32_t>(-result);
    if (begun) (void)zeq_rollback(db);
    note_failure(db, code);  // the rollback's own answer must not hide it
    std::fprintf(stderr, "zeq: done, but its entry in _history was not written (%s)\n", code_name(code));
    return false;
  }
  return true;
}

int cmd_exec_args(int count, char** args) {
  if (count != 4 || std::strcmp(args[2], "--file") != 0) {
    return usage_error("exec reads ZEQ from a file: zeq exec <db.zeq> --file FILE.zeq");
  }
  ProgramBuffer program;
  const char* text = nullptr;
  uint32_t length = 0;
  // The file is read before the database is opened, so an unreadable program ends the command
  // without touching the database.
  if (!read_program_file(args[3], &program, &text, &length)) {
    free_program_buffer(&program);
    return 1;
  }
  ZeqDb* db = open_command_database(args[1], true);
  if (db == nullptr) {
    free_program_buffer(&program);
    return 1;
  }
  const int32_t registered = zeq_on_commit(db, &print_watch_events, nullptr);
  // Losing the event display does not stop the run; it is reported and the program still executes.
  if (registered < 0) {
    note_failure(db, registered);
    std::fprintf(stderr, "zeq: the watches' events of this run will not be shown (%s)\n",
                 code_name(zeq_last_error(db)));
  }
  char message[kMessageBlock] = {};
  char summary[kSummaryBlock];
  int32_t committed = 0;
  // The engine refuses an empty text, but a file with nothing in it (a
  // byte-order mark at most) is a program of no statements: it succeeds.
  const int64_t result = length == 0 ? 0 : run_program(db, text, message, sizeof message, &committed);
  int code = 0;
  if (result < 0) {
    note_failure(db, result);
    // A run that wrote no account of its failure (a transaction that could
    // not begin) leaves the handle's message to stand in for it.
    if (message[0] == 0) std::snprintf(message, sizeof message, "%s", zeq_last_error_message(db));
    explain_bare_code(message, sizeof message, result);
    const char* name = code_name(result);
    // Transactions committed before the failure stay in the database, so "nothing was committed"
    // is said only when the count is zero.
    if (committed > 0) {
      std::fprintf(stderr, "zeq: exec failed (%s): %s\n", name, message);
    } else {
      std::fprintf(stderr, "zeq: exec failed (%s), nothing was committed: %s\n", name, message);
    }
    std::snprintf(summary, sizeof summary, "zeq exec failed (%s); %d transaction(s) committed before it", name,
                  committed);
    (void)append_history_entry(db, "error", nullptr, summary, text, "error", message);
    code = 1;
  } else {
    // Commits whatever the program left open at its end. If this fails, the work is rolled back,
    // the exit code is 1 and no history entry is written.
    const int32_t last = zeq_commit(db);
    if (last < 0) {
      note_failure(db, last);
      std::fprintf(stderr, "zeq: the last transaction was not committed (%s)\n", code_name(last));
      const int32_t rolled = zeq_rollback(db);
      if (rolled < 0) note_failure(db, rolled);
      code = 1;
    } else {
      std::printf("OK: %lld statement(s) executed, %d transaction(s) committed\n", static_cast<long long>(result),
                  committed);
      std::snprintf(summary, sizeof summary, "zeq exec: %lld statement(s), %d transaction(s)",
                    static_cast<long long>(result), committed);
      (void)append_history_entry(db, program_history_kind(text), nullptr, summary, text, "ok", nullptr);
    }
  }
  zeq_close(db);
  free_program_buffer(&program);
  return code;
}

}  // namespace zeq
