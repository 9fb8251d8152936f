// Shared by the registry tests of users, groups, membership and listings: a
// scratch database, the registry as text through the host listings, and rows
// of the tables whose writers live elsewhere (grants, credentials, sign-ins)
// put in through the row routines.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/registry_write.h"
#include "auth/row_edit.h"
#include "handle/handle.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq::authtest {

// Gives the tests the handle behind the public pointer, so that they can reach the schema and the
// row routines beneath the host calls.
inline DatabaseHandle* handle_of(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db); }

// The target the listing callbacks below share: each gets it back through its void pointer and
// adds one line a row.
struct Lines {
  std::vector<std::string> lines;
};

// The four flags are printed without a gap in the order read, write, schema, suspended, so "1000"
// is an active grant with read alone. Returning 1 lets the listing go on to the next row.
inline int32_t grant_line(void* user, const ZeqAuthGrantRow* r) {
  static_cast<Lines*>(user)->lines.push_back(
      "grant " + std::to_string(r->id) + " group " + std::to_string(r->group_id) + " '" + r->group_name + "' '" +
      r->database + "' '" + r->table_name + "' " + std::to_string(r->can_read) + std::to_string(r->can_write) +
      std::to_string(r->can_schema) + std::to_string(r->suspended) + " '" + r->why_suspended + "'");
  return 1;
}
inline int32_t user_line(void* user, const ZeqAuthUserRow* r) {
  static_cast<Lines*>(user)->lines.push_back("user " + std::to_string(r->id) + " '" + r->name + "' root " +
                                             std::to_string(r->is_root) + " disabled " + std::to_string(r->disabled) +
                                             " groups '" + r->groups + "'");
  return 1;
}
inline int32_t group_line(void* user, const ZeqAuthGroupRow* r) {
  static_cast<Lines*>(user)->lines.push_back("group " + std::to_string(r->id) + " '" + r->name + "' create " +
                                             std::to_string(r->can_create_table));
  return 1;
}
// The material is a pointer with a length, so the string is built from both and does not depend on
// a closing zero byte.
inline int32_t credential_line(void* user, const ZeqAuthCredentialRow* r) {
  static_cast<Lines*>(user)->lines.push_back(
      "credential " + std::to_string(r->id) + " user " + std::to_string(r->user_id) + " '" + r->method + "' " +
      std::string(reinterpret_cast<const char*>(r->material), r->material_length) + " disabled " +
      std::to_string(r->disabled) + " '" + r->label + "'");
  return 1;
}
inline int32_t signin_line(void* user, const ZeqAuthSigninRow* r) {
  static_cast<Lines*>(user)->lines.push_back("signin " + std::to_string(r->id) + " user " + std::to_string(r->user_id) +
                                             " '" + r->user_name + "' '" + r->client_id + "' '" + r->token_hash +
                                             "' expires " + std::to_string(r->expires_at) + " revoked " +
                                             std::to_string(r->revoked));
  return 1;
}

// The whole registry as the listings show it, one line a row.
inline std::string registry_text(ZeqDb* db) {
  // One collector serves all five listings, which fixes the order of the text: users, groups,
  // grants, credentials, sign-ins. Expected texts in the tests have to follow it.
  Lines all;
  std::string failures;
  // A listing that fails puts its name and code in front of the text. A comparison then fails with
  // the cause in view, where a missing block of lines alone would look like lost rows.
  auto note = [&](const char* what, int32_t rc) {
    if (rc != 0) failures += std::string(what) + " " + std::to_string(rc) + "\n";
  };
  note("users", zeq_auth_users(db, user_line, &all));
  note("groups", zeq_auth_groups(db, group_line, &all));
  note("grants", zeq_auth_grants(db, grant_line, &all));
  note("credentials", zeq_auth_credentials(db, credential_line, &all));
  note("signins", zeq_auth_signins(db, signin_line, &all));
  std::string out = failures;
  for (const std::string& line : all.lines) out += line + "\n";
  return out;
}

