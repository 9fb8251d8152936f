#include "auth/signins.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "auth/registry_cells.h"
#include "auth/signin_rules.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"

namespace zeq {

namespace {

enum Column : uint16_t {
  kUser = 0,
  kClientId = 1,
  kClientName = 2,
  kScope = 3,
  kResource = 4,
  kTokenHash = 5,
  kPreviousHash = 6,
  kCreated = 7,
  kUsed = 8,
  kExpires = 9,
  kRevoked = 10,
  kWhyRevoked = 11,
};

constexpr uint32_t kLongText = 1024;
constexpr uint32_t kShortText = 128;

bool hash_ok(const char* hash) {
  const size_t length = hash == nullptr ? 0 : strnlen(hash, kShortText + 1);
  return length >= 1 && length <= kShortText;
}

Status put128(uint8_t (&cell)[kText128Cell], const char* text) {
  const std::string_view view = text == nullptr ? std::string_view() : std::string_view(text, strnlen(text, 4096));
  const size_t kept = cut_on_character(view, kShortText);
  return put_text128_cell(sizeof cell, cell, reinterpret_cast<const uint8_t*>(view.data()),
                          static_cast<uint32_t>(kept));
}

Status put1024(uint8_t (&cell)[kText1024Cell], const char* text) {
  const size_t length = text == nullptr ? 0 : strnlen(text, kLongText + 1);
  return put_text1024_cell(sizeof cell, cell, reinterpret_cast<const uint8_t*>(text == nullptr ? "" : text),
                           static_cast<uint32_t>(length));
}

// A row read and rewritten after `edit` changed its cells.
template <typename Edit>
Status edit_signin_row(Database& database, uint64_t signin_id, Edit edit) {
  const RegistryTable signins = open_registry_table(database, "_signins");
  if (!signins.status.ok()) return signins.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const RegistryRow row = read_registry_row(database, signins, signin_id, page.data());
  if (!row.status.ok()) return row.status;
  RegistryCells cells = cells_of_row(row);
  const Status edited = edit(row, cells);
  if (!edited.ok()) return edited;
  return registry_update(database, signins, signin_id, cells);
}

Status end_signin(Database& database, uint64_t signin_id, const char* reason) {
  uint8_t reason_cell[kText128Cell];
  const Status put = put128(reason_cell, reason);
  if (!put.ok()) return put;
  return edit_signin_row(database, signin_id, [&](const RegistryRow&, RegistryCells& cells) {
    cells.set(kRevoked, flag_cell(true));
    cells.set(kWhyRevoked, reason_cell);
    return status_ok();
  });
}

struct RowArray {
  uint64_t* rows = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  ~RowArray() { mem_free(rows); }
  bool push(uint64_t row) {
    if (count == capacity) {
      const uint64_t grown = capacity == 0 ? 16 : capacity * 2;
      auto* bigger = static_cast<uint64_t*>(mem_realloc(rows, grown * sizeof(uint64_t)));
      if (bigger == nullptr) return false;
      rows = bigger;
      capacity = grown;
    }
    rows[count++] = row;
    return true;
  }
};

// Deletes the rows over for 30 days or more, at most 256 an add. A scan
// that cannot be made leaves them for a later add.
Status delete_stale_signins(Database& database, const RegistryTable& signins, uint8_t* page, int64_t now) {
  RowArray stale;
  const uint64_t n = rowmap_entry_count(*signins.rowmap);
  for (uint64_t r = 0; r < n && stale.count < kStaleSigninsPerAdd; ++r) {
    const RegistryRow row = read_registry_row(database, signins, r, page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return status_ok();
    if (!signin_due_for_deletion(now, registry_flag(row, kRevoked), registry_seconds(row, kUsed),
                                 registry_seconds(row, kExpires))) {
      continue;
    }
    if (!stale.push(r)) return status_ok();
  }
  for (uint64_t i = 0; i < stale.count; ++i) {
    const Status s = registry_delete_row(database, signins, kUser, stale.rows[i]);
    if (!s.ok()) return s;
  }
  return status_ok();
}

// Ends the user's live sign-ins from the same client, then of the others
// those unused longest until 19 are left for the new one to make 20.
Status end_competing_signins(Database& database, const RegistryTable& signins, uint8_t* page, uint64_t user_id,
                             std::string_view client_id, int64_t now) {
  const uint16_t junction = registry_junction(database.schema, signins.id, kUser);
  if (junction == 0) return status_ok();
  TargetList mine = junction_collect_targets(database.file, database.catalog, junction, user_id, 0, nullptr);
  if (!mine.status.ok()) return mine.status;
  std::sort(mine.rows, mine.rows + mine.count);
  uint64_t same[kSameClientSigninsPerAdd];
  uint32_t same_count = 0;
  SigninUse others[kOtherSigninsPerAdd];
  uint32_t other_count = 0;
  Status result;
  for (uint32_t i = 0; i < mine.count; ++i) {
    const RegistryRow row = read_registry_row(database, signins, mine.rows[i], page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) {
      result = row.status;
      break;
    }
    if (!signin_live(now, registry_flag(row, kRevoked), registry_seconds(row, kExpires))) continue;
    const std::string_view client = registry_text(row, kClientId, kLongText);
    if (ascii_fold_equal(client.data(), client.size(), client_id.data(), client_id.size())) {
      if (same_count < kSameClientSigninsPerAdd) same[same_count++] = mine.rows[i];
    } else if (other_count < kOtherSigninsPerAdd) {
      others[other_count++] = SigninUse{mine.rows[i], registry_seconds(row, kUsed)};
    }
  }
  target_list_free(&mine);
  if (!result.ok()) return result;
  for (uint32_t i = 0; i < same_count; ++i) {
    const Status s = end_signin(database, same[i], kSameClientReason);
    if (!s.ok()) return s;
  }
  uint64_t ended[kOtherSigninsPerAdd];
  const size_t count = pick_signins_to_end({others, other_count}, kLiveSigninsPerUser - 1, ended);
  for (size_t i = 0; i < count; ++i) {
    const Status s = end_signin(database, ended[i], kTooManyReason);
    if (!s.ok()) return s;
  }
  return status_ok();
}

}  // namespace

Outcome<uint64_t> add_signin(Database& database, const SigninRequest& request, int64_t now) {
  const RegistryTable signins = open_registry_table(database, "_signins");
  if (!signins.status.ok()) return {signins.status, 0};
  const RegistryTable users = open_registry_table(database, "_users");
  if (!users.status.ok()) return {users.status, 0};
  const size_t client_length = request.client_id == nullptr ? 0 : strnlen(request.client_id, kLongText + 1);
  const size_t resource_length = request.resource == nullptr ? 0 : strnlen(request.resource, kLongText + 1);
  if (client_length == 0 || client_length > kLongText || resource_length > kLongText ||
      !hash_ok(request.token_hash)) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  if (!registry_row_present(users, request.user_id)) return {status_of(ErrorCode::not_found), 0};
  // The cells first, so that nothing is ended for an add that cannot be made.
  uint8_t client_cell[kText1024Cell];
  uint8_t resource_cell[kText1024Cell];
  uint8_t name_cell[kText128Cell];
  uint8_t scope_cell[kText128Cell];
  uint8_t hash_cell[kText128Cell];
  uint8_t created[kDatetimeCell];
  uint8_t used[kDatetimeCell];
  uint8_t expires[kDatetimeCell];
  Status put = put1024(client_cell, request.client_id);
  if (put.ok()) put = put1024(resource_cell, request.resource);
  if (put.ok()) put = put128(name_cell, request.client_name);
  if (put.ok()) put = put128(scope_cell, request.scope);
  if (put.ok()) put = put128(hash_cell, request.token_hash);
  if (!put.ok()) return {put, 0};
  datetime_cell(datetime_from_seconds(now), created);
  datetime_cell(datetime_from_seconds(now), used);
  datetime_cell(datetime_from_seconds(request.expires_at), expires);
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};

