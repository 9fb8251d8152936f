// The schema families table/, index/ and database/, the rules they share with
// view/, report/, routine/ and watch/ (the slash, names, line notes, bracket
// bodies), and the sort of the list forms. A family parser fills a local,
// zeroed DdlSpec and hands it to the statement only when the whole form
// parsed (finish_ddl_statement); what a failed one allocated is released there.
#include <cstring>

#include "core/ast_alloc.h"
#include "core/text_fold.h"
#include "core/value.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/parse/statement_parts.h"

namespace zeq {

namespace {

const char kTableLinkGone[] =
    "table/link is gone: a link column is ready when it is made - table/create or table/extend t [x_link: link T]";
const char kDatabaseRefinement[] = "database takes one of zone, zone-keep, zone-shift";
const char kDropOneRefinement[] = "a verb takes one refinement, one word: table/drop-cascade, not table/drop/cascade";
const char kZoneOneRefinement[] = "a verb takes one refinement, one word: database/zone-keep, not database/zone/keep";
const char kRefinementFollowsVerb[] = "the refinement follows the verb: table/drop/cascade NAME";
const char kRenameSameTable[] =
    "table/rename of a column must reference the same table on both sides, e.g. table/rename t.old t.new";
const char kCopyNeedsName[] = "table/copy needs the name of the copy: table/copy t t2";

// Token lengths are signed; a value of zero or less becomes 0 instead of a huge unsigned size.
uint32_t token_bytes(const LexToken& t) { return t.length > 0 ? static_cast<uint32_t>(t.length) : 0; }

// A newline does not count as the end here; parse_list_sort deals with newlines on its own.
bool at_statement_end(const Parser* p) {
  LexTokenKind k = p->current.kind;
  return k == LexTokenKind::end || k == LexTokenKind::separator;
}

void set_op(DdlSpec* spec, DdlOp op) { spec->op = static_cast<uint8_t>(op); }

}  // namespace

// The copy into the statement is a plain struct copy, so payload pointers in spec pass to st and
// must not be freed through spec afterwards. On failure st is left untouched.
bool finish_ddl_statement(Parser*, Statement* st, DdlSpec* spec, bool ok) {
  if (!ok) {
    free_ddl_payload(spec);
    return false;
  }
  st->ddl = *spec;
  st->kind = StatementKind::ddl;
  return true;
}

// On success the word after the slash is still the current token, and whether it is known is for
// the caller to decide. In the database family a slash without a word is answered with the list of
// its words.
bool parse_family_slash(Parser* p, bool database_family) {
  mark_expected(p, Expect::slash);
  if (p->current.kind != LexTokenKind::slash) {
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    if (database_family) {
      parser_fail_message(p, ErrorCode::unknown_refinement, kDatabaseRefinement);
    } else {
      parser_fail(p, ErrorCode::malformed_input);
    }
    return false;
  }
  return true;
}

bool name_has_view_prefix(const char* text, size_t length) {
  // Letter case is ignored and the five bytes are enough by themselves: View_x and view_ match,
  // while view is too short.
  return text && length >= 5 && ascii_fold_equal(text, 5, "view_", 5);
}

// Copies a name of 1 to kMaxDdlName bytes into a cleared field, so no old bytes remain after a
// shorter one. It does not advance, because callers may pass a token that was read earlier.
bool copy_ddl_word(Parser* p, const LexToken& word, char* field) {
  uint32_t n = token_bytes(word);
  if (n < 1 || n > kMaxDdlName) {
    parser_fail_at(p, ErrorCode::invalid_identifier, word);
    return false;
  }
  std::memset(field, 0, kDdlNameBytes);
  std::memcpy(field, word.text, n);
  return true;
}

// view_prefix has three settings: -1 skips the test, 0 refuses a name that starts with view_, and
// 1 demands that start. creates adds the reserved word test, so names that refer to something
// existing go without it. The token is consumed only when every test has passed.
bool read_ddl_name(Parser* p, char* field, bool creates, int view_prefix, Expect expect) {
  mark_expected(p, expect);
  const LexToken t = p->current;
  if (t.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  if (creates && !token_is_cursor_word(t) && is_reserved_word(t)) {
    parser_fail(p, ErrorCode::reserved_name);
    return false;
  }
  if (!copy_ddl_word(p, t, field)) return false;
  // The two sides must agree: with view_prefix 0, view_sales gives true against false and fails;
  // with 1 it passes.
  if (view_prefix >= 0 && name_has_view_prefix(t.text, token_bytes(t)) != (view_prefix == 1)) {
    parser_fail(p, ErrorCode::view_name_prefix);
    return false;
  }
  parser_advance(p);
  return true;
}

// Takes the comment carried by the newline or end token that closes the given line. It is removed
// from the token, so a second call finds nothing. False means that there was no note to take and
// sets no error.
bool take_line_note(Parser* p, uint32_t line, char* destination, size_t capacity) {
  LexToken& t = p->current;
  // Zero capacity must stop here, since capacity - 1 would wrap around below.
  if (p->error_set || capacity == 0) return false;
  if (t.kind != LexTokenKind::newline && t.kind != LexTokenKind::end) return false;
  // A token that starts on another line carries that line's comment, not this one's.
  if (t.start_line != line || !t.comment) return false;
  size_t n = t.comment_length;
  // One byte is kept for the terminating zero. With capacity 4 and the UTF-8 bytes 61 62 C3 A9, n
  // starts at 3; byte 3 continues a character, so n drops to 2 and the note is the first two
  // letters.
  if (n > capacity - 1) {
    n = capacity - 1;
    // The first byte left out must not continue a character that was kept.
    while (n > 0 && (static_cast<unsigned char>(t.comment[n]) & 0xC0) == 0x80) --n;
  }
  std::memset(destination, 0, capacity);
  std::memcpy(destination, t.comment, n);
  t.comment = nullptr;
  t.comment_length = 0;
  return true;
}

// Expects to stand on the opening bracket, which it skips without a test. The result is a span of
// the source text, not a copy, so it is valid only as long as that text.
bool scan_bracket_text(Parser* p, TextSpan* span, ErrorCode cut_off, const char* cut_off_message,
                       const char* empty_message) {
  *span = TextSpan{nullptr, 0};
  parser_advance(p);
  uint64_t depth = 1;
  const char* first = nullptr;
  uint32_t first_offset = 0;
  uint32_t last_end = 0;
  for (;;) {
    const LexToken& t = p->current;
    if (t.kind == LexTokenKind::end || t.kind == LexTokenKind::separator) {
      parser_fail_message(p, cut_off, cut_off_message);
      return false;
    }
    // Inner brackets are counted, so [a [b] c] takes depth through 1, 2, 1 and 0, and stops at the
    // last bracket. That one is never recorded, while the inner ones are part of the span.
    if (t.kind == LexTokenKind::open_bracket) {
      ++depth;
    } else if (t.kind == LexTokenKind::close_bracket && --depth == 0) {
      break;
    }
    // Newlines do not move either edge, so blank lines at the start and end are left out. Those
    // between two tokens stay in, because the span runs from the first offset to the last.
    if (t.kind != LexTokenKind::newline) {
      if (!first) {
        first = t.text;
        first_offset = t.start_offset;
      }
      last_end = t.end_offset;
    }
    parser_advance(p);
  }
  if (!first) {
    parser_fail_message(p, ErrorCode::empty_required_block, empty_message);
    return false;
  }
  *span = TextSpan{first, last_end - first_offset};
  parser_advance(p);
  return true;
}

// Reads an optional sort block and then checks what follows: the end of the statement, or a new
// line that begins with a statement start word. Without a sort block has_sort keeps the zero it
// came with.
bool parse_list_sort(Parser* p, DdlSpec* spec) {
  bool line_ended = false;
  auto skip_lines = [&]() {
    if (p->current.kind == LexTokenKind::newline) {
      skip_newlines(p);
      line_ended = true;
    }
  };
  skip_lines();
  if (at_statement_end(p)) return true;
  if (parser_word_is(p, "sort")) {
    parser_advance(p);
    if (!expect_token(p, LexTokenKind::open_bracket)) return false;
    skip_newlines(p);
    mark_expected(p, Expect::column_name);
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    // Copied because the token is needed after the parser has moved on, for the missing direction
    // error and for the name copy behind the closing bracket.
    LexToken column = p->current;
    parser_advance(p);
    uint8_t desc = 0;
    if (parser_word_is(p, "asc")) {
      desc = 0;
    } else if (parser_word_is(p, "desc")) {
      desc = 1;
    } else {
      parser_fail_at(p, ErrorCode::missing_sort_direction, column);
      return false;
    }
    parser_advance(p);
    skip_newlines(p);
    if (!expect_token(p, LexTokenKind::close_bracket)) return false;
    if (!copy_ddl_word(p, column, spec->sort_column)) return false;
    spec->sort_desc = desc;
    spec->has_sort = 1;
    // A line break before the sort block says nothing about what follows it, so a new one has to
    // be seen after the bracket.
    line_ended = false;
    skip_lines();
    if (at_statement_end(p)) return true;
  }
  // A statement start word without a line break gives statement_same_line; any other leftover
  // token gives malformed_input, on whatever line it stands.
  bool starts = is_statement_start_word(p->current);
  if (line_ended && starts) return true;
  parser_fail(p, starts ? ErrorCode::statement_same_line : ErrorCode::malformed_input);
  return false;
}

bool parse_table_create(Parser* p, DdlSpec* spec) {
  set_op(spec, DdlOp::table_create);
  parser_advance(p);
  // A new table name may be neither a reserved word nor start with view_.
  if (!read_ddl_name(p, spec->name, true, 0)) return false;
  return parse_table_block(p, spec);
}

bool parse_table_extend(Parser* p, DdlSpec* spec) {
  set_op(spec, DdlOp::table_extend);
  parser_advance(p);
  // The name refers to an existing table, so reserved words and the view_ start are not tested.
  // The block after it is read by the same parser as for create.
  if (!read_ddl_name(p, spec->name, false, -1, Expect::table_name)) return false;
  return parse_table_block(p, spec);
}

bool parse_table_remove(Parser* p, DdlSpec* spec) {
  set_op(spec, DdlOp::table_remove);
  parser_advance(p);
  if (!read_ddl_name(p, spec->name, false, -1, Expect::table_name)) return false;
  if (!expect_token(p, LexTokenKind::open_bracket)) return false;
  skip_newlines(p);
  // Tokens are collected first, so that one block of exactly the right size can be allocated once
  // the count is known.
  LexToken names[kMaxRemovedColumns];
  uint32_t count = 0;
  for (;;) {
    mark_expected(p, Expect::column_name);
    mark_expected(p, Expect::close_bracket);
    const LexToken& t = p->current;
    // Input that ends before the first name is reported as an empty block, just like []. After at
    // least one name the end is reported as incomplete input instead.
    if (t.kind == LexTokenKind::close_bracket || (t.kind == LexTokenKind::end && count == 0)) {
      if (count == 0) {
        parser_fail(p, ErrorCode::empty_required_block);
        return false;
      }
      parser_advance(p);
      break;
    }
    if (t.kind == LexTokenKind::end) {
      parser_fail(p, ErrorCode::incomplete_input);
      return false;
    }
    // The closing bracket was tested above, so exactly kMaxRemovedColumns names are accepted and
    // one more is refused.
    if (t.kind != LexTokenKind::word || count == kMaxRemovedColumns) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    // This bounds the memcpy into the fixed-size rows at the end, which does no test of its own.
    uint32_t n = token_bytes(t);
    if (n < 1 || n > kMaxDdlName) {
      parser_fail(p, ErrorCode::invalid_identifier);
      return false;
    }
    names[count++] = t;
    parser_advance(p);
    skip_newlines(p);
  }
  // count is at least 1 here, because an empty list has already failed.
  auto* block = static_cast<char(*)[kDdlNameBytes]>(ast_alloc(uint64_t{count} * kDdlNameBytes));
  if (!block) {
    parser_out_of_memory(p);
    return false;
  }
  std::memset(block, 0, count * kDdlNameBytes);
  for (uint32_t i = 0; i < count; ++i) std::memcpy(block[i], names[i].text, token_bytes(names[i]));
  // From this point the block belongs to spec, and finish_ddl_statement either passes it on or
  // frees it.
  spec->removed = block;
  spec->removed_count = static_cast<uint16_t>(count);
  return true;
}

bool parse_table_rename(Parser* p, DdlSpec* spec) {
  parser_advance(p);
  // Keeps the first table name as a token for the comparison with the second one.
  LexToken table = p->current;
  if (!read_ddl_name(p, spec->name, false, -1, Expect::table_name)) return false;
  // The token after the name selects the form: a dot means t.old t.new for a column, a word means
  // old new for a table. The op is therefore set in the branches and not at the top.
  if (p->current.kind == LexTokenKind::dot) {
    set_op(spec, DdlOp::table_rename_column);
    parser_advance(p);
    if (!read_ddl_name(p, spec->column, false, -1, Expect::column_name)) return false;
    mark_expected(p, Expect::table_name);
    const LexToken& again = p->current;
    if (again.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    // The bytes must match exactly, so a difference in letter case is refused too. Comparing the
    // lengths first keeps memcmp inside both tokens.
    if (again.length != table.length || std::memcmp(again.text, table.text, token_bytes(table)) != 0) {
      parser_fail_message(p, ErrorCode::malformed_input, kRenameSameTable);
      return false;
    }
    parser_advance(p);
    if (!expect_token(p, LexTokenKind::dot)) return false;
    // A column may start with view_, so just the reserved word test applies to the new name.
    return read_ddl_name(p, spec->new_column, true, -1, Expect::column_name);
  }
  if (p->current.kind == LexTokenKind::word) {
    set_op(spec, DdlOp::table_rename);
    return read_ddl_name(p, spec->name2, true, 0);
  }
  parser_fail(p, ErrorCode::malformed_input);
  return false;
}

// cascade comes from the word drop-cascade. A slash is looked for on both sides of the name so
// that table/drop/cascade t and table/drop t/cascade each get a message of their own.
bool parse_table_drop(Parser* p, DdlSpec* spec, bool cascade) {
  set_op(spec, cascade ? DdlOp::table_drop_cascade : DdlOp::table_drop);
  parser_advance(p);
  if (p->current.kind == LexTokenKind::slash) {
    parser_fail_message(p, ErrorCode::duplicate_refinement, kDropOneRefinement);
    return false;
  }
  if (!read_ddl_name(p, spec->name, false, -1, Expect::table_name)) return false;
  if (p->current.kind == LexTokenKind::slash) {
    parser_fail_message(p, ErrorCode::malformed_input, kRefinementFollowsVerb);
    return false;
  }
  return true;
}

bool parse_table_copy(Parser* p, DdlSpec* spec) {
  set_op(spec, DdlOp::table_copy);
  parser_advance(p);
  if (!read_ddl_name(p, spec->name, false, -1, Expect::table_name)) return false;
  mark_expected(p, Expect::word);
  // read_ddl_name would also refuse a missing word, but without the message that says what the
  // form needs.
  if (p->current.kind != LexTokenKind::word) {
    parser_fail_message(p, ErrorCode::malformed_input, kCopyNeedsName);
    return false;
  }
  return read_ddl_name(p, spec->name2, true, 0);
}

// Reads table/fill t.link [by: a = b], where the words dry, clear and rows may follow the pair in
// any order, each at most once.
bool parse_table_fill(Parser* p, DdlSpec* spec) {
  set_op(spec, DdlOp::table_fill);
  parser_advance(p);
  if (!read_ddl_name(p, spec->name, false, -1, Expect::table_name)) return false;
  if (!expect_token(p, LexTokenKind::dot)) return false;
  if (!read_ddl_name(p, spec->column, false, -1, Expect::link_name)) return false;
  if (!expect_token(p, LexTokenKind::open_bracket)) return false;
  skip_newlines(p);
  if (!parser_word_is(p, "by")) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  parser_advance(p);
  if (!expect_token(p, LexTokenKind::colon)) return false;
  if (!read_ddl_name(p, spec->fill_by, false, -1, Expect::column_name)) return false;
  if (!expect_token(p, LexTokenKind::equal)) return false;
  if (!read_ddl_name(p, spec->fill_target, false, -1, Expect::column_name)) return false;
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    const LexToken& t = p->current;
    if (t.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      return true;
    }
    if (t.kind == LexTokenKind::end) {
      parser_fail(p, ErrorCode::unterminated_block);
      return false;
    }
    uint8_t* flag = nullptr;
    if (parser_word_is(p, "dry")) {
      flag = &spec->fill_dry;
    } else if (parser_word_is(p, "clear")) {
      flag = &spec->fill_clear;
    } else if (parser_word_is(p, "rows")) {
      flag = &spec->fill_rows;
    } else {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    // The flag itself records that its word was seen, which relies on spec starting out zeroed.
    if (*flag) {
      parser_fail(p, ErrorCode::duplicate_refinement);
      return false;
    }
    *flag = 1;
    parser_advance(p);
  }
}

bool parse_table_info(Parser* p, DdlSpec* spec) {
  set_op(spec, DdlOp::table_info);
  parser_advance(p);
  if (!read_ddl_name(p, spec->name, false, -1, Expect::table_name)) return false;
  // The name may be followed by the same sort block as in the list forms.
  return parse_list_sort(p, spec);
}

bool parse_table_statement(Parser* p, Statement* st) {
  parser_advance(p);
  if (!parse_family_slash(p, false)) return false;
  // Zeroed because the form parsers set just the fields they use, and because a failed form is
  // released through the pointers in it.
  DdlSpec spec{};
  // A copy, since the form parsers advance past this word while the chain below still compares it.
  const LexToken word = p->current;
  bool ok = false;
  if (token_word_is(word, "create")) {
    ok = parse_table_create(p, &spec);
  } else if (token_word_is(word, "extend")) {
    ok = parse_table_extend(p, &spec);
  } else if (token_word_is(word, "remove")) {
    ok = parse_table_remove(p, &spec);
  } else if (token_word_is(word, "rename")) {
    ok = parse_table_rename(p, &spec);
  } else if (token_word_is(word, "drop")) {
    ok = parse_table_drop(p, &spec, false);
  } else if (token_word_is(word, "drop-cascade")) {
    ok = parse_table_drop(p, &spec, true);
  } else if (token_word_is(word, "copy")) {
    ok = parse_table_copy(p, &spec);
  } else if (token_word_is(word, "fill")) {
    ok = parse_table_fill(p, &spec);
  } else if (token_word_is(word, "list") || token_word_is(word, "all") || token_word_is(word, "system")) {
    // The three list forms differ in their op alone; everything after the word is read in the same
    // way.
    set_op(&spec, token_text_is(word, "list")  ? DdlOp::table_list
                  : token_text_is(word, "all") ? DdlOp::table_all
                                               : DdlOp::table_system);
    parser_advance(p);
    ok = parse_list_sort(p, &spec);
  } else if (token_word_is(word, "info")) {
    ok = parse_table_info(p, &spec);
  } else if (token_word_is_quiet(word, "link", false)) {
    parser_fail_message(p, ErrorCode::unknown_refinement, kTableLinkGone);
  } else {
    parser_fail(p, ErrorCode::unknown_refinement);
  }
  // Each branch ends here, the refused words included, so a payload that a form had begun is
  // released in one place.
  return finish_ddl_statement(p, st, &spec, ok);
}

bool parse_index_statement(Parser* p, Statement* st) {
  parser_advance(p);
  if (!parse_family_slash(p, false)) return false;
  DdlSpec spec{};
  bool drop = false;
  if (parser_word_is(p, "create")) {
    set_op(&spec, DdlOp::index_create);
  } else if (parser_word_is(p, "drop")) {
    set_op(&spec, DdlOp::index_drop);
    drop = true;
  } else {
    parser_fail(p, ErrorCode::unknown_refinement);
    // Nothing has been allocated for spec yet, so this path can return without
    // finish_ddl_statement.
    return false;
  }
  parser_advance(p);
  bool ok = read_ddl_name(p, spec.name, false, -1, Expect::table_name);
  if (ok) {
    // Kept so that the error for an empty list is placed where the list began and not behind it.
    LexToken open = p->current;
    ok = parse_index_list(p, &spec, drop);
    // parse_index_list can succeed without a key, for create and for drop, and such a statement is
    // refused here.
    if (ok && spec.index_key_count == 0) {
      parser_fail_at(p, ErrorCode::empty_required_block, open);
      ok = false;
    }
  }
  return finish_ddl_statement(p, st, &spec, ok);
}

bool parse_database_statement(Parser* p, Statement* st) {
  parser_advance(p);
  if (!parse_family_slash(p, true)) return false;
  DdlSpec spec{};
  uint8_t mode = 0;
  if (parser_word_is(p, "zone")) {
    mode = static_cast<uint8_t>(ZoneMode::zone);
  } else if (parser_word_is(p, "zone-keep")) {
    mode = static_cast<uint8_t>(ZoneMode::zone_keep);
  } else if (parser_word_is(p, "zone-shift")) {
    mode = static_cast<uint8_t>(ZoneMode::zone_shift);
  } else {
    parser_fail_message(p, ErrorCode::unknown_refinement, kDatabaseRefinement);
    return false;
  }
  parser_advance(p);
  // A reference to the current token, so it must not be used for the string any more once the
  // parser advances.
  const LexToken& t = p->current;
  if (t.kind == LexTokenKind::slash) {
    parser_fail_message(p, ErrorCode::duplicate_refinement, kZoneOneRefinement);
    return false;
  }
  mark_expected(p, Expect::string);
  // The token includes its quotes, so at least two bytes are needed before 2 is subtracted. A
  // token of 8 bytes passes 6 to parse_tz_offset, starting at its second byte.
  if (t.kind == LexTokenKind::string && t.length >= 2) {
    int32_t minutes = 0;
    if (!parse_tz_offset(token_bytes(t) - 2, t.text + 1, &minutes)) {
      parser_fail(p, ErrorCode::bad_time_zone);
      return false;
    }
    set_op(&spec, DdlOp::database_zone_set);
    spec.zone_minutes = static_cast<int16_t>(minutes);
    spec.zone_mode = mode;
    parser_advance(p);
  } else if (mode == static_cast<uint8_t>(ZoneMode::zone) &&
             (t.kind == LexTokenKind::end || t.kind == LexTokenKind::newline || t.kind == LexTokenKind::separator)) {
    // Without a string, database/zone asks for the setting. zone-keep and zone-shift have no such
    // form and end in bad_time_zone.
    set_op(&spec, DdlOp::database_zone_show);
  } else {
    parser_fail(p, ErrorCode::bad_time_zone);
    return false;
  }
  // Every failure has returned by now, and spec holds plain values with no allocation, so those
  // returns had nothing to release.
  return finish_ddl_statement(p, st, &spec, true);
}

}  // namespace zeq
