// The "data" member of a column (its data profile) and the "links" member
// of a table (the profiles of its link columns) in the table statistics
// document. Both read only what the statistics manager already holds; they
// build nothing.
//
// Threads: the caller holds the handle's lock; the manager's lock is taken
// only while a profile is located and copied, the rendering works on the copy.
#pragma once

#include <cstdint>

#include "core/json_writer.h"
#include "handle/handle.h"

namespace zeq {

// Writes "data" and the profile, or null (column not found, no manager, no
// profile built).
void write_data_profile_json(JsonWriter& writer, DatabaseHandle& handle, uint16_t table, bool column_found,
                             uint16_t column);
// Writes "links" and one object per link column of the table, in column order.
void write_link_profiles_json(JsonWriter& writer, DatabaseHandle& handle, const TableRecord& table);

}  // namespace zeq
