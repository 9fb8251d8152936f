#include "database/commit_unique_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/le_fields.h"
#include "core/memory.h"
#include "schema/row_cell_plan.h"
#include "table/page_buffer.h"
#include "table/page_minmax.h"
#include "table/row_access.h"
#include "table/row_walk.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"
#include "table/unique_constraints.h"
#include "table/unique_keys.h"

namespace zeq {
namespace {

constexpr char kGroupViolation[] =
    "composite unique constraint violated: this combination of column values already exists";

struct ListedTable {
  uint16_t table_id = 0;
  uint64_t first_new = 0;
};

// Opened, not read whole: the rows are looked up one by one, and only a
// stored holder of a new id asks for the page records.
TableRowMap* cached_rowmap(Database& database, uint16_t table_id) {
  return database_open_rowmap(database, table_id).value;
}

// A stored row as the check reads it: its image inside a page the
// transaction holds or the work page.
struct LocatedRow {
  const uint8_t* image = nullptr;
  uint32_t width = 0;
  DataPageHead head;
  uint32_t page = 0;
  uint16_t slot = 0;
};

// The head and row width of the page read last, so that a run of rows on one
// page reads its head once. The source does not change during the check and
// the work page keeps the page it names, so a page number names one image.
struct HeadMemo {
  uint32_t page = kRowMapNoPage;
  const uint8_t* image = nullptr;
  DataPageHead head;
  uint32_t width = 0;
  const RowCellPlan* plan = nullptr;  // the page's cell plan, when it has one of its width
};

bool locate_row(FileRecord& file, const CatalogHolder& holder, const PageSource* pages, const TableRowMap& rowmap,
                uint64_t row, const TableRecord& table, uint8_t* work, uint32_t* cached, LocatedRow* out,
                HeadMemo* memo = nullptr) {
  const RowMapEntry* entry = rowmap_get(rowmap, row);
  if (entry == nullptr || entry->page == kRowMapNoPage || entry->page == 0) return false;
  const uint8_t* page = read_page_via_batch(file, holder, pages, entry->page, work, cached);
  if (page == nullptr) return false;
  if (memo != nullptr && memo->page == entry->page && memo->image == page) {
    out->head = memo->head;
    out->width = memo->width;
  } else {
    read_data_page_head(std::span<const uint8_t>(page, kPageHeadBytes), &out->head);
    out->width = walk_page_width(table, out->head, true);
    if (memo != nullptr) {
      const RowCellPlan* plan = row_cell_plan(table, out->head.levels, out->head.blob_bits);
      *memo = HeadMemo{entry->page, page, out->head, out->width,
                       plan != nullptr && plan->width == out->width ? plan : nullptr};
    }
  }
  if (out->width == 0 || !walk_slot_live(out->head, out->width, entry->slot, page)) return false;
  out->image = page + kPageHeadBytes + uint64_t{entry->slot} * out->width;
  out->page = entry->page;
  out->slot = entry->slot;
  return true;
}

// The update entries of one table: a run of the sorted list.
struct EntryRun {
  const TxnUpdateEntry* first = nullptr;
  uint32_t count = 0;
  // The entry of a row, by binary search; null when none.
  const TxnUpdateEntry* find(uint64_t row) const {
    uint32_t lo = 0;
    uint32_t hi = count;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (first[mid].row < row) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < count && first[lo].row == row ? &first[lo] : nullptr;
  }
};

EntryRun entries_of(const TxnState& txn, uint16_t table_id) {
  EntryRun run;
  for (uint32_t i = 0; i < txn.update_count; ++i) {
    if (txn.updates[i].table_id != table_id) continue;
    if (run.first == nullptr) run.first = &txn.updates[i];
    ++run.count;
  }
  return run;
}

bool marks(const TxnUpdateEntry* entry, uint16_t column) {
  return entry != nullptr && (entry->whole_row != 0 || (column < 64 && ((entry->changed_columns >> column) & 1) != 0));
}

enum class Verdict : uint8_t { ok, violation, out_of_memory, needs_general_path };

struct CheckScope {
  Database& database;
  const PageSource* pages;
  const TableRecord& table;
  TableRowMap& rowmap;
  uint64_t first_new;
  EntryRun run;
  uint8_t* work;
  uint32_t cached = kRowMapNoPage;
};

// The key of a present cell into key_buffer; false when the cell has none.
bool cell_key(const LocatedRow& row, const TableRecord& table, uint16_t column, uint8_t* key_buffer, UniqueKey* key) {
  CellView cell = read_row_cell(row.width, row.image, table, &row.head.levels, column, &row.head.blob_bits);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) return false;
  const ColumnRecord& c = table.columns[column];
  *key = make_unique_key(c.type, (c.flags & kColumnFlagExact) != 0, cell.data, cell.width, key_buffer);
  return true;
}

struct IdProbeJudge {
  const TableRowMap* rowmap;
  uint64_t first_new;
};

// A stored holder of a new id counts when it is an old row that the
// transaction's row map still places on that page and slot.
bool old_live_holder(void* user, uint32_t page, uint16_t slot, uint64_t) {
  auto* judge = static_cast<IdProbeJudge*>(user);
  // A few new rows of a map not read whole: a holder that is one of them is
  // told without the page records, which the whole map would have to build.
  const RowMapVersion* version = judge->rowmap->version;
  if (rowmap_is_partial(version) && version->covered - std::min(judge->first_new, version->covered) <= 64) {
    for (uint64_t r = judge->first_new; r < version->covered; ++r) {
      const RowMapEntry* entry = rowmap_get(version, r);
      if (entry != nullptr && entry->page == page && entry->slot == slot) return false;
    }
  }
  PageRefLookup ref = rowmap_get_page_ref(*judge->rowmap, page, slot);
  if (!ref.found || ref.row >= judge->first_new) return false;
  const RowMapEntry* entry = rowmap_get(*judge->rowmap, ref.row);
  return entry != nullptr && entry->page == page && entry->slot == slot;
}

// The 8-byte ids of the new rows, in an accounted array that doubles.
struct IdList {
  uint64_t* ids = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  ~IdList() { mem_free(ids); }
  bool push(uint64_t id) {
    if (count == capacity) {
      const uint64_t grown = capacity == 0 ? 256 : capacity * 2;
      auto* moved = static_cast<uint64_t*>(mem_realloc(ids, grown * sizeof(uint64_t)));
      if (moved == nullptr) return false;
      ids = moved;
      capacity = grown;
    }
    ids[count++] = id;
    return true;
  }
};

// The keys the transaction wrote (rewritten old rows, then new rows) go into
// the set first, a repeat among them being a violation; then the stored rows
// that stay are looked up in it, so the set holds only the transaction's
// keys. The fast path looks the new ids up in the id ranges instead, all at
// once, each admitting page read once.
Verdict check_column(CheckScope& s, uint16_t column, bool fast_path, const PageMinMaxSet& ranges) {
  UniqueKeySet set;
  if (!unique_set_init(&set, 256)) return Verdict::out_of_memory;
  uint8_t key_buffer[kUniqueKeyBufferBytes];
  const uint64_t covered = s.rowmap.version != nullptr ? s.rowmap.version->covered : 0;
  const uint64_t old_end = s.first_new < covered ? s.first_new : covered;
  FileRecord& file = s.database.file;
  const CatalogHolder& holder = s.database.catalog;
  Verdict verdict = Verdict::ok;
  LocatedRow row;
  UniqueKey key;
  HeadMemo memo;
  auto insert = [&]() {
    const int inserted = unique_set_insert(&set, key);
    if (inserted < 0) verdict = Verdict::out_of_memory;
    if (inserted == 0) verdict = Verdict::violation;
    return verdict == Verdict::ok;
  };
  if (!fast_path) {
    for (uint32_t i = 0; i < s.run.count && verdict == Verdict::ok; ++i) {
      const TxnUpdateEntry& entry = s.run.first[i];
      if (entry.row >= s.first_new || !marks(&entry, column)) continue;
      if (!locate_row(file, holder, s.pages, s.rowmap, entry.row, s.table, s.work, &s.cached, &row, &memo)) continue;
      if (cell_key(row, s.table, column, key_buffer, &key)) insert();
    }
  }
  IdList ids;
  for (uint64_t r = s.first_new; r < covered && verdict == Verdict::ok; ++r) {
    if (!locate_row(file, holder, s.pages, s.rowmap, r, s.table, s.work, &s.cached, &row, &memo)) continue;
    if (!fast_path) {
      if (cell_key(row, s.table, column, key_buffer, &key)) insert();
      continue;
    }
    // The fast path compares the ids' bytes, not their keys: only the cell
    // is read, through the page's plan when it has one.
    const CellView cell = memo.plan != nullptr && memo.page == row.page
                              ? read_planned_cell(row.width, row.image, s.table, *memo.plan, column)
                              : read_row_cell(row.width, row.image, s.table, &row.head.levels, column,
                                              &row.head.blob_bits);
    if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) continue;
    // Repeats among the new ids show up next to each other once sorted, so
    // the fast path needs no key set; a cell of another width cannot be
    // compared that way and sends the column down the general path.
    if (cell.length != 8) {
      verdict = Verdict::needs_general_path;
    } else if (!ids.push(load_u64_le(8, cell.data, 0))) {
      verdict = Verdict::out_of_memory;
    }
  }
  if (verdict == Verdict::ok && fast_path && ids.count > 0) {
    if (!std::is_sorted(ids.ids, ids.ids + ids.count)) std::sort(ids.ids, ids.ids + ids.count);
    if (std::adjacent_find(ids.ids, ids.ids + ids.count) != ids.ids + ids.count) verdict = Verdict::violation;
  }
  // Without old rows no stored holder can count, and the probe would read
  // back every page the transaction wrote.
  if (verdict == Verdict::ok && fast_path && ids.count > 0 && s.first_new > 0) {
    IdProbeJudge judge{&s.rowmap, s.first_new};
    // The probe reads into its own buffer: the work page keeps its page.
    Outcome<bool> found = probe_sorted_ids(file, holder, s.table, column, ranges, ids.ids, ids.count, s.pages,
                                           &old_live_holder, &judge);
    if (found.status.code == ErrorCode::out_of_memory) verdict = Verdict::out_of_memory;
    if (found.status.ok() && found.value) verdict = Verdict::violation;
  }
  if (verdict == Verdict::ok && !fast_path && set.count > 0) {
    for (uint64_t r = 0; r < old_end && verdict == Verdict::ok; ++r) {
      if (marks(s.run.find(r), column)) continue;
      if (!locate_row(file, holder, s.pages, s.rowmap, r, s.table, s.work, &s.cached, &row, &memo)) continue;
      if (cell_key(row, s.table, column, key_buffer, &key) && unique_set_contains(&set, key)) {
        verdict = Verdict::violation;
      }
    }
  }
  unique_set_free(&set);
  return verdict;
}

