// `zeq tokens` and `zeq fmt`: ZEQ text alone, no database. The global
// statistics options are not taken for these two.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/file_replace.h"
#include "zeq.h"

namespace zeq {
namespace {

// The choices of fmt travel in one 64-bit word: the width in the low 32 bits and a flag bit for
// each option above them. Width 100 with --check is 100 plus bit 40, and kWidthMask gives back the
// 100.
constexpr uint64_t kWidthMask = 0xFFFFFFFFull;
constexpr uint64_t kKeepBreaks = 1ull << 32;
constexpr uint64_t kCheck = 1ull << 40;
constexpr uint64_t kWrite = 1ull << 48;
constexpr uint64_t kLayout = 1ull << 56;

// The role number of a token as the word its JSON shows; numbers outside 1 to 4 give "none".
const char* role_word(uint32_t role) {
  switch (role) {
    case 1: return "word";
    case 2: return "keyword";
    case 3: return "function";
    case 4: return "value";
    default: return "none";
  }
}

// A length the exported calls cannot count is given as NUL-terminated: the
// texts here are, and hold no NUL before their end.
int32_t call_length(uint32_t length) { return length > INT32_MAX ? -1 : static_cast<int32_t>(length); }

// Makes two passes over the same text: the first, without an array, counts the tokens, and the
// second fills an array of that size. Printing starts after both counts agree, so a failure leaves
// standard output empty.
int cmd_tokens(const char* text, uint32_t length) {
  const int32_t counted = zeq_dsl_tokens(nullptr, text, static_cast<int32_t>(length), 0, nullptr, 0);
  if (counted < 0) {
    std::fputs("zeq: the text could not be read as ZEQ\n", stderr);
    return 1;
  }
  // A text without tokens still gives a JSON array. Leaving here also avoids malloc(0), which may
  // return null and would then be reported as lack of memory.
  if (counted == 0) {
    std::fputs("[]\n", stdout);
    return 0;
  }
  auto* items = static_cast<ZeqTokenItem*>(std::malloc(static_cast<uint64_t>(counted) * sizeof(ZeqTokenItem)));
  if (items == nullptr) {
    std::fprintf(stderr, "zeq: out of memory for %d tokens\n", static_cast<int>(counted));
    return 1;
  }
  const int32_t collected = zeq_dsl_tokens(nullptr, text, static_cast<int32_t>(length), 0, items, counted);
  if (collected != counted) {
    std::free(items);
    std::fputs("zeq: the text could not be read as ZEQ\n", stderr);
    return 1;
  }
  std::fputc('[', stdout);
  for (int32_t i = 0; i < counted; ++i) {
    std::fputs(i == 0 ? "\n" : ",\n", stdout);
    std::printf("{\"kind\":\"%s\",\"role\":\"%s\",\"start\":%d,\"end\":%d}", zeq_dsl_token_kind_name(items[i].kind),
                role_word(items[i].role), static_cast<int>(items[i].start), static_cast<int>(items[i].end));
  }
  std::fputs("\n]\n", stdout);
  std::free(items);
  return 0;
}

int cmd_tokens_file(const char* path) {
  ProgramBuffer buffer;
  const char* text = nullptr;
  uint32_t length = 0;
  // Stays 1 unless the file was read. The buffer is freed on both paths, and after the text's last
  // use.
  int code = 1;
  if (read_program_file(path, &buffer, &text, &length)) code = cmd_tokens(text, length);
  free_program_buffer(&buffer);
  return code;
}

// Hints are advice on standard error and do not touch the exit code: no hints, refused memory or a
// second pass of another length all end quietly.
void print_style_hints(const char* path, const char* text, uint32_t length) {
  const int32_t sized = zeq_dsl_style_hints(text, call_length(length), nullptr, 0);
  if (sized <= 0) return;
  char* hints = static_cast<char*>(std::malloc(static_cast<uint64_t>(sized) + 1));
  if (hints == nullptr) return;
  const int32_t filled = zeq_dsl_style_hints(text, call_length(length), hints, sized + 1);
  if (filled == sized) {
    const char* line = hints;
    const char* end = hints + sized;
    while (line < end) {
      const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
      if (lf == nullptr) break;
      // The precision stops the print at the LF, since the lines are not terminated one by one.
      std::fprintf(stderr, "%s:%.*s\n", path, static_cast<int>(lf - line), line);
      line = lf + 1;
    }
  }
  std::free(hints);
}

// The text as a JSON string by the engine's own escaping, so that this
// document follows the rules of every other (U+FFFD for bytes that are not
// UTF-8 among them); null when memory is refused. The caller frees it.
char* json_string_of(const char* text, uint32_t length, uint64_t* written) {
  const uint64_t room = uint64_t{length} * 6 + 3;  // every byte escaped at worst, and the NUL
  char* escaped = static_cast<char*>(std::malloc(room));
  if (escaped == nullptr) return nullptr;
  const int64_t n = zeq_json_quote(text, length, escaped, room);
  if (n < 0) {
    std::free(escaped);
    return nullptr;
  }
  *written = static_cast<uint64_t>(n);
  return escaped;
}

// Works on the canonical text, not the file's, as the layout is printed beside that text. Both
// parts are complete before the first write to standard output, so that a failure on the way
// leaves no half document there.
int print_layout(const char* path, const char* canonical, uint32_t length) {
  const int32_t sized = zeq_dsl_layout_json(canonical, call_length(length), nullptr, 0);
  if (sized < 0) {
    std::fprintf(stderr, "%s: no layout - the canonical text could not be read back\n", path);
    return 1;
  }
  const uint64_t room = static_cast<uint64_t>(sized) + 1;
  char* layout = static_cast<char*>(std::malloc(room));
  if (layout == nullptr) {
    std::fprintf(stderr, "zeq: out of memory for %u bytes\n", static_cast<unsigned>(room));
    return 1;
  }
  const int32_t filled = zeq_dsl_layout_json(canonical, call_length(length), layout, static_cast<int32_t>(room));
  if (filled != sized) {
    std::free(layout);
    std::fprintf(stderr, "%s: no layout - the engine refused the second pass\n", path);
    return 1;
  }
  uint64_t text_length = 0;
  char* text = json_string_of(canonical, length, &text_length);
  if (text == nullptr) {
    std::free(layout);
    std::fprintf(stderr, "zeq: out of memory for %u bytes\n", static_cast<unsigned>(length));
    return 1;
  }
  std::fputs("{\"text\":", stdout);
  std::fwrite(text, 1, static_cast<size_t>(text_length), stdout);
  std::free(text);
  std::fputs(",\"layout\":", stdout);
  // The layout is JSON already and goes in unquoted; its size leaves out the NUL.
  std::fwrite(layout, 1, static_cast<size_t>(sized), stdout);
  std::fputs("}\n", stdout);
  std::free(layout);
  return 0;
}

// Asks for one diagnostic at most. With one, the line names its position and message; otherwise
// only the path is given. The answer is 1 in both cases, for the caller to return as its own.
int report_not_formatted(const char* path, const char* text, uint32_t length) {
  ZeqDiagnosticItem diagnostic{};
  if (zeq_dsl_check_program(text, call_length(length), &diagnostic, 1) == 1) {
    std::fprintf(stderr, "%s:%d:%d: not formatted - %.255s\n", path, static_cast<int>(diagnostic.line),
                 static_cast<int>(diagnostic.column), diagnostic.message);
  } else {
    std::fprintf(stderr, "%s: not formatted - the text could not be read as ZEQ\n", path);
  }
  return 1;
}

// The line of the text that holds the offset: [start, end) without its LF.
void line_around(const char* text, uint32_t length, uint32_t offset, uint32_t* start, uint32_t* end) {
  // The offset may equal the length, and an offset on an LF belongs to the line that LF ends. In
  // "ab\ncd" offset 2 gives [0, 2) and offset 3 gives [3, 5).
  uint32_t s = offset;
  while (s > 0 && text[s - 1] != '\n') --s;
  uint32_t e = offset;
  while (e < length && text[e] != '\n') ++e;
  *start = s;
  *end = e;
}

// Returns 0 when the file's bytes are the canonical ones, else 1 after showing the first
// difference with both lines. The style hints are printed in either case.
int check_canonical(const char* path, const char* text, uint32_t length, const char* canonical,
                    uint32_t canonical_length) {
  print_style_hints(path, text, length);
  if (length == canonical_length && std::memcmp(text, canonical, length) == 0) return 0;
  const uint32_t shorter = length < canonical_length ? length : canonical_length;
  uint32_t line = 1;
  uint32_t column = 1;
  uint32_t at = 0;
  // Walks the common beginning of both texts. When one text is the start of the other, the walk
  // ends at the shorter length, and that is where the difference is reported.
  while (at < shorter && text[at] == canonical[at]) {
    if (text[at] == '\n') {
      // Line and column count from 1, and UTF-8 continuation bytes (10xxxxxx) add no column: a
      // two-byte letter moves it by one.
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      ++column;
    }
    ++at;
  }
  uint32_t found_start = 0;
  uint32_t found_end = 0;
  uint32_t expected_start = 0;
  uint32_t expected_end = 0;
  line_around(text, length, at, &found_start, &found_end);
  line_around(canonical, canonical_length, at, &expected_start, &expected_end);
  std::fprintf(stderr, "%s:%u:%u: not canonical\n  found:    %.*s\n  expected: %.*s\n", path, line, column,
               static_cast<int>(found_end - found_start), text + found_start,
               static_cast<int>(expected_end - expected_start), canonical + expected_start);
  return 1;
}

// Measures the canonical text, formats it into a block of that size, then prints it, checks the
// file against it, replaces the file or prints the layout. Paths after the read free the buffer
// themselves, so a new early return must do the same.
int cmd_fmt(const char* path, uint64_t options) {
  ProgramBuffer buffer;
  const char* text = nullptr;
  uint32_t length = 0;
  if (!read_program_file(path, &buffer, &text, &length)) {
    free_program_buffer(&buffer);
    return 1;
  }
  const bool layout = (options & kLayout) != 0;
  // A layout is made with width 0, which never breaks lines, so a --width given with it has no
  // effect. Otherwise the low 32 bits are read back as a signed number, which restores a negative
  // width.
  const int32_t width = layout ? 0 : static_cast<int32_t>(static_cast<uint32_t>(options & kWidthMask));
  const int32_t keep_breaks = (options & kKeepBreaks) != 0 ? 1 : 0;
  // A negative width is refused like a text that does not format.
  const int32_t sized = zeq_dsl_format(nullptr, text, call_length(length), width, keep_breaks, nullptr, 0);
  if (sized < 0) {
    const int code = report_not_formatted(path, text, length);
    free_program_buffer(&buffer);
    return code;
  }
  const uint32_t canonical_length = static_cast<uint32_t>(sized);
  // The measured size leaves out the NUL, so the block is one byte larger.
  const uint64_t room = static_cast<uint64_t>(canonical_length) + 1;
  char* canonical = static_cast<char*>(std::malloc(room));
  if (canonical == nullptr) {
    std::fprintf(stderr, "zeq: out of memory for %d bytes\n", static_cast<int>(room));
    free_program_buffer(&buffer);
    return 1;
  }
  int code = 0;
  const int32_t filled = zeq_dsl_format(nullptr, text, call_length(length), width, keep_breaks, canonical,
                                        static_cast<int32_t>(room));
  // Both passes must agree on the size before the text is used; otherwise the file could be
  // replaced with an incomplete text.
  if (filled != sized) {
    std::fprintf(stderr, "%s: not formatted - the engine refused the second pass\n", path);
    code = 1;
  } else if (layout) {
    code = print_layout(path, canonical, canonical_length);
  } else if ((options & kCheck) != 0) {
    code = check_canonical(path, text, length, canonical, canonical_length);
  } else if ((options & kWrite) != 0) {
    // A file that is canonical already is not replaced. The lengths are compared first, which
    // keeps memcmp inside both texts.
    if (length != canonical_length || std::memcmp(text, canonical, length) != 0) {
      const ReplaceResult replaced = replace_file_contents(path, canonical, canonical_length);
      if (replaced == ReplaceResult::cannot_write) {
        std::fprintf(stderr, "zeq: cannot write \"%s\"\n", path);
        code = 1;
      } else if (replaced == ReplaceResult::write_error) {
        std::fprintf(stderr, "zeq: write error on \"%s\"\n", path);
        code = 1;
      }
    }
  } else {
    std::fwrite(canonical, 1, canonical_length, stdout);
  }
  std::free(canonical);
  free_program_buffer(&buffer);
  return code;
}

}  // namespace

int cmd_tokens_args(int count, char** args) {
  // The count includes args[0], so 2 means a single argument, taken as the text itself.
  if (count == 2) {
    const char* text = args[1];
    return cmd_tokens(text, static_cast<uint32_t>(std::strlen(text)));
  }
  if (count == 3 && std::strcmp(args[1], "--file") == 0) return cmd_tokens_file(args[2]);
  return usage_error("tokens takes the text: zeq tokens \"<ZEQ>\" | zeq tokens --file FILE.zeq");
}

int cmd_fmt_args(int count, char** args) {
  if (count < 2)
    return usage_error("fmt needs a file: zeq fmt FILE.zeq [--width N] [--keep-breaks] [--check] [--write]");
  // The default: width 120 in the low bits and no flag set.
  uint64_t options = 120;
  for (int i = 2; i < count; ++i) {
    const char* a = args[i];
    if (std::strcmp(a, "--width") == 0) {
      if (i + 1 >= count) return usage_error("--width needs a number of characters (0 = never break)");
      // The cast to 32 bits keeps a negative number out of the flag bits: -1 becomes 0xFFFFFFFF,
      // while its 64-bit form would switch on each flag.
      const uint32_t width = static_cast<uint32_t>(std::strtoll(args[++i], nullptr, 10));
      // The old width is cleared first, so the last --width wins; merging 80 into 120 without that
      // would give 120.
      options = (options & ~kWidthMask) | width;
    } else if (std::strcmp(a, "--keep-breaks") == 0) {
      options |= kKeepBreaks;
    } else if (std::strcmp(a, "--check") == 0) {
      options |= kCheck;
    } else if (std::strcmp(a, "--write") == 0) {
      options |= kWrite;
    } else if (std::strcmp(a, "--layout") == 0) {
      options |= kLayout;
    } else {
      return usage_error("fmt: unknown option (--width N, --keep-breaks, --check, --write, --layout)");
    }
  }
  // Each comparison counts as 0 or 1, so --check with --write adds up to 2 and is refused. cmd_fmt
  // relies on this, since its chain of tests would otherwise take the first mode and drop the
  // other.
  const int modes = ((options & kCheck) != 0) + ((options & kWrite) != 0) + ((options & kLayout) != 0);
  if (modes > 1) return usage_error("fmt: --check, --write and --layout exclude each other");
  return cmd_fmt(args[1], options);
}

}  // namespace zeq
