// The stats command: a table's statistics, the index-kind passports, the
// recorded query forms, the page dump, a row estimate, and the refresh and
// forget of the statistics. Every form opens the database read-only but the
// passports, which open none: statistics live in memory and in the sidecar,
// never in the database file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace zeq {
namespace {

constexpr int64_t kBufferTooSmall = 10009;
constexpr int64_t kUnsupported = 80001;

constexpr char kNeedsTable[] = "stats needs a table: zeq stats <db.zeq> <table> | --index-kinds | --forms";
constexpr char kNeedsQuery[] = "stats --estimate needs a query: zeq stats <db.zeq> --estimate \"<ZEQ>\"";
constexpr char kDumpNeedsTable[] = "stats --dump needs a table: zeq stats <db.zeq> --dump <table> [--pages N|all]";
constexpr char kDumpUnknown[] = "stats --dump: unknown option (expected --pages N|all)";
constexpr char kPagesValue[] = "--pages must be a positive number or all";
constexpr char kAtMostOne[] = "stats --refresh / --forget take at most one table";

struct HandleGuard {
  ZeqDb* handle;
  ~HandleGuard() {
    if (handle != nullptr) zeq_close(handle);
  }
};

struct HeapText {
  char* data = nullptr;
  ~HeapText() { std::free(data); }
};

int out_of_memory() {
  std::fputs("zeq: out of memory\n", stderr);
  return 1;
}

// The failure line names only the code; a stand-in also says what this
// build lacks, which its code alone would not tell.
int report(ZeqDb* db, const char* operation, int64_t code) {
  note_failure(db, code);
  if ((code == kUnsupported || code == -kUnsupported) && db != nullptr && zeq_last_error_has_message(db) != 0) {
    std::fprintf(stderr, "zeq: %s failed (%s): %s\n", operation, code_name(code), zeq_last_error_message(db));
  } else {
    std::fprintf(stderr, "zeq: %s failed (%s)\n", operation, code_name(code));
  }
  return 1;
}

// Runs `body(buffer, capacity)` in a heap buffer of `first` bytes, four
// times larger while it answers buffer_too_small, up to `last`. The
// answer; the text stays in `text`. 0 with text null: memory ran out.
template <class Body>
int64_t grow_while_small(HeapText& text, int64_t first, int64_t last, Body body) {
  for (int64_t capacity = first;; capacity *= 4) {
    std::free(text.data);
    text.data = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
    if (text.data == nullptr) return 0;
    text.data[0] = 0;
    const int64_t result = body(text.data, capacity);
    if (result != -kBufferTooSmall || capacity * 4 > last) return result;
  }
}

void print_document(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
}

int show_index_kinds() {
  HeapText text;
  const int64_t result = grow_while_small(text, int64_t{64} << 10, int64_t{256} << 20, [](char* out, int64_t capacity) {
    return zeq_index_kinds_json(out, capacity);
  });
  if (text.data == nullptr) return out_of_memory();
  if (result < 0) return report(nullptr, "stats", result);
  print_document(text.data);
  return 0;
}

int show(const char* path, const char* word) {
  if (std::strcmp(word, "--index-kinds") == 0) return show_index_kinds();
  HandleGuard guard{open_command_database(path, false)};
  ZeqDb* db = guard.handle;
  if (db == nullptr) return 1;
  const bool forms = std::strcmp(word, "--forms") == 0;
  HeapText text;
  int32_t built = 1;
  const int64_t result =
      grow_while_small(text, int64_t{64} << 10, int64_t{256} << 20, [&](char* out, int64_t capacity) {
        const auto room = static_cast<int32_t>(capacity);
        return forms ? zeq_query_forms_json(db, out, room) : zeq_table_stats_json_ex(db, word, out, room, &built);
      });
  if (text.data == nullptr) return out_of_memory();
  if (result < 0) return report(db, "stats", result);
  print_document(text.data);
  // An unbuilt table document's nulls are not measured, which a reader of
  // the JSON alone might not see.
  if (!forms && built == 0) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "zeq: no statistics are built yet for %s: its rows and pages are counted, but the values, nones, "
                 "empties, distinct values and bounds of its columns are not measured (null); "
                 "`zeq stats %s --refresh %s` builds them\n",
                 word, path, word);
  }
  return 0;
}

