/*
 * Follows links between rows through junction tables and offers the results as pull-driven row
 * streams. A traverse lists the targets of one row, a follow replaces its input rows by their
 * targets, and a semi-join passes on the input rows that have, or lack, a matching target. Each
 * open function only builds a state block; reading waits for the pulls, so a resolution must be
 * set between opening and the first pull. Failures are stored in the error slot and end the
 * stream. Junction pages are read through an overlay provider, so page images from the row context
 * take precedence over the file.
 */
#include "query/link_stages.h"

#include <algorithm>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "database/database.h"
#include "eval/eval.h"
#include "eval/page_cache.h"
#include "query/joined_rows.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"
#include "storage/catalog_entry.h"
#include "storage/page_codec.h"
#include "table/page_minmax.h"
#include "table/page_source.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

// Adapts a page source to the provider's callback form. The user pointer must be the context's
// overlay hooks, as overlay_junction_provider sets it; the holder and provider arguments are not
// needed.
const uint8_t* overlay_image(void* user, uint32_t page, const CatalogHolder&, const JunctionPageProvider&) {
  return page_source_image(static_cast<const PageSource*>(user), page);
}

// Appends n ids and doubles the room until they fit. On refused memory the old array stays in *ids
// with its count and capacity unchanged, and the caller still has to free it. The sum is formed in
// 64 bits so that the comparison with the capacity cannot wrap.
bool push_ids(uint64_t** ids, uint64_t* capacity, uint32_t* count, const uint64_t* more, uint32_t n) {
  const uint64_t need = uint64_t{*count} + n;
  if (need > *capacity) {
    uint64_t room = *capacity == 0 ? kLinkTargetsFirstRoom : *capacity;
    while (room < need) room *= 2;
    auto* grown = static_cast<uint64_t*>(mem_realloc(*ids, room * 8));
    if (grown == nullptr) return false;
    *ids = grown;
    *capacity = room;
  }
  std::memcpy(*ids + *count, more, uint64_t{n} * 8);
  *count = static_cast<uint32_t>(need);
  return true;
}

// Frees the ids before the struct is copied out, so a failed result never carries an array that
// the caller would have to release.
LinkTargets fail_targets(LinkTargets* t, Status status) {
  link_targets_free(t);
  t->status = status;
  return *t;
}

// seq is the position in reading order. std::sort is not stable, so navigate_link uses seq to keep
// the targets of one key in the order they were read.
struct Match {
  uint64_t key;
  uint64_t seq;
  uint64_t other;
};

// The pairs of a traversal, in the order read; owns its arrays.
struct MatchCollector {
  uint64_t* keys = nullptr;
  Match* items = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  // collect_match can only answer false to stop the visit; these two flags tell navigate_link
  // whether memory or the row limit was the reason.
  bool failed = false;
  bool too_many = false;
  ~MatchCollector() {
    mem_free(keys);
    mem_free(items);
  }
};

bool collect_match(void* user, uint64_t key, uint64_t other) {
  auto& m = *static_cast<MatchCollector*>(user);
  // The limit is tested before growing, so a fan-out that is too large is reported as such and not
  // as refused memory.
  if (m.count >= kFollowMaxRows) {
    m.too_many = true;
    return false;
  }
  if (m.count == m.capacity) {
    const uint64_t room = m.capacity == 0 ? 64 : m.capacity * 2;
    auto* grown = static_cast<Match*>(mem_realloc(m.items, room * sizeof(Match)));
    if (grown == nullptr) {
      m.failed = true;
      return false;
    }
    m.items = grown;
    m.capacity = room;
  }
  m.items[m.count] = Match{key, m.count, other};
  ++m.count;
  return true;
}

// The schema is demanded only by the stages that resolve a link; a traverse already holds its
// junction id.
bool context_ready(const RowContext& c, bool schema) {
  return c.database != nullptr && c.catalog_holder != nullptr && (!schema || c.schema != nullptr);
}

// ---- Junction traverse ----------------------------------------------------------

struct JunctionTraverseState {
  uint16_t junction = 0;
  uint64_t source = 0;
  uint8_t direction = 1;
  TargetList list;
  uint32_t cursor = 0;
  uint8_t started = 0;
  int32_t* error_slot = nullptr;
};

