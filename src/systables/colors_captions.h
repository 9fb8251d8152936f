// The _colors and _captions tables: one colour-rule sheet per target with
// its switch, and display captions of tables and their columns. Both are
// keyed by names compared byte for byte (case and spaces count), and the
// schema operations keep them in step with drops, renames and copies.
//
// The finders take the caller's page buffer; the writers take their own.
// Threads: writers under the handle's write token inside its transaction;
// readers under at least its shared lock.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "systables/system_cells.h"

namespace zeq {

struct ColorRead {
  Status status;
  bool found = false;
  bool enabled = false;
  const uint8_t* body = nullptr;
  uint16_t body_length = 0;
};

struct CaptionRead {
  Status status;
  bool found = false;
  const uint8_t* caption = nullptr;
  uint16_t length = 0;
};

// 10001 without a target; 11301 for a table id not in the schema; 10002 when no row matches.
Outcome<uint64_t> colors_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                  const char* target, uint8_t* page_buffer);
ColorRead colors_read(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id, const char* target,
                      uint8_t* page_buffer);
Status colors_write(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* target,
                    bool set_enabled, uint8_t enabled, bool set_body, const uint8_t* body, uint32_t body_length);
Status colors_delete(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* target);
// 1 when a row was copied, 0 when the source has none.
Outcome<uint32_t> colors_copy(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* from,
                              const char* to);

// column_name null: the table's own caption.
Outcome<uint64_t> captions_find_row(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                                    const char* table_name, const char* column_name, uint8_t* page_buffer);
CaptionRead captions_read(const SystemTableStore& store, const TableRowMap& rowmap, uint16_t table_id,
                          const char* table_name, const char* column_name, uint8_t* page_buffer);
Status captions_write(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* table_name,
                      const char* column_name, const char* caption);
Status captions_delete(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id, const char* table_name,
                       const char* column_name);
Outcome<uint64_t> captions_drop_table(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                      const char* table_name);
Outcome<uint64_t> captions_rename_table(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                        const char* old_name, const char* new_name);
Outcome<uint32_t> captions_rename_column(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                         const char* table_name, const char* old_column, const char* new_column);
Outcome<uint64_t> captions_copy_table(const SystemTableStore& store, TableRowMap& rowmap, uint16_t table_id,
                                      const char* from, const char* to);

}  // namespace zeq
