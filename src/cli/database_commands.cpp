// The small commands over one database: create, compression, and the three
// statement checks and the schema listing, each a thin shell around one body.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/statement_bodies.h"

namespace zeq {
namespace {

// Most calls here answer with the code negated, so schema_of_table compares against
// -kBufferTooSmall; zeq_last_open_error gives codes unnegated, so kAlreadyExists is compared as it
// stands.
constexpr int32_t kBufferTooSmall = 10009;
constexpr int32_t kAlreadyExists = 10003;

// Closes the handle when the guard goes, on every way out.
struct HandleGuard {
  // Null means nothing to close: an open that failed, or a handle already closed by hand and
  // cleared here.
  ZeqDb* handle;
  ~HandleGuard() {
    if (handle != nullptr) zeq_close(handle);
  }
};

// The count includes the command word at args[0], so 3 means command, database and statement. The
// answer is 0 to go on or the usage exit code 2, which lets callers return it straight from an if.
int check_statement_args(int count, const char* message) {
  if (count != 3) return usage_error(message);
  return 0;
}

}  // namespace

// Order matters: probe the path, create, set compression, commit, close. The success line is
// printed only after the close, and every earlier return leaves the close to the guard.
int cmd_create_args(int count, char** args) {
  bool compress = true;
  if (count == 3 && std::strcmp(args[2], "--no-compression") == 0) {
    compress = false;
  } else if (count != 2) {
    return usage_error("create takes <db.zeq> [--no-compression]");
  }
  const char* path = args[1];
  // The probe turns away a readable file before the engine is asked to create anything.
  if (file_readable(path)) {
    std::fprintf(stderr, "zeq: refusing to overwrite existing file: %s\n", path);
    return 1;
  }
  // A new database gets its system tables from the create. The exclusive
  // create refuses a file made since the probe.
  HandleGuard guard{zeq_create(path)};
  ZeqDb* h = guard.handle;
  // A failed create leaves no handle, so the reason comes from zeq_last_open_error rather than
  // zeq_last_error.
  if (h == nullptr && zeq_last_open_error() == kAlreadyExists) {
    std::fprintf(stderr, "zeq: refusing to overwrite existing file: %s\n", path);
    return 1;
  }
  if (h == nullptr) {
    std::fprintf(stderr, "zeq: cannot create database %s (%s): %s\n", path, code_name(zeq_last_open_error()),
                 zeq_last_open_error_message());
    return 1;
  }
  // Without the option the setting is not touched, and the new database keeps what the engine gave
  // it.
  if (!compress) {
    const int32_t result = zeq_set_page_compression(h, 0);
    if (result < 0) {
      note_failure(h, result);
      std::fprintf(stderr, "zeq: cannot switch page compression off: %s\n", code_name(zeq_last_error(h)));
      return 1;
    }
  }
  const int32_t committed = zeq_commit(h);
  if (committed < 0) {
    note_failure(h, committed);
    std::fprintf(stderr, "zeq: cannot write %s: %s\n", path, code_name(committed));
    return 1;
  }
  zeq_close(h);
  // The handle is already closed, so the guard must forget it or its destructor would close it a
  // second time.
  guard.handle = nullptr;
  std::printf("created %s%s\n", path, compress ? "" : " (pages uncompressed)");
  return 0;
}

int cmd_compression_args(int count, char** args) {
  // -1 means only report the setting; 0 and 1 are the values handed to the engine. A third word
  // other than on or off leaves it at -1 and ends in the usage error, because count is then not 2.
  int on = -1;
  if (count == 3 && std::strcmp(args[2], "on") == 0) {
    on = 1;
  } else if (count == 3 && std::strcmp(args[2], "off") == 0) {
    on = 0;
  } else if (count != 2) {
    return usage_error("compression takes <db.zeq> [on|off]");
  }
  const char* path = args[1];
  // Just showing the setting opens the database read-only; only a change asks for a writable
  // handle.
  HandleGuard guard{on >= 0 ? zeq_open(path) : zeq_open_readonly(path)};
  ZeqDb* h = guard.handle;
  if (h == nullptr) {
    std::fprintf(stderr, "zeq: cannot open %s (%s)\n", path, code_name(zeq_last_open_error()));
    return 1;
  }
  if (on >= 0) {
    const int32_t result = zeq_set_page_compression(h, on);
    if (result < 0) {
      note_failure(h, result);
      std::fprintf(stderr, "zeq: cannot set page compression: %s\n", code_name(result));
      return 1;
    }
  }
  // The state is read back from the handle, not echoed from the argument, so both forms of the
  // command share this line.
  std::printf("page compression: %s\n", zeq_get_page_compression(h) != 0 ? "on" : "off");
  return 0;
}

int cmd_validate_args(int count, char** args) {
  if (const int refused = check_statement_args(count, "validate needs a statement: zeq validate <db.zeq> \"<ZEQ>\""))
    return refused;
  HandleGuard guard{open_command_database(args[1], false)};
  if (guard.handle == nullptr) return 1;
  char buffer[1024] = {};
  const int32_t code = validate_statement(guard.handle, args[2], static_cast<int32_t>(std::strlen(args[2])), buffer,
                                          sizeof buffer);
  // Only 0 counts as valid; any other code goes down the failure path, where the buffer supplies
  // the message.
  if (code == 0) {
    std::puts("valid: the statement parses, resolves and plans");
    return 0;
  }
  note_failure(guard.handle, code);
  explain_bare_code(buffer, sizeof buffer, code);
  std::fprintf(stderr, "zeq: invalid (%s): %s\n", code_name(code), buffer);
  return 1;
}

int cmd_explain_args(int count, char** args) {
  if (const int refused = check_statement_args(count, "explain needs a statement: zeq explain <db.zeq> \"<ZEQ>\""))
    return refused;
  HandleGuard guard{open_command_database(args[1], false)};
  if (guard.handle == nullptr) return 1;
  // One buffer serves both ways out: the plan text on success and the failure message otherwise.
  char buffer[8192] = {};
  const int32_t code = explain_statement(guard.handle, args[2], static_cast<int32_t>(std::strlen(args[2])), buffer,
                                         sizeof buffer);
  if (code == 0) {
    std::puts(buffer);
    return 0;
  }
  note_failure(guard.handle, code);
  explain_bare_code(buffer, sizeof buffer, code);
  std::fprintf(stderr, "zeq: invalid (%s): %s\n", code_name(code), buffer);
  return 1;
}

int cmd_describe_args(int count, char** args) {
  if (const int refused = check_statement_args(count, "describe needs a statement: zeq describe <db.zeq> \"<ZEQ>\""))
    return refused;
  HandleGuard guard{open_command_database(args[1], false)};
  if (guard.handle == nullptr) return 1;
  // The description has no fixed size here, so describe_statement fills a growing text instead of
  // a local array.
  GrownText text;
  const int64_t code = describe_statement(guard.handle, args[2], static_cast<int32_t>(std::strlen(args[2])), &text);
  if (code == 0) {
    std::puts(text.data);
    return 0;
  }
  note_failure(guard.handle, code);
  // A failure can come before the text has any storage, so data is checked both here and in the
  // print, which then shows an empty message.
  if (text.data != nullptr) explain_bare_code(text.data, text.capacity, code);
  std::fprintf(stderr, "zeq: describe failed: %s\n", text.data != nullptr ? text.data : "");
  return 1;
}

namespace {

// Fetches the table's DDL by trial: the buffer starts at 64 KiB and doubles while the engine calls
// it too small, up to 1 GiB. That is at most 15 tries, since 2^16 doubled 14 times is 2^30.
int schema_of_table(ZeqDb* h, const char* table) {
  GrownText text;
  constexpr uint64_t kFirst = 64u << 10;
  constexpr uint64_t kLast = 1u << 30;
  for (uint64_t capacity = kFirst;; capacity *= 2) {
    if (!grow_text(&text, capacity)) {
      std::fputs("zeq: out of memory\n", stderr);
      return 1;
    }
    // One byte of the buffer is held back from the engine, so the first try offers 65535. At the 1
    // GiB limit the size is 1073741823, which still fits int32_t.
    const int32_t ddl = zeq_table_ddl(h, table, text.data, static_cast<int32_t>(capacity - 1));
    if (ddl >= 0) {
      // Zero is not an empty schema but a missing table; a positive answer is the byte length,
      // which the write uses instead of looking for a NUL.
      if (ddl == 0) {
        std::fprintf(stderr, "zeq: schema failed (table_not_found): no user table '%s'\n", table);
        return 1;
      }
      std::fwrite(text.data, 1, static_cast<size_t>(ddl), stdout);
      std::fputc('\n', stdout);
      return 0;
    }
    // Only a too-small buffer below the limit goes round again. At the limit the same code is
    // reported as a failure, which is what ends the loop.
    if (ddl != -kBufferTooSmall || capacity >= kLast) {
      note_failure(h, ddl);
      std::fprintf(stderr, "zeq: schema failed (%s): %s\n", code_name(ddl), zeq_last_error_message(h));
      return 1;
    }
  }
}

// Lists up to 8192 entries from one heap block; after the allocation all branches set code and
// fall through to the single free.
int schema_listing(ZeqDb* h) {
  constexpr int32_t kEntries = 8192;
  auto* entries = static_cast<ZeqDdlTableEntry*>(std::malloc(sizeof(ZeqDdlTableEntry) * kEntries));
  if (entries == nullptr) {
    std::fputs("zeq: out of memory\n", stderr);
    return 1;
  }
  const int32_t listed = zeq_ddl_table_list(h, entries, kEntries);
  int code = 0;
  if (listed < 0) {
    note_failure(h, listed);
    std::fprintf(stderr, "zeq: schema failed (%s): %s\n", code_name(listed), zeq_last_error_message(h));
    code = 1;
  } else if (listed == 0) {
    // An empty database is a success with exit code 0; the note goes to standard error so that
    // standard output stays empty for a script.
    std::fputs("zeq: (no tables)\n", stderr);
  } else {
    for (int32_t i = 0; i < listed; ++i) {
      const ZeqDdlTableEntry& e = entries[i];
      // A name may fill its field with no NUL, so its length is bounded here and passed as the
      // precision. A name of 5 bytes prints as 5 and is padded to 32 columns.
      const int name_length = static_cast<int>(strnlen(e.name, sizeof e.name));
      if (e.kind == 3) {
        std::printf("%-32.*s  %-8s\n", name_length, e.name, "view");
      } else {
        // Views were handled above, without a column count; a kind other than 1 or 2 reads as a
        // plain table.
        const char* word = e.kind == 1 ? "junction" : e.kind == 2 ? "system" : "table";
        std::printf("%-32.*s  %-8s  %d columns\n", name_length, e.name, word, e.column_count);
      }
    }
  }
  std::free(entries);
  return code;
}

}  // namespace

int cmd_schema_args(int count, char** args) {
  if (count > 3) return usage_error("schema takes at most one table name");
  HandleGuard guard{open_command_database(args[1], false)};
  ZeqDb* h = guard.handle;
  if (h == nullptr) return 1;
  // A count of 3 means a table was named, which prints its DDL; otherwise the tables are listed.
  return count == 3 ? schema_of_table(h, args[2]) : schema_listing(h);
}

}  // namespace zeq
