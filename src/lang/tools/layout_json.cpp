// The layout JSON of a program: per statement its span, the range of styles
// it may take, the width of its widest line in each style, and its structure
// of verbs, block items and packed rows, so that an editor can re-flow it to
// its own width without formatting again. Keys always in the order written
// here; no blanks.
#include <cstring>

#include "lang/tools/format.h"

namespace zeq {

namespace {

using K = LexTokenKind;

// There is no bounds check here, so i must be below t.count.
bool kind_at(const TokenTable& t, uint32_t i, K k) { return t.tokens[i].kind == static_cast<uint8_t>(k); }
bool is_newline(const TokenTable& t, uint32_t i) { return kind_at(t, i, K::newline); }

void put(TextWriter* w, const char* s) { writer_append_text(w, s, std::strlen(s)); }

void put_key_number(TextWriter* w, const char* key, uint32_t n) {
  put(w, key);
  writer_append_decimal(w, n);
}

// Comments count as tokens; an empty range or a run of newlines answers false. Callers ask this
// before writing a comma, because layout_step_json writes nothing for such a range and the comma
// would be left dangling.
bool holds_token(const TokenTable& t, uint32_t start, uint32_t end) {
  for (uint32_t i = start; i < end; ++i) {
    if (!is_newline(t, i)) return true;
  }
  return false;
}

// Calls `step(start, end)` for the verb pieces of the range's top level.
template <typename F>
void for_each_step(const TokenTable& t, uint32_t start, uint32_t end, uint32_t statement_start, F&& step) {
  uint32_t cut = start;
  for (uint32_t i = start; i < end;) {
    // The holds_token test keeps a piece from being made of newlines alone. The tokens `from t
    // where [x] take 5` give the pieces `from t`, `where [x]` and `take 5`. Verbs inside a matched
    // group do not cut, since the group is jumped whole.
    if (i > cut && is_verb_start(t, i, statement_start) && holds_token(t, cut, i)) {
      step(cut, i);
      cut = i;
    }
    if (is_group_open(t.tokens[i]) && t.partner[i] != kNoPartner && t.partner[i] < end) {
      i = t.partner[i] + 1;
    } else {
      ++i;
    }
  }
  // The last piece is handed over untested and may be empty, so the callback has to check it.
  step(cut, end);
}

void layout_items_json(const TokenTable& t, LayoutContext& c, uint32_t open, uint32_t close, TextWriter* w);

void layout_step_json(const TokenTable& t, LayoutContext& c, uint32_t first, uint32_t end, TextWriter* w, int64_t row) {
  while (first < end && is_newline(t, first)) ++first;
  while (end > first && is_newline(t, end - 1)) --end;
  if (first >= end) return;
  put_key_number(w, "{\"start\":", t.tokens[first].start);
  put_key_number(w, ",\"end\":", t.tokens[end - 1].end);
  if (row != kNone) put_key_number(w, ",\"row\":", static_cast<uint32_t>(row));
  // With `allow` false, even a lone spaced pair in last place marks the step as open, whereas
  // `min` of the statement is computed with true.
  if (any_block_must_open(c, first, end, false)) put(w, ",\"open\":true");
  put(w, ",\"items\":[");
  int64_t b = first_block(t, first, end);
  if (b == kNone) {
    put(w, "]}");
    return;
  }
  layout_items_json(t, c, static_cast<uint32_t>(b), t.partner[b], w);
  put(w, "]");
  // The search starts behind the first block, which is already written as `items`. Later blocks
  // are listed only when they are subqueries.
  int64_t next = next_subquery_block(t, t.partner[b] + 1, end, c.statement_start);
  if (next != kNone) {
    put(w, ",\"blocks\":[");
    bool comma = false;
    while (next != kNone) {
      uint32_t open = static_cast<uint32_t>(next);
      uint32_t close = t.partner[open];
      if (comma) writer_append(w, ',');
      comma = true;
      put_key_number(w, "{\"start\":", t.tokens[open].start);
      put_key_number(w, ",\"end\":", t.tokens[close].end);
      put(w, ",\"items\":[");
      layout_items_json(t, c, open, close, w);
      put(w, "]}");
      next = next_subquery_block(t, close + 1, end, c.statement_start);
    }
    put(w, "]");
  }
  put(w, "}");
}

void layout_items_json(const TokenTable& t, LayoutContext& c, uint32_t open, uint32_t close, TextWriter* w) {
  BlockKind kind = block_kind(t, open, c.statement_start);
  bool comma = false;
  if (kind == BlockKind::subquery) {
    uint32_t s = open + 1;
    while (s < close && is_newline(t, s)) ++s;
    // block_kind and the verb cut judge tokens relative to the statement start, so a subquery is
    // treated as a statement of its own while its steps are written. The context is shared by the
    // recursion, so the old start must be put back before returning.
    uint32_t saved = c.statement_start;
    c.statement_start = s;
    for_each_step(t, s, close, s, [&](uint32_t a, uint32_t b) {
      if (!holds_token(t, a, b)) return;
      if (comma) writer_append(w, ',');
      comma = true;
      layout_step_json(t, c, a, b, w, kNone);
    });
    c.statement_start = saved;
    return;
  }
  bool packed = false;
  uint32_t row_width = 0;
  if (is_show_block(t, open)) {
    // The count is -1 when the block holds a comment and 0 when it is empty; neither case is
    // packed.
    int64_t n = count_block_items(t, open, close, c.statement_start);
    if (n >= 1 && is_packable(t, open, close, c.statement_start, n)) {
      packed = true;
      // Up to 20 items make one row. Beyond that, 21 to 35 items give 2 rows (30 / 15 and 44 /
      // 15), and 36 items give 3 (45 / 15).
      uint32_t rows = n <= 20 ? 1 : static_cast<uint32_t>((n + 9) / 15);
      row_width = packed_row_width(c, open, close, rows);
    }
  }
  int64_t k = 0;
  auto emit = [&](uint32_t a, uint32_t b) {
    if (!holds_token(t, a, b)) return;
    if (comma) writer_append(w, ',');
    comma = true;
    // Without a writer the call serves only for its answer, the row of item k. k counts just the
    // items emitted, and row_width is the same for the whole block, so all row numbers belong to
    // one packing.
    int64_t row = packed ? pack_items(c, open, close, row_width, 0, nullptr, k) : kNone;
    layout_step_json(t, c, a, b, w, row);
    ++k;
  };
  // This walk follows for_each_item, except that a comment ends the open item instead of stopping
  // the walk. `pending` is the start of the open item, `previous` the last token passed at this
  // level.
  int64_t pending = kNone;
  int64_t previous = kNone;
  for (uint32_t i = open + 1; i < close;) {
    if (is_newline(t, i)) {
      ++i;
      continue;
    }
    if (kind_at(t, i, K::comment)) {
      if (pending != kNone) emit(static_cast<uint32_t>(pending), i);
      pending = kNone;
      // With no previous token, the next token after the comment begins a new item without asking
      // starts_item.
      previous = kNone;
      ++i;
      continue;
    }
    if (pending != kNone && previous != kNone && starts_item(t, kind, previous, i, close, open)) {
      emit(static_cast<uint32_t>(pending), i);
      pending = i;
    }
    if (pending == kNone) pending = i;
    if (is_group_open(t.tokens[i]) && t.partner[i] != kNoPartner && t.partner[i] < close) {
      previous = t.partner[i];
      i = t.partner[i] + 1;
    } else {
      previous = i;
      ++i;
    }
  }
  if (pending != kNone) emit(static_cast<uint32_t>(pending), close);
}

// 2, 1 or 0: the highest level whose rendering reads back; -1 out of memory.
int layout_level(TokenTable* t, uint32_t first, uint32_t end) {
  LayoutContext c;
  c.tokens = t;
  c.width = 0;
  c.statement_start = first;
  for (int level = 2; level >= 1; --level) {
    c.level = static_cast<uint8_t>(level);
    c.style = static_cast<uint8_t>(level);
    TextWriter r;
    if (!render_to_scratch(t, c, first, end, false, &r)) return -1;
    // The text is read through t->scratch only after rendering, which may have grown the buffer,
    // and before the next level writes over it.
    ErrorCode check = rendering_reads_back(*t, first, end, t->scratch, r.length);
    if (check == ErrorCode::none) return level;
    if (check == ErrorCode::out_of_memory) return -1;
  }
  // Level 0 is the fallback and is answered without a rendering.
  return 0;
}

void layout_statement_json(const TokenTable& t, uint32_t first, uint32_t end, TextWriter* w, int level) {
  LayoutContext c;
  c.tokens = &t;
  c.width = 0;
  c.statement_start = first;
  c.style = 0;
  c.level = 2;
  uint32_t last = end - 1;
  while (last > first && is_newline(t, last)) --last;
  uint8_t min = statement_style(t, first, end);
  if (min == 0 && any_block_must_open(c, first, end, true)) min = 1;
  // The cap keeps `min` from exceeding `max`: a `table/create` statement has style 2, but if only
  // level 1 reads back, both become 1.
  if (min > level) min = static_cast<uint8_t>(level);
  put_key_number(w, "{\"start\":", t.tokens[first].start);
  put_key_number(w, ",\"end\":", t.tokens[last].end);
  put_key_number(w, ",\"min\":", min);
  put_key_number(w, ",\"max\":", static_cast<uint32_t>(level));
  put(w, ",\"width\":[");
  // Width 0 turns off breaking for length, and a writer without capacity only counts, so `widest`
  // is the natural width. Three numbers are written even when `max` is below 2.
  for (uint8_t style = 0; style <= 2; ++style) {
    c.style = style;
    TextWriter counting;
    emit_range(c, first, end, 0, &counting, true);
    if (style > 0) writer_append(w, ',');
    writer_append_decimal(w, counting.widest);
  }
  // The loop leaves style 2 in the context that the steps share, so it is set back first.
  c.style = 0;
  put(w, "],\"steps\":[");
  bool comma = false;
  for_each_step(t, first, end, first, [&](uint32_t a, uint32_t b) {
    if (!holds_token(t, a, b)) return;
    if (comma) writer_append(w, ',');
    comma = true;
    layout_step_json(t, c, a, b, w, kNone);
  });
  put(w, "]}");
}

ErrorCode layout_document(TokenTable* t, TextWriter* w) {
  put(w, "{\"statements\":[");
  bool comma = false;
  for (uint32_t i = 0; i < t->count;) {
    if (kind_at(*t, i, K::newline) || kind_at(*t, i, K::separator) || kind_at(*t, i, K::comment)) {
      ++i;
      continue;
    }
    StatementRange r = statement_range(*t, i);
    int level = layout_level(t, i, r.end);
    if (level < 0) return ErrorCode::out_of_memory;
    if (comma) writer_append(w, ',');
    comma = true;
    layout_statement_json(*t, i, r.end, w, level);
    i = r.resume;
  }
  put(w, "]}");
  return ErrorCode::none;
}

}  // namespace

FormatResult layout_json(const char* text, size_t length, char* buffer, size_t capacity) {
  if (!buffer) capacity = 0;
  static const char kEmpty[] = "{\"statements\":[]}";
  if (!text || length == 0) {
    // 17 is the length of kEmpty without its NUL. With a capacity of 10, ten bytes are copied, no
    // NUL is written, and 17 is still answered.
    size_t n = capacity < 17 ? capacity : 17;
    if (n) std::memcpy(buffer, kEmpty, n);
    if (capacity >= 18) buffer[17] = '\0';
    return FormatResult{ErrorCode::none, 17};
  }
  if (length >= 0x7FFFFFFFu) return FormatResult{ErrorCode::too_large, 0};
  TokenTable t;
  uint32_t prefix = 0;
  ErrorCode code = prepare_token_table(text, length, true, &t, &prefix);
  if (code != ErrorCode::none) return FormatResult{code, 0};
  TextWriter w;
  w.capacity = capacity;
  w.buffer = buffer;
  code = layout_document(&t, &w);
  // A failed role decision does not stop the walk, so the flag is looked at once the whole
  // document is written.
  if (code == ErrorCode::none && t.role_failed) code = ErrorCode::out_of_memory;
  free_token_table(&t);
  if (code != ErrorCode::none) return FormatResult{code, 0};
  // The sum is made in 64 bits so that adding one cannot wrap.
  if (capacity >= uint64_t{w.length} + 1) buffer[w.length] = '\0';
  return FormatResult{ErrorCode::none, w.length};
}

}  // namespace zeq
