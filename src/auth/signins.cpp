#include "auth/signins.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "auth/row_edit.h"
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

bool row_present(const RegistryTable& table, uint64_t row) {
  if (row >= registry_row_count(table)) return false;
  const RowMapEntry* entry = rowmap_get(*table.rowmap, row);
  return entry != nullptr && entry->page != kRowMapNoPage;
}

// A row read and rewritten after `edit` changed its cells.
template <typename Edit>
Status edit_signin_row(Database& database, uint64_t signin_id, Edit edit) {
  const RegistryTable signins = registry_table(database, "_signins");
  if (!signins.status.ok()) return signins.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemRow row = read_grant_row(signins, signin_id, page.data());
  if (!row.status.ok()) return row.status;
  const TableRecord* record = signins.record();
  if (record == nullptr) return status_of(ErrorCode::table_not_found);
  RowEdit changed;
  load_row_texts(changed, row, *record);
  edit(row, *record, changed);
  return registry_update(signins, signin_id, changed);
}

Status end_signin(Database& database, uint64_t signin_id, const char* reason) {
  return edit_signin_row(database, signin_id, [&](const SystemRow&, const TableRecord&, RowEdit& edit) {
    edit_set_bool(edit, kRevoked, true);
    edit_set_text_cut(edit, kWhyRevoked, reason);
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
// that cannot be made leaves them for a later add; a deletion that fails
// fails the add, which is then undone whole.
Status delete_stale_signins(const RegistryTable& signins, uint8_t* page, int64_t now) {
  const TableRecord* record = signins.record();
  if (record == nullptr) return status_ok();
  RowArray stale;
  const uint64_t n = registry_row_count(signins);
  for (uint64_t r = 0; r < n && stale.count < kStaleSigninsPerAdd; ++r) {
    const SystemRow row = read_grant_row(signins, r, page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return status_ok();
    if (!signin_due_for_deletion(now, read_bool_cell(row, *record, kRevoked), read_time_cell(row, *record, kUsed),
                                 read_time_cell(row, *record, kExpires))) {
      continue;
    }
    if (!stale.push(r)) return status_ok();
  }
  for (uint64_t i = 0; i < stale.count; ++i) {
    Status s = remove_link_pairs_from(signins, kUser, stale.rows[i]);
    if (s.ok()) s = registry_delete(signins, stale.rows[i]);
    if (!s.ok()) return s;
  }
  return status_ok();
}

// Ends the user's live sign-ins from the same client, then of the others
// those unused longest until 19 are left for the new one to make 20.
Status end_competing_signins(Database& database, const RegistryTable& signins, uint8_t* page, uint64_t user_id,
                             std::string_view client_id, int64_t now) {
  const TableRecord* record = signins.record();
  if (record == nullptr) return status_of(ErrorCode::table_not_found);
  uint16_t junction = 0;
  for (uint16_t t = 0; t < database.schema.table_count; ++t) {
    const TableRecord& j = database.schema.tables[t];
    if (j.kind == kTableKindJunction && j.junction_owner == signins.id && j.junction_column == kUser) junction = j.id;
  }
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
    const SystemRow row = read_grant_row(signins, mine.rows[i], page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) {
      result = row.status;
      break;
    }
    if (!signin_live(now, read_bool_cell(row, *record, kRevoked), read_time_cell(row, *record, kExpires))) continue;
    char client[kLongText + 1];
    read_text_cell(row, *record, kClientId, sizeof client, client);
    if (ascii_fold_equal(client, std::strlen(client), client_id.data(), client_id.size())) {
      if (same_count < kSameClientSigninsPerAdd) same[same_count++] = mine.rows[i];
    } else if (other_count < kOtherSigninsPerAdd) {
      others[other_count++] = SigninUse{mine.rows[i], read_time_cell(row, *record, kUsed)};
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

Outcome<uint64_t> add_signin(Database& database, const SigninRequest& request) {
  const RegistryTable signins = registry_table(database, "_signins");
  if (!signins.status.ok()) return {signins.status, 0};
  const RegistryTable users = registry_table(database, "_users");
  if (!users.status.ok()) return {users.status, 0};
  const size_t client_length = request.client_id == nullptr ? 0 : strnlen(request.client_id, kLongText + 1);
  const size_t resource_length = request.resource == nullptr ? 0 : strnlen(request.resource, kLongText + 1);
  if (client_length == 0 || client_length > kLongText || resource_length > kLongText || !hash_ok(request.token_hash)) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  if (!row_present(users, request.user_id)) return {status_of(ErrorCode::not_found), 0};
  // The row is built first, so that nothing is ended for an add that cannot be made.
  RowEdit edit;
  if (!edit_set_long_text(edit, kClientId, request.client_id) ||
      !edit_set_long_text(edit, kResource, request.resource)) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  const int64_t now = registry_now();
  edit_set_text_cut(edit, kClientName, request.client_name);
  edit_set_text_cut(edit, kScope, request.scope);
  edit_set_text_cut(edit, kTokenHash, request.token_hash);
  edit_set_now(edit, kCreated);
  edit_set_time(edit, kUsed, now);
  edit_set_time(edit, kExpires, request.expires_at);
  edit_set_bool(edit, kRevoked, false);
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};

  Status s = delete_stale_signins(signins, page.data(), now);
  if (s.ok()) {
    s = end_competing_signins(database, signins, page.data(), request.user_id, {request.client_id, client_length}, now);
  }
  if (!s.ok()) return {s, 0};
  const Outcome<uint64_t> added = registry_append(signins, edit);
  if (!added.status.ok()) return added;
  const Status pair = add_link_pair(signins, kUser, added.value, request.user_id, "_users", 1);
  if (!pair.ok()) return {pair, 0};
  return added;
}

Status rotate_signin(Database& database, uint64_t signin_id, const char* token_hash, int64_t expires_at) {
  if (!hash_ok(token_hash)) return status_of(ErrorCode::invalid_argument);
  const int64_t now = registry_now();
  return edit_signin_row(database, signin_id, [&](const SystemRow& row, const TableRecord& record, RowEdit& edit) {
    char current[kShortText + 1];
    read_text_cell(row, record, kTokenHash, sizeof current, current);
    edit_set_text(edit, kPreviousHash, current, static_cast<uint32_t>(std::strlen(current)));
    edit_set_text_cut(edit, kTokenHash, token_hash);
    edit_set_time(edit, kUsed, now);
    edit_set_time(edit, kExpires, expires_at);
  });
}

Status revoke_signin(Database& database, uint64_t signin_id, const char* reason) {
  return end_signin(database, signin_id, reason);
}

}  // namespace zeq
