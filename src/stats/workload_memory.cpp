/*
 * Counts how often each query form ran and what it cost, in a fixed hash table. A form's tokens
 * are hashed to a key, and the kFormProbes slots from that key on are searched in order; key 0
 * marks a free slot and ends the search. Recording, merging and adding a delta all get their slot
 * from form_take, which may push out another form, while query_form_find only looks. Daily counts
 * are shifted to the current day before they are added to or compared.
 */
#include "stats/workload_memory.h"

#include <cstring>

#include "core/memory.h"
#include "stats/stats_keys.h"

namespace zeq {

namespace {

uint32_t add_u32(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

bool same_tokens(const QueryForm& f, uint64_t key, const uint32_t* tokens, uint32_t count) {
  return f.key == key && f.token_count == count && std::memcmp(f.tokens, tokens, uint64_t{count} * 4) == 0;
}

// The matching slot, else the first free one, else the one with the fewest
// runs of the window (the first of equals), cleared and given the tokens.
QueryForm& form_take(WorkloadMemory& area, uint64_t key, const uint32_t* tokens, uint32_t count) {
  // A slot handed out anew has runs of 0, by which query_form_merge knows it from a match. The
  // callers keep count within 1 to kFormTokens, as the copy below needs.
  QueryForm* fewest = nullptr;
  QueryForm* taken = nullptr;
  for (uint32_t i = 0; i < kFormProbes && taken == nullptr; ++i) {
    QueryForm& f = area.forms[(key + i) % kFormSlots];
    if (f.key == 0) {
      taken = &f;
    } else if (same_tokens(f, key, tokens, count)) {
      return f;
    } else if (fewest == nullptr || f.runs < fewest->runs) {
      fewest = &f;
    }
  }
  if (taken == nullptr) taken = fewest;
  *taken = QueryForm{};
  taken->key = key;
  std::memcpy(taken->tokens, tokens, uint64_t{count} * 4);
  taken->token_count = static_cast<uint8_t>(count);
  return *taken;
}

// The table number is the 14 bits above the lowest 6: token 453 belongs to table 7.
uint16_t token_table(uint32_t token) { return static_cast<uint16_t>((token >> 6) & 0x3FFF); }

}  // namespace

uint64_t query_form_key(const uint32_t* tokens, uint32_t count) {
  uint8_t bytes[kFormTokens * 4];
  const uint32_t n = count > kFormTokens ? kFormTokens : count;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(tokens[i] >> (8 * b));
  }
  const uint64_t key = xxh64(bytes, uint64_t{n} * 4);
  // Zero would mark the slot as free, so that hash is moved to 1.
  return key == 0 ? 1 : key;
}

// Slot 0 of daily_runs is newest_day and slot i the day i days before. From day 100 to day 102 the
// counts move up two slots, slots 0 and 1 become zero, and the oldest two fall off the end. A
// newest_day of 0 means no day is set yet, so nothing is shifted.
void query_form_bring_to(QueryForm& f, uint32_t today) {
  if (f.newest_day == 0) {
    f.newest_day = today;
    return;
  }
  if (today <= f.newest_day) return;
  const uint32_t d = today - f.newest_day;
  if (d >= kFormDays) {
    std::memset(f.daily_runs, 0, sizeof f.daily_runs);
  } else {
    std::memmove(&f.daily_runs[d], &f.daily_runs[0], (kFormDays - d) * 4);
    std::memset(f.daily_runs, 0, uint64_t{d} * 4);
  }
  f.newest_day = today;
}

void query_form_record(WorkloadMemory& area, const FormTokenSet& form, uint64_t visited, uint64_t returned, uint64_t ms,
                       const SelectivitySummary* filter, uint32_t today) {
  // Longer forms are cut before hashing, so those that agree in their first kFormTokens tokens
  // share a slot.
  const uint32_t count = form.count > kFormTokens ? kFormTokens : form.count;
  if (count == 0) return;
  const uint64_t key = query_form_key(form.tokens, count);
  QueryForm& f = form_take(area, key, form.tokens, count);
  f.truncated = form.overflow != 0 ? 1 : 0;
  f.table = static_cast<uint16_t>(form.table);
  // Must come before the count below, which goes to slot 0 and would otherwise land on an earlier
  // day.
  query_form_bring_to(f, today);
  f.runs = add_u32(f.runs, 1);
  // A day older than the newest one (the clock went back) counts as the newest.
  f.daily_runs[0] = add_u32(f.daily_runs[0], 1);
  f.rows_visited += visited;
  f.rows_returned += returned;
  f.milliseconds += ms;
  if (filter != nullptr) {
    for (uint32_t i = 0; i < kFormFilterCounters; ++i) f.filter[i] += filter->words[i];
  }
}

void query_form_merge(WorkloadMemory& area, const QueryForm& form) {
  if (form.token_count == 0 || form.token_count > kFormTokens) return;
  // The key is computed again from the tokens; the one the incoming form carries is not used.
  const uint64_t key = query_form_key(form.tokens, form.token_count);
  QueryForm& f = form_take(area, key, form.tokens, form.token_count);
  if (f.runs == 0) {
    f = form;
    f.key = key;
    return;
  }
  f.runs += form.runs;
  f.rows_visited += form.rows_visited;
  f.rows_returned += form.rows_returned;
  f.milliseconds += form.milliseconds;
  for (uint32_t i = 0; i < kFormFilterCounters; ++i) f.filter[i] += form.filter[i];
}

const QueryForm* query_form_find(const WorkloadMemory& area, const uint32_t* tokens, uint32_t count) {
  if (count == 0 || count > kFormTokens) return nullptr;
  const uint64_t key = query_form_key(tokens, count);
  for (uint32_t i = 0; i < kFormProbes; ++i) {
    const QueryForm& f = area.forms[(key + i) % kFormSlots];
    // form_take fills the first free slot it meets, so a form is not looked for beyond one.
    if (f.key == 0) return nullptr;
    if (same_tokens(f, key, tokens, count)) return &f;
  }
  return nullptr;
}

bool query_form_mentions_table(const QueryForm& f, uint16_t table) {
  if (f.table == table) return true;
  const uint32_t n = f.token_count > kFormTokens ? kFormTokens : f.token_count;
  for (uint32_t i = 0; i < n; ++i) {
    if (token_table(f.tokens[i]) == table) return true;
  }
  return false;
}

// Adds to merged what current gained since baseline: 12 runs against 9 add 3. A counter that is
// below its baseline adds 0 instead of wrapping, and without a baseline everything counts as
// gained.
void query_form_add_delta(WorkloadMemory& merged, const QueryForm& current, const QueryForm* baseline, uint32_t today) {
  if (current.token_count == 0 || current.token_count > kFormTokens) return;
  // Copies, because both are shifted to today, so that the same slot means the same day when they
  // are subtracted.
  QueryForm now = current;
  QueryForm base = baseline != nullptr ? *baseline : QueryForm{};
  query_form_bring_to(now, today);
  if (baseline != nullptr) query_form_bring_to(base, today);
  auto gain64 = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  auto gain32 = [](uint32_t a, uint32_t b) { return a > b ? a - b : 0; };
  const uint64_t key = query_form_key(now.tokens, now.token_count);
  QueryForm& t = form_take(merged, key, now.tokens, now.token_count);
  t.truncated = now.truncated;
  t.table = now.table;
  query_form_bring_to(t, today);
  t.runs += gain32(now.runs, base.runs);
  t.rows_visited += gain64(now.rows_visited, base.rows_visited);
  t.rows_returned += gain64(now.rows_returned, base.rows_returned);
  t.milliseconds += gain64(now.milliseconds, base.milliseconds);
  for (uint32_t i = 0; i < kFormFilterCounters; ++i) t.filter[i] += gain64(now.filter[i], base.filter[i]);
  for (uint32_t d = 0; d < kFormDays; ++d) t.daily_runs[d] += gain32(now.daily_runs[d], base.daily_runs[d]);
}

bool workload_memory_forget_table(WorkloadMemory& area, uint16_t table) {
  auto* kept = static_cast<WorkloadMemory*>(mem_alloc(sizeof(WorkloadMemory)));
  // The forms are set aside and entered again rather than cleared in place: a gap would end a
  // search early and hide forms stored behind it.
  if (kept != nullptr) std::memcpy(kept->forms, area.forms, sizeof area.forms);
  // Clearing comes before the memory test, so when the copy is refused all forms are lost, but
  // none of the table's remains.
  for (QueryForm& f : area.forms) f = QueryForm{};
  if (kept == nullptr) return false;
  for (const QueryForm& f : kept->forms) {
    if (f.key != 0 && !query_form_mentions_table(f, table)) query_form_merge(area, f);
  }
  mem_free(kept);
  return true;
}

void workload_baseline_forget_table(WorkloadMemory& area, uint16_t table) {
  for (QueryForm& f : area.forms) {
    if (f.key != 0 && query_form_mentions_table(f, table)) f = QueryForm{};
  }
}

// The copy is the caller's to free with mem_free; null stands for no area as well as for refused
// memory.
WorkloadMemory* workload_memory_copy(const WorkloadMemory* area) {
  if (area == nullptr) return nullptr;
  void* block = mem_alloc(sizeof(WorkloadMemory));
  if (block == nullptr) return nullptr;
  std::memcpy(block, area, sizeof(WorkloadMemory));
  return static_cast<WorkloadMemory*>(block);
}

}  // namespace zeq
