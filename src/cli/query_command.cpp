// `zeq query`: one statement, its result as the boxed table, the query JSON
// document, CSV or Markdown; a statement behind the word `preview` runs and
// is rolled back, and its effect summarised.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/output_sink.h"
#include "cli/result_stream.h"
#include "cli/statement_bodies.h"

namespace zeq {
namespace {

constexpr int64_t kBufferTooSmall = 10009;

enum class Format : uint8_t { table = 0, json = 1, csv = 2, md = 3 };

constexpr uint32_t kPreviewBlock = 4u << 20;

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The word at `text` followed by the end or one of the listed characters.
bool word_at(const char* text, const char* word, const char* followers) {
  const size_t n = std::strlen(word);
  if (std::strncmp(text, word, n) != 0) return false;
  return text[n] == 0 || std::strchr(followers, text[n]) != nullptr;
}

const char* preview_kind(const char* rest) {
  if (word_at(rest, "change", "\t\n\r /")) return "would change";
  if (word_at(rest, "delete", "\t\n\r /")) return "would be deleted";
  if (word_at(rest, "insert/upsert", "\t\n\r ")) return "would be added or changed";
  if (word_at(rest, "insert", "\t\n\r /")) return "would be added";
  return "read";
}

int cmd_preview(ZeqDb* h, const char* text, uint32_t length, Format format, const char* rest) {
  if (format != Format::table) {
    std::fputs("zeq: preview prints a table: drop --format\n", stderr);
    return 2;
  }
  char* block = static_cast<char*>(std::malloc(kPreviewBlock));
  if (block == nullptr) {
    std::fputs("zeq: out of memory\n", stderr);
    return 1;
  }
  block[0] = 0;
  const int64_t result = run_preview(h, text, length, block, kPreviewBlock);
  if (result < 0) {
    report_failure(h, "preview", result, text, length);
    std::free(block);
    return 1;
  }
  const size_t written = strnlen(block, kPreviewBlock);
  std::fwrite(block, 1, written, stdout);
  if (written > 0 && block[written - 1] != '\n') std::fputc('\n', stdout);
  std::free(block);
  std::printf("%lld row%s %s - nothing was written\n", static_cast<long long>(result), result == 1 ? "" : "s",
              preview_kind(rest));
  return 0;
}

void report_query_failure(ZeqDb* h, int64_t code, const char* text, uint32_t length) {
  report_failure(h, "query", code, text, length);
  if (-code == kBufferTooSmall) {
    std::fputs("zeq: result exceeds 1 GiB - narrow the query (take/skip) or use --max-rows\n", stderr);
  }
}

// CSV and Markdown are written as the rows come, held until the last one so
// that a failure prints nothing.
int print_streamed_result(ZeqDb* h, const char* text, uint32_t length, Format format, int64_t max_rows,
                          int32_t max_text) {
  HeldOutput held;
  OutputSink sink(drain_to_held, &held);
  const StreamOutcome outcome = stream_result(h, text, length, max_rows, max_text,
                                              format == Format::csv ? StreamForm::csv : StreamForm::markdown, sink);
  if (outcome.code < 0) {
    report_query_failure(h, outcome.code, text, length);
    return 1;
  }
  if (!sink_flush(sink)) {
    report_held_failure(held);
    return 1;
  }
  if (!held_copy_to(held, stdout)) {
    // A failed write to standard output is the exit check's to report.
    if (held.spill_failed) report_held_failure(held);
    return 1;
  }
  return 0;
}

int print_json_result(ZeqDb* h, const char* text, uint32_t length, Format format, int64_t max_rows, int32_t max_text) {
  if (format != Format::json) return print_streamed_result(h, text, length, format, max_rows, max_text);
  GrownText document;
  const int64_t produced = run_query_json(h, text, length, max_rows, max_text, &document);
  if (produced < 0) {
    report_query_failure(h, produced, text, length);
    return 1;
  }
  std::fwrite(document.data, 1, static_cast<size_t>(produced), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int cmd_query_args(int count, char** args) {
  if (count < 3) return usage_error("query needs a statement: zeq query <db.zeq> \"<ZEQ>\"");
  Format format = Format::table;
  int64_t max_rows = 0;
  int32_t max_text = 0;
  int64_t budget = 0;
  bool limits_given = false;
  for (int i = 3; i < count; i += 2) {
    const char* option = args[i];
    const char* value = i + 1 < count ? args[i + 1] : nullptr;
    if (std::strcmp(option, "--format") == 0) {
      if (value == nullptr) return usage_error("--format needs a value");
      if (std::strcmp(value, "table") == 0) {
        format = Format::table;
      } else if (std::strcmp(value, "json") == 0) {
        format = Format::json;
      } else if (std::strcmp(value, "csv") == 0) {
        format = Format::csv;
      } else if (std::strcmp(value, "md") == 0) {
        format = Format::md;
      } else {
        return usage_error("unknown --format (use table|json|csv|md)");
      }
    } else if (std::strcmp(option, "--max-rows") == 0) {
      if (value == nullptr) return usage_error("--max-rows needs a number");
      max_rows = std::strtoll(value, nullptr, 10);
      limits_given = true;
    } else if (std::strcmp(option, "--max-text") == 0) {
      if (value == nullptr) return usage_error("--max-text needs a number");
      max_text = static_cast<int32_t>(std::strtoll(value, nullptr, 10));
      limits_given = true;
    } else if (std::strcmp(option, "--budget") == 0) {
      if (value == nullptr) return usage_error("--budget needs a number");
      budget = std::strtoll(value, nullptr, 10);
      if (budget < 0) return usage_error("--budget must be >= 0");
    } else {
      return usage_error("unknown query option");
    }
  }
  if (format == Format::table && limits_given) {
    std::fputs("zeq: note: --max-rows/--max-text apply to json/csv/md output; ignored for table\n", stderr);
  }
  const char* statement = args[2];
  const char* p = statement;
  while (is_blank(*p)) ++p;
  const bool preview = std::strncmp(p, "preview", 7) == 0 && (p[7] == 0 || is_blank(p[7]));
  const char* rest = nullptr;
  if (preview) {
    rest = p + 7;
    while (is_blank(*rest)) ++rest;
  }
  ZeqDb* h = open_command_database(args[1], preview);
  if (h == nullptr) return 1;
  if (budget != 0) (void)zeq_set_query_budget(h, static_cast<uint64_t>(budget));
  const uint32_t length = static_cast<uint32_t>(std::strlen(statement));
  int code;
  if (preview) {
    code = cmd_preview(h, statement, length, format, rest);
  } else if (format == Format::table) {
    const int64_t result = query_table_to_stdout(h, statement, length);
    code = 0;
    if (result != 0) {
      report_failure(h, "query", result, statement, length);
      code = 1;
    }
  } else {
    code = print_json_result(h, statement, length, format, max_rows, max_text);
  }
  zeq_close(h);
  return code;
}

}  // namespace zeq
