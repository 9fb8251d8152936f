#include "query/attach_stage.h"

#include <cmath>
#include <cstring>

#include "core/decimal64.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "eval/compare_cast.h"
#include "eval/eval.h"
#include "eval/page_cache.h"
#include "eval/value_sets.h"
#include "query/link_stages.h"
#include "table/unique_keys.h"

namespace zeq {
namespace {

constexpr uint32_t kLeftFirstRoom = 256;
constexpr uint32_t kOutputFirstTuples = 64;

struct AttachState {
  RowStream left;
  RowStream right;
  uint16_t left_table = 0;
  uint16_t attached_table = 0;
  AttachCondition conditions[kAttachMaxConditions];
  uint16_t condition_count = 0;
  uint8_t keep_unmatched = 0;
  uint8_t nested_loop = 0;
  uint8_t link_form = 0;
  uint16_t owner_table = 0;
  uint16_t link_column = 0;
  uint8_t direction = 1;
  uint8_t tuple_place = 0;
  int32_t* error_slot = nullptr;
  ValueSet set;
  uint64_t* right_ids = nullptr;
  uint64_t right_count = 0;
  uint64_t right_capacity = 0;
  // The upstream attach's tuples, when the left input is one.
  const AttachRows* upstream = nullptr;
  AttachRows out;
  uint64_t* words = nullptr;
  uint64_t tuple_capacity = 0;
  uint32_t cursor = 0;
  uint8_t started = 0;
  uint8_t failed = 0;
};

bool fail(AttachState& s, ErrorCode code) {
  set_slot_error(s.error_slot, code);
  s.failed = 1;
  return false;
}

bool push_id(uint64_t** ids, uint64_t* count, uint64_t* capacity, uint64_t id, uint64_t first_room) {
  if (*count == *capacity) {
    const uint64_t room = *capacity == 0 ? first_room : *capacity * 2;
    auto* grown = static_cast<uint64_t*>(mem_realloc(*ids, room * 8));
    if (grown == nullptr) return false;
    *ids = grown;
    *capacity = room;
  }
  (*ids)[(*count)++] = id;
  return true;
}

// The place layout, after the first left row was asked for.
bool set_layout(AttachState& s, RowContext& context) {
  const AttachRows* up = context.joined_rows;
  if (up == nullptr || up->words_per_row == 0) {
    s.upstream = nullptr;
    s.out.words_per_row = 2;
    s.out.table_ids[0] = static_cast<int16_t>(s.left_table);
    s.out.table_ids[1] = static_cast<int16_t>(s.attached_table);
    return true;
  }
  if (up->words_per_row > kJoinedTables - 1) return fail(s, ErrorCode::too_large);
  s.upstream = up;
  for (uint32_t i = 0; i < up->words_per_row; ++i) s.out.table_ids[i] = up->table_ids[i];
  s.out.table_ids[up->words_per_row] = static_cast<int16_t>(s.attached_table);
  s.out.words_per_row = up->words_per_row + 1;
  return true;
}

bool append_tuple(AttachState& s, uint64_t left, uint64_t right) {
  const uint32_t width = s.out.words_per_row;
  if (s.out.row_count == s.tuple_capacity) {
    const uint64_t room = s.tuple_capacity == 0 ? kOutputFirstTuples : s.tuple_capacity * 2;
    if (room > 0xFFFFFFFFull || room * width > (uint64_t{1} << 58)) return fail(s, ErrorCode::out_of_memory);
    auto* grown = static_cast<uint64_t*>(mem_realloc(s.words, room * width * 8));
    if (grown == nullptr) return fail(s, ErrorCode::out_of_memory);
    s.words = grown;
    s.tuple_capacity = room;
    s.out.words = s.words;
  }
  uint64_t* tuple = s.words + uint64_t{s.out.row_count} * width;
  if (s.upstream == nullptr) {
    tuple[0] = left;
  } else {
    if (left >= s.upstream->row_count) return fail(s, ErrorCode::internal_error);
    std::memcpy(tuple, s.upstream->words + left * s.upstream->words_per_row, uint64_t{width - 1} * 8);
  }
  tuple[width - 1] = right;
  ++s.out.row_count;
  return true;
}

bool eval_failed(AttachState& s, const EvalResult& r, const ExprNode* node, const EvalRow* row) {
  if (thread_last_error().code != static_cast<uint32_t>(r.status.code)) eval_error_message(r.status.code, node, row);
  return fail(s, r.status.code);
}

// The value of a left expression on a left row (a tuple index upstream).
bool eval_left(AttachState& s, RowContext& context, uint64_t left, const ExprNode* expr, Value* out) {
  EvalResult r;
  if (s.upstream != nullptr) {
    if (left >= s.upstream->row_count) return fail(s, ErrorCode::internal_error);
    JoinedRow joined;
    joined.context = &context;
    joined.table_ids = s.upstream->table_ids;
    joined.row_ids = s.upstream->words + left * s.upstream->words_per_row;
    joined.count = s.upstream->words_per_row;
    EvalRow row;
    row.joined = &joined;
    row.context = &context;
    r = eval_expr(expr, &row);
    if (!r.status.ok()) return eval_failed(s, r, expr, &row);
  } else {
    eval_expr_on_row(&r, context, s.left_table, left, expr);
    if (!r.status.ok()) return eval_failed(s, r, expr, nullptr);
  }
  *out = r.value;
  return true;
}

bool eval_right(AttachState& s, RowContext& context, uint64_t right, const ExprNode* expr, Value* out) {
  EvalResult r;
  eval_expr_on_row(&r, context, s.attached_table, right, expr);
  if (!r.status.ok()) return eval_failed(s, r, expr, nullptr);
  *out = r.value;
  return true;
}

bool none_or_nan(const Value& v) {
  if (v.kind == ValueKind::none) return true;
  return v.kind == ValueKind::number && canonical_number(v).number_class == 3;
}

// The composite key of a row in `buffer` as a text value; *skip for a none or
// NaN member. 10009 for a key that does not fit or a blob.
bool composite_key(AttachState& s, RowContext& context, uint64_t row, bool left_side, uint8_t* buffer, Value* key,
                   bool* skip) {
  uint32_t length = 0;
  *skip = false;
  for (uint16_t c = 0; c < s.condition_count; ++c) {
    Value v;
    const ExprNode* expr = left_side ? s.conditions[c].left : s.conditions[c].right;
    if (!(left_side ? eval_left(s, context, row, expr, &v) : eval_right(s, context, row, expr, &v))) return false;
    if (none_or_nan(v)) {
      *skip = true;
      return true;
    }
    if (!encode_key_value(v, buffer, kCompositeKeyBytes, &length)) return fail(s, ErrorCode::buffer_too_small);
  }
  key->kind = ValueKind::text;
  key->payload = length;
  value_set_bytes(*key, buffer);
  return true;
}

bool drain_left(AttachState& s, RowContext& context, uint64_t** ids, uint64_t* count, uint64_t* capacity) {
  uint64_t id = 0;
  bool first = true;
  while (stream_next(s.left, context, &id)) {
    if (first) {
      first = false;
      if (!set_layout(s, context)) return false;
    }
    if (!push_id(ids, count, capacity, id, kLeftFirstRoom)) return fail(s, ErrorCode::out_of_memory);
  }
  if (first && !set_layout(s, context)) return false;
  return true;
}

bool run_hashed(AttachState& s, RowContext& context) {
  if (!value_set_init(&s.set, 64)) return fail(s, ErrorCode::out_of_memory);
  const bool composite = s.condition_count > 1;
  s.set.raw_text = composite ? 1 : 0;
  uint64_t* lefts = nullptr;
  uint64_t left_count = 0;
  uint64_t left_capacity = 0;
  struct Freer {
    uint64_t** p;
    ~Freer() { mem_free(*p); }
  } freer{&lefts};
  if (!drain_left(s, context, &lefts, &left_count, &left_capacity)) return false;
  uint8_t* buffer = static_cast<uint8_t*>(mem_alloc(kCompositeKeyBytes));
  struct BufferFreer {
    uint8_t* p;
    ~BufferFreer() { mem_free(p); }
  } buffer_freer{buffer};
  if (buffer == nullptr) return fail(s, ErrorCode::out_of_memory);
  uint64_t id = 0;
  while (stream_next(s.right, context, &id)) {
    Value key;
    bool skip = false;
    if (composite) {
      if (!composite_key(s, context, id, false, buffer, &key, &skip)) return false;
    } else {
      if (!eval_right(s, context, id, s.conditions[0].right, &key)) return false;
      skip = none_or_nan(key);
    }
    if (skip) continue;
    if (!value_set_insert(&s.set, key, id)) return fail(s, ErrorCode::out_of_memory);
  }
  if (s.failed != 0) return false;
  for (uint64_t i = 0; i < left_count; ++i) {
    Value key;
    bool skip = false;
    if (composite) {
      if (!composite_key(s, context, lefts[i], true, buffer, &key, &skip)) return false;
    } else {
      if (!eval_left(s, context, lefts[i], s.conditions[0].left, &key)) return false;
      skip = none_or_nan(key);
    }
    bool matched = false;
    if (!skip) {
      for (uint32_t item = value_set_find(&s.set, key); item != kValueSetAbsent;
           item = static_cast<uint32_t>(s.set.items[item].next)) {
        if (!append_tuple(s, lefts[i], s.set.items[item].payload)) return false;
        matched = true;
        if (s.set.items[item].next < 0) break;
      }
    }
    if (!matched && s.keep_unmatched != 0 && !append_tuple(s, lefts[i], kNoJoinedRow)) return false;
  }
  return true;
}

// Whether one condition holds between a left value and a right value.
bool condition_holds(const Value& left, uint8_t op, const Value& right) {
  const bool ln = left.kind == ValueKind::none;
  const bool rn = right.kind == ValueKind::none;
  if (ln || rn) return op == static_cast<uint8_t>(CompareOp::ne) && ln != rn;
  const EvalResult r = compare_typed_values(left, op, right, false);
  return r.status.ok() && r.value.kind == ValueKind::boolean && r.value.payload != 0;
}

bool run_nested_loop(AttachState& s, RowContext& context) {
  uint64_t id = 0;
  while (stream_next(s.right, context, &id)) {
    if (!push_id(&s.right_ids, &s.right_count, &s.right_capacity, id, 64)) return fail(s, ErrorCode::out_of_memory);
  }
  if (s.failed != 0) return false;
  char* texts = static_cast<char*>(mem_alloc(kNestedLoopTextBytes));
  struct Freer {
    char* p;
    ~Freer() { mem_free(p); }
  } freer{texts};
  if (texts == nullptr) return fail(s, ErrorCode::out_of_memory);
  bool first = true;
  Value lefts[kAttachMaxConditions];
  while (stream_next(s.left, context, &id)) {
    if (first) {
      first = false;
      if (!set_layout(s, context)) return false;
    }
    // Left values are copied: the right rows' reads may evict their page.
    uint32_t used = 0;
    for (uint16_t c = 0; c < s.condition_count; ++c) {
      if (!eval_left(s, context, id, s.conditions[c].left, &lefts[c])) return false;
      Value& v = lefts[c];
      if (v.kind != ValueKind::text && v.kind != ValueKind::blob) continue;
      uint64_t n = v.payload;
      if (s.condition_count == 1 && n > 1024) n = 1024;
      if (used + n > kNestedLoopTextBytes) return fail(s, ErrorCode::buffer_too_small);
      if (n > 0) std::memcpy(texts + used, value_bytes(v), n);
      value_set_bytes(v, texts + used);
      v.payload = n;
      used += static_cast<uint32_t>(n);
    }
    bool matched = false;
    for (uint64_t r = 0; r < s.right_count; ++r) {
      bool all = true;
      for (uint16_t c = 0; c < s.condition_count && all; ++c) {
        Value right;
        if (!eval_right(s, context, s.right_ids[r], s.conditions[c].right, &right)) return false;
        all = condition_holds(lefts[c], s.conditions[c].op, right);
      }
      if (!all) continue;
      if (!append_tuple(s, id, s.right_ids[r])) return false;
      matched = true;
    }
    if (!matched && s.keep_unmatched != 0 && !append_tuple(s, id, kNoJoinedRow)) return false;
  }
  if (s.failed != 0) return false;
  if (first && !set_layout(s, context)) return false;
  return true;
}

bool run_link(AttachState& s, RowContext& context) {
  if (context.schema == nullptr || context.database == nullptr || context.catalog_holder == nullptr) {
    return fail(s, ErrorCode::internal_error);
  }
  const LinkRefWord ref = junction_ref_for_link(*context.schema, s.owner_table, s.link_column, s.direction);
  if (ref == 0) return fail(s, ErrorCode::internal_error);
  const JunctionPageProvider provider = overlay_junction_provider(context);
  LinkPairs pairs = read_junction_pairs(context.database->file, *context.catalog_holder, link_ref_junction(ref),
                                        s.direction, &provider);
  if (!pairs.status.ok()) return fail(s, pairs.status.code);
  struct Freer {
    LinkPairs* p;
    ~Freer() { link_pairs_free(p); }
  } freer{&pairs};
  sort_link_pairs(&pairs);
  uint64_t id = 0;
  bool first = true;
  while (stream_next(s.left, context, &id)) {
    if (first) {
      first = false;
      if (!set_layout(s, context)) return false;
    }
    uint64_t followed = id;
    if (s.upstream != nullptr) {
      if (id >= s.upstream->row_count || s.tuple_place >= s.upstream->words_per_row) {
        return fail(s, ErrorCode::internal_error);
      }
      followed = s.upstream->words[id * s.upstream->words_per_row + s.tuple_place];
    }
    bool matched = false;
    if (followed != kNoJoinedRow) {
      for (uint64_t i = link_pairs_lower_bound(pairs, followed); i < pairs.count && pairs.words[2 * i] == followed;
           ++i) {
        if (!append_tuple(s, id, pairs.words[2 * i + 1])) return false;
        matched = true;
      }
    }
    if (!matched && s.keep_unmatched != 0 && !append_tuple(s, id, kNoJoinedRow)) return false;
  }
  if (s.failed != 0) return false;
  if (first && !set_layout(s, context)) return false;
  return true;
}

bool attach_next(void* state, RowContext& context, uint64_t* row) {
  auto& s = *static_cast<AttachState*>(state);
  if (s.started == 0) {
    s.started = 1;
    // Only a block the left input publishes while it is pulled is upstream;
    // one left behind by an earlier stage is not.
    context.joined_rows = nullptr;
    const bool ran = s.link_form != 0     ? run_link(s, context)
                     : s.nested_loop != 0 ? run_nested_loop(s, context)
                                          : run_hashed(s, context);
    if (!ran || s.failed != 0) {
      s.failed = 1;
      return false;
    }
  }
  if (s.failed != 0) return false;
  context.joined_rows = &s.out;
  if (s.cursor >= s.out.row_count) return false;
  *row = s.cursor++;
  return true;
}

void attach_close(void* state) {
  auto* s = static_cast<AttachState*>(state);
  close_stream(s->left);
  close_stream(s->right);
  value_set_free(&s->set);
  mem_free(s->right_ids);
  mem_free(s->words);
  s->~AttachState();
  mem_free(s);
}

AttachState* new_attach_state(RowStream left, RowStream right, int32_t* error_slot) {
  void* block = mem_alloc(sizeof(AttachState));
  if (block == nullptr) {
    close_stream(left);
    close_stream(right);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return nullptr;
  }
  auto* s = new (block) AttachState();
  s->left = left;
  s->right = right;
  s->error_slot = error_slot;
  return s;
}

}  // namespace

RowStream open_attach_stage(RowStream left, RowStream right, uint16_t left_table, uint16_t attached_table,
                            const ExprNode* first_left, const ExprNode* first_right, bool keep_unmatched,
                            uint8_t first_op, bool nested_loop, int32_t* error_slot, uint16_t further_count,
                            const AttachCondition* further) {
  if (further_count > kAttachMaxConditions - 1 || (further_count > 0 && further == nullptr)) {
    close_stream(left);
    close_stream(right);
    set_slot_error(error_slot, ErrorCode::internal_error);
    return empty_stream();
  }
  AttachState* s = new_attach_state(left, right, error_slot);
  if (s == nullptr) return empty_stream();
  s->left_table = left_table;
  s->attached_table = attached_table;
  s->conditions[0] = AttachCondition{first_left, first_right, first_op};
  for (uint16_t i = 0; i < further_count; ++i) s->conditions[i + 1] = further[i];
  s->condition_count = static_cast<uint16_t>(further_count + 1);
  s->keep_unmatched = keep_unmatched ? 1 : 0;
  s->nested_loop = nested_loop ? 1 : 0;
  return RowStream{s, attach_next, attach_close};
}

RowStream open_link_attach_stage(RowStream left, uint16_t left_table, uint16_t attached_table, uint16_t owner_table,
                                 uint16_t link_column, uint8_t direction, uint8_t tuple_place, bool keep_unmatched,
                                 int32_t* error_slot) {
  AttachState* s = new_attach_state(left, empty_stream(), error_slot);
  if (s == nullptr) return empty_stream();
  s->left_table = left_table;
  s->attached_table = attached_table;
  s->link_form = 1;
  s->owner_table = owner_table;
  s->link_column = link_column;
  s->direction = direction;
  s->tuple_place = tuple_place;
  s->keep_unmatched = keep_unmatched ? 1 : 0;
  return RowStream{s, attach_next, attach_close};
}

}  // namespace zeq
