/*
 * Renders column and link profiles as members of a larger JSON object that the caller has open.
 * Each public function writes its key first, then looks the profile up in the statistics manager
 * under the manager's lock, copies it, and writes from the copy once the lock is released. A
 * missing profile becomes null, so the member is present either way. write_profile and write_side
 * do the formatting and touch no shared state.
 */
#include "stats/profile_json.h"

#include <cmath>
#include <cstring>

#include "schema/column_types.h"
#include "schema/schema.h"
#include "stats/data_profile.h"
#include "stats/link_profile.h"
#include "stats/stats_json.h"
#include "stats/stats_manager.h"
#include "stats/stats_persist.h"

namespace zeq {
namespace {

// The caller has written the key already; this adds just the object. Shares are passed on as part,
// whole and number of digits.
void write_profile(JsonWriter& w, const DataProfile& p) {
  json_begin_object(w);
  json_member_uint(w, "rows", p.rows);
  json_member_uint(w, "nones", p.nones);
  json_member_uint(w, "empties", p.empties);
  json_member_uint(w, "distinct", p.distinct);
  json_write_key(w, "built");
  json_day(w, p.built_day);
  json_write_key(w, "changed_since");
  json_share(w, p.pages_changed_since, p.pages_at_build, 3);
  json_member_text(w, "meaning", data_meaning_name(p.meaning));
  json_write_key(w, "top_shares");
  json_begin_array(w);
  // Two limits apply: at most 8 shares are shown, and the loop stays inside the stored array even
  // if the count is larger. A count of 20 shows 8, a count of 3 shows 3.
  const uint32_t shown = p.frequent_count < 8 ? p.frequent_count : 8;
  for (uint32_t i = 0; i < shown && i < kProfileFrequent; ++i) json_share(w, p.frequent_rows[i], p.rows, 4);
  json_end_array(w);
  json_write_key(w, "health");
  json_begin_array(w);
  for (uint32_t i = 0; i < p.history_count && i < kProfileHistory; ++i) {
    const ProfileSnapshot& s = p.history[i];
    json_begin_object(w);
    json_write_key(w, "day");
    json_day(w, s.day);
    json_member_uint(w, "rows", s.rows);
    json_member_uint(w, "nones", s.nones);
    json_member_uint(w, "empties", s.empties);
    json_member_uint(w, "distinct", s.distinct);
    json_end_object(w);
  }
  json_end_array(w);
  json_end_object(w);
}

// Side 0 takes the owner's row counts, side 1 the target's; the same number indexes the per-side
// arrays, so it must be 0 or 1.
void write_side(JsonWriter& w, const LinkProfile& p, uint32_t side) {
  const uint64_t rows = side == 0 ? p.owner_rows : p.target_rows;
  const uint64_t linked = side == 0 ? p.owners_with_links : p.targets_with_links;
  json_begin_object(w);
  json_member_uint(w, "rows", rows);
  json_member_uint(w, "rows_with_links", linked);
  json_write_key(w, "share_with_links");
  json_share(w, linked, rows, 4);
  json_write_key(w, "links_per_row");
  // The average is over rows that have links, not over all rows: 300 links on 100 linked rows out
  // of 400 give 3.00, with a share of 100 in 400. No linked rows gives 0 instead of a division by
  // zero.
  json_fixed(w, linked == 0 ? 0.0 : static_cast<double>(p.links) / static_cast<double>(linked), 2);
  json_member_uint(w, "p50", p.p50[side]);
  json_member_uint(w, "p90", p.p90[side]);
  json_member_uint(w, "p99", p.p99[side]);
  json_member_uint(w, "max_seen", p.max_seen[side]);
  json_member_uint(w, "sample", p.sample[side]);
  // Not measured yet (NaN) prints null; json_fixed sees to it.
  double frac = p.pages_frac[side];
  // NaN fails both comparisons and so passes through the clamp unchanged.
  if (frac < 0.0) frac = 0.0;
  if (frac > 1.0) frac = 1.0;
  json_write_key(w, "pages_frac");
  json_fixed(w, frac, 4);
  json_end_object(w);
}

}  // namespace

void write_data_profile_json(JsonWriter& w, DatabaseHandle& h, uint16_t table, bool column_found, uint16_t column) {
  json_write_key(w, "data");
  StatsManager* m = handle_stats(h);
  if (!column_found || m == nullptr) {
    json_write_null(w);
    return;
  }
  DataProfile copy;
  bool have = false;
  {
    MutexGuard<RecursiveMutex> guard(m->lock);
    // Loading and settling come before the lookup because both may change what find_entry returns;
    // the entry pointer is not used once the guard ends.
    stats_load_table(m, table);
    stats_settle_profiles(m, table);
    const ColumnStats* e = find_entry(m, table, column);
    if (e != nullptr && e->profile != nullptr) {
      std::memcpy(&copy, e->profile, sizeof copy);
      have = true;
    }
  }
  if (!have) {
    json_write_null(w);
    return;
  }
  write_profile(w, copy);
}

void write_link_profiles_json(JsonWriter& w, DatabaseHandle& h, const TableRecord& table) {
  json_write_key(w, "links");
  json_begin_array(w);
  StatsManager* m = handle_stats(h);
  // A table record without a column array gives an empty list.
  for (uint16_t c = 0; c < table.column_count && table.columns != nullptr; ++c) {
    const ColumnRecord& col = table.columns[c];
    if (col.type != code_of(ColumnType::link)) continue;
    json_begin_object(w);
    json_write_key(w, "column");
    json_write_string(w, col.name, strnlen(col.name, sizeof col.name));
    json_write_key(w, "target");
    const TableRecord* target = schema_table_by_id(h.database.schema, col.link_target);
    // A link whose target table is not in the schema keeps its entry, with a null target.
    if (target == nullptr) {
      json_write_null(w);
    } else {
      json_write_string(w, target->name, strnlen(target->name, sizeof target->name));
    }
    LinkProfile copy = link_profile_new();
    bool have = false;
    if (m != nullptr) {
      // The lock is taken anew for each link column and dropped before the profile is written, so
      // columns of one table may show states from different moments.
      MutexGuard<RecursiveMutex> guard(m->lock);
      stats_settle_profiles(m, table.id);
      const LinkProfile* p = link_profile_find(m, table.id, c);
      if (p != nullptr) {
        copy = *p;
        have = true;
      }
    }
    json_write_key(w, "profile");
    if (!have) {
      json_write_null(w);
    } else {
      json_begin_object(w);
      json_member_uint(w, "links", copy.links);
      json_member_uint(w, "junction_pages", copy.junction_pages);
      json_write_key(w, "built");
      json_day(w, copy.built_day);
      json_write_key(w, "forward");
      write_side(w, copy, 0);
      json_write_key(w, "back");
      write_side(w, copy, 1);
      json_end_object(w);
    }
    json_end_object(w);
  }
  json_end_array(w);
}

}  // namespace zeq
