// Tables of many row-map ranges, their damage and their answers, for the
// tests of a map read range by range.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/memory.h"
#include "database/database.h"
#include "storage/catalog_pages.h"
#include "storage/frames.h"
#include "zeq.h"

namespace zeq {

// t [id n], row r with id r + 1 and n = 0; with `automatic`, the ids are the
// table's own.
inline void make_table(const std::string& path, int64_t rows, bool automatic = false) {
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  const char* create = automatic ? "table/create t [id: number [autoincrement] n: number]"
                                 : "table/create t [id: number n: number]";
  ASSERT_GE(zeq_dsl_exec(db, create, -1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_batch_begin(db), 0);
  for (int64_t r = 0; r < rows; ++r) {
    ASSERT_EQ(zeq_row_create(db, "t"), 0);
    if (!automatic) {
      ASSERT_EQ(zeq_set_id(db, 0, static_cast<uint64_t>(r + 1)), 0);
    }
    ASSERT_EQ(zeq_set_number(db, 1, 0), 0);
    ASSERT_GE(zeq_insert_row(db), 0) << r;
  }
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);
  zeq_close(db);
}

// A query's single number, or the negated code of its failure (-10: no row).
inline double query_number(ZeqDb* db, const std::string& text) {
  ZeqResult* r = zeq_dsl_open(db, text.c_str(), -1);
  if (r == nullptr) return zeq_last_error(db);
  double value = -1;
  int32_t state = 0;
  int32_t step = zeq_result_next(r);
  if (step == 1) step = zeq_result_get_number(r, 0, &value, &state) == 0 ? 1 : -2;
  if (step == 1 && zeq_result_next(r) != 0) step = -3;
  const int32_t code = step < 0 ? zeq_last_error(db) : 0;
  zeq_result_close(r);
  if (step == 0) return -10;
  return code != 0 ? code : step == 1 ? value : step;
}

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
