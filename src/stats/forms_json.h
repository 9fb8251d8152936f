// The recorded query forms as JSON: every form with its details for the
// host, and for one table the forms that touch it and the groups of its
// columns that queries filter together. A form is shown as a readable text
// rebuilt from its shape tokens.
//
// Threads: the caller holds the handle's read; the workload memory is copied
// under the manager's lock and everything after works on the copy.
#pragma once

#include <cstdint>

#include "core/json_writer.h"
#include "handle/handle.h"
#include "stats/workload_memory.h"

namespace zeq {

// Appends while there is room; always NUL-ended; the rest is dropped.
struct BoundedText {
  char* buf = nullptr;
  uint32_t len = 0;
  uint32_t capacity = 0;
};
void bounded_append(BoundedText& text, const char* bytes, uint32_t length);

// The used forms, most runs first (accounted; free with mem_free), or null
// with *count 0 (no manager, nothing recorded, memory refused).
QueryForm* query_forms_snapshot(DatabaseHandle& handle, uint32_t* count);
void query_form_text(const DatabaseHandle& handle, const QueryForm& form, BoundedText& text);
void write_filter_profile_json(JsonWriter& writer, uint64_t rows, uint64_t kept, uint64_t multi_rows,
                               uint64_t multi_kept, uint64_t independent_kept_1024);
void write_query_form_json(JsonWriter& writer, const DatabaseHandle& handle, const QueryForm& form, bool detailed);
// Writes the "query_forms" and "filtered_together" members for the table.
void write_table_forms_json(JsonWriter& writer, DatabaseHandle& handle, uint16_t table);
// The document's length; 10001 for no buffer or a capacity below 2, 10009
// (an empty text left) when it does not fit.
Status query_forms_json_impl(DatabaseHandle& handle, char* out, int64_t capacity, int64_t* length);

}  // namespace zeq
