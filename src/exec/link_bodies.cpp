/*
 * Edits and reads the link pairs of one source row, reads or sets a table's unique group, walks
 * the stored views and runs the key-based fill of a link column. The link bodies first resolve a
 * table and column name into a LinkColumn, then work on its junction. Pair writers run inside
 * in_transaction; the bodies that list or count targets collect them into a list they must free,
 * and look through the batch's pages while a transaction is open. The statement form of the fill
 * calls the same function as the host call, then prints the result.
 */
#include "exec/link_bodies.h"

#include <cstdio>
#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/system_tables.h"
#include "rows/junction_pairs.h"
#include "exec/statement_errors.h"
#include "handle/handle_lock.h"
#include "handle/handle_settings.h"
#include "handle/transactions.h"
#include "handle/write_batch.h"
#include "mutation/junction_pairs.h"
#include "mutation/unique_junctions.h"
#include "rows/batch_flush.h"
#include "rows/own_transaction.h"
#include "storage/file_header.h"
#include "systables/system_cells.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"

namespace zeq {
namespace {

constexpr const char* kReadOnlyText = kReadOnlyWriteText;

// What a table and column name resolve to. The other fields are to be used only when status is ok.
// Junction 0 means there is no junction to work on, which is also what a column of another type
// gets.
struct LinkColumn {
  Status status;
  uint16_t table_id = 0;
  uint16_t column = 0;
  uint16_t junction = 0;
  uint16_t target_table = 0;
  uint16_t max_links = 0;
  bool is_link = false;
};

const TableRecord* table_by_name(const Schema& schema, const char* name) {
  for (uint32_t t = 0; t < schema.table_count; ++t) {
    if (name_equal(schema.tables[t].name, name)) return &schema.tables[t];
  }
  return nullptr;
}

// Takes the first column whose name matches and copies what the bodies need, so they hold no
// pointer into the schema. A column that is not a link still resolves with an ok status; callers
// tell it apart by is_link or by junction 0.
LinkColumn find_link_column(const Schema& schema, const char* table_name, const char* column_name) {
  LinkColumn out;
  const TableRecord* table = table_by_name(schema, table_name);
  if (table == nullptr) {
    out.status = status_of(ErrorCode::table_not_found);
    return out;
  }
  out.table_id = table->id;
  for (uint16_t c = 0; c < table->column_count; ++c) {
    const ColumnRecord& column = table->columns[c];
    if (!name_equal(column.name, column_name)) continue;
    out.column = c;
    out.is_link = column.type == code_of(ColumnType::link);
    out.target_table = column.link_target;
    out.max_links = column.max_links;
    out.junction = out.is_link ? schema_find_junction(schema, table->id, c) : 0;
    return out;
  }
  out.status = status_of(ErrorCode::column_not_found);
  return out;
}

// Fits batch_page_lookup to the provider's signature. The user pointer must be the handle, as the
// two readers below set it.
const uint8_t* batch_page(void* user, uint32_t page, const CatalogHolder&, const JunctionPageProvider&) {
  return batch_page_lookup(user, page);
}

int fill_progress(void* user, const char* stage, uint64_t done, uint64_t total) {
  // Saturates instead of truncating: a count of 4294967296 is passed on as 4294967295, where a
  // plain cast would report 0.
  auto clamp = [](uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); };
  return progress_may_continue(user, stage, clamp(done), clamp(total));
}

}  // namespace

Status add_link_body(DatabaseHandle& h, const char* table, const char* column, uint64_t source, uint64_t target) {
  LinkColumn link = find_link_column(h.database.schema, table, column);
  if (!link.status.ok()) return link.status;
  if (link.junction == 0) return status_of(ErrorCode::not_found);
  return in_transaction(
      h,
      [&]() -> Status {
        Database& db = h.database;
        // A map that could not be loaded answers its code (70001, 40002), never a missing row.
        Outcome<TableRowMap*> junction = database_rowmap(db, link.junction);
        if (!junction.status.ok()) return junction.status;
        if (junction.value == nullptr) return status_of(ErrorCode::out_of_memory);
        Outcome<TableRowMap*> targets = database_rowmap(db, link.target_table);
        if (!targets.status.ok()) return targets.status;
        if (targets.value == nullptr) return status_of(ErrorCode::not_found);
        // Pairs name live rows on both sides: a source the row map does not hold is refused like a missing target.
        Outcome<TableRowMap*> sources = database_rowmap(db, link.table_id);
        if (!sources.status.ok()) return sources.status;
        // A null source map is folded into the missing row, and an entry that carries no page is
        // refused too, so a pair is added only for a source that has a page.
        const RowMapEntry* entry = sources.value == nullptr ? nullptr : rowmap_get(*sources.value, source);
        if (entry == nullptr || entry->page == kRowMapNoPage) return status_of(ErrorCode::not_found);
        return junction_batch_add_pairs(h.write.txn, *junction.value, link.junction, source, target, *targets.value,
                                        link.max_links)
            .status;
      },
      false);
}

