// The composite unique group of a table and the link columns with their
// junction tables, as the table statements and the host calls set them,
// and their upkeep when a column is dropped.
//
// A table has at most one group: the bits of its unique mask (bit i the
// column at position i); members may carry the exact flag (0x80). A link
// column keeps its pairs in a junction table named "_jct_<table id>_<column
// position>", numbered "_2" to "_99" when the name is taken.
//
// Threads: under the handle's write token; nothing is kept between calls.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

// Sets (count 0: clears) the group of the named columns. `exact` (one flag a
// name) or null to leave the members' exact flags alone. With the row check
// the stored rows must not share a combination (10003); a failure there puts
// the previous mask and flags back.
Status set_unique_group(Database& database, const char* table_name, const char* const* names, uint32_t count,
                        bool row_check, const uint8_t* exact);

// Appends the link column and adds its junction table.
Status schema_add_link_junction(Schema& schema, const char* table_name, const char* column_name,
                                uint16_t target_table_id, uint16_t max_links);

// The mask after the column at `dropped` went: no group when it was a
// member, else the bits above move down one.
void unique_mask_drop_bit(uint64_t* mask, uint16_t dropped);
// The junctions of the table whose link lies after `dropped` move down one.
void schema_shift_junction_columns(Schema& schema, uint16_t table_id, uint16_t dropped);

}  // namespace zeq
