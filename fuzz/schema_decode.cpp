// Feeds arbitrary bytes to the schema decoder. Whatever it accepts must hold
// to the limits the engine relies on, write back through the serializer into
// exactly its stored size, and decode again to the same bytes; every table's
// row layout must be computable and every cell of a zero row readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "schema/schema.h"
#include "schema/row_image.h"

namespace {

void check_tables(const zeq::Schema& s) {
  if (s.table_count > zeq::kMaxTables || s.category_count > zeq::kMaxCategories) std::abort();
  std::vector<uint8_t> row;
  for (uint32_t i = 0; i < s.table_count; ++i) {
    const zeq::TableRecord& t = s.tables[i];
    if (t.column_count > zeq::kMaxColumns) std::abort();
    if (t.column_count > 0 && t.columns == nullptr) std::abort();
    zeq::TextLevelMap top;
    for (uint32_t c = 0; c < 64; ++c) top.set(c, 3);
    const zeq::BlobLevelBits all = ~uint64_t{0};
    const uint32_t widest = zeq::row_image_width(t, &top, &all);
    if (widest > zeq::kMaxRowImageWidth) std::abort();
    row.assign(zeq::row_image_width(t, nullptr, nullptr), 0);
    for (uint16_t c = 0; c < t.column_count; ++c) {
      zeq::CellView v = zeq::read_row_cell(row.size(), row.data(), t, nullptr, c, nullptr);
      if (!v.status.ok()) std::abort();
    }
  }
  for (uint32_t k = 0; k < s.category_count; ++k) {
    if (s.categories[k].name_length > zeq::kCategoryNameBytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeq::Schema schema;
  const zeq::Status st = zeq::parse_schema(size == 0 ? reinterpret_cast<const uint8_t*>("") : data, size, &schema);
  if (!st.ok()) {
    if (schema.tables != nullptr || schema.table_count != 0) std::abort();
    return 0;
  }
  check_tables(schema);
  std::vector<uint8_t> out(zeq::schema_stored_size(schema));
  if (!zeq::serialize_schema(out.data(), out.size(), schema).ok()) std::abort();
  zeq::Schema again;
  if (!zeq::parse_schema(out.data(), out.size(), &again).ok()) std::abort();
  std::vector<uint8_t> twice(zeq::schema_stored_size(again));
  if (twice.size() != out.size() || !zeq::serialize_schema(twice.data(), twice.size(), again).ok()) std::abort();
  if (twice != out) std::abort();
  zeq::schema_free(&again);
  zeq::schema_free(&schema);
  return 0;
}
