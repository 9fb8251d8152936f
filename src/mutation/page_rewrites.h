// The page-at-a-time way of an update: when every patched column has a
// fixed-width scalar type, each page of the groups is read once, its rows'
// cells are rewritten in a page buffer, and the page is written once as a
// shadow page, with the row map and the page's catalog entry kept in step.
//
// Pages are read for a rewrite (read_page_for_rewrite), so that the encoder
// keeps the parts of a page's stored block that the update leaves alone.
//
// Every patch of a row is evaluated against the row as it was before any of
// its cells change (as the row-by-row way does). The page's id range stays
// in its catalog entry (ids never change); its column summary is zeroed, for
// a cell may have changed its state.
//
// Threads: the caller's, holding the handle's write token, inside the
// caller's transaction; nothing here commits. A failure leaves the pages
// written before it in the transaction (the page being changed is never
// written); the caller rolls back.
#pragma once

#include <cstdint>

#include "database/txn_records.h"
#include "mutation/row_patches.h"
#include "table/unique_constraints.h"

namespace zeq {

struct Database;

// 70001 a page that disagrees with its table or a slot past its rows; 10003
// a taken unique key; 10004 a required column without value or a computed
// column with one; 11401; 40002; evaluation and storage codes as they come.
// With `keep` (the open transaction's batch), the first pages written stay
// decoded among its kept pages, for the commit's watches and the next reads.
Status update_fixed_in_place(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count,
                             Database& database, TableRowMap& rowmap, uint16_t table_id, const TableRecord& table,
                             UniqueUpdateState* unique, WriteBatch* keep = nullptr);

// The text page way: each group's page re-laid once at the narrowest text
// levels its rows need after the update; a page whose rows no longer fit is
// first widened through upgrade_text_tier and its rows updated where the row
// map then places them. The row map is saved at the end. 70001 a page that
// disagrees with its table, a slot past its rows, a fallback that does not
// finish; 10002 a row the map lost; 10004; 11401; 40002.
Status update_text_pages(const PageIdGroups& groups, const FieldPatch* patches, uint32_t patch_count,
                         Database& database, TableRowMap& rowmap, uint16_t table_id, const TableRecord& table);

// Whether the text page way can take the patches: every patched column of a
// fixed scalar or text (string16 to string1024) type, none computed, none the
// id column, at least one a text.
bool update_fits_text_path(const FieldPatch* patches, uint32_t patch_count, const TableRecord& table);

}  // namespace zeq
