/*
 * Turns the column names of an import source into names a table can take, working in place in the
 * caller's buffers. Each name is first spelled legally, then made distinct from the others, and
 * only then checked for reserved words and link endings, because that check needs the final
 * spelling. Names are compared folded, so a difference in case alone does not make two of them
 * distinct. No state is kept between calls; a name with nothing usable in it is numbered by its
 * position in the list.
 */
#include "loader/frame/column_names.h"

#include <cstdio>
#include <cstring>

#include "core/text_fold.h"
#include "lang/parse/parser.h"

namespace zeq {
namespace {

// Takes unsigned bytes, so the bytes of a multi-byte UTF-8 character (0x80 and up) count as
// neither letter nor digit, whatever the locale.
bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Cyrillic letters (upper and lower case) and their Latin spellings; an
// empty spelling appends nothing and separates nothing.
struct Transliteration {
  uint32_t upper;
  uint32_t lower;
  const char* latin;
};
constexpr Transliteration kCyrillic[] = {
    {0x410, 0x430, "a"},    {0x411, 0x431, "b"},  {0x412, 0x432, "v"},  {0x413, 0x433, "g"},  {0x414, 0x434, "d"},
    {0x415, 0x435, "e"},    {0x416, 0x436, "zh"}, {0x417, 0x437, "z"},  {0x418, 0x438, "i"},  {0x419, 0x439, "y"},
    {0x41A, 0x43A, "k"},    {0x41B, 0x43B, "l"},  {0x41C, 0x43C, "m"},  {0x41D, 0x43D, "n"},  {0x41E, 0x43E, "o"},
    {0x41F, 0x43F, "p"},    {0x420, 0x440, "r"},  {0x421, 0x441, "s"},  {0x422, 0x442, "t"},  {0x423, 0x443, "u"},
    {0x424, 0x444, "f"},    {0x425, 0x445, "kh"}, {0x426, 0x446, "ts"}, {0x427, 0x447, "ch"}, {0x428, 0x448, "sh"},
    {0x429, 0x449, "shch"}, {0x42A, 0x44A, ""},   {0x42B, 0x44B, "y"},  {0x42C, 0x44C, ""},   {0x42D, 0x44D, "e"},
    {0x42E, 0x44E, "yu"},   {0x42F, 0x44F, "ya"}, {0x401, 0x451, "yo"}, {0x404, 0x454, "ye"}, {0x406, 0x456, "i"},
    {0x407, 0x457, "yi"},   {0x40E, 0x45E, "u"},  {0x490, 0x491, "g"},
};

// Null means the character has no entry, which differs from an empty spelling: legalize_name turns
// the first into a separator and drops the second without a trace.
const char* transliterate(uint32_t cp) {
  for (const Transliteration& t : kCyrillic) {
    if (t.upper == cp || t.lower == cp) return t.latin;
  }
  return nullptr;
}

void write_col_name(char* buffer, size_t limit, uint32_t position) {
  std::snprintf(buffer, limit, "col%u", position + 1);
}

// The entry at self is passed over so that a name does not clash with itself; a count equal to
// self limits the search to the earlier names.
bool equals_another(char* const* names, uint32_t count, uint32_t self, const char* candidate) {
  for (uint32_t j = 0; j < count; ++j) {
    if (j == self || names[j] == nullptr) continue;
    if (names_equal_folded(names[j], candidate)) return true;
  }
  return false;
}

bool ends_in_link(const char* name) {
  const size_t n = std::strlen(name);
  // At least one character must stand before the five of the ending: "_link" alone is not caught,
  // "a_link" is.
  if (n < 6) return false;
  const char* tail = name + n - 5;
  if (tail[0] != '_' && tail[0] != ' ') return false;
  return ascii_fold_equal(tail + 1, 4, "link", 4);
}

bool needs_new_name(const char* name) { return is_reserved_word_text(name, std::strlen(name)) || ends_in_link(name); }

}  // namespace

bool is_legal_name(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  if (!ascii_letter(p[0])) return false;
  for (size_t i = 1; p[i] != 0; ++i) {
    const unsigned char c = p[i];
    if (ascii_letter(c) || ascii_digit(c) || c == '_') continue;
    if (c != '-') return false;
    const unsigned char next = p[i + 1];
    if (!(ascii_letter(next) || ascii_digit(next) || next == '_')) return false;
  }
  return true;
}

bool legalize_name(char* buffer, size_t capacity, uint32_t position) {
  if (buffer == nullptr || capacity < 8) return false;
  const size_t limit = capacity < kLegalNameLimit ? capacity : kLegalNameLimit;
  if (buffer[0] == 0) {
    write_col_name(buffer, limit, position);
    return true;
  }
  // A legal name is kept byte for byte, inner dashes included. Once any character is illegal the
  // dashes go too: "a-b" stays, "a-b c" becomes "a_b_c".
  if (is_legal_name(buffer)) return false;

  char scratch[kLegalNameLimit] = {};
  size_t used = 0;
  auto append = [&](const char* text) {
    for (; *text != 0; ++text) {
      // Stops one byte short of the limit to leave room for the NUL, so a spelling such as "shch"
      // can be cut partway.
      if (used >= limit - 1) return;
      scratch[used++] = *text;
    }
  };
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer);
  const size_t length = std::strlen(buffer);
  size_t i = 0;
  while (i < length) {
    const unsigned char b = p[i];
    uint32_t cp = b;
    // The lead byte gives the length: D0 A6 decodes to (0x10 << 6) | 0x26 = 0x426, which the table
    // spells "ts". The length checks keep a sequence cut off at the end from being read past the
    // text; its bytes are then taken singly and act as separators.
    if ((b & 0xE0) == 0xC0 && i + 1 < length) {
      cp = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < length) {
      cp = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      i += 3;
    } else if (b >= 0xF0 && i + 3 < length) {
      // The table has no four-byte characters, so the value is not decoded; its bytes are stepped
      // over together as one separator.
      cp = 0xFFFD;
      i += 4;
    } else {
      i += 1;
    }
    if (cp < 0x80 && (ascii_letter(static_cast<unsigned char>(cp)) || ascii_digit(static_cast<unsigned char>(cp)))) {
      const char one[2] = {static_cast<char>(cp), 0};
      append(one);
      continue;
    }
    if (const char* latin = transliterate(cp)) {
      append(latin);
      continue;
    }
    // A run of other characters gives one underscore, and none at the start; trailing ones are
    // trimmed below. "Цена (руб)" thus becomes "tsena_rub".
    if (used > 0 && scratch[used - 1] != '_') append("_");
  }
  while (used > 0 && scratch[used - 1] == '_') --used;
  scratch[used] = 0;
  if (used == 0) {
    write_col_name(buffer, limit, position);
  } else if (ascii_digit(static_cast<unsigned char>(scratch[0]))) {
    // A legal name starts with a letter, so "2024" becomes "c2024". At full length the added
    // letter pushes out the last character.
    std::snprintf(buffer, limit, "c%s", scratch);
  } else {
    std::memcpy(buffer, scratch, used + 1);
  }
  return true;
}

