// The stored objects other than tables: view/, report/, routine/ and watch/.
// A view keeps its query and a watch its condition as spans of the statement
// text (the resolver and the executors judge them later); a report or routine
// keeps its settings as string values, owned when they held escapes.
#include <cstring>
#include <iterator>

#include "lang/parse/parser.h"
#include "lang/parse/statement.h"
#include "lang/parse/statement_parts.h"

namespace zeq {

namespace {

// Reads view, report, routine and watch statements into a DdlSpec and hands it to
// finish_ddl_statement, which fills the Statement. Both entry points start on the family word and
// step over it and its slash; the next word picks the operation. parse_body_statement serves
// several families by adding an offset to their create op, while parse_watch_statement has a
// grammar of its own with an optional settings block. A failed step records its error on the
// parser and returns false, and the callers stop there, so the first error is the one reported.
const char kWatchSyntax[] = "watch/create NAME [from <table> where [<condition>]]";
const char kWatchBody[] = "the body of a watch is from <table> where [<condition>]";
const char kWatchTable[] =
    "the body of a watch is from <table> where [<condition>]: a table of yours (not a system table)";
const char kWatchAfterWhere[] =
    "the body of a watch is from <table> where [<condition>]: nothing after the where-block";
const char kWatchSettings[] = "the settings of a watch are on: <kinds>, columns: <names> and limit: N";
const char kWatchOn[] = "on: takes inserted, entered, changed, left, deleted";
const char kWatchManyColumns[] = "columns: names at most 16 columns";
const char kWatchNoColumns[] = "columns: names the columns the watch looks at";

// The value is 9007199254740991: an id equal to it is taken, one more is refused with
// invalid_argument.
constexpr uint64_t kMaxObjectId = (uint64_t{1} << 53) - 1;
// The count ends up in a uint8_t, so this has to stay at 255 or below, and kWatchManyColumns
// spells the number out.
constexpr uint32_t kMaxWatchColumns = 16;

// Offsets from the family's create op.
constexpr uint8_t kCreate = 0, kDrop = 1, kRename = 2, kList = 3, kInfo = 4;

// The position of a word is its bit in watch_events: inserted 1, entered 2, changed 4, left 8,
// deleted 16. Reordering the list changes what a mask means.
const char* const kWatchEvents[5] = {"inserted", "entered", "changed", "left", "deleted"};

// A word that the next setting's name begins: the word before a ':'.
bool at_setting_name(Parser* p) {
  // Peeks without consuming. Lists inside the settings have no separators or end mark, so in "on:
  // inserted columns: id" this is what stops the events at "columns".
  return p->current.kind == LexTokenKind::word && parser_peek(p).kind == LexTokenKind::colon;
}

// Gathers the words after on: into a bit mask. A repeated word sets the same bit again and is no
// error: "inserted deleted inserted" gives 1 | 16 = 17. A token that is not a word ends the list
// and is left for parse_watch_settings to judge.
bool parse_watch_events(Parser* p, DdlSpec* spec) {
  bool any = false;
  while (p->current.kind == LexTokenKind::word && !at_setting_name(p)) {
    uint8_t bit = 0;
    for (size_t i = 0; i < std::size(kWatchEvents); ++i) {
      if (parser_word_is(p, kWatchEvents[i])) {
        bit = static_cast<uint8_t>(1u << i);
        break;
      }
    }
    if (bit == 0) {
      parser_fail_message(p, ErrorCode::malformed_input, kWatchOn);
      return false;
    }
    spec->watch_events = static_cast<uint8_t>(spec->watch_events | bit);
    any = true;
    parser_advance(p);
  }
  // Reached with no event when the list is empty, as in "on: ]" or "on: columns: id".
  if (!any) {
    parser_fail_message(p, ErrorCode::malformed_input, kWatchOn);
    return false;
  }
  return true;
}

// Keeps the names as one span of the statement text, from the start of the first word to the end
// of the last, plus their count. The names are not copied, so the text must outlive the spec, and
// a name given twice is not looked for here.
bool parse_watch_columns(Parser* p, DdlSpec* spec) {
  uint32_t count = 0;
  const char* first = nullptr;
  uint32_t first_offset = 0;
  uint32_t last_end = 0;
  for (;;) {
    mark_expected(p, Expect::column_name);
    if (p->current.kind != LexTokenKind::word || at_setting_name(p)) break;
    // A reference to the current token, so its text and offsets have to be read before
    // parser_advance replaces it.
    const LexToken& t = p->current;
    // Tested before the word is counted: the 16th name passes and the 17th fails.
    if (count == kMaxWatchColumns) {
      parser_fail_message(p, ErrorCode::malformed_input, kWatchManyColumns);
      return false;
    }
    if (t.length < 1 || static_cast<uint32_t>(t.length) > kMaxDdlName) {
      parser_fail(p, ErrorCode::invalid_identifier);
      return false;
    }
    if (!first) {
      first = t.text;
      first_offset = t.start_offset;
    }
    last_end = t.end_offset;
    ++count;
    parser_advance(p);
  }
  if (count == 0) {
    parser_fail_message(p, ErrorCode::malformed_input, kWatchNoColumns);
    return false;
  }
  // With "id name" at offsets 40 to 47 the length is 47 - 40 = 7, the blank between the names
  // included.
  spec->watch_columns = TextSpan{first, last_end - first_offset};
  spec->watch_column_count = static_cast<uint8_t>(count);
  return true;
}

// Starts on the '[' and ends past the ']'. The settings come in any order, on one line or several,
// each at most once; an empty block is accepted and leaves the spec as it was.
bool parse_watch_settings(Parser* p, DdlSpec* spec) {
  parser_advance(p);
  bool given[3] = {false, false, false};
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    mark_expected(p, Expect::word);
    const LexToken t = p->current;
    if (t.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      return true;
    }
    if (t.kind != LexTokenKind::word) {
      parser_fail_message(p, ErrorCode::malformed_input, kWatchSettings);
      return false;
    }
    // The number is both the index into given and the choice of value parser below.
    int which = parser_word_is(p, "on") ? 0 : parser_word_is(p, "columns") ? 1 : parser_word_is(p, "limit") ? 2 : -1;
    if (which < 0) {
      parser_fail_message(p, ErrorCode::malformed_input, kWatchSettings);
      return false;
    }
    if (given[which]) {
      parser_fail(p, ErrorCode::duplicate_refinement);
      return false;
    }
    given[which] = true;
    parser_advance(p);
    if (!expect_token(p, LexTokenKind::colon)) return false;
    bool ok = true;
    if (which == 0) {
      ok = parse_watch_events(p, spec);
    } else if (which == 1) {
      ok = parse_watch_columns(p, spec);
    } else {
      int64_t limit = 0;
      ok = parse_positive_int(p, &limit);
      // Stored even when the number was refused; the false result then makes parse_watch_statement
      // give up the spec.
      spec->watch_limit = limit;
    }
    if (!ok) return false;
  }
}

}  // namespace

