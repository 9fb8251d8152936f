#include "table/unique_constraints.h"

#include <cstring>

#include "core/memory.h"
#include "storage/page_codec.h"
#include "table/page_buffer.h"
#include "table/row_access.h"
#include "table/rowmap_disk.h"
#include "table/table_pages.h"

namespace zeq {
namespace {

bool column_exact(const ColumnRecord& column) { return (column.flags & kColumnFlagExact) != 0; }
bool column_unique(const ColumnRecord& column) { return (column.flags & kColumnFlagUnique) != 0; }

// The present cell of a column in a row, or none.
CellView present_cell(const uint8_t* row, uint64_t length, const TableRecord& table, const TextLevelMap* levels,
                      const BlobLevelBits* blob_bits, uint16_t column) {
  CellView cell = read_row_cell(length, row, table, levels, column, blob_bits);
  if (!cell.status.ok() || cell.state != CellState::value || cell.data == nullptr) {
    cell.data = nullptr;
    cell.state = CellState::empty;
  }
  return cell;
}

// A text cell whose prefix passes its cell equals nothing: it gets no key.
bool damaged_text(uint8_t code, const CellView& cell) {
  if (!is_text_code(code)) return false;
  return cell.width < 2 || uint32_t{static_cast<uint16_t>(cell.data[0] | (cell.data[1] << 8))} + 2 > cell.width;
}

bool triple_init(UniqueKeyTriple* triple) {
  if (unique_set_init(&triple->stored, 128) && unique_set_init(&triple->removed, 64) &&
      unique_set_init(&triple->added, 64)) {
    return true;
  }
  unique_set_free(&triple->stored);
  unique_set_free(&triple->removed);
  unique_set_free(&triple->added);
  return false;
}

void triple_free(UniqueKeyTriple* triple) {
  unique_set_free(&triple->stored);
  unique_set_free(&triple->removed);
  unique_set_free(&triple->added);
}

}  // namespace

Status check_column_values_unique_pairwise(const TableContext& context, uint16_t table_id, uint16_t column,
                                           const PageSource* source) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (column >= table->column_count) return status_of(ErrorCode::internal_error);
  PageBuffer first;
  PageBuffer second;
  if (!first.ok() || !second.ok()) return status_of(ErrorCode::out_of_memory);
  const uint8_t code = table->columns[column].type;
  const bool exact = column_exact(table->columns[column]);
  RowWalkRules outer{FetchFailure::skip_page, false, source, 0};
  bool clash = false;
  Status status = walk_table_rows(context, *table, outer, first.data(), [&](const StoredRow& a) {
    CellView ca = present_cell(a.image, a.width, *table, &a.head->levels, &a.head->blob_bits, column);
    if (ca.data == nullptr) return false;
    RowWalkRules inner{FetchFailure::skip_page, false, source, a.row + 1};
    walk_table_rows(context, *table, inner, second.data(), [&](const StoredRow& b) {
      CellView cb = present_cell(b.image, b.width, *table, &b.head->levels, &b.head->blob_bits, column);
      clash = cb.data != nullptr && cells_equal_bounded(code, exact, ca.data, ca.width, cb.data, cb.width);
      return clash;
    });
    return clash;
  });
  if (!status.ok()) return status;
  return clash ? status_of(ErrorCode::already_exists) : status_ok();
}

