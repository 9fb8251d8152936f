/*
 * Turns recorded query forms into JSON, either all of them in detail or those of one table. Both
 * writers start from query_forms_snapshot, and whoever called it frees the block. query_form_text
 * decodes the 32-bit shape tokens back into words, and write_query_form_json puts that text beside
 * the form's counters. For one table, a second pass over the same snapshot merges the forms that
 * filter an equal set of columns and sums their counters, so forms differing in sort or joins
 * count together there.
 */
#include "stats/forms_json.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "schema/schema.h"
#include "stats/row_estimates.h"
#include "stats/stats_json.h"
#include "stats/stats_manager.h"

namespace zeq {
namespace {

// A longer form text is cut here, as bounded_append drops what does not fit.
constexpr uint32_t kFormTextBytes = 1024;
constexpr uint32_t kGroupCap = 256;
constexpr uint32_t kListed = 10;

// A token packs the kind in its top 5 bits, the table in bits 6 to 19 and the column in bits 0 to
// 5. 0x10000045 is kind 2, table 1, column 5, with class 0.
uint32_t token_kind(uint32_t t) { return t >> 27; }
uint16_t token_table(uint32_t t) { return static_cast<uint16_t>((t >> 6) & 0x3FFF); }
uint16_t token_column(uint32_t t) { return static_cast<uint16_t>(t & 0x3F); }
uint32_t token_class(uint32_t t) { return (t >> 20) & 7; }
bool token_negated(uint32_t t) { return (t & (1u << 24)) != 0; }
bool token_in_or(uint32_t t) { return (t & (1u << 25)) != 0; }
// Shares bit 20 with the lowest class bit, so the kind decides which reading holds: class for a
// filter token (2), direction for a sort token (4 or 5).
bool token_desc(uint32_t t) { return (t & (1u << 20)) != 0; }

void append(BoundedText& b, const char* text) { bounded_append(b, text, static_cast<uint32_t>(std::strlen(text))); }

// A form can name a table id the schema does not find; it then prints as the number, such as
// "#12", and the rest of the text still comes out.
void append_table_name(BoundedText& b, const DatabaseHandle& h, uint16_t table) {
  const TableRecord* t = schema_table_by_id(h.database.schema, table);
  if (t != nullptr) {
    bounded_append(b, t->name, static_cast<uint32_t>(strnlen(t->name, sizeof t->name)));
    return;
  }
  char text[16];
  std::snprintf(text, sizeof text, "#%u", unsigned{table});
  append(b, text);
}

// The bounds check comes before the name is read, since the id comes from a token and not from the
// schema. strnlen stops at the array's end when a name fills it without a NUL.
void append_column_name(BoundedText& b, const TableRecord* t, uint16_t column) {
  if (t != nullptr && t->columns != nullptr && column < t->column_count) {
    const char* name = t->columns[column].name;
    bounded_append(b, name, static_cast<uint32_t>(strnlen(name, sizeof t->columns[column].name)));
    return;
  }
  char text[16];
  std::snprintf(text, sizeof text, "#%u", unsigned{column});
  append(b, text);
}

// Only columns of a table other than the form's own get the "table." prefix, so a plain name
// belongs to the table after "from".
void append_column_ref(BoundedText& b, const DatabaseHandle& h, uint16_t table, uint16_t column, uint16_t primary) {
  if (table != primary) {
    append_table_name(b, h, table);
    append(b, ".");
  }
  append_column_name(b, schema_table_by_id(h.database.schema, table), column);
}

const char* class_operator(uint32_t cls) {
  static constexpr const char* kOps[] = {"=", "range", "in", "contains", "affix", "geo-point", "state", "compare"};
  return kOps[cls & 7];
}

// Keeps the averages from dividing by zero; a form with no runs shows its bare sums.
uint64_t runs_divisor(uint32_t runs) { return runs == 0 ? 1 : runs; }

// The sums of all forms that filter one set of columns. Bit c of `columns` stands for column c, so
// the mask is the group's key and neither the order nor a repeat of conditions matters.
struct FilterGroup {
  uint64_t columns = 0;
  uint64_t runs = 0;
  uint64_t rows_visited = 0;
  uint64_t filter[kFormFilterCounters] = {};
};

// The counters' order is fixed here: rows, kept, multi_rows, multi_kept, independent_kept_1024.
// Whatever fills the array must keep to it.
void write_filter_sums(JsonWriter& w, const uint64_t* f) { write_filter_profile_json(w, f[0], f[1], f[2], f[3], f[4]); }

}  // namespace

void bounded_append(BoundedText& b, const char* bytes, uint32_t length) {
  if (b.capacity == 0) return;
  // One byte stays free for the NUL: with capacity 4, "abcdef" leaves "abc" and len 3.
  for (uint32_t i = 0; i < length && b.len + 1 < b.capacity; ++i) b.buf[b.len++] = bytes[i];
  b.buf[std::min(b.len, b.capacity - 1)] = 0;
}

QueryForm* query_forms_snapshot(DatabaseHandle& h, uint32_t* count) {
  *count = 0;
  StatsManager* m = handle_stats(h);
  if (m == nullptr) return nullptr;
  // Allocated before the lock is taken and sorted after it is released, so the lock covers no more
  // than the copying.
  auto* forms = static_cast<QueryForm*>(mem_alloc(sizeof(QueryForm) * kFormSlots));
  if (forms == nullptr) return nullptr;
  uint32_t n = 0;
  {
    MutexGuard<RecursiveMutex> guard(m->lock);
    if (m->forms != nullptr) {
      for (const QueryForm& f : m->forms->forms) {
        // A slot with key 0 or without tokens is unused. If no slot qualifies, the result is a
        // block with count 0, which still has to be freed.
        if (f.key != 0 && f.token_count != 0) forms[n++] = f;
      }
    }
  }
  std::sort(forms, forms + n, [](const QueryForm& a, const QueryForm& b) { return a.runs > b.runs; });
  *count = n;
  return forms;
}

// Walks the tokens once per clause, so the clauses come out in a fixed order however the kinds are
// mixed. A result may read "from orders + customers where [city =] sort [name desc]".
void query_form_text(const DatabaseHandle& h, const QueryForm& form, BoundedText& b) {
  const uint32_t n = std::min<uint32_t>(form.token_count, kFormTokens);
  const uint32_t* tok = form.tokens;
  append(b, "from ");
  append_table_name(b, h, form.table);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k = token_kind(tok[i]);
    const char* lead = nullptr;
    // A kind 1 token for the form's own table is skipped, as "from" has already named it.
    if (k == 1 && token_table(tok[i]) != form.table) lead = " + ";
    if (k == 9) lead = " attach ";
    if (k == 10) lead = " follow ";
    if (k == 11) lead = token_negated(tok[i]) ? " with/none " : " with/any ";
    if (lead == nullptr) continue;
    append(b, lead);
    append_table_name(b, h, token_table(tok[i]));
  }
  // `first` opens the bracket at the clause's first token and tells afterwards whether there is
  // one to close. It is set again before each bracketed clause.
  bool first = true;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t t = tok[i];
    const uint32_t k = token_kind(t);
    if (k != 2 && k != 3) continue;
    append(b, first ? " where [" : ", ");
    first = false;
    if (k == 3) {
      append(b, "expression");
    } else {
      const uint32_t cls = token_class(t);
      // Negated equality prints as "city !=", while the other classes take a leading "not", as in
      // "not city in".
      if (token_negated(t) && cls != 0) append(b, "not ");
      append_column_ref(b, h, token_table(t), token_column(t), form.table);
      append(b, " ");
      append(b, cls == 0 && token_negated(t) ? "!=" : class_operator(cls));
    }
    if (token_in_or(t)) append(b, " (or)");
  }
  if (!first) append(b, "]");
  first = true;
  for (uint32_t i = 0; i < n; ++i) {
    if (token_kind(tok[i]) != 6) continue;
    append(b, first ? " group [" : " ");
    first = false;
    append_column_ref(b, h, token_table(tok[i]), token_column(tok[i]), form.table);
  }
  if (!first) append(b, "]");
  for (uint32_t i = 0; i < n; ++i) {
    if (token_kind(tok[i]) == 7) append(b, " reduce");
  }
  first = true;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k = token_kind(tok[i]);
    if (k != 4 && k != 5) continue;
    append(b, first ? " sort [" : " ");
    first = false;
    if (k == 5) {
      append(b, "expression");
    } else {
      append_column_ref(b, h, token_table(tok[i]), token_column(tok[i]), form.table);
    }
    if (token_desc(tok[i])) append(b, " desc");
  }
  if (!first) append(b, "]");
  for (uint32_t i = 0; i < n; ++i) {
    if (token_kind(tok[i]) == 12) append(b, " show/unique");
    if (token_kind(tok[i]) == 8) append(b, " take");
  }
  // The ellipsis, in UTF-8, shows that the form holds more than its tokens tell.
  if (form.truncated != 0) append(b, " \xE2\x80\xA6");
}

