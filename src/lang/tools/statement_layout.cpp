// The layout of one statement: one line when it fits; else one line per
// verb, later verbs two spaces deeper; a verb's line broken further only by
// opening its first block, items one per line (or packed in rows for long
// show blocks) two spaces deeper. Nothing here allocates: widths and fit
// tests run the flat rendering into counting writers.
//
// The walkers recurse along bracket nesting, which the parser caps at 1000
// levels, so the depth of this recursion is bounded by the same cap.
#include <cstring>

#include "lang/tools/format.h"

namespace zeq {

namespace {

using K = LexTokenKind;

bool kind_at(const TokenTable& t, uint32_t i, K k) { return t.tokens[i].kind == static_cast<uint8_t>(k); }
bool is_newline(const TokenTable& t, uint32_t i) { return kind_at(t, i, K::newline); }
bool is_comment(const TokenTable& t, uint32_t i) { return kind_at(t, i, K::comment); }

bool holds_token(const TokenTable& t, uint32_t start, uint32_t end) {
  for (uint32_t i = start; i < end; ++i) {
    if (!is_newline(t, i)) return true;
  }
  return false;
}

bool holds_comment(const TokenTable& t, uint32_t start, uint32_t end) {
  for (uint32_t i = start; i < end; ++i) {
    if (is_comment(t, i)) return true;
  }
  return false;
}

// The flat rendering's width, measured only as far as the width allows, so
// that a fit test costs no more than one line.
bool fits(const LayoutContext& c, uint32_t start, uint32_t end, uint32_t indent) {
  // A width of 0 means no limit, so every range fits.
  if (c.width == 0) return true;
  const TokenTable& t = *c.tokens;
  uint64_t column = indent;
  int64_t previous = kNone;
  for (uint32_t i = start; i < end; ++i) {
    if (is_newline(t, i)) continue;
    if (previous != kNone && needs_space(t, static_cast<uint32_t>(previous), i)) ++column;
    const char* text;
    uint32_t length;
    token_text(t, i, &text, &length);
    for (uint32_t j = 0; j < length; ++j) {
      unsigned char b = static_cast<unsigned char>(text[j]);
      // UTF-8 continuation bytes, 0x80 to 0xBF, take no column: the two bytes C3 A9 count once.
      if (b < 0x80 || b > 0xBF) ++column;
    }
    if (column > c.width) return false;
    previous = i;
  }
  return column <= c.width;
}

// Takes a trailing comment (with the newlines before it) off the range.
int64_t take_trailing_comment(const TokenTable& t, uint32_t start, uint32_t* end) {
  // A range that is just the comment stays whole, so that the comment is laid out as a line of its
  // own. Otherwise, with start 4, end 9, a newline at 7 and the comment at 8, the end becomes 7
  // and 8 is returned.
  if (*end <= start + 1 || !is_comment(t, *end - 1)) return kNone;
  int64_t comment = *end - 1;
  uint32_t e = *end - 1;
  while (e > start && is_newline(t, e - 1)) --e;
  *end = e;
  return comment;
}

void write_trailing(const TokenTable& t, int64_t comment, TextWriter* w) {
  if (comment == kNone) return;
  writer_append(w, ' ');
  write_token(t, static_cast<uint32_t>(comment), w);
}

void one_line(const LayoutContext& c, uint32_t start, uint32_t end, uint32_t indent, int64_t trailing, TextWriter* w) {
  writer_append_spaces(w, indent);
  emit_flat(c, start, end, w);
  write_trailing(*c.tokens, trailing, w);
  writer_append(w, '\n');
}

uint32_t flat_width(const LayoutContext& c, uint32_t start, uint32_t end) {
  TextWriter w;
  emit_flat(c, start, end, &w);
  return w.column;
}

}  // namespace

// Source newlines are dropped, and previous is the last token written, so spacing is decided
// between neighbours in the output even where a line end stood between them.
void emit_flat(const LayoutContext& c, uint32_t start, uint32_t end, TextWriter* w) {
  const TokenTable& t = *c.tokens;
  int64_t previous = kNone;
  for (uint32_t i = start; i < end; ++i) {
    if (is_newline(t, i)) continue;
    if (previous != kNone && needs_space(t, static_cast<uint32_t>(previous), i)) writer_append(w, ' ');
    write_token(t, i, w);
    previous = i;
  }
}

// Level 0 puts the whole range on one line whatever its width. Above that, one line needs style 0,
// no inner comment, a fitting width and no block that has to open. With allow false the context's
// style counts as 0, so a plain item is not split merely because the subquery around it is.
void emit_range(LayoutContext& c, uint32_t start, uint32_t end, uint32_t indent, TextWriter* w, bool allow) {
  const TokenTable& t = *c.tokens;
  int64_t trailing = take_trailing_comment(t, start, &end);
  uint8_t style = allow ? c.style : 0;
  if (c.level == 0 || (style == 0 && !holds_comment(t, start, end) && fits(c, start, end, indent) &&
                       !any_block_must_open(c, start, end, allow))) {
    one_line(c, start, end, indent, trailing, w);
    return;
  }
  // Cuts before each later verb or comment. With verbs at tokens 0, 4 and 9 and an end of 14,
  // segment 0 to 4 goes out at indent, then 4 to 9 and 9 to 14 at indent + 2. The trailing comment
  // taken off above goes to the last one.
  uint32_t segment = start;
  bool laid_out = false;
  for (uint32_t i = start; i < end;) {
    if (i > segment && (is_comment(t, i) || is_verb_start(t, i, c.statement_start))) {
      // When only newlines precede the token, no cut is made: the segment keeps them as its head
      // and emit_segment trims them. An empty first segment thus can't push the real first line
      // two spaces deeper.
      if (holds_token(t, segment, i)) {
        emit_segment(c, segment, i, laid_out ? indent + 2 : indent, w, kNone, style);
        laid_out = true;
        segment = i;
      }
    }
    // Matched groups are stepped over whole, so a verb inside brackets doesn't cut the outer
    // statement.
    if (is_group_open(t.tokens[i]) && t.partner[i] != kNoPartner && t.partner[i] < end) {
      i = t.partner[i] + 1;
    } else {
      ++i;
    }
  }
  emit_segment(c, segment, end, laid_out ? indent + 2 : indent, w, trailing, style);
}

// Writes one verb's line. Below level 2 no block is opened; from level 2 on, style 0 or 1 opens
// one only when the line doesn't fit, holds a comment or has a block that must open, while a
// higher style opens the first block regardless.
void emit_segment(LayoutContext& c, uint32_t start, uint32_t end, uint32_t indent, TextWriter* w, int64_t trailing,
                  uint8_t style) {
  const TokenTable& t = *c.tokens;
  while (start < end && is_newline(t, start)) ++start;
  while (end > start && is_newline(t, end - 1)) --end;
  if (start >= end) return;
  if (trailing == kNone) trailing = take_trailing_comment(t, start, &end);
  if (end == start + 1 && is_comment(t, start)) {
    writer_append_spaces(w, indent);
    write_token(t, start, w);
    writer_append(w, '\n');
    return;
  }
  if (c.level < 2 || (style <= 1 && !holds_comment(t, start, end) && fits(c, start, end, indent) &&
                      !any_block_must_open(c, start, end, false))) {
    one_line(c, start, end, indent, trailing, w);
    return;
  }
  int64_t block = first_block(t, start, end);
  // With no block to open there is nowhere to break, so the line is written whole even if it is
  // too wide.
  if (block == kNone) {
    one_line(c, start, end, indent, trailing, w);
    return;
  }
  writer_append_spaces(w, indent);
  uint32_t from = start;
  // Each turn writes the flat text up to and including an opening bracket, then the block's
  // content, then the indent for the closing bracket. That bracket is not written yet: from is set
  // to it, so it begins the next turn's flat text or the tail of the line. After the first block,
  // further ones come from next_subquery_block alone.
  for (;;) {
    uint32_t open = static_cast<uint32_t>(block);
    uint32_t close = t.partner[open];
    emit_flat(c, from, open + 1, w);
    uint32_t first = open;
    // A comment right behind the bracket stays on the bracket's line; first then names it, so that
    // emit_block_items begins after it and doesn't write it twice.
    if (open + 1 < close && is_comment(t, open + 1)) {
      first = open + 1;
      writer_append(w, ' ');
      write_token(t, first, w);
    }
    writer_append(w, '\n');
    // emit_packed_block refuses before it writes anything, so falling back to one item per line
    // leaves no partial output. A comment behind the bracket rules packing out.
    if (first != open || !is_show_block(t, open) || !emit_packed_block(c, open, close, indent + 2, w)) {
      emit_block_items(c, open, close, indent + 2, w, first);
    }
    writer_append_spaces(w, indent);
    block = next_subquery_block(t, close + 1, end, c.statement_start);
    from = close;
    if (block == kNone) {
      emit_flat(c, close, end, w);
      write_trailing(t, trailing, w);
      writer_append(w, '\n');
      return;
    }
  }
}

// A condition item stays on one line at any width, with a comment at its end set apart as
// trailing. Other items go back through emit_range and may be broken further.
void emit_item(LayoutContext& c, uint32_t start, uint32_t end, uint32_t indent, TextWriter* w, bool condition) {
  const TokenTable& t = *c.tokens;
  if (condition) {
    uint32_t e = end;
    int64_t trailing = kNone;
    while (e > start && is_newline(t, e - 1)) --e;
    if (e > start + 1 && is_comment(t, e - 1)) {
      trailing = e - 1;
      --e;
    }
    one_line(c, start, e, indent, trailing, w);
    return;
  }
  emit_range(c, start, end, indent, w, false);
}

// first is the last token already written: the opening bracket, or the comment that followed it.
void emit_block_items(LayoutContext& c, uint32_t open, uint32_t close, uint32_t indent, TextWriter* w, uint32_t first) {
  const TokenTable& t = *c.tokens;
  BlockKind kind = block_kind(t, open, c.statement_start);
  if (kind == BlockKind::subquery) {
    uint32_t s = first + 1;
    while (s < close && is_newline(t, s)) ++s;
    // Verb and block lookups depend on statement_start, so it must point at the inner statement
    // while that is laid out, and both fields must be restored before the outer one goes on. Style
    // 1 gives each inner verb its own line even when all would fit on one.
    uint32_t saved_start = c.statement_start;
    uint8_t saved_style = c.style;
    c.statement_start = s;
    c.style = 1;
    emit_range(c, s, close, indent, w, true);
    c.statement_start = saved_start;
    c.style = saved_style;
    return;
  }
  const bool condition = is_condition_block(t, open);
  int64_t pending = kNone;
  int64_t previous = kNone;
  // Emits the item from pending up to end and forgets it. The loop calls it when a new item or a
  // comment arrives, and once more after the loop for the last item.
  auto flush = [&](uint32_t end) {
    if (pending != kNone && holds_token(t, static_cast<uint32_t>(pending), end)) {
      emit_item(c, static_cast<uint32_t>(pending), end, indent, w, condition);
    }
    pending = kNone;
    previous = kNone;
  };
  for (uint32_t i = first + 1; i < close;) {
    if (is_newline(t, i)) {
      ++i;
      continue;
    }
    if (is_comment(t, i)) {
      // A comment on its own line ends the item before it and keeps its own line. One that follows
      // an item on the same line is flushed with it, hence i + 1, and becomes its trailing
      // comment.
      bool own_line = i != first + 1 && is_newline(t, i - 1);
      if (own_line) {
        flush(i);
        writer_append_spaces(w, indent);
        write_token(t, i, w);
        writer_append(w, '\n');
      } else if (pending != kNone) {
        flush(i + 1);
      } else {
        writer_append_spaces(w, indent);
        write_token(t, i, w);
        writer_append(w, '\n');
      }
      ++i;
      continue;
    }
    if (pending != kNone && previous != kNone && starts_item(t, kind, previous, i, close, open)) flush(i);
    if (pending == kNone) pending = i;
    // A nested group belongs to the current item as a unit; its closing bracket becomes the
    // previous token for the next starts_item test.
    if (is_group_open(t.tokens[i]) && t.partner[i] != kNoPartner && t.partner[i] < close) {
      previous = t.partner[i];
      i = t.partner[i] + 1;
    } else {
      previous = i;
      ++i;
    }
  }
  flush(close);
}

// Fills rows greedily, and with a null w only counts them. For row_width 10 and item widths 4, 5
// and 3, the first two take 4 + 1 + 5 = 10 and share a row, the third would need 14 and starts a
// second. An item wider than the row still gets a row to itself. With item 0 or greater the result
// is that item's row index, or the row count if there is no such item.
uint32_t pack_items(const LayoutContext& c, uint32_t open, uint32_t close, uint32_t row_width, uint32_t indent,
                    TextWriter* w, int64_t item) {
  const TokenTable& t = *c.tokens;
  BlockKind kind = block_kind(t, open, c.statement_start);
  uint32_t rows = 0;
  uint32_t current = 0;
  int64_t index = 0;
  int64_t found = kNone;
  for_each_item(t, open, close, kind, [&](uint32_t a, uint32_t b) {
    if (found != kNone) return;
    uint32_t width = flat_width(c, a, b);
    bool new_row = rows == 0 || current + 1 + width > row_width;
    if (new_row) {
      if (w) {
        if (rows > 0) writer_append(w, '\n');
        writer_append_spaces(w, indent);
      }
      ++rows;
      current = width;
    } else {
      if (w) writer_append(w, ' ');
      current += 1 + width;
    }
    if (w) emit_flat(c, a, b, w);
    if (index == item) found = rows - 1;
    ++index;
  });
  if (w && rows > 0) writer_append(w, '\n');
  if (item >= 0) return found == kNone ? rows : static_cast<uint32_t>(found);
  return rows;
}

// Binary search for the narrowest row width that needs at most the given rows. It works because a
// wider row never needs more rows. For widths 4, 5 and 3 in 2 rows, lo is 5 and hi 15; the probes
// 10, 7, 9 and 8 leave 9, giving the rows 4 and 5 + 1 + 3. A block without items gives 1.
uint32_t packed_row_width(const LayoutContext& c, uint32_t open, uint32_t close, uint32_t rows) {
  const TokenTable& t = *c.tokens;
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool any = false;
  for_each_item(t, open, close, block_kind(t, open, c.statement_start), [&](uint32_t a, uint32_t b) {
    uint32_t width = flat_width(c, a, b);
    any = true;
    if (width > lo) lo = width;
    hi += width + 1;
  });
  if (!any) return 1;
  if (lo < 1) lo = 1;
  if (lo >= hi) return static_cast<uint32_t>(lo);
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (pack_items(c, open, close, static_cast<uint32_t>(mid), 0, nullptr, kNone) > rows) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<uint32_t>(lo);
}

bool emit_packed_block(LayoutContext& c, uint32_t open, uint32_t close, uint32_t indent, TextWriter* w) {
  const TokenTable& t = *c.tokens;
  int64_t n = count_block_items(t, open, close, c.statement_start);
  if (n <= 0 || !is_packable(t, open, close, c.statement_start, n)) return false;
  // Up to 20 items aim for one row; beyond that the division truncates, so 21 to 35 items aim for
  // 2 rows and 36 for 3.
  uint32_t rows = n <= 20 ? 1 : static_cast<uint32_t>((n + 9) / 15);
  uint32_t width = packed_row_width(c, open, close, rows);
  // Adds rows until the block fits the width limit, but stops at one row per item, where the
  // widest item may still stick out.
  while (c.width != 0 && indent + width > c.width && rows < n) {
    ++rows;
    width = packed_row_width(c, open, close, rows);
  }
  pack_items(c, open, close, width, indent, w, kNone);
  return true;
}

// Keeps the source's line breaks, folding runs of newlines into one, and adds breaks around and
// between the items of blocks marked as opening.
void emit_keep_breaks(LayoutContext& c, uint32_t start, uint32_t end, TextWriter* w) {
  const TokenTable& t = *c.tokens;
  bool line_start = true;
  int64_t previous = kNone;
  bool continuation = false;
  OpenBlock stack[kMaxOpenBlocks];
  uint32_t depth = 0;
  bool just_opened = false;
  auto indent_for = [&](uint32_t i) {
    // Once a line break has occurred outside all blocks, later lines sit one step deeper. At depth
    // 1 such a line gets 4 spaces and its closing bracket 2.
    uint32_t n = 2 * (continuation ? depth + 1 : depth);
    if (n != 0 && (kind_at(t, i, K::close_bracket) || kind_at(t, i, K::close_paren))) n -= 2;
    return n;
  };
  for (uint32_t i = start; i < end; ++i) {
    if (is_newline(t, i)) {
      if (!line_start) writer_append(w, '\n');
      if (depth == 0) continuation = true;
      line_start = true;
      continue;
    }
    if (line_start) {
      writer_append_spaces(w, indent_for(i));
    } else {
      // The stack holds kMaxOpenBlocks entries while depth may count higher; blocks beyond it get
      // no added breaks, as they have no entry to read.
      const OpenBlock* top = depth >= 1 && depth <= kMaxOpenBlocks ? &stack[depth - 1] : nullptr;
      bool is_close = kind_at(t, i, K::close_bracket) || kind_at(t, i, K::close_paren);
      bool broke = false;
      if (top && top->opens) {
        uint32_t close = t.partner[top->open] == kNoPartner ? end : t.partner[top->open];
        if (kind_at(t, i, K::close_bracket) || just_opened ||
            (previous != static_cast<int64_t>(top->open) && !is_close &&
             starts_item(t, top->kind, previous, i, close, top->open))) {
          writer_append(w, '\n');
          writer_append_spaces(w, indent_for(i));
          broke = true;
        }
      }
      if (!broke && previous != kNone && needs_space(t, static_cast<uint32_t>(previous), i)) writer_append(w, ' ');
    }
    write_token(t, i, w);
    // Must follow the indent and break decisions above: a closing bracket is still measured
    // against the block it closes, an opening one against the block around it.
    track_block(t, c.statement_start, stack, &depth, i);
    just_opened = kind_at(t, i, K::open_bracket) && depth >= 1 && depth <= kMaxOpenBlocks && stack[depth - 1].opens;
    line_start = false;
    previous = i;
  }
  if (!line_start) writer_append(w, '\n');
}

}  // namespace zeq