Verdict check_group(CheckScope& s) {
  UniqueKeySet set;
  MemSlice area = alloc_bytes(kGroupKeyBufferBytes);
  if (area.data == nullptr || !unique_set_init(&set, 256)) {
    mem_free_slice(&area);
    return Verdict::out_of_memory;
  }
  auto* key = static_cast<uint8_t*>(area.data);
  const uint64_t covered = s.rowmap.version != nullptr ? s.rowmap.version->covered : 0;
  const uint64_t old_end = s.first_new < covered ? s.first_new : covered;
  FileRecord& file = s.database.file;
  const CatalogHolder& holder = s.database.catalog;
  Verdict verdict = Verdict::ok;
  uint32_t length = 0;
  auto insert = [&]() {
    const int inserted = unique_set_insert(&set, UniqueKey{key, length});
    if (inserted < 0) verdict = Verdict::out_of_memory;
    if (inserted == 0) verdict = Verdict::violation;
  };
  for (uint32_t i = 0; i < s.run.count && verdict == Verdict::ok; ++i) {
    const TxnUpdateEntry& entry = s.run.first[i];
    if (entry.row >= s.first_new || entry.group == 0) continue;
    if (row_key_via_batch(file, holder, s.pages, s.rowmap, entry.row, s.table, s.work, &s.cached, key, &length)) {
      insert();
    }
  }
  for (uint64_t r = s.first_new; r < covered && verdict == Verdict::ok; ++r) {
    if (row_key_via_batch(file, holder, s.pages, s.rowmap, r, s.table, s.work, &s.cached, key, &length)) insert();
  }
  for (uint64_t r = 0; r < old_end && verdict == Verdict::ok && set.count > 0; ++r) {
    const TxnUpdateEntry* entry = s.run.find(r);
    if (entry != nullptr && entry->group != 0) continue;
    if (row_key_via_batch(file, holder, s.pages, s.rowmap, r, s.table, s.work, &s.cached, key, &length) &&
        unique_set_contains(&set, UniqueKey{key, length})) {
      verdict = Verdict::violation;
    }
  }
  unique_set_free(&set);
  mem_free_slice(&area);
  return verdict;
}