// Compares what filters kept with what independent conditions would have kept. That expectation
// comes in 1024ths of a row: with multi_rows 1000, multi_kept 200 and independent_kept_1024
// 102400, 100 rows were expected, so share_if_independent is 0.1 and dependence 2.00. Above 1, the
// conditions tend to hold on the same rows.
void write_filter_profile_json(JsonWriter& w, uint64_t rows, uint64_t kept, uint64_t multi_rows, uint64_t multi_kept,
                               uint64_t independent_kept_1024) {
  if (rows == 0) {
    json_write_null(w);
    return;
  }
  json_begin_object(w);
  json_member_uint(w, "rows", rows);
  json_member_uint(w, "kept", kept);
  json_write_key(w, "share");
  json_share(w, kept, rows, 4);
  json_write_key(w, "share_if_independent");
  if (multi_rows == 0) {
    json_write_null(w);
  } else {
    double s = static_cast<double>(independent_kept_1024) / 1024.0 / static_cast<double>(multi_rows);
    // The cap keeps a summed estimate above the row count from showing as a share over 1.
    json_fixed(w, s > 1.0 ? 1.0 : s, 4);
  }
  json_write_key(w, "dependence");
  // 8192 is 8 expected rows in 1024ths. Below that the ratio would rest on too few rows, so null
  // is written; this also rules out a division by zero.
  if (multi_rows == 0 || independent_kept_1024 < 8192) {
    json_write_null(w);
  } else {
    json_fixed(w, static_cast<double>(multi_kept) * 1024.0 / static_cast<double>(independent_kept_1024), 2);
  }
  json_end_object(w);
}