int maintain(const char* path, bool refresh, const char* table) {
  HandleGuard guard{open_command_database(path, false)};
  ZeqDb* db = guard.handle;
  if (db == nullptr) return 1;
  const bool named = table != nullptr && table[0] != 0;
  if (refresh) {
    const std::string before = zeq_last_error_has_message(db) != 0 ? zeq_last_error_message(db) : "";
    const int32_t rebuilt = zeq_stats_refresh(db, named ? table : nullptr);
    if (rebuilt < 0) return report(db, "stats --refresh", rebuilt);
    std::printf("statistics refreshed: %d table(s)\n", rebuilt);
    // A refresh whose result cannot be kept beside the file says why.
    if (zeq_last_error_has_message(db) != 0 && before != zeq_last_error_message(db)) {
      std::fflush(stdout);
      std::fprintf(stderr, "zeq: %s\n", zeq_last_error_message(db));
    }
    return 0;
  }
  const int32_t result = zeq_stats_forget(db, named ? table : nullptr);
  if (result < 0) return report(db, "stats --forget", result);
  std::printf("usage history forgotten: %s\n", named ? table : "every table");
  return 0;
}

int dump(const char* path, const char* table, int32_t pages) {
  HandleGuard guard{open_command_database(path, false)};
  ZeqDb* db = guard.handle;
  if (db == nullptr) return 1;
  HeapText text;
  const int64_t result = grow_while_small(text, int64_t{256} << 10, int64_t{1} << 30, [&](char* out, int64_t capacity) {
    return int64_t{zeq_stats_dump_json(db, table, pages, out, static_cast<int32_t>(capacity))};
  });
  if (text.data == nullptr) return out_of_memory();
  if (result < 0) return report(db, "stats --dump", result);
  print_document(text.data);
  return 0;
}

// One fixed buffer: an estimate that outgrows it fails rather than grows.
int estimate(const char* path, const char* text) {
  HandleGuard guard{open_command_database(path, false)};
  ZeqDb* db = guard.handle;
  if (db == nullptr) return 1;
  constexpr int32_t kCapacity = 65536;
  HeapText buffer;
  buffer.data = static_cast<char*>(std::malloc(kCapacity));
  if (buffer.data == nullptr) return out_of_memory();
  const int64_t result = zeq_stats_estimate_json(db, text, -1, buffer.data, kCapacity);
  if (result < 0) return report(db, "stats --estimate", result);
  print_document(buffer.data);
  return 0;
}

// "all" is 0 (every page); otherwise a decimal count above 0, -1 when the
// word is neither.
int32_t pages_value(const char* word) {
  if (std::strcmp(word, "all") == 0) return 0;
  if (word[0] < '0' || word[0] > '9') return -1;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(word, &end, 10);
  if (errno != 0 || *end != 0 || n < 1 || n > INT32_MAX) return -1;
  return static_cast<int32_t>(n);
}

int dump_args(int count, char** args) {
  if (count == 4) return dump(args[1], args[3], 20);
  if (count != 6) return usage_error(kDumpNeedsTable);
  if (std::strcmp(args[4], "--pages") != 0) return usage_error(kDumpUnknown);
  const int32_t pages = pages_value(args[5]);
  if (pages < 0) return usage_error(kPagesValue);
  return dump(args[1], args[3], pages);
}

}  // namespace

int cmd_stats_args(int count, char** args) {
  if (count < 3) return usage_error(kNeedsTable);
  const char* form = args[2];
  if (std::strcmp(form, "--estimate") == 0) {
    if (count != 4) return usage_error(kNeedsQuery);
    return estimate(args[1], args[3]);
  }
  if (std::strcmp(form, "--dump") == 0) return dump_args(count, args);
  if (std::strcmp(form, "--refresh") == 0 || std::strcmp(form, "--forget") == 0) {
    if (count > 4) return usage_error(kAtMostOne);
    return maintain(args[1], form[2] == 'r', count == 4 ? args[3] : nullptr);
  }
  if (count != 3) return usage_error(kNeedsTable);
  return show(args[1], form);
}

}  // namespace zeq