Status check_column_values_unique(const TableContext& context, uint16_t table_id, uint16_t column,
                                  const PageSource* source) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (column >= table->column_count) return status_of(ErrorCode::internal_error);
  // One keyed pass gives the pairwise answers (keys are equal exactly when
  // cells_equal holds); a refused set falls back to the pairwise scan.
  const uint8_t code = table->columns[column].type;
  const bool exact = column_exact(table->columns[column]);
  PageBuffer buffer;
  UniqueKeySet set;
  uint8_t key_buffer[kUniqueKeyBufferBytes];
  if (!buffer.ok() || code == code_of(ColumnType::link) || !unique_set_init(&set, 256)) {
    return check_column_values_unique_pairwise(context, table_id, column, source);
  }
  int verdict = 1;
  RowWalkRules rules{FetchFailure::skip_page, false, source, 0};
  walk_table_rows(context, *table, rules, buffer.data(), [&](const StoredRow& row) {
    CellView cell = present_cell(row.image, row.width, *table, &row.head->levels, &row.head->blob_bits, column);
    if (cell.data == nullptr || damaged_text(code, cell)) return false;
    verdict = unique_set_insert(&set, make_unique_key(code, exact, cell.data, cell.width, key_buffer));
    return verdict != 1;
  });
  unique_set_free(&set);
  if (verdict == 0) return status_of(ErrorCode::already_exists);
  if (verdict < 0) return check_column_values_unique_pairwise(context, table_id, column, source);
  return status_ok();
}

int row_unique_key(const uint8_t* row, uint64_t row_length, const TableRecord& table, const TextLevelMap* levels,
                   const BlobLevelBits* blob_bits, uint64_t members, uint8_t* buffer, uint32_t capacity,
                   uint32_t* length) {
  uint8_t scratch[kUniqueKeyBufferBytes];
  uint32_t at = 0;
  for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
    if (((members >> c) & 1) == 0) continue;
    CellView cell = read_row_cell(row_length, row, table, levels, c, blob_bits);
    if (!cell.status.ok()) return -1;
    if (cell.state != CellState::value || cell.data == nullptr) return 0;
    if (at >= capacity) return -1;
    buffer[at++] = 0;
    const ColumnRecord& column = table.columns[c];
    UniqueKey key = make_unique_key(column.type, column_exact(column), cell.data, cell.width, scratch);
    if (key.length > capacity - at) return -1;
    if (key.length > 0) std::memcpy(buffer + at, key.data, key.length);
    at += key.length;
  }
  *length = at;
  return 1;
}

int group_key_from_values(const TableRecord& table, const PendingValues& pending, uint8_t* buffer, uint32_t capacity,
                          uint32_t* length) {
  uint8_t scratch[kUniqueKeyBufferBytes];
  uint32_t at = 0;
  const uint64_t members = table.unique_group;
  for (uint16_t c = 0; c < table.column_count && c < 64; ++c) {
    if (((members >> c) & 1) == 0) continue;
    if (!pending_given(pending, c)) return 0;
    if (at >= capacity) return -1;
    buffer[at++] = 0;
    const ColumnRecord& column = table.columns[c];
    UniqueKey key = make_unique_key(column.type, column_exact(column), pending.values[c], kGroupKeyBufferBytes,
                                    scratch);
    if (key.length > capacity - at) return -1;
    if (key.length > 0) std::memcpy(buffer + at, key.data, key.length);
    at += key.length;
  }
  *length = at;
  return 1;
}

Status check_group_values_unique(const TableContext& context, uint16_t table_id) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (table->unique_group == 0) return status_ok();
  PageBuffer buffer;
  MemSlice key = alloc_bytes(kGroupKeyBufferBytes);
  UniqueKeySet set;
  if (!buffer.ok() || key.data == nullptr || !unique_set_init(&set, 64)) {
    mem_free_slice(&key);
    return status_of(ErrorCode::out_of_memory);
  }
  auto* bytes = static_cast<uint8_t*>(key.data);
  Status answer = status_ok();
  RowWalkRules rules{FetchFailure::skip_page, true, nullptr, 0};
  Status walked = walk_table_rows(context, *table, rules, buffer.data(), [&](const StoredRow& row) {
    uint32_t length = 0;
    if (row_unique_key(row.image, row.width, *table, &row.head->levels, &row.head->blob_bits, table->unique_group,
                       bytes, kGroupKeyBufferBytes, &length) != 1) {
      return false;
    }
    const int inserted = unique_set_insert(&set, UniqueKey{bytes, length});
    if (inserted == 1) return false;
    answer = status_of(inserted == 0 ? ErrorCode::already_exists : ErrorCode::out_of_memory);
    return true;
  });
  unique_set_free(&set);
  mem_free_slice(&key);
  return walked.ok() ? answer : walked;
}