Status remove_link_body(DatabaseHandle& h, const char* table, const char* column, uint64_t source, uint64_t target) {
  LinkColumn link = find_link_column(h.database.schema, table, column);
  if (!link.status.ok()) return link.status;
  if (link.junction == 0) return status_of(ErrorCode::not_found);
  return in_transaction(
      h,
      [&]() -> Status {
        Outcome<TableRowMap*> loaded = database_rowmap(h.database, link.junction);
        if (!loaded.status.ok()) return loaded.status;
        TableRowMap* junction = loaded.value;
        if (junction == nullptr) return status_of(ErrorCode::out_of_memory);
        // A list of one target with remove_listed 1 limits the removal to this pair; the source's
        // other links stay.
        const uint64_t pair_target[1] = {target};
        const Outcome<uint32_t> removed = junction_batch_remove_pairs(h.write.txn, *junction, link.junction, source,
                                                                      pair_target, 1, 1);
        if (!removed.status.ok()) return removed.status;
        // The removal itself succeeds with a count of 0 when the pair is absent, so the count
        // decides between ok and not_found.
        return removed.value > 0 ? status_ok() : status_of(ErrorCode::not_found);
      },
      false);
}

Outcome<uint32_t> get_links_body(DatabaseHandle& h, const char* table, const char* column, uint64_t source,
                                 uint32_t capacity, uint64_t* out_ids) {
  LinkColumn link = find_link_column(h.database.schema, table, column);
  if (!link.status.ok()) return {link.status, 0};
  if (link.junction == 0) return {status_of(ErrorCode::not_found), 0};
  const JunctionPageProvider provider{&batch_page, &h};
  // The provider is passed only while a transaction is open, which lets the list include pairs the
  // batch has not yet written out. The call hands back a list that has to be freed on every path
  // below.
  TargetList list = junction_collect_targets(h.database.file, h.database.catalog, link.junction, source, 1,
                                             h.write.txn.open != 0 ? &provider : nullptr);
  if (!list.status.ok()) {
    // The status is copied out before the list is freed, so the answer does not depend on what the
    // free leaves behind.
    Status s = list.status;
    target_list_free(&list);
    return {s, 0};
  }
  const uint32_t count = list.count;
  // All or nothing: with 5 targets and a capacity of 4 the caller gets buffer_too_small and no
  // ids, not the first 4.
  if (count > capacity) {
    target_list_free(&list);
    return {status_of(ErrorCode::buffer_too_small), 0};
  }
  // With no targets the copy is skipped, so out_ids is not touched and may be null for a source
  // without links.
  if (count > 0) std::memcpy(out_ids, list.rows, sizeof(uint64_t) * count);
  target_list_free(&list);
  return {status_ok(), count};
}

Outcome<uint64_t> link_count_body(DatabaseHandle& h, const char* table, const char* column, uint64_t source) {
  // A null column is answered before any name comparison, and the table is still looked up so that
  // an unknown table keeps its own code.
  if (column == nullptr) {
    const bool known = table != nullptr && table_by_name(h.database.schema, table) != nullptr;
    return {status_of(known ? ErrorCode::column_not_found : ErrorCode::table_not_found), 0};
  }
  LinkColumn link = find_link_column(h.database.schema, table, column);
  if (!link.status.ok()) return {link.status, 0};
  if (link.junction == 0) return {status_of(ErrorCode::not_found), 0};
  const JunctionPageProvider provider{&batch_page, &h};
  TargetList list = junction_collect_targets(h.database.file, h.database.catalog, link.junction, source, 1,
                                             h.write.txn.open != 0 ? &provider : nullptr);
  // The count is taken before the list is freed; a failed read reports 0 next to its code.
  const Outcome<uint64_t> out{list.status, list.status.ok() ? list.count : 0};
  target_list_free(&list);
  return out;
}

Status link_max_count_body(DatabaseHandle& h, const char* table, const char* column, uint16_t* out_max) {
  LinkColumn link = find_link_column(h.database.schema, table, column);
  if (!link.status.ok()) return link.status;
  // This tests is_link and not the junction, since the limit comes from the column record alone.
  // out_max is written only on success.
  if (!link.is_link) return status_of(ErrorCode::invalid_argument);
  *out_max = link.max_links;
  return status_ok();
}

