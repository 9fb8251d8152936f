/*
 * Turns a cursor position into completion candidates and a short status text by parsing the text
 * up to the cursor. parse_to_cursor narrows the text to the transaction and then the statement
 * around the cursor, and runs the parser with completion hooks that fill an ExpectedSet.
 * complete_at_cursor filters those keywords by the typed prefix and, where a table name is
 * expected, adds names from the SchemaProvider. collect_completions copies the result into
 * fixed-size host records, while expected_text_at_cursor describes the same set in words.
 * Candidates point into the vocabulary, the expected keywords or the caller's names buffer, so
 * that buffer must outlive them.
 */
#include "lang/tools/complete.h"

#include <cstring>

#include "core/text_fold.h"
#include "lang/parse/lexer.h"
#include "lang/parse/statement.h"
#include "lang/tools/program_walk.h"
#include "lang/tools/vocabulary.h"

namespace zeq {

namespace {

bool is_blank_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length test comes first so that the comparison stays inside a text shorter than the prefix.
bool starts_with_folded(const char* text, size_t text_length, const char* prefix, size_t n) {
  return text_length >= n && ascii_fold_equal(text, n, prefix, n);
}

// Both strings must end in a NUL. A string that is a prefix of the other sorts first, because its
// NUL is the lower byte: "ab" against "ABC" compares 0 with 'c' and gives -1.
int compare_folded(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = ascii_lower(static_cast<unsigned char>(*a));
    unsigned char y = ascii_lower(static_cast<unsigned char>(*b));
    if (x != y || x == 0) return x < y ? -1 : (x > y ? 1 : 0);
  }
}

// The start of the cursor's transaction: the end of the last separator that
// ends at or before the cursor.
uint32_t segment_start(const char* text, uint32_t size, uint32_t cursor) {
  Lexer lx;
  lexer_init(&lx, text, size);
  uint32_t start = 0;
  for (;;) {
    LexToken t = lex_next_token(&lx);
    if (t.kind == LexTokenKind::end || t.start_offset >= cursor) break;
    // A separator that the cursor is still touching from inside does not count, so the cursor
    // stays in the transaction before it until the separator has ended.
    if (t.kind == LexTokenKind::separator && t.end_offset <= cursor) start = t.end_offset;
  }
  return start;
}

// The offset (relative to the slice) from which the statement holding the
// cursor is parsed: the end of the statement before it. A statement holds a
// cursor that lies before the token after it, so that a verb may still be
// offered on a line of its own below a statement.
bool cursor_statement_start(const char* slice, uint32_t size, uint32_t cursor, uint32_t* out) {
  Parser p;
  parser_init(&p, slice, size);
  uint32_t base = 0;
  uint32_t previous_end = 0;
  for (;;) {
    uint32_t end = size;
    uint32_t next = size;
    uint32_t error_start = kNoOffset;
    uint32_t error_end = kNoOffset;
    // parse_to_cursor reports false as a memory failure, so an ordinary syntax error must not end
    // up here.
    if (!walk_statements_to_next(&p, slice, size, &base, &end, &error_start, &error_end, &next)) return false;
    // The first test finds the statement that holds the cursor; the second ends the loop when the
    // walk makes no progress. If a statement ends at 6 and the next token starts at 7, a cursor at
    // 7 still belongs to it and the result is 0, while a cursor at 8 moves on and the result is at
    // least 6.
    if (next >= cursor || end <= previous_end) break;
    previous_end = end;
  }
  *out = previous_end;
  return true;
}

// parse_to_cursor clears the set before anything else, so its early returns hand back an empty set
// rather than stack contents.
void clear_set(ExpectedSet* e) { std::memset(static_cast<void*>(e), 0, sizeof(ExpectedSet)); }

// Copies at most capacity - 1 bytes and a NUL, and takes null as an empty text. The capacity must
// be at least 1, or the subtraction wraps.
void copy_cut(char* out, size_t capacity, const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > capacity - 1) n = capacity - 1;
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

uint32_t preview_prefix_length(const char* text, size_t length) {
  if (!text) return 0;
  size_t i = 0;
  while (i < length && is_blank_byte(static_cast<unsigned char>(text[i]))) ++i;
  // The subtraction cannot wrap, since the loop above stops with i no greater than length.
  if (length - i < 7 || std::memcmp(text + i, "preview", 7) != 0) return 0;
  i += 7;
  // A longer word such as "previews" is not the prefix word and gives 0.
  if (i < length && !is_blank_byte(static_cast<unsigned char>(text[i]))) return 0;
  while (i < length && is_blank_byte(static_cast<unsigned char>(text[i]))) ++i;
  // The blanks after the word are counted too, so the result is where the statement begins: two
  // blanks, "preview" and one blank give 10.
  return static_cast<uint32_t>(i);
}

bool host_text(const char* text, int32_t length, const char** out_text, size_t* out_length) {
  if (!text) {
    // With a null text just 0 and -1 pass, so -2 is refused here, although any negative length
    // means NUL-terminated once there is a text.
    if (length != 0 && length != -1) return false;
    *out_text = "";
    *out_length = 0;
    return true;
  }
  *out_text = text;
  *out_length = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  return true;
}

void parse_to_cursor(const char* text, size_t length, uint32_t cursor, ExpectedSet* e, bool* memory_failed) {
  clear_set(e);
  // Offsets are 32 bits wide, so a longer text is cut before the narrowing cast instead of
  // wrapping to a small size.
  if (length >= 0xFFFFFFFFu) length = 0xFFFFFFFEu;
  const uint32_t size = static_cast<uint32_t>(length);
  if (cursor > size) cursor = size;
  // These defaults describe an empty replacement at the cursor and remain in force on the early
  // returns below.
  e->replace_start = cursor;
  e->prefix_start = cursor;
  if (!text) return;
  uint32_t s = segment_start(text, size, cursor);
  // The preview word counts at the very start of the text, so it is looked for when no separator
  // precedes the cursor. A cursor still inside the word leaves s at 0, and the word is then parsed
  // like any other.
  if (s == 0) {
    uint32_t prefix = preview_prefix_length(text, size);
    if (prefix > 0 && cursor >= prefix) s = prefix;
  }
  uint32_t b = 0;
  if (!cursor_statement_start(text + s, size - s, cursor - s, &b)) {
    if (memory_failed) *memory_failed = true;
    return;
  }
  // From here s is the offset of the statement in the whole text, and the parser sees offsets
  // relative to it.
  s += b;
  CompletionCursor cc{};
  cc.text = text + s;
  cc.size = size - s;
  cc.cursor_offset = cursor - s;
  // Word bounds that start out at the cursor give an empty word if the parse finds none there.
  cc.word_start = cc.cursor_offset;
  cc.word_end = cc.cursor_offset;
  cc.expected = e;
  // The hooks must be open before parsing starts and closed after it. There is no return between
  // the two calls, and one added here would leave them open for the thread.
  completion_hooks_begin(&cc);
  Parser p;
  parser_setup(&p, text + s, size - s);
  // The completion cursor is attached between setup and start, so that it is in place before the
  // parser begins.
  p.completion = &cc;
  p.lexer.cursor_offset = cc.cursor_offset;
  parser_start(&p);
  Statement st;
  // The result is ignored because a statement cut off at the cursor usually does not parse; what
  // counts is what was recorded in the set. The statement is freed either way.
  parse_statement(&p, &st);
  free_statement(&st);
  if (p.error_set && p.error_code == ErrorCode::out_of_memory && memory_failed) *memory_failed = true;
  completion_hooks_end();
  uint32_t w = cc.word_start;
  uint32_t end = cc.word_end;
  // Turns statement offsets back into text offsets. With s 10, a word from 5 to 9 and the cursor
  // at 18, the replacement starts at 15 and is 4 long, and the prefix is the 3 bytes before the
  // cursor.
  e->replace_start = s + w;
  e->replace_length = static_cast<int32_t>(end - w);
  e->prefix_start = s + w;
  // The test keeps the unsigned subtraction from wrapping if the word starts after the cursor.
  e->prefix_length = cursor - s >= w ? cursor - s - w : 0;
}

bool cursor_inside_literal(const char* text, size_t length, uint32_t cursor) {
  if (!text || cursor > length) return false;
  Lexer lx;
  lexer_init(&lx, text, static_cast<uint32_t>(length));
  lx.cursor_offset = cursor;
  for (;;) {
    LexToken t = lex_next_token(&lx);
    if (lx.cursor_inside) return true;
    // A token that starts exactly at the cursor does not end the search; the first one beyond it
    // does.
    if (t.kind == LexTokenKind::end || t.start_offset > cursor) return false;
  }
}

// Appends matching table names and then view names after the count candidates already present, and
// returns the new count. The names are packed into the names buffer with a NUL after each, and the
// candidates point at them there. Without a buffer or a provider the count comes back unchanged.
size_t add_schema_names(const SchemaProvider* pv, const char* prefix, size_t n, CompletionCandidate* out,
                        size_t capacity, char* names, size_t names_capacity, size_t count) {
  if (!names || names_capacity == 0 || !pv) return count;
  size_t used = 0;
  if (pv->table_count && pv->table_name_at && count < capacity && names_capacity > 1) {
    uint16_t tables = pv->table_count(pv->user);
    size_t run_start = count;
    // Two free bytes are the least that can hold a name and its NUL. Once the candidates are full
    // the remaining names are not asked for, so those kept are the first by position, not by sort
    // order.
    for (uint32_t pos = 0; pos < tables && count < capacity && names_capacity - used >= 2; ++pos) {
      bool junction = false;
      char* slot = names + used;
      size_t room = names_capacity - used;
      size_t len = pv->table_name_at(pv->user, static_cast<uint16_t>(pos), slot, room, &junction);
      // A length equal to the room leaves no place for the NUL, so such a name is skipped.
      // Junction tables and names that begin with an underscore are left out. Because used has not
      // moved, the next name reuses the slot.
      if (len == 0 || len >= room || junction || slot[0] == '_') continue;
      slot[len] = '\0';
      if (n > 0 && !starts_with_folded(slot, len, prefix, n)) continue;
      used += len + 1;
      size_t at = count;
      // Insertion sort within this run: stopping at run_start leaves the keywords before it
      // untouched, and the strict comparison keeps equal names in the provider's order.
      while (at > run_start && compare_folded(out[at - 1].text, slot) > 0) {
        out[at] = out[at - 1];
        --at;
      }
      out[at] = CompletionCandidate{static_cast<uint32_t>(CompletionKind::name), slot, nullptr, "table", -1, false};
      ++count;
    }
  }
  // Views form a sorted run of their own below the tables. Their callbacks receive pv->host,
  // whereas the table callbacks receive pv->user.
  if (pv->view_count && pv->view_name_at && count < capacity) {
    uint16_t views = pv->view_count(pv->host);
    size_t run_start = count;
    for (uint32_t pos = 0; pos < views && count < capacity && names_capacity - used >= 2; ++pos) {
      char* slot = names + used;
      size_t room = names_capacity - used;
      size_t len = pv->view_name_at(pv->host, static_cast<uint16_t>(pos), slot, room);
      if (len == 0 || len >= room) continue;
      slot[len] = '\0';
      if (n > 0 && !starts_with_folded(slot, len, prefix, n)) continue;
      used += len + 1;
      size_t at = count;
      while (at > run_start && compare_folded(out[at - 1].text, slot) > 0) {
        out[at] = out[at - 1];
        --at;
      }
      out[at] = CompletionCandidate{static_cast<uint32_t>(CompletionKind::name), slot, nullptr, "view", -1, false};
      ++count;
    }
  }
  return count;
}

void sort_by_prefix_match(CompletionCandidate* c, size_t count, const char* prefix, size_t n) {
  // A stable partition: exact matches first, each side in its order.
  size_t front = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t len = std::strlen(c[i].text);
    if (len == n && starts_with_folded(c[i].text, len, prefix, n)) {
      CompletionCandidate moved = c[i];
      // Shifts the entries between the front block and the match one place right, which keeps
      // their order. With matches at 2 and 4 of five entries the order becomes 2, 0, 1, 3, 4 and
      // then 2, 4, 0, 1, 3.
      for (size_t j = i; j > front; --j) c[j] = c[j - 1];
      c[front++] = moved;
    }
  }
}

