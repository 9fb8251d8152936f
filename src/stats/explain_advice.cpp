#include "stats/explain_advice.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/cut_text.h"
#include "core/text_fold.h"
#include "handle/handle_lock.h"
#include "schema/column_types.h"
#include "schema/schema.h"
#include "stats/equal_pages.h"
#include "stats/stats_manager.h"
#include "stats/stats_persist.h"
#include "stats/stats_settings.h"
#include "stats/table_stats_json.h"
#include "storage/catalog_entry.h"
#include "storage/catalog_version.h"

namespace zeq {
namespace {

// Below this many data pages a table is read whole cheaply (the statistics
// document's "small_table").
constexpr uint32_t kSmallTablePages = 8;

using AdviceText = CutText;

enum class ColumnState : uint8_t { unknown, none, not_built, ordered, spread };

struct ColumnView {
  ColumnState state = ColumnState::unknown;
  const char* why = "";  // for none
};

uint32_t data_pages(const DatabaseHandle& h, uint16_t table) {
  CatalogPageCursor cursor;
  catalog_pages_begin(cursor, h.database.catalog.current, kPageKindData, table);
  uint32_t page = 0, count = 0;
  while (catalog_pages_next(cursor, &page)) ++count;
  return count;
}

// What the statistics hold of the column, as they stand: nothing is built.
ColumnView view_of(StatsManager* m, const TableRecord& t, uint16_t column) ZEQ_REQUIRES(m->lock) {
  ColumnView v;
  if (column >= t.column_count || t.columns == nullptr) return v;
  const ColumnRecord& c = t.columns[column];
  // The catalog serves the id; a geo-point box has no single-key measure.
  if (name_equal(c.name, "id") || c.type == code_of(ColumnType::geo_point)) return v;
  if (!column_eligible(m->handle->database.schema, t.id, column)) {
    v.state = ColumnState::none;
    v.why = (c.flags & kColumnFlagComputed) != 0  ? "computed column"
            : (c.flags & kColumnFlagNoStats) != 0 ? "statistics are off for this column (zeq_set_column_stats)"
                                                  : "type is not indexable";
    return v;
  }
  v.state = ColumnState::not_built;
  ColumnStats* e = find_entry(m, t.id, column);
  if (e == nullptr || e->pages == 0 || e->type != c.type) return v;
  if (entry_grouped(*e) && !expand_entry(*e)) return v;
  const ValueSummary summary = column_value_summary(*e);
  if (summary.valid == 0) return v;
  const char* label = pruning_label(summary.pages, summary.fraction);
  v.state = std::strcmp(label, "clustered") == 0 ? ColumnState::ordered : ColumnState::spread;
  return v;
}

}  // namespace

void explain_filter_advice(DatabaseHandle& h, const ExplainFilterFacts& facts, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return;
  out[0] = 0;
  if (facts.linear_filter == 0 || facts.column_count == 0) return;
  AdviceText text{out, capacity};
  const char* hot = "If this filtered query is hot:";
  if (stats_settings().enabled == 0) {
    text.put(
        "%s statistics are off (--no-stats, zeq_set_stats), so no filter skips pages, whatever the order of "
        "the table.\n",
        hot);
    return;
  }
  read_lock(&h);
  StatsManager* m = handle_stats(h);
  const TableRecord* t = schema_table_by_id(h.database.schema, facts.table);
  if (m != nullptr && t != nullptr) {
    const uint32_t pages = data_pages(h, t->id);
    const int name_length = static_cast<int>(strnlen(t->name, sizeof t->name));
    if (pages < kSmallTablePages) {
      text.put(
          "%s %.*s has %u data page(s), too few for page statistics to pay off: a filter reads it whole "
          "cheaply.\n",
          hot, name_length, t->name, pages);
    } else {
      MutexGuard<RecursiveMutex> guard(m->lock);
      stats_load_table(m, t->id);
      bool spread = false;
      for (uint32_t i = 0; i < facts.column_count && i < kExplainFilterColumns; ++i) {
        const uint16_t column = facts.columns[i];
        const ColumnView v = view_of(m, *t, column);
        const char* name = column < t->column_count ? t->columns[column].name : "";
        const int length = static_cast<int>(strnlen(name, sizeof t->columns[0].name));
        switch (v.state) {
          case ColumnState::unknown: break;
          case ColumnState::none:
            text.put(
                "%s %.*s keeps no page statistics (%s), so ordering the table by it would not let a filter "
                "skip pages.\n",
                hot, length, name, v.why);
            break;
          case ColumnState::not_built:
            text.put(
                "%s no statistics are built yet for %.*s, so nothing tells how its values lie over the "
                "pages; a refresh (`zeq stats <db.zeq> --refresh`, zeq_stats_refresh) builds them.\n",
                hot, length, name);
            break;
          case ColumnState::ordered:
            text.put(
                "%s %.*s is already ordered over the pages, so ordering the table by it would not help: "
                "this condition on it keeps too many of its pages for skipping to pay off.\n",
                hot, length, name);
            break;
          case ColumnState::spread: spread = true; break;
        }
      }
      if (spread) {
        text.put(
            "%s the filtered column's values are spread over every page, so its statistics skip none. "
            "Ordering the table by it (`table/extend T [defrag [col]]`, then a defragment) lets them skip "
            "pages.\n",
            hot);
      }
    }
  }
  read_unlock(&h);
}

}  // namespace zeq