bool junction_traverse_next(void* state, RowContext& context, uint64_t* row) {
  auto& s = *static_cast<JunctionTraverseState*>(state);
  if (s.started == 0) {
    // Set before the work, so that a pull after a failed first one does not collect again.
    s.started = 1;
    if (!context_ready(context, false)) {
      set_slot_error(s.error_slot, ErrorCode::internal_error);
      return false;
    }
    const JunctionPageProvider provider = overlay_junction_provider(context);
    s.list = junction_collect_targets(context.database->file, *context.catalog_holder, s.junction, s.source,
                                      s.direction, &provider);
    if (!s.list.status.ok()) {
      set_slot_error(s.error_slot, s.list.status.code);
      return false;
    }
  }
  if (s.cursor >= s.list.count) return false;
  // The budget is checked for each row before the cursor moves, so a refused row is not yielded.
  const ErrorCode code = row_budget_check(context);
  if (code != ErrorCode::none) {
    set_slot_error(s.error_slot, code);
    return false;
  }
  *row = s.list.rows[s.cursor++];
  return true;
}

void junction_traverse_close(void* state) {
  auto* s = static_cast<JunctionTraverseState*>(state);
  target_list_free(&s->list);
  // The state was built by placement new in a mem_alloc block, so its destructor is called by hand
  // before the block is freed.
  s->~JunctionTraverseState();
  mem_free(s);
}

// ---- Follow -------------------------------------------------------------------------

struct FollowState {
  RowStream input;
  uint16_t input_table = 0;
  char name[kNameBytes] = {};
  LinkTargets result;
  uint32_t cursor = 0;
  uint8_t started = 0;
  int32_t* error_slot = nullptr;
  // Once this is resolved, the link comes from its owner table and column, and the name is not
  // consulted.
  FollowResolution resolution;
};

// The first pull drains the whole input into an id array and navigates it in one call, so the
// junction pages are visited once for all source rows. Later pulls only walk the result.
bool follow_next(void* state, RowContext& context, uint64_t* row) {
  auto& s = *static_cast<FollowState*>(state);
  if (s.started == 0) {
    s.started = 1;
    if (!context_ready(context, true)) {
      set_slot_error(s.error_slot, ErrorCode::internal_error);
      return false;
    }
    uint64_t* ids = static_cast<uint64_t*>(mem_alloc(kLinkTargetsFirstRoom * 8));
    uint64_t capacity = kLinkTargetsFirstRoom;
    uint32_t count = 0;
    if (ids == nullptr) {
      set_slot_error(s.error_slot, ErrorCode::out_of_memory);
      return false;
    }
    uint64_t id = 0;
    while (stream_next(s.input, context, &id)) {
      if (!push_ids(&ids, &capacity, &count, &id, 1)) {
        mem_free(ids);
        set_slot_error(s.error_slot, ErrorCode::out_of_memory);
        return false;
      }
    }
    // An empty input ends the stream before the link is looked up, so a link name that does not
    // exist raises no error in that case.
    if (count == 0) {
      mem_free(ids);
      return false;
    }
    const JunctionPageProvider provider = overlay_junction_provider(context);
    if (s.resolution.resolved != 0) {
      // A link that cannot be resolved gives the word 0, which navigate_link answers with
      // not_found.
      const LinkRefWord ref = junction_ref_for_link(*context.schema, s.resolution.owner_table, s.resolution.link_column,
                                                    s.resolution.direction);
      s.result = navigate_link(context.database->file, *context.catalog_holder, ref, count, ids, &provider);
    } else {
      s.result = navigate_link_by_name(context.database->file, *context.catalog_holder, *context.schema, s.input_table,
                                       count, ids, s.name, &provider);
    }
    // The source ids are released before the status is looked at, so both outcomes free them.
    mem_free(ids);
    if (!s.result.status.ok()) {
      set_slot_error(s.error_slot, s.result.status.code);
      // Freeing also sets the count to 0, so a further pull ends at the cursor test.
      link_targets_free(&s.result);
      return false;
    }
  }
  if (s.cursor >= s.result.count) return false;
  const ErrorCode code = row_budget_check(context);
  if (code != ErrorCode::none) {
    set_slot_error(s.error_slot, code);
    return false;
  }
  *row = s.result.ids[s.cursor++];
  return true;
}

void follow_close(void* state) {
  auto* s = static_cast<FollowState*>(state);
  close_stream(s->input);
  link_targets_free(&s->result);
  s->~FollowState();
  mem_free(s);
}