uint32_t dedupe_names(char* const* names, uint32_t count, size_t capacity) {
  if (count == 0 || names == nullptr || capacity < 8) return 0;
  uint32_t rewritten = 0;
  for (uint32_t i = 0; i < count; ++i) {
    char* name = names[i];
    if (name == nullptr) continue;
    // A rewritten name yields to any name it now equals; a name left as it
    // was yields only to an earlier one, so that two of them (Price, price)
    // still make two columns.
    const bool legalized = legalize_name(name, capacity, i);
    // With "a b" and "a_b" in the list, the first is rewritten to "a_b", meets the untouched
    // second and becomes "a_b_2"; the second keeps its name.
    const bool clash = legalized ? equals_another(names, count, i, name) : equals_another(names, i, i, name);
    if (legalized || clash) ++rewritten;
    if (!clash) continue;
    // 58 characters, an underscore and up to three digits make 62, within the 64 a name may hold.
    char base[59];
    copy_bounded(sizeof base, base, name);
    char candidate[kLegalNameLimit + 8];
    const size_t bound = capacity < sizeof candidate ? capacity : sizeof candidate;
    for (uint32_t suffix = 2; suffix <= 999; ++suffix) {
      std::snprintf(candidate, bound, "%s_%u", base, suffix);
      // Checked against the whole list, so that a suffixed name does not take one that a later
      // column already has.
      if (!equals_another(names, count, i, candidate)) break;
    }
    copy_bounded(capacity, name, candidate);
  }
  return rewritten;
}

uint32_t legalize_column_names(char* const* names, uint32_t count, size_t capacity) {
  if (names == nullptr || capacity < 3) return 0;
  uint32_t changed = dedupe_names(names, count, capacity);
  const size_t limit = capacity < kLegalNameLimit ? capacity : kLegalNameLimit;
  for (uint32_t i = 0; i < count; ++i) {
    char* name = names[i];
    if (name == nullptr || !needs_new_name(name)) continue;
    char original[kLegalNameLimit];
    copy_bounded(sizeof original, original, name);
    const size_t length = std::strlen(original);
    char candidate[kLegalNameLimit] = {};
    for (size_t underscores = 1;; ++underscores) {
      // The name is cut so that it and its underscores stay within the limit.
      size_t keep = length;
      // With a limit of 65 and a 64-character name, one underscore leaves keep = 63: 63 + 1
      // characters and the NUL fill the buffer exactly.
      if (keep + underscores + 1 > limit) keep = limit > underscores + 1 ? limit - underscores - 1 : 0;
      std::memcpy(candidate, original, keep);
      std::memset(candidate + keep, '_', underscores);
      candidate[keep + underscores] = 0;
      if (!needs_new_name(candidate) && !equals_another(names, count, i, candidate)) break;
      if (length + underscores + 2 >= limit) break;
    }
    copy_bounded(capacity, name, candidate);
    ++changed;
  }
  return changed;
}

// Only included specs enter the list, so positions count those: if spec 0 is left out and spec 1
// has an empty name, that name becomes "col1". The list points into the specs, whose name fields
// are rewritten directly.
uint32_t dedupe_spec_names(ZeqColumnSpec* specs, int32_t count) {
  if (specs == nullptr || count <= 0) return 0;
  char* names[64] = {};
  uint32_t n = 0;
  for (int32_t i = 0; i < count && n < 64; ++i) {
    if (specs[i].include != 0) names[n++] = specs[i].name;
  }
  return legalize_column_names(names, n, sizeof specs[0].name);
}

// A null text gives an empty string. The cut counts bytes, not characters, and memmove lets text
// and out overlap.
void copy_bounded(size_t capacity, char* out, const char* text) {
  if (capacity == 0 || out == nullptr) return;
  size_t n = 0;
  if (text != nullptr) {
    while (n + 1 < capacity && text[n] != 0) ++n;
    std::memmove(out, text, n);
  }
  out[n] = 0;
}

}  // namespace zeq
