// One column definition of a table block: NAME: TYPE, then optionally
// computed [FORMULA], an attribute block and one #tag. The rules that tie
// attributes to types and to the `id` column are applied here, so that the
// schema executor receives only definitions it can build. A computed formula
// stays a span of the statement text; the computed-column code compiles it.
#include <cstring>

#include "lang/parse/parser.h"
#include "lang/parse/statement_parts.h"

namespace zeq {

namespace {

// Parses one column definition and checks it as a whole. parse_column_def drives the work: it
// reads the name and colon, lets parse_column_type settle the type, then tries a computed formula,
// an attribute block and a tag in that fixed order, each of them optional. The helpers write
// straight into the ColumnDef as they read. Only when the text is used up does check_definition
// weigh type, attributes and name against each other, since an attribute stands after the type it
// depends on. A false return means the parse failed, and the ColumnDef may then be half filled.
const char kExpectedColon[] = "expected ':' after column name, e.g. \"amount: number\"";
const char kExpectedType[] =
    "expected column type after column name (e.g. number, bool, text, date, time, datetime, geo-point, blob, link "
    "<table>)";
const char kDatetimeVariant[] = "unknown datetime variant \xE2\x80\x94 use datetime/ms or datetime/ns";
const char kGeoIsGeoPoint[] = "geo is now geo-point (owner, 2026-11-22): `location: geo-point`";
const char kLinkTarget[] = "link requires a target table name, e.g. \"customer link customers\"";
const char kUnknownType[] =
    "unknown column type \xE2\x80\x94 valid types: number, bool, text, date, time, datetime, datetime/ms, "
    "datetime/ns, geo-point, blob, link <table>";
const char kEmptyFormula[] = "computed [ ... ] requires a formula expression";
const char kOneTag[] = "a column may have only one #tag";
const char kTagLength[] = "a column #tag may be at most 16 characters";
const char kFirstId[] =
    "[autoincrement from: N] takes a whole number from 1 to 9007199254740991, e.g. id: number [autoincrement from: "
    "1000]";
const char kMaxLinksInteger[] = "[max-links: N] requires a positive integer, e.g. link customers [max-links: 10]";
const char kMaxLinksRange[] = "[max-links: N] must be between 1 and 65535";
const char kDecimalsTakes[] =
    "[decimals: N] takes the number of places, 0 to 16, or none, e.g. total: number [decimals: 2]";
const char kDecimalsRange[] = "[decimals: N] must be between 0 and 16";
const char kIdType[] =
    "the 'id' column must have type 'number' (storage uses raw int64 for id; other types are not allowed)";
const char kAutoincrementNumber[] = "[autoincrement] is only valid on a number column";
const char kAutoincrementId[] = "[autoincrement] is only valid on the 'id' column";
const char kMaxLinksOnLink[] = "[max-links: N] is only valid on a link column";
const char kDecimalsOnNumber[] = "[decimals: N] is only valid on a number column other than id";
const char kLinkRequired[] =
    "[required] is not applicable to a link column: a link's pairs live in the junction table and 'at least one "
    "pair per row' is not enforced \xE2\x80\x94 drop [required] (use [max-links: N] to cap the count)";
const char kLinkUnique[] =
    "[unique] is not applicable to a link column: a link's pairs live in the junction table and a one-to-one link "
    "is not enforced \xE2\x80\x94 drop [unique] ([max-links: 1] caps a row at one link)";
const char kComputedFlags[] = "a computed column cannot be [required] or [unique]";
const char kComputedAutoincrement[] = "a computed column cannot be [autoincrement]";
const char kComputedId[] = "the 'id' column cannot be computed";
const char kComputedType[] = "a computed column cannot have type link or blob";

// 2^53 - 1 = 9007199254740991, up to which a double holds every whole number exactly. kFirstId
// quotes the figure, so the two change together.
constexpr uint64_t kMaxFirstId = (uint64_t{1} << 53) - 1;
// Counted without the leading '#'. ColumnDef::tag has 17 bytes, this many and a NUL, so raising
// the limit means widening that field too.
constexpr uint32_t kMaxTagBytes = 16;

struct TypeWord {
  const char* word;
  ColumnDefType type;
};
// datetime/ms and datetime/ns have no entry because the slash is a token of its own;
// parse_column_type puts them together from three tokens.
constexpr TypeWord kTypeWords[] = {
    {"number", ColumnDefType::number},       {"bool", ColumnDefType::boolean}, {"text", ColumnDefType::text},
    {"date", ColumnDefType::date},           {"time", ColumnDefType::time},    {"datetime", ColumnDefType::datetime},
    {"geo-point", ColumnDefType::geo_point}, {"blob", ColumnDefType::blob},    {"link", ColumnDefType::link},
};

// Two kinds of failure are kept apart because the max-links and decimals attributes answer them
// differently: not_integer gets a message naming the attribute, overflow gets the bare error code.
enum class IntRead { ok, not_integer, overflow };

// An integer token, '_' separators skipped, that fits a signed 64-bit integer.
IntRead read_integer(const LexToken& t, uint64_t* out) {
  *out = 0;
  if (t.kind != LexTokenKind::int_number) return IntRead::not_integer;
  uint64_t value = 0;
  bool any = false;
  for (int32_t i = 0; i < t.length; ++i) {
    char c = t.text[i];
    if (c == '_') continue;
    if (c < '0' || c > '9') return IntRead::not_integer;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so value * 10 + digit cannot pass INT64_MAX
    // (9223372036854775807). With value 922337203685477580 a digit 7 gives the limit
    // 922337203685477580 and is accepted; a digit 8 lowers the limit to 922337203685477579 and is
    // an overflow.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return IntRead::overflow;
    value = value * 10 + digit;
    any = true;
  }
  // Separators alone make no number. The result is stored only after this point, so *out stays 0
  // on every failure.
  if (!any) return IntRead::not_integer;
  *out = value;
  return IntRead::ok;
}

// Answers false in every case, so a parse step can report and leave in one return statement.
bool fail_here(Parser* p, ErrorCode code, const char* message = nullptr) {
  parser_fail_message(p, code, message);
  return false;
}

bool type_is(const ColumnDef* def, ColumnDefType type) { return def->type == static_cast<uint8_t>(type); }

// The rules between attributes, types and the id column; reported at the
// token after the definition.
bool check_definition(Parser* p, const ColumnDef* def, bool computed) {
  bool is_id = std::strcmp(def->name, "id") == 0;
  bool is_number = type_is(def, ColumnDefType::number);
  bool is_link = type_is(def, ColumnDefType::link);
  // This test comes first, so the later ones may take it that `id` is a number column. `id: text
  // [autoincrement]` is therefore reported as a wrong id type, not as a misplaced attribute.
  if (is_id && !is_number) return fail_here(p, ErrorCode::id_type, kIdType);
  if (def->autoincrement && !is_number) return fail_here(p, ErrorCode::type_conflict, kAutoincrementNumber);
  // Past this line autoincrement implies the `id` column: `amount: number [autoincrement]` passes
  // the number test above and stops here.
  if (def->autoincrement && !is_id) return fail_here(p, ErrorCode::type_conflict, kAutoincrementId);
  // Zero stands for "not given"; it cannot come from the text, because the attribute parser
  // refuses max-links below 1.
  if (def->max_links != 0 && !is_link) return fail_here(p, ErrorCode::type_conflict, kMaxLinksOnLink);
  // Both fields are needed to tell whether the attribute was given: [decimals: 0] is stored as 1,
  // while [decimals: none] leaves decimals at 0 and sets decimals_none.
  bool decimals = def->decimals != 0 || def->decimals_none != 0;
  if (decimals && (!is_number || is_id)) return fail_here(p, ErrorCode::type_conflict, kDecimalsOnNumber);
  if (!decimals && is_link && (def->flags & kColumnRequired)) {
    return fail_here(p, ErrorCode::link_required, kLinkRequired);
  }
  if (!decimals && is_link && (def->flags & kColumnUnique)) return fail_here(p, ErrorCode::unique_type, kLinkUnique);
  if (computed) {
    if (def->flags & (kColumnRequired | kColumnUnique)) return fail_here(p, ErrorCode::type_conflict, kComputedFlags);
    // Tested before is_id: a computed `id` with [autoincrement] gets this message, and a plain
    // computed `id` gets the next one.
    if (def->autoincrement) return fail_here(p, ErrorCode::type_conflict, kComputedAutoincrement);
    if (is_id) return fail_here(p, ErrorCode::type_conflict, kComputedId);
    if (is_link || type_is(def, ColumnDefType::blob)) return fail_here(p, ErrorCode::type_conflict, kComputedType);
  }
  return true;
}

}  // namespace

// Reads the type word and whatever belongs to it, and leaves the parser on the token after the
// type. link_table is written for a link column and left untouched for the other types.
bool parse_column_type(Parser* p, uint8_t* type, char* link_table) {
  mark_expected(p, Expect::word);
  const LexToken t = p->current;
  if (t.kind != LexTokenKind::word) return fail_here(p, ErrorCode::malformed_input, kExpectedType);
  const TypeWord* found = nullptr;
  for (const TypeWord& w : kTypeWords) {
    if (token_word_is(t, w.word)) {
      found = &w;
      break;
    }
  }
  if (!found) {
    // The word `geo` is answered with the name that replaced it; other unknown words get the whole
    // list of valid types.
    if (token_word_is_quiet(t, "geo", false)) return fail_here(p, ErrorCode::unknown_column_type, kGeoIsGeoPoint);
    return fail_here(p, ErrorCode::unknown_column_type, kUnknownType);
  }
  *type = static_cast<uint8_t>(found->type);
  parser_advance(p);
  switch (found->type) {
    case ColumnDefType::text:
      // A slash after `text` is caught here with its own error code, so that it isn't left over as
      // an unexplained token after the type.
      if (p->current.kind == LexTokenKind::slash) return fail_here(p, ErrorCode::text_no_subtype);
      return true;
    case ColumnDefType::datetime:
      // Plain `datetime` is already stored in *type at this point; a slash commits the parser to
      // ms or ns, which then overwrites it.
      if (p->current.kind != LexTokenKind::slash) return true;
      parser_advance(p);
      if (parser_word_is(p, "ms")) {
        *type = static_cast<uint8_t>(ColumnDefType::datetime_ms);
      } else if (parser_word_is(p, "ns")) {
        *type = static_cast<uint8_t>(ColumnDefType::datetime_ns);
      } else {
        return fail_here(p, ErrorCode::malformed_input, kDatetimeVariant);
      }
      parser_advance(p);
      return true;
    case ColumnDefType::link:
      mark_expected(p, Expect::table_name);
      if (p->current.kind != LexTokenKind::word) return fail_here(p, ErrorCode::malformed_input, kLinkTarget);
      if (!copy_ddl_word(p, p->current, link_table)) return false;
      parser_advance(p);
      return true;
    default: return true;
  }
}

// Expects the parser on the opening bracket. The formula is kept as a span into the statement
// text, so that text must outlive the definition.
bool parse_computed_formula(Parser* p, ColumnDef* def) {
  return scan_bracket_text(p, &def->formula, ErrorCode::incomplete_input, nullptr, kEmptyFormula);
}

// Expects the parser on '[' and consumes up to and including the matching ']'. Attributes follow
// each other without commas, as in [required max-links: 10], and newlines may stand between them;
// an empty block is accepted. Outputs of attributes that do not occur stay as they came in. When
// max-links or decimals is repeated, the last one counts.
bool parse_column_attributes(Parser* p, uint8_t* flags, uint8_t* autoincrement, uint16_t* max_links, uint8_t* decimals,
                             uint8_t* decimals_none, uint64_t* first_id) {
  parser_advance(p);
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      return true;
    }
    uint64_t value = 0;
    if (parser_word_is(p, "required")) {
      *flags = static_cast<uint8_t>(*flags | kColumnRequired);
      parser_advance(p);
    } else if (parser_word_is(p, "unique")) {
      *flags = static_cast<uint8_t>(*flags | kColumnUnique);
      parser_advance(p);
    } else if (parser_word_is(p, "autoincrement")) {
      *autoincrement = 1;
      parser_advance(p);
      if (parser_word_is(p, "from")) {
        parser_advance(p);
        if (!expect_token(p, LexTokenKind::colon)) return false;
        mark_expected(p, Expect::number);
        // Not a number, too large for int64 and out of range all share one message. 1_000 is read
        // as 1000; 0 is refused. Without `from`, first_id is not written at all.
        if (read_integer(p->current, &value) != IntRead::ok || value < 1 || value > kMaxFirstId) {
          return fail_here(p, ErrorCode::invalid_value, kFirstId);
        }
        *first_id = value;
        parser_advance(p);
      }
    } else if (parser_word_is(p, "max-links")) {
      parser_advance(p);
      if (!expect_token(p, LexTokenKind::colon)) return false;
      mark_expected(p, Expect::number);
      IntRead read = read_integer(p->current, &value);
      if (read == IntRead::not_integer) return fail_here(p, ErrorCode::malformed_input, kMaxLinksInteger);
      if (read == IntRead::overflow) return fail_here(p, ErrorCode::malformed_input);
      // The upper bound is what uint16_t can hold, so the cast below loses nothing.
      if (value < 1 || value > 65535) return fail_here(p, ErrorCode::malformed_input, kMaxLinksRange);
      *max_links = static_cast<uint16_t>(value);
      parser_advance(p);
    } else if (parser_word_is(p, "decimals")) {
      parser_advance(p);
      if (!expect_token(p, LexTokenKind::colon)) return false;
      mark_expected(p, Expect::number);
      // Each branch sets both fields, so a repeated attribute leaves no trace of the earlier one:
      // [decimals: 2 decimals: none] ends as decimals 0, decimals_none 1. The number is stored
      // plus one, which keeps 0 free for "not given": 2 is stored as 3, and the largest, 16, as
      // 17.
      if (parser_word_is(p, "none")) {
        *decimals = 0;
        *decimals_none = 1;
      } else {
        IntRead read = read_integer(p->current, &value);
        if (read == IntRead::not_integer) return fail_here(p, ErrorCode::malformed_input, kDecimalsTakes);
        if (read == IntRead::overflow) return fail_here(p, ErrorCode::malformed_input);
        if (value > 16) return fail_here(p, ErrorCode::malformed_input, kDecimalsRange);
        *decimals = static_cast<uint8_t>(value + 1);
        *decimals_none = 0;
      }
      parser_advance(p);
    } else {
      // A comma between attributes ends up here too, like any unknown word.
      parser_syntax_error(p);
      return false;
    }
  }
}

