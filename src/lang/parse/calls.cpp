// Calls: the call word, its refinement and bracket, and the built-in
// functions in the forms the built-in table gives them; the readers of like,
// the finance functions, is-duplicate and key blocks.
#include <cstring>
#include <string_view>

#include "core/builtin_table.h"
#include "core/expr_builders.h"
#include "core/text_fold.h"
#include "lang/parse/literals.h"
#include "lang/parse/parser.h"

namespace zeq {

// cast_target spells out the same five names. A name added only here would pass is_cast_name, yet
// cast_target would return 0 for it and no cast node would be built.
const char* const kCastNames[kCastNameCount] = {"to-string", "to-number", "to-bool", "to-date", "to-datetime"};

namespace {

const char kStartOfPeriod[] = "start-of needs its period: start-of/week, start-of/month or start-of/year";
const char kDayOfWeek[] = "day-of/week is the day of the week (1 = Monday); day-of alone the day of the month";
const char kWindowK[] = "the window size K must be a positive integer literal, e.g. moving-avg(x, 3)";
const char kLikeArguments[] =
    "like takes a text, a pattern and, when typos are allowed, typos: N — like(name, \"Vor%\", typos: 1)";
const char kLikePattern[] = "the pattern of like is a text written in the query, in quotes: like(name, \"Vor%\")";
const char kLikeLength[] = "a like pattern holds at most 255 letters";
const char kLikeTypos[] = "typos: takes a whole number from 0 to 3";
const char kBalanceFields[] = "balance takes named fields, in any order: amount:, rate:, periods: and after:";
const char kFinanceFields[] = "compound and payment take named fields, in any order: amount:, rate: and periods:";
const char kFieldTwice[] = "a field is given twice";
// Indexed like kFields in parse_finance_call; both arrays must keep the same order.
const char* const kFieldMissing[4] = {"the field amount: is missing", "the field rate: is missing",
                                      "the field periods: is missing", "the field after: is missing"};
const char kExactColumn[] = "exact(…) takes a column: exact(sku), exact(t.sku)";
const char kExactOneColumn[] = "exact(…) takes one column: exact(sku)";

// Matches the three argument slots of new_call_node_ex. parse_builtin_call fills an array of this
// size up to form->arguments, so no form in the built-in table may ask for more.
constexpr int32_t kMaxCallArguments = 3;
constexpr uint32_t kMaxDuplicateKeys = 32;
constexpr size_t kMaxLikeLetters = 255;

// The built-in a call word names, when the parser reads it as a call.
const BuiltinRow* written_builtin(const LexToken& word) {
  if (word.length <= 0 || word.text == nullptr) return nullptr;
  const BuiltinRow* row = find_builtin_named(std::string_view(word.text, static_cast<size_t>(word.length)));
  // Internal rows are treated as if the name were unknown, so in parse_call such a word ends up at
  // parse_check_call like any other name.
  return row && row->spelling != BuiltinSpelling::internal ? row : nullptr;
}

bool is_condition_call(const LexToken& word) { return token_text_is(word, "contains") || token_text_is(word, "like"); }

// Returns the ValueKind to convert to, or 0 when the word isn't a cast. This relies on none of the
// five kinds having the value 0.
uint8_t cast_target(const LexToken& word) {
  if (token_text_is(word, "to-string")) return static_cast<uint8_t>(ValueKind::text);
  if (token_text_is(word, "to-number")) return static_cast<uint8_t>(ValueKind::number);
  if (token_text_is(word, "to-bool")) return static_cast<uint8_t>(ValueKind::boolean);
  if (token_text_is(word, "to-date")) return static_cast<uint8_t>(ValueKind::date);
  if (token_text_is(word, "to-datetime")) return static_cast<uint8_t>(ValueKind::datetime);
  return 0;
}

void free_trees(ExprNode** trees, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    free_expr_tree(trees[i]);
    // Cleared so that a later pass over the same array finds nothing left to free.
    trees[i] = nullptr;
  }
}

// Exactly `arguments` arguments and the ')'; 12108 at the word otherwise.
bool read_exact_arguments(Parser* p, const LexToken& word, ExprNode** args, int32_t arguments) {
  // The wanted number is also the maximum, so contains(a, b, c) is already refused inside
  // parse_call_arguments, which reports and frees by itself. What remains for the test below is
  // too few: contains(a) returns 1 instead of 2.
  int32_t count = parse_call_arguments(p, word, args, arguments);
  if (count < 0) return false;
  if (count != arguments) {
    free_trees(args, static_cast<uint32_t>(count));
    parser_fail_at(p, ErrorCode::arity_mismatch, word);
    return false;
  }
  return true;
}

ExprNode* column_of_words(Parser* p, const LexToken& first, bool qualified, const LexToken& second) {
  return qualified ? make_qualified_column_ref(p, first, second) : make_column_ref(p, first);
}

}  // namespace