size_t complete_at_cursor(const char* text, size_t length, uint32_t cursor, const SchemaProvider* provider,
                          CompletionCandidate* out, size_t capacity, char* names, size_t names_capacity,
                          uint32_t* replace_start, int32_t* replace_length, bool* memory_failed) {
  if (memory_failed) *memory_failed = false;
  if (text && cursor <= length && cursor_inside_literal(text, length, cursor)) {
    if (replace_start) *replace_start = cursor;
    if (replace_length) *replace_length = 0;
    return 0;
  }
  ExpectedSet e;
  bool failed = false;
  parse_to_cursor(text, length, cursor, &e, &failed);
  if (memory_failed) *memory_failed = failed;
  if (replace_start) *replace_start = e.replace_start;
  if (replace_length) *replace_length = e.replace_length;
  // The replacement range and the memory flag are already set, so a caller without room for
  // candidates still gets them.
  if (!out || capacity == 0) return 0;
  // The prefix points into the text and has no NUL of its own, so n must travel with it.
  const char* prefix = text ? text + e.prefix_start : "";
  const size_t n = e.prefix_length;
  size_t count = 0;
  for (uint32_t i = 0; i < e.keyword_count && count < capacity; ++i) {
    const char* kw = e.keywords[i];
    size_t kw_len = std::strlen(kw);
    // The filter looks at the grammar's keyword, not at the vocabulary's insert text, which may
    // differ from it.
    if (n > 0 && !starts_with_folded(kw, kw_len, prefix, n)) continue;
    const CompletionWord* entry = find_completion_word(kw, kw_len);
    CompletionCandidate c{};
    c.kind = entry ? entry->kind : static_cast<uint32_t>(CompletionKind::keyword);
    c.text = entry && entry->insert_text ? entry->insert_text : kw;
    c.reserved = nullptr;
    c.detail = entry ? entry->detail : nullptr;
    c.reserved_number = -1;
    size_t tl = std::strlen(c.text);
    c.glued = tl > 0 && (c.text[tl - 1] == '.' || c.text[tl - 1] == '/');
    out[count++] = c;
  }
  if (e.name_kind == static_cast<uint8_t>(NameKind::table)) {
    count = add_schema_names(provider, prefix, n, out, capacity, names, names_capacity, count);
  }
  if (n > 0) {
    if (count > 1) {
      sort_by_prefix_match(out, count, prefix, n);
    } else if (count == 1) {
      size_t tl = std::strlen(out[0].text);
      // A lone candidate that is already typed in full has nothing to add, so none is reported.
      // With several candidates the exact one stays and moves to the front.
      if (tl == n && starts_with_folded(out[0].text, tl, prefix, n)) return 0;
    }
  }
  return count;
}