// ---- Semi-join ------------------------------------------------------------------------

struct SemiJoinState {
  RowStream input;
  uint16_t source_table = 0;
  char name[kNameBytes] = {};
  const ExprNode* condition = nullptr;
  // Nonzero turns the test round: rows without a matching target are kept.
  uint8_t none_flag = 0;
  LinkRefWord ref = 0;
  uint8_t prepared = 0;
  uint8_t failed = 0;
  int32_t* error_slot = nullptr;
  SemiJoinSetup setup;
  uint16_t tested_table = 0;
  // Set once the whole junction is in pairs; from then on look-ups read no more junction pages.
  uint8_t bulk = 0;
  LinkPairs pairs;
  uint8_t* cache = nullptr;  // per linked row: 0 not linked, 1 true, 2 false, 3 failed
  uint64_t cache_length = 0;
  uint64_t linked_rows = 0;  // the linked table's row-map length
  uint64_t cost_spent = 0;
  uint64_t cost_limit = 0;
  uint64_t junction_pages = 0;
};

// Stores the code and latches the failure, so later pulls end without touching the input. It
// returns false so that callers can return its result directly.
bool semi_fail(SemiJoinState& s, ErrorCode code) {
  set_slot_error(s.error_slot, code);
  s.failed = 1;
  return false;
}

// Resolves the link, finds the tested table for joined input and sets the cost at which single
// look-ups give way to a full load. It runs once, on the first pull.
bool semi_join_prepare(SemiJoinState& s, RowContext& context) {
  s.prepared = 1;
  if (!context_ready(context, true)) return semi_fail(s, ErrorCode::internal_error);
  const Schema& schema = *context.schema;
  if (s.setup.link.resolved != 0) {
    s.ref = junction_ref_for_link(schema, s.setup.link.owner_table, s.setup.link.link_column, s.setup.link.direction);
  } else {
    const LinkDescription link = schema_find_link(schema, s.source_table, s.name);
    if (link.found != 0) s.ref = pack_link_ref(link.junction_table, link.other_table, link.forward);
  }
  if (s.ref == 0) return semi_fail(s, ErrorCode::not_found);
  if (s.setup.joined_rows != 0) {
    if (s.setup.link.resolved == 0) return semi_fail(s, ErrorCode::internal_error);
    const TableRecord* owner = schema_table_by_id(schema, s.setup.link.owner_table);
    if (owner == nullptr || s.setup.link.link_column >= owner->column_count) return semi_fail(s, ErrorCode::not_found);
    // This is the side the link starts from, the opposite of the table that junction_ref_for_link
    // puts in the word: the owner when direction is nonzero, otherwise the link's target table.
    s.tested_table = s.setup.link.direction != 0 ? owner->id : owner->columns[s.setup.link.link_column].link_target;
  }
  // The range spans all 64-bit values, so no page is excluded by its key range. Only the number of
  // pages matters here, and the list is freed at once.
  Outcome<PageList> pages = minmax_candidate_pages(*context.catalog_holder, link_ref_junction(s.ref), kPageKindJunction,
                                                   kRangeSideFirst, 0, ~uint64_t{0});
  if (!pages.status.ok()) return semi_fail(s, pages.status.code);
  s.junction_pages = pages.value.count;
  page_list_free(&pages.value);
  s.cost_limit = s.junction_pages * 2 * kSemiJoinPageCost;
  // Without a row map the length is 0, and evaluate_on_target then rejects every target as
  // corrupted.
  const TableRowMap* linked = row_context_rowmap(context, link_ref_table(s.ref));
  s.linked_rows = linked != nullptr && linked->version != nullptr ? linked->version->covered : 0;
  return true;
}

// 1 a match, 0 none, -1 failed (code in the slot).
int evaluate_on_target(SemiJoinState& s, RowContext& context, uint64_t target) {
  // A junction pair may name a row past the end of the linked table; this stops it before the
  // condition is evaluated on it.
  if (target >= s.linked_rows) {
    set_slot_error(s.error_slot, ErrorCode::corrupted);
    return -1;
  }
  EvalResult r;
  eval_expr_on_row(&r, context, link_ref_table(s.ref), target, s.condition);
  if (!r.status.ok()) {
    set_slot_error(s.error_slot, r.status.code);
    return -1;
  }
  // Only a boolean true is a match; a result of another kind, a missing value included, counts as
  // false.
  return r.value.kind == ValueKind::boolean && r.value.payload != 0 ? 1 : 0;
}

