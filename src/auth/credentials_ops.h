// Credentials: the sign-in methods of users (a password record, an agent's
// client record, a passkey, an OAuth link, an invitation), each a
// _credentials row owned by one user, with a method, opaque material and an
// optional label. The registry stores and lists them; it never checks a
// secret against them.
//
// The pair (method, letter case ignored; material bytes) is held once over
// the whole table; replacing material keeps that so, the row itself
// excepted.
//
// Threads: under the handle's write token, inside the registry's write.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

inline constexpr uint32_t kCredentialMethodCount = 7;
inline constexpr int32_t kMaterialMaxBytes = 4094;

// The stored name of a host's method code; null above 6.
const char* credential_method_name(uint32_t code);

// 11301 / 40002 for the tables; 10001 for material outside 1 to 4094 bytes
// or none, a method none, empty or over 32 bytes, a label over 128 bytes;
// 10002 without the user; 10003 for a (method, material) held already. The
// new credential's id.
Outcome<uint64_t> add_credential(Database& database, uint64_t user_id, const char* method, const uint8_t* material,
                                 int32_t length, const char* label);
// 10001 for material outside 1 to 4094 bytes or none; 10002 without the
// row; 10003 when another credential of the same method holds the bytes.
Status set_material(Database& database, uint64_t credential_id, const uint8_t* material, int32_t length);
Status set_credential_disabled(Database& database, uint64_t credential_id, bool disabled);
// Removes the row and its user pair; 10002 without the row.
Status delete_credential(Database& database, uint64_t credential_id);

}  // namespace zeq
