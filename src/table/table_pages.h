// Table pages: the four small operations through which the table layer
// reaches page images.
//
//  - read_table_page fetches the whole 262,144-byte image of a logical page
//    through its catalog entry, frame and page codec, and checks it (CRC-32,
//    head against the entry, head shape). It is the one path by which the
//    table layer reads pages.
//  - PageIterator walks the pages of one kind and table in ascending page
//    number, through the catalog's sorted index when it is valid, and keeps
//    its place while the caller adds or rewrites pages.
//  - checked_page_stride checks a data page's head against its table.
//  - page_row_slot copies one row image into a slot.
//
// Whatever the file or the catalog holds, a read never touches memory outside
// the caller's buffer and the scratch lease: a damaged entry or image answers
// 70001. Nothing is cached between calls; a failed read leaves the buffer
// with undefined contents and changes nothing else.
//
// Threads: reads run under the handle's shared lock against a pinned catalog
// version, or inside a write under the exclusive lock; the scratch buffers of
// compressed reads are process-wide leases given back before the read
// returns. An iterator belongs to one thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"
#include "storage/catalog_version.h"
#include "storage/file_layer.h"
#include "storage/shared_page_cache.h"
#include "schema/row_image.h"
#include "schema/table_descriptor.h"

namespace zeq {

// The image of page `page` of the version into buffer[0 .. 262,144).
//  10001: no buffer, one shorter than a page, a page at or past the entry count;
//  40002: no scratch buffer for a compressed image;
//  50002: a short read of a stored image; the file layer's codes as they come;
//  70001: a stored length over its frame, frame page 0, an impossible frame
//         (class, slot, frame page), an unknown codec, a decode failure, a
//         CRC-32 or head mismatch.
// A page whose entry has class 0 or stored length 0 was never written: the
// buffer becomes 262,144 zero bytes.
Status read_table_page(FileRecord& file, const CatalogVersion* version, uint32_t page, uint64_t buffer_length,
                       uint8_t* buffer);
// The same read through a copy of the page's catalog entry, kept from the
// version the page belongs to, for readers that keep what they read (a row
// map's pages are copied into the map): a page the shared cache holds is
// copied from it, one read from the file is not offered to it.
Status read_table_page_entry(FileRecord& file, uint32_t page, const CatalogEntry& entry, uint64_t buffer_length,
                             uint8_t* buffer);
// The same read for a pass that reads each page once: a page the shared
// cache holds is copied from it, one read from the file is not offered to it.
Status read_table_page_passing(FileRecord& file, const CatalogVersion* version, uint32_t page, uint64_t buffer_length,
                               uint8_t* buffer);
// The page as the shared cache holds it for this version, without a copy:
// true with a held lease (give it back with shared_page_release). A page the
// cache lacks is read and decoded straight into it when it has room. False
// when the cache cannot serve it (no room, or the read failed), and
// read_table_page is the way then.
bool table_page_lease(FileRecord& file, const CatalogVersion* version, uint32_t page, SharedPageLease* lease);
inline Status read_table_page(FileRecord& file, const CatalogHolder& holder, uint32_t page, uint64_t buffer_length,
                              uint8_t* buffer) {
  return read_table_page(file, holder.current, page, buffer_length, buffer);
}
inline Status read_table_page(FileRecord& file, const CatalogHolder& holder, uint32_t page, std::span<uint8_t> buffer) {
  return read_table_page(file, holder.current, page, buffer.size(), buffer.data());
}

// A page read to be written again: the image as read_table_page gives it
// and, when its stored image is an LZ4 block that the shared cache holds
// decoded, that decoded page and the block set as the base of the writer's
// encoder (PageEncodeBase), so that the rewrite keeps the parts of the block
// whose bytes it keeps. The cached page stays leased until end_page_rewrite
// (the destructor calls it), which must come after the page is written and
// before the holder's encoder is used for anything else by other code.
struct PageRewrite {
  CatalogHolder* holder = nullptr;
  SharedPageLease lease;
  PageRewrite() = default;
  PageRewrite(const PageRewrite&) = delete;
  PageRewrite& operator=(const PageRewrite&) = delete;
  ~PageRewrite();
};
// The codes of read_table_page; a base that cannot be had only costs the
// saving.
Status read_page_for_rewrite(FileRecord& file, CatalogHolder& holder, uint32_t page, uint8_t* buffer,
                             PageRewrite* rewrite);
void end_page_rewrite(PageRewrite* rewrite);

// Walks the pages of one kind and table in ascending page number. It reads
// the holder's current version at every step, so the caller may add, free or
// rewrite pages between steps: a page added behind the iterator's place is
// not returned, one added ahead of it is.
struct PageIterator {
  const CatalogHolder* holder = nullptr;
  uint8_t kind = 0;
  uint16_t table_id = 0;
  uint8_t linear = 0;                       // the sorted index was not valid: walk the entries
  uint32_t position = 0;                    // an index position, or a page number in linear mode
  uint32_t end = 0;                         // end of the table's run in the index
  uint32_t next_page = 0;                   // page after the last one returned
  uint64_t changes = 0;                     // the version's change count when the run was located
  const CatalogVersion* version = nullptr;  // the version the run was located in
};

void page_iter_init(PageIterator* iterator, const CatalogHolder& holder, uint8_t kind, uint16_t table_id);
// The next page; false at the end.
bool page_iter_next(PageIterator* iterator, uint32_t* page);

// Copies row[0 .. row_width) to page offset 64 + slot x row_width. 90001 when
// the page buffer is missing or shorter than a page, the row is missing or
// shorter than row_width, the width is 0, or the slot's end passes 262,144.
Status page_row_slot(uint64_t buffer_length, uint8_t* page, uint16_t slot, uint32_t row_width, uint64_t row_length,
                     const uint8_t* row);

// The row width of a data page under its own layout when its head agrees with
// the table: with rows 0, the table's width under the head's level map and
// blob bits; with rows, that width when it is not 0, equals the head's stride
// and rows x width fit the row area. Else 0 (callers answer 70001).
uint32_t checked_page_stride(const TableRecord& table, const DataPageHead& head);

// Why a row that the row map places at `slot` of a decoded data page is not
// there (the head's rows, the width checked_page_stride answered): a head
// that disagrees with the table, a slot past the page's rows, or a slot the
// page has deleted. Null when the row is there. Callers answer 70001: the
// map lies about the row, which is never taken for a missing one.
const char* placed_row_fault(const uint8_t* page, uint32_t rows, uint32_t width, uint32_t slot);

}  // namespace zeq