Status find_group_key_in_rows(const TableContext& context, uint16_t table_id, const uint8_t* key, uint32_t length,
                              uint64_t excluded) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (table->unique_group == 0 || length == 0) return status_ok();
  PageBuffer buffer;
  MemSlice scratch = alloc_bytes(kGroupKeyBufferBytes);
  if (!buffer.ok() || scratch.data == nullptr) {
    mem_free_slice(&scratch);
    return status_of(ErrorCode::out_of_memory);
  }
  auto* bytes = static_cast<uint8_t*>(scratch.data);
  Status answer = status_ok();
  PageIterator it;
  page_iter_init(&it, *context.holder, kPageKindData, table_id);
  uint32_t page = 0;
  while (answer.ok() && page_iter_next(&it, &page)) {
    const CatalogEntry* entry = cat_get(*context.holder, page);
    if (entry == nullptr || entry->rows == 0) continue;
    answer = read_table_page(*context.file, *context.holder, page, kPageBytes, buffer.data());
    if (!answer.ok()) break;
    DataPageHead head;
    read_data_page_head(buffer.span(), &head);
    const uint32_t width = walk_page_width(*table, head, true);
    if (width == 0) {
      answer = status_of(ErrorCode::corrupted);
      break;
    }
    for (uint32_t s = 0; s < head.rows; ++s) {
      if (!walk_slot_live(head, width, static_cast<uint16_t>(s), buffer.data())) continue;
      if (excluded != kNoExcludedRow) {
        PageRefLookup ref = rowmap_get_page_ref(*context.rowmap, page, static_cast<uint16_t>(s));
        if (ref.found && ref.row == excluded) continue;
      }
      uint32_t got = 0;
      if (row_unique_key(buffer.slot(s, width), width, *table, &head.levels, &head.blob_bits, table->unique_group,
                         bytes, kGroupKeyBufferBytes, &got) == 1 &&
          got == length && std::memcmp(bytes, key, length) == 0) {
        answer = status_of(ErrorCode::already_exists);
        break;
      }
    }
  }
  mem_free_slice(&scratch);
  return answer;
}

Status find_group_clash(const TableContext& context, uint16_t table_id, const PendingValues& pending,
                        uint64_t excluded) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  if (table->unique_group == 0) return status_ok();
  MemSlice key = alloc_bytes(kGroupKeyBufferBytes);
  if (key.data == nullptr) return status_of(ErrorCode::out_of_memory);
  uint32_t length = 0;
  Status answer = status_ok();
  if (group_key_from_values(*table, pending, static_cast<uint8_t*>(key.data), kGroupKeyBufferBytes, &length) == 1) {
    answer = find_group_key_in_rows(context, table_id, static_cast<uint8_t*>(key.data), length, excluded);
  }
  mem_free_slice(&key);
  return answer;
}

