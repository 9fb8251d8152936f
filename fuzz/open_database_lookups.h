// The lookup side of the open fuzz target: a table with ids and a link whose
// junction has a page of pairs goes into the template, and every opened
// file runs the id lookups, the id probe, the junction readers (both
// directions) and both rebuild passes on every table, so that forged ranges,
// forged junction pages and forged row images meet them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/le_fields.h"
#include "database/database.h"
#include "storage/catalog_pages.h"
#include "storage/shadow_commit.h"
#include "table/id_index.h"
#include "table/junction_readers.h"
#include "table/page_minmax.h"
#include "table/rowmap_disk.h"
#include "table/unique_lookups.h"

namespace fuzz_lookups {

// Unlike assert, this check also holds in builds with NDEBUG, so a setup step that fails stops the
// run instead of leaving a template without these tables.
inline void need(bool condition) {
  if (!condition) std::abort();
}

// "people" (id, name, pets_link to "things") with rows whose ids are 1 to 30,
// and its junction with one page of pairs.
inline void add_lookup_tables(zeq::Database& db, uint16_t things) {
  // The table behind things must already be in the schema. Saving the row maps, writing the schema
  // pages and committing are left to the caller, which has to do them afterwards.
  zeq::Outcome<uint16_t> people = zeq::schema_add_table(&db.schema, "people", zeq::kTableKindOrdinary,
                                                        zeq::kIdRuleManual);
  need(people.status.ok());
  need(zeq::schema_add_column(&db.schema, "people", "id", 1).ok());
  need(zeq::schema_add_column(&db.schema, "people", "name", 4).ok());
  need(zeq::schema_add_column(&db.schema, "people", "pets_link", 0).ok());
  zeq::TableRecord* table = zeq::schema_table_by_id(db.schema, people.value);
  // Index 2 is pets_link, the third column added above; the junction below is made for the same
  // index.
  table->columns[2].link_target = things;
  zeq::Outcome<uint16_t> junction = zeq::schema_add_junction_table(&db.schema, people.value, 2, "_jct_people_pets");
  need(junction.status.ok());

  // Taken before catalog_add_page for the same reason as the junction's map further down.
  zeq::Outcome<zeq::TableRowMap*> rows = zeq::database_rowmap(db, people.value);
  need(rows.status.ok());
  const uint32_t width = zeq::row_image_width(*table, nullptr, nullptr);
  std::vector<uint8_t> image(zeq::kCatalogPageBytes, 0);
  for (uint16_t slot = 0; slot < 30; ++slot) {
    uint8_t id[8] = {};
    // Ids start at 1 while slots start at 0: slot 0 holds id 1 and slot 29 holds id 30.
    zeq::store_u64_le(8, id, 0, slot + 1u);
    // A two-byte length, low byte first, then the text: 2, 0 and "pp".
    uint8_t name[18] = {2, 0, 'p', 'p'};
    const uint8_t* values[3] = {id, name, nullptr};
    const uint8_t states[3] = {0, 0, 2};
    need(zeq::encode_row(width, image.data() + 64 + uint64_t{slot} * width, width, *table, nullptr, values, states, 3,
                         nullptr)
             .ok());
  }
  zeq::DataPageHead head;
  head.rows = 30;
  head.stride = width;
  zeq::write_data_page_head(image, head);
  zeq::Outcome<uint32_t> page = zeq::catalog_add_page(db.file, db.header, db.catalog, image.data(), people.value,
                                                      zeq::kPageKindData);
  need(page.status.ok());
  zeq::CatalogEntry* entry = zeq::cat_mut(db.catalog, page.value);
  entry->rows = 30;
  // The range must match the ids stored in the page, slot + 1 for slots 0 to 29.
  entry->low = 1;
  entry->high = 30;
  for (uint16_t slot = 0; slot < 30; ++slot) {
    zeq::RowMapEntry mapped;
    mapped.page = page.value;
    mapped.slot = slot;
    need(zeq::rowmap_add_row(*rows.value, mapped).status.ok());
  }

  std::vector<uint8_t> pairs(zeq::kCatalogPageBytes, 0);
  const uint16_t count = 40;
  // Pairs hold row numbers, not ids: i % 30 stays within the 30 people rows and i % 3 within the
  // three rows of things. From i = 30 on the pairs repeat: 31 gives (1, 1), just as 1 does, so the
  // page holds ten duplicates and its first numbers fall back from 29 to 0.
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t* row = pairs.data() + 64 + uint64_t{i} * zeq::kJunctionRowBytes;
    zeq::store_u64_le(zeq::kJunctionRowBytes, row, zeq::kJunctionFirstOffset, i % 30);
    zeq::store_u64_le(zeq::kJunctionRowBytes, row, zeq::kJunctionSecondOffset, i % 3);
  }
  // This page's head is written by hand: the row count at byte 0 and the stride at byte 2, with
  // the rows starting at byte 64.
  zeq::store_u16_le(pairs.size(), pairs.data(), 0, count);
  zeq::store_u32_le(pairs.size(), pairs.data(), 2, zeq::kJunctionStride);
  // The map is taken before the table has pages, as a table's creation
  // makes it: pages without a stored map are damage to a later load.
  zeq::Outcome<zeq::TableRowMap*> jrows = zeq::database_rowmap(db, junction.value);
  need(jrows.status.ok());
  zeq::Outcome<uint32_t> jpage = zeq::catalog_add_page(db.file, db.header, db.catalog, pairs.data(), junction.value,
                                                       zeq::kPageKindJunction);
  need(jpage.status.ok());
  zeq::CatalogEntry* jentry = zeq::cat_mut(db.catalog, jpage.value);
  jentry->rows = count;
  jentry->low = 0;
  jentry->high = 29;
  // Second numbers come from i % 3, hence 0 to 2.
  zeq::set_entry_second_range(*jentry, 0, 2);
  for (uint16_t i = 0; i < count; ++i) {
    zeq::RowMapEntry mapped;
    mapped.page = jpage.value;
    mapped.slot = i;
    need(zeq::rowmap_add_row(*jrows.value, mapped).status.ok());
  }
}