// Loads all pairs of the junction and, if there is a condition, evaluates it once per linked row.
// Afterwards a tested row costs a binary search and a few cache reads.
bool semi_join_load(SemiJoinState& s, RowContext& context) {
  const JunctionPageProvider provider = overlay_junction_provider(context);
  s.pairs = read_junction_pairs(context.database->file, *context.catalog_holder, link_ref_junction(s.ref),
                                link_ref_direction(s.ref), &provider);
  if (!s.pairs.status.ok()) {
    set_slot_error(s.error_slot, s.pairs.status.code);
    return false;
  }
  // link_pairs_lower_bound and the walk over equal keys rely on this order.
  sort_link_pairs(&s.pairs);
  s.bulk = 1;
  if (s.condition == nullptr) return true;
  s.cache_length = s.linked_rows;
  // At least one byte is asked for, so that null means refused memory even when the linked table
  // is empty.
  s.cache = static_cast<uint8_t*>(mem_alloc(s.cache_length == 0 ? 1 : s.cache_length));
  if (s.cache == nullptr) {
    set_slot_error(s.error_slot, ErrorCode::out_of_memory);
    return false;
  }
  std::memset(s.cache, 0, s.cache_length);
  // Marks the linked rows first, so the pass below evaluates each of them once, in row order,
  // however many pairs share it. The range check here is what lets semi_join_match index the cache
  // without its own.
  for (uint64_t i = 0; i < s.pairs.count; ++i) {
    const uint64_t target = s.pairs.words[2 * i + 1];
    if (target >= s.cache_length) {
      set_slot_error(s.error_slot, ErrorCode::corrupted);
      return false;
    }
    s.cache[target] = 2;
  }
  for (uint64_t t = 0; t < s.cache_length; ++t) {
    if (s.cache[t] == 0) continue;
    EvalResult r;
    eval_expr_on_row(&r, context, link_ref_table(s.ref), t, s.condition);
    // A failed evaluation is only noted as 3. The row may belong to no tested row, so the error is
    // raised when semi_join_match really meets it.
    s.cache[t] = !r.status.ok() ? 3 : r.value.kind == ValueKind::boolean && r.value.payload != 0 ? 1 : 2;
  }
  return true;
}

// 1 a match, 0 none, -1 failed.
int semi_join_match(SemiJoinState& s, RowContext& context, uint64_t x) {
  // Look-ups are used until they have cost about two full reads of the junction. With 10 pages and
  // a page cost of C the limit is 20C, and a look-up that reads 2 pages adds 2C + 10. A junction
  // without pages has limit 0 and stays with look-ups.
  if (s.bulk == 0 && s.cost_limit != 0 && s.cost_spent >= s.cost_limit) {
    if (!semi_join_load(s, context)) return -1;
  }
  if (s.bulk == 0) {
    const JunctionPageProvider provider = overlay_junction_provider(context);
    TargetList targets = junction_collect_targets(context.database->file, *context.catalog_holder,
                                                  link_ref_junction(s.ref), x, link_ref_direction(s.ref), &provider);
    if (!targets.status.ok()) {
      set_slot_error(s.error_slot, targets.status.code);
      return -1;
    }
    // The page count is added to every look-up, so those that read few or no pages also move
    // towards the limit.
    s.cost_spent += kSemiJoinPageCost * targets.pages_read + s.junction_pages;
    int found = 0;
    // Ends at the first match and also at the first failure, since -1 is nonzero too; the list is
    // freed in both cases.
    for (uint32_t i = 0; i < targets.count && found == 0; ++i) {
      found = s.condition == nullptr ? 1 : evaluate_on_target(s, context, targets.rows[i]);
    }
    target_list_free(&targets);
    return found;
  }
  for (uint64_t i = link_pairs_lower_bound(s.pairs, x); i < s.pairs.count && s.pairs.words[2 * i] == x; ++i) {
    const uint64_t target = s.pairs.words[2 * i + 1];
    if (s.cache == nullptr) return 1;
    const uint8_t mark = s.cache[target];
    if (mark == 1) return 1;
    // The cache kept no error code, so the condition is evaluated again to put the code in the
    // slot. A 0 this time lets the walk go on to the next target.
    if (mark == 3) {
      const int again = evaluate_on_target(s, context, target);
      if (again != 0) return again;
    }
  }
  return 0;
}

