// Rights-registry exports: the registry switch, users, groups, membership
// and the listings. Each shell names its argument checks and hands its body
// to the write or read frame of the registry.
#include <cstddef>

#include "auth/listings.h"
#include "auth/registry_tables.h"
#include "auth/registry_write.h"
#include "auth/row_edit.h"
#include "auth/users_groups.h"
#include "zeq.h"

using zeq::DatabaseHandle;
using zeq::Outcome;
using zeq::Status;

// Calls that change users, groups or membership enter registry_write_call, while queries and
// listings enter registry_read_call, each with a verdict on the arguments. Listings add a second
// path: listing wraps the host's callback and user pointer in a Listing, a scan walks the rows,
// and a visitor such as user_row converts each internal row to its public struct before call_host
// invokes the callback. The Listing travels through the scan as an untyped pointer, so the
// callback type named in an export must match the one named in its visitor.
static_assert(ZEQ_AUTH_NAME_MAX == zeq::kRegistryNameMax);
// These checks fix the layout the host reads. In a grant row the five members before can_read fill
// 40 bytes and the four flags take the next 16, which puts why_suspended at 56 and the end at 64.
static_assert(sizeof(ZeqAuthGrantRow) == 64);
static_assert(offsetof(ZeqAuthGrantRow, can_read) == 40);
static_assert(offsetof(ZeqAuthGrantRow, why_suspended) == 56);
static_assert(sizeof(ZeqAuthUserRow) == 32);
static_assert(sizeof(ZeqAuthGroupRow) == 24);
static_assert(sizeof(ZeqAuthCredentialRow) == 48);
static_assert(offsetof(ZeqAuthCredentialRow, material_length) == 32);
// Nine 8-byte members come before created_at, giving 72. Three times then reach 96, and revoked
// with its padding fills the space up to why_revoked at 104.
static_assert(sizeof(ZeqAuthSigninRow) == 112);
static_assert(offsetof(ZeqAuthSigninRow, created_at) == 72);
static_assert(offsetof(ZeqAuthSigninRow, why_revoked) == 104);

namespace {

DatabaseHandle* handle_of(ZeqDb* db) { return reinterpret_cast<DatabaseHandle*>(db); }

// Gives success the value 0, so exports built on it return 0 when they succeed.
Outcome<int64_t> done(Status status) { return {status, 0}; }

// Keeps only 32 bits, so it suits results that are a status, 0 or 1. zeq_auth_add_user and
// zeq_auth_add_group return the frame's int64_t directly because they carry ids.
int32_t narrow(int64_t value) { return static_cast<int32_t>(value); }

// Adapts a body that returns a Status to the Outcome the frame expects.
template <class Body>
int32_t write_status(ZeqDb* db, bool arguments_ok, Body body) {
  return narrow(zeq::registry_write_call(handle_of(db), arguments_ok,
                                         [&](DatabaseHandle& h) -> Outcome<int64_t> { return done(body(h)); }));
}

// The host's callback behind a walk's visitor.
template <class Callback>
struct Listing {
  Callback callback;
  void* user;
};

// The cast from void* is unchecked: Callback must be the very type listing was instantiated with.
// HostRow is deduced from the argument, and the host's int answer becomes a bool for the walk,
// with any nonzero value counting as true.
template <class Callback, class HostRow>
bool call_host(void* context, const HostRow& row) {
  const auto* listing = static_cast<const Listing<Callback>*>(context);
  return listing->callback(listing->user, &row) != 0;
}

// The public row is filled by position, so its order has to follow the struct declaration. It is a
// local, and the pointer given to the host is dead once the callback returns; a host that wants to
// keep the row must copy it.
bool grant_row(void* context, const zeq::AuthGrantRow& r) {
  const ZeqAuthGrantRow row{r.id,       r.group_id,  r.group_name, r.database,  r.table_name,
                            r.can_read, r.can_write, r.can_schema, r.suspended, r.why_suspended};
  return call_host<ZeqAuthGrantCallback>(context, row);
}

bool user_row(void* context, const zeq::AuthUserRow& r) {
  const ZeqAuthUserRow row{r.id, r.name, r.is_root, r.disabled, r.groups};
  return call_host<ZeqAuthUserCallback>(context, row);
}

bool group_row(void* context, const zeq::AuthGroupRow& r) {
  const ZeqAuthGroupRow row{r.id, r.name, r.can_create_table};
  return call_host<ZeqAuthGroupCallback>(context, row);
}

bool credential_row(void* context, const zeq::AuthCredentialRow& r) {
  const ZeqAuthCredentialRow row{r.id, r.user_id, r.method, r.material, r.material_length, r.disabled, r.label};
  return call_host<ZeqAuthCredentialCallback>(context, row);
}

// Many neighbouring members here are strings or times of like type, so exchanging two of them
// would still compile and give the host mislabelled data.
bool signin_row(void* context, const zeq::AuthSigninRow& r) {
  const ZeqAuthSigninRow row{r.id,      r.user_id,    r.user_name,  r.client_id,     r.client_name,
                             r.scope,   r.resource,   r.token_hash, r.previous_hash, r.created_at,
                             r.used_at, r.expires_at, r.revoked,    r.why_revoked};
  return call_host<ZeqAuthSigninCallback>(context, row);
}

// A null callback is reported to the frame as a bad argument. The walk's status goes through done,
// so a successful listing returns 0 and not the number of rows.
template <class Callback, class Walk>
int32_t listing(ZeqDb* db, Callback callback, void* user, Walk walk) {
  Listing<Callback> context{callback, user};
  return narrow(zeq::registry_read_call(handle_of(db), callback != nullptr,
                                        [&](DatabaseHandle& h) { return done(walk(h.database, &context)); }));
}

}  // namespace

