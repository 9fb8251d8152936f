// Case folding, name comparison and like patterns over UTF-8 bytes.
//
// Texts are byte strings with explicit lengths, except catalogue names, which
// sit in fixed 64-byte fields padded with NUL bytes (the name is the bytes
// before the first NUL, or all 64 when there is none).
//
// Decoding is lenient and never fails: a byte that does not start a complete
// sequence stands for the Latin-1 character of the same value, so a lone 0xC4
// folds to U+00E4 and equals a correctly encoded U+00E4. Overlong forms,
// surrogates and values above U+10FFFF are taken as decoded.
//
// Folding is Unicode's simple case folding; ASCII never touches the table.
// Every routine works on the caller's bytes: nothing allocates or copies, and
// all are safe from any thread. No routine reads past the lengths it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

constexpr size_t kFixedNameBytes = 64;

// The simple case folding: code points ascending without duplicates, and what
// each folds to (generated into casefold_table.cpp by tools/gen_casefold.py).
constexpr size_t kFoldTableSize = 1512;
extern const uint32_t fold_table_from[kFoldTableSize];
extern const uint32_t fold_table_to[kFoldTableSize];

// ASCII case folding alone, for the words of the language and the names it
// compares byte by byte (section members, set-words, show labels): A-Z become
// a-z, every other byte or code point stays.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
constexpr uint32_t ascii_lower(uint32_t code_point) { return code_point - 'A' < 26u ? code_point | 0x20 : code_point; }
bool ascii_fold_equal(const char* a, size_t a_length, const char* b, size_t b_length);
// The same test for two NUL-ended texts; a null text equals only itself.
bool ascii_fold_equal(const char* a, const char* b);
// A hash of the ASCII-folded bytes: texts that ascii_fold_equal calls equal hash alike.
uint64_t ascii_fold_hash(const char* text, size_t length);

// The same fold as a table, for loops where a load beats two compares.
struct AsciiLowerTable {
  uint8_t to[128];
};
inline constexpr AsciiLowerTable kAsciiLower = [] {
  AsciiLowerTable t{};
  for (unsigned c = 0; c < 128; ++c) t.to[c] = ascii_lower(static_cast<unsigned char>(c));
  return t;
}();

// The fold of the eight bytes of a word at once; every byte must be below
// 0x80. A byte plus 0x3F reaches 0x80 from 'A' on, plus 0x25 from the byte
// after 'Z' on, so the bit between marks the capitals.
constexpr uint64_t ascii_lower_word(uint64_t word) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t capitals = (word + 0x3F3F3F3F3F3F3F3Full) & ~(word + 0x2525252525252525ull) & kHigh;
  return word | (capitals >> 2);
}

// Decodes the character at `bytes` and writes its byte length (1 to 4) to
// `length`. With nothing remaining the answer is 0 with length 0.
uint32_t decode_utf8_char(const char* bytes, size_t remaining, size_t* length);

// Decodes the character at `*position` and advances the position past it. A
// position at or past the length answers 0 and leaves the position alone.
uint32_t like_decode_char(size_t length, const char* text, size_t* position);

// ASCII folds inline; the table serves the rest.
uint32_t fold_beyond_ascii(uint32_t code_point);
inline uint32_t fold_char(uint32_t code_point) {
  return code_point < 0x80 ? ascii_lower(code_point) : fold_beyond_ascii(code_point);
}

// Writes the name's length (0 to 64) when `length` is not null and returns the
// field; null when the field is null or the name is empty.
const char* fixed_name_len(const char* field, uint16_t* length);

// Whether the catalogue name equals the NUL-ended text after folding, a space
// counting as an underscore. A null text equals only the empty name.
bool name_equal(const char* field, const char* text);

// The same test for two texts with explicit lengths.
bool fold_equal(const char* a, size_t a_length, const char* b, size_t b_length);

// -1, 0 or 1: the order of the folded code points; a space and an underscore
// differ here. A text that is a prefix of the other comes first.
int fold_compare(const char* a, size_t a_length, const char* b, size_t b_length);

// Whether the folded needle occurs in the subject at byte offset `start`:
// 0 no, 1 yes with subject bytes after it, 2 yes ending exactly at the end.
// A start past the subject's end answers 0.
int fold_match_at(const char* subject, size_t subject_length, size_t start, const char* needle, size_t needle_length);

// Whether the whole subject matches a pattern whose only wildcard is `%` (any
// run of characters, also none); there is no escape. Folded unless
// `case_sensitive`.
bool like_match(size_t subject_length, const char* subject, size_t pattern_length, const char* pattern,
                bool case_sensitive);

// The test for a pattern without `%`: character-wise equality, folded unless
// `case_sensitive`.
bool like_equal(size_t subject_length, const char* subject, size_t pattern_length, const char* pattern,
                bool case_sensitive);

}  // namespace zeq