// Passes input ids through unchanged, in input order, and drops those that fail the test. For
// joined input the id is a joined-row number, and the row id to test is taken from the context's
// block.
bool semi_join_next(void* state, RowContext& context, uint64_t* row) {
  auto& s = *static_cast<SemiJoinState*>(state);
  if (s.prepared == 0 && !semi_join_prepare(s, context)) return false;
  if (s.failed != 0) return false;
  uint64_t id = 0;
  while (stream_next(s.input, context, &id)) {
    uint64_t tested = id;
    int matched = 0;
    if (s.setup.joined_rows != 0) {
      const JoinedRowBlock* block = context.joined_rows;
      // Stays -1 when there is no block, the id lies outside it or the table is not among its
      // tables; the stage then fails before the block is read.
      int32_t place = -1;
      if (block != nullptr && id < block->row_count) {
        for (uint32_t p = 0; p < block->words_per_row && p < kJoinedTables; ++p) {
          if (block->table_ids[p] == static_cast<int16_t>(s.tested_table)) {
            place = static_cast<int32_t>(p);
            break;
          }
        }
      }
      if (place < 0) return semi_fail(s, ErrorCode::internal_error);
      tested = block->words[id * block->words_per_row + static_cast<uint32_t>(place)];
      // All ones mean that the joined row has no row of this table. It can have no link, so it is
      // kept only when rows without a match are wanted.
      if (tested == ~uint64_t{0}) {
        if (s.none_flag != 0) {
          *row = id;
          return true;
        }
        continue;
      }
    }
    matched = semi_join_match(s, context, tested);
    // The code is already in the slot, so only the latch is set here.
    if (matched < 0) {
      s.failed = 1;
      return false;
    }
    // Keeps a match when none_flag is 0 and a non-match when it is set.
    if ((matched == 1) != (s.none_flag != 0)) {
      *row = id;
      return true;
    }
  }
  return false;
}

void semi_join_close(void* state) {
  auto* s = static_cast<SemiJoinState*>(state);
  close_stream(s->input);
  link_pairs_free(&s->pairs);
  mem_free(s->cache);
  s->~SemiJoinState();
  mem_free(s);
}

// Builds a state with its default member values in accounted memory, or returns null if that is
// refused. The close functions undo it with a destructor call and mem_free.
template <typename T>
T* new_state() {
  void* block = mem_alloc(sizeof(T));
  return block == nullptr ? nullptr : new (block) T();
}

// A null name leaves the field as the state set it up, all zeros. strncpy writes no terminator
// when the name fills the field, so the last byte is set by hand.
void copy_name(char* field, const char* name) {
  if (name == nullptr) return;
  std::strncpy(field, name, kNameBytes - 1);
  field[kNameBytes - 1] = '\0';
}

// One radix pass over a word of each pair.
void radix_pass(const uint64_t* from, uint64_t* to, uint64_t count, uint32_t word, uint32_t shift) {
  // A counting sort on one byte of the chosen word: it counts each byte value, turns the counts
  // into start positions and copies whole pairs to their places. from and to must be separate
  // arrays.
  uint64_t counts[256] = {};
  for (uint64_t i = 0; i < count; ++i) ++counts[(from[2 * i + word] >> shift) & 0xFF];
  uint64_t sum = 0;
  // Replaces each count by the number of pairs before it: counts 2, 0, 3 become starts 0, 2, 2.
  for (uint64_t& c : counts) {
    const uint64_t n = c;
    c = sum;
    sum += n;
  }
  // Copying in input order keeps pairs with equal bytes in their earlier order. sort_link_pairs
  // depends on this from pass to pass.
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = counts[(from[2 * i + word] >> shift) & 0xFF]++;
    to[2 * at] = from[2 * i];
    to[2 * at + 1] = from[2 * i + 1];
  }
}

}  // namespace

// Returns 0 if the owner, the column or its junction is not found, or the column is not a link.
// The table packed into the word is the one reached: the link's target for a nonzero direction,
// the owner itself for 0.
LinkRefWord junction_ref_for_link(const Schema& schema, uint16_t owner_table, uint16_t link_column, uint8_t direction) {
  const TableRecord* owner = schema_table_by_id(schema, owner_table);
  if (owner == nullptr || owner->columns == nullptr || link_column >= owner->column_count) return 0;
  const ColumnRecord& column = owner->columns[link_column];
  if (column.type != code_of(ColumnType::link)) return 0;
  const uint16_t junction = schema_find_junction(schema, owner_table, link_column);
  if (junction == 0) return 0;
  return pack_link_ref(junction, direction != 0 ? column.link_target : owner_table, direction);
}