Status check_unique_on_update(const TableContext& context, uint16_t table_id, uint64_t row,
                              const PendingValues& pending) {
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  const ColumnLookup id = find_id_column(*table);
  const uint16_t considered = pending.count < table->column_count ? pending.count : table->column_count;
  bool any_unique = false;
  for (uint16_t c = 0; c < considered; ++c) any_unique |= column_unique(table->columns[c]);
  if (table->unique_group == 0 && !any_unique) return status_ok();

  PageBuffer buffer;
  if (!buffer.ok()) return status_of(ErrorCode::out_of_memory);
  const uint8_t* current = nullptr;
  DataPageHead head;
  uint32_t width = 0;
  const RowMapEntry* entry = rowmap_get(*context.rowmap, row);
  if (entry != nullptr && entry->page != kRowMapNoPage && entry->page != 0 &&
      read_table_page(*context.file, *context.holder, entry->page, kPageBytes, buffer.data()).ok()) {
    read_data_page_head(buffer.span(), &head);
    width = walk_page_width(*table, head, true);
    if (width == 0) return status_of(ErrorCode::corrupted);
    if (walk_slot_live(head, width, entry->slot, buffer.data())) current = buffer.slot(entry->slot, width);
  }

  for (uint16_t c = 0; c < considered; ++c) {
    const ColumnRecord& column = table->columns[c];
    if (!column_unique(column) || (id.found && id.index == c) || !pending_given(pending, c) ||
        !unique_checked_type(column.type)) {
      continue;
    }
    if (current != nullptr) {
      CellView cell = present_cell(current, width, *table, &head.levels, &head.blob_bits, c);
      if (cell.data != nullptr &&
          cells_equal(column.type, column_exact(column), pending.values[c], cell.data, cell.width)) {
        continue;
      }
    }
    Status status = find_duplicate_value(*context.file, *context.holder, *context.schema, *context.rowmap, table_id, c,
                                         pending.values[c], 0xFFFFFFFFu, row);
    if (!status.ok()) return status;
  }

  if (table->unique_group == 0) return status_ok();
  MemSlice keys = alloc_bytes(2 * uint64_t{kGroupKeyBufferBytes});
  if (keys.data == nullptr) return status_of(ErrorCode::out_of_memory);
  auto* fresh = static_cast<uint8_t*>(keys.data);
  uint8_t* old = fresh + kGroupKeyBufferBytes;
  uint32_t fresh_length = 0;
  uint32_t old_length = 0;
  Status answer = status_ok();
  if (group_key_from_values(*table, pending, fresh, kGroupKeyBufferBytes, &fresh_length) == 1) {
    const bool same = current != nullptr &&
                      row_unique_key(current, width, *table, &head.levels, &head.blob_bits, table->unique_group, old,
                                     kGroupKeyBufferBytes, &old_length) == 1 &&
                      old_length == fresh_length && std::memcmp(old, fresh, fresh_length) == 0;
    if (!same) answer = find_group_key_in_rows(context, table_id, fresh, fresh_length, row);
  }
  mem_free_slice(&keys);
  return answer;
}

// ---- The update state ---------------------------------------------------------------------

bool unique_state_contains(const UniqueKeyTriple& triple, UniqueKey key) {
  if (triple.added.count > 0 && unique_set_contains(&triple.added, key)) return true;
  if (triple.stored.count == 0 || !unique_set_contains(&triple.stored, key)) return false;
  return !unique_set_contains(&triple.removed, key);
}

void free_unique_update_state(UniqueUpdateState* state) {
  if (state->triples != nullptr) {
    for (uint16_t i = 0; i < state->tracked_count; ++i) triple_free(&state->triples[i]);
  }
  mem_free(state->triples);
  mem_free(state->tracked);
  if (state->group_tracked != 0) triple_free(&state->group);
  mem_free(state->old_key);
  mem_free(state->new_key);
  mem_free(state->saved_group_key);
  mem_free(state->new_group_key);
  *state = UniqueUpdateState{};
}