// Tells whether the word starts a built-in call. When the word is the one at the cursor, it
// reports the names that could stand there instead and answers false.
bool is_builtin_function_name(const LexToken& t) {
  if (t.kind != LexTokenKind::word) return false;
  if (token_is_cursor_word(t)) {
    // The refused names come last, after the condition calls.
    for (int refused = 0; refused < 2; ++refused) {
      // Goes through the offered rows twice: the first pass reports the rows that aren't refused,
      // the second the refused ones, each in the order of kBuiltinsOffered.
      for (uint16_t i = 0; i < kBuiltinsOffered.count; ++i) {
        const BuiltinRow& row = kBuiltinTable[kBuiltinsOffered.ids[i]];
        if ((row.spelling == BuiltinSpelling::refused) == (refused == 1)) report_keyword(row.name);
      }
      if (refused == 0) {
        report_keyword("contains");
        report_keyword("like");
      }
    }
    return false;
  }
  return written_builtin(t) != nullptr || is_condition_call(t);
}

bool is_cast_name(const LexToken& t) {
  return t.kind == LexTokenKind::word && token_word_in(t, kCastNames, kCastNameCount);
}

// Expects the call word as the current token. It reads the word, an optional /refinement and the
// opening bracket, then hands over to the reader for that word, which starts just after the
// bracket and has to read the closing one itself.
ExprNode* parse_call(Parser* p) {
  // Arguments come back here through parse_expression, so nested calls recurse. The guard counts
  // the levels and ends the parse when it isn't ok.
  LevelGuard level(p);
  if (!level.ok()) return nullptr;
  // A copy, because parser_advance replaces p->current while the word is still needed for the
  // choice of reader and for error positions.
  LexToken w = p->current;
  parser_advance(p);
  mark_expected(p, Expect::slash);
  bool refined = false;
  LexToken r{};
  if (p->current.kind == LexTokenKind::slash) {
    parser_advance(p);
    mark_expected(p, Expect::word);
    if (p->current.kind != LexTokenKind::word) {
      parser_syntax_error(p);
      return nullptr;
    }
    // The refinement is only recorded here; whether it suits the word is decided by the reader.
    // Without one, r stays zeroed and refined is false, so test refined before using r.
    r = p->current;
    refined = true;
    // The cursor stands on the refinement, so the ones that fit the call word are reported.
    // Parsing then goes on as usual.
    if (token_is_cursor_word(r)) {
      if (token_text_is(w, "choose")) {
        report_keyword("true");
        report_keyword("positive");
      } else if (token_text_is(w, "replace")) {
        report_keyword("all");
      } else if (token_text_is(w, "round")) {
        report_keyword("to");
      }
    }
    parser_advance(p);
  }
  // These two take their contents in square brackets; the other calls need a round one.
  bool block = token_text_is(w, "choose") || token_text_is(w, "join");
  if (block) {
    mark_expected(p, Expect::open_bracket);
    if (p->current.kind != LexTokenKind::open_bracket) {
      parser_syntax_error(p);
      return nullptr;
    }
    parser_advance(p);
    return token_text_is(w, "choose") ? parse_choose(p, w, refined, r) : parse_join(p, w, refined);
  }
  mark_expected(p, Expect::open_paren);
  if (p->current.kind != LexTokenKind::open_paren) {
    parser_syntax_error(p);
    return nullptr;
  }
  parser_advance(p);
  // Words with a reader of their own are tested before the table is consulted, so a row of the
  // same name would not change how they are read.
  if (token_text_is(w, "either")) return parse_either(p, w, refined);
  if (token_text_is(w, "prev")) return parse_neighbour_call(p, w, refined, 0);
  if (token_text_is(w, "next")) return parse_neighbour_call(p, w, refined, 1);
  if (token_text_is(w, "is-duplicate")) return parse_is_duplicate(p, w, refined);
  const BuiltinRow* builtin = written_builtin(w);
  if (builtin && builtin->spelling == BuiltinSpelling::window) {
    // Window functions share one reader, which learns from the last argument whether the table
    // allows this function any arguments.
    return parse_window_call(p, w, refined, static_cast<uint16_t>(builtin->id), builtin->max_arguments > 0);
  }
  if (token_text_is(w, "now")) return parse_runtime_value_call(p, w, refined, 0);
  if (token_text_is(w, "today")) return parse_runtime_value_call(p, w, refined, 1);
  if (token_text_is(w, "yesterday")) return parse_runtime_value_call(p, w, refined, 2);
  // Refused names come this way too, and parse_builtin_call reports them as unsupported. Only a
  // word that is neither in the table, nor a condition call, nor a cast goes on to
  // parse_check_call.
  if (builtin || is_condition_call(w) || cast_target(w) != 0) return parse_builtin_call(p, w, refined, r);
  return parse_check_call(p, w, refined);
}

