/*
 * Walks a registry table by row id, fills a record from each live row and hands it to the caller's
 * visitor. The scans share one loop, walk, which opens the table, reads rows into its own page and
 * leaves the record to a callback. Names from a second table come through a Side opened once
 * before the walk and read into a separate page. The callback answers walk with a status, which
 * ends the scan when it is a failure, and a bool, by which the visitor stops it without one.
 */
#include "auth/listings.h"

#include <cstring>

#include "auth/row_edit.h"
#include "auth/users_groups.h"
#include "core/memory.h"
#include "table/junction_readers.h"
#include "table/page_buffer.h"

namespace zeq {

namespace {

// Column positions in _grants, in stored order: a shifted value would read the neighbouring
// column. The list ends at position 7; created_at, at position 8, is not listed.
enum GrantColumn : uint16_t {
  kGrantGroup = 0,
  kGrantDatabase,
  kGrantTable,
  kGrantRead,
  kGrantWrite,
  kGrantSchema,
  kGrantSuspended,
  kGrantWhy
};
enum CredentialColumn : uint16_t { kCredUser = 0, kCredMethod, kCredMaterial, kCredLabel, kCredDisabled };
enum SigninColumn : uint16_t {
  kSignUser = 0,
  kSignClient,
  kSignClientName,
  kSignScope,
  kSignResource,
  kSignToken,
  kSignPrevious,
  kSignCreated,
  kSignUsed,
  kSignExpires,
  kSignRevoked,
  kSignWhy
};

// A side table: missing is no failure (its fields stay empty), present
// without a row map is.
struct Side {
  // Callers check status first. An ok status with present false stands for a missing table, and
  // the name readers below test present themselves.
  Status status;
  RegistryTable table;
  bool present = false;
};

Side side_table(Database& db, const char* name) {
  Side out;
  out.table = registry_table(db, name);
  if (registry_table_missing(out.table)) return out;
  out.status = out.table.status;
  out.present = out.status.ok();
  return out;
}

// The name of a side row into out (65 bytes): empty when the row is gone.
Status side_name(const Side& side, int64_t id, uint8_t* page, char* out) {
  out[0] = 0;
  // The test on id comes before the cast: a row without a link has -1, which as uint64_t would be
  // looked up as row 18446744073709551615.
  if (!side.present || id < 0) return status_ok();
  const SystemRow row = read_grant_row(side.table, static_cast<uint64_t>(id), page);
  if (row.status.code == ErrorCode::not_found) return status_ok();
  if (!row.status.ok()) return row.status;
  const TableRecord* record = side.table.record();
  // Column 0 is the name in both _groups and _users, so one reader serves grants and sign-ins. 65
  // is the size of the caller's field: 64 bytes of text and the NUL.
  if (record != nullptr) read_text_cell(row, *record, 0, 65, out);
  return status_ok();
}

int32_t flag(const SystemRow& row, const TableRecord& table, uint16_t column) {
  return read_bool_cell(row, table, column) ? 1 : 0;
}

// Calls fill(row id, row, table) for every live row; fill answers whether to
// go on.
template <class Fill>
Status walk(Database& db, const char* name, Fill fill) {
  RegistryTable table = registry_table(db, name);
  if (registry_table_missing(table)) return status_ok();
  if (!table.status.ok()) return table.status;
  // One page serves the whole walk and is overwritten by the next read, so a pointer that fill
  // takes from a row is good for that turn only.
  PageBuffer page;
  if (!page.ok()) return status_of(ErrorCode::out_of_memory);
  // Counts row ids, including those whose rows are gone, so it bounds the rows listed. With ids 0,
  // 1 and 2 and row 1 deleted, fill runs for 0 and 2.
  const uint64_t n = registry_row_count(table);
  for (uint64_t r = 0; r < n; ++r) {
    const SystemRow row = read_grant_row(table, r, page.data());
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) return row.status;
    const TableRecord* record = table.record();
    if (record == nullptr) return status_of(ErrorCode::table_not_found);
    Outcome<bool> go = fill(table, r, row, *record);
    if (!go.status.ok()) return go.status;
    // A stop asked for by the visitor returns ok, just as reaching the last row does.
    if (!go.value) break;
  }
  return status_ok();
}

// The user's group names joined by ", ", as many whole names as fit.
Status group_names(const Side& groups, const RegistryTable& users, uint64_t user, uint8_t* page, char* out) {
  out[0] = 0;
  if (!groups.present) return status_ok();
  const uint16_t junction = schema_find_junction(users.database->schema, users.id, kUserGroupLink);
  if (junction == 0) return status_ok();
  Database& db = *users.database;
  // The list must be freed here, so the loop below leaves by break and keeps a failure in result
  // instead of returning.
  TargetList targets = junction_collect_targets(db.file, db.catalog, junction, user, 1, nullptr);
  if (!targets.status.ok()) return targets.status;
  Status result;
  uint32_t used = 0;
  for (uint32_t i = 0; i < targets.count; ++i) {
    char name[65];
    const SystemRow row = read_grant_row(groups.table, targets.rows[i], page);
    if (row.status.code == ErrorCode::not_found) continue;
    if (!row.status.ok()) {
      result = row.status;
      break;
    }
    const TableRecord* record = groups.table.record();
    if (record == nullptr) break;
    read_text_cell(row, *record, kGroupName, sizeof name, name);
    const uint32_t length = static_cast<uint32_t>(std::strlen(name));
    // Depends on the bytes written, not on i, so skipped groups at the front leave no leading
    // separator.
    const uint32_t separator = used == 0 ? 0 : 2;
    // Stops at the first name that does not fit, even if a later one would. With 64-byte names the
    // first takes 64 bytes and each further one 66: seven make 460, and the eighth would need 526,
    // over 508. The closing NUL lands at index 508 at most, inside the 511-byte field.
    if (used + separator + length > kUserGroupsText) break;
    if (separator != 0) std::memcpy(out + used, ", ", 2);
    std::memcpy(out + used + separator, name, length);
    used += separator + length;
    out[used] = 0;
  }
  target_list_free(&targets);
  return result;
}

}  // namespace