// Without hooks the callback keeps its default and pages come from the file. The hooks are
// borrowed from the context, so the provider must not outlive them.
JunctionPageProvider overlay_junction_provider(const RowContext& context) {
  JunctionPageProvider provider;
  if (context.overlay_hooks != nullptr) {
    provider.callback = overlay_image;
    provider.user = context.overlay_hooks;
  }
  return provider;
}

// Leaves status and table as they are, so a result emptied here still tells what happened. Calling
// it twice is harmless, because the pointer is cleared.
void link_targets_free(LinkTargets* targets) {
  mem_free(targets->ids);
  targets->ids = nullptr;
  targets->capacity = 0;
  targets->count = 0;
}

// Lists the targets source by source in the order of ids, and a repeated source repeats its
// targets. For ids 7, 3, 7 with links 7 to 1 and 2, and 3 to 5, the result is 1, 2, 5, 1, 2.
LinkTargets navigate_link(FileRecord& file, const CatalogHolder& holder, LinkRefWord ref, uint64_t count,
                          const uint64_t* ids, const JunctionPageProvider* provider) {
  LinkTargets t;
  // A word with its lowest bit clear names no link; 0, the answer of a failed resolution, is one
  // of these.
  if ((ref & 1) == 0) {
    t.status = status_of(ErrorCode::not_found);
    return t;
  }
  t.table = link_ref_table(ref);
  if (count == 0) return t;
  t.ids = static_cast<uint64_t*>(mem_alloc(kLinkTargetsFirstRoom * 8));
  if (t.ids == nullptr) return fail_targets(&t, status_of(ErrorCode::out_of_memory));
  t.capacity = kLinkTargetsFirstRoom;
  // Every candidate page is read once for all sources; each source's targets
  // then come in page and slot order, as a lookup of that source alone
  // gives them.
  MatchCollector matches;
  // The visit gets a sorted copy without repeats, here 3 and 7 for 7, 3, 7. ids itself stays
  // untouched because the output follows its order.
  matches.keys = static_cast<uint64_t*>(mem_alloc(count * 8));
  if (matches.keys == nullptr) return fail_targets(&t, status_of(ErrorCode::out_of_memory));
  std::memcpy(matches.keys, ids, count * 8);
  std::sort(matches.keys, matches.keys + count);
  const uint64_t distinct = static_cast<uint64_t>(std::unique(matches.keys, matches.keys + count) - matches.keys);
  const Status read = junction_visit_keys(file, holder, link_ref_junction(ref), matches.keys, distinct,
                                          link_ref_direction(ref), provider, collect_match, &matches);
  if (!read.ok()) return fail_targets(&t, read);
  if (matches.failed) return fail_targets(&t, status_of(ErrorCode::out_of_memory));
  if (matches.too_many) {
    set_thread_last_error(ErrorCode::too_large,
                          "follow: a link fan-out holds at most 2147483647 rows - narrow the rows before the follow");
    return fail_targets(&t, status_of(ErrorCode::too_large));
  }
  // Groups the matches by source for the binary search below, with reading order inside each
  // group.
  std::sort(matches.items, matches.items + matches.count,
            [](const Match& a, const Match& b) { return a.key != b.key ? a.key < b.key : a.seq < b.seq; });
  for (uint64_t i = 0; i < count; ++i) {
    const Match probe{ids[i], 0, 0};
    const Match* first = std::lower_bound(matches.items, matches.items + matches.count, probe,
                                          [](const Match& a, const Match& b) { return a.key < b.key; });
    uint64_t n = 0;
    while (first + n < matches.items + matches.count && first[n].key == ids[i]) ++n;
    // The collector's limit covers distinct sources only, and repeated sources can multiply the
    // output beyond it. Checking before the ids are pushed also keeps the total within the 32-bit
    // count.
    if (uint64_t{t.count} + n > kFollowMaxRows) {
      set_thread_last_error(ErrorCode::too_large,
                            "follow: a link fan-out holds at most 2147483647 rows - narrow the rows before the follow");
      return fail_targets(&t, status_of(ErrorCode::too_large));
    }
    for (uint64_t k = 0; k < n; ++k) {
      if (!push_ids(&t.ids, &t.capacity, &t.count, &first[k].other, 1)) {
        return fail_targets(&t, status_of(ErrorCode::out_of_memory));
      }
    }
  }
  // Gives the first room back when nothing was found; the status and the table stay set.
  if (t.count == 0) link_targets_free(&t);
  return t;
}

