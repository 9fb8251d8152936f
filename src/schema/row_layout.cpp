#include "schema/row_layout.h"

#include <cstring>

#include "core/le_fields.h"
#include "schema/column_types.h"

namespace zeq {

bool read_data_page_head(std::span<const uint8_t> page, DataPageHead* head) {
  *head = DataPageHead{};
  if (page.size() < data_page::head_bytes) return false;
  head->rows = load_u16_le(page, data_page::rows);
  head->stride = load_u32_le(page, data_page::stride);
  std::memcpy(head->levels.bytes, page.data() + data_page::levels, sizeof head->levels.bytes);
  head->blob_bits = load_u64_le(page, data_page::blob_bits);
  head->check_word = load_u64_le(page, data_page::check_word);
  head->page_number = load_u32_le(page, data_page::page_number);
  head->owner = load_u16_le(page, data_page::owner);
  head->kind = page[data_page::kind];
  return true;
}

bool write_data_page_head(std::span<uint8_t> page, const DataPageHead& head) {
  if (page.size() < data_page::head_bytes) return false;
  std::memset(page.data(), 0, data_page::head_bytes);
  store_u16_le(page, data_page::rows, head.rows);
  store_u32_le(page, data_page::stride, head.stride);
  std::memcpy(page.data() + data_page::levels, head.levels.bytes, sizeof head.levels.bytes);
  store_u64_le(page, data_page::blob_bits, head.blob_bits);
  store_u64_le(page, data_page::check_word, head.check_word);
  store_u32_le(page, data_page::page_number, head.page_number);
  store_u16_le(page, data_page::owner, head.owner);
  page[data_page::kind] = head.kind;
  return true;
}

CellState cell_state(uint64_t area_length, const uint8_t* area, uint32_t column) {
  if (column >= 64) table_invariant_failed("col_index < 64u");
  if (area == nullptr || area_length <= column / 4) table_invariant_failed("cell state area too short");
  return static_cast<CellState>((area[column / 4] >> (2 * (column % 4))) & 3);
}

}  // namespace zeq