int32_t collect_completions(const SchemaProvider* provider, const char* text, int32_t length, int32_t cursor,
                            CompletionItem* items, int32_t capacity, int32_t* replace_start, int32_t* replace_length) {
  if (cursor < 0) cursor = 0;
  // Set before the arguments are checked, so a refused call also leaves a defined, empty range.
  if (replace_start) *replace_start = cursor;
  if (replace_length) *replace_length = 0;
  const char* t = nullptr;
  size_t n = 0;
  if (!host_text(text, length, &t, &n) || capacity < 0 || (!items && capacity > 0)) {
    return -static_cast<int32_t>(ErrorCode::invalid_argument);
  }
  if (capacity == 0) return 0;
  // Keeps the offsets within int32_t, the type in which the host receives them.
  if (n >= 0x7FFFFFFFu) n = 0x7FFFFFFEu;
  uint32_t c = static_cast<uint32_t>(cursor) > n ? static_cast<uint32_t>(n) : static_cast<uint32_t>(cursor);
  size_t want = static_cast<uint32_t>(capacity) < kMaxHostCompletions ? static_cast<size_t>(capacity)
                                                                      : kMaxHostCompletions;
  // Both arrays live on the stack and the candidates point into names, so the texts have to be
  // copied into the items before the return.
  CompletionCandidate candidates[kMaxHostCompletions];
  char names[kCompletionNamesBytes];
  uint32_t rs = c;
  int32_t rl = 0;
  bool failed = false;
  size_t count = complete_at_cursor(t, n, c, provider, candidates, want, names, sizeof(names), &rs, &rl, &failed);
  if (replace_start) *replace_start = static_cast<int32_t>(rs);
  if (replace_length) *replace_length = rl;
  for (size_t i = 0; i < count; ++i) {
    CompletionItem& it = items[i];
    // Clears the reserved fields and the bytes behind each text, so no leftover memory reaches the
    // host.
    std::memset(&it, 0, sizeof(it));
    copy_cut(it.label, sizeof(it.label), candidates[i].text);
    copy_cut(it.insert_text, sizeof(it.insert_text), candidates[i].text);
    copy_cut(it.detail, sizeof(it.detail), candidates[i].detail);
    it.kind = static_cast<int32_t>(candidates[i].kind);
    it.reserved_number = candidates[i].reserved_number;
    it.glued = candidates[i].glued ? 1 : 0;
  }
  return static_cast<int32_t>(count);
}