Outcome<uint32_t> get_unique_group_body(DatabaseHandle& h, const char* table_name, uint32_t capacity,
                                        int32_t* out_columns) {
  const TableRecord* table = table_by_name(h.database.schema, table_name);
  if (table == nullptr) return {status_of(ErrorCode::table_not_found), 0};
  // Bit c of the mask stands for column c. A mask of 37 (bits 0, 2 and 5) gives a count of 3 and
  // the columns 0, 2, 5 in ascending order.
  const uint32_t count = static_cast<uint32_t>(__builtin_popcountll(table->unique_group));
  // Without an output array this is a size query and capacity is ignored, so a caller can ask for
  // the count first and allocate then.
  if (out_columns == nullptr) return {status_ok(), count};
  if (capacity < count) return {status_of(ErrorCode::buffer_too_small), 0};
  uint32_t written = 0;
  // The bound of 64 keeps the shift within the width of the mask for tables with more columns;
  // columns from 64 on cannot be in a group.
  for (uint32_t c = 0; c < 64 && c < table->column_count; ++c) {
    if (((table->unique_group >> c) & 1) != 0) out_columns[written++] = static_cast<int32_t>(c);
  }
  return {status_ok(), written};
}

Status set_unique_group_body(DatabaseHandle& h, const char* table, const char* const* names, int32_t count) {
  // Names may be null only with count 0, the form that clears the group. A negative count has to
  // be stopped here because it is cast to unsigned below.
  if (table == nullptr || count < 0 || (count > 0 && names == nullptr)) return status_of(ErrorCode::invalid_argument);
  if (h.read_only != 0) {
    store_error(&h, ErrorCode::read_only, "%s", kReadOnlyText);
    return status_of(ErrorCode::read_only);
  }
  const uint32_t owner = handle_lease_owner(h);
  // The lease is taken before the transaction starts and given back after it has ended, so the
  // stored rows are checked and the group is set while this owner holds it.
  Status lease = acquire_writer_lease(h.database.file, LeaseKind::setting, owner, 0);
  if (!lease.ok()) return lease;
  Status s = in_transaction(h, [&]() -> Status {
    if (table_by_name(h.database.schema, table) == nullptr) return status_of(ErrorCode::table_not_found);
    Status set = set_unique_group(h.database, table, names, static_cast<uint32_t>(count), true, nullptr);
    // Marked only after the group was set, so a refused group does not flag the schema as changed.
    if (set.ok()) h.write.schema_changed = 1;
    return set;
  });
  // Reached after success and failure alike; a return added between the acquire and this line
  // would leave the lease held.
  release_writer_lease(h.database.file, owner);
  return s;
}

Outcome<uint32_t> views_scan_impl(DatabaseHandle& h, ViewScanCallback callback, void* user) {
  if (callback == nullptr) return {status_of(ErrorCode::invalid_argument), 0};
  Database& db = h.database;
  const TableRecord* views = table_by_name(db.schema, "_views");
  // A schema without the table, or with a table of that name that is not a system table, counts as
  // having no views.
  if (views == nullptr || views->kind != kTableKindSystem) return {status_ok(), 0};
  const uint16_t id = views->id;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, id);
  if (!rowmap.status.ok()) return {status_ok(), 0};
  // One page buffer and one walk state serve all rows, so a later row may be read over an earlier
  // one. A callback that wants to keep the texts must copy them.
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  const SystemTableStore store = system_store(db);
  uint32_t reported = 0;
  WalkPage walk;
  for (uint64_t r = 0; r < rowmap_entry_count(*rowmap.value); ++r) {
    SystemRow row = read_walk_row(store, *rowmap.value, id, r, page.data(), &walk);
    if (!row.status.ok()) continue;
    const TableRecord& t = *schema_table_by_id(db.schema, id);
    const TextField name = usable_text128(system_cell(row, t, 0));
    // A row needs a name of 1 to 128 bytes and a body that is not empty; others are skipped and
    // not counted.
    if (!name.usable || name.length == 0 || name.length > 128) continue;
    const TextField body = usable_body(system_cell(row, t, 2));
    if (!body.usable || body.length == 0) continue;
    const TextField base = usable_text128(system_cell(row, t, 1));
    // The base is optional: an unusable or empty one reaches the callback as null with length 0,
    // and the view is still reported.
    const bool has_base = base.usable && base.length > 0;
    callback(reinterpret_cast<const char*>(name.data), name.length,
             has_base ? reinterpret_cast<const char*>(base.data) : nullptr, has_base ? base.length : 0,
             reinterpret_cast<const char*>(body.data), body.length, user);
    ++reported;
  }
  return {status_ok(), reported};
}

