// The auth commands that change who may do what: users and groups, group
// membership, grants (with suspension), passwords, and the sign-ins that
// clients hold. Each runs its changes in the registry's one batch and
// prints one summary line; a failure rolls all of it back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/auth_shared.h"
#include "cli/command_helpers.h"
#include "platform/terminal.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

// Codes are positive here, while the registry's functions return them negated, so results are
// compared with -kNotFound and -kWrongState.
constexpr int64_t kNotFound = 10002;
constexpr int64_t kWrongState = 10007;
constexpr uint32_t kPasswordIterations = 600000;
// Both limits are inclusive and applied to the string's size: 12 and 256 pass, 11 and 257 are
// refused.
constexpr size_t kPasswordMin = 12;
constexpr size_t kPasswordMax = 256;
constexpr uint32_t kMethodPassword = 3;

bool is(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

// Leaves the registry as it was, for a refusal that is no failure of the
// registry itself.
void drop(ZeqDb* db) {
  (void)zeq_rollback(db);
  zeq_close(db);
}

struct Rights {
  bool read = false;
  bool write = false;
  bool schema = false;
};

// Reads one word per turn: "read,write" takes 4 characters, steps past the comma, takes "write"
// and ends as no comma is left. An empty word fails, so "read," and "" are refused, while a
// repeated word does no harm. After false, out may be partly set and must not be used.
bool parse_rights(const char* text, Rights* out) {
  constexpr size_t kWordMax = 15;
  const char* at = text;
  for (;;) {
    const char* comma = std::strchr(at, ',');
    const size_t length = comma != nullptr ? static_cast<size_t>(comma - at) : std::strlen(at);
    // The length is bounded before the copy, so an overlong argument is refused without being
    // copied.
    if (length == 0 || length > kWordMax) return false;
    const std::string word(at, length);
    if (word == "read") {
      out->read = true;
    } else if (word == "write") {
      out->write = true;
    } else if (word == "schema") {
      out->schema = true;
    } else {
      return false;
    }
    if (comma == nullptr) return true;
    at = comma + 1;
  }
}

struct GrantSearch {
  const char* group;
  const char* database;
  const char* table;
  // Ids are never negative here, so -1 can stand for "no match" and find_grant can return it as it
  // is.
  int64_t found = -1;
};

// Listing callback that compares the three names and ends the walk with 0 at the first match; 1
// asks for the next row. An empty database name matches only a grant whose database is empty too.
int32_t match_grant(void* user, const ZeqAuthGrantRow* row) {
  auto* search = static_cast<GrantSearch*>(user);
  if (ascii_equal_folded(row->group_name, search->group) && ascii_equal_folded(row->database, search->database) &&
      ascii_equal_folded(row->table_name, search->table)) {
    search->found = static_cast<int64_t>(row->id);
    return 0;
  }
  return 1;
}

// The grant of the group (by name) on the database and table, letter case
// ignored: its id, -1 when there is none, or a negated code.
int64_t find_grant(ZeqDb* db, const char* group, const char* database, const char* table) {
  GrantSearch search{group, database, table};
  const int32_t listed = zeq_auth_grants(db, match_grant, &search);
  // A failure is noted here, so callers only have to tell three ranges apart: below -1 a failure,
  // -1 no grant, 0 and up an id.
  if (listed < 0) {
    note_failure(db, listed);
    return listed;
  }
  return search.found;
}

// Takes over db: each path either drops the batch or hands db to auth_report or
// auth_commit_and_print, so the caller must not use it again.
int run_user_action(ZeqDb* db, const char* action, const char* workspace, const char* name, int64_t id) {
  int32_t result;
  const char* done;
  if (is(action, "delete")) {
    result = zeq_auth_delete_user(db, id);
    done = "deleted";
  } else if (is(action, "disable")) {
    result = zeq_auth_set_disabled(db, id, 1);
    done = "disabled";
  } else if (is(action, "enable")) {
    result = zeq_auth_set_disabled(db, id, 0);
    done = "enabled";
  } else {
    // Nothing was changed, yet the batch is open and has to be given back before the usage text.
    drop(db);
    return auth_usage("user: add, disable, enable or delete");
  }
  // Tested before the general failure so that the user learns the reason and the way out: the
  // registry refuses to lose its last enabled root user.
  if (result == -kWrongState) {
    note_failure(db, result);
    std::fprintf(stderr,
                 "zeq auth: %s is the last enabled root user and stays (make another root first: zeq auth user add "
                 "%s NAME --root)\n",
                 name, workspace);
    drop(db);
    return 1;
  }
  if (result < 0) return auth_report(db, result, "not done");
  char summary[512];
  std::snprintf(summary, sizeof summary, "user %s %s", name, done);
  return auth_commit_and_print(db, summary);
}

struct PasswordSearch {
  int64_t user_id;
  int64_t found = -1;
};

// Stops at the user's first password credential. cmd_auth_password replaces that one instead of
// adding another, which keeps a user at one password.
int32_t match_password(void* user, const ZeqAuthCredentialRow* row) {
  auto* search = static_cast<PasswordSearch*>(user);
  if (row->user_id == search->user_id && std::strcmp(row->method, "password") == 0) {
    search->found = static_cast<int64_t>(row->id);
    return 0;
  }
  return 1;
}

// A password as read, wiped when it goes.
struct Secret {
  platform::SecretLine line;
  // Covers the early returns of cmd_auth_password as well. It wipes text.size() bytes, so
  // characters removed from the text before this must be wiped on removal, as read_password does.
  ~Secret() {
    if (!line.text.empty()) platform::wipe_secret(line.text.data(), line.text.size());
  }
  // An overlong line counts as given, so that it reaches password_fault and is refused for its
  // length, not reported as no password at all.
  bool given() const { return line.status == platform::SecretStatus::line || too_long(); }
  bool too_long() const { return line.status == platform::SecretStatus::too_long; }
};

// One line, its trailing CR and LF characters removed.
void read_password(const char* prompt, Secret* secret) {
  secret->line = platform::read_secret_line(prompt);
  std::string& text = secret->line.text;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
    // Wiped before pop_back, because afterwards the byte lies outside size() and the destructor
    // would miss it.
    platform::wipe_secret(&text.back(), 1);
    text.pop_back();
  }
}