// Starts after the '(' and reads through the ')'. Returns the number of arguments, which the
// caller then owns, or -1 when the ones read so far have been freed. An empty list gives 0.
int32_t parse_call_arguments(Parser* p, const LexToken& word, ExprNode** args, int32_t maximum) {
  mark_expected(p, Expect::close_paren);
  if (p->current.kind == LexTokenKind::close_paren) {
    parser_advance(p);
    return 0;
  }
  int32_t count = 0;
  for (;;) {
    // Tested before the next argument is parsed, so args is never written past maximum. With a
    // maximum of 2, the comma after the second argument leads back here and the call is refused at
    // its word.
    if (count == maximum) {
      free_trees(args, static_cast<uint32_t>(count));
      parser_fail_at(p, ErrorCode::arity_mismatch, word);
      return -1;
    }
    ExprNode* arg = parse_expression(p);
    if (!arg) {
      free_trees(args, static_cast<uint32_t>(count));
      return -1;
    }
    args[count++] = arg;
    if (p->current.kind != LexTokenKind::comma) break;
    parser_advance(p);
  }
  mark_expected(p, Expect::close_paren);
  if (p->current.kind != LexTokenKind::close_paren) {
    free_trees(args, static_cast<uint32_t>(count));
    parser_syntax_error(p);
    return -1;
  }
  parser_advance(p);
  return count;
}

