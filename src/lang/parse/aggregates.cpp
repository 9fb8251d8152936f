// Aggregate and window calls, and the words that become column references.
#include <array>
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "core/expr_builders.h"
#include "lang/parse/aggregates.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// Built at compile time from kAggregateTable, with each name at the index of its code.
// aggregate_code returns that index, so the table's rows must stay in code order.
constexpr auto kAggregateNames = [] {
  std::array<const char*, kAggFuncCount> names{};
  for (uint8_t code = 0; code < kAggFuncCount; ++code) names[code] = kAggregateTable[code].name;
  return names;
}();

const char kDivisor[] = "stddev and variance name their divisor: /sample (n - 1) or /population (n)";
const char kLevelNumber[] = "percentile takes its level as a number from 0 to 1: percentile(x, 0.95)";
// Used when the level is a number but out of range or badly formed; kLevelNumber covers a level
// that is no number at all.
const char kLevelShare[] = "the level of percentile is a share from 0 to 1: percentile(x, 0.95), not 95";
const char kCountUnique[] = "count/unique counts the distinct values of something: count/unique(x)";
const char kRunningSumGroup[] = "running-sum takes its group as a block of columns: running-sum(amount, [account])";
const char kRankGroup[] = "rank takes its group as a block of columns: rank(amount, [category])";
const char kShareGroup[] = "share takes its group as a block of columns: share(amount, [region])";
const char kWindowGroup[] = "a window aggregate takes its group as a block of columns: avg(total, [category])";
const char kRowNumber[] =
    "row-number takes no value, only a group as a block of columns: row-number() or row-number([category])";

// Sizes the group array on the stack in parse_window_call and is passed to parse_key_block as its
// limit, so the two cannot drift apart.
constexpr uint32_t kMaxWindowGroup = 8;

// Picks the message whose example shows the call being parsed; a function without its own message
// gets the general window one.
const char* group_message(uint16_t function) {
  switch (function) {
    case 24: return kRunningSumGroup;
    case 28: return kRankGroup;
    case 39: return kShareGroup;
    default: return kWindowGroup;
  }
}

// True when no character lies between the two tokens: the slash in count/unique is glued to the
// name, the one in "count /unique" is not.
bool glued(const LexToken& before, const LexToken& after) { return after.start_offset == before.end_offset; }

