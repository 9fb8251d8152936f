/*
 * Reduces a statement to a small sorted set of 32-bit tokens, and keeps notes on its simple column
 * predicates together with an estimate of how many rows they pass. build_query_form walks a bound
 * tree from the last stage down to its source and fills run->form. note_predicates appends to
 * run->notes, start_selectivity_probe claims a range of those notes and hands run->probe to a
 * where stage, and finish_selectivity_probe turns the probe's counts into estimates written back
 * into the notes. This state lives in the QueryRun, and the notes must exist before the probe that
 * refers to them by index.
 */
#include "query/planner.h"

#include <cmath>
#include <cstring>

#include "core/decimal64.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "query/planner_support.h"
#include "query/query_run.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"
#include "storage/rowmap_version.h"

namespace zeq {

namespace {
// The highest id a token can carry: 8192 << 6 is bit 19, just under the class and direction bits
// that start at bit 20.
constexpr uint16_t kMaxFormTable = 8192;
}  // namespace

// ---- Query forms ------------------------------------------------------------------

void form_add_token(FormTokenSet& set, uint32_t token) {
  // Duplicates leave before the capacity test, so a repeated token never sets overflow.
  for (uint32_t i = 0; i < set.count; ++i) {
    if (set.tokens[i] == token) return;
  }
  if (set.count < kFormTokens) {
    set.tokens[set.count++] = token;
    return;
  }
  // A full set keeps the smallest distinct tokens. The largest kept token only ever goes down, so
  // one that was pushed out cannot come back, and the outcome does not depend on the order of the
  // calls.
  set.overflow = 1;
  uint32_t largest = 0;
  for (uint32_t i = 1; i < set.count; ++i) {
    if (set.tokens[i] > set.tokens[largest]) largest = i;
  }
  if (token < set.tokens[largest]) set.tokens[largest] = token;
}

namespace {

// The kind fills bits 27 to 31. Below it lie the table from bit 6 and the column in bits 0 to 5,
// so column 5 of table 3 under class 0 gives 2 << 27 | 3 << 6 | 5, which is 268435653.
constexpr uint32_t kind_bits(uint32_t kind) { return kind << 27; }
// An id outside 1 to 8192 becomes 0, so it cannot spill into the flag bits.
uint32_t table_field(int32_t table) {
  return table >= 1 && table <= kMaxFormTable ? static_cast<uint32_t>(table) << 6 : 0;
}

// Returns the class stored from bit 20 of a predicate token, at most 7 to fit three bits, or 255
// for a node that has none. It looks at the node's shape alone; the caller finds the column.
uint8_t form_class(const ExprNode* n) {
  switch (n->kind) {
    case NodeKind::compare:
      if (n->op == static_cast<uint8_t>(CompareOp::like)) return 7;
      return n->op <= 1 ? 0 : 1;
    case NodeKind::between: return 1;
    case NodeKind::in:
    case NodeKind::match: return 2;
    case NodeKind::contains: return 3;
    case NodeKind::like: {
      const ExprNode* p = n->right;
      // Without a plain text pattern known at this point the kind of match cannot be told, so the
      // answer is the general class 7.
      if (n->flags != 0 || p == nullptr || p->kind != NodeKind::literal || p->value.kind != ValueKind::text) return 7;
      const char* t = value_bytes(p->value);
      const uint64_t len = p->value.payload;
      // '%ab%' holds something other than a percent sign between its ends and is class 3, '%%'
      // holds nothing and is 7, and 'ab%' or '%ab' falls through to 4. The length test comes
      // first, so an empty pattern reads no byte.
      if (len >= 2 && t[0] == '%' && t[len - 1] == '%') {
        for (uint64_t i = 1; i + 1 < len; ++i) {
          if (t[i] != '%') return 3;
        }
        return 7;
      }
      return 4;
    }
    case NodeKind::call: return n->function == 20 || n->function == 21 || n->function == 22 ? 5 : 255;
    case NodeKind::is_none:
    case NodeKind::not_none:
    case NodeKind::is_empty:
    case NodeKind::not_empty:
    case NodeKind::is_value:
    case NodeKind::is_blank:
    case NodeKind::not_blank: return 6;
    default: return 255;
  }
}

// Flags gather on the way down: bit 25 once an or lies above, bit 24 for negation. Each leaf adds
// one token, and literal values never enter it, so statements that differ only in constants share
// a form.
void predicate_tokens(const ExprNode* n, int32_t table, uint32_t flags, FormTokenSet& set) {
  if (n == nullptr) return;
  if (n->kind == NodeKind::logical_and) {
    predicate_tokens(n->left, table, flags, set);
    predicate_tokens(n->right, table, flags, set);
    return;
  }
  if (n->kind == NodeKind::logical_or) {
    predicate_tokens(n->left, table, flags | 0x02000000, set);
    predicate_tokens(n->right, table, flags | 0x02000000, set);
    return;
  }
  // The bit is toggled, not set, so a double negation cancels out.
  if (n->kind == NodeKind::logical_not) {
    predicate_tokens(n->left, table, flags ^ 0x01000000, set);
    return;
  }
  const uint8_t cls = form_class(n);
  const ExprNode* column = nullptr;
  if (cls != 255) {
    const ExprNode* first = n->kind == NodeKind::call ? (n->args.count > 0 ? n->args.items[0] : nullptr) : n->left;
    if (first != nullptr && first->kind == NodeKind::column_index) column = first;
    else if (n->kind == NodeKind::compare && n->right != nullptr && n->right->kind == NodeKind::column_index) {
      column = n->right;
    }
  }
  uint32_t f = flags;
  // A not-equal counts as a negation of its own, so under a not the two toggles cancel.
  if (n->kind == NodeKind::compare && n->op == static_cast<uint8_t>(CompareOp::ne)) f ^= 0x01000000;
  // A column that carries its own table wins over the pipeline's, as is needed once rows from
  // several tables meet.
  const int32_t own = column != nullptr && column->table >= 1 ? column->table : table;
  if (column != nullptr && own >= 1 && own <= kMaxFormTable) {
    // Only six bits of the column are kept, so columns 1 and 65 of one table share a token.
    form_add_token(set, kind_bits(2) | table_field(own) | (column->column & 63u) | uint32_t{cls} << 20 | f);
  } else {
    form_add_token(set, kind_bits(3) | table_field(table) | f);
  }
}

// Adds the tokens of a chain and returns the table whose rows leave it. Stages that need that
// table recurse into their input first, so an unbound column index is charged to the table it
// really reads.
uint16_t pipeline_tokens(const ExprNode* n, const Schema* schema, FormTokenSet& set) {
  if (n == nullptr) return kNoPrimaryTable;
  switch (n->kind) {
    case NodeKind::scan:
      form_add_token(set, kind_bits(1) | table_field(n->table));
      return static_cast<uint16_t>(n->table);
    case NodeKind::linked_rows:
      form_add_token(set, kind_bits(1) | table_field(n->junction_table));
      return n->junction_table;
    case NodeKind::where: {
      const uint16_t t = pipeline_tokens(n->input, schema, set);
      // An input table outside the range is passed on as 0, meaning unknown; a column with its own
      // table is still named in full.
      predicate_tokens(n->left, t >= 1 && t <= kMaxFormTable ? t : 0, 0, set);
      return t;
    }
    case NodeKind::sort: {
      const uint16_t t = pipeline_tokens(n->input, schema, set);
      for (uint64_t i = 0; i < n->sort_keys.count; ++i) {
        const SortKey& k = n->sort_keys.items[i];
        const uint32_t fl = uint32_t{k.descending} << 20;
        if (k.key != nullptr && k.key->kind == NodeKind::column_index) {
          const int32_t own = k.key->table >= 1 ? k.key->table : t;
          form_add_token(set, kind_bits(4) | table_field(own) | (k.key->column & 63u) | fl);
        } else {
          form_add_token(set, kind_bits(5) | fl);
        }
      }
      return t;
    }
    // The token may go in before the input is walked, because the set's content does not depend on
    // insertion order.
    case NodeKind::take: form_add_token(set, kind_bits(8)); return pipeline_tokens(n->input, schema, set);
    case NodeKind::distinct: form_add_token(set, kind_bits(12)); return pipeline_tokens(n->input, schema, set);
    case NodeKind::reduce: {
      const uint16_t t = pipeline_tokens(n->input, schema, set);
      form_add_token(set, kind_bits(7));
      for (uint64_t i = 0; i < n->group_keys.count; ++i) {
        // Names wrapped round a key are peeled off, so renaming a group key leaves the form
        // unchanged. A computed key adds no token.
        const ExprNode* k = n->group_keys.items[i];
        while (k != nullptr && k->kind == NodeKind::named) k = k->left;
        if (k != nullptr && k->kind == NodeKind::column_index) {
          const int32_t own = k->table >= 1 && k->table <= kMaxFormTable ? k->table : t;
          form_add_token(set, kind_bits(6) | table_field(own) | (k->column & 63u));
        }
      }
      return n->group_keys.count > 0 ? kGroupRowsTable : t;
    }
    case NodeKind::attach:
      pipeline_tokens(n->input, schema, set);
      form_add_token(set, kind_bits(9) | table_field(n->table));
      return kJoinedRowsTable;
    case NodeKind::follow: {
      pipeline_tokens(n->input, schema, set);
      // Without a target table there is nothing to name, so the rows count as joined and no token
      // is added.
      if (n->table <= 0) return kJoinedRowsTable;
      form_add_token(set, kind_bits(10) | table_field(n->table));
      return static_cast<uint16_t>(n->table);
    }
    case NodeKind::semi_join: {
      const uint16_t t = pipeline_tokens(n->input, schema, set);
      form_add_token(set, kind_bits(11) | table_field(n->table) | ((n->flags & 1) << 24));
      return t;
    }
    default: return pipeline_tokens(n->input, schema, set);
  }
}

}  // namespace

// Expects a tree whose names are already bound, since only column_index nodes give column tokens.
// The insertion sort puts the tokens in ascending order, so "a and b" and "b and a" end with the
// same list.
void build_query_form(QueryRun* run, const ExprNode* root, const Schema* schema, uint16_t primary) {
  FormTokenSet& set = run->form;
  set.count = 0;
  set.overflow = 0;
  set.table = static_cast<int16_t>(primary);
  pipeline_tokens(root, schema, set);
  for (uint32_t i = 1; i < set.count; ++i) {
    for (uint32_t j = i; j > 0 && set.tokens[j - 1] > set.tokens[j]; --j) std::swap(set.tokens[j - 1], set.tokens[j]);
  }
}

// Writes *column only when it returns a class. It is stricter than form_class: a compare needs a
// column on one side and a literal with a value on the other, and a not-equal has no class.
uint8_t predicate_class(const ExprNode* p, int16_t* column) {
  if (p == nullptr) return kNoPredicateClass;
  auto col = [](const ExprNode* n) { return n != nullptr && n->kind == NodeKind::column_index; };
  auto lit = [](const ExprNode* n) {
    return n != nullptr && n->kind == NodeKind::literal && n->value.kind != ValueKind::none;
  };
  switch (p->kind) {
    case NodeKind::compare: {
      const CompareOp op = static_cast<CompareOp>(p->op);
      if (op == CompareOp::ne || op == CompareOp::like) return kNoPredicateClass;
      const ExprNode* c = nullptr;
      if (col(p->left) && lit(p->right)) c = p->left;
      else if (col(p->right) && lit(p->left)) c = p->right;
      if (c == nullptr) return kNoPredicateClass;
      *column = static_cast<int16_t>(c->column);
      return op == CompareOp::eq ? 0 : 1;
    }
    case NodeKind::between:
      if (!col(p->left)) return kNoPredicateClass;
      *column = static_cast<int16_t>(p->left->column);
      return 1;
    case NodeKind::in:
    case NodeKind::contains:
      if (!col(p->left)) return kNoPredicateClass;
      *column = static_cast<int16_t>(p->left->column);
      return p->kind == NodeKind::in ? 2 : 3;
    case NodeKind::like: {
      if (!col(p->left)) return kNoPredicateClass;
      *column = static_cast<int16_t>(p->left->column);
      const uint8_t cls = form_class(p);
      // form_class gives 3, 4 or 7 for a like; the 7 is turned into 6, the fuzzy class of
      // PredicateClass.
      return cls == 3 || cls == 4 ? cls : 6;
    }
    case NodeKind::call:
      if ((p->function == 20 || p->function == 21 || p->function == 22) && p->args.count > 0 && col(p->args.items[0])) {
        *column = static_cast<int16_t>(p->args.items[0]->column);
        return 5;
      }
      return kNoPredicateClass;
    default: return kNoPredicateClass;
  }
}

namespace {

template <typename F>
void each_conjunct(const ExprNode* c, F&& f) {
  // Only top-level ands are split. An or or a not reaches f whole, as one conjunct, and a null
  // condition calls f not at all.
  if (c == nullptr) return;
  if (c->kind == NodeKind::logical_and) {
    each_conjunct(c->left, f);
    each_conjunct(c->right, f);
    return;
  }
  f(c);
}

// Ties each conjunct to its note by an index relative to probe.first_note. Two conjuncts can share
// a note: x > 1 and x < 9 are both class 1 on one column.
void map_probe_conjuncts(QueryRun* run, SelectivityProbe& probe, const ExprNode* condition) {
  probe.mapped = 0;
  each_conjunct(condition, [&](const ExprNode* c) {
    int16_t column = -1;
    const uint8_t cls = predicate_class(c, &column);
    int32_t found = -1;
    if (cls != kNoPredicateClass) {
      for (uint32_t i = 0; i < probe.note_count; ++i) {
        const PredicateNote& n = run->notes[probe.first_note + i];
        if (n.table == probe.table && n.column == column && n.predicate_class == cls) {
          found = static_cast<int32_t>(i);
          break;
        }
      }
    }
    // A conjunct with no class or note, or beyond the slots, is not counted by itself. The partial
    // mark later keeps the combined estimate out of the summary.
    if (found < 0 || probe.mapped >= kProbeSlots) {
      probe.partial = 1;
      return;
    }
    probe.conjuncts[probe.mapped] = c;
    probe.conjunct_note[probe.mapped] = static_cast<uint8_t>(found);
    ++probe.mapped;
  });
}

}  // namespace

// One note stands for each distinct table, column and class in the run, so a repeated predicate
// adds nothing. Past kMaxNotes further predicates are dropped silently.
void note_predicates(QueryRun* run, const ExprNode* condition, uint16_t table, bool found, uint16_t served_column,
                     uint8_t served_class) {
  if (run == nullptr) return;
  each_conjunct(condition, [&](const ExprNode* c) {
    int16_t column = -1;
    const uint8_t cls = predicate_class(c, &column);
    if (cls == kNoPredicateClass || run->note_count >= kMaxNotes) return;
    for (uint32_t i = 0; i < run->note_count; ++i) {
      const PredicateNote& n = run->notes[i];
      if (n.table == static_cast<int16_t>(table) && n.column == column && n.predicate_class == cls) return;
    }
    PredicateNote& n = run->notes[run->note_count++];
    n = PredicateNote{};
    n.table = static_cast<int16_t>(table);
    n.column = column;
    n.predicate_class = cls;
    n.served = found && column == static_cast<int16_t>(served_column) && cls == served_class ? 1 : 0;
  });
}

void start_selectivity_probe(QueryRun* run, RowStream& where_stream, const ExprNode* condition, uint16_t table,
                             uint32_t first_note, uint32_t end_note, uint8_t source) {
  // An empty range means that the condition added no new note; a range wider than the probe's
  // slots is refused whole.
  if (run == nullptr || end_note <= first_note || end_note - first_note > kProbeSlots) return;
  SelectivityProbe& probe = run->probe;
  const PredicateHook* hook = run->ctx.predicate_hook;
  // A run has one probe. The first where that qualifies takes it and later calls leave it
  // untouched.
  if (probe.active != 0 || hook == nullptr || hook->note == nullptr) return;
  if (hook->filter != nullptr && !hook->filter(hook->user, table, condition)) return;
  probe = SelectivityProbe{};
  probe.table = static_cast<int16_t>(table);
  probe.source = source;
  probe.first_note = static_cast<uint8_t>(first_note);
  probe.note_count = static_cast<uint8_t>(end_note - first_note);
  map_probe_conjuncts(run, probe, condition);
  probe.active = 1;
  // The stage keeps a pointer into the run, so the stream has to be closed before the run is
  // freed.
  if (WhereState* w = where_stage_state(where_stream)) w->probe = &probe;
}

bool finish_selectivity_probe(QueryRun* run, SelectivitySummary* summary) {
  SelectivityProbe& probe = run->probe;
  *summary = SelectivitySummary{};
  // The summary is already empty here, so a caller that gets false still holds a valid one with no
  // words.
  if (probe.active == 0 || probe.complete == 0 || probe.weighted_samples == 0) return false;
  uint64_t base = 0;
  // Source 1 measures against the rows its table's pinned row map covers; otherwise the base is
  // the number of rows the where evaluated.
  if (probe.source == 1) {
    const TableRowMap* rowmap = nullptr;
    for (uint32_t i = 0; i < run->table_count; ++i) {
      if (run->table_ids[i] == probe.table) rowmap = &run->tables[i];
    }
    if (rowmap == nullptr) return false;
    base = rowmap->version != nullptr ? rowmap->version->covered : 0;
  } else {
    base = probe.rows_evaluated;
  }
  if (base == 0) return false;
  double product = 1.0;
  for (uint32_t i = 0; i < probe.note_count; ++i) {
    PredicateNote& note = run->notes[probe.first_note + i];
    const double share = static_cast<double>(probe.weighted_passes[i]) / static_cast<double>(probe.weighted_samples);
    product *= share;
    // With source 0 every note gets an estimate, with another source only the served ones.
    if (probe.source == 0 || note.served != 0) {
      // Scales the sampled share to the evaluated rows and rounds to nearest: 30 weighted passes
      // in 120 samples over 1000 rows give 250. The cap keeps an estimate from exceeding its base.
      uint64_t estimate = static_cast<uint64_t>(static_cast<double>(probe.rows_evaluated) * share + 0.5);
      if (estimate > base) estimate = base;
      note.base_rows = base;
      note.estimated_rows = estimate;
    }
  }
  summary->words[0] = base;
  summary->words[1] = probe.rows_passed;
  summary->count = 2;
  // The combined figure needs two notes or more and no unmapped conjunct, or the product would
  // leave a factor out.
  if (probe.source == 0 && probe.partial == 0 && probe.note_count >= 2) {
    summary->words[2] = base;
    summary->words[3] = probe.rows_passed;
    // Multiplies the shares as if they were independent and stores the row count times 1024 to
    // keep a fraction: shares 0.5 and 0.2 over 1000 rows give 102400.
    summary->words[4] = static_cast<uint64_t>(product * static_cast<double>(base) * 1024.0 + 0.5);
    summary->count = 5;
  }
  return true;
}

}  // namespace zeq