ExprNode* parse_builtin_call(Parser* p, const LexToken& f, bool refined, const LexToken& r) {
  const BuiltinRow* spec = written_builtin(f);
  // Comes first, so a refused name gets this error whatever refinement or arguments follow it.
  if (spec && spec->spelling == BuiltinSpelling::refused) {
    parser_fail_at(p, ErrorCode::unsupported, f);
    return nullptr;
  }
  const bool fields = spec && spec->spelling == BuiltinSpelling::fields;
  // Casts, contains, like and the calls with named fields have no refined form, so a refinement is
  // refused at its own position before an argument is read.
  bool plain_only = cast_target(f) != 0 || is_condition_call(f) || fields;
  if (plain_only && refined) {
    parser_fail_at(p, ErrorCode::unknown_refinement, r);
    return nullptr;
  }
  // Casts are recognised by name and become a cast node with the target kind, not a call node.
  if (uint8_t target = cast_target(f); target != 0) {
    ExprNode* args[1] = {nullptr};
    if (!read_exact_arguments(p, f, args, 1)) return nullptr;
    ExprNode* cast = new_expr_node(NodeKind::cast);
    if (!cast) {
      free_expr_tree(args[0]);
      parser_fail_at(p, ErrorCode::out_of_memory, f);
      return nullptr;
    }
    cast->left = args[0];
    cast->cast_kind = target;
    return cast;
  }
  if (token_text_is(f, "like")) return parse_like_call(p, f);
  if (fields) return parse_finance_call(p, f);
  if (token_text_is(f, "contains")) {
    ExprNode* args[2] = {nullptr, nullptr};
    if (!read_exact_arguments(p, f, args, 2)) return nullptr;
    ExprNode* node = new_contains_node(args[0], args[1]);
    if (!node) {
      free_trees(args, 2);
      parser_fail_at(p, ErrorCode::out_of_memory, f);
    }
    return node;
  }
  if (!spec || spec->spelling != BuiltinSpelling::call) {
    parser_fail_at(p, ErrorCode::unknown_function, f);
    return nullptr;
  }
  const BuiltinForm* form = nullptr;
  // The list of forms ends at the first one with 0 arguments. For day-of/week(d), only a form
  // whose refinement is week fits; for day-of(d), only one whose refinement is null. The form
  // found then fixes the exact number of arguments.
  for (const BuiltinForm& candidate : spec->forms) {
    if (candidate.arguments == 0) break;
    bool matches = refined ? candidate.refinement && token_text_is(r, candidate.refinement)
                           : candidate.refinement == nullptr;
    if (matches) {
      form = &candidate;
      break;
    }
  }
  if (!form) {
    if (!refined) {  // only start-of needs a refinement
      parser_fail_at(p, ErrorCode::missing_refinement, f, kStartOfPeriod);
    } else if (spec->id == BuiltinFunction::day_of) {
      parser_fail_at(p, ErrorCode::unknown_refinement, r, kDayOfWeek);
    } else {
      parser_fail_at(p, ErrorCode::unknown_refinement, r);
    }
    return nullptr;
  }
  ExprNode* args[kMaxCallArguments] = {nullptr, nullptr, nullptr};
  if (!read_exact_arguments(p, f, args, form->arguments)) return nullptr;
  // The window size has to be known from the query text, so the second argument must be an integer
  // literal of at least 1: moving-avg(x, 3) passes, while 0 or n + 1 is refused. The forms of
  // these two functions must take two arguments, because args[1] is read without a null test.
  if (spec->id == BuiltinFunction::moving_avg || spec->id == BuiltinFunction::moving_sum) {
    const ExprNode* k = args[1];
    if (k->kind != NodeKind::literal || k->value.kind != ValueKind::row_id || k->value.payload < 1) {
      // Covers all three slots; the ones not filled are still null from the initialisation.
      free_trees(args, kMaxCallArguments);
      parser_fail_at(p, ErrorCode::window_k_not_literal, f, kWindowK);
      return nullptr;
    }
  }
  // The refinement word itself isn't stored. It reaches the node only through form->flags.
  ExprNode* node = new_call_node_ex(static_cast<uint16_t>(spec->id), args[0], args[1], args[2], form->flags);
  if (!node) {
    free_trees(args, kMaxCallArguments);
    parser_fail_at(p, ErrorCode::out_of_memory, f);
  }
  return node;
}