// Why a password is refused, or null.
const char* password_fault(const Secret& secret, char* text, size_t capacity) {
  const std::string& p = secret.line.text;
  // too_long is asked first because the text of an overlong line need not hold what was typed, so
  // its size must not lead to the "at least" message.
  if (!secret.too_long() && p.size() < kPasswordMin) {
    std::snprintf(text, capacity, "a password has at least %u characters", static_cast<unsigned>(kPasswordMin));
    return text;
  }
  if (secret.too_long() || p.size() > kPasswordMax) {
    std::snprintf(text, capacity, "a password has at most %u bytes", static_cast<unsigned>(kPasswordMax));
    return text;
  }
  // The explicit length 3 puts the NUL into the set; built from the literal alone, the string
  // would end before it. Line ends at the tail are already gone, so this finds those inside the
  // password.
  if (p.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return "a password holds no line breaks or NUL";
  return nullptr;
}

// A sign-in copied out of its row, so cmd_auth_signins can close the registry before printing and
// cmd_auth_signout can change sign-ins after the listing is over.
struct SigninLine {
  int64_t user_id;
  std::string user;
  std::string client_id;
  std::string client;
  std::string scope;
  int64_t created;
  int64_t used;
  int64_t expires;
  bool revoked;
  std::string why;
  uint64_t id;
};

int32_t collect_signin(void* user, const ZeqAuthSigninRow* row) {
  // The values are matched to SigninLine's members by position. Several neighbours share a type,
  // so a swapped pair would compile and show the wrong field; a new member needs its value at the
  // same place. Null texts become empty.
  static_cast<std::vector<SigninLine>*>(user)->push_back(
      SigninLine{row->user_id, row->user_name != nullptr ? row->user_name : "",
                 row->client_id != nullptr ? row->client_id : "", row->client_name != nullptr ? row->client_name : "",
                 row->scope != nullptr ? row->scope : "", row->created_at, row->used_at, row->expires_at,
                 row->revoked != 0, row->why_revoked != nullptr ? row->why_revoked : "", row->id});
  return 1;
}

// Cuts the seconds off without rounding: 90 gives "1970-01-01 00:01". A time that gmtime_r cannot
// express gives "?" and does not fail the listing.
std::string utc_minute(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = {};
  if (gmtime_r(&t, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) {
    return "?";
  }
  return text;
}

// The moment of expiry already counts as ended: with expires 1000 a sign-in is live at 999 and not
// at 1000.
bool signin_live(const SigninLine& s, int64_t now) { return !s.revoked && s.expires > now; }

}  // namespace

int cmd_auth_user_group(bool group, const char* action, const char* workspace, const char* name, const char* flag) {
  ZeqDb* db = open_registry(workspace, true);
  if (db == nullptr) return 1;
  const uint32_t kind = group ? 1 : 0;
  const char* noun = group ? "group" : "user";
  if (is(action, "add")) {
    // For add, "not found" is the good answer. An id means the name is taken, and another code
    // means the registry could not be read, which must not pass for a free name.
    const int64_t there = zeq_auth_find(db, kind, name);
    if (there >= 0) {
      std::fprintf(stderr, "zeq auth: there is a %s \"%s\" already\n", noun, name);
      drop(db);
      return 1;
    }
    if (there != -kNotFound) {
      note_failure(db, there);
      std::fprintf(stderr, "zeq auth: the registry cannot be read: %s\n", code_name(there));
      drop(db);
      return 1;
    }
    // Only the presence of the flag counts, not its text: for a group it allows creating tables,
    // for a user it means root.
    const bool flagged = flag != nullptr;
    const int64_t added = group ? zeq_auth_add_group(db, name, flagged ? 1 : 0)
                                : zeq_auth_add_user(db, name, flagged ? 1 : 0);
    if (added < 0) {
      char what[64];
      std::snprintf(what, sizeof what, "not added (a name is 1..%d bytes)", ZEQ_AUTH_NAME_MAX);
      return auth_report(db, added, what);
    }
    char summary[512];
    std::snprintf(summary, sizeof summary, "%s %s added%s", noun, name,
                  !flagged ? "" : (group ? " (may create tables)" : " (root)"));
    return auth_commit_and_print(db, summary);
  }
  // Refused, not ignored, so that a flag given with delete or disable cannot seem to have had an
  // effect.
  if (flag != nullptr) {
    drop(db);
    return auth_usage("only add takes a flag");
  }
  const int64_t id = auth_find_named(db, kind, name);
  if (id < 0) {
    drop(db);
    return 1;
  }
  if (!group) return run_user_action(db, action, workspace, name, id);
  if (!is(action, "delete")) {
    drop(db);
    return auth_usage("group: add or delete");
  }
  const int32_t deleted = zeq_auth_delete_group(db, id);
  if (deleted < 0) return auth_report(db, deleted, "not done");
  char summary[512];
  std::snprintf(summary, sizeof summary, "group %s deleted", name);
  return auth_commit_and_print(db, summary);
}

int cmd_auth_member(bool add, const char* workspace, const char* user, const char* group) {
  ZeqDb* db = open_registry(workspace, true);
  if (db == nullptr) return 1;
  const int64_t user_id = auth_find_named(db, 0, user);
  // The group is looked up only if the user was found, so one failure leads to one message.
  const int64_t group_id = user_id >= 0 ? auth_find_named(db, 1, group) : -1;
  if (user_id < 0 || group_id < 0) {
    drop(db);
    return 1;
  }
  const int32_t changed = add ? zeq_auth_add_member(db, user_id, group_id)
                              : zeq_auth_remove_member(db, user_id, group_id);
  if (changed < 0) return auth_report(db, changed, "not done");
  char summary[512];
  std::snprintf(summary, sizeof summary, "%s %s %s", user, add ? "joins" : "leaves", group);
  return auth_commit_and_print(db, summary);
}

// last depends on the verb: the list of rights for grant, the reason for suspend, unused
// otherwise. A verb other than grant, revoke and suspend lifts a suspension, so the caller must
// have checked it.
int cmd_auth_grant(const char* verb, const char* workspace, const char* group, const char* database, const char* table,
                   const char* last) {
  ZeqDb* db = open_registry(workspace, true);
  if (db == nullptr) return 1;
  char summary[512];
  if (is(verb, "grant")) {
    Rights rights;
    // Parsed before the lookups, so a misspelt right is reported ahead of an unknown group.
    if (!parse_rights(last, &rights)) {
      drop(db);
      return auth_usage("RIGHTS: read, write, schema, comma-separated (write and schema include read)");
    }
    const int64_t group_id = auth_find_named(db, 1, group);
    if (group_id < 0) {
      drop(db);
      return 1;
    }
    // A group holds one grant per database and table, so new rights are not merged into an old
    // grant: it has to be revoked first.
    const int64_t there = find_grant(db, group, database, table);
    if (there < -1) return auth_report(db, there, "the grants cannot be read");
    if (there >= 0) {
      std::fprintf(stderr,
                   "zeq auth: %s has a grant on %s.%s already (one per group, database and table: zeq auth revoke it "
                   "first)\n",
                   group, database, table);
      drop(db);
      return 1;
    }
    const int64_t made = zeq_auth_grant(db, group_id, database, table, rights.read ? 1 : 0, rights.write ? 1 : 0,
                                        rights.schema ? 1 : 0);
    if (made < 0) {
      char what[96];
      std::snprintf(what, sizeof what, "the grant was not made (a database name is 0..%d bytes, a table name 1..%d)",
                    ZEQ_AUTH_NAME_MAX, ZEQ_AUTH_NAME_MAX);
      return auth_report(db, made, what);
    }
    std::snprintf(summary, sizeof summary, "%s may now read%s%s %s.%s", group, rights.write ? ", write" : "",
                  rights.schema ? ", change the structure of" : "", database, table);
    return auth_commit_and_print(db, summary);
  }
  // The group is matched by the name in the grants and not looked up itself, so an unknown group
  // is reported as having no grant.
  const int64_t grant = find_grant(db, group, database, table);
  if (grant < -1) {
    std::fprintf(stderr, "zeq auth: the grants cannot be read: %s\n", code_name(grant));
    drop(db);
    return 1;
  }
  if (grant < 0) {
    std::fprintf(stderr, "zeq auth: %s has no grant on %s.%s (zeq auth show lists the grants)\n", group, database,
                 table);
    drop(db);
    return 1;
  }
  int32_t result;
  const char* done;
  if (is(verb, "revoke")) {
    result = zeq_auth_revoke(db, grant);
    done = "revoked";
  } else if (is(verb, "suspend")) {
    result = zeq_auth_suspend(db, grant, 1, last);
    done = "suspended";
  } else {
    result = zeq_auth_suspend(db, grant, 0, nullptr);
    done = "in force again";
  }
  if (result < 0) return auth_report(db, result, "not done");
  std::snprintf(summary, sizeof summary, "the grant of %s on %s.%s is %s", group, database, table, done);
  return auth_commit_and_print(db, summary);
}

int cmd_auth_password(const char* workspace, const char* user, bool from_stdin) {
  // The batch (and with it the write gate) is taken only once the password
  // is typed, so that a slow typist holds up no other writer.
  ZeqDb* db = open_registry_unbatched(workspace, true);
  if (db == nullptr) return 1;
  // Looked up before the prompt, so nobody types a password for a user who does not exist.
  const int64_t user_id = auth_find_named(db, 0, user);
  if (user_id < 0) {
    // A plain close is enough on the paths before zeq_batch_begin: there is no batch to roll back
    // yet.
    zeq_close(db);
    return 1;
  }
  const bool terminal = platform::stdin_is_terminal();
  char prompt[160];
  std::snprintf(prompt, sizeof prompt, "Password for %s: ", user);
  // On a terminal the reader writes the prompt itself, with echo off.
  if (!from_stdin && !terminal) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  Secret first;
  Secret second;
  read_password(from_stdin ? nullptr : prompt, &first);
  bool differ = false;
  // The second entry guards against typing errors that echo-off hides. Piped input is read once,
  // so a script supplies a single line.
  if (first.given() && terminal && !from_stdin) {
    read_password("Again: ", &second);
    differ = second.line.status != first.line.status || second.line.text != first.line.text;
  }
  // Stands before the differ test: if input ends at "Again: ", the two entries differ as well, but
  // the truer message is that no password was given.
  if (!first.given() || (terminal && !from_stdin && !second.given())) {
    std::fputs("zeq auth: no password was given\n", stderr);
    zeq_close(db);
    return 1;
  }
  if (differ) {
    std::fputs("zeq auth: the two passwords differ: nothing changed\n", stderr);
    zeq_close(db);
    return 1;
  }
  char why[96];
  // Checking the first entry is enough, since the second is equal to it by now. The fault may
  // point into why, which therefore has to outlive its use.
  if (const char* fault = password_fault(first, why, sizeof why); fault != nullptr) {
    std::fprintf(stderr, "zeq auth: %s: nothing changed\n", fault);
    zeq_close(db);
    return 1;
  }
  char record[128] = {};
  // On success made is the record's length, which is passed on below in place of a strlen.
  const int32_t made = zeq_password_record(first.line.text.data(), static_cast<uint32_t>(first.line.text.size()),
                                           kPasswordIterations, record, static_cast<int32_t>(sizeof record));
  if (made < 0) {
    std::fputs("zeq auth: the system gave no randomness for the salt: nothing changed\n", stderr);
    zeq_close(db);
    return 1;
  }
  // A chain in which each step runs only if the one before succeeded, so a single test at the end
  // covers them. result is 64 bits wide because adding a credential returns an id.
  int64_t result = zeq_batch_begin(db);
  PasswordSearch search{user_id};
  if (result >= 0) result = zeq_auth_credentials(db, match_password, &search);
  if (result >= 0) {
    result = search.found < 0 ? zeq_auth_add_credential(db, user_id, kMethodPassword, record, made, nullptr)
                              : zeq_auth_set_material(db, search.found, record, made);
  }
  if (result < 0) return auth_report(db, result, "the password was not set");
  // search.found keeps the value from the lookup, so it still tells a first password from a
  // replaced one after the write.
  char summary[512];
  std::snprintf(summary, sizeof summary, "%s's password is %s (kept as a PBKDF2 record, never itself)", user,
                search.found < 0 ? "set" : "changed");
  return auth_commit_and_print(db, summary);
}

int cmd_auth_signins(const char* workspace, const char* user) {
  ZeqDb* db = open_registry(workspace, false);
  if (db == nullptr) return 1;
  std::vector<SigninLine> rows;
  const int32_t listed = zeq_auth_signins(db, collect_signin, &rows);
  if (listed < 0) return auth_report(db, listed, "the signins cannot be read");
  zeq_close(db);
  // Read once, so that rows of one listing are judged against the same moment.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  bool printed = false;
  for (const SigninLine& s : rows) {
    if (user != nullptr && s.user != user) continue;
    const bool live = signin_live(s, now);
    // Left empty for an ended sign-in. An expired one prints just "ENDED"; a revoked one adds its
    // reason if the registry has one.
    const std::string until = live ? utc_minute(s.expires) : "";
    const bool reason = s.revoked && !s.why.empty();
    std::printf("  %-12s %-22s %-17s since %s, used %s; %s %s%s%s\n", s.user.c_str(), s.client.c_str(), s.scope.c_str(),
                utc_minute(s.created).c_str(), utc_minute(s.used).c_str(), live ? "until" : "ENDED", until.c_str(),
                reason ? ": " : "", reason ? s.why.c_str() : "");
    // The id gets a line of its own because cmd_auth_signout matches clients by this id and not by
    // the name shown above it.
    std::printf("  %-12s %s\n", "", s.client_id.c_str());
    printed = true;
  }
  if (!printed) {
    if (user != nullptr) {
      std::printf("%s has let no client in\n", user);
    } else {
      std::fputs("no client has been let in\n", stdout);
    }
  }
  return 0;
}

int cmd_auth_signout(const char* workspace, const char* user, const char* client) {
  ZeqDb* db = open_registry(workspace, true);
  if (db == nullptr) return 1;
  const int64_t user_id = auth_find_named(db, 0, user);
  if (user_id < 0) {
    drop(db);
    return 1;
  }
  std::vector<SigninLine> rows;
  const int32_t listed = zeq_auth_signins(db, collect_signin, &rows);
  if (listed < 0) return auth_report(db, listed, "the signins cannot be read: none was ended");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  int ended = 0;
  for (const SigninLine& s : rows) {
    // Ended sign-ins are passed over, so the count covers those this command ended and an earlier
    // reason is not overwritten. With none left, the command still succeeds and reports 0.
    if (s.user_id != user_id || !signin_live(s, now)) continue;
    // A null client means the user's sign-ins at whichever client.
    if (client != nullptr && s.client_id != client) continue;
    const int32_t revoked = zeq_auth_revoke_signin(db, static_cast<int64_t>(s.id), "signed out by an administrator");
    // One failure stops the loop and nothing is committed, so the user is not left with half of
    // the sign-ins ended.
    if (revoked < 0) {
      note_failure(db, revoked);
      return auth_report(db, -1, "a signin was not ended");
    }
    ++ended;
  }
  char summary[1536];
  // snprintf cuts a long user or client name at the buffer's end; that shortens the message and
  // not the work done.
  std::snprintf(summary, sizeof summary,
                "%d signin(s) of %s ended%s%s; a running server refuses their tokens from the next request", ended,
                user, client != nullptr ? " for " : "", client != nullptr ? client : "");
  return auth_commit_and_print(db, summary);
}

}  // namespace zeq