LinkTargets navigate_link_by_name(FileRecord& file, const CatalogHolder& holder, const Schema& schema, uint16_t table,
                                  uint64_t count, const uint64_t* ids, const char* name,
                                  const JunctionPageProvider* provider) {
  LinkTargets t;
  // No sources means an empty, successful result without a look-up, so the name is not checked.
  if (count == 0) return t;
  const LinkDescription link = schema_find_link(schema, table, name);
  if (link.found == 0) {
    t.status = status_of(ErrorCode::not_found);
    return t;
  }
  return navigate_link(file, holder, pack_link_ref(link.junction_table, link.other_table, link.forward), count, ids,
                       provider);
}

void link_pairs_free(LinkPairs* pairs) {
  mem_free(pairs->words);
  pairs->words = nullptr;
  pairs->capacity = 0;
  pairs->count = 0;
}

// Reads all live pairs of a junction as two words each, 16 bytes, with the searched side first.
// The order is that of the pages and slots; callers that search must sort.
LinkPairs read_junction_pairs(FileRecord& file, const CatalogHolder& holder, uint16_t junction, uint8_t direction,
                              const JunctionPageProvider* provider) {
  LinkPairs out;
  out.words = static_cast<uint64_t*>(mem_alloc(64 * 16));
  auto* buffer = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  uint32_t* pages = nullptr;
  uint32_t page_count = 0;
  // Both allocations are tested together, and the common exit frees whichever succeeded.
  Status status = out.words == nullptr || buffer == nullptr ? status_of(ErrorCode::out_of_memory) : status_ok();
  out.capacity = 64;
  if (status.ok()) status = catalog_list_pages(holder.current, kPageKindJunction, junction, &pages, &page_count);
  for (uint32_t p = 0; p < page_count && status.ok(); ++p) {
    const CatalogEntry* entry = cat_get(holder, pages[p]);
    if (entry == nullptr || entry->rows == 0) continue;
    const uint8_t* image = nullptr;
    // An overlay image is preferred; a null answer means that the page is taken from the file.
    if (provider != nullptr && provider->callback != nullptr) {
      image = provider->callback(provider->user, pages[p], holder, *provider);
    }
    if (image == nullptr) {
      status = read_table_page(file, holder, pages[p], kPageBytes, buffer);
      image = buffer;
    }
    if (!status.ok()) break;
    // The slot count comes from the page itself, so it is limited to what the record area holds; a
    // damaged count cannot lead the loop past the page.
    uint32_t slots = load_u16_le(kPageBytes, image, 0);
    const uint32_t fit = static_cast<uint32_t>(kPageRecordAreaBytes / kJunctionRowBytes);
    if (slots > fit) slots = fit;
    for (uint32_t s = 0; s < slots; ++s) {
      const uint8_t* pair = image + kPageHeadBytes + uint64_t{s} * kJunctionRowBytes;
      // A nonzero first byte marks a slot that holds no pair to report.
      if (pair[0] != 0) continue;
      if (out.count == out.capacity) {
        auto* grown = static_cast<uint64_t*>(mem_realloc(out.words, out.capacity * 2 * 16));
        if (grown == nullptr) {
          // The break leaves only the slot loop; the status then ends the page loop, and the old
          // array is freed at the exit.
          status = status_of(ErrorCode::out_of_memory);
          break;
        }
        out.words = grown;
        out.capacity *= 2;
      }
      const uint64_t source = load_u64_le(kJunctionRowBytes, pair, kJunctionFirstOffset);
      const uint64_t target = load_u64_le(kJunctionRowBytes, pair, kJunctionSecondOffset);
      // The swap puts the search key in the first word for both directions, so sorting and
      // searching need not know the direction.
      out.words[2 * out.count] = direction != 0 ? source : target;
      out.words[2 * out.count + 1] = direction != 0 ? target : source;
      ++out.count;
    }
  }
  mem_free(pages);
  mem_free(buffer);
  // A partial list is not returned: on failure the pairs are dropped and only the status remains.
  if (!status.ok()) {
    link_pairs_free(&out);
    out.status = status;
  }
  return out;
}

