/*
 * Turns the index keys of a schema statement into checked mark specs and foretells what they would
 * change. index_mark_parse judges one item against the table's columns and builds its key text;
 * index_marks_parse_all runs it over the list and refuses a key that stands twice.
 * index_statement_check keeps only the verdict, while index_preview_plan goes on to look each key
 * up in _indexes and prints one line for it, writing no row. The helpers in marks are shared with
 * the code that applies marks. Refusals leave their message as the thread's last error.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/index_marks.h"
#include "mutation/index_marks_internal.h"
#include "mutation/schema_notes.h"
#include "systables/index_marks.h"
#include "table/page_buffer.h"

namespace zeq {

namespace marks {

// The name field is 64 bytes wide and may fill it without a terminator, so out needs 65 bytes.
// Rows of _indexes are matched against this spelling byte by byte.
void stored_name(const TableRecord& table, char out[65]) {
  const uint16_t n = fixed_field_length(table.name, 64);
  std::memcpy(out, table.name, n);
  out[n] = '\0';
}

// The kind is tested too, so an ordinary table that happens to bear this name is not taken for the
// registry.
const TableRecord* indexes_table(const Schema& schema) {
  const TableRecord* t = schema_table_by_name(schema, "_indexes");
  return t != nullptr && t->kind == kTableKindSystem ? t : nullptr;
}

// A missing mark comes back as an ok status with found false, so callers can treat any bad status
// as a real failure. The row number means something only when found is true.
MarkLookup find_mark(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t indexes_id,
                     const char* table_name, const char* key, uint8_t* page) {
  MarkLookup out;
  Outcome<uint64_t> found = index_find_row(store, rowmap, indexes_id, table_name, key, page);
  if (found.status.code == ErrorCode::not_found) return out;
  if (!found.status.ok()) {
    out.status = found.status;
    return out;
  }
  out.found = true;
  out.row = found.value;
  return out;
}

// The message is cut to 199 bytes and a terminator. It is handed on through "%s", so a percent
// sign inside a column name is not read as a format a second time.
Status refuse(ErrorCode code, const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  set_thread_last_error(code, "%s", text);
  return status_of(code);
}

}  // namespace marks

namespace {

using marks::refuse;

// These three tests share the type codes of ColumnRecord. The tuple set is exactly the other two
// joined: 1, 4 to 7 and 8 to 12. A change to one range has to be carried into the tuple test as
// well.
bool is_text_type(uint8_t t) { return t >= 4 && t <= 7; }
bool is_ordered_type(uint8_t t) { return t == 1 || (t >= 8 && t <= 12); }
bool is_tuple_type(uint8_t t) { return t == 1 || (t >= 4 && t <= 12); }

// The place in the array is the bit number of the word in a modes byte, so the order is tied to
// the kIndex constants.
const char* kWordNames[8] = {"equal", "range", "contains", "fuzzy", "similar", "terms", "geo-point", "vector"};

// The first word of `modes` outside `allowed`, in bit order; null when none.
const char* first_word_outside(uint8_t modes, uint8_t allowed) {
  // With bits 1 and 3 set in modes and only bit 1 allowed, the loop passes over range and returns
  // "fuzzy".
  for (int bit = 0; bit < 8; ++bit) {
    const uint8_t b = static_cast<uint8_t>(1u << bit);
    if ((modes & b) != 0 && (allowed & b) == 0) return kWordNames[bit];
  }
  return nullptr;
}

// An int, because "%.*s" takes its precision as one; the name must be printed with a length since
// it may lack a terminator.
int name_length(const ColumnRecord& c) { return fixed_field_length(c.name, 64); }

// Cut to at most 256 bytes, never inside a character.
void copy_note(const TextSpan& note, char out[257]) {
  // A null text counts as an empty note, whatever its length says.
  size_t n = note.text == nullptr ? 0 : note.length;
  if (n > 256) {
    // Byte 256 is the first one left out. While it is a continuation byte the cut would split a
    // character, so it moves back: a three-byte character starting at 255 is dropped whole and 255
    // bytes are kept.
    n = 256;
    while (n > 0 && (static_cast<unsigned char>(note.text[n]) & 0xC0) == 0x80) --n;
  }
  if (n > 0) std::memcpy(out, note.text, n);
  out[n] = '\0';
}

// Judges the words of a single-column mark by the column's type. Types that take no word at all
// are refused first, then each remaining type gets its allowed set, and the first word outside
// that set is named in the message.
Status check_words(const ColumnRecord& c, uint8_t modes) {
  const int n = name_length(c);
  const uint8_t t = c.type;
  if (t == 0) {
    return refuse(ErrorCode::type_mismatch,
                  "index: %.*s is a link \xE2\x80\x94 it holds no value in the row; a link is followed, not indexed", n,
                  c.name);
  }
  if (t == 3 || t == 14) {
    return refuse(ErrorCode::type_mismatch, "index: %.*s cannot be marked (a bool or blob column has no index mark)", n,
                  c.name);
  }
  const char* kind = nullptr;
  const char* allowed_text = nullptr;
  uint8_t allowed = 0;
  if (is_text_type(t)) {
    kind = "text", allowed_text = "equal, range, contains, fuzzy";
    allowed = kIndexEqual | kIndexRange | kIndexContains | kIndexFuzzy;
  } else if (t == 13) {
    kind = "geo-point", allowed_text = "geo-point", allowed = kIndexGeoPoint;
  } else if (is_ordered_type(t)) {
    kind = "a value with an order", allowed_text = "equal, range", allowed = kIndexEqual | kIndexRange;
  } else {
    // Reached by whatever type is left after links, bool, blob, text, geo-point and the ordered
    // types.
    return refuse(ErrorCode::type_mismatch, "index: %.*s is a vector: its word, vector, comes with its operator", n,
                  c.name);
  }
  // For a text column marked equal and geo-point, equal is allowed and geo-point is the word
  // reported, with the four text words listed as the choice.
  const char* word = first_word_outside(modes, allowed);
  if (word != nullptr) {
    return refuse(ErrorCode::type_mismatch, "index: %s is not a word for %.*s (%s: %s)", word, n, c.name, kind,
                  allowed_text);
  }
  return status_ok();
}

}  // namespace

// The checks run from names to words to key length to note, and the first failure decides the
// message. Use out only after success: it is reset at the start, but a refused note leaves the key
// already filled in.
Status index_mark_parse(const TableRecord& table, const IndexMarkItem& item, const char* table_name,
                        IndexMarkSpec* out) {
  if (out == nullptr) return status_of(ErrorCode::invalid_argument);
  *out = IndexMarkSpec{};
  // At most four columns are looked at; an item without columns is refused without a message.
  const uint8_t count = item.key_column_count > 4 ? 4 : item.key_column_count;
  if (count == 0) return status_of(ErrorCode::malformed_input);
  uint16_t columns[4] = {};
  // 1. The names, each once.
  for (uint8_t i = 0; i < count; ++i) {
    const char* name = item.column_names[i];
    const uint8_t length = item.column_lengths[i];
    bool found = false;
    for (uint16_t c = 0; c < table.column_count && !found; ++c) {
      const ColumnRecord& col = table.columns[c];
      // Names compare by the engine's folding and by explicit lengths. What is kept is the
      // column's position, so later steps use the catalogue's spelling and not the statement's.
      if (fold_equal(col.name, fixed_field_length(col.name, 64), name, length)) {
        columns[i] = c;
        found = true;
      }
    }
    if (!found) {
      return refuse(ErrorCode::column_not_found, "index: the table %s has no column %.*s",
                    table_name != nullptr ? table_name : "", int{length}, name != nullptr ? name : "");
    }
    // Positions are compared, not spellings, so a column written once in capitals and once in
    // small letters still counts as named twice.
    for (uint8_t j = 0; j < i; ++j) {
      if (columns[j] == columns[i]) {
        return refuse(ErrorCode::malformed_input, "index: the tuple names %.*s twice", int{length}, name);
      }
    }
  }
  // A column without a stored name would put an empty part into the key text.
  for (uint16_t i = 0; i < count; ++i) {
    if (name_length(table.columns[columns[i]]) == 0) return status_of(ErrorCode::internal_error);
  }
  // Reserved words are turned away before the column type is considered, so check_words never
  // meets them from here. When several are given, the message names one, in the order similar,
  // terms, vector.
  const uint8_t modes = item.kinds;
  // 2. Reserved words.
  if ((modes & (kIndexSimilar | kIndexTerms | kIndexVector)) != 0) {
    const char* word = (modes & kIndexSimilar) ? "similar" : (modes & kIndexTerms) ? "terms" : "vector";
    return refuse(ErrorCode::unsupported,
                  "index: the word %s is reserved \xE2\x80\x94 it comes with its operator; today a mark carries equal, "
                  "range, contains, fuzzy or geo-point",
                  word);
  }
  if (item.is_tuple) {
    // 3. Tuples.
    for (uint8_t i = 0; i < count; ++i) {
      const ColumnRecord& c = table.columns[columns[i]];
      if (!is_tuple_type(c.type)) {
        return refuse(ErrorCode::type_mismatch,
                      "index: a tuple holds columns with an order (number, text, date, time, datetime); %.*s is not "
                      "one",
                      name_length(c), c.name);
      }
    }
    // Text columns may stand in a tuple, yet contains and fuzzy are refused here even when every
    // column is text.
    if ((modes & ~(kIndexEqual | kIndexRange)) != 0) {
      return refuse(ErrorCode::type_mismatch, "index: a tuple is searched by equal or range");
    }
  } else {
    // 4. One column.
    const ColumnRecord& c = table.columns[columns[0]];
    if (item.is_exact && !is_text_type(c.type)) {
      return refuse(ErrorCode::type_mismatch, "index: exact(\xE2\x80\xA6) takes a text column; %.*s is not one",
                    name_length(c), c.name);
    }
    // Without words there is nothing to hold against the column type.
    if (modes != 0) {
      Status s = check_words(c, modes);
      if (!s.ok()) return s;
    }
  }
  // 5. The key text.
  char key[300];
  // The buffer holds the worst case before the length is tested: 6 bytes for "exact(", four names
  // of 64 and three spaces make 265 of 300.
  uint32_t used = 0;
  if (item.is_exact) {
    std::memcpy(key, "exact(", 6);
    used = 6;
  }
  // Columns keep the statement's order, joined by one space: city and name give "city name", while
  // exact on title gives "exact(title)". The order is part of the key, so "name city" is another
  // mark.
  for (uint8_t i = 0; i < count; ++i) {
    const ColumnRecord& c = table.columns[columns[i]];
    const int n = name_length(c);
    if (i > 0) key[used++] = ' ';
    std::memcpy(key + used, c.name, static_cast<size_t>(n));
    used += static_cast<uint32_t>(n);
  }
  // Tested before the closing parenthesis is added. Three names of 64 bytes give 194 and pass;
  // four give 259 and are refused.
  if (used > 253) return refuse(ErrorCode::malformed_input, "index: the key is longer than 255 bytes");
  if (item.is_exact) key[used++] = ')';
  std::memcpy(out->key, key, used);
  out->key[used] = '\0';
  // 6. Words, note and the id flag.
  if (note_has_control_bytes(item.note.text, item.note.text == nullptr ? 0 : item.note.length)) {
    return refuse_control_note();
  }
  index_kinds_text(modes, out->search_modes, sizeof out->search_modes);
  out->modes = modes;
  copy_note(item.note, out->note);
  // Only the plain column id sets the flag; exact(id) or a tuple does not. Flagged specs get no
  // row in _indexes.
  if (count == 1 && !item.is_tuple && !item.is_exact) {
    const ColumnRecord& c = table.columns[columns[0]];
    out->id_mark = fold_equal(c.name, fixed_field_length(c.name, 64), "id", 2);
  }
  return status_ok();
}

// Only ordinary tables can be marked. At most 16 keys are read, and out must have room for that
// many.
Status index_marks_parse_all(Database& database, const char* table_name, const DdlPayload& payload,
                             IndexMarkSpec* out) {
  if (table_name == nullptr) return status_of(ErrorCode::invalid_argument);
  const TableRecord* table = schema_table_by_name(database.schema, table_name);
  if (table == nullptr || table->kind != kTableKindOrdinary) return status_of(ErrorCode::table_not_found);
  const uint8_t count = payload.index_key_count > 16 ? 16 : payload.index_key_count;
  if (count > 0 && out == nullptr) return status_of(ErrorCode::invalid_argument);
  for (uint8_t i = 0; i < count; ++i) {
    Status s = index_mark_parse(*table, payload.index_keys[i], table_name, &out[i]);
    if (!s.ok()) return s;
    // Keys are compared after parsing, so two spellings of one column collide, while title and
    // exact(title) are different keys.
    for (uint8_t j = 0; j < i; ++j) {
      if (std::strcmp(out[j].key, out[i].key) == 0) {
        return refuse(ErrorCode::malformed_input, "index: the key %.255s stands twice in the list", out[i].key);
      }
    }
  }
  return status_ok();
}

// The specs are scratch space; only the status and the thread's message reach the caller.
Status index_statement_check(Database& database, const DdlPayload& payload) {
  if (payload.name[0] == '\0') return status_of(ErrorCode::invalid_argument);
  IndexMarkSpec specs[17];
  return index_marks_parse_all(database, payload.name, payload, specs);
}

// Each line starts with add, change, drop or same. The count takes in all but the same lines, and
// it stays 0 when the plan fails.
Status index_preview_plan(Database& database, const DdlPayload& payload, char* buffer, uint32_t capacity,
                          uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  const bool drop = payload.op == static_cast<uint8_t>(DdlOp::index_drop);
  const TableRecord* table = schema_table_by_name(database.schema, payload.name);
  if (payload.name[0] == '\0' || table == nullptr) return status_of(ErrorCode::table_not_found);
  IndexMarkSpec specs[17];
  Status s = index_marks_parse_all(database, payload.name, payload, specs);
  if (!s.ok()) return s;
  char name[65];
  marks::stored_name(*table, name);
  const TableRecord* indexes = marks::indexes_table(database.schema);
  TableRowMap* rowmap = nullptr;
  // The row map stays null only when there is no _indexes, and each use below stands behind the
  // same test.
  if (indexes != nullptr) {
    Outcome<TableRowMap*> map = system_rowmap(database, indexes->id);
    if (!map.status.ok()) return map.status;
    rowmap = map.value;
  }
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemTableStore store = system_store(database);
  uint64_t position = 0;
  uint32_t counted = 0;
  // snprintf returns the length the line needs, so position may run past capacity; later lines are
  // then only measured, which keeps capacity - position from wrapping. With capacity 32 and
  // position 20, a line of 30 bytes keeps 11 and moves position to 50. Lines that do not fit are
  // still counted.
  auto line = [&](bool counts, const char* format, auto... args) {
    if (buffer != nullptr && capacity > 0 && position < capacity) {
      const int n = std::snprintf(buffer + position, capacity - position, format, args...);
      if (n > 0) position += static_cast<uint64_t>(n);
    } else {
      const int n = std::snprintf(nullptr, 0, format, args...);
      if (n > 0) position += static_cast<uint64_t>(n);
    }
    if (counts) ++counted;
  };
  const uint8_t n = payload.index_key_count > 16 ? 16 : payload.index_key_count;
  for (uint8_t i = 0; i < n; ++i) {
    const IndexMarkSpec& m = specs[i];
    // No row is looked up for the id column, as none is written for it.
    if (m.id_mark) {
      line(false, "same %s (the catalog answers for id)\n", m.key);
      continue;
    }
    // Without _indexes this stays at not found, so a drop reports no mark and anything else
    // reports an add.
    marks::MarkLookup found;
    IndexMarkRow stored;
    if (indexes != nullptr) {
      found = marks::find_mark(store, *rowmap, indexes->id, name, m.key, page.data());
      if (!found.status.ok()) return found.status;
      if (found.found) {
        Outcome<IndexMarkRow> r = index_read_row(store, *rowmap, indexes->id, found.row, page.data());
        if (!r.status.ok()) return r.status;
        stored = r.value;
      }
    }
    if (drop) {
      if (found.found) {
        line(true, "drop %s (%s)\n", m.key, stored.search_modes);
      } else {
        line(false, "same %s (no mark)\n", m.key);
      }
    } else if (!found.found) {
      line(true, "add %s: %s\n", m.key, m.search_modes);
    } else if (std::strcmp(stored.search_modes, m.search_modes) == 0) {
      line(false, "same %s (already marked %s)\n", m.key, stored.search_modes);
    } else {
      line(true, "change %s: %s -> %s\n", m.key, stored.search_modes, m.search_modes);
    }
  }
  if (count != nullptr) *count = counted;
  return status_ok();
}

}  // namespace zeq
