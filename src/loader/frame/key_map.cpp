#include "loader/frame/key_map.h"

#include <cstring>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/database.h"
#include "rows/cell_reads.h"
#include "systables/system_cells.h"
#include "table/unique_keys.h"

namespace zeq {
namespace {

constexpr uint64_t kMinSlots = 64;

uint64_t fnv1a(const uint8_t* key, uint32_t length) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < length; ++i) {
    h ^= key[i];
    h *= 0x100000001b3ull;
  }
  return h == 0 ? 1 : h;
}

KeySlot* alloc_slots(uint64_t count) {
  void* block = mem_alloc(count * sizeof(KeySlot));
  if (block != nullptr) std::memset(block, 0, count * sizeof(KeySlot));
  return static_cast<KeySlot*>(block);
}

}  // namespace

Status keymap_init(KeyMap& map, uint64_t expected) {
  keymap_free(map);
  uint64_t count = kMinSlots;
  while (count < kKeyMapMaxSlots && count < expected * 2) count *= 2;
  map.slots = alloc_slots(count);
  if (map.slots == nullptr) return status_of(ErrorCode::out_of_memory);
  map.slot_count = count;
  return status_ok();
}

bool keymap_grow(KeyMap& map) {
  if (map.slot_count >= kKeyMapMaxSlots) return false;
  const uint64_t count = map.slot_count * 2;
  KeySlot* slots = alloc_slots(count);
  if (slots == nullptr) return false;
  for (uint64_t i = 0; i < map.slot_count; ++i) {
    const KeySlot& old = map.slots[i];
    if (old.hash == 0) continue;
    uint64_t at = old.hash & (count - 1);
    while (slots[at].hash != 0) at = (at + 1) & (count - 1);
    slots[at] = old;
  }
  mem_free(map.slots);
  map.slots = slots;
  map.slot_count = count;
  return true;
}

Status keymap_put(KeyMap& map, const uint8_t* key, uint32_t length, uint64_t value) {
  if (map.slots == nullptr) {
    Status s = keymap_init(map, 0);
    if (!s.ok()) return s;
  }
  if (uint64_t{map.entry_count} * 4 + 4 >= map.slot_count * 3 && !keymap_grow(map)) {
    return status_of(ErrorCode::out_of_memory);
  }
  if (uint64_t{map.arena_used} + length > UINT32_MAX) return status_of(ErrorCode::out_of_memory);
  if (uint64_t{map.arena_used} + length > map.arena_capacity) {
    uint64_t capacity = map.arena_capacity == 0 ? 4096 : map.arena_capacity;
    while (capacity < uint64_t{map.arena_used} + length) capacity *= 2;
    void* grown = mem_realloc(map.arena, capacity);
    if (grown == nullptr) return status_of(ErrorCode::out_of_memory);
    map.arena = static_cast<uint8_t*>(grown);
    map.arena_capacity = capacity;
  }
  const uint64_t hash = fnv1a(key, length);
  if (length > 0) std::memcpy(map.arena + map.arena_used, key, length);
  uint64_t at = hash & (map.slot_count - 1);
  for (;; at = (at + 1) & (map.slot_count - 1)) {
    KeySlot& slot = map.slots[at];
    if (slot.hash == 0) {
      slot = KeySlot{hash, value, map.arena_used, length};
      map.arena_used += length;
      ++map.entry_count;
      return status_ok();
    }
    if (slot.hash == hash && slot.key_length == length &&
        (length == 0 || std::memcmp(map.arena + slot.key_offset, key, length) == 0)) {
      return status_ok();
    }
  }
}

bool keymap_find(const KeyMap& map, const uint8_t* key, uint32_t length, uint64_t* value) {
  if (map.slots == nullptr) return false;
  const uint64_t hash = fnv1a(key, length);
  for (uint64_t at = hash & (map.slot_count - 1);; at = (at + 1) & (map.slot_count - 1)) {
    const KeySlot& slot = map.slots[at];
    if (slot.hash == 0) return false;
    if (slot.hash == hash && slot.key_length == length &&
        (length == 0 || std::memcmp(map.arena + slot.key_offset, key, length) == 0)) {
      if (value != nullptr) *value = slot.value;
      return true;
    }
  }
}

void keymap_free(KeyMap& map) {
  mem_free(map.slots);
  mem_free(map.arena);
  map = KeyMap{};
}