inline void exercise_lookups(zeq::Database& db) {
  // Both ends of the template's id range, one id inside it, the neighbours 0 and 31 just outside,
  // one far above and the largest 64-bit value.
  const uint64_t ids[] = {0, 1, 7, 30, 31, 1u << 20, ~uint64_t{0}};
  for (uint16_t i = 0; i < db.schema.table_count; ++i) {
    const zeq::TableRecord& table = db.schema.tables[i];
    const uint16_t id = table.id;
    zeq::Outcome<zeq::TableRowMap*> rowmap = zeq::database_rowmap(db, id);
    // A damaged file may have no usable row map for a table; that table then skips the rebuild
    // passes too.
    if (!rowmap.status.ok()) continue;
    zeq::TableContext context{&db.file, &db.catalog, &db.schema, rowmap.value};
    for (uint64_t value : ids) (void)zeq::find_row_by_id_value(context, id, value, nullptr);
    zeq::Outcome<zeq::PageMinMaxSet> set = zeq::load_page_minmax(db.catalog, id, zeq::kPageKindData, 0);
    if (set.status.ok()) {
      zeq::IdProbe probe;
      probe.set = set.value;
      probe.loaded = 1;
      probe.probe_on = 1;
      probe.table_id = id;
      zeq::ColumnLookup column = zeq::find_id_column(table);
      // A table without an id column is still probed, with this flag at 0.
      probe.id_column = column.found ? 1 : 0;
      probe.id_index = column.index;
      for (uint64_t value : ids) (void)zeq::unique_probe_pages(db.file, db.catalog, db.schema, probe, value);
      // The loaded set is released through the probe, once, after the last lookup that uses it.
      zeq::page_minmax_free(&probe.set);
    }
    for (uint16_t c = 0; c < table.column_count; ++c) {
      if (table.columns[c].type != 0) continue;
      // The 65th byte stays zero, so the copy ends in a NUL even when a damaged name fills all 64
      // bytes.
      char name[65] = {};
      for (int k = 0; k < 64; ++k) name[k] = table.columns[c].name[k];
      (void)zeq::schema_find_link(db.schema, id, name);
      (void)zeq::schema_find_link(db.schema, table.columns[c].link_target, name);
    }
    if (table.kind == zeq::kTableKindJunction) {
      // Rows 0, 3 and so on up to 30. In the people junction 30 is just past the last first
      // number, 29, and on the other side everything from 3 up has no pairs.
      for (uint64_t row = 0; row < 32; row += 3) {
        for (uint8_t forward : {uint8_t{0}, uint8_t{1}}) {
          zeq::TargetList targets = zeq::junction_collect_targets(db.file, db.catalog, id, row, forward, nullptr);
          zeq::target_list_free(&targets);
        }
      }
    }
    (void)zeq::rebuild_id_index(db.file, db.catalog, db.schema, id, nullptr, nullptr);
    (void)zeq::rebuild_column_summaries(db.file, db.catalog, db.schema, id);
  }
}

}  // namespace fuzz_lookups