// Reads the bracketed settings of a report or routine. Strings go to settings slots 0 to 2, and
// slot 0 is "kind" for a routine but "title" otherwise, so spec->op must be set and has_settings
// zeroed before the call.
bool parse_body_settings(Parser* p, DdlSpec* spec) {
  bool routine = spec->op == static_cast<uint8_t>(DdlOp::routine_create);
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  bool id_given = false;
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    mark_expected(p, Expect::word);
    const LexToken t = p->current;
    if (t.kind == LexTokenKind::close_bracket) {
      // What is required can be judged only at the ']' because the order is free: a body is needed
      // in both cases, a kind only for a routine. Title, note and id may be absent.
      if (!spec->has_settings[2] || (routine && !spec->has_settings[0])) {
        parser_fail(p, ErrorCode::malformed_input);
        return false;
      }
      parser_advance(p);
      return true;
    }
    if (t.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    int which = -1;  // 0 kind or title, 1 note, 2 body, 3 id
    if (parser_word_is(p, routine ? "kind" : "title")) {
      which = 0;
    } else if (parser_word_is(p, "note")) {
      which = 1;
    } else if (parser_word_is(p, "body")) {
      which = 2;
    } else if (parser_word_is(p, "id")) {
      which = 3;
    } else {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    // The id has no slot in has_settings, so it is tracked by id_given and index 3 is never used
    // on the array.
    if (which == 3 ? id_given : spec->has_settings[which] != 0) {
      parser_fail(p, ErrorCode::duplicate_setword);
      return false;
    }
    parser_advance(p);
    if (!expect_token(p, LexTokenKind::colon)) return false;
    if (which == 3) {
      int64_t id = 0;
      if (!parse_positive_int(p, &id)) return false;
      if (static_cast<uint64_t>(id) > kMaxObjectId) {
        parser_fail(p, ErrorCode::invalid_argument);
        return false;
      }
      spec->object_id = static_cast<uint64_t>(id);
      id_given = true;
      continue;
    }
    mark_expected(p, Expect::string);
    if (p->current.kind != LexTokenKind::string) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    // The literal is read from the current token, hence before the advance, and the slot is marked
    // as given only once the read succeeded.
    if (!read_string_literal(p, &spec->settings[which])) return false;
    spec->has_settings[which] = 1;
    parser_advance(p);
  }
}

// The op is the family's create op plus the form, so each family's ops must follow one another as
// create, drop, rename, list, info; info, for example, is base + 4.
bool parse_body_statement(Parser* p, Statement* st, DdlOp family_op) {
  const uint8_t base = static_cast<uint8_t>(family_op);
  const bool view = family_op == DdlOp::view_create;
  parser_advance(p);
  if (!parse_family_slash(p, false)) return false;
  uint8_t form = 0;
  if (parser_word_is(p, "create")) {
    form = kCreate;
  } else if (parser_word_is(p, "drop")) {
    form = kDrop;
  } else if (parser_word_is(p, "rename")) {
    form = kRename;
  } else if (parser_word_is(p, "info")) {
    form = kInfo;
  } else if (parser_word_is(p, "list")) {
    form = kList;
  } else {
    parser_fail(p, ErrorCode::unknown_refinement);
    return false;
  }
  DdlSpec spec{};
  spec.op = static_cast<uint8_t>(base + form);
  parser_advance(p);
  if (form == kList) return finish_ddl_statement(p, st, &spec, true);
  // The third argument is true for a name being introduced (create, and the second name of rename)
  // and false for the name of an existing object.
  bool ok = read_ddl_name(p, spec.name, form == kCreate, form == kCreate && view ? 1 : -1);
  if (ok && form == kRename) ok = read_ddl_name(p, spec.name2, true, view ? 1 : -1);
  if (ok && form == kCreate) {
    if (view) {
      mark_expected(p, Expect::open_bracket);
      if (p->current.kind != LexTokenKind::open_bracket) {
        parser_fail(p, ErrorCode::malformed_input);
        ok = false;
      } else {
        // Only the extent of the bracketed text is found here; the query inside is not parsed at
        // this point.
        ok = scan_bracket_text(p, &spec.body, ErrorCode::unterminated_block, nullptr, nullptr);
      }
    } else {
      ok = parse_body_settings(p, &spec);
    }
  }
  // Failures after the op is known come through here with ok false instead of returning early, as
  // settings may by then hold owned strings.
  return finish_ddl_statement(p, st, &spec, ok);
}

bool parse_watch_statement(Parser* p, Statement* st) {
  // Taken before the tokens move on, because take_line_note needs the line on which the statement
  // began.
  const uint32_t watch_line = p->current.start_line;
  parser_advance(p);
  if (!parse_family_slash(p, false)) return false;
  DdlSpec spec{};
  if (parser_word_is(p, "list")) {
    spec.op = static_cast<uint8_t>(DdlOp::watch_list);
    parser_advance(p);
    return finish_ddl_statement(p, st, &spec, true);
  }
  if (parser_word_is(p, "create")) {
    spec.op = static_cast<uint8_t>(DdlOp::watch_create);
  } else if (parser_word_is(p, "drop")) {
    spec.op = static_cast<uint8_t>(DdlOp::watch_drop);
    parser_advance(p);
    return finish_ddl_statement(p, st, &spec, read_ddl_name(p, spec.name, false, -1));
  } else {
    parser_fail(p, ErrorCode::unknown_refinement);
    return false;
  }
  parser_advance(p);
  if (!read_ddl_name(p, spec.name, true, -1)) return false;
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_fail_message(p, ErrorCode::malformed_input, kWatchSyntax);
    return false;
  }
  parser_advance(p);
  skip_newlines(p);
  if (!parser_word_is(p, "from")) {
    parser_fail_message(p, ErrorCode::watch_body_invalid, kWatchBody);
    return false;
  }
  parser_advance(p);
  mark_expected(p, Expect::table_name);
  // A system table's name is taken here so that the statement itself refuses
  // it as the table it is, not as a malformed body.
  if (p->current.kind != LexTokenKind::word && p->current.kind != LexTokenKind::system) {
    parser_fail_message(p, ErrorCode::watch_body_invalid, kWatchTable);
    return false;
  }
  // For a watch, name2 holds the watched table; parse_body_statement uses the same field for the
  // new name of a rename.
  if (!copy_ddl_word(p, p->current, spec.name2)) return false;
  parser_advance(p);
  skip_newlines(p);
  // The condition is optional; without it body stays the empty span of the fresh spec.
  if (parser_word_is(p, "where")) {
    parser_advance(p);
    mark_expected(p, Expect::open_bracket);
    if (p->current.kind != LexTokenKind::open_bracket) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    if (!scan_bracket_text(p, &spec.body, ErrorCode::unterminated_block, nullptr, nullptr)) return false;
    skip_newlines(p);
  }
  mark_expected(p, Expect::close_bracket);
  if (p->current.kind != LexTokenKind::close_bracket) {
    // Text that runs out is an unclosed block; another token before the ']' is an invalid body.
    parser_fail_message(p,
                        p->current.kind == LexTokenKind::end ? ErrorCode::unterminated_block
                                                             : ErrorCode::watch_body_invalid,
                        kWatchAfterWhere);
    return false;
  }
  parser_advance(p);
  // No newlines are skipped before this test, so the settings block has to open directly after the
  // ']' of the body.
  if (p->current.kind == LexTokenKind::open_bracket && !parse_watch_settings(p, &spec)) return false;
  take_line_note(p, watch_line, spec.note, kNoteBytes);
  return finish_ddl_statement(p, st, &spec, true);
}

}  // namespace zeq