// Reads from just after the '('. Once the subject is parsed, failures only clear ok and run on to
// the end, where subject and pattern are released in one place.
ExprNode* parse_like_call(Parser* p, const LexToken& word) {
  ExprNode* subject = parse_expression(p);
  if (!subject) return nullptr;
  ExprNode* pattern = nullptr;
  uint32_t typos = 0;
  bool ok = true;
  if (p->current.kind != LexTokenKind::comma) {
    parser_fail_at(p, ErrorCode::arity_mismatch, word, kLikeArguments);
    ok = false;
  }
  if (ok) {
    parser_advance(p);
    mark_expected(p, Expect::string);
    // The token is checked before parsing, so a column in this position gets the message about
    // patterns. It is also kept for the later errors, since p->current has moved on by then.
    LexToken q = p->current;
    if (q.kind != LexTokenKind::string) {
      parser_fail_message(p, ErrorCode::malformed_input, kLikePattern);
      ok = false;
    } else if (!(pattern = parse_expression(p))) {
      // An expression may begin with a quoted text and still be more than that text, so the parsed
      // result must be a text literal as well.
      ok = false;
    } else if (pattern->kind != NodeKind::literal || pattern->value.kind != ValueKind::text) {
      parser_fail_at(p, ErrorCode::malformed_input, q, kLikePattern);
      ok = false;
    } else {
      size_t length = static_cast<size_t>(pattern->value.payload);
      const char* text = value_bytes(pattern->value);
      size_t letters = 0;
      // Counts decoding steps, not bytes, and gives up one past the limit, so a long text isn't
      // decoded to its end. A pattern of 255 letters leaves the loop with 255 and passes; one of
      // 256 leaves with 256 and is refused.
      for (size_t at = 0; at < length && letters <= kMaxLikeLetters; ++letters) like_decode_char(length, text, &at);
      if (letters > kMaxLikeLetters) {
        parser_fail_at(p, ErrorCode::malformed_input, q, kLikeLength);
        ok = false;
      }
    }
  }
  if (ok && p->current.kind == LexTokenKind::comma) {
    parser_advance(p);
    if (!parser_word_is(p, "typos")) {
      parser_fail_message(p, ErrorCode::malformed_input, kLikeArguments);
      ok = false;
    } else {
      parser_advance(p);
      ok = expect_token(p, LexTokenKind::colon);
      if (ok) {
        mark_expected(p, Expect::number);
        int64_t n = -1;
        // A reference to the current token, so its text has to be read before the parser_advance
        // below. The number must be a plain integer token: typos: 2 is accepted, typos: 4 is not.
        const LexToken& t = p->current;
        if (t.kind != LexTokenKind::int_number ||
            !parse_digit_run(t.text, static_cast<size_t>(t.length), &n, nullptr) || n > 3) {
          parser_fail_message(p, ErrorCode::malformed_input, kLikeTypos);
          ok = false;
        } else {
          typos = static_cast<uint32_t>(n);
          parser_advance(p);
        }
      }
    }
  }
  // With no typos: part, the count stays 0 and the ')' must follow the pattern directly.
  if (ok) ok = expect_token(p, LexTokenKind::close_paren);
  ExprNode* node = ok ? new_like_node(subject, pattern, typos) : nullptr;
  if (!node) {
    free_expr_tree(subject);
    free_expr_tree(pattern);
    // When ok is false an error has already been stored, so only a failed allocation is reported
    // here.
    if (ok) parser_fail_at(p, ErrorCode::out_of_memory, word);
  }
  return node;
}

void free_finance_fields(ExprNode* fields[4]) { free_trees(fields, 4); }

