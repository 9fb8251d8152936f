// Test support for the mutation tests: a database with ordinary tables whose
// rows hold an id and a few cells, link columns with their junction tables,
// the pairs a junction holds (decoded from its pages), and the live ids of a
// table (from its row map and its rows).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/decimal64.h"
#include "mutation/junction_pairs.h"
#include "mutation/link_refs.h"
#include "mutation/row_changes.h"
#include "table/junction_readers.h"
#include "table/row_test_support.h"

namespace zeq::mtest {

using rowtest::Cell;
using rowtest::Row;
using Pair = std::pair<uint64_t, uint64_t>;

inline Cell number_cell(int64_t v) {
  return rowtest::u64_cell(decimal64_from_parts(v < 0 ? 1 : 0, static_cast<uint64_t>(v < 0 ? -v : v), 0));
}

class LinkedDb {
 public:
  rowtest::RowDb rows;

  Database& db() { return rows.d(); }
  JunctionWriteTarget target() { return JunctionWriteTarget{&db().file, &db().header, &db().catalog}; }
  RowMapGetter getter() { return database_rowmap_getter(db()); }

  // A table with an id column (manual ids) and a number column "v".
  uint16_t table(const char* name) { return rowtest::add_table(db(), name, kIdRuleManual, {{"id", 1}, {"v", 1}}); }
  // A link column on `owner` to `target` and its junction table.
  uint16_t link(uint16_t owner, const char* column, uint16_t target, uint16_t cap = 0) {
    TableRecord* o = schema_table_by_id(db().schema, owner);
    char owner_name[65] = {};
    std::memcpy(owner_name, o->name, 64);
    EXPECT_TRUE(schema_add_column(&db().schema, owner_name, column, 0).ok()) << column;
    o = schema_table_by_id(db().schema, owner);
    const uint16_t index = static_cast<uint16_t>(o->column_count - 1);
    o->columns[index].link_target = target;
    o->columns[index].max_links = cap;
    char name[64];
    std::snprintf(name, sizeof name, "_jct_%u_%u", unsigned{owner}, unsigned{index});
    Outcome<uint16_t> j = schema_add_junction_table(&db().schema, owner, index, name);
    EXPECT_TRUE(j.status.ok());
    return j.value;
  }
  // Appends rows with ids first..last and v = id x 10; answers their row ids.
  std::vector<uint64_t> fill(uint16_t table, uint64_t first, uint64_t last) {
    std::vector<uint64_t> out;
    const TableRecord& t = rows.table(table);
    for (uint64_t id = first; id <= last; ++id) {
      Row row(t.column_count, rowtest::none());
      row[0] = rowtest::u64_cell(id);
      row[1] = number_cell(static_cast<int64_t>(id * 10));
      for (uint16_t c = 2; c < t.column_count; ++c) row[c] = rowtest::empty();
      Outcome<uint64_t> r = rows.append(table, row);
      EXPECT_TRUE(r.status.ok()) << static_cast<uint32_t>(r.status.code);
      out.push_back(r.value);
    }
    EXPECT_TRUE(save(table).ok());
    return out;
  }
  Status save(uint16_t table) {
    return save_table_rowmap(db().file, db().header, db().catalog, rows.rowmap(table), table);
  }
  Status add(uint16_t junction, uint64_t source, uint64_t target, uint32_t cap = 0) {
    const TableRecord* j = schema_table_by_id(db().schema, junction);
    const TableRecord* owner = schema_table_by_id(db().schema, j->junction_owner);
    const uint16_t target_table = owner->columns[j->junction_column].link_target;
    return junction_add_pairs(this->target(), rows.rowmap(junction), junction, source, target,
                              rows.rowmap(target_table), cap);
  }

  // The live pairs of a junction in page and slot order, decoded from its pages.
  std::vector<Pair> pairs(uint16_t junction) {
    std::vector<Pair> out;
    std::vector<uint8_t> buffer(kPageBytes);
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    EXPECT_TRUE(catalog_list_pages(db().catalog.current, kPageKindJunction, junction, &pages, &count).ok());
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_TRUE(read_table_page(db().file, db().catalog, pages[i], buffer.size(), buffer.data()).ok());
      const uint32_t slots = junction_slot_count(buffer.data());
      for (uint32_t s = 0; s < slots; ++s) {
        const JunctionSlot pair = junction_slot_at(buffer.data(), s);
        if (pair.live) out.emplace_back(pair.source, pair.target);
      }
    }
    mem_free(pages);
    return out;
  }
  // The row ids the junction's row map holds, and whether each points at a
  // live slot with the pair; false when the map and the pages disagree.
  bool junction_consistent(uint16_t junction) {
    TableRowMap& map = rows.rowmap(junction);
    std::vector<uint8_t> buffer(kPageBytes);
    uint64_t mapped = 0;
    for (uint64_t r = 0; map.version != nullptr && r < map.version->covered; ++r) {
      const RowMapEntry* e = rowmap_get(map, r);
      if (e->page == kRowMapNoPage) continue;
      if (!read_table_page(db().file, db().catalog, e->page, buffer.size(), buffer.data()).ok()) return false;
      if (e->slot >= junction_slot_count(buffer.data())) return false;
      if (!junction_slot_at(buffer.data(), e->slot).live) return false;
      ++mapped;
    }
    uint64_t live_counted = 0;
    uint32_t* pages = nullptr;
    uint32_t count = 0;
    EXPECT_TRUE(catalog_list_pages(db().catalog.current, kPageKindJunction, junction, &pages, &count).ok());
    for (uint32_t i = 0; i < count; ++i) live_counted += cat_get(db().catalog, pages[i])->rows;
    mem_free(pages);
    return mapped == pairs(junction).size() && live_counted == mapped;
  }
  // The ids stored in the live rows of a table, ascending.
  std::vector<uint64_t> live_ids(uint16_t table) {
    std::vector<uint64_t> out;
    TableRowMap& map = rows.rowmap(table);
    for (uint64_t r = 0; map.version != nullptr && r < map.version->covered; ++r) {
      const RowMapEntry* e = rowmap_get(map, r);
      if (e->page == kRowMapNoPage || e->page == 0) continue;
      Row row;
      EXPECT_TRUE(rows.read(table, r, &row).ok());
      out.push_back(load_u64_le(8, row[0].bytes.data(), 0));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Groups of the given row ids of a table.
inline PageIdGroups groups_of(LinkedDb& l, uint16_t table, const std::vector<uint64_t>& ids) {
  return group_ids_by_page(ids.data(), ids.size(), &l.rows.rowmap(table));
}

}  // namespace zeq::mtest