bool parse_column_tag(Parser* p, char* tag) {
  const LexToken& t = p->current;
  // The token length counts the '#': `#vip` has length 4 and gives n = 3. A bare '#' gives 0 and
  // is refused.
  uint32_t n = t.length > 1 ? static_cast<uint32_t>(t.length - 1) : 0;
  if (n < 1 || n > kMaxTagBytes) return fail_here(p, ErrorCode::invalid_identifier, kTagLength);
  // Clearing all 17 bytes first supplies the NUL, even for a tag of the full 16 bytes.
  std::memset(tag, 0, kMaxTagBytes + 1);
  std::memcpy(tag, t.text + 1, n);
  parser_advance(p);
  return true;
}

// def has to come in zeroed: parts missing from the text are not written, and check_definition
// reads 0 as "not given". For `total: number computed [a * b] [decimals: 2] #money` the type
// becomes number, formula spans the bracket text, decimals becomes 3 and tag "money".
bool parse_column_def(Parser* p, ColumnDef* def) {
  mark_expected(p, Expect::word);
  // A copy, because p->current changes with every advance while the start line of the name is
  // still needed for the note at the end.
  const LexToken name = p->current;
  if (name.kind != LexTokenKind::word) return fail_here(p, ErrorCode::malformed_input);
  if (!token_is_cursor_word(name) && is_reserved_word(name)) return fail_here(p, ErrorCode::reserved_name);
  if (!copy_ddl_word(p, name, def->name)) return false;
  parser_advance(p);
  if (p->current.kind != LexTokenKind::colon) return fail_here(p, ErrorCode::malformed_input, kExpectedColon);
  parser_advance(p);
  if (!parse_column_type(p, &def->type, def->link_table)) return false;
  bool computed = false;
  // The word counts as the start of a formula only with '[' right behind it, hence the peek.
  // Otherwise it stays unconsumed as the current token.
  if (parser_word_is(p, "computed") && parser_peek(p).kind == LexTokenKind::open_bracket) {
    parser_advance(p);
    if (!parse_computed_formula(p, def)) return false;
    computed = true;
  }
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind == LexTokenKind::open_bracket &&
      !parse_column_attributes(p, &def->flags, &def->autoincrement, &def->max_links, &def->decimals,
                               &def->decimals_none, &def->autoincrement_from)) {
    return false;
  }
  if (p->current.kind == LexTokenKind::hashtag) {
    if (!parse_column_tag(p, def->tag)) return false;
    if (p->current.kind == LexTokenKind::hashtag) return fail_here(p, ErrorCode::malformed_input, kOneTag);
  }
  // Runs before the note is taken, so a definition that breaks a rule never gets one.
  if (!check_definition(p, def, computed)) return false;
  if (take_line_note(p, name.start_line, def->note, kNoteBytes)) def->has_note = 1;
  return true;
}

}  // namespace zeq