Status scan_grants(Database& database, void* context, GrantVisitor visitor) {
  const Side groups = side_table(database, "_groups");
  if (!groups.status.ok()) return groups.status;
  PageBuffer side_page;
  if (!side_page.ok()) return status_of(ErrorCode::out_of_memory);
  return walk(database, "_grants",
              [&](const RegistryTable& grants, uint64_t id, const SystemRow& row,
                  const TableRecord& t) -> Outcome<bool> {
                AuthGrantRow out;
                out.id = id;
                // The link is looked up by the row's id rather than read from its cells, so it can
                // fail on its own, and that failure ends the scan.
                Outcome<int64_t> group = link_target(grants, kGrantGroup, id);
                if (!group.status.ok()) return {group.status, false};
                out.group_id = group.value;
                read_text_cell(row, t, kGrantDatabase, sizeof out.database, out.database);
                read_text_cell(row, t, kGrantTable, sizeof out.table_name, out.table_name);
                out.can_read = flag(row, t, kGrantRead);
                out.can_write = flag(row, t, kGrantWrite);
                out.can_schema = flag(row, t, kGrantSchema);
                out.suspended = flag(row, t, kGrantSuspended);
                read_text_cell(row, t, kGrantWhy, sizeof out.why_suspended, out.why_suspended);
                Status named = side_name(groups, out.group_id, side_page.data(), out.group_name);
                if (!named.ok()) return {named, false};
                return {status_ok(), visitor(context, out)};
              });
}

Status scan_users(Database& database, void* context, UserVisitor visitor) {
  const Side groups = side_table(database, "_groups");
  if (!groups.status.ok()) return groups.status;
  PageBuffer side_page;
  if (!side_page.ok()) return status_of(ErrorCode::out_of_memory);
  return walk(database, "_users",
              [&](const RegistryTable& users, uint64_t id, const SystemRow& row,
                  const TableRecord& t) -> Outcome<bool> {
                AuthUserRow out;
                out.id = id;
                read_text_cell(row, t, kUserName, sizeof out.name, out.name);
                out.is_root = flag(row, t, kUserIsRoot);
                out.disabled = flag(row, t, kUserDisabled);
                // The users table supplies the schema and table id that find the junction to the
                // groups; the row id then picks this user's pairs.
                Status named = group_names(groups, users, id, side_page.data(), out.groups);
                if (!named.ok()) return {named, false};
                return {status_ok(), visitor(context, out)};
              });
}

