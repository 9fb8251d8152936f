// Sign-ins: a client's hold on a token for a user, kept as the digest of
// the current token and of the one before, with the times it was made,
// last used and ends. Adding one first checks everything it is given, then
// deletes rows over for 30 days, ends the user's live sign-ins from the
// same client and, of the others, those unused longest until 19 remain, and
// then adds the new one: a refused add has changed nothing.
//
// Times are whole Unix seconds; now is the registry's clock (row_edit.h).
// Threads: under the handle's write token, inside the registry's write.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "database/database.h"

namespace zeq {

struct SigninRequest {
  uint64_t user_id = 0;
  const char* client_id = nullptr;    // 1 to 1024 bytes
  const char* client_name = nullptr;  // cut to 128 bytes; none counts as ""
  const char* scope = nullptr;        // cut to 128 bytes; none counts as ""
  const char* resource = nullptr;     // at most 1024 bytes; none counts as ""
  const char* token_hash = nullptr;   // 1 to 128 bytes
  int64_t expires_at = 0;
};

// 11301 / 40002 for the tables; 10001 for the texts above; 10002 without
// the user; the row writes' codes. The new sign-in's id.
Outcome<uint64_t> add_signin(Database& database, const SigninRequest& request);
// The current hash becomes the previous one, the new one current, last
// used now. 10001 for a hash none, empty or over 128 bytes; 10002.
Status rotate_signin(Database& database, uint64_t signin_id, const char* token_hash, int64_t expires_at);
// Ends the sign-in with the reason (none counts as "", cut to 128 bytes);
// ending an ended one replaces its reason. 10002.
Status revoke_signin(Database& database, uint64_t signin_id, const char* reason);

}  // namespace zeq