Status link_fill_with_token(DatabaseHandle& h, const char* table, const char* link_column, const char* key_column,
                            const char* target_key_column, uint32_t mode, LinkFillSummary* summary,
                            LinkFillRows* rows) {
  op_begin(h);
  // The fill counts into a local, so the caller's summary stays zeroed when the fill fails
  // partway.
  LinkFillSummary local;
  if (summary != nullptr) *summary = LinkFillSummary{};
  Status s;
  // The mode is a set of two bits, dry and clear, so 0 to 3 are the valid values. The branches set
  // s instead of returning, which keeps op_end paired with op_begin.
  if (mode > 3) {
    s = status_of(ErrorCode::invalid_argument);
  } else if ((mode & kLinkFillModeDry) != 0) {
    // The fill reads the file: a batch's pending pages go out first.
    if (h.write.txn.open != 0) s = batch_flush_all(h.write.txn);
    // A failed flush skips the fill, which would otherwise read a file without the batch's latest
    // pages. With no open transaction s is still ok here.
    if (s.ok()) {
      read_lock(&h);
      s = link_fill_run(h.database, table, link_column, key_column, target_key_column, mode, &local, &fill_progress, &h,
                        rows);
      read_unlock(&h);
    }
  } else if (h.read_only != 0) {
    store_error(&h, ErrorCode::read_only, "%s", kReadOnlyText);
    s = status_of(ErrorCode::read_only);
  } else if (h.write.txn.open != 0) {
    store_error(&h, ErrorCode::invalid_argument,
                "table/fill: a writing fill commits on its own and cannot run inside a transaction (dry runs can)");
    s = status_of(ErrorCode::invalid_argument);
  } else {
    s = in_transaction(h, [&]() -> Status {
      return link_fill_run(h.database, table, link_column, key_column, target_key_column, mode, &local, &fill_progress,
                           &h, rows);
    });
  }
  op_end(h);
  if (s.ok() && summary != nullptr) *summary = local;
  return s;
}

int32_t ddl_link_fill_exec(DatabaseHandle* handle, const DdlPayload& payload, char* out, uint32_t capacity) {
  DatabaseHandle& h = *handle;
  const uint32_t mode = (payload.fill_dry != 0 ? kLinkFillModeDry : 0) |
                        (payload.fill_clear != 0 ? kLinkFillModeClear : 0);
  LinkFillRows rows;
  LinkFillRows* collector = nullptr;
  if (payload.fill_rows != 0) {
    rows.items = static_cast<LinkFillRow*>(mem_alloc(sizeof(LinkFillRow) * kLinkFillListRows));
    if (rows.items == nullptr) return store_error(handle, ErrorCode::out_of_memory, nullptr);
    rows.capacity = kLinkFillListRows;
    collector = &rows;
  }
  LinkFillSummary summary;
  Status s = link_fill_with_token(h, payload.name, payload.column, payload.fill_by, payload.fill_target, mode, &summary,
                                  collector);
  if (!s.ok()) {
    mem_free(rows.items);
    // A code already stored in the handle keeps its text. Otherwise the thread's message is
    // borrowed, but only when its code is the same, so the text of another failure is never
    // attached to this one.
    if (h.last_error != static_cast<int32_t>(s.code)) {
      const bool thread_text = thread_last_error().code == static_cast<uint32_t>(s.code);
      store_error(handle, s.code, "%s", thread_text ? thread_last_error().message : "");
    }
    return -static_cast<int32_t>(s.code);
  }
  // Rows that ended without a match, over the four reasons. With 90 matched, 4 unmatched, 1
  // ambiguous and 5 empty, a call that asked for rows returns 10 and one that did not returns 90.
  const int64_t outcomes = summary.unmatched + summary.ambiguous + summary.empty + summary.capped;
  if (out != nullptr && capacity > 0) {
    if (collector != nullptr) {
      link_fill_print_rows(rows, summary, payload.fill_by, out, capacity);
    } else {
      link_fill_print_summary(summary, out, capacity);
    }
  } else if (collector != nullptr) {
    // The row report can be long, so it gets a heap buffer; the summary below fits its report into
    // 512 bytes of stack.
    constexpr uint32_t kReportBytes = 65536;
    char* text = static_cast<char*>(mem_alloc(kReportBytes));
    if (text == nullptr) {
      mem_free(rows.items);
      return store_error(handle, ErrorCode::out_of_memory, nullptr);
    }
    link_fill_print_rows(rows, summary, payload.fill_by, text, kReportBytes);
    std::fputs(text, stdout);
    mem_free(text);
  } else {
    char text[512];
    link_fill_print_summary(summary, text, sizeof text);
    std::fputs(text, stdout);
  }
  mem_free(rows.items);
  const int64_t result = collector != nullptr ? outcomes : summary.matched;
  // Negative results are error codes, so a large count is capped: 3000000000 returns 2147483647,
  // where a bare cast would give -1294967296.
  return result > 2147483647 ? 2147483647 : static_cast<int32_t>(result);
}

}  // namespace zeq