void build_unique_update_state(UniqueUpdateState* state, const TableContext& context, uint16_t table_id,
                               const uint16_t* columns, uint16_t count) {
  *state = UniqueUpdateState{};
  const TableRecord* table = schema_table_by_id(*context.schema, table_id);
  if (table == nullptr || columns == nullptr || count == 0) return;
  const ColumnLookup id = find_id_column(*table);
  uint16_t chosen[kUniqueStateMaxColumns];
  uint16_t chosen_count = 0;
  bool group = false;
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t c = columns[i];
    if (c >= table->column_count) continue;
    const ColumnRecord& column = table->columns[c];
    bool seen = false;
    for (uint16_t k = 0; k < chosen_count; ++k) seen |= chosen[k] == c;
    if (column_unique(column) && !(id.found && id.index == c) && unique_checked_type(column.type) &&
        chosen_count < kUniqueStateMaxColumns && !seen) {
      chosen[chosen_count++] = c;
    }
    if (table->unique_group != 0 && c < 64 && ((table->unique_group >> c) & 1) != 0) group = true;
  }
  if (chosen_count == 0 && !group) return;

  bool ok = true;
  if (chosen_count > 0) {
    state->tracked = alloc_u16_array(chosen_count);
    state->triples = static_cast<UniqueKeyTriple*>(mem_alloc(sizeof(UniqueKeyTriple) * chosen_count));
    ok = state->tracked != nullptr && state->triples != nullptr;
    if (ok) {
      for (uint16_t k = 0; k < chosen_count; ++k) {
        new (&state->triples[k]) UniqueKeyTriple{};
        state->tracked[k] = chosen[k];
      }
      for (uint16_t k = 0; k < chosen_count && ok; ++k) {
        ok = triple_init(&state->triples[k]);
        if (ok) state->tracked_count = static_cast<uint16_t>(k + 1);
      }
    }
  }
  if (ok && group) {
    ok = triple_init(&state->group);
    if (ok) state->group_tracked = 1;
  }
  if (ok) {
    state->old_key = static_cast<uint8_t*>(mem_alloc(kUniqueKeyBufferBytes));
    state->new_key = static_cast<uint8_t*>(mem_alloc(kUniqueKeyBufferBytes));
    state->saved_group_key = static_cast<uint8_t*>(mem_alloc(kGroupKeyBufferBytes));
    state->new_group_key = static_cast<uint8_t*>(mem_alloc(kGroupKeyBufferBytes));
    ok = state->old_key != nullptr && state->new_key != nullptr && state->saved_group_key != nullptr &&
         state->new_group_key != nullptr;
  }
  PageBuffer buffer;
  if (!ok || !buffer.ok()) {
    free_unique_update_state(state);
    return;
  }
  RowWalkRules rules{FetchFailure::skip_page, true, nullptr, 0};
  Status walked = walk_table_rows(context, *table, rules, buffer.data(), [&](const StoredRow& row) {
    for (uint16_t k = 0; k < state->tracked_count; ++k) {
      const ColumnRecord& column = table->columns[state->tracked[k]];
      CellView cell = present_cell(row.image, row.width, *table, &row.head->levels, &row.head->blob_bits,
                                   state->tracked[k]);
      if (cell.data == nullptr) continue;
      UniqueKey key = make_unique_key(column.type, column_exact(column), cell.data, cell.width, state->old_key);
      if (unique_set_insert(&state->triples[k].stored, key) < 0) {
        ok = false;
        return true;
      }
    }
    uint32_t length = 0;
    if (state->group_tracked != 0 &&
        row_unique_key(row.image, row.width, *table, &row.head->levels, &row.head->blob_bits, table->unique_group,
                       state->new_group_key, kGroupKeyBufferBytes, &length) == 1 &&
        unique_set_insert(&state->group.stored, UniqueKey{state->new_group_key, length}) < 0) {
      ok = false;
      return true;
    }
    return false;
  });
  if (!walked.ok() || !ok) {
    free_unique_update_state(state);
    return;
  }
  state->table_id = table_id;
  state->active = 1;
}