// Reads name: value pairs in any order and files each value under its index in kFields. For
// compound(rate: r, amount: a, periods: n) the values go to slots 1, 0 and 2, and the node
// receives them as amount, rate, periods.
ExprNode* parse_finance_call(Parser* p, const LexToken& word) {
  static const char* const kFields[4] = {"amount", "rate", "periods", "after"};
  const BuiltinRow* row = written_builtin(word);
  if (!row || row->spelling != BuiltinSpelling::fields) {
    parser_fail_at(p, ErrorCode::unknown_function, word);
    return nullptr;
  }
  bool balance = row->id == BuiltinFunction::balance;
  // Limits the names accepted as well as the fields required: in a function with three arguments,
  // after: isn't recognised. The table may not give more than 4 here, the size of the arrays.
  uint32_t wanted = row->max_arguments;
  uint16_t id = static_cast<uint16_t>(row->id);
  ExprNode* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  for (;;) {
    int32_t field = -1;
    if (p->current.kind == LexTokenKind::word) {
      for (uint32_t i = 0; i < wanted; ++i) {
        if (parser_word_is(p, kFields[i])) {
          field = static_cast<int32_t>(i);
          break;
        }
      }
    }
    // Also reached for an empty list and after a trailing comma, because a field name is required
    // at the start of each round.
    if (field < 0) {
      parser_fail_message(p, ErrorCode::malformed_input, balance ? kBalanceFields : kFinanceFields);
      free_finance_fields(fields);
      return nullptr;
    }
    // Checked before the value is parsed, since storing a second tree in the slot would lose the
    // first.
    if (fields[field]) {
      parser_fail_message(p, ErrorCode::malformed_input, kFieldTwice);
      free_finance_fields(fields);
      return nullptr;
    }
    parser_advance(p);
    if (p->current.kind != LexTokenKind::colon) {
      parser_syntax_error(p);
      free_finance_fields(fields);
      return nullptr;
    }
    parser_advance(p);
    fields[field] = parse_expression(p);
    if (!fields[field]) {
      free_finance_fields(fields);
      return nullptr;
    }
    if (p->current.kind == LexTokenKind::comma) {
      parser_advance(p);
      continue;
    }
    if (p->current.kind == LexTokenKind::close_paren) break;
    parser_syntax_error(p);
    free_finance_fields(fields);
    return nullptr;
  }
  parser_advance(p);
  // Reports the first missing field in the order of kFields, at the call word, because the absent
  // field has no position of its own.
  for (uint32_t i = 0; i < wanted; ++i) {
    if (!fields[i]) {
      parser_fail_at(p, ErrorCode::malformed_input, word, kFieldMissing[i]);
      free_finance_fields(fields);
      return nullptr;
    }
  }
  ExprNode* node = new_call_node_list(id, wanted, fields);
  if (!node) {
    free_finance_fields(fields);
    parser_fail_at(p, ErrorCode::out_of_memory, word);
  }
  return node;
}

// Reads is-duplicate([key ...]) from after the '(': parse_key_block handles the square brackets
// and what is inside, and the ')' is checked here.
ExprNode* parse_is_duplicate(Parser* p, const LexToken& word, bool refined) {
  if (refined) {
    parser_fail_at(p, ErrorCode::duplicate_refinement, word);
    return nullptr;
  }
  ExprNode* keys[kMaxDuplicateKeys];
  uint32_t count = 0;
  if (!parse_key_block(p, keys, kMaxDuplicateKeys, &count)) return nullptr;
  mark_expected(p, Expect::close_paren);
  if (p->current.kind != LexTokenKind::close_paren) {
    free_trees(keys, count);
    parser_syntax_error(p);
    return nullptr;
  }
  parser_advance(p);
  ExprNode* node = new_expr_node(NodeKind::is_duplicate);
  // The number of keys the node has taken over. If the second of three can't be added, added is 1:
  // keys[1] and keys[2] are freed from the array, and keys[0] goes with the node.
  uint32_t added = 0;
  while (node && added < count && node_add_arg(node, keys[added])) ++added;
  if (!node || added < count) {
    free_trees(keys + added, count - added);
    free_expr_tree(node);
    parser_fail_at(p, ErrorCode::out_of_memory, word);
    return nullptr;
  }
  return node;
}