void write_query_form_json(JsonWriter& w, const DatabaseHandle& h, const QueryForm& form, bool detailed) {
  char text[kFormTextBytes];
  BoundedText b{text, 0, sizeof text};
  // Ends the text before the first append, so the buffer is a valid string from the start.
  text[0] = 0;
  query_form_text(h, form, b);
  json_begin_object(w);
  json_write_key(w, "form");
  json_write_string(w, text, b.len);
  json_member_uint(w, "runs", form.runs);
  json_member_uint(w, "runs_30d", query_form_runs(form, stats_today(), 30));
  // Whole-number division drops the fraction: 10 rows over 4 runs give 2.
  json_member_uint(w, "rows_visited_avg", form.rows_visited / runs_divisor(form.runs));
  json_member_uint(w, "rows_returned_avg", form.rows_returned / runs_divisor(form.runs));
  json_member_uint(w, "ms_avg", form.milliseconds / runs_divisor(form.runs));
  json_write_key(w, "filter");
  write_filter_sums(w, form.filter);
  if (detailed) {
    json_write_key(w, "last_day");
    json_day(w, form.newest_day);
    json_write_key(w, "days");
    json_begin_array(w);
    for (uint32_t d : form.daily_runs) json_write_int(w, d);
    json_end_array(w);
    json_write_key(w, "tokens");
    json_begin_array(w);
    // Bounded by the array as well as by the stored count, as in query_form_text.
    for (uint32_t i = 0; i < form.token_count && i < kFormTokens; ++i) json_write_int(w, form.tokens[i]);
    json_end_array(w);
    json_member_bool(w, "truncated", form.truncated != 0);
  }
  json_end_object(w);
}