bool number_key_bytes(Decimal64 value, uint8_t out[kImportNumberKeyBytes]) {
  std::memset(out, 0, kImportNumberKeyBytes);
  if (!decimal64_is_finite(value)) return false;
  uint64_t coefficient = decimal64_coefficient(value);
  if (coefficient == 0) return true;
  int32_t exponent = decimal64_biased_exponent(value) - kDecimal64Bias;
  while (coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  const uint32_t e = static_cast<uint32_t>(exponent);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(e >> (8 * i));
  for (int i = 0; i < 7; ++i) out[4 + i] = static_cast<uint8_t>(coefficient >> (8 * i));
  out[12] = static_cast<uint8_t>(decimal64_sign(value));
  return true;
}

uint32_t text_key_bytes(const char* text, uint32_t length, uint8_t out[kTextKeyBytes]) {
  if (text == nullptr || length == 0) return 0;
  const int32_t n = fold_text(reinterpret_cast<const uint8_t*>(text), length, out, kTextKeyBytes);
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

void date_key_bytes(int32_t day, uint8_t out[4]) {
  const uint32_t d = static_cast<uint32_t>(day);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(d >> (8 * i));
}

Status keymap_build(DatabaseHandle& h, const char* table, const char* key_column, KeyMatch& match) {
  match.key_column = -1;
  if (key_column == nullptr || key_column[0] == 0 || table == nullptr) return status_of(ErrorCode::invalid_argument);
  const TableRecord* record = table_named(h.database.schema, table);
  if (record == nullptr) return status_of(ErrorCode::table_not_found);
  int32_t column = -1;
  for (uint16_t c = 0; c < record->column_count; ++c) {
    if (name_equal(record->columns[c].name, key_column)) {
      column = c;
      break;
    }
  }
  if (column < 0) return status_of(ErrorCode::column_not_found);
  const uint8_t type = record->columns[column].type;
  if (!(type == 1 || (type >= 4 && type <= 7) || type == 8)) return status_of(ErrorCode::type_mismatch);

  // Every row number the map has handed out, deleted ones included: rows
  // after a deletion lie past the live-row count.
  Outcome<TableRowMap*> rowmap = database_rowmap(h.database, record->id);
  if (!rowmap.status.ok()) return rowmap.status;
  const uint64_t rows = rowmap_entry_count(*rowmap.value);
  Status s = keymap_init(match.map, rows == 0 ? 64 : rows);
  if (!s.ok()) return s;
  char name[kFixedNameBytes + 1] = {};
  uint16_t name_length = 0;
  fixed_name_len(record->name, &name_length);
  std::memcpy(name, record->name, name_length);
  char text[1040];
  uint8_t key[kTextKeyBytes];
  for (uint64_t r = 0; r < rows; ++r) {
    s = read_row_impl(h, name, r);
    if (s.code == ErrorCode::not_found) continue;
    if (!s.ok()) {
      keymap_free(match.map);
      return s;
    }
    int32_t state = 0;
    uint32_t length = 0;
    if (type == 8) {
      int32_t day = 0;
      if (!get_date_impl(h, column, &day, &state).ok() || state != 0) continue;
      date_key_bytes(day, key);
      length = 4;
    } else if (type == 1) {
      uint64_t bits = 0;
      if (!get_number_bid_impl(h, column, &bits, &state).ok() || state != 0) continue;
      if (!number_key_bytes(bits, key)) continue;
      length = kImportNumberKeyBytes;
    } else {
      Outcome<uint32_t> got = get_text_impl(h, column, text, sizeof text, &state);
      if (!got.status.ok() || state != 0) continue;
      length = text_key_bytes(text, got.value, key);
      if (length == 0) continue;
    }
    s = keymap_put(match.map, key, length, r);
    if (!s.ok()) {
      keymap_free(match.map);
      return s;
    }
  }
  match.key_column = column;
  match.key_type = type;
  return status_ok();
}

Status keymap_add_row(KeyMatch& match, const uint8_t* key, uint32_t length, uint64_t row) {
  if (length == 0) return status_ok();
  return keymap_put(match.map, key, length, row);
}

Outcome<RowMatch> match_row_by_id(DatabaseHandle& h, const char* table, int32_t policy, bool key_present, uint64_t id) {
  RowMatch match;
  if (!key_present) return {status_ok(), match};
  const int64_t row = find_row_by_id_impl(h, table, id, true);
  if (row == -static_cast<int64_t>(ErrorCode::not_found)) return {status_ok(), match};
  if (row < 0) return {status_of(static_cast<ErrorCode>(-row)), match};
  match.row = row;
  match.decision = policy == static_cast<int32_t>(ConflictPolicy::skip_id) ? MatchDecision::skip
                                                                           : MatchDecision::update;
  return {status_ok(), match};
}

}  // namespace zeq