bool expected_has_keyword(const ExpectedSet& set, const char* keyword) {
  for (uint32_t i = 0; i < set.keyword_count && i < kMaxExpectedKeywords; ++i) {
    // Comparing pointers first spares the strcmp when both sides use the same constant.
    if (set.keywords[i] == keyword || std::strcmp(set.keywords[i], keyword) == 0) return true;
  }
  return false;
}

// Picks the text by priority: name kinds, then keywords, then single token kinds. A pair of
// keywords identifies a known set, and the first pair that matches wins. An empty set gives an
// empty string.
const char* describe_expected(const ExpectedSet& s) {
  if (s.name_kind == static_cast<uint8_t>(NameKind::table)) return "table name";
  if (s.name_kind == static_cast<uint8_t>(NameKind::link)) return "relation to follow";
  if (s.name_kind == static_cast<uint8_t>(NameKind::column)) {
    return s.keyword_count > 0 ? "value: column, literal, function, or keyword" : "column name";
  }
  if (s.keyword_count > 0) {
    // Must stay ahead of the create and drop test, because a set of table commands can hold
    // create, extend and drop together and would then be described as view commands.
    if (expected_has_keyword(s, "create") && expected_has_keyword(s, "extend")) {
      return "table command: /create /extend /remove /rename /drop /link /fill /list /all /system /info";
    }
    if (expected_has_keyword(s, "create") && expected_has_keyword(s, "drop")) {
      return "view command: /create /drop /rename /list /info";
    }
    if (expected_has_keyword(s, "from") && expected_has_keyword(s, "insert")) {
      return "start: from <table> / delete / change / into / insert / table/\xE2\x80\xA6 / view/\xE2\x80\xA6 / "
             "watch/\xE2\x80\xA6";
    }
    if (expected_has_keyword(s, "where") && expected_has_keyword(s, "sort")) {
      return "next verb: where / sort / show / group / reduce \xE2\x80\xA6";
    }
    if (expected_has_keyword(s, "count") && expected_has_keyword(s, "sum")) {
      return "aggregate: count / sum / min / max / avg";
    }
    if (expected_has_keyword(s, "asc") && expected_has_keyword(s, "desc")) return "sort key: column, then asc / desc";
    return "one of the highlighted keywords";
  }
  if (s.number) return "a number";
  if (s.string) return "a quoted string";
  if (s.open_bracket) return "block: [ \xE2\x80\xA6 ]";
  if (s.open_paren) return "( \xE2\x80\xA6 )";
  if (s.word) return "a name";
  return "";
}

size_t expected_text_at_cursor(const char* text, size_t length, uint32_t cursor, char* buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  buffer[0] = '\0';
  if (text && cursor <= length && cursor_inside_literal(text, length, cursor)) return 0;
  ExpectedSet e;
  // The memory flag is not passed on; the line then describes whatever had been recorded.
  bool failed = false;
  parse_to_cursor(text, length, cursor, &e, &failed);
  const char* d = describe_expected(e);
  size_t n = std::strlen(d);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(buffer, d, n);
  buffer[n] = '\0';
  return n;
}

}  // namespace zeq
