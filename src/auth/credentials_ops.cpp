#include "auth/credentials_ops.h"

#include <cstring>
#include <string_view>

#include "auth/row_edit.h"
#include "core/text_fold.h"
#include "schema/column_types.h"
#include "table/page_buffer.h"

namespace zeq {

namespace {

enum Column : uint16_t { kUser = 0, kMethod = 1, kMaterial = 2, kLabel = 3, kDisabled = 4, kCreated = 5 };

constexpr const char* kMethods[kCredentialMethodCount] = {"api_key", "ed25519", "oauth", "password",
                                                          "es256",   "passkey", "invite"};

bool row_present(const RegistryTable& table, uint64_t row) {
  if (row >= registry_row_count(table)) return false;
  const RowMapEntry* entry = rowmap_get(*table.rowmap, row);
  return entry != nullptr && entry->page != kRowMapNoPage;
}

// Whether a row other than `except` holds the method and the bytes.
Outcome<bool> material_held(const RegistryTable& table, std::string_view method, std::string_view material,
                            uint64_t except, uint8_t* page) {
  const TableRecord* record = table.record();
  if (record == nullptr) return {status_of(ErrorCode::table_not_found), false};
  const uint64_t n = registry_row_count(table);
  for (uint64_t r = 0; r < n; ++r) {
    if (r == except) continue;
    const SystemRow row = read_grant_row(table, r, page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return {row.status, false};
    char stored[33];
    read_text_cell(row, *record, kMethod, sizeof stored, stored);
    if (!ascii_fold_equal(stored, std::strlen(stored), method.data(), method.size())) continue;
    const TextField bytes = read_blob_cell(row, *record, kMaterial);
    if (bytes.usable && std::string_view(reinterpret_cast<const char*>(bytes.data), bytes.length) == material) {
      return {status_ok(), true};
    }
  }
  return {status_ok(), false};
}

bool material_ok(const uint8_t* material, int32_t length) {
  return material != nullptr && length >= 1 && length <= kMaterialMaxBytes;
}

}  // namespace

const char* credential_method_name(uint32_t code) { return code < kCredentialMethodCount ? kMethods[code] : nullptr; }

Outcome<uint64_t> add_credential(Database& database, uint64_t user_id, const char* method, const uint8_t* material,
                                 int32_t length, const char* label) {
  const RegistryTable credentials = registry_table(database, "_credentials");
  if (!credentials.status.ok()) return {credentials.status, 0};
  const RegistryTable users = registry_table(database, "_users");
  if (!users.status.ok()) return {users.status, 0};
  const size_t method_length = method == nullptr ? 0 : strnlen(method, 33);
  const size_t label_length = label == nullptr ? 0 : strnlen(label, 129);
  if (!material_ok(material, length) || method_length == 0 || method_length > 32 || label_length > 128) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  if (!row_present(users, user_id)) return {status_of(ErrorCode::not_found), 0};
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  const std::string_view bytes(reinterpret_cast<const char*>(material), static_cast<size_t>(length));
  const Outcome<bool> held = material_held(credentials, {method, method_length}, bytes, UINT64_MAX, page.data());
  if (!held.status.ok()) return {held.status, 0};
  if (held.value) return {status_of(ErrorCode::already_exists), 0};

  // The scan is done with the page: it holds the material cell now.
  uint8_t* material_cell = page.data();
  const Status put = put_sized_cell(kBlobCellWidth, material_cell, material, static_cast<uint32_t>(length),
                                    kBlobCellWidth);
  if (!put.ok()) return {put, 0};
  RowEdit edit;
  edit_set_short_text(edit, kMethod, method, static_cast<uint32_t>(method_length));
  edit_set_cell(edit, kMaterial, material_cell);
  if (label_length != 0) edit_set_text(edit, kLabel, label, static_cast<uint32_t>(label_length));
  edit_set_bool(edit, kDisabled, false);
  edit_set_now(edit, kCreated);
  const Outcome<uint64_t> added = registry_append(credentials, edit);
  if (!added.status.ok()) return added;
  const Status pair = add_link_pair(credentials, kUser, added.value, user_id, "_users", 1);
  if (!pair.ok()) return {pair, 0};
  return added;
}

Status set_material(Database& database, uint64_t credential_id, const uint8_t* material, int32_t length) {
  const RegistryTable credentials = registry_table(database, "_credentials");
  if (!credentials.status.ok()) return credentials.status;
  if (!material_ok(material, length)) return status_of(ErrorCode::invalid_argument);
  PageBuffer page;
  PageBuffer cell;
  if (!page.ok() || !cell.ok()) return status_of(ErrorCode::out_of_memory);
  const SystemRow row = read_grant_row(credentials, credential_id, page.data());
  if (!row.status.ok()) return row.status;
  const TableRecord* record = credentials.record();
  if (record == nullptr) return status_of(ErrorCode::table_not_found);
  // The row stays in `page`; the scan reads into the cell buffer.
  char method[33];
  read_text_cell(row, *record, kMethod, sizeof method, method);
  const std::string_view bytes(reinterpret_cast<const char*>(material), static_cast<size_t>(length));
  const Outcome<bool> held = material_held(credentials, method, bytes, credential_id, cell.data());
  if (!held.status.ok()) return held.status;
  if (held.value) return status_of(ErrorCode::already_exists);
  const Status put = put_sized_cell(kBlobCellWidth, cell.data(), material, static_cast<uint32_t>(length),
                                    kBlobCellWidth);
  if (!put.ok()) return put;
  RowEdit edit;
  load_row_texts(edit, row, *record);
  edit_set_cell(edit, kMaterial, cell.data());
  return registry_update(credentials, credential_id, edit);
}

Status set_credential_disabled(Database& database, uint64_t credential_id, bool disabled) {
  return set_row_flag(database, "_credentials", credential_id, kDisabled, disabled);
}

Status delete_credential(Database& database, uint64_t credential_id) {
  const RegistryTable credentials = registry_table(database, "_credentials");
  if (!credentials.status.ok()) return credentials.status;
  if (!row_present(credentials, credential_id)) return status_of(ErrorCode::not_found);
  const Status pairs = remove_link_pairs_from(credentials, kUser, credential_id);
  if (!pairs.ok()) return pairs;
  return registry_delete(credentials, credential_id);
}

}  // namespace zeq