int32_t fail(UniqueCheckReport* report, ErrorCode code) {
  report->code = code;
  if (code != ErrorCode::already_exists) report->message[0] = '\0';
  return -static_cast<int32_t>(code);
}

const uint8_t* batch_image(void* user, uint32_t page) {
  return batch_held_image(static_cast<TxnState*>(user)->batch, page);
}

struct RisingIds {
  const TxnState* txn = nullptr;
  uint16_t table_id = 0;
  uint64_t covered = 0;
};
thread_local RisingIds t_rising_ids;

// Strictly rising ids are distinct, and without old rows nothing stored can
// hold one of them: the column has nothing to find.
bool rising_ids_hold(const TxnState& txn, uint16_t table_id, uint64_t first_new, const TableRowMap& rowmap) {
  const RisingIds& note = t_rising_ids;
  return note.txn == &txn && note.table_id == table_id && first_new == 0 && rowmap.version != nullptr &&
         rowmap.version->covered == note.covered;
}

}  // namespace

PageSource txn_batch_pages(TxnState& txn) { return PageSource{&txn, &batch_image, nullptr}; }

void note_rising_ids(const TxnState& txn, uint16_t table_id, uint64_t covered) {
  t_rising_ids = RisingIds{&txn, table_id, covered};
}

void withdraw_rising_ids() { t_rising_ids = RisingIds{}; }

