#include "query/is_duplicate_stage.h"

#include <cstring>
#include <new>

#include "core/memory.h"
#include "eval/page_cache.h"
#include "eval/row_keys.h"
#include "eval/value_sets.h"
#include "query/stage_rows.h"
#include "schema/schema.h"

namespace zeq {

namespace {

constexpr uint32_t kFirstRoom = 64;

struct IsDuplicateState {
  RowStream input;
  uint16_t table = 0;
  const ExprNode* const* keys = nullptr;
  uint32_t key_count = 0;
  const SortKey* sort_keys = nullptr;
  uint32_t sort_key_count = 0;
  int32_t* error_slot = nullptr;
  uint64_t* rows = nullptr;
  uint8_t* flags = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;
  uint32_t cursor = 0;
  uint8_t started = 0;
  uint8_t failed = 0;
  DuplicateFlags published;
  // What the row context showed before this stage published its flags; put
  // back once the stage has nothing more to yield.
  const DuplicateFlags* previous = nullptr;
};

// The marking's working set, freed whatever the outcome.
struct Marking {
  RowBinder binder;
  uint8_t resolved = 0;
  ValueSet set;
  uint32_t* runs = nullptr;  // per distinct key: the sort-key run of its last row
  uint32_t run_room = 0;
  uint32_t run = 0;  // the current row's sort-key run
  uint32_t distinct = 0;
  uint8_t sort_key[2][kDuplicateKeyBytes];
  uint32_t sort_length[2] = {0, 0};
  uint8_t duplicate_key[kDuplicateKeyBytes];
};

bool fail(IsDuplicateState& s, ErrorCode code) {
  set_slot_error(s.error_slot, code);
  return false;
}

bool grow_rows(IsDuplicateState& s) {
  if (s.count < s.room) return true;
  if (s.room >= 0x80000000u) return fail(s, ErrorCode::out_of_memory);
  const uint32_t room = s.room == 0 ? kFirstRoom : s.room * 2;
  void* rows = mem_realloc(s.rows, uint64_t{room} * sizeof(uint64_t));
  if (rows == nullptr) return fail(s, ErrorCode::out_of_memory);
  s.rows = static_cast<uint64_t*>(rows);
  void* flags = mem_realloc(s.flags, room);
  if (flags == nullptr) return fail(s, ErrorCode::out_of_memory);
  s.flags = static_cast<uint8_t*>(flags);
  s.room = room;
  return true;
}

bool grow_runs(IsDuplicateState& s, Marking& m, uint32_t needed) {
  if (needed < m.run_room) return true;
  if (m.run_room >= 0x80000000u) return fail(s, ErrorCode::out_of_memory);
  const uint32_t room = m.run_room == 0 ? kFirstRoom : m.run_room * 2;
  void* runs = mem_realloc(m.runs, uint64_t{room} * sizeof(uint32_t));
  if (runs == nullptr) return fail(s, ErrorCode::out_of_memory);
  m.runs = static_cast<uint32_t*>(runs);
  m.run_room = room;
  return true;
}

// Table rows need their row map and schema record; blocks are checked as
// each row is bound.
bool resolve_source(IsDuplicateState& s, Marking& m, RowContext& context) {
  m.resolved = 1;
  if (row_source_of(s.table) == RowSourceKind::table) {
    if (row_context_rowmap(context, s.table) == nullptr || context.schema == nullptr) {
      record_thread_error(ErrorCode::internal_error,
                          "is-duplicate met table %u without its row map or a schema: a check before it let it pass",
                          s.table);
      return fail(s, ErrorCode::internal_error);
    }
    if (schema_table_by_id(*context.schema, s.table) == nullptr) {
      record_thread_error(ErrorCode::table_not_found, "is-duplicate: table %u is not in the schema", s.table);
      return fail(s, ErrorCode::table_not_found);
    }
  }
  if (!row_binder_init(&m.binder, context, s.table)) return fail(s, ErrorCode::internal_error);
  return true;
}

bool unkeyable(IsDuplicateState& s) {
  record_thread_error(ErrorCode::invalid_argument, "%s", kUnkeyableRowMessage);
  return fail(s, ErrorCode::invalid_argument);
}

// Flags the row just appended at s.count - 1.
bool mark_row(IsDuplicateState& s, Marking& m, RowContext& context, uint64_t id) {
  if (!m.resolved && !resolve_source(s, m, context)) return false;
  EvalRow row;
  ErrorCode error = ErrorCode::none;
  const BindOutcome bound = bind_row(&m.binder, context, id, &row, &error);
  if (bound == BindOutcome::failed) return fail(s, error);
  if (bound == BindOutcome::missing) {
    record_thread_error(ErrorCode::not_found, "is-duplicate: row %llu of table %u cannot be read",
                        static_cast<unsigned long long>(id), s.table);
    return fail(s, ErrorCode::not_found);
  }
  const uint32_t i = s.count - 1;
  const uint32_t now = i & 1;
  const uint32_t sort_length = row_key_of_sort_keys(s.sort_key_count, s.sort_keys, &row, m.sort_key[now],
                                                    kDuplicateKeyBytes);
  if (sort_length == kNoRowKey) return unkeyable(s);
  m.sort_length[now] = sort_length;
  if (i > 0) {
    const uint32_t before = now ^ 1;
    if (m.sort_length[before] != sort_length || std::memcmp(m.sort_key[before], m.sort_key[now], sort_length) != 0) {
      ++m.run;
    }
  }
  const uint32_t length = row_key_of_expressions(s.key_count, s.keys, &row, m.duplicate_key, kDuplicateKeyBytes);
  if (length == kNoRowKey) return unkeyable(s);
  Value key;
  key.kind = ValueKind::text;
  key.payload = length;
  value_set_bytes(key, m.duplicate_key);
  const uint32_t found = value_set_find(&m.set, key);
  if (found == kValueSetAbsent) {
    const uint32_t number = m.distinct;
    if (!grow_runs(s, m, number)) return false;
    if (!value_set_insert(&m.set, key, number)) return fail(s, ErrorCode::out_of_memory);
    ++m.distinct;
    m.runs[number] = m.run;
    s.flags[i] = 0;
    return true;
  }
  const uint32_t number = static_cast<uint32_t>(m.set.items[found].payload);
  s.flags[i] = 1;
  if (m.runs[number] == m.run) {
    record_thread_error(ErrorCode::ambiguous_order, "%s", kAmbiguousOrderMessage);
    return fail(s, ErrorCode::ambiguous_order);
  }
  m.runs[number] = m.run;
  return true;
}

// Drains the input and flags each row as it arrives: the sort hands its
// rows out with their page at hand, which a second pass would read again.
bool drain_and_mark(IsDuplicateState& s, Marking& m, RowContext& context) {
  if (!value_set_init(&m.set, 64)) return fail(s, ErrorCode::out_of_memory);
  m.set.raw_text = 1;
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    if (s.count == 0xFFFFFFFFu || !grow_rows(s)) return fail(s, ErrorCode::out_of_memory);
    s.rows[s.count++] = id;
    if (!mark_row(s, m, context, id)) return false;
  }
  return s.error_slot == nullptr || *s.error_slot == 0;
}

void withdraw_flags(IsDuplicateState& s, RowContext& context) {
  if (context.duplicate_flags == &s.published) context.duplicate_flags = s.previous;
}

bool is_duplicate_next(void* state, RowContext& context, uint64_t* row) {
  IsDuplicateState& s = *static_cast<IsDuplicateState*>(state);
  if (s.failed) return false;
  if (!s.started) {
    s.started = 1;
    s.previous = context.duplicate_flags;
    void* block = mem_alloc(sizeof(Marking));
    if (block == nullptr) {
      s.failed = 1;
      return fail(s, ErrorCode::out_of_memory);
    }
    Marking* m = new (block) Marking();
    const bool marked = drain_and_mark(s, *m, context);
    value_set_free(&m->set);
    mem_free(m->runs);
    m->~Marking();
    mem_free(m);
    if (!marked) {
      s.failed = 1;
      return false;
    }
    s.published.flags = s.flags;
    s.published.count = s.count;
  }
  if (s.cursor >= s.count) {
    withdraw_flags(s, context);
    return false;
  }
  s.published.current = s.cursor;
  context.duplicate_flags = &s.published;
  *row = s.rows[s.cursor++];
  return true;
}

void is_duplicate_close(void* state) {
  IsDuplicateState* s = static_cast<IsDuplicateState*>(state);
  close_stream(s->input);
  mem_free(s->rows);
  mem_free(s->flags);
  s->~IsDuplicateState();
  mem_free(s);
}

}  // namespace

RowStream open_is_duplicate_stage(RowStream input, uint16_t table, const ExprNode* const* keys, uint32_t key_count,
                                  const SortKey* sort_keys, uint32_t sort_key_count, int32_t* error_slot) {
  if (key_count == 0 || key_count > kMaxDuplicateKeyCount) {
    close_stream(input);
    record_thread_error(ErrorCode::internal_error,
                        "the planner met is-duplicate of %u keys: a check before it let it pass", key_count);
    set_slot_error(error_slot, ErrorCode::internal_error);
    return empty_stream();
  }
  void* block = mem_alloc(sizeof(IsDuplicateState));
  if (block == nullptr) {
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  IsDuplicateState* s = new (block) IsDuplicateState();
  s->input = input;
  s->table = table;
  s->keys = keys;
  s->key_count = key_count;
  s->sort_keys = sort_keys;
  s->sort_key_count = sort_key_count;
  s->error_slot = error_slot;
  return RowStream{s, is_duplicate_next, is_duplicate_close};
}

}  // namespace zeq
