// Rights-registry exports: grants and table changes, credentials, sign-ins,
// the name lookup and the access computation. Each shell names its
// argument checks and hands its body to the registry's write or read frame.
#include <cstddef>
#include <cstring>

#include "auth/access.h"
#include "auth/credentials_ops.h"
#include "auth/grants.h"
#include "auth/registry_write.h"
#include "auth/signins.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::Outcome;
using zeq::Status;

// Each export turns host arguments into one boolean verdict and a body, then gives both to
// registry_write_call or registry_read_call. Bodies answer with an Outcome<int64_t>, a status plus
// a value, which the frame reduces to a single integer. Exports that create something return that
// integer as an id, while the others go through write_status and narrow it to int32_t.
// zeq_auth_access is the exception in that its real answer goes into a host struct, which is reset
// before the call and again on failure.
static_assert(sizeof(ZeqAuthAccess) == 32);
// The host reads ZeqAuthAccess by its memory layout. Adding, resizing or moving a field so that
// one of these numbers changes stops the build instead of shifting what the host sees.
static_assert(offsetof(ZeqAuthAccess, can_create_tables) == 20);
static_assert(offsetof(ZeqAuthAccess, create_group) == 24);

namespace {

// Only reinterprets the pointer, so a null handle stays null and is passed on to the frame.
DatabaseHandle* handle_of(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db); }

// Pairs a bare status with the value 0, so success without a result comes out as 0.
Outcome<int64_t> done(Status status) { return {status, 0}; }

// Reads the value only when the status is ok and otherwise puts 0 beside the error, so a leftover
// value is never passed on as an id.
template <class T>
Outcome<int64_t> id_of(const Outcome<T>& made) {
  return {made.status, made.status.ok() ? static_cast<int64_t>(made.value) : 0};
}

// The cast to int32_t loses nothing on success, because done fixes the value at 0. A body that
// produces an id must not use this path, since ids are 64 bits wide.
template <class Body>
int32_t write_status(ZeqDb* db, bool arguments_ok, Body body) {
  return static_cast<int32_t>(
      zeq::registry_write_call(handle_of(db), arguments_ok,
                               [&](DatabaseHandle& h) -> Outcome<int64_t> { return done(body(h)); }));
}

// Accepts null because zeq_auth_access calls it before its own arguments are judged. After the
// zero fill, create_group is set to -1, since 0 passes as a group id elsewhere (group_id >= 0) and
// would look like a real group.
void clear_access(ZeqAuthAccess* out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  out->create_group = -1;
}

}  // namespace