uint32_t set_unique_violation_message(char* message, const TableRecord& table, uint16_t column) {
  const uint16_t length = column < table.column_count ? fixed_field_length(table.columns[column].name, 64) : 0;
  const char* name = column < table.column_count ? table.columns[column].name : "";
  const int written = std::snprintf(message, kUniqueMessageBytes,
                                    "unique constraint violated on column '%.*s': value already exists",
                                    static_cast<int>(length), name);
  return written < 0 ? 0 : static_cast<uint32_t>(written);
}

void sort_update_checks(TxnState& txn) {
  TxnUpdateEntry* e = txn.updates;
  const uint32_t n = txn.update_count;
  if (e == nullptr || n < 2) return;
  auto before = [](const TxnUpdateEntry& a, const TxnUpdateEntry& b) {
    return a.table_id != b.table_id ? a.table_id < b.table_id : a.row < b.row;
  };
  for (uint32_t gap = n / 2; gap > 0; gap /= 2) {
    for (uint32_t i = gap; i < n; ++i) {
      const TxnUpdateEntry moving = e[i];
      uint32_t j = i;
      while (j >= gap && before(moving, e[j - gap])) {
        e[j] = e[j - gap];
        j -= gap;
      }
      e[j] = moving;
    }
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (kept > 0 && e[kept - 1].table_id == e[i].table_id && e[kept - 1].row == e[i].row) {
      e[kept - 1].changed_columns |= e[i].changed_columns;
      e[kept - 1].whole_row |= e[i].whole_row;
      e[kept - 1].group |= e[i].group;
    } else {
      e[kept++] = e[i];
    }
  }
  txn.update_count = kept;
}

const uint8_t* read_page_via_batch(FileRecord& file, const CatalogHolder& holder, const PageSource* pages,
                                   uint32_t page, uint8_t* work_page, uint32_t* cached) {
  // The source does not change during the check, so a page read into the
  // work page is one it does not hold.
  if (*cached == page) return work_page;
  if (const uint8_t* held = page_source_image(pages, page)) return held;
  // The check reads each page once: a page from the file is not kept in
  // the shared cache for it.
  const Status read = read_table_page_passing(file, holder.current, page, kPageBytes, work_page);
  *cached = read.ok() ? page : kRowMapNoPage;
  return read.ok() ? work_page : nullptr;
}

