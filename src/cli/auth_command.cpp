// The `zeq auth` command tree: the argument grammar of every auth command,
// and the helpers they share for reaching a workspace's rights registry.
// The form of the arguments is checked here; what needs the registry (a
// user's action word, a grant's rights) is checked by the command itself.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli/auth_shared.h"
#include "cli/command_helpers.h"
#include "cli/commands.h"

namespace zeq {

// Printed whole by write_auth_usage after every argument error in this file. The words and forms
// listed here must match what cmd_auth_args and its helpers accept, because nothing ties the text
// to the parsing.
const char kAuthUsageText[] =
    "usage: zeq auth <command> <workspace> ...   (the registry <workspace>/.zeq/server.zeq)\n"
    "  init   <ws> [--root NAME]          make the registry with a root user (default admin)\n"
    "  show   <ws>                        users, groups and grants\n"
    "  check  <ws> USER DATABASE [TABLE]  what USER may do there\n"
    "  user   add <ws> NAME [--root]      a user (root: no limits)\n"
    "  user   disable|enable|delete <ws> NAME\n"
    "  group  add <ws> NAME [--may-create-tables]\n"
    "  group  delete <ws> NAME            (its grants and memberships go with it)\n"
    "  member add|remove <ws> USER GROUP\n"
    "  grant  <ws> GROUP DATABASE TABLE RIGHTS   RIGHTS: read | read,write | read,write,schema\n"
    "                                     DATABASE / TABLE may be * (all user tables)\n"
    "  revoke <ws> GROUP DATABASE TABLE\n"
    "  suspend <ws> GROUP DATABASE TABLE WHY    the grant gives nothing until resumed\n"
    "  resume <ws> GROUP DATABASE TABLE\n"
    "  password <ws> USER [--stdin]       set USER's password (asked twice; --stdin: one line)\n"
    "  signins <ws> [USER]                the clients users let in (OAuth), and since when\n"
    "  signout <ws> USER [CLIENT]         end USER's signins (all, or one client's)\n"
    "  key add <ws> USER [--label L] [--write] [--public-key FILE.jwk]\n"
    "                                     a key an agent signs in with (client credentials):\n"
    "                                     a secret shown once, or the agent's public key;\n"
    "                                     reads only unless --write\n"
    "  keys   <ws> [USER]                 the agents' keys\n"
    "  key revoke|restore <ws> CLIENT_ID  the key signs in no more (its tokens die) / again\n"
    "  passkeys <ws> [USER]               the devices people sign in with (passkeys)\n"
    "  passkey revoke|restore|delete <ws> USER DEVICE   one device (by its name)\n"
    "  passkey invite <ws> USER --url https://... [--hours N]\n"
    "                                     a one-time link that adds a passkey, no password\n"
    "                                     needed (default: 24 hours)\n";

void write_auth_usage() { std::fputs(kAuthUsageText, stderr); }

// Answers 2 for arguments that do not fit, where auth_report answers 1 for a command that ran and
// failed. Callers return the value directly, so nothing has been opened when it is used here.
int auth_usage(const char* message) {
  std::fprintf(stderr, "zeq auth: %s\n", message);
  write_auth_usage();
  return 2;
}

// Builds the registry's path into the caller's buffer. False leaves an empty string there whenever
// the buffer has room for one, so a cut-off path is never left behind. The workspace "/srv/a"
// becomes "/srv/a/.zeq/server.zeq", 22 characters.
bool registry_path(const char* workspace, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = 0;
  if (workspace == nullptr) return false;
  const int written = std::snprintf(out, capacity, "%s/.zeq/server.zeq", workspace);
  // snprintf answers the length it wanted to write, without the terminator, so a length equal to
  // the capacity already means the text was cut. The limit is tested apart from the capacity, so
  // that a larger buffer does not admit a longer path.
  if (written <= 0 || static_cast<size_t>(written) > kRegistryPathMax || static_cast<size_t>(written) >= capacity) {
    out[0] = 0;
    return false;
  }
  return true;
}

// Opens the registry without starting a batch, for a caller that manages its own or only reads. On
// null the reason is already on stderr and there is nothing to close; otherwise the caller owns
// the handle.
ZeqDb* open_registry_unbatched(const char* workspace, bool write) {
  char path[kRegistryPathMax + 1];
  if (!registry_path(workspace, path, sizeof path)) {
    std::fputs("zeq auth: the workspace path is too long\n", stderr);
    return nullptr;
  }
  // Tested before the open so that a workspace without a registry gets the hint to run init, and
  // not the general message that the open failed.
  if (!file_readable(path)) {
    std::fprintf(stderr, "zeq auth: %s has no rights registry (make it: zeq auth init %s)\n", workspace, workspace);
    return nullptr;
  }
  ZeqDb* db = write ? zeq_open(path) : zeq_open_readonly(path);
  if (db == nullptr) {
    std::fprintf(stderr, "zeq auth: cannot open the registry %s\n", path);
    return nullptr;
  }
  return db;
}

// Same ownership as open_registry_unbatched, but a handle opened for writing comes back with its
// batch begun. The caller must end it through auth_commit_and_print or auth_report, which also
// close the handle.
ZeqDb* open_registry(const char* workspace, bool write) {
  ZeqDb* db = open_registry_unbatched(workspace, write);
  if (db != nullptr && write) {
    // One batch for the whole command, so that a failure part way leaves
    // the registry as it was.
    const int32_t begun = zeq_batch_begin(db);
    if (begun < 0) {
      note_failure(db, begun);
      // auth_report closes the handle, so null is returned here and the caller must not close
      // anything.
      auth_report(db, begun, "the registry cannot be changed");
      return nullptr;
    }
  }
  return db;
}

// The common way out on failure: prints the code's name and the handle's message, rolls back,
// closes the handle and answers 1. The handle is gone afterwards, so callers return at once. A
// null handle is accepted and gives the code's name alone.
int auth_report(ZeqDb* db, int64_t code, const char* what) {
  // The handle's text lives only until the next call on it.
  char message[1024] = {};
  if (db != nullptr && zeq_last_error_has_message(db) != 0) {
    std::snprintf(message, sizeof message, "%s", zeq_last_error_message(db));
  }
  std::fprintf(stderr, "zeq auth: %s: %s%s%s\n", what, code_name(code), message[0] != 0 ? " \xE2\x80\x94 " : "",
               message);
  if (db != nullptr) {
    // The rollback comes after the message was copied, since it is itself a call on the handle.
    // Its own failure is only noted, and the close follows either way.
    const int32_t rolled = zeq_rollback(db);
    if (rolled < 0) note_failure(db, rolled);
    zeq_close(db);
  }
  return 1;
}

// Ends a writing command and consumes the handle on both outcomes. The summary reaches stdout only
// after the commit succeeded, so a printed summary means a saved change.
int auth_commit_and_print(ZeqDb* db, const char* summary) {
  const int32_t committed = zeq_commit(db);
  if (committed < 0) {
    note_failure(db, committed);
    return auth_report(db, committed, "the change could not be saved");
  }
  zeq_close(db);
  std::printf("%s\n", summary);
  return 0;
}

// Looks up a user (kind 0) or a group (kind 1) by name and answers its id, or the negated code
// after printing the reason. Unlike auth_report it leaves the handle open on failure, so the
// caller still has to close it, as cmd_auth_check does.
int64_t auth_find_named(ZeqDb* db, uint32_t kind, const char* name) {
  constexpr int64_t kInvalidArgument = 10001;
  constexpr int64_t kNotFound = 10002;
  if (kind > 1 || name == nullptr) {
    note_failure(db, kInvalidArgument);
    std::fprintf(stderr, "zeq auth: the registry cannot be read: %s\n", code_name(kInvalidArgument));
    return -kInvalidArgument;
  }
  const int64_t found = zeq_auth_find(db, kind, name);
  if (found >= 0) return found;
  note_failure(db, found);
  // A missing name is the user's mistake and gets a hint to list the names; any other code is told
  // as a registry that cannot be read.
  if (found == -kNotFound) {
    std::fprintf(stderr, "zeq auth: there is no %s \"%s\" (zeq auth show lists them)\n", kind == 0 ? "user" : "group",
                 name);
    return -kNotFound;
  }
  std::fprintf(stderr, "zeq auth: the registry cannot be read: %s\n", code_name(found));
  return found;
}

namespace {

bool is(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

// N of --hours: an unsigned decimal number from 1 to 720, else -1.
long long parse_hours(const char* text) {
  // An empty text would pass the loop untouched, so it is refused first.
  if (text[0] == 0) return -1;
  long long value = 0;
  for (const char* c = text; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
    // Tested after each digit, so the value stays small however long the text is: "720" goes 7,
    // 72, 720 and passes, while "7200" stops at its fourth digit. Overflow cannot happen.
    if (value > 720) return -1;
  }
  return value >= 1 ? value : -1;
}

// Takes the words from args[2] on: the action, the workspace, then USER. The count n includes
// args[0] and args[1], so five is the least that makes args[3] and args[4] readable.
int passkey_args(int n, char** args) {
  constexpr char kForm[] = "passkey: zeq auth passkey invite|revoke|restore|delete <workspace> ...";
  if (n < 5) return auth_usage(kForm);
  if (is(args[2], "invite")) {
    constexpr char kInviteForm[] =
        "passkey invite: zeq auth passkey invite <workspace> USER --url https://... [--hours N]";
    const char* url = nullptr;
    long long hours = 24;
    // Options come in pairs, hence the step of two; a last option without its value is refused.
    // With "--url U --hours 48" n is 9 and the loop visits 5 and 7. An option given twice keeps
    // the later value.
    for (int i = 5; i < n; i += 2) {
      if (i + 1 >= n) return auth_usage(kInviteForm);
      if (is(args[i], "--url")) {
        url = args[i + 1];
      } else if (is(args[i], "--hours")) {
        hours = parse_hours(args[i + 1]);
        if (hours < 0) return auth_usage("--hours: from 1 to 720 (30 days)");
      } else {
        return auth_usage(kInviteForm);
      }
    }
    // A missing --url is not refused here: the command then receives null for it.
    return cmd_auth_passkey_invite(args[3], args[4], url, hours);
  }
  if ((is(args[2], "revoke") || is(args[2], "restore") || is(args[2], "delete")) && n == 6) {
    return cmd_auth_passkey_change(args[3], args[2], args[4], args[5]);
  }
  return auth_usage(kForm);
}

// Same argument layout as passkey_args. For add, args[4] is the user; for revoke and restore it is
// the client id.
int key_args(int n, char** args) {
  constexpr char kForm[] = "key: zeq auth key add|revoke|restore <workspace> ...";
  if (n < 5) return auth_usage(kForm);
  if (is(args[2], "add")) {
    constexpr char kAddForm[] =
        "key add: zeq auth key add <workspace> USER [--label L] [--write] [--public-key FILE.jwk]";
    const char* label = nullptr;
    const char* key_file = nullptr;
    bool write = false;
    // Steps by one because --write stands alone, while the other two options advance the index
    // past their value themselves.
    for (int i = 5; i < n; ++i) {
      if (is(args[i], "--write")) {
        write = true;
      } else if (is(args[i], "--label") && i + 1 < n) {
        // The value is taken as it stands, even when it looks like an option: "--label --write"
        // names the key "--write" and does not set the write flag. As the last word, --label fails
        // the bound test and ends in the usage text.
        label = args[++i];
      } else if (is(args[i], "--public-key") && i + 1 < n) {
        key_file = args[++i];
      } else {
        return auth_usage(kAddForm);
      }
    }
    return cmd_auth_key_add(args[3], args[4], label, write, key_file);
  }
  if ((is(args[2], "revoke") || is(args[2], "restore")) && n == 5) {
    return cmd_auth_key_state(args[3], args[4], is(args[2], "revoke"));
  }
  return auth_usage(kForm);
}

// Shared by user and group, which differ only in the flag they take and their messages. The action
// word in args[2] is passed on unchecked.
int user_group_args(int n, char** args, bool group) {
  if (n < 5) {
    return auth_usage(group ? "group: zeq auth group add|delete <workspace> NAME"
                            : "user: zeq auth user add|disable|enable|delete <workspace> NAME");
  }
  const char* flag_word = group ? "--may-create-tables" : "--root";
  // Five words mean no flag, six mean exactly the flag of this kind: --root after a group name is
  // refused, and so is --may-create-tables after a user name.
  if (n > 6 || (n == 6 && !is(args[5], flag_word))) {
    return auth_usage(group ? "group add takes only --may-create-tables" : "user add takes only --root");
  }
  return cmd_auth_user_group(group, args[2], args[3], args[4], n == 6 ? args[5] : nullptr);
}

// Serves grant, suspend, revoke and resume; the caller has already limited args[1] to these four.
// One command receives them all, with the verb first and the last argument's meaning depending on
// it.
int grant_args(int n, char** args) {
  const char* verb = args[1];
  if (is(verb, "grant")) {
    if (n != 7) return auth_usage("grant: zeq auth grant <workspace> GROUP DATABASE TABLE RIGHTS");
    return cmd_auth_grant(verb, args[2], args[3], args[4], args[5], args[6]);
  }
  if (is(verb, "suspend")) {
    // WHY is a single argument, so a reason of several words has to be quoted in the shell;
    // unquoted, "under audit" makes n 8 and is refused.
    if (n != 7) return auth_usage("suspend: zeq auth suspend <workspace> GROUP DATABASE TABLE WHY");
    return cmd_auth_grant(verb, args[2], args[3], args[4], args[5], args[6]);
  }
  // Only revoke and resume get this far. They take neither rights nor a reason, so the last
  // argument is null.
  if (n != 6) return auth_usage("zeq auth revoke|resume <workspace> GROUP DATABASE TABLE");
  return cmd_auth_grant(verb, args[2], args[3], args[4], args[5], nullptr);
}

}  // namespace

// Picks the command by args[1] and checks the number of words before any args[i] is read. args[0]
// is counted in n but not looked at, so "init <ws>" arrives as n 3. An optional last word that was
// left out is passed on as null, and the command's answer is returned unchanged.
int cmd_auth_args(int n, char** args) {
  if (n <= 1) {
    write_auth_usage();
    return 2;
  }
  const char* word = args[1];
  if (is(word, "init")) {
    if (n == 3) return cmd_auth_init(args[2], "admin");
    if (n == 5 && is(args[3], "--root")) return cmd_auth_init(args[2], args[4]);
    return auth_usage("init: zeq auth init <workspace> [--root NAME]");
  }
  if (is(word, "show")) {
    if (n == 3) return cmd_auth_show(args[2]);
    return auth_usage("show: zeq auth show <workspace>");
  }
  if (is(word, "password")) {
    if (n == 4) return cmd_auth_password(args[2], args[3], false);
    if (n == 5 && is(args[4], "--stdin")) return cmd_auth_password(args[2], args[3], true);
    return auth_usage("password: zeq auth password <workspace> USER [--stdin]");
  }
  // Words are compared whole, so "passkeys" and "passkey", like "keys" and "key", are told apart
  // whatever the order of the tests.
  if (is(word, "passkeys")) {
    if (n == 3 || n == 4) return cmd_auth_passkeys(args[2], n == 4 ? args[3] : nullptr);
    return auth_usage("passkeys: zeq auth passkeys <workspace> [USER]");
  }
  if (is(word, "passkey")) return passkey_args(n, args);
  if (is(word, "keys")) {
    if (n == 3 || n == 4) return cmd_auth_keys(args[2], n == 4 ? args[3] : nullptr);
    return auth_usage("keys: zeq auth keys <workspace> [USER]");
  }
  if (is(word, "key")) return key_args(n, args);
  if (is(word, "signins")) {
    if (n == 3 || n == 4) return cmd_auth_signins(args[2], n == 4 ? args[3] : nullptr);
    return auth_usage("signins: zeq auth signins <workspace> [USER]");
  }
  if (is(word, "signout")) {
    if (n == 4 || n == 5) return cmd_auth_signout(args[2], args[3], n == 5 ? args[4] : nullptr);
    return auth_usage("signout: zeq auth signout <workspace> USER [CLIENT]");
  }
  if (is(word, "check")) {
    if (n == 5 || n == 6) return cmd_auth_check(args[2], args[3], args[4], n == 6 ? args[5] : nullptr);
    return auth_usage("check: zeq auth check <workspace> USER DATABASE [TABLE]");
  }
  if (is(word, "user")) return user_group_args(n, args, false);
  if (is(word, "group")) return user_group_args(n, args, true);
  if (is(word, "member")) {
    // The action is checked here because only a yes or no is handed on: without the test any other
    // word would be taken as remove.
    if (n == 6 && (is(args[2], "add") || is(args[2], "remove"))) {
      return cmd_auth_member(is(args[2], "add"), args[3], args[4], args[5]);
    }
    return auth_usage("member: zeq auth member add|remove <workspace> USER GROUP");
  }
  if (is(word, "grant") || is(word, "suspend") || is(word, "revoke") || is(word, "resume")) {
    return grant_args(n, args);
  }
  return auth_usage("unknown auth command");
}

}  // namespace zeq
