#include "auth/credentials_ops.h"

#include <cstring>
#include <string_view>

#include "auth/registry_cells.h"
#include "core/text_fold.h"
#include "schema/column_types.h"
#include "table/page_buffer.h"

namespace zeq {

namespace {

enum Column : uint16_t { kUser = 0, kMethod = 1, kMaterial = 2, kLabel = 3, kDisabled = 4, kCreated = 5 };

constexpr const char* kMethods[kCredentialMethodCount] = {"api_key", "ed25519", "oauth",  "password",
                                                          "es256",   "passkey", "invite"};

// Whether a row other than `except` holds the method and the bytes.
Outcome<bool> material_held(Database& database, const RegistryTable& table, std::string_view method,
                            std::string_view material, uint64_t except, uint8_t* page) {
  const uint64_t n = rowmap_entry_count(*table.rowmap);
  for (uint64_t r = 0; r < n; ++r) {
    if (r == except) continue;
    const RegistryRow row = read_registry_row(database, table, r, page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return {row.status, false};
    const std::string_view stored = registry_text(row, kMethod, 32);
    if (!ascii_fold_equal(stored.data(), stored.size(), method.data(), method.size())) continue;
    if (registry_blob(row, kMaterial) == material) return {status_ok(), true};
  }
  return {status_ok(), false};
}

bool material_ok(const uint8_t* material, int32_t length) {
  return material != nullptr && length >= 1 && length <= kMaterialMaxBytes;
}

}  // namespace

const char* credential_method_name(uint32_t code) { return code < kCredentialMethodCount ? kMethods[code] : nullptr; }

Outcome<uint64_t> add_credential(Database& database, uint64_t user_id, const char* method, const uint8_t* material,
                                 int32_t length, const char* label, int64_t now) {
  const RegistryTable credentials = open_registry_table(database, "_credentials");
  if (!credentials.status.ok()) return {credentials.status, 0};
  const RegistryTable users = open_registry_table(database, "_users");
  if (!users.status.ok()) return {users.status, 0};
  const size_t method_length = method == nullptr ? 0 : strnlen(method, 33);
  const size_t label_length = label == nullptr ? 0 : strnlen(label, 129);
  if (!material_ok(material, length) || method_length == 0 || method_length > 32 || label_length > 128) {
    return {status_of(ErrorCode::invalid_argument), 0};
  }
  if (!registry_row_present(users, user_id)) return {status_of(ErrorCode::not_found), 0};
  PageBuffer page;
  if (!page.ok()) return {status_of(ErrorCode::out_of_memory), 0};
  const std::string_view bytes(reinterpret_cast<const char*>(material), static_cast<size_t>(length));
  const Outcome<bool> held =
      material_held(database, credentials, {method, method_length}, bytes, UINT64_MAX, page.data());
  if (!held.status.ok()) return {held.status, 0};
  if (held.value) return {status_of(ErrorCode::already_exists), 0};

  RegistryCells cells;
  uint8_t method_cell[kText32Cell];
  uint8_t label_cell[kText128Cell];
  uint8_t created[kDatetimeCell];
  Status put = put_text32_cell(sizeof method_cell, method_cell, reinterpret_cast<const uint8_t*>(method),
                               static_cast<uint32_t>(method_length));
  if (!put.ok()) return {put, 0};
  uint8_t* material_cell = page.data();  // the scan is done with the buffer
  put = put_sized_cell(kBlobCellWidth, material_cell, material, static_cast<uint32_t>(length), kBlobCellWidth);
  if (!put.ok()) return {put, 0};
  cells.set(kMethod, method_cell);
  cells.set(kMaterial, material_cell);
  if (label_length != 0) {
    put = put_text128_cell(sizeof label_cell, label_cell, reinterpret_cast<const uint8_t*>(label),
                           static_cast<uint32_t>(label_length));
    if (!put.ok()) return {put, 0};
    cells.set(kLabel, label_cell);
  }
  cells.set(kDisabled, flag_cell(false));
  datetime_cell(datetime_from_seconds(now), created);
  cells.set(kCreated, created);
  const Outcome<uint64_t> added = registry_append(database, credentials, cells);
  if (!added.status.ok()) return added;
  const Status pair = registry_link(database, credentials.id, kUser, added.value, user_id, 1);
  if (!pair.ok()) return {pair, 0};
  return added;
}

Status set_material(Database& database, uint64_t credential_id, const uint8_t* material, int32_t length) {
  const RegistryTable credentials = open_registry_table(database, "_credentials");
  if (!credentials.status.ok()) return credentials.status;
  if (!material_ok(material, length)) return status_of(ErrorCode::invalid_argument);
  PageBuffer page;
  PageBuffer cell;
  if (!page.ok() || !cell.ok()) return status_of(ErrorCode::out_of_memory);
  const RegistryRow row = read_registry_row(database, credentials, credential_id, page.data());
  if (!row.status.ok()) return row.status;
  // The row stays in `page`; the scan reads into the cell buffer.
  const std::string_view method = registry_text(row, kMethod, 32);
  const std::string_view bytes(reinterpret_cast<const char*>(material), static_cast<size_t>(length));
  const Outcome<bool> held = material_held(database, credentials, method, bytes, credential_id, cell.data());
  if (!held.status.ok()) return held.status;
  if (held.value) return status_of(ErrorCode::already_exists);
  const Status put =
      put_sized_cell(kBlobCellWidth, cell.data(), material, static_cast<uint32_t>(length), kBlobCellWidth);
  if (!put.ok()) return put;
  RegistryCells cells = cells_of_row(row);
  cells.set(kMaterial, cell.data());
  return registry_update(database, credentials, credential_id, cells);
}

Status set_credential_disabled(Database& database, uint64_t credential_id, bool disabled) {
  const RegistryTable credentials = open_registry_table(database, "_credentials");
  if (!credentials.status.ok()) return credentials.status;
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  const RegistryRow row = read_registry_row(database, credentials, credential_id, page.data());
  if (!row.status.ok()) return row.status;
  RegistryCells cells = cells_of_row(row);
  cells.set(kDisabled, flag_cell(disabled));
  return registry_update(database, credentials, credential_id, cells);
}

Status delete_credential(Database& database, uint64_t credential_id) {
  const RegistryTable credentials = open_registry_table(database, "_credentials");
  if (!credentials.status.ok()) return credentials.status;
  return registry_delete_row(database, credentials, kUser, credential_id);
}

}  // namespace zeq