// Reads [key key ...], with keys separated by space or line breaks and no commas. On true there is
// at least one key and the caller owns them; on false *count is 0 and nothing is left to free.
bool parse_key_block(Parser* p, ExprNode** keys, uint32_t maximum, uint32_t* count) {
  *count = 0;
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  skip_newlines(p);
  mark_expected(p, Expect::close_bracket);
  // Only an empty block is caught here. Inside the loop a ']' ends the list normally, as at least
  // one key has been read by then.
  if (p->current.kind == LexTokenKind::close_bracket) {
    parser_fail(p, ErrorCode::empty_required_block);
    return false;
  }
  for (;;) {
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      return true;
    }
    ExprNode* key = nullptr;
    // Comes after the test for ']', so a block with exactly maximum keys is accepted. With a
    // maximum of 32, the 33rd key raises the error.
    if (*count == maximum) {
      parser_fail(p, ErrorCode::too_many_conditions);
    } else {
      mark_expected(p, Expect::word);
      if (p->current.kind != LexTokenKind::word) {
        parser_syntax_error(p);
      } else {
        LexToken w = p->current;
        parser_advance(p);
        // exact is special only when a '(' follows; otherwise it is read as an ordinary column
        // name.
        if (token_word_is(w, "exact") && p->current.kind == LexTokenKind::open_paren) {
          key = parse_exact_key(p, w, nullptr);
        } else if (p->current.kind == LexTokenKind::dot) {
          parser_advance(p);
          if (p->current.kind != LexTokenKind::word) {
            parser_syntax_error(p);
          } else {
            LexToken a = p->current;
            parser_advance(p);
            // One qualifier is the limit: t.sku is a key, a.b.c stops at the second dot.
            if (p->current.kind == LexTokenKind::dot) {
              parser_syntax_error(p);
            } else {
              key = column_of_words(p, w, true, a);
            }
          }
        } else {
          key = make_column_ref(p, w);
        }
      }
    }
    // The failing branches above leave key null, so the keys collected earlier are released once,
    // here.
    if (!key) {
      free_trees(keys, *count);
      *count = 0;
      return false;
    }
    keys[(*count)++] = key;
    skip_newlines(p);
  }
}

// Expects the '(' as the current token, with exact already read. If name isn't null, it receives
// the column's name and a NUL, so the buffer needs room for name_length + 1 bytes.
ExprNode* parse_exact_key(Parser* p, const LexToken& exact_word, char* name) {
  parser_advance(p);  // (
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail_message(p, ErrorCode::malformed_input, kExactColumn);
    return nullptr;
  }
  LexToken k = p->current;
  LexToken a{};
  bool qualified = false;
  parser_advance(p);
  if (p->current.kind == LexTokenKind::dot) {
    parser_advance(p);
    if (p->current.kind != LexTokenKind::word) {
      parser_syntax_error(p);
      return nullptr;
    }
    a = p->current;
    qualified = true;
    parser_advance(p);
  }
  ExprNode* column = column_of_words(p, k, qualified, a);
  if (!column) return nullptr;
  mark_expected(p, Expect::close_paren);
  // exact(a, b) stops here at the comma, as does an expression such as exact(a + 1): after the
  // column only ')' is allowed.
  if (p->current.kind != LexTokenKind::close_paren) {
    free_expr_tree(column);
    parser_fail_message(p, ErrorCode::malformed_input, kExactOneColumn);
    return nullptr;
  }
  parser_advance(p);
  // Copied while the column is still held directly; from the next step on it belongs to the call
  // node. The buffer is therefore already filled if that allocation fails, so callers should go by
  // the returned pointer.
  if (name) {
    std::memcpy(name, column->name, column->name_length);
    name[column->name_length] = '\0';
  }
  ExprNode* call = new_call_node_ex(static_cast<uint16_t>(BuiltinFunction::exact), column, nullptr, nullptr, 0);
  if (!call) {
    free_expr_tree(column);
    parser_fail_at(p, ErrorCode::out_of_memory, exact_word);
  }
  return call;
}

}  // namespace zeq