bool row_key_via_batch(FileRecord& file, const CatalogHolder& holder, const PageSource* pages,
                       const TableRowMap& rowmap, uint64_t row, const TableRecord& table, uint8_t* work_page,
                       uint32_t* cached, uint8_t* key_buffer, uint32_t* key_length) {
  LocatedRow located;
  if (!locate_row(file, holder, pages, rowmap, row, table, work_page, cached, &located)) return false;
  return row_unique_key(located.image, located.width, table, &located.head.levels, &located.head.blob_bits,
                        table.unique_group, key_buffer, kGroupKeyBufferBytes, key_length) == 1;
}

int32_t check_unique_at_commit(Database& database, TxnState& txn, uint8_t enforce, const PageSource* pages,
                               UniqueCheckReport* report) {
  *report = UniqueCheckReport{};
  sort_update_checks(txn);
  ListedTable listed[kCommitCheckMaxTables];
  uint32_t listed_count = 0;
  auto listed_already = [&](uint16_t id) {
    for (uint32_t i = 0; i < listed_count; ++i) {
      if (listed[i].table_id == id) return true;
    }
    return false;
  };
  for (uint32_t i = 0; i < txn.touched_count && i < kTxnMaxTouchedTables; ++i) {
    if (listed_already(txn.touched[i].table_id)) continue;
    listed[listed_count++] = ListedTable{txn.touched[i].table_id, txn.touched[i].first_new_row};
  }
  for (uint32_t i = 0; i < txn.update_count; ++i) {
    const uint16_t id = txn.updates[i].table_id;
    if (listed_already(id)) continue;
    if (listed_count >= kCommitCheckMaxTables) return fail(report, ErrorCode::invalid_argument);
    TableRowMap* rowmap = cached_rowmap(database, id);
    const uint64_t covered = rowmap != nullptr && rowmap->version != nullptr ? rowmap->version->covered : 0;
    listed[listed_count++] = ListedTable{id, covered};
  }

  PageBuffer work;
  if (listed_count > 0 && !work.ok()) return fail(report, ErrorCode::out_of_memory);
  for (uint32_t t = 0; t < listed_count; ++t) {
    const TableRecord* table = schema_table_by_id(database.schema, listed[t].table_id);
    TableRowMap* rowmap = cached_rowmap(database, listed[t].table_id);
    if (table == nullptr || rowmap == nullptr) continue;
    CheckScope scope{database, pages, *table, *rowmap, listed[t].first_new, entries_of(txn, table->id), work.data()};
    const ColumnLookup id = find_id_column(*table);
    for (uint16_t k = 0; k < table->column_count; ++k) {
      const ColumnRecord& column = table->columns[k];
      const bool is_id = id.found && id.index == k;
      const bool checked = (enforce == 1 && (column.flags & kColumnFlagUnique) != 0) ||
                           (table->id_rule == kIdRuleManual && is_id);
      if (!checked || !unique_checked_type(column.type)) continue;
      PageMinMaxSet ranges;
      bool fast_path = false;
      if (is_id) {
        Outcome<PageMinMaxSet> loaded = load_page_minmax(database.catalog, table->id, kPageKindData, 0);
        fast_path = loaded.status.ok();
        ranges = loaded.value;
      }
      if (fast_path && rising_ids_hold(txn, table->id, listed[t].first_new, *rowmap)) {
        page_minmax_free(&ranges);
        continue;
      }
      Verdict verdict = check_column(scope, k, fast_path, ranges);
      if (verdict == Verdict::needs_general_path) verdict = check_column(scope, k, false, ranges);
      page_minmax_free(&ranges);
      if (verdict == Verdict::out_of_memory) return fail(report, ErrorCode::out_of_memory);
      if (verdict == Verdict::violation) {
        set_unique_violation_message(report->message, *table, k);
        return fail(report, ErrorCode::already_exists);
      }
    }
    if (enforce == 1 && table->unique_group != 0) {
      const Verdict verdict = check_group(scope);
      if (verdict == Verdict::out_of_memory) return fail(report, ErrorCode::out_of_memory);
      if (verdict == Verdict::violation) {
        std::snprintf(report->message, kUniqueMessageBytes, "%s", kGroupViolation);
        return fail(report, ErrorCode::already_exists);
      }
    }
  }
  return 0;
}

}  // namespace zeq
