// `zeq dump` and `zeq restore`: a database written to a binary or text dump,
// and a new database made from either kind, told apart by the first four
// bytes. A restore that fails removes the database it made.
#include <cstdio>
#include <cstring>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/exec_command.h"
#include "platform/file.h"

namespace zeq {
namespace {

constexpr int32_t kAlreadyExists = 10003;

struct HandleGuard {
  ZeqDb* handle;
  ~HandleGuard() {
    if (handle != nullptr) zeq_close(handle);
  }
};

// True for a binary dump; *readable tells whether the file opened at all.
// A file shorter than the magic is taken for a text dump.
bool dump_kind(const char* path, bool* readable) {
  std::FILE* file = open_path(path, "rb");
  *readable = file != nullptr;
  if (file == nullptr) return false;
  char magic[4] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, file);
  std::fclose(file);
  return got == sizeof magic && std::memcmp(magic, "ZQDB", 4) == 0;
}

void report_code(ZeqDb* db, const char* operation, int32_t result) {
  note_failure(db, result);
  const int32_t code = zeq_last_error(db);
  const char* message = zeq_last_error_message(db);
  std::fprintf(stderr, "zeq: %s failed (%s): %s\n", operation, code_name(code != 0 ? code : -result),
               message != nullptr ? message : "");
}

}  // namespace

int cmd_dump_args(int count, char** args) {
  bool text = false;
  bool schema = false;
  // An output name that reads as an option is a mistyped option, not a file to write.
  bool well_formed = count >= 3 && count <= 5 && std::strncmp(args[2], "--", 2) != 0;
  for (int i = 3; well_formed && i < count; ++i) {
    if (std::strcmp(args[i], "--text") == 0 && !text) {
      text = true;
    } else if (std::strcmp(args[i], "--schema") == 0 && !schema) {
      schema = true;
    } else {
      well_formed = false;
    }
  }
  if (!well_formed) return usage_error("dump needs a file: zeq dump <db.zeq> <file> [--text [--schema]]");
  if (schema && !text) return usage_error("--schema is a text dump's: zeq dump <db.zeq> <file> --text --schema");
  const char* db_path = args[1];
  const char* dump_path = args[2];
  HandleGuard guard{open_command_database(db_path, false)};
  ZeqDb* h = guard.handle;
  if (h == nullptr) return 1;
  const int32_t result = schema ? zeq_db_dump_schema(h, dump_path)
                                : (text ? zeq_db_dump_text(h, dump_path) : zeq_db_dump(h, dump_path));
  if (result < 0) {
    report_code(h, "dump", result);
    return 1;
  }
  const char* kind = schema ? "text, the structure only" : (text ? "text" : "binary");
  std::printf("dumped %s to %s (%s, %lld bytes)\n", db_path, dump_path, kind,
              static_cast<long long>(file_size_of(dump_path)));
  return 0;
}

int cmd_restore_args(int count, char** args) {
  if (count != 3) return usage_error("restore needs a dump: zeq restore <new.zeq> <dump>");
  const char* db_path = args[1];
  const char* dump_path = args[2];
  if (file_readable(db_path)) {
    std::fprintf(stderr, "zeq: refusing to restore into an existing file: %s (restore makes a new database)\n",
                 db_path);
    return 1;
  }
  bool readable = false;
  const bool binary = dump_kind(dump_path, &readable);
  if (!readable) {
    std::fprintf(stderr, "zeq: cannot read the dump %s\n", dump_path);
    return 1;
  }
  ZeqDb* h = zeq_create(db_path);
  // A file made since the probe is refused as one that was there before.
  if (h == nullptr && zeq_last_open_error() == kAlreadyExists) {
    std::fprintf(stderr, "zeq: refusing to restore into an existing file: %s (restore makes a new database)\n",
                 db_path);
    return 1;
  }
  if (h == nullptr) {
    std::fprintf(stderr, "zeq: cannot create %s (%s)\n", db_path, code_name(zeq_last_open_error()));
    return 1;
  }
  const int32_t result = binary ? zeq_db_restore(h, dump_path) : zeq_db_restore_text(h, dump_path);
  if (result < 0) {
    report_code(h, "restore", result);
    zeq_close(h);
    if (platform::file_remove(db_path) != 0) {
      std::fprintf(stderr, "zeq: the half-made %s could not be removed - delete it by hand\n", db_path);
    }
    return 1;
  }
  char summary[300];
  std::snprintf(summary, sizeof summary, "zeq restore: a new database from the %s dump %s", binary ? "binary" : "text",
                dump_path);
  (void)append_history_entry(h, "restore", nullptr, summary, nullptr, "ok", nullptr);
  std::printf("restored %s into %s (%s dump)\n", dump_path, db_path, binary ? "binary" : "text");
  zeq_close(h);
  return 0;
}

}  // namespace zeq
