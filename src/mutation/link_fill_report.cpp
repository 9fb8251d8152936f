// The two boxed tables of a link fill: its counters, and the rows that got
// no link.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "mutation/link_fill.h"

namespace zeq {
namespace {

constexpr const char* kOutcomeWords[4] = {"empty", "unmatched", "ambiguous", "capped"};
constexpr const char* kSummaryHeaders[7] = {"scanned", "matched", "unmatched", "ambiguous",
                                            "empty",   "already", "capped"};

// Counts every byte except those of the form 10xxxxxx, which only continue a UTF-8 character, so
// the result is characters rather than bytes: the two bytes C3 A9 count as 1. Table widths are
// kept in this unit, since padding by bytes would push the borders out of line.
size_t char_count(const char* text) {
  size_t n = 0;
  for (; *text != '\0'; ++text) n += (static_cast<uint8_t>(*text) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Appends whole pieces while they fit with the closing NUL; after the first
// that does not, nothing more.
struct Writer {
  char* buffer;
  size_t capacity;
  size_t used = 0;
  bool full = false;
  void piece(const char* text, size_t length) {
    if (full) return;
    // The extra 1 is the closing NUL. With capacity 10 and 6 bytes used, a piece of 3 fits (6 + 3
    // + 1 = 10), while a piece of 4 sets full and leaves the text as it was.
    if (used + length + 1 > capacity) {
      full = true;
      return;
    }
    std::memcpy(buffer + used, text, length);
    used += length;
    buffer[used] = '\0';
  }
  void piece(const char* text) { piece(text, std::strlen(text)); }
  void repeat(char c, size_t n) {
    char run[64];
    // Runs go out in chunks of at most 64, so 130 becomes 64, 64 and 2. Each chunk is a piece of
    // its own, so a long run can stop between chunks when the buffer fills.
    while (n > 0 && !full) {
      const size_t k = n < sizeof run ? n : sizeof run;
      std::memset(run, c, k);
      piece(run, k);
      n -= k;
    }
  }
  void rule(const size_t* widths, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      // The 2 added to a width covers the space on either side of a cell's text, which keeps the
      // rule as long as the rows that cell() builds.
      piece("+");
      repeat('-', widths[i] + 2);
    }
    piece("+\n");
  }
  // "| text" and spaces up to the width plus one.
  void cell(const char* text, size_t width) {
    piece("| ");
    piece(text);
    const size_t n = char_count(text);
    // For "id" in a width of 4 this adds 3 spaces, 7 characters with the leading bar and space,
    // matching a plus sign and 6 dashes. The comparison keeps the unsigned subtraction from
    // wrapping when a text is wider than its column.
    repeat(' ', width + 1 > n ? width + 1 - n : 0);
  }
};

}  // namespace

bool link_fill_print_summary(const LinkFillSummary& summary, char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  // Leaves a valid empty string even when the very first piece does not fit.
  buffer[0] = '\0';
  // Must stay in the order of kSummaryHeaders, because the two are paired by index only.
  const int64_t values[7] = {summary.scanned, summary.matched, summary.unmatched, summary.ambiguous,
                             summary.empty,   summary.already, summary.capped};
  // The longest 64-bit value takes 20 characters with its sign, so 24 bytes hold it and the NUL.
  char numbers[7][24];
  size_t widths[7];
  for (int i = 0; i < 7; ++i) {
    std::snprintf(numbers[i], sizeof numbers[i], "%lld", static_cast<long long>(values[i]));
    widths[i] = std::strlen(kSummaryHeaders[i]);
    if (std::strlen(numbers[i]) > widths[i]) widths[i] = std::strlen(numbers[i]);
  }
  Writer w{buffer, capacity};
  w.rule(widths, 7);
  for (int i = 0; i < 7; ++i) w.cell(kSummaryHeaders[i], widths[i]);
  w.piece("|\n");
  w.rule(widths, 7);
  for (int i = 0; i < 7; ++i) w.cell(numbers[i], widths[i]);
  w.piece("|\n");
  w.rule(widths, 7);
  w.piece("(1 row)\n");
  return !w.full;
}

bool link_fill_print_rows(const LinkFillRows& rows, const LinkFillSummary& summary, const char* key_column,
                          char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  buffer[0] = '\0';
  const char* key_name = key_column != nullptr ? key_column : "";
  const uint32_t listed = rows.items != nullptr ? rows.count : 0;
  // The starting widths are those of the headers: "id" 2, the key column's name, "outcome" 7 and
  // "candidates" 10. The first pass only widens them, so that the second can print every row to
  // its final width.
  size_t widths[4] = {2, char_count(key_name), 7, 10};
  char text[24];
  for (uint32_t i = 0; i < listed; ++i) {
    const LinkFillRow& row = rows.items[i];
    if (row.id == -1) {
      if (widths[0] < 4) widths[0] = 4;
    } else {
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(row.id));
      if (std::strlen(text) > widths[0]) widths[0] = std::strlen(text);
    }
    const size_t key = char_count(row.key_text);
    if (key > widths[1]) widths[1] = key;
    // The mask keeps the index inside the four words whatever the stored outcome is.
    const size_t word = std::strlen(kOutcomeWords[row.outcome & 3]);
    if (word > widths[2]) widths[2] = word;
    std::snprintf(text, sizeof text, "%u", row.candidates);
    if (std::strlen(text) > widths[3]) widths[3] = std::strlen(text);
  }
  Writer w{buffer, capacity};
  w.rule(widths, 4);
  w.cell("id", widths[0]);
  w.cell(key_name, widths[1]);
  w.cell("outcome", widths[2]);
  w.cell("candidates", widths[3]);
  w.piece("|\n");
  w.rule(widths, 4);
  for (uint32_t i = 0; i < listed; ++i) {
    const LinkFillRow& row = rows.items[i];
    if (row.id == -1) {
      w.cell("none", widths[0]);
    } else {
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(row.id));
      w.cell(text, widths[0]);
    }
    w.cell(row.key_text, widths[1]);
    w.cell(kOutcomeWords[row.outcome & 3], widths[2]);
    std::snprintf(text, sizeof text, "%u", row.candidates);
    w.cell(text, widths[3]);
    w.piece("|\n");
  }
  w.rule(widths, 4);
  char footer[64];
  if (rows.overflow != 0) {
    // The four counters added here are those of the outcomes in kOutcomeWords, so the sum is the
    // rows the list would have held. With 100 listed and counters of 90, 5, 3 and 22 the footer
    // reads "(first 100 of 120 rows)".
    const long long would = static_cast<long long>(summary.unmatched + summary.empty + summary.ambiguous +
                                                   summary.capped);
    std::snprintf(footer, sizeof footer, "(first %u of %lld rows)\n", listed, would);
  } else {
    std::snprintf(footer, sizeof footer, "(%u rows)\n", listed);
  }
  w.piece(footer);
  return !w.full;
}

}  // namespace zeq
