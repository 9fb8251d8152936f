/*
 * Checks case folding and the text operations that rest on it: decoding bytes to code points,
 * comparing names, ordering, matching at an offset and like patterns. The fold table is pinned
 * first, by its own rules and against Python, because later tests take fold_char as given; even
 * the reference matcher for like patterns calls it. Most later tests are tables of cases run in a
 * loop, with the inputs printed on failure since many are not readable text. Sizes are mostly
 * passed explicitly, in bytes, while the results depend on decoded characters, so texts of
 * different byte lengths can be equal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text_fold.h"

namespace zeq {
namespace {

// Exactly sized heap copies, so that the sanitizer sees any read past a text.
struct ExactText {
  // An empty text still gets a block of one byte, so the size member, not the block, tells how
  // long the text is.
  explicit ExactText(const std::string& s) : size(s.size()), bytes(new char[s.size() == 0 ? 1 : s.size()]) {
    std::memcpy(bytes.get(), s.data(), s.size());
  }
  size_t size;
  std::unique_ptr<char[]> bytes;
};

// Pads with NUL up to the field size and cuts a longer name. A name that fills the field leaves no
// NUL at all, so readers of a field must stop at its size too.
std::string fixed_field(const std::string& name) {
  std::string field(kFixedNameBytes, '\0');
  std::memcpy(field.data(), name.data(), std::min(name.size(), kFixedNameBytes));
  return field;
}

// ---- fold table -----------------------------------------------------------

TEST(FoldTable, AscendingWithoutDuplicatesOverTheExpectedRange) {
  EXPECT_EQ(kFoldTableSize, 1512u);
  EXPECT_EQ(fold_table_from[0], 0x41u);
  EXPECT_EQ(fold_table_from[kFoldTableSize - 1], 0x1E921u);
  // Strict order also rules out duplicate keys. The map built in the search test below depends on
  // that, since emplace would silently keep the first of two equal keys.
  for (size_t i = 1; i < kFoldTableSize; ++i) ASSERT_LT(fold_table_from[i - 1], fold_table_from[i]) << i;
  for (size_t i = 0; i < kFoldTableSize; ++i) {
    // A row that maps a character to itself would be redundant, because fold_char returns a
    // character without a row unchanged.
    EXPECT_NE(fold_table_from[i], fold_table_to[i]) << std::hex << fold_table_from[i];
    // A folded form folds no further.
    EXPECT_EQ(fold_char(fold_table_to[i]), fold_table_to[i]) << std::hex << fold_table_from[i];
  }
}

TEST(FoldTable, SampleRows) {
  // The rows include both ends of the table and cases where folding is not a plain step to a
  // nearby lower-case letter: 0x212A, the Kelvin sign, becomes ASCII k, and Cherokee 0xAB70 folds
  // to the capital 0x13A0. The row for 0x1E9E matters because its full folding is "ss", so the
  // comparison with Python skips it.
  const struct {
    uint32_t from, to;
  } rows[] = {
      {0x41, 0x61},   {0x5A, 0x7A},   {0xC0, 0xE0},     {0xB5, 0x3BC},    {0x17F, 0x73},      {0x1E9E, 0xDF},
      {0x212A, 0x6B}, {0x3C2, 0x3C3}, {0x13F8, 0x13F0}, {0xAB70, 0x13A0}, {0x10400, 0x10428}, {0x1E921, 0x1E943},
  };
  for (const auto& r : rows) EXPECT_EQ(fold_char(r.from), r.to) << std::hex << r.from;
  // Turkic dotted and dotless i are left alone, as are letters already folded,
  // non-letters and values beyond Unicode.
  for (uint32_t same : {0x130u, 0x131u, 0x61u, 0x40u, 0x5Bu, 0xDFu, 0x3C3u, 0x110000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(fold_char(same), same) << std::hex << same;
  }
}

TEST(FoldTable, SearchAgreesWithTableForEveryCodePoint) {
  std::unordered_map<uint32_t, uint32_t> expected;
  for (size_t i = 0; i < kFoldTableSize; ++i) expected.emplace(fold_table_from[i], fold_table_to[i]);
  // Walking all code points, not just the table's keys, also catches a search that wrongly hits a
  // neighbouring row for a character that has none. ASSERT ends the test at the first mismatch
  // instead of printing a message for each one.
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    auto it = expected.find(c);
    ASSERT_EQ(fold_char(c), it == expected.end() ? c : it->second) << std::hex << c;
  }
}

// Python's str.casefold is the full folding of its own Unicode version: where
// it yields one character for a character it knows, it is the simple folding.
TEST(FoldTable, AgreesWithPythonWhereItsFoldingIsSimple) {
  std::string dir = ::testing::TempDir();
  std::string points_path = dir + "/zeq_fold_points.txt";
  {
    // The inner scope closes the stream, so the numbers are flushed to disk before Python opens
    // the file. The script below is written the same way.
    std::ofstream points(points_path);
    for (size_t i = 0; i < kFoldTableSize; ++i) points << fold_table_from[i] << '\n';
  }
  std::string script_path = dir + "/zeq_fold_oracle.py";
  {
    std::ofstream script(script_path);
    // The script checks both directions. F lines list each simple folding Python knows, which
    // finds rows missing from the table; T lines go through the table's own keys, which finds rows
    // that should not be there. For 0x41 it prints "F 65 97" and "T 65 97 1"; for 0x1E9E it prints
    // "T 7838 -1 1", as that folding has two characters.
    script << "import sys, unicodedata\n"
              "table = [int(x) for x in open(sys.argv[1])]\n"
              "for c in range(0x110000):\n"
              "    f = chr(c).casefold()\n"
              "    if len(f) == 1 and f != chr(c):\n"
              "        print('F', c, ord(f))\n"
              "for c in table:\n"
              "    f = chr(c).casefold()\n"
              "    known = unicodedata.category(chr(c)) != 'Cn'\n"
              "    print('T', c, ord(f) if len(f) == 1 else -1, 1 if known else 0)\n";
  }
  std::string command = std::string(ZEQ_PYTHON) + " " + script_path + " " + points_path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char kind = 0;
  long long c = 0;
  long long f = 0;
  int known = 0;
  int forward = 0;
  int checked_table = 0;
  char line[128];
  while (std::fgets(line, sizeof line, pipe)) {
    // A T line fails on the literal F and converts nothing, so it falls through to the second
    // pattern.
    if (std::sscanf(line, "F %lld %lld", &c, &f) == 2) {
      ++forward;
      EXPECT_EQ(fold_char(static_cast<uint32_t>(c)), static_cast<uint32_t>(f)) << std::hex << c;
    } else if (std::sscanf(line, "%c %lld %lld %d", &kind, &c, &f, &known) == 4 && kind == 'T') {
      // A character newer than Python's data cannot be checked; one whose full
      // folding has several characters is checked by the sample rows.
      if (known && f >= 0) {
        ++checked_table;
        EXPECT_EQ(fold_char(static_cast<uint32_t>(c)), static_cast<uint32_t>(f)) << std::hex << c;
      }
    }
  }
  // Reached only after the output has been read to its end. A script that stops with an error
  // gives a nonzero status here, even if the lines it had already printed all agreed.
  ASSERT_EQ(pclose(pipe), 0);
  // Without these lower bounds, empty or shortened output would pass with nothing compared. They
  // lie below the 1512 rows of the table because some characters are skipped.
  EXPECT_GT(forward, 1400);
  EXPECT_GT(checked_table, 1400);
}

// ---- decoding ----------------------------------------------------------------

TEST(Utf8Decode, LenientTable) {
  // When the bytes do not form a complete sequence, the first byte alone is the character and the
  // length is 1, so a caller that steps by the length still moves on. A complete one joins its
  // payload bits: E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
  const struct {
    std::string bytes;
    uint32_t code_point;
    size_t length;
  } cases[] = {
      {"A", 0x41, 1},
      {std::string("\0", 1), 0, 1},
      {"\xC3\xA4", 0xE4, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC4", 0xC4, 1},          // lone lead byte: Latin-1
      {"\xC3\x41", 0xC3, 1},      // lead byte without continuation
      {"\xE2\x82", 0xE2, 1},      // cut three-byte sequence
      {"\xE2", 0xE2, 1},          // cut at the very end
      {"\xF0\x9F\x98", 0xF0, 1},  // cut four-byte sequence
      {"\x80", 0x80, 1},          // stray continuation
      {"\xBF\xBF", 0xBF, 1},
      {"\xF8\x80\x80\x80", 0xF8, 1},  // no five-byte forms
      {"\xFF", 0xFF, 1},
      {"\xC0\x80", 0, 2},                 // overlong, taken as decoded
      {"\xED\xA0\x80", 0xD800, 3},        // surrogate, taken as decoded
      {"\xF7\xBF\xBF\xBF", 0x1FFFFF, 4},  // beyond U+10FFFF, taken as decoded
      {"\xE2\x82\xACrest", 0x20AC, 3},
  };
  for (const auto& c : cases) {
    ExactText t(c.bytes);
    // Preset to a length no case expects, so a call that forgets to set it fails.
    size_t length = 99;
    EXPECT_EQ(decode_utf8_char(t.bytes.get(), t.size, &length), c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
  }
  size_t length = 99;
  // With size 0 the x must not be read. Length 0 is what tells the end of the text from a real NUL
  // character, which also decodes to 0 but has length 1.
  EXPECT_EQ(decode_utf8_char("x", 0, &length), 0u);
  EXPECT_EQ(length, 0u);
}

TEST(Utf8Decode, LikeDecodeAdvancesAndStopsSafelyAtTheEnd) {
  // Four bytes: a at 0, a two-byte character at 1 and 2, and a lone lead byte at 3. Position
  // counts bytes, hence the steps 1, 3, 4.
  ExactText t(std::string("a\xC3\xA4\xE2"));
  size_t position = 0;
  EXPECT_EQ(like_decode_char(t.size, t.bytes.get(), &position), 0x61u);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(like_decode_char(t.size, t.bytes.get(), &position), 0xE4u);
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(like_decode_char(t.size, t.bytes.get(), &position), 0xE2u);
  EXPECT_EQ(position, 4u);
  // At or past the end: 0, position unchanged, nothing read.
  EXPECT_EQ(like_decode_char(t.size, t.bytes.get(), &position), 0u);
  EXPECT_EQ(position, 4u);
  // A position far beyond the end needs an ordered comparison with the size; testing only for
  // equality would read at offset 1000.
  position = 1000;
  EXPECT_EQ(like_decode_char(t.size, t.bytes.get(), &position), 0u);
  EXPECT_EQ(position, 1000u);
}

TEST(Utf8Decode, TruncatedByteFoldsToItself) {
  ExactText t(std::string("caf\xE2"));
  size_t position = 3;
  uint32_t c = like_decode_char(t.size, t.bytes.get(), &position);
  EXPECT_EQ(c, 0xE2u);
  // The Latin-1 reading goes through the table like any other character. 0xE2 is already a small
  // letter and stays, whereas a lone 0xC4 folds to 0xE4, which the "\xC4rger" cases below use.
  EXPECT_EQ(fold_char(c), 0xE2u);
}

// ---- names -------------------------------------------------------------------

TEST(FixedName, Length) {
  uint16_t length = 99;
  std::string field = fixed_field("abc");
  EXPECT_EQ(fixed_name_len(field.data(), &length), field.data());
  EXPECT_EQ(length, 3);
  std::string empty = fixed_field("");
  // An empty name gives a null pointer, not a pointer to an empty text. The length still holds 3
  // from the call before, so the 0 below proves that it is written.
  EXPECT_EQ(fixed_name_len(empty.data(), &length), nullptr);
  EXPECT_EQ(length, 0);
  // No NUL lies within the field, so the count has to stop at 64 by itself.
  std::string full(kFixedNameBytes, 'x');
  EXPECT_EQ(fixed_name_len(full.data(), &length), full.data());
  EXPECT_EQ(length, 64);
  EXPECT_EQ(fixed_name_len(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0);
  // The length is optional: passing null for it still returns the name.
  EXPECT_EQ(fixed_name_len(field.data(), nullptr), field.data());
}

TEST(NameEqual, Table) {
  // The name is a fixed field, the text ends at its NUL, and a null text counts as empty. Space
  // and underscore are equal here, a hyphen is not. Some literals are split because a hex escape
  // takes in every hex digit that follows, so the e of "elvin" would otherwise become part of
  // \xAA.
  const struct {
    std::string name;
    const char* text;
    bool equal;
  } cases[] = {
      {"Order_Date", "order date", true},
      {"order date", "ORDER_DATE", true},
      {"Order_Date", "order-date", false},
      {"Order", "Orders", false},
      {"Orders", "Order", false},
      {"", "", true},
      {"", nullptr, true},
      {"a", nullptr, false},
      {"", "a", false},
      {"a", "", false},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin", true},  // KELVIN SIGN, three bytes against one
      {"STRASSE",
       "stra\xC3\x9F"
       "e",
       false},                             // no full folding
      {"\xE1\xBA\x9E", "\xC3\x9F", true},  // capital sharp s
      {"\xC4\xB0", "i", false},            // U+0130
      {"\xC4\xB1", "I", false},            // U+0131
      {"\xC4rger", "\xC3\xA4rger", true},  // invalid byte as Latin-1
      {"\xC4rger", "\xC3\x84RGER", true},
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82", true},  // sigma, final sigma
  };
  for (const auto& c : cases) {
    std::string field = fixed_field(c.name);
    EXPECT_EQ(name_equal(field.data(), c.text), c.equal)
        << testing::PrintToString(c.name) << " vs " << (c.text ? c.text : "(null)");
  }
}

TEST(NameEqual, SixtyFourByteNameWithoutNul) {
  // Exactly 64 bytes on the heap: a read past the field would be caught.
  std::unique_ptr<char[]> field(new char[kFixedNameBytes]);
  std::string name(kFixedNameBytes, 'N');
  name[10] = '_';
  std::memcpy(field.get(), name.data(), kFixedNameBytes);
  std::string text = name;
  text[10] = ' ';
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(name_equal(field.get(), text.c_str()));
  // With no NUL to end the name, the comparison must notice by itself that the text is one
  // character short, or, on the next line, one too long.
  EXPECT_FALSE(name_equal(field.get(), text.substr(0, 63).c_str()));
  EXPECT_FALSE(name_equal(field.get(), (text + "n").c_str()));
}

TEST(NameEqual, BytesAfterTheNulAreNotPartOfTheName) {
  std::string field = fixed_field("ab");
  // The field now holds a, b, NUL, z, so the name ends at index 2 although a later byte is set.
  field[3] = 'z';
  EXPECT_TRUE(name_equal(field.data(), "AB"));
  EXPECT_FALSE(name_equal(field.data(), "ab\x01z"));
}

TEST(FoldEqual, ExplicitLengths) {
  // The space rule of name_equal holds here too, but the lengths alone mark the ends. In the last
  // case the two bytes E2 84 read as U+00E2 and U+0084, which the other side spells as proper
  // sequences in four bytes.
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"My View", "my_view", true},
      {"my view", "my viewx", false},
      {"", "", true},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},  // NUL is an ordinary byte here
      {std::string("a\0b", 3), "a", false},
      {"\xE2\x84\xAA", "K", true},
      {"\xE2\x84", "\xC3\xA2\xC2\x84", true},  // a cut sequence reads as Latin-1
  };
  for (const auto& c : cases) {
    ExactText a(c.a);
    ExactText b(c.b);
    EXPECT_EQ(fold_equal(a.bytes.get(), a.size, b.bytes.get(), b.size), c.equal)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    // Swapping the sides catches an end check made on only one of them, as with "my view" against
    // "my viewx".
    EXPECT_EQ(fold_equal(b.bytes.get(), b.size, a.bytes.get(), a.size), c.equal);
  }
}

// ---- order and substring -------------------------------------------------------

TEST(FoldCompare, Table) {
  // The order is that of folded code points, and a text that is a prefix of the other comes first.
  // Space (0x20) and underscore (0x5F) stay distinct, so two texts that fold_equal takes as equal
  // can still compare as nonzero here.
  const struct {
    std::string a, b;
    int order;
  } cases[] = {
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"ab", "a", 1},
      {"a", "ab", -1},
      {"ABC", "abc", 0},
      {"ABC", "abd", -1},
      {"b", "A", 1},
      {"a b", "a_b", -1},  // space and underscore differ
      {"\xE2\x84\xAA", "k", 0},
      {"\xF0\x90\x90\x80", "\xEF\xBF\xBF", 1},  // U+10400 folds to U+10428 > U+FFFF
      {"\xC3\x84", "\xC4", 0},                  // U+00C4 and the lone byte 0xC4
      {"z", "\xC3\xA0", -1},
  };
  for (const auto& c : cases) {
    ExactText a(c.a);
    ExactText b(c.b);
    EXPECT_EQ(fold_compare(a.bytes.get(), a.size, b.bytes.get(), b.size), c.order)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    // Results are exactly -1, 0 or 1, so the swapped call must give the exact negative. Sorting
    // needs this symmetry.
    EXPECT_EQ(fold_compare(b.bytes.get(), b.size, a.bytes.get(), a.size), -c.order);
  }
}

TEST(FoldMatchAt, Table) {
  // The answer is 0 for no match, 1 for a match with subject left over and 2 for one that ends
  // exactly at the subject's end. The start is a byte offset: in the Kelvin sign case the one-byte
  // needle uses up bytes 1 to 3, leaving y, so the answer is 1. An empty needle matches anywhere
  // up to and including the end.
  const struct {
    std::string subject;
    size_t start;
    std::string needle;
    int answer;
  } cases[] = {
      {"Hello World", 6, "WORLD", 2},
      {"Hello World", 0, "hello", 1},
      {"Hello World", 1, "hello", 0},
      {"Hello World", 6, "worlds", 0},  // subject runs out first
      {"Hello World", 11, "", 2},
      {"Hello World", 3, "", 1},
      {"Hello World", 12, "", 0},  // a start past the end
      {"Hello World", 400, "d", 0},
      {"", 0, "", 2},
      {"", 0, "a", 0},
      {"a_b", 0, "A B", 0},  // no space rule here
      {"x\xE2\x84\xAAy", 1, "k", 1},
      {"x\xE2\x84\xAA", 1, "K", 2},
      {"\xC3\xA4\xC3\xA4", 2, "\xC3\x84", 2},
  };
  for (const auto& c : cases) {
    ExactText s(c.subject);
    ExactText n(c.needle);
    EXPECT_EQ(fold_match_at(s.bytes.get(), s.size, c.start, n.bytes.get(), n.size), c.answer)
        << testing::PrintToString(c.subject) << " @" << c.start << " " << testing::PrintToString(c.needle);
  }
}

// ---- like patterns -------------------------------------------------------------

struct LikeCase {
  // Shared by the tables for like_match and like_equal; in the latter the pattern is plain text.
  std::string subject, pattern;
  bool case_sensitive;
  bool match;
};

TEST(LikeMatch, Table) {
  // A percent sign stands for any run of characters, even none, and the pattern must cover the
  // whole subject. For "abcbc" like "a%bc" the first "bc" leaves text over, so the search must go
  // on to the one at offset 3. "mississippi" has only two separate "ss", so a pattern asking for
  // three fails. In the last case \x25 is itself a percent sign.
  const LikeCase cases[] = {
      {"Vorsen", "vor%", false, true},
      {"Vorsen", "vor%", true, false},
      {"Vorsen", "Vor%", true, true},
      {"xyz", "%y%", false, true},
      {"xyz", "x%z%w", false, false},
      {"", "%%", false, true},
      {"", "%", false, true},
      {"", "", false, true},
      {"", "a", false, false},
      {"a", "", false, false},
      {"abc", "abc", false, true},
      {"abc", "ab", false, false},
      {"abc", "abcd", false, false},
      {"abc", "a%c", false, true},
      {"abcbc", "a%bc", false, true},  // the first "bc" is not the end
      {"abcbd", "a%bc", false, false},
      {"ab", "a%b%", false, true},
      {"aXbXc", "%b%c", false, true},
      {"mississippi", "%iss%ppi", false, true},
      {"mississippi", "m%ss%ss%", false, true},
      {"mississippi", "m%ss%ss%ss%", false, false},
      {"a_b", "a_b", false, true},
      {"axb", "a_b", false, false},  // no single-character wildcard
      {"a\xE2\x82\xAC"
       "b",
       "a%b", false, true},
      {"\xC3\x84rger", "\xC3\xA4%", false, true},
      {"\xC3\x84rger", "\xC3\xA4%", true, false},
      {"\xC4rger", "\xC3\xA4%", false, true},  // invalid byte as Latin-1
      {"\xE2\x84\xAA"
       "elvin",
       "k%N", false, true},
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false, false},
      {"%", "%", false, true},
      {"50%", "%0\x25", false, true},
  };
  for (const auto& c : cases) {
    ExactText s(c.subject);
    ExactText p(c.pattern);
    EXPECT_EQ(like_match(s.size, s.bytes.get(), p.size, p.bytes.get(), c.case_sensitive), c.match)
        << testing::PrintToString(c.subject) << " like " << testing::PrintToString(c.pattern)
        << (c.case_sensitive ? " (case)" : "");
  }
}

// A plain recursive matcher over code points as the reference.
bool reference_like(const std::u32string& s, size_t i, const std::u32string& p, size_t j) {
  // Testing for the end of the pattern first keeps p[j] below within bounds.
  if (j == p.size()) return i == s.size();
  if (p[j] == U'%') {
    // The bound is inclusive, so the wildcard may take nothing (k equal to i) or all that is left
    // (k equal to the size).
    for (size_t k = i; k <= s.size(); ++k) {
      if (reference_like(s, k, p, j + 1)) return true;
    }
    return false;
  }
  return i < s.size() && fold_char(s[i]) == fold_char(p[j]) && reference_like(s, i + 1, p, j + 1);
}

TEST(LikeMatch, AgreesWithReferenceOnRandomTexts) {
  // Characters of one to three bytes whose folds collide across lengths.
  const std::vector<std::pair<std::string, char32_t>> alphabet = {
      {"a", U'a'}, {"A", U'A'}, {"b", U'b'}, {"k", U'k'}, {"\xE2\x84\xAA", U'\u212A'}, {"\xC3\xA4", U'\u00E4'},
  };
  // The seed is fixed and the raw generator output is used without a distribution, so every run
  // tries the same texts and a failure can be repeated.
  std::mt19937 rng(20240917);
  for (int round = 0; round < 20000; ++round) {
    std::string subject, pattern;
    std::u32string subject32, pattern32;
    // At most 8 subject and 6 pattern characters keep the backtracking of the reference cheap over
    // 20000 rounds.
    int subject_chars = rng() % 9;
    for (int i = 0; i < subject_chars; ++i) {
      // The bytes and the code point are appended in step, so the reference needs no decoder and
      // would expose a decoding mistake in like_match.
      const auto& [bytes, cp] = alphabet[rng() % alphabet.size()];
      subject += bytes;
      subject32 += cp;
    }
    int pattern_chars = rng() % 7;
    for (int i = 0; i < pattern_chars; ++i) {
      // About a third of the pattern characters are wildcards. The alphabet has no percent sign,
      // so a subject never contains one.
      if (rng() % 3 == 0) {
        pattern += '%';
        pattern32 += U'%';
      } else {
        const auto& [bytes, cp] = alphabet[rng() % alphabet.size()];
        pattern += bytes;
        pattern32 += cp;
      }
    }
    ExactText s(subject);
    ExactText p(pattern);
    ASSERT_EQ(like_match(s.size, s.bytes.get(), p.size, p.bytes.get(), false),
              reference_like(subject32, 0, pattern32, 0))
        << testing::PrintToString(subject) << " like " << testing::PrintToString(pattern);
  }
}

TEST(LikeEqual, Table) {
  // Even the case-sensitive mode compares decoded characters, not bytes: the single byte C4 equals
  // the pair C3 84. It does skip folding, so the Kelvin sign equals k only when case is ignored.
  const LikeCase cases[] = {
      {"ABC", "abc", false, true},      {"ABC", "abc", true, false},        {"abc", "abc", true, true},
      {"abc", "abcd", false, false},    {"abcd", "abc", false, false},      {"", "", false, true},
      {"", "a", false, false},          {"\xE2\x84\xAA", "k", false, true}, {"\xE2\x84\xAA", "k", true, false},
      {"\xC4", "\xC3\x84", true, true},  // the lone byte decodes as U+00C4
      {"%", "%", false, true},           // no wildcard meaning here
      {"abc", "%", false, false},
  };
  for (const auto& c : cases) {
    ExactText s(c.subject);
    ExactText p(c.pattern);
    EXPECT_EQ(like_equal(s.size, s.bytes.get(), p.size, p.bytes.get(), c.case_sensitive), c.match)
        << testing::PrintToString(c.subject) << " = " << testing::PrintToString(c.pattern);
  }
}

// ASCII folding alone: letters A-Z only, every other byte compared as it is.
TEST(AsciiFold, FoldsOnlyAsciiLetters) {
  // Several pairs differ just in bit 0x20, as a letter's two cases do: backquote 0x60 against @
  // 0x40, and the bytes 84 against A4. Folding by that bit without a range check would make them
  // equal. @ and [ are the direct neighbours of A and Z.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Id", "iD", true},    {"view_X", "VIEW_x", true},
      {"a_b", "a b", false}, {"\xC3\x84", "\xC3\xA4", false},
      {"ab", "abc", false},  {"", "", true},
      {"Z@[", "z@[", true},  {"`", "@", false},
  };
  for (const Case& c : cases) {
    const size_t na = std::strlen(c.a), nb = std::strlen(c.b);
    EXPECT_EQ(ascii_fold_equal(c.a, na, c.b, nb), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(ascii_fold_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
    if (c.equal) {
      // Equal texts must hash alike or a hashed lookup would miss them. Nothing is asked of
      // unequal pairs in this loop, since their hashes may collide.
      EXPECT_EQ(ascii_fold_hash(c.a, na), ascii_fold_hash(c.b, nb)) << c.a;
    }
  }
  EXPECT_TRUE(ascii_fold_equal(nullptr, nullptr));
  EXPECT_FALSE(ascii_fold_equal("a", nullptr));
  // Shows that the hash depends on the order of the bytes and not just on which ones occur.
  EXPECT_NE(ascii_fold_hash("ab", 2), ascii_fold_hash("ba", 2));
}

}  // namespace
}  // namespace zeq
