// What the `zeq auth` commands share: finding and opening a workspace's
// rights registry, reporting a failure (which rolls the registry back),
// committing and printing the one summary line, finding a user or group by
// name, and the argument-error exit. Also the command bodies the dispatch in
// auth_command.cpp calls, each taking its arguments already checked for form.
//
// Messages go to standard error behind "zeq auth: ". A registry opened for
// writing holds one open batch from open_registry on: every change of the
// command is one transaction, committed by auth_commit_and_print and rolled
// back whole by auth_report.
//
// Threads: the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zeq.h"

namespace zeq {

// The longest registry path, in bytes without its NUL.
constexpr size_t kRegistryPathMax = 1023;

// "<workspace>/.zeq/server.zeq" into out (kRegistryPathMax + 1 bytes);
// false when it is empty or longer than kRegistryPathMax.
bool registry_path(const char* workspace, char* out, size_t capacity);

// The registry of the workspace, read-write with a batch begun when write
// is set, else read-only; null after one line on standard error (the path
// is too long, the workspace has no registry, it cannot be opened).
ZeqDb* open_registry(const char* workspace, bool write);
// The same without the batch, for a command that waits on its user before
// it changes anything and begins the batch itself.
ZeqDb* open_registry_unbatched(const char* workspace, bool write);

// "zeq auth: <what>: <code name>[ — <handle's message>]"; then, with a
// handle, rolls it back and closes it. Answers 1.
int auth_report(ZeqDb* db, int64_t code, const char* what);

// Commits and closes the registry, then prints the summary and a line end
// on standard output (0); a failed commit goes through auth_report (1).
int auth_commit_and_print(ZeqDb* db, const char* summary);

// The row id of the user (kind 0) or group (kind 1) of that name, or a
// negative code after one line on standard error. The handle stays open.
int64_t auth_find_named(ZeqDb* db, uint32_t kind, const char* name);

// "zeq auth: <message>" and the auth usage on standard error; answers 2.
int auth_usage(const char* message);
void write_auth_usage();
extern const char kAuthUsageText[];

// init, show and check.
int cmd_auth_init(const char* workspace, const char* root_name);
int cmd_auth_show(const char* workspace);
int cmd_auth_check(const char* workspace, const char* user, const char* database, const char* table);

// Users, groups, members, grants, passwords and sign-ins. For user and
// group, action is the word after the command word and flag the optional
// sixth argument (null when absent); the action is checked here.
int cmd_auth_user_group(bool group, const char* action, const char* workspace, const char* name, const char* flag);
int cmd_auth_member(bool add, const char* workspace, const char* user, const char* group);
// verb: "grant", "revoke", "suspend" or "resume"; last: the rights of a
// grant, the reason of a suspension, else null.
int cmd_auth_grant(const char* verb, const char* workspace, const char* group, const char* database, const char* table,
                   const char* last);
int cmd_auth_password(const char* workspace, const char* user, bool from_stdin);
int cmd_auth_signins(const char* workspace, const char* user);
int cmd_auth_signout(const char* workspace, const char* user, const char* client);

// Agent keys and passkeys. label, public_key_file, user (listings) and url
// may be null; action is "revoke", "restore" or "delete"; hours lies in 1
// to 720; the URL is checked by the command.
int cmd_auth_key_add(const char* workspace, const char* user, const char* label, bool write,
                     const char* public_key_file);
int cmd_auth_keys(const char* workspace, const char* user);
int cmd_auth_key_state(const char* workspace, const char* client_id, bool revoke);
int cmd_auth_passkeys(const char* workspace, const char* user);
int cmd_auth_passkey_change(const char* workspace, const char* action, const char* user, const char* device);
int cmd_auth_passkey_invite(const char* workspace, const char* user, const char* url, long long hours);

}  // namespace zeq