extern "C" {

// The body does nothing but report success, so any work this call performs is done by the write
// frame around it.
ZEQ_API int32_t zeq_auth_ensure(ZeqDb* db) {
  return write_status(db, true, [](DatabaseHandle&) { return zeq::status_ok(); });
}

ZEQ_API int32_t zeq_auth_enable(ZeqDb* db) {
  return write_status(db, true, [](DatabaseHandle& h) { return zeq::registry_enable(h.database); });
}

// Here the value is the answer: 1 for enabled, 0 for not enabled. A 0 therefore says more than the
// plain success it stands for in the status exports.
ZEQ_API int32_t zeq_auth_is_enabled(ZeqDb* db) {
  return narrow(zeq::registry_read_call(handle_of(db), true, [](DatabaseHandle& h) -> Outcome<int64_t> {
    return {zeq::status_ok(), zeq::registry_is_enabled(h.database) ? 1 : 0};
  }));
}

ZEQ_API int64_t zeq_auth_add_user(ZeqDb* db, const char* name, int32_t is_root) {
  // The verdict is simply true, so this shell tests nothing itself and the name reaches add_user
  // as given. The Outcome is returned without done, which would replace its value with 0.
  return zeq::registry_write_call(handle_of(db), true,
                                  [&](DatabaseHandle& h) { return zeq::add_user(h.database, name, is_root != 0); });
}

ZEQ_API int64_t zeq_auth_add_group(ZeqDb* db, const char* name, int32_t can_create_table) {
  return zeq::registry_write_call(handle_of(db), true, [&](DatabaseHandle& h) {
    return zeq::add_group(h.database, name, can_create_table != 0);
  });
}

ZEQ_API int32_t zeq_auth_add_member(ZeqDb* db, int64_t user_id, int64_t group_id) {
  // Both ids are tested because both are cast to unsigned in the body. For example, user 3 with
  // group -1 fails the test.
  return write_status(db, user_id >= 0 && group_id >= 0, [&](DatabaseHandle& h) {
    return zeq::add_member(h.database, static_cast<uint64_t>(user_id), static_cast<uint64_t>(group_id));
  });
}

ZEQ_API int32_t zeq_auth_remove_member(ZeqDb* db, int64_t user_id, int64_t group_id) {
  return write_status(db, user_id >= 0 && group_id >= 0, [&](DatabaseHandle& h) {
    return zeq::remove_member(h.database, static_cast<uint64_t>(user_id), static_cast<uint64_t>(group_id));
  });
}

ZEQ_API int32_t zeq_auth_set_disabled(ZeqDb* db, int64_t user_id, int32_t disabled) {
  return write_status(db, user_id >= 0, [&](DatabaseHandle& h) {
    return zeq::set_user_disabled(h.database, static_cast<uint64_t>(user_id), disabled != 0);
  });
}

ZEQ_API int32_t zeq_auth_delete_user(ZeqDb* db, int64_t user_id) {
  return write_status(db, user_id >= 0,
                      [&](DatabaseHandle& h) { return zeq::delete_user(h.database, static_cast<uint64_t>(user_id)); });
}

ZEQ_API int32_t zeq_auth_delete_group(ZeqDb* db, int64_t group_id) {
  return write_status(db, group_id >= 0, [&](DatabaseHandle& h) {
    return zeq::delete_group(h.database, static_cast<uint64_t>(group_id));
  });
}

ZEQ_API int32_t zeq_auth_grants(ZeqDb* db, ZeqAuthGrantCallback callback, void* user) {
  // The scan gets the Listing as its context and grant_row as its visitor. The lambda captures
  // nothing, since the callback and user pointer already travel inside that context.
  return listing(db, callback, user, [](zeq::Database& d, void* c) { return zeq::scan_grants(d, c, grant_row); });
}

ZEQ_API int32_t zeq_auth_users(ZeqDb* db, ZeqAuthUserCallback callback, void* user) {
  return listing(db, callback, user, [](zeq::Database& d, void* c) { return zeq::scan_users(d, c, user_row); });
}

ZEQ_API int32_t zeq_auth_groups(ZeqDb* db, ZeqAuthGroupCallback callback, void* user) {
  return listing(db, callback, user, [](zeq::Database& d, void* c) { return zeq::scan_groups(d, c, group_row); });
}

ZEQ_API int32_t zeq_auth_credentials(ZeqDb* db, ZeqAuthCredentialCallback callback, void* user) {
  return listing(db, callback, user,
                 [](zeq::Database& d, void* c) { return zeq::scan_credentials(d, c, credential_row); });
}

ZEQ_API int32_t zeq_auth_signins(ZeqDb* db, ZeqAuthSigninCallback callback, void* user) {
  // signin_row casts the context to Listing<ZeqAuthSigninCallback>, which matches the callback
  // type of this export. Passing another visitor would break that match.
  return listing(db, callback, user, [](zeq::Database& d, void* c) { return zeq::scan_signins(d, c, signin_row); });
}

}  // extern "C"
