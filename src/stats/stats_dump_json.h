// The statistics dump: for one table everything the statistics hold (the
// budget, each column's form, page summaries, value filter and data
// profile, and the summaries of the first pages one by one), built first
// when the table has none. Also the texts of order keys and key prefixes.
//
// Threads: the caller holds the handle's lock; the whole document is written
// under the manager's lock.
#pragma once

#include <cstdint>

#include "core/json_writer.h"
#include "stats/stats_manager.h"

namespace zeq {

// page_limit 0: every page summary.
void write_stats_dump_json(StatsManager* manager, uint16_t table, JsonWriter& writer, uint32_t page_limit);
// The value whose order key is `key`, for a column of that type.
void key_value_text(JsonWriter& writer, uint8_t column_type, uint64_t key);
// A string of the longest well-formed UTF-8 start of the bytes (stopping at
// a zero byte), with "…" after it when asked.
void json_text_prefix(JsonWriter& writer, const uint8_t* bytes, uint32_t length, bool ellipsis);

}  // namespace zeq