Status unique_state_check_row(UniqueUpdateState* state, const Schema& schema, const uint8_t* current,
                              uint64_t current_length, const TextLevelMap* levels, const BlobLevelBits* blob_bits,
                              const PendingValues& pending) {
  const TableRecord* table = schema_table_by_id(schema, state->table_id);
  if (table == nullptr) return status_of(ErrorCode::table_not_found);
  // The keys one tracked column records for this row: none when the column
  // is passed over or the new value equals the current one.
  struct ColumnKeys {
    bool fresh = false;
    bool old = false;
    UniqueKey fresh_key;
    UniqueKey old_key;
  };
  auto keys_of = [&](uint16_t k) {
    ColumnKeys keys;
    const uint16_t c = state->tracked[k];
    if (c >= pending.count || c >= table->column_count) return keys;
    const ColumnRecord& column = table->columns[c];
    const bool exact = column_exact(column);
    CellView cell;
    if (current != nullptr) cell = present_cell(current, current_length, *table, levels, blob_bits, c);
    const bool given = pending_given(pending, c);
    if (given && cell.data != nullptr && cells_equal(column.type, exact, pending.values[c], cell.data, cell.width)) {
      return keys;
    }
    if (given) {
      keys.fresh = true;
      keys.fresh_key = make_unique_key(column.type, exact, pending.values[c], 0xFFFFFFFFu, state->new_key);
    }
    if (cell.data != nullptr) {
      keys.old = true;
      keys.old_key = make_unique_key(column.type, exact, cell.data, cell.width, state->old_key);
    }
    return keys;
  };
  // First every verdict and every reservation, so that a clash or a refusal
  // leaves the state as it was; then the keys are recorded, which can no
  // longer be refused.
  for (uint16_t k = 0; k < state->tracked_count; ++k) {
    ColumnKeys keys = keys_of(k);
    UniqueKeyTriple& triple = state->triples[k];
    if (keys.fresh && unique_state_contains(triple, keys.fresh_key)) return status_of(ErrorCode::already_exists);
    if ((keys.fresh && !unique_set_reserve(&triple.added, 1, keys.fresh_key.length)) ||
        (keys.old && !unique_set_reserve(&triple.removed, 1, keys.old_key.length))) {
      return status_of(ErrorCode::out_of_memory);
    }
  }
  bool group_fresh = false;
  bool group_old = false;
  uint32_t fresh_length = 0;
  uint32_t old_length = 0;
  if (state->group_tracked != 0) {
    group_fresh = group_key_from_values(*table, pending, state->new_group_key, kGroupKeyBufferBytes, &fresh_length) ==
                  1;
    group_old = current != nullptr &&
                row_unique_key(current, current_length, *table, levels, blob_bits, table->unique_group,
                               state->saved_group_key, kGroupKeyBufferBytes, &old_length) == 1;
    if (group_fresh && group_old && fresh_length == old_length &&
        std::memcmp(state->new_group_key, state->saved_group_key, fresh_length) == 0) {
      group_fresh = group_old = false;
    }
    if (group_fresh && unique_state_contains(state->group, UniqueKey{state->new_group_key, fresh_length})) {
      return status_of(ErrorCode::already_exists);
    }
    if ((group_fresh && !unique_set_reserve(&state->group.added, 1, fresh_length)) ||
        (group_old && !unique_set_reserve(&state->group.removed, 1, old_length))) {
      return status_of(ErrorCode::out_of_memory);
    }
  }
  for (uint16_t k = 0; k < state->tracked_count; ++k) {
    ColumnKeys keys = keys_of(k);
    if (keys.fresh && unique_set_insert(&state->triples[k].added, keys.fresh_key) < 0) {
      table_invariant_failed("a call that cannot fail here failed");
    }
    if (keys.old && unique_set_insert(&state->triples[k].removed, keys.old_key) < 0) {
      table_invariant_failed("a call that cannot fail here failed");
    }
  }
  if (group_fresh && unique_set_insert(&state->group.added, UniqueKey{state->new_group_key, fresh_length}) < 0) {
    table_invariant_failed("a call that cannot fail here failed");
  }
  if (group_old && unique_set_insert(&state->group.removed, UniqueKey{state->saved_group_key, old_length}) < 0) {
    table_invariant_failed("a call that cannot fail here failed");
  }
  return status_ok();
}

}  // namespace zeq