  Status s = delete_stale_signins(database, signins, page.data(), now);
  if (s.ok()) {
    s = end_competing_signins(database, signins, page.data(), request.user_id, {request.client_id, client_length},
                              now);
  }
  if (!s.ok()) return {s, 0};

  RegistryCells cells;
  cells.set(kClientId, client_cell);
  cells.set(kClientName, name_cell);
  cells.set(kScope, scope_cell);
  cells.set(kResource, resource_cell);
  cells.set(kTokenHash, hash_cell);
  cells.set(kCreated, created);
  cells.set(kUsed, used);
  cells.set(kExpires, expires);
  cells.set(kRevoked, flag_cell(false));
  const Outcome<uint64_t> added = registry_append(database, signins, cells);
  if (!added.status.ok()) return added;
  const Status pair = registry_link(database, signins.id, kUser, added.value, request.user_id, 1);
  if (!pair.ok()) return {pair, 0};
  return added;
}

Status rotate_signin(Database& database, uint64_t signin_id, const char* token_hash, int64_t expires_at, int64_t now) {
  if (!hash_ok(token_hash)) return status_of(ErrorCode::invalid_argument);
  uint8_t previous_cell[kText128Cell];
  uint8_t hash_cell[kText128Cell];
  uint8_t used[kDatetimeCell];
  uint8_t expires[kDatetimeCell];
  const Status put = put128(hash_cell, token_hash);
  if (!put.ok()) return put;
  datetime_cell(datetime_from_seconds(now), used);
  datetime_cell(datetime_from_seconds(expires_at), expires);
  return edit_signin_row(database, signin_id, [&](const RegistryRow& row, RegistryCells& cells) {
    const std::string_view current = registry_text(row, kTokenHash, kShortText);
    const Status copied = put_text128_cell(sizeof previous_cell, previous_cell,
                                           reinterpret_cast<const uint8_t*>(current.data()),
                                           static_cast<uint32_t>(current.size()));
    if (!copied.ok()) return copied;
    cells.set(kPreviousHash, previous_cell);
    cells.set(kTokenHash, hash_cell);
    cells.set(kUsed, used);
    cells.set(kExpires, expires);
    return status_ok();
  });
}

Status revoke_signin(Database& database, uint64_t signin_id, const char* reason) {
  return end_signin(database, signin_id, reason);
}

}  // namespace zeq