// The caller must have an object open, since two members are written into it. Without a snapshot
// the count is 0 and both arrays come out empty.
void write_table_forms_json(JsonWriter& w, DatabaseHandle& h, uint16_t table) {
  uint32_t count = 0;
  QueryForm* forms = query_forms_snapshot(h, &count);
  json_write_key(w, "query_forms");
  json_begin_array(w);
  uint32_t listed = 0;
  // The snapshot is sorted by runs, so the first kListed matches are the table's most used forms.
  for (uint32_t i = 0; i < count && listed < kListed; ++i) {
    if (!query_form_mentions_table(forms[i], table)) continue;
    write_query_form_json(w, h, forms[i], false);
    ++listed;
  }
  json_end_array(w);

  // Working storage of this call only; 256 groups are 14 KiB.
  auto* groups = count == 0 ? nullptr : static_cast<FilterGroup*>(mem_alloc(sizeof(FilterGroup) * kGroupCap));
  uint32_t group_count = 0;
  for (uint32_t i = 0; groups != nullptr && i < count; ++i) {
    const QueryForm& f = forms[i];
    uint64_t set = 0;
    for (uint32_t t = 0; t < f.token_count && t < kFormTokens; ++t) {
      const uint32_t tok = f.tokens[t];
      // Only plain conditions joined by "and" count as filtering together; a negated one or one
      // inside an "or" is left out of the set.
      if (token_kind(tok) != 2 || token_table(tok) != table || token_negated(tok) || token_in_or(tok)) continue;
      // The column has 6 bits, so the shift stays below 64. Columns 3 and 5 give the mask 0x28.
      set |= uint64_t{1} << token_column(tok);
    }
    if (__builtin_popcountll(set) < 2) continue;
    FilterGroup* g = nullptr;
    for (uint32_t j = 0; j < group_count; ++j) {
      if (groups[j].columns == set) g = &groups[j];
    }
    if (g == nullptr) {
      // With the group table full, a new set is dropped while known sets go on summing. Forms
      // arrive most runs first, so the sets of the busiest forms get their places first.
      if (group_count == kGroupCap) continue;
      g = &groups[group_count++];
      *g = FilterGroup{};
      g->columns = set;
    }
    g->runs += f.runs;
    g->rows_visited += f.rows_visited;
    for (uint32_t k = 0; k < kFormFilterCounters; ++k) g->filter[k] += f.filter[k];
  }
  if (groups != nullptr) {
    // Summing can change the order, hence the sort. Being stable, it leaves groups with equal runs
    // in the order they were first met.
    std::stable_sort(groups, groups + group_count,
                     [](const FilterGroup& a, const FilterGroup& b) { return a.runs > b.runs; });
  }
  const TableRecord* t = schema_table_by_id(h.database.schema, table);
  json_write_key(w, "filtered_together");
  json_begin_array(w);
  for (uint32_t j = 0; j < group_count && j < kListed; ++j) {
    const FilterGroup& g = groups[j];
    json_begin_object(w);
    json_write_key(w, "columns");
    json_begin_array(w);
    // Rising bit order lists the columns by id, whatever order the queries named them in.
    for (uint16_t c = 0; c < 64; ++c) {
      if ((g.columns >> c & 1) == 0) continue;
      char name[256];
      BoundedText b{name, 0, sizeof name};
      name[0] = 0;
      append_column_name(b, t, c);
      json_write_string(w, name, b.len);
    }
    json_end_array(w);
    json_member_uint(w, "runs", g.runs);
    json_member_uint(w, "rows_visited_avg", g.runs == 0 ? 0 : g.rows_visited / g.runs);
    json_write_key(w, "filter");
    write_filter_sums(w, g.filter);
    json_end_object(w);
  }
  json_end_array(w);
  mem_free(groups);
  mem_free(forms);
}

// *length stays 0 on each failure. With no snapshot the call still succeeds, with an empty "forms"
// array.
Status query_forms_json_impl(DatabaseHandle& h, char* out, int64_t capacity, int64_t* length) {
  *length = 0;
  if (out == nullptr || capacity < 2) return status_of(ErrorCode::invalid_argument);
  JsonWriter w;
  json_writer_init_for_buffer(w, out, static_cast<uint64_t>(capacity));
  uint32_t count = 0;
  QueryForm* forms = query_forms_snapshot(h, &count);
  json_begin_object(w);
  json_write_key(w, "forms");
  json_begin_array(w);
  for (uint32_t i = 0; i < count; ++i) write_query_form_json(w, h, forms[i], true);
  json_end_array(w);
  json_end_object(w);
  mem_free(forms);
  // Whether the document fitted is known only here, after everything has been written.
  const ErrorCode code = json_finish_into_buffer(w, out, static_cast<uint64_t>(capacity));
  if (code != ErrorCode::none) return status_of(code);
  *length = static_cast<int64_t>(w.len);
  return status_ok();
}

}  // namespace zeq
