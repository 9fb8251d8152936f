// Damage to a table's stored row map, for the tests of a map read range by
// range.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/memory.h"
#include "database/database.h"
#include "storage/catalog_pages.h"
#include "storage/frames.h"

namespace zeq {

// Flips a byte inside the stored image of table "t"'s row-map page for
// `range` (a map saved in range order keeps its pages in that order).
inline void damage_range(const std::string& path, uint32_t range) {
  Database db;
  ASSERT_EQ(open_database(path.c_str(), true, &db).code, ErrorCode::none);
  const TableRecord* table = schema_table_by_name(db.schema, "t");
  ASSERT_NE(table, nullptr);
  uint32_t* pages = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(catalog_list_pages(db.catalog.current, kPageKindRowMap, table->id, &pages, &count).ok());
  ASSERT_GT(count, range);
  const CatalogEntry entry = *cat_get(db.catalog, pages[range]);
  mem_free(pages);
  close_database(db);
  const uint64_t offset = frame_offset(entry.frame_page, entry.slot, entry.size_class) + entry.stored_length / 2;
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
  const int old = std::fgetc(f);
  ASSERT_NE(old, EOF);
  ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
  std::fputc(old ^ 0x5A, f);
  std::fclose(f);
}

}  // namespace zeq