// The registry of a file as a fresh handle reads it.
inline std::string file_registry_text(const std::string& path) {
  ZeqDb* db = zeq_open(path.c_str());
  // The answer is a text in this case too, so the caller's comparison fails and shows it, and no
  // null handle is used.
  if (db == nullptr) return "the file does not open";
  std::string out = registry_text(db);
  zeq_close(db);
  return out;
}

// Wraps a failing status with the value 0, which is also a valid row id: the status has to be
// looked at first.
inline Outcome<int64_t> failed(Status s) { return {s, 0}; }

// A row of a registry table linked to `owner` through its column 0, written
// as one registry write: the cells given by `fill`.
template <class Fill>
int64_t add_linked_row(ZeqDb* db, const char* table, const char* owner_table, uint64_t owner, Fill fill) {
  // The row and its link pair are made inside one write call. This goes beneath the host calls for
  // grants and credentials, so the caller is the one who must pass an owner that exists.
  return registry_write_call(handle_of(db), true, [&](DatabaseHandle& h) -> Outcome<int64_t> {
    RegistryTable t = registry_table(h.database, table);
    if (!t.status.ok()) return failed(t.status);
    RowEdit edit;
    fill(edit);
    // The time column sits at a different place in each table: 7 in _signins, 8 in _grants, 5 in
    // _credentials. Wrapping the name in std::string makes this compare characters; two plain
    // pointers would be compared by address. It runs after fill, so a value that fill puts in this
    // column is replaced.
    edit_set_now(edit, table == std::string("_signins") ? 7 : (table == std::string("_grants") ? 8 : 5));
    // The append comes first because the pair needs the id of the new row.
    Outcome<uint64_t> row = registry_append(t, edit);
    if (!row.status.ok()) return failed(row.status);
    Status pair = add_link_pair(t, 0, row.value, owner, owner_table, 1);
    if (!pair.ok()) return failed(pair);
    return {status_ok(), static_cast<int64_t>(row.value)};
  });
}

inline int64_t add_grant(ZeqDb* db, int64_t group, const char* table) {
  // Column 1 is the database, empty for this one, and column 2 the table. The flags in columns 3
  // to 6 are what the listing prints as "1000".
  return add_linked_row(db, "_grants", "_groups", static_cast<uint64_t>(group), [&](RowEdit& e) {
    edit_set_text(e, 1, "", 0);
    edit_set_text(e, 2, table, static_cast<uint32_t>(std::strlen(table)));
    edit_set_bool(e, 3, true);
    edit_set_bool(e, 4, false);
    edit_set_bool(e, 5, false);
    edit_set_bool(e, 6, false);
  });
}

// The material cell lives in the caller's frame until the write is done.
inline int64_t add_credential(ZeqDb* db, int64_t user, const char* material) {
  // The cell is a two-byte length, low byte first, followed by the bytes: "m-ada-1" gives 7, 0 and
  // then seven letters. Just the low byte is written and the vector starts out zeroed, so the
  // material may have at most 255 bytes.
  std::vector<uint8_t> cell(2 + std::strlen(material));
  cell[0] = static_cast<uint8_t>(std::strlen(material));
  std::memcpy(cell.data() + 2, material, std::strlen(material));
  return add_linked_row(db, "_credentials", "_users", static_cast<uint64_t>(user), [&](RowEdit& e) {
    edit_set_short_text(e, 1, "password", 8);
    edit_set_cell(e, 2, cell.data());
    edit_set_bool(e, 4, false);
  });
}

inline int64_t add_signin(ZeqDb* db, int64_t user, const char* client, bool revoked) {
  // The times are fixed so that the expected text is exact: the 2000 in column 9 is what the
  // listing shows as the expiry. The digest is the same for each row, so sign-ins are told apart
  // by client.
  return add_linked_row(db, "_signins", "_users", static_cast<uint64_t>(user), [&](RowEdit& e) {
    edit_set_long_text(e, 1, client);
    edit_set_text_cut(e, 5, "digest");
    edit_set_time(e, 8, 1000);
    edit_set_time(e, 9, 2000);
    edit_set_bool(e, 10, revoked);
  });
}

}  // namespace zeq::authtest