// The refinement, '(', argument, level and ')' after an aggregate's name.
bool read_aggregate_tail(Parser* p, const LexToken& name, uint8_t code, ExprNode** argument, AggOptions* options) {
  *argument = nullptr;
  if (!parse_aggregate_refinement(p, name, code, options)) return false;
  mark_expected(p, Expect::open_paren);
  if (p->current.kind != LexTokenKind::open_paren) {
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  mark_expected(p, Expect::close_paren);
  // Empty parentheses are no error here. The argument stays null and each caller decides whether
  // the function may go without one.
  if (p->current.kind != LexTokenKind::close_paren) {
    // The depth tells the parser that it is inside an aggregate's argument. It is lowered before
    // the result is tested, so a failed parse leaves it balanced.
    ++p->agg_depth;
    *argument = parse_expression(p);
    --p->agg_depth;
    if (!*argument) return false;
    if (code == static_cast<uint8_t>(AggFunc::percentile) && !parse_percentile_level(p, options)) {
      free_expr_tree(*argument);
      *argument = nullptr;
      return false;
    }
  }
  mark_expected(p, Expect::close_paren);
  if (p->current.kind != LexTokenKind::close_paren) {
    free_expr_tree(*argument);
    *argument = nullptr;
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  // A plain count() may stand without an argument, but count/unique() has nothing to compare, so
  // it fails at the name with an example of the right form.
  if (!*argument && code == static_cast<uint8_t>(AggFunc::count) && options->unique) {
    parser_fail_at(p, ErrorCode::malformed_input, name, kCountUnique);
    return false;
  }
  return true;
}

}  // namespace

// Writes names such as %h3 for letter h and number 3. The buffer must hold 16 bytes; the longest
// result, with a ten-digit number, takes 13 including the terminator.
void format_hidden_name(char* buffer, char letter, uint32_t number) {
  std::snprintf(buffer, 16, "%%%c%u", letter, number);
}

// At the cursor word the names are reported as keywords and the answer is false, so the caller
// does not go on to parse an aggregate there.
bool is_aggregate_name(const LexToken& t) {
  if (t.kind != LexTokenKind::word) return false;
  if (token_is_cursor_word(t)) {
    for (const char* name : kAggregateNames) report_keyword(name);
    return false;
  }
  return token_in_list(t, kAggregateNames.data(), kAggFuncCount);
}

// A word that matches no name comes back as avg, not as an error, so the caller must already know
// that the word is an aggregate.
uint8_t aggregate_code(const LexToken& t) {
  for (uint8_t code = 0; code < kAggFuncCount; ++code) {
    if (token_text_is(t, kAggregateNames[code])) return code;
  }
  return static_cast<uint8_t>(AggFunc::avg);
}

// In the table, window_offered is both a switch and a rank: zero means the aggregate is not
// available as a window call, and other values give its place in the keyword report. The outer
// loop walks the places from 1 up, so the report follows that order and not the table's. Answers
// the aggregate's code, or -1 when there is none.
int32_t window_aggregate_code(const LexToken& t) {
  if (token_is_cursor_word(t)) {
    for (uint8_t place = 1; place <= kAggFuncCount; ++place) {
      for (const AggregateRow& row : kAggregateTable) {
        if (row.window_offered == place) report_keyword(row.name);
      }
    }
    return -1;
  }
  for (const AggregateRow& row : kAggregateTable) {
    if (row.window_offered != 0 && token_text_is(t, row.name)) return static_cast<int32_t>(row.code);
  }
  return -1;
}

bool parse_aggregate_refinement(Parser* p, const LexToken& name, uint8_t code, AggOptions* options) {
  AggFunc f = static_cast<AggFunc>(code);
  // A slash with a space before it is not taken as a refinement and stays the current token. In
  // "count /unique(x)" this function succeeds, and read_aggregate_tail then fails because it
  // expects the open parenthesis.
  if (p->current.kind == LexTokenKind::slash && glued(name, p->current)) {
    parser_advance(p);
    mark_expected(p, Expect::word);
    bool matched = false;
    switch (f) {
      case AggFunc::median:
      case AggFunc::percentile:
        if (parser_word_is(p, "nearest")) {
          options->nearest = 1;
          matched = true;
        }
        break;
      case AggFunc::stddev:
      case AggFunc::variance:
        if (parser_word_is(p, "sample")) {
          options->population = 0;
          matched = true;
        } else if (parser_word_is(p, "population")) {
          options->population = 1;
          matched = true;
        }
        break;
      case AggFunc::count:
        if (parser_word_is(p, "unique")) {
          options->unique = 1;
          matched = true;
        }
        break;
      // The other aggregates accept no refinement, so a glued slash after avg fails as unknown
      // whatever word follows.
      default: break;
    }
    if (!matched) {
      parser_fail(p, ErrorCode::unknown_refinement);
      return false;
    }
    parser_advance(p);
    return true;
  }
  // These two have no default divisor: stddev(x) is refused, and the caller must write
  // stddev/sample(x) or stddev/population(x).
  if (f == AggFunc::stddev || f == AggFunc::variance) {
    parser_fail_at(p, ErrorCode::missing_refinement, name, kDivisor);
    return false;
  }
  return true;
}

bool parse_percentile_level(Parser* p, AggOptions* options) {
  if (p->current.kind != LexTokenKind::comma) {
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  // A reference to the parser's current token, so everything needed from it must be read before
  // the parser_advance at the end.
  const LexToken& t = p->current;
  if (t.kind != LexTokenKind::int_number && t.kind != LexTokenKind::decimal) {
    parser_fail_message(p, ErrorCode::malformed_input, kLevelNumber);
    return false;
  }
  // The length limit also bounds how many characters the loop can store in level.
  bool ok = t.length >= 1 && t.length <= 23;
  double value = 0, scale = 0.1;
  bool fraction = false;
  char level[sizeof(options->level)] = {};
  uint16_t length = 0;
  // Builds the value for the range check and, beside it, a copy of the text without underscores.
  // For 0.95 the digits after the point add 9 * 0.1 and 5 * 0.01; for 95 the value grows to 9 and
  // then 95, which is above 1 and refused. A second point matches neither digit nor first point
  // and fails.
  for (int32_t i = 0; ok && i < t.length; ++i) {
    char c = t.text[i];
    if (c == '_') continue;
    if (c == '.' && !fraction) {
      fraction = true;
    } else if (c >= '0' && c <= '9') {
      if (fraction) {
        value += (c - '0') * scale;
        scale /= 10;
      } else {
        value = value * 10 + (c - '0');
      }
    } else {
      ok = false;
    }
    level[length++] = c;
  }
  if (!ok || value > 1.0) {
    parser_fail_message(p, ErrorCode::malformed_input, kLevelShare);
    return false;
  }
  // The level is handed on as text, not as the double, which serves only the range check. Copying
  // the whole array brings its zero-filled tail along.
  std::memcpy(options->level, level, sizeof(options->level));
  options->level_length = length;
  parser_advance(p);
  return true;
}

// Starts with the aggregate's name as the current token, unlike parse_collected_aggregate, which
// is called after the name has been consumed. On success the caller owns the argument, which is
// null only for count.
bool parse_aggregate_call(Parser* p, uint8_t* code, ExprNode** argument, AggOptions* options) {
  *options = AggOptions{};
  *argument = nullptr;
  // A copy, because advancing replaces the current token while the name is still needed for the
  // glued test and for error positions.
  LexToken name = p->current;
  *code = aggregate_code(name);
  parser_advance(p);
  mark_expected(p, Expect::slash);
  if (!read_aggregate_tail(p, name, *code, argument, options)) return false;
  if (!*argument && *code != static_cast<uint8_t>(AggFunc::count)) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  return true;
}

// Parses the call, stores it in the parser's collector and returns a column reference with a
// hidden name to stand in its place in the expression. The collector must be set, since it is used
// without a test.
ExprNode* parse_collected_aggregate(Parser* p, const LexToken& name) {
  AggCollector* collector = p->agg_collector;
  // Taken away while the argument is parsed, so that an aggregate nested in it cannot be added to
  // the same collector. Both the collector and the depth are put back before the result is tested,
  // so failure leaves the parser as it was.
  p->agg_collector = nullptr;
  ++p->agg_depth;
  AggOptions options{};
  uint8_t code = aggregate_code(name);
  ExprNode* argument = nullptr;
  bool ok = read_aggregate_tail(p, name, code, &argument, &options);
  --p->agg_depth;
  p->agg_collector = collector;
  if (!ok) return nullptr;
  // Two limits apply: the entries of this collector, and the hidden numbers, which start at base.
  // With base 2 and one call already collected, the next name is %h3.
  bool has_room = collector->count < kMaxCollectedAggregates &&
                  uint32_t{collector->count} + collector->base < kMaxCollectedAggregates;
  if ((!argument && code != static_cast<uint8_t>(AggFunc::count)) || !has_room) {
    free_expr_tree(argument);
    parser_fail(p, ErrorCode::malformed_input);
    return nullptr;
  }
  char hidden[16];
  format_hidden_name(hidden, 'h', uint32_t{collector->base} + collector->count);
  // Created before a collector entry is claimed, so running out of memory leaves the collector's
  // count unchanged.
  ExprNode* reference = new_column_name_node(hidden);
  if (!reference) {
    free_expr_tree(argument);
    parser_out_of_memory(p);
    return nullptr;
  }
  CollectedAggregate& entry = collector->calls[collector->count++];
  entry.function = code;
  entry.options = options;
  // The collector owns the argument from here on; the returned reference holds only the hidden
  // name.
  entry.argument = argument;
  entry.consumed = false;
  return reference;
}

// Starts just after the open parenthesis and consumes the closing one. With takes_value the form
// is a value and an optional group, as in rank(amount, [category]); without it only the optional
// group, as in row-number([category]).
ExprNode* parse_window_call(Parser* p, const LexToken& name, bool refined, uint16_t function, bool takes_value) {
  if (refined) {
    parser_fail_at(p, ErrorCode::unknown_refinement, name);
    return nullptr;
  }
  ExprNode* value = nullptr;
  ExprNode* group[kMaxWindowGroup];
  uint32_t count = 0;
  mark_expected(p, Expect::close_paren);
  if (takes_value) {
    if (p->current.kind == LexTokenKind::close_paren) {
      parser_fail_at(p, ErrorCode::arity_mismatch, name);
      return nullptr;
    }
    value = parse_expression(p);
    if (!value) return nullptr;
    if (p->current.kind == LexTokenKind::comma) {
      parser_advance(p);
      mark_expected(p, Expect::open_bracket);
      if (p->current.kind != LexTokenKind::open_bracket) {
        free_expr_tree(value);
        parser_fail_message(p, ErrorCode::malformed_input, group_message(function));
        return nullptr;
      }
      if (!parse_key_block(p, group, kMaxWindowGroup, &count)) {
        free_expr_tree(value);
        return nullptr;
      }
    }
  } else if (p->current.kind != LexTokenKind::close_paren) {
    mark_expected(p, Expect::open_bracket);
    if (p->current.kind != LexTokenKind::open_bracket) {
      parser_fail_message(p, ErrorCode::arity_mismatch, kRowNumber);
      return nullptr;
    }
    if (!parse_key_block(p, group, kMaxWindowGroup, &count)) return nullptr;
  }
  mark_expected(p, Expect::close_paren);
  bool ok = p->current.kind == LexTokenKind::close_paren;
  ExprNode* call = nullptr;
  uint32_t added = 0;
  if (!ok) {
    parser_syntax_error(p);
  } else {
    parser_advance(p);
    call = new_call_node_ex(function, value, nullptr, nullptr, 0);
    if (call) {
      // The call node owns the value now, and clearing the local pointer keeps the cleanup below
      // from freeing it twice.
      value = nullptr;
      while (added < count && node_add_arg(call, group[added])) ++added;
    }
  }
  // The call owns the group columns added so far, and the rest still belong to this function. If
  // the second of three fails to attach, added is 1: columns 1 and 2 are freed here and column 0
  // goes with the call.
  if (!call || added < count) {
    free_expr_tree(value);
    for (uint32_t i = added; i < count; ++i) free_expr_tree(group[i]);
    free_expr_tree(call);
    // Only an allocation failure is reported here, as a missing parenthesis has already set its
    // own error.
    if (ok) parser_fail_at(p, ErrorCode::out_of_memory, name);
    return nullptr;
  }
  return call;
}

// A name of exactly kMaxNameLength passes. A null answer means that the error has already been
// reported.
ExprNode* make_column_ref(Parser* p, const LexToken& word) {
  if (word.length > static_cast<int32_t>(kMaxNameLength)) {
    parser_fail_at(p, ErrorCode::invalid_identifier, word);
    return nullptr;
  }
  ExprNode* node = new_column_name_node(word.text, static_cast<size_t>(word.length));
  if (!node) parser_fail_at(p, ErrorCode::out_of_memory, word);
  return node;
}

bool read_dotted_column(Parser* p, LexToken* column) {
  parser_advance(p);
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  *column = p->current;
  parser_advance(p);
  if (p->current.kind == LexTokenKind::dot) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  return true;
}

// The qualifier and the column have separate length limits, and the error points at whichever part
// is too long, the qualifier being tested first.
ExprNode* make_qualified_column_ref(Parser* p, const LexToken& table, const LexToken& column) {
  if (table.length > static_cast<int32_t>(kMaxQualifierLength)) {
    parser_fail_at(p, ErrorCode::invalid_identifier, table);
    return nullptr;
  }
  if (column.length > static_cast<int32_t>(kMaxNameLength)) {
    parser_fail_at(p, ErrorCode::invalid_identifier, column);
    return nullptr;
  }
  ExprNode* node = new_qualified_column_node(table.text, static_cast<size_t>(table.length), column.text,
                                             static_cast<size_t>(column.length));
  if (!node) parser_fail_at(p, ErrorCode::out_of_memory, table);
  return node;
}

}  // namespace zeq