Status scan_groups(Database& database, void* context, GroupVisitor visitor) {
  return walk(database, "_groups",
              [&](const RegistryTable&, uint64_t id, const SystemRow& row, const TableRecord& t) -> Outcome<bool> {
                AuthGroupRow out;
                out.id = id;
                read_text_cell(row, t, kGroupName, sizeof out.name, out.name);
                out.can_create_table = flag(row, t, kGroupCanCreate);
                return {status_ok(), visitor(context, out)};
              });
}

Status scan_credentials(Database& database, void* context, CredentialVisitor visitor) {
  // One heap record serves the whole walk. It is reset at the start of each row, so an absent cell
  // cannot show the previous row's value.
  AuthCredentialRow* out = mem_new<AuthCredentialRow>();
  if (out == nullptr) return status_of(ErrorCode::out_of_memory);
  Status s = walk(database, "_credentials",
                  [&](const RegistryTable& credentials, uint64_t id, const SystemRow& row,
                      const TableRecord& t) -> Outcome<bool> {
                    *out = AuthCredentialRow{};
                    out->id = id;
                    Outcome<int64_t> user = link_target(credentials, kCredUser, id);
                    if (!user.status.ok()) return {user.status, false};
                    out->user_id = user.value;
                    read_text_cell(row, t, kCredMethod, sizeof out->method, out->method);
                    // Handed on as a pointer, not copied into the record, so a visitor must copy
                    // what it wants to keep. An unusable cell gives null with length 0.
                    const TextField material = read_blob_cell(row, t, kCredMaterial);
                    out->material = material.usable ? material.data : nullptr;
                    out->material_length = material.usable ? material.length : 0;
                    out->disabled = flag(row, t, kCredDisabled);
                    read_text_cell(row, t, kCredLabel, sizeof out->label, out->label);
                    return {status_ok(), visitor(context, *out)};
                  });
  // Failures inside the callback come back as walk's return value, so this one delete serves them
  // too.
  mem_delete(out);
  return s;
}

Status scan_signins(Database& database, void* context, SigninVisitor visitor) {
  const Side users = side_table(database, "_users");
  if (!users.status.ok()) return users.status;
  PageBuffer side_page;
  if (!side_page.ok()) return status_of(ErrorCode::out_of_memory);
  // The text fields alone take 2760 bytes, so the record is kept off the stack. It is allocated
  // after the other checks, whose early returns then have nothing to free.
  AuthSigninRow* out = mem_new<AuthSigninRow>();
  if (out == nullptr) return status_of(ErrorCode::out_of_memory);
  Status s = walk(database, "_signins",
                  [&](const RegistryTable& signins, uint64_t id, const SystemRow& row,
                      const TableRecord& t) -> Outcome<bool> {
                    *out = AuthSigninRow{};
                    out->id = id;
                    Outcome<int64_t> user = link_target(signins, kSignUser, id);
                    if (!user.status.ok()) return {user.status, false};
                    out->user_id = user.value;
                    read_text_cell(row, t, kSignClient, sizeof out->client_id, out->client_id);
                    read_text_cell(row, t, kSignClientName, sizeof out->client_name, out->client_name);
                    read_text_cell(row, t, kSignScope, sizeof out->scope, out->scope);
                    read_text_cell(row, t, kSignResource, sizeof out->resource, out->resource);
                    read_text_cell(row, t, kSignToken, sizeof out->token_hash, out->token_hash);
                    read_text_cell(row, t, kSignPrevious, sizeof out->previous_hash, out->previous_hash);
                    // A 0 in these three fields means no usable time, so a visitor must not read
                    // expires_at 0 as a sign-in that ended long ago.
                    out->created_at = read_time_cell(row, t, kSignCreated);
                    out->used_at = read_time_cell(row, t, kSignUsed);
                    out->expires_at = read_time_cell(row, t, kSignExpires);
                    out->revoked = flag(row, t, kSignRevoked);
                    read_text_cell(row, t, kSignWhy, sizeof out->why_revoked, out->why_revoked);
                    Status named = side_name(users, out->user_id, side_page.data(), out->user_name);
                    if (!named.ok()) return {named, false};
                    return {status_ok(), visitor(context, *out)};
                  });
  mem_delete(out);
  return s;
}

}  // namespace zeq
