// The table block of table/create and table/extend (column definitions and
// the sections unique, color, defrag, index and no-stats) and the index list
// that index/create and index/drop share with the index section. Nothing is
// looked up in the schema here; names of index keys and their notes stay
// spans of the statement text.
#include <cstring>
#include <iterator>

#include "core/ast_alloc.h"
#include "core/text_fold.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement_parts.h"

namespace zeq {

namespace {

// Reads the bracketed block of a table statement into a DdlSpec, and the index list that can also
// stand by itself. parse_table_block drives the work: at each entry section_at chooses between a
// named section, handed to its own parser, and a column definition, gathered in a growing working
// block. The section parsers start at their '[' and on success leave the parser just past their
// ']'. The has_ flags in the spec are shared state: they refuse a repeated section and tell an
// empty block from a filled one. Comments travel on newline and end tokens, so notes must be taken
// before skip_newlines passes those tokens.
const char kUniqueTwice[] =
    "a second 'unique [...]' in one block \xE2\x80\x94 a table has ONE composite unique group; put every column of "
    "the combination into a single 'unique [...]'";
const char kColorTwice[] =
    "a second 'color [...]' in one block \xE2\x80\x94 a table has one color; keep a single 'color [...]'";
const char kDefragTwice[] =
    "a second 'defrag [...]' in one block \xE2\x80\x94 a table has one defrag sort key; keep a single 'defrag [...]'";
const char kNoStatsTwice[] =
    "a second 'no-stats [...]' in one block \xE2\x80\x94 list every column without statistics in a single "
    "'no-stats [...]'";
const char kIndexTwice[] =
    "a second 'index [...]' in one block \xE2\x80\x94 list every indexed column in a single 'index [...]'";
const char kUniqueExactName[] = "unique [exact(col)] takes a column name: unique [exact(code)]";
const char kUnknownColor[] = "unknown color \xE2\x80\x94 use none, red, green, blue or yellow";
const char kDefragDirection[] = "expected 'asc' or 'desc' after the defrag column";
const char kSixteenKeys[] = "an index list names at most 16 keys";
const char kTupleNames[] = "a tuple key lists column names: [customer_id placed]: range";
const char kTupleAtMostFour[] = "a tuple key names at most 4 columns";
const char kTupleTwoOrMore[] = "a tuple key names two or more columns: [customer_id placed]; one column stands alone";
const char kExactKeyName[] = "exact(\xE2\x80\xA6) takes a column name: exact(code): equal";
const char kNotAKey[] =
    "an index mark is a key and its words: status: equal, [customer_id placed]: range, exact(sku): equal";
const char kMarkNeeded[] =
    "an index mark says how the key is searched: status: equal, placed: range, title: equal range contains";
const char kGeoIsGeoPoint[] = "geo is now geo-point (owner, 2026-11-22): `index [location: geo-point]`";
const char kNotAMarkWord[] =
    "not a word of an index mark (equal range contains geo-point; reserved: fuzzy similar terms vector)";
const char kKeysOnly[] = "index/drop names keys only: index/drop orders [status]";

// The position of a word is its bit: equal is 1, range 2, contains 4, and so on up to vector at
// 128. Eight words fill the uint8_t mask, so a ninth needs a wider type, and reordering the list
// changes what an existing mask means.
const char* const kIndexKindWords[8] = {"equal",   "range", "contains",  "fuzzy",
                                        "similar", "terms", "geo-point", "vector"};
// color_word stores the position in this list as the color number, so blue is 3. The order
// therefore has to agree with TableColor.
const char* const kColorWords[5] = {"none", "red", "green", "blue", "yellow"};

// The values index kSectionWords and select the cases in section_given and parse_table_block. In
// both switches no-stats is the default branch, so a new section without a case of its own would
// silently be handled as no-stats.
enum Section : int { kNoSection = -1, kUnique = 0, kColor = 1, kDefrag = 2, kIndex = 3, kNoStats = 4 };
const char* const kSectionWords[5] = {"unique", "color", "defrag", "index", "no-stats"};

constexpr uint32_t kMaxUniqueMembers = 16;
constexpr uint32_t kMaxNoStatsColumns = 64;
// This is also the size of the key_lines array that runs parallel to spec->index_keys, so both are
// guarded by the one count check in parse_index_list.
constexpr uint32_t kMaxIndexKeys = 16;
constexpr uint32_t kMaxTupleColumns = 4;
constexpr uint32_t kFirstDefCapacity = 8;

// A token length is signed; a zero or negative one becomes 0 here, so the cast cannot turn it into
// a huge byte count.
uint32_t token_bytes(const LexToken& t) { return t.length > 0 ? static_cast<uint32_t>(t.length) : 0; }

// A word of 1 to 64 bytes, checked where a key column is named.
bool check_key_name(Parser* p, const LexToken& t) {
  uint32_t n = token_bytes(t);
  // Key names are kept as a pointer and an 8-bit length. This bound has to hold before
  // parse_index_key narrows the length to uint8_t, or a long name would be cut without an error.
  if (n < 1 || n > kMaxDdlName) {
    parser_fail_at(p, ErrorCode::invalid_identifier, t);
    return false;
  }
  return true;
}

// The section word at the current token, when a '[' follows it.
int section_at(Parser* p) {
  const LexToken& t = p->current;
  if (t.kind != LexTokenKind::word) return kNoSection;
  for (int i = 0; i < static_cast<int>(std::size(kSectionWords)); ++i) {
    if (token_word_is(t, kSectionWords[i])) {
      // Without the '[' the word is left for parse_column_def, so a column may itself be called
      // color or index. The peek leaves the current token in place.
      return parser_peek(p).kind == LexTokenKind::open_bracket ? i : kNoSection;
    }
  }
  return kNoSection;
}

// Reads the flag that the section's parser sets as its first act. Because the flag and not the
// contents is tested, a second section is refused even when the first one was empty, as in 'color
// []' followed by 'color [red]'.
bool section_given(const DdlSpec* spec, int section) {
  switch (section) {
    case kUnique: return spec->has_unique != 0;
    case kColor: return spec->has_color != 0;
    case kDefrag: return spec->has_defrag != 0;
    case kIndex: return spec->has_index != 0;
    default: return spec->has_no_stats != 0;
  }
}

// On success the current token is the first one after '[' that is not a newline, so the callers
// can test for ']' at once, and an empty section may span several lines.
bool open_section(Parser* p) {
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  skip_newlines(p);
  return true;
}

bool block_is_empty(const DdlSpec* spec, uint32_t definitions) {
  if (definitions > 0 || spec->has_unique || spec->has_color || spec->has_defrag || spec->has_index ||
      spec->has_no_stats) {
    return false;
  }
  // A table_extend block that holds nothing but a note still counts as filled, since the note
  // itself is a change. For the other operations a note alone leaves the block empty.
  return !(spec->op == static_cast<uint8_t>(DdlOp::table_extend) && spec->has_note);
}

// Gives the comment on the newline at hand to the keys that began on its
// line and have no note yet; consumes it.
void note_keys_on_line(Parser* p, DdlSpec* spec, const uint32_t* key_lines) {
  LexToken& t = p->current;
  // While another key follows on the same line the current token is not a newline or end, so
  // nothing happens yet. The comment is handed out after the last key of the line, when that token
  // is reached.
  if (p->error_set || (t.kind != LexTokenKind::newline && t.kind != LexTokenKind::end) || !t.comment) return;
  bool any = false;
  for (uint32_t i = 0; i < spec->index_key_count; ++i) {
    IndexKeySpec& key = spec->index_keys[i];
    // key_lines[i] is the line where key i began. With 'status: equal placed: range' on one line
    // followed by a comment, both keys get the same note, while keys from earlier lines are passed
    // over.
    if (key_lines[i] == t.start_line && !key.note.text) {
      key.note = TextSpan{t.comment, t.comment_length};
      any = true;
    }
  }
  // The comment is cleared only if a key took it; otherwise it stays on the token for a later
  // reader.
  if (any) {
    t.comment = nullptr;
    t.comment_length = 0;
  }
}

bool parse_index_key(Parser* p, IndexKeySpec* key) {
  // A copy is taken because advancing replaces p->current, while t is still needed to read the
  // name. The caller must pass a zeroed key, since is_tuple and is_exact are only ever set to 1
  // here.
  const LexToken t = p->current;
  mark_expected(p, Expect::column_name);
  mark_expected(p, Expect::open_bracket);
  if (t.kind == LexTokenKind::open_bracket) {
    key->is_tuple = 1;
    parser_advance(p);
    uint32_t n = 0;
    for (;;) {
      mark_expected(p, Expect::column_name);
      mark_expected(p, Expect::close_bracket);
      const LexToken& c = p->current;
      // The count is checked at the ']' so that '[status]' and '[]' are refused: one column has to
      // be written without brackets. A newline inside the tuple is not a word and fails below, so
      // a tuple stays on one line.
      if (c.kind == LexTokenKind::close_bracket) {
        if (n < 2) {
          parser_fail_message(p, ErrorCode::malformed_input, kTupleTwoOrMore);
          return false;
        }
        parser_advance(p);
        break;
      }
      if (c.kind != LexTokenKind::word) {
        parser_fail_message(p, ErrorCode::malformed_input, kTupleNames);
        return false;
      }
      // Tested before the name is stored, so a fifth column fails instead of being written at
      // index 4.
      if (n == kMaxTupleColumns) {
        parser_fail_message(p, ErrorCode::malformed_input, kTupleAtMostFour);
        return false;
      }
      if (!check_key_name(p, c)) return false;
      // Only the pointer is kept, so the statement text has to outlive the key. The reference c
      // must be read before parser_advance moves p->current on.
      key->column_names[n] = c.text;
      key->column_lengths[n] = static_cast<uint8_t>(token_bytes(c));
      ++n;
      parser_advance(p);
    }
    key->key_column_count = static_cast<uint8_t>(n);
    return true;
  }
  if (t.kind != LexTokenKind::word) {
    parser_fail_message(p, ErrorCode::malformed_input, kNotAKey);
    return false;
  }
  // The '(' decides: 'exact(code)' wraps a column, while 'exact: equal' falls through and names a
  // column called exact. The two advances step over the word and the '('.
  if (token_word_is(t, "exact") && parser_peek(p).kind == LexTokenKind::open_paren) {
    parser_advance(p);
    parser_advance(p);
    mark_expected(p, Expect::column_name);
    const LexToken& c = p->current;
    if (c.kind != LexTokenKind::word) {
      parser_fail_message(p, ErrorCode::malformed_input, kExactKeyName);
      return false;
    }
    if (!check_key_name(p, c)) return false;
    key->column_names[0] = c.text;
    key->column_lengths[0] = static_cast<uint8_t>(token_bytes(c));
    key->key_column_count = 1;
    key->is_exact = 1;
    parser_advance(p);
    return expect_token(p, LexTokenKind::close_paren);
  }
  if (!check_key_name(p, t)) return false;
  key->column_names[0] = t.text;
  key->column_lengths[0] = static_cast<uint8_t>(token_bytes(t));
  key->key_column_count = 1;
  parser_advance(p);
  return true;
}

// The kind words after a key's ':'; the run ends before the next key.
bool parse_index_marks(Parser* p, IndexKeySpec* key) {
  if (p->current.kind != LexTokenKind::colon) {
    parser_fail_message(p, ErrorCode::malformed_input, kMarkNeeded);
    return false;
  }
  parser_advance(p);
  for (;;) {
    const LexToken w = p->current;
    // Any token that is not a word ends the run, including a newline, so the kind words have to
    // stand on one line with the ':'. A '[' ends it as well, because it opens the next tuple key.
    if (w.kind != LexTokenKind::word) break;
    bool exact = token_word_is(w, "exact");
    LexToken next = parser_peek(p);
    // One token of lookahead separates a kind word from the next key. In 'status: equal placed:
    // range' the word placed is followed by ':' and so ends the marks of status. The test comes
    // before the kind lookup, so a column named like a kind, as in 'range: equal', can still be a
    // key.
    if (next.kind == LexTokenKind::colon || (exact && next.kind == LexTokenKind::open_paren)) break;
    if (token_word_is_quiet(w, "geo", false)) {
      parser_fail_message(p, ErrorCode::malformed_input, kGeoIsGeoPoint);
      return false;
    }
    uint8_t bit = index_kind_bit(w.text, token_bytes(w));
    if (bit == 0) {
      parser_fail_message(p, ErrorCode::malformed_input, kNotAMarkWord);
      return false;
    }
    // Kinds are combined with OR, so writing one twice changes nothing. 'equal range contains'
    // gives 1 | 2 | 4 = 7.
    key->kinds = static_cast<uint8_t>(key->kinds | bit);
    parser_advance(p);
  }
  // Reached with no kinds when the ':' is followed directly by the next key or a line end, as for
  // status in 'status: placed: range'.
  if (key->kinds == 0) {
    parser_fail_message(p, ErrorCode::malformed_input, kMarkNeeded);
    return false;
  }
  return true;
}

// Words of 1 to 64 bytes up to ']' into 65-byte fields; `exact` allows exact(col).
bool parse_name_section(Parser* p, char (*names)[kDdlNameBytes], uint8_t* exact_flags, uint8_t* count,
                        uint32_t maximum) {
  if (!open_section(p)) return false;
  for (;;) {
    mark_expected(p, Expect::column_name);
    mark_expected(p, Expect::close_bracket);
    const LexToken t = p->current;
    if (t.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      return true;
    }
    if (t.kind == LexTokenKind::end) {
      parser_syntax_error(p);
      return false;
    }
    // The limit is tested before names[*count] is written. A full list is still closed normally,
    // because the ']' is looked for first; only one more entry fails.
    if (t.kind != LexTokenKind::word || *count == maximum) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    bool exact = false;
    // no-stats passes a null exact_flags, so there exact is read as a plain column name and a '('
    // after it fails as malformed input on the next turn.
    if (exact_flags && token_word_is(t, "exact") && parser_peek(p).kind == LexTokenKind::open_paren) {
      parser_advance(p);
      parser_advance(p);
      mark_expected(p, Expect::column_name);
      if (p->current.kind != LexTokenKind::word) {
        parser_fail_message(p, ErrorCode::malformed_input, kUniqueExactName);
        return false;
      }
      if (!copy_ddl_word(p, p->current, names[*count])) return false;
      parser_advance(p);
      if (!expect_token(p, LexTokenKind::close_paren)) return false;
      exact = true;
    } else {
      if (!copy_ddl_word(p, t, names[*count])) return false;
      parser_advance(p);
    }
    // The flag is written for plain names too, so a leftover value in the array cannot mark them
    // as exact. The count rises last, so it covers complete entries only.
    if (exact_flags) exact_flags[*count] = exact ? 1 : 0;
    ++*count;
    skip_newlines(p);
  }
}

}  // namespace

// The word is a span without a closing zero byte, so the lengths are compared before memcmp reads
// it. The match is exact, with no case folding, and 0 means not a kind: range is at position 1 and
// returns 2.
uint8_t index_kind_bit(const char* word, size_t length) {
  if (!word) return 0;
  for (size_t i = 0; i < std::size(kIndexKindWords); ++i) {
    size_t n = std::strlen(kIndexKindWords[i]);
    if (n == length && std::memcmp(word, kIndexKindWords[i], n) == 0) return static_cast<uint8_t>(1u << i);
  }
  return 0;
}

// Writes the words in the order of kIndexKindWords, separated by one blank, and returns the length
// without the closing zero byte. All eight words need 58 bytes: 50 letters and hyphens, 7 blanks
// and the zero.
size_t index_kinds_text(uint8_t kinds, char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  buffer[0] = '\0';
  size_t length = 0;
  for (size_t i = 0; i < std::size(kIndexKindWords); ++i) {
    if (!(kinds & (1u << i))) continue;
    size_t n = std::strlen(kIndexKindWords[i]);
    size_t blank = length > 0 ? 1 : 0;
    // A word goes in whole or not at all, with its blank and the zero byte counted. For kinds 3,
    // capacity 12 holds 'equal range', while capacity 11 stops after 'equal' and returns 5. The
    // loop breaks rather than trying shorter words later on, so the result is a prefix of the full
    // text.
    if (length + blank + n + 1 > capacity) break;
    if (blank) buffer[length++] = ' ';
    std::memcpy(buffer + length, kIndexKindWords[i], n);
    length += n;
    buffer[length] = '\0';
  }
  return length;
}

// Writes the color only on a match, so the caller's default survives an unknown word.
bool color_word(const LexToken& token, uint8_t* color) {
  for (size_t i = 0; i < std::size(kColorWords); ++i) {
    if (token_word_is(token, kColorWords[i])) {
      *color = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

// The index message is the starting choice, so a section name that matches none of the comparisons
// would also be reported as index.
bool check_section_once(Parser* p, bool already_given, const char* section) {
  if (!already_given) return true;
  const char* message = kIndexTwice;
  if (std::strcmp(section, "unique") == 0) {
    message = kUniqueTwice;
  } else if (std::strcmp(section, "color") == 0) {
    message = kColorTwice;
  } else if (std::strcmp(section, "defrag") == 0) {
    message = kDefragTwice;
  } else if (std::strcmp(section, "no-stats") == 0) {
    message = kNoStatsTwice;
  }
  parser_fail_message(p, ErrorCode::duplicate_section, message);
  return false;
}

// The flag is set even when the brackets turn out to be empty, so 'unique []' gives has_unique
// with a count of 0, which a reader of the spec can tell from a block that has no unique section.
bool parse_unique_section(Parser* p, DdlSpec* spec) {
  spec->has_unique = 1;
  spec->unique_count = 0;
  return parse_name_section(p, spec->unique_members, spec->unique_exact, &spec->unique_count, kMaxUniqueMembers);
}

bool parse_no_stats_section(Parser* p, DdlSpec* spec) {
  spec->has_no_stats = 1;
  spec->no_stats_count = 0;
  return parse_name_section(p, spec->no_stats_columns, nullptr, &spec->no_stats_count, kMaxNoStatsColumns);
}

// 'color []' is accepted and leaves the color at none, with has_color set to show that the section
// was written. Otherwise exactly one color word may stand before the ']'; a second word fails at
// expect_token.
bool parse_color_section(Parser* p, DdlSpec* spec) {
  spec->has_color = 1;
  spec->color = static_cast<uint8_t>(TableColor::none);
  if (!open_section(p)) return false;
  mark_expected(p, Expect::close_bracket);
  if (p->current.kind == LexTokenKind::close_bracket) {
    parser_advance(p);
    return true;
  }
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  if (!color_word(p->current, &spec->color)) {
    parser_fail_message(p, ErrorCode::malformed_input, kUnknownColor);
    return false;
  }
  parser_advance(p);
  skip_newlines(p);
  return expect_token(p, LexTokenKind::close_bracket);
}

// 'defrag []' sets has_defrag and returns before defrag_column or defrag_desc is written, so both
// keep the values the spec came with.
bool parse_defrag_section(Parser* p, DdlSpec* spec) {
  spec->has_defrag = 1;
  if (!open_section(p)) return false;
  mark_expected(p, Expect::close_bracket);
  if (p->current.kind == LexTokenKind::close_bracket) {
    parser_advance(p);
    return true;
  }
  mark_expected(p, Expect::column_name);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  if (!copy_ddl_word(p, p->current, spec->defrag_column)) return false;
  parser_advance(p);
  skip_newlines(p);
  // The direction is optional. Without one defrag_desc is left as it was, so ascending as the
  // default depends on the spec starting with 0 there.
  if (p->current.kind == LexTokenKind::word) {
    if (parser_word_is(p, "asc")) {
      spec->defrag_desc = 0;
    } else if (parser_word_is(p, "desc")) {
      spec->defrag_desc = 1;
    } else {
      parser_fail_message(p, ErrorCode::malformed_input, kDefragDirection);
      return false;
    }
    parser_advance(p);
    skip_newlines(p);
  }
  return expect_token(p, LexTokenKind::close_bracket);
}

// Used for a comment after the closing ']'. Keys from first_key on that already have a note keep
// it. Unlike note_keys_on_line, this consumes the comment even if no key took it, so it cannot go
// on to become the note of something else.
void attach_key_notes(Parser* p, DdlSpec* spec, uint32_t first_key) {
  LexToken& t = p->current;
  if (p->error_set || (t.kind != LexTokenKind::newline && t.kind != LexTokenKind::end) || !t.comment) return;
  for (uint32_t i = first_key; i < spec->index_key_count; ++i) {
    IndexKeySpec& key = spec->index_keys[i];
    if (!key.note.text) key.note = TextSpan{t.comment, t.comment_length};
  }
  t.comment = nullptr;
  t.comment_length = 0;
}

// With keys_only the list holds bare keys, as index/drop needs; otherwise each key must carry ':'
// and its marks. The key count restarts at 0, so keys already in the spec are replaced and not
// added to.
bool parse_index_list(Parser* p, DdlSpec* spec, bool keys_only) {
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  spec->has_index = 1;
  spec->index_key_count = 0;
  uint32_t key_lines[kMaxIndexKeys] = {};
  skip_newlines(p);
  for (;;) {
    mark_expected(p, Expect::close_bracket);
    const LexToken t = p->current;
    if (t.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      uint32_t count = spec->index_key_count;
      if (count > 0 && key_lines[count - 1] == t.start_line) {
        uint32_t first = count - 1;
        while (first > 0 && key_lines[first - 1] == t.start_line) --first;
        attach_key_notes(p, spec, first);
      }
      return true;
    }
    if (t.kind == LexTokenKind::end) {
      parser_syntax_error(p);
      return false;
    }
    if (spec->index_key_count == kMaxIndexKeys) {
      parser_fail_message(p, ErrorCode::malformed_input, kSixteenKeys);
      return false;
    }
    // Zeroing is required: the parsers below OR into kinds and set flags, but do not clear them.
    IndexKeySpec key{};
    if (!parse_index_key(p, &key)) return false;
    if (keys_only) {
      if (p->current.kind == LexTokenKind::colon) {
        parser_fail_message(p, ErrorCode::malformed_input, kKeysOnly);
        return false;
      }
    } else if (!parse_index_marks(p, &key)) {
      return false;
    }
    // The line comes from the token that began the key, saved before parsing moved on.
    key_lines[spec->index_key_count] = t.start_line;
    spec->index_keys[spec->index_key_count++] = key;
    // The key has to be stored and counted first, because the note loop runs over index_key_count,
    // and the call has to come before skip_newlines drops the token that carries the comment.
    note_keys_on_line(p, spec, key_lines);
    skip_newlines(p);
  }
}

bool parse_table_block(Parser* p, DdlSpec* spec) {
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    return false;
  }
  uint32_t open_line = p->current.start_line;
  parser_advance(p);
  // A comment on the line of the '[' belongs to the table, not to the first column, so it is tried
  // before any entry is read.
  if (take_line_note(p, open_line, spec->note, kNoteBytes)) spec->has_note = 1;
  skip_newlines(p);
  // Definitions are gathered in a working block and copied once, in the
  // order written, into the exact block the statement keeps.
  ColumnDef* defs = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  uint32_t last_def_line = 0;
  // Captures by reference, so it frees whichever block defs points to at that moment, also after
  // growth. Every failure after this point has to leave through it.
  auto fail = [&]() {
    ast_free(defs);
    return false;
  };
  for (;;) {
    const LexToken t = p->current;
    if (t.kind == LexTokenKind::close_bracket || t.kind == LexTokenKind::end) break;
    int section = section_at(p);
    if (section != kNoSection) {
      // Checked before the section parser runs, since that parser sets the flag and resets what
      // the first section stored.
      if (!check_section_once(p, section_given(spec, section), kSectionWords[section])) return fail();
      parser_advance(p);
      bool ok = false;
      switch (section) {
        case kUnique: ok = parse_unique_section(p, spec); break;
        case kColor: ok = parse_color_section(p, spec); break;
        case kDefrag: ok = parse_defrag_section(p, spec); break;
        case kIndex: ok = parse_index_list(p, spec, false); break;
        default: ok = parse_no_stats_section(p, spec); break;
      }
      if (!ok) return fail();
    } else {
      // This limit also keeps the growth below sound: count is less than kMaxColumnDefs here, so
      // even a capacity cut down to that maximum leaves room for one more definition. Capacities
      // run 8, 16, 32 and so on up to the cap.
      if (count == kMaxColumnDefs) {
        parser_fail(p, ErrorCode::malformed_input);
        return fail();
      }
      if (count == capacity) {
        uint32_t grown = capacity == 0 ? kFirstDefCapacity : capacity * 2;
        if (grown > kMaxColumnDefs) grown = kMaxColumnDefs;
        // The result goes into a separate pointer so that defs still holds the old block for
        // fail() to release if the allocation fails.
        auto* block = static_cast<ColumnDef*>(ast_realloc(defs, uint64_t{grown} * sizeof(ColumnDef)));
        if (!block) {
          parser_out_of_memory(p);
          return fail();
        }
        defs = block;
        capacity = grown;
      }
      // ColumnDef is zeroed, reallocated and copied as raw bytes, so it must stay trivially
      // copyable.
      ColumnDef* def = &defs[count];
      std::memset(static_cast<void*>(def), 0, sizeof(ColumnDef));
      if (!parse_column_def(p, def)) return fail();
      // Names are compared with ASCII case folded, so Code and code clash. The error points at the
      // token that began the second definition, and count rises only afterwards, so a definition
      // is not compared with itself.
      for (uint32_t i = 0; i < count; ++i) {
        if (ascii_fold_equal(defs[i].name, def->name)) {
          parser_fail_at(p, ErrorCode::column_exists, t);
          return fail();
        }
      }
      last_def_line = t.start_line;
      ++count;
    }
    skip_newlines(p);
  }
  // Comes before the test for ']', so a block that opens and then runs into the end of the text
  // reports an empty block and not a syntax error.
  if (block_is_empty(spec, count)) {
    parser_fail(p, ErrorCode::empty_required_block);
    return fail();
  }
  mark_expected(p, Expect::close_bracket);
  if (p->current.kind != LexTokenKind::close_bracket) {
    parser_syntax_error(p);
    return fail();
  }
  uint32_t close_line = p->current.start_line;
  parser_advance(p);
  // After the ']' a comment belongs to the table if the whole block stood on one line. Otherwise
  // it goes to the last column, provided that column began on the closing line and has no note of
  // its own.
  if (close_line == open_line) {
    if (take_line_note(p, close_line, spec->note, kNoteBytes)) spec->has_note = 1;
  } else if (count > 0 && close_line == last_def_line && !defs[count - 1].has_note) {
    if (take_line_note(p, close_line, defs[count - 1].note, kNoteBytes)) defs[count - 1].has_note = 1;
  }
  if (count == 0) {
    ast_free(defs);
    return true;
  }
  // The spec receives a block of exactly count definitions and no spare capacity. spec->columns is
  // set only after the copy, so a failed parse does not leave it pointing into the freed working
  // block.
  auto* exact = static_cast<ColumnDef*>(ast_alloc(uint64_t{count} * sizeof(ColumnDef)));
  if (!exact) {
    parser_out_of_memory(p);
    return fail();
  }
  std::memcpy(static_cast<void*>(exact), defs, count * sizeof(ColumnDef));
  ast_free(defs);
  spec->columns = exact;
  spec->column_def_count = static_cast<uint16_t>(count);
  return true;
}

}  // namespace zeq