// Orders pairs by key and then by the other word. If the scratch array is refused, it sorts in
// place with the same order, so the call cannot fail.
void sort_link_pairs(LinkPairs* pairs) {
  if (pairs->count < 2) return;
  auto* scratch = static_cast<uint64_t*>(mem_alloc(pairs->count * 16));
  if (scratch == nullptr) {
    struct P {
      uint64_t a, b;
    };
    auto* p = reinterpret_cast<P*>(pairs->words);
    std::sort(p, p + pairs->count, [](const P& x, const P& y) { return x.a != y.a ? x.a < y.a : x.b < y.b; });
    return;
  }
  uint64_t* from = pairs->words;
  uint64_t* to = scratch;
  // Runs word 1 first and word 0 last. As each pass is stable, the last word sorted, the key,
  // becomes the leading one.
  for (uint32_t word = 2; word-- > 0;) {
    uint64_t largest = 0;
    for (uint64_t i = 0; i < pairs->count; ++i) largest = std::max(largest, from[2 * i + word]);
    // Bytes above the largest value are zero in all pairs and need no pass: a largest value of
    // 70000 takes three passes, and 0 takes none.
    for (uint32_t shift = 0; shift < 64 && (largest >> shift) != 0; shift += 8) {
      radix_pass(from, to, pairs->count, word, shift);
      std::swap(from, to);
    }
  }
  // After an odd number of passes the sorted pairs lie in the scratch array and must be copied
  // back.
  if (from != pairs->words) std::memcpy(pairs->words, from, pairs->count * 16);
  mem_free(scratch);
}

// Finds the first pair whose key is not below the given one, or the count if there is none. Among
// keys 3, 7, 7, 9 a search for 7 gives 1, the start of its run.
uint64_t link_pairs_lower_bound(const LinkPairs& pairs, uint64_t key) {
  uint64_t low = 0;
  uint64_t high = pairs.count;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (pairs.words[2 * mid] < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

RowStream open_junction_traverse(uint16_t junction, uint64_t source_row, uint8_t direction, int32_t* error_slot) {
  auto* s = new_state<JunctionTraverseState>();
  if (s == nullptr) {
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  s->junction = junction;
  s->source = source_row;
  s->direction = direction;
  s->error_slot = error_slot;
  return RowStream{s, junction_traverse_next, junction_traverse_close};
}

// Takes over the input stream in both outcomes: the state closes it later, or it is closed here
// when memory is refused.
RowStream open_follow_stage(RowStream input, uint16_t input_table, const char* link_name, int32_t* error_slot) {
  auto* s = new_state<FollowState>();
  if (s == nullptr) {
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  s->input = input;
  s->input_table = input_table;
  copy_name(s->name, link_name);
  s->error_slot = error_slot;
  return RowStream{s, follow_next, follow_close};
}

void follow_set_resolution(RowStream& stream, const FollowResolution& resolution) {
  // open_follow_stage may have returned the empty stream. Comparing the function pointer first
  // ensures that the state really is a FollowState before the cast.
  if (stream.next != follow_next) return;
  static_cast<FollowState*>(stream.state)->resolution = resolution;
}

// The condition is borrowed and not freed on close, so it must outlive the stream; null asks only
// whether a link exists.
RowStream open_semi_join_stage(RowStream input, uint16_t source_table, const char* link_name, const ExprNode* condition,
                               uint8_t none_flag, int32_t* error_slot) {
  auto* s = new_state<SemiJoinState>();
  if (s == nullptr) {
    close_stream(input);
    set_slot_error(error_slot, ErrorCode::out_of_memory);
    return empty_stream();
  }
  s->input = input;
  s->source_table = source_table;
  copy_name(s->name, link_name);
  s->condition = condition;
  s->none_flag = none_flag;
  s->error_slot = error_slot;
  return RowStream{s, semi_join_next, semi_join_close};
}

// Must come before the first pull, because semi_join_prepare reads the setup once. A stream of
// another kind is left alone.
void semi_join_set_resolution(RowStream& stream, const SemiJoinSetup& setup) {
  if (stream.next != semi_join_next) return;
  static_cast<SemiJoinState*>(stream.state)->setup = setup;
}

}  // namespace zeq