extern "C" {

ZEQ_API int64_t zeq_auth_grant(ZeqDb* db, int64_t group_id, const char* database, const char* table, int32_t read,
                               int32_t write, int32_t schema) {
  // The sign test matters because of the cast in the body: a group_id of -1 would become
  // 18446744073709551615. The database name is not part of the test and reaches grant_rights as
  // given.
  return zeq::registry_write_call(handle_of(db), table != nullptr && group_id >= 0, [&](DatabaseHandle& h) {
    return id_of(zeq::grant_rights(h.database, static_cast<uint64_t>(group_id), database, table, read != 0, write != 0,
                                   schema != 0));
  });
}

ZEQ_API int32_t zeq_auth_revoke(ZeqDb* db, int64_t grant_id) {
  return write_status(db, grant_id >= 0, [&](DatabaseHandle& h) {
    return zeq::revoke_grant(h.database, static_cast<uint64_t>(grant_id));
  });
}

ZEQ_API int32_t zeq_auth_suspend(ZeqDb* db, int64_t grant_id, int32_t suspended, const char* reason) {
  return write_status(db, grant_id >= 0, [&](DatabaseHandle& h) {
    return zeq::suspend_grant(h.database, static_cast<uint64_t>(grant_id), suspended != 0, reason);
  });
}

ZEQ_API int64_t zeq_auth_table_changed(ZeqDb* db, const char* database, const char* table, uint32_t operation,
                                       const char* text) {
  // Operations 0 to 3 pass and 4 is refused. The parameter is unsigned, so no lower bound is
  // needed.
  return zeq::registry_write_call(handle_of(db), table != nullptr && operation < 4, [&](DatabaseHandle& h) {
    return id_of(zeq::table_changed(h.database, database, table, operation, text));
  });
}

ZEQ_API int64_t zeq_auth_add_credential(ZeqDb* db, int64_t user_id, uint32_t method, const void* material,
                                        int32_t length, const char* label) {
  // The method is compared with the count before credential_method_name turns it into a name
  // inside the body. Empty material is refused as well, because length must be at least 1.
  const bool ok = method < zeq::kCredentialMethodCount && length >= 1 && material != nullptr && user_id >= 0;
  return zeq::registry_write_call(handle_of(db), ok, [&](DatabaseHandle& h) {
    return id_of(zeq::add_credential(h.database, static_cast<uint64_t>(user_id), zeq::credential_method_name(method),
                                     static_cast<const uint8_t*>(material), length, label));
  });
}

ZEQ_API int32_t zeq_auth_set_material(ZeqDb* db, int64_t credential_id, const void* material, int32_t length) {
  return write_status(db, credential_id >= 0 && length >= 1, [&](DatabaseHandle& h) {
    return zeq::set_material(h.database, static_cast<uint64_t>(credential_id), static_cast<const uint8_t*>(material),
                             length);
  });
}

ZEQ_API int32_t zeq_auth_set_credential_disabled(ZeqDb* db, int64_t credential_id, int32_t disabled) {
  return write_status(db, credential_id >= 0, [&](DatabaseHandle& h) {
    return zeq::set_credential_disabled(h.database, static_cast<uint64_t>(credential_id), disabled != 0);
  });
}

ZEQ_API int32_t zeq_auth_delete_credential(ZeqDb* db, int64_t credential_id) {
  return write_status(db, credential_id >= 0, [&](DatabaseHandle& h) {
    return zeq::delete_credential(h.database, static_cast<uint64_t>(credential_id));
  });
}

ZEQ_API int64_t zeq_auth_add_signin(ZeqDb* db, int64_t user_id, const char* client_id, const char* client_name,
                                    const char* scope, const char* resource, const char* token_hash, int64_t expires) {
  return zeq::registry_write_call(handle_of(db), user_id >= 0, [&](DatabaseHandle& h) {
    // Five of these fields are filled from parameters of the same string type, so assigning them
    // by name keeps the pairing visible where a positional call would hide a swap.
    zeq::SigninRequest request;
    request.user_id = static_cast<uint64_t>(user_id);
    request.client_id = client_id;
    request.client_name = client_name;
    request.scope = scope;
    request.resource = resource;
    request.token_hash = token_hash;
    request.expires_at = expires;
    return id_of(zeq::add_signin(h.database, request));
  });
}

ZEQ_API int32_t zeq_auth_rotate_signin(ZeqDb* db, int64_t signin_id, const char* token_hash, int64_t expires) {
  return write_status(db, signin_id >= 0, [&](DatabaseHandle& h) {
    return zeq::rotate_signin(h.database, static_cast<uint64_t>(signin_id), token_hash, expires);
  });
}

ZEQ_API int32_t zeq_auth_revoke_signin(ZeqDb* db, int64_t signin_id, const char* reason) {
  return write_status(db, signin_id >= 0, [&](DatabaseHandle& h) {
    return zeq::revoke_signin(h.database, static_cast<uint64_t>(signin_id), reason);
  });
}

ZEQ_API int64_t zeq_auth_find(ZeqDb* db, uint32_t kind, const char* name) {
  return zeq::registry_read_call(
      handle_of(db), kind < 2 && name != nullptr,
      [&](DatabaseHandle& h) -> Outcome<int64_t> {
        // Kind 0 searches "_users" and kind 1 searches "_groups". The kind < 2 check keeps larger
        // values from falling into the groups branch.
        const Outcome<int64_t> found = zeq::auth_find_by_name(h.database, kind == 0 ? "_users" : "_groups", name);
        if (!found.status.ok()) return found;
        // The lookup reports a missing name as an ok status with a negative value. That is turned
        // into a not_found error here, so the host does not receive the raw negative number as if
        // it were a successful result.
        if (found.value < 0) return {zeq::status_of(zeq::ErrorCode::not_found), 0};
        return found;
      },
      true);
}

ZEQ_API int32_t zeq_auth_access(ZeqDb* db, int64_t user_id, const char* database, const char* table,
                                ZeqAuthAccess* out) {
  // Runs before the frame, so even a call refused for a negative user_id leaves the struct with no
  // rights and create_group at -1.
  clear_access(out);
  const int64_t result = zeq::registry_read_call(
      handle_of(db), out != nullptr && user_id >= 0, [&](DatabaseHandle& h) -> Outcome<int64_t> {
        zeq::AccessAnswer answer;
        // An empty table name and a null one mean the same to the host: both reach compute_access
        // as nullptr.
        const char* asked = table != nullptr && table[0] != '\0' ? table : nullptr;
        // The answer is built in a local and copied to the host only after the status is known to
        // be ok, so a failed computation writes nothing to out.
        const Status s = zeq::compute_access(h.database, static_cast<uint64_t>(user_id), database, asked, &answer);
        if (!s.ok()) return done(s);
        out->active = answer.active;
        out->root = answer.root;
        out->can_read = answer.can_read;
        out->can_write = answer.can_write;
        out->can_schema = answer.can_schema;
        out->can_create_tables = answer.can_create;
        out->create_group = answer.create_group;
        return {zeq::status_ok(), 0};
      });
  // Covers a failure the frame reports after the body has already filled the struct. A host that
  // ignores the return value then reads no rights instead of half-confirmed ones.
  if (result < 0) clear_access(out);
  return static_cast<int32_t>(result);
}

}  // extern "C"
