// The layout of table data pages and of the row images on them, as records
// and constants: a row image's 18-byte head (deleted flag, value summary, 64
// two-bit cell states), a page's layout (a text level per column, which
// widens text cells, and a blob bit per column, which doubles a blob cell),
// the 64-byte head of a data page, and the view of one cell as a reader hands
// it out. The widths that a layout gives a table's cells and the readers and
// the writer of whole rows are in row_image.h; row_cell_plan.h keeps those
// widths per layout.
//
// Everything in a page is little-endian and read field by field; nothing is
// ever cast onto page bytes. The functions are pure (no allocation, no
// shared state) and work from any thread on the caller's buffers.
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"
#include "schema/table_descriptor.h"

namespace zeq {

enum class CellState : uint8_t {
  value = 0,          // the cell holds a value
  none = 1,           // a value explicitly stored as nothing
  empty = 2,          // nobody filled the cell
  read_as_empty = 3,  // damaged; read as empty
};

// Row head.
inline constexpr uint32_t kRowHeadBytes = 18;
inline constexpr uint32_t kRowDeletedOffset = 0;
inline constexpr uint32_t kRowSummaryOffset = 1;
inline constexpr uint32_t kRowStatesOffset = 2;
inline constexpr uint32_t kRowStatesBytes = 16;
// The widest row image the column limits allow: 8 vectors of 16,384 bytes,
// 4 wide blobs and 52 texts of tier 3. Every page holds at least one.
inline constexpr uint32_t kMaxRowImageWidth = 18 + 8 * 16384 + 4 * 8192 + 52 * 1026;
static_assert(kMaxRowImageWidth == 217210);

// Value summary (row byte 1).
inline constexpr uint8_t kRowSummaryEmpty = 0;    // no column holds a value or a none
inline constexpr uint8_t kRowSummaryFlagged = 1;  // only flag-0x01 columns hold values, no none
inline constexpr uint8_t kRowSummaryMixed = 2;

// The text level of each of 64 columns: column n in byte n / 4 at bits 2 x (n mod 4).
struct TextLevelMap {
  uint8_t bytes[16] = {};

  uint8_t get(uint32_t column) const {
    return column < 64 ? static_cast<uint8_t>((bytes[column / 4] >> (2 * (column % 4))) & 3) : 0;
  }
  // Levels above 3 and columns above 63 are not stored.
  void set(uint32_t column, uint8_t level) {
    if (column >= 64 || level > 3) return;
    const unsigned shift = 2 * (column % 4);
    bytes[column / 4] = static_cast<uint8_t>((bytes[column / 4] & ~(3u << shift)) | (unsigned{level} << shift));
  }
};
static_assert(sizeof(TextLevelMap) == 16);

// Bit n set: column n's blob cell is 8192 bytes on the page.
inline bool blob_bit(BlobLevelBits bits, uint32_t column) { return column < 64 && ((bits >> column) & 1) != 0; }

// The first 64 bytes of a table data page.
namespace data_page {
inline constexpr uint64_t rows = 0;          // u16: slots in use, live and deleted
inline constexpr uint64_t stride = 2;        // u32
inline constexpr uint64_t levels = 6;        // 16 bytes: TextLevelMap
inline constexpr uint64_t blob_bits = 22;    // u64: BlobLevelBits
inline constexpr uint64_t check_word = 30;   // u64: CRC-64/XZ of bytes 64 to the page end
inline constexpr uint64_t page_number = 46;  // u32
inline constexpr uint64_t owner = 50;        // u16
inline constexpr uint64_t kind = 52;         // byte: 1 data, 2 junction
inline constexpr uint64_t head_bytes = 64;
inline constexpr uint64_t row_area_bytes = 262080;
}  // namespace data_page

struct DataPageHead {
  uint16_t rows = 0;
  uint32_t stride = 0;
  TextLevelMap levels;
  BlobLevelBits blob_bits = 0;
  uint64_t check_word = 0;
  uint32_t page_number = 0;
  uint16_t owner = 0;
  uint8_t kind = 0;
};

// Reads the head fields; false (and a zero head) when the span is shorter
// than 64 bytes.
bool read_data_page_head(std::span<const uint8_t> page, DataPageHead* head);
// Writes every head field (bytes 38-45 and 53-63 zero); false when the span
// is shorter than 64 bytes.
bool write_data_page_head(std::span<uint8_t> page, const DataPageHead& head);

// The rows of a given stride that fit a page's row area; 0 for stride 0.
constexpr uint32_t page_row_capacity(uint32_t stride) {
  return stride == 0 ? 0 : static_cast<uint32_t>(data_page::row_area_bytes / stride);
}

// The state of a column in a row's state area (row bytes 2 to 17), which must
// reach byte column / 4. A column above 63 is a defect and stops the process.
CellState cell_state(uint64_t area_length, const uint8_t* area, uint32_t column);

// One cell of a row. data is null when the state is not 0 or the column has
// no cell (link, computed); width is the cell's width under the layout (0 for
// a link; a computed column reports its code's width).
struct CellView {
  Status status;
  uint64_t length = 0;
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  CellState state = CellState::empty;
};

}  // namespace zeq
