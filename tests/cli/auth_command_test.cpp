// zeq auth as a user runs it, checked against the registry itself: what
// `check` answers equals what the registry computes for every user, place
// and table; passwords land as records that derive from exactly the line
// typed; sign-ins are listed and ended; a path too long and a failed commit
// leave nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/console_runner.h"
#include "crypto/base64.h"
#include "crypto/hmac_kdf.h"
#include "platform/file.h"
#include "zeq.h"

// POSIX has programs declare this themselves. It is handed to posix_spawn so that the console runs
// with the test's own environment.
extern char** environ;

namespace zeq {
namespace {

using testing::ConsoleRun;
using testing::read_file;
using testing::run_zeq;

// Reads the expected usage text from the test cases folder on each call, so the tests share one
// copy of it.
std::string auth_usage() { return read_file(std::string(ZEQ_CLI_CASES) + "/auth_usage.txt"); }

// The part added is 16 bytes long, which WorkspacePathTooLong counts on.
std::string registry_of(const std::string& ws) { return ws + "/.zeq/server.zeq"; }

// Runs a setup command that has to succeed. ASSERT leaves only this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void auth_ok(const std::vector<std::string>& words) {
  std::vector<std::string> args{"auth"};
  args.insert(args.end(), words.begin(), words.end());
  const ConsoleRun run = run_zeq(args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// The console with standard input read from a file of these bytes.
ConsoleRun run_with_input(const std::vector<std::string>& args, const std::string& input, const std::string& dir) {
  const std::string in = dir + "/stdin.bin", out = dir + "/stdout.txt", err = dir + "/stderr.txt";
  // The input file must exist before the spawn, because the child opens it for reading without
  // creating it.
  testing::write_file(in, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions take place in the child and replace descriptors 0, 1 and 2. The output files are
  // truncated, so a second run in the same folder does not see the text of the first.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers borrow from args, which outlives the call. posix_spawn takes non-const strings
  // but does not change them, and the array has to end with a null.
  std::vector<char*> argv{const_cast<char*>(ZEQ_CLI_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ConsoleRun run;
  if (posix_spawn(&pid, ZEQ_CLI_PATH, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal is reported the way a shell does it, as 128 plus the signal
    // number: SIGKILL, 9, gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// An owned copy of a credential row, usable after the callback has returned and the registry is
// closed.
struct Credential {
  int64_t user_id;
  std::string method;
  std::string material;
};

// Reads the registry directly instead of trusting what the console prints. If it cannot be opened
// the list is empty, but the test has already failed by then, so a test that expects no
// credentials cannot pass by mistake.
std::vector<Credential> credentials(const std::string& ws) {
  std::vector<Credential> out;
  ZeqDb* db = zeq_open_readonly(registry_of(ws).c_str());
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return out;
  EXPECT_EQ(zeq_auth_credentials(
                db,
                [](void* user, const ZeqAuthCredentialRow* row) -> int32_t {
                  // The material comes as bytes with a length, so it is copied by that length and
                  // not up to a NUL.
                  static_cast<std::vector<Credential>*>(user)->push_back(
                      {row->user_id, row->method,
                       std::string(reinterpret_cast<const char*>(row->material), row->material_length)});
                  return 1;
                },
                &out),
            0);
  zeq_close(db);
  return out;
}

// Gives each user as "name|is_root|disabled|groups", for example "bob|0|0|staff", in the order the
// registry lists them.
std::vector<std::string> user_lines(const std::string& ws) {
  std::vector<std::string> out;
  ZeqDb* db = zeq_open_readonly(registry_of(ws).c_str());
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return out;
  EXPECT_EQ(zeq_auth_users(
                db,
                [](void* user, const ZeqAuthUserRow* row) -> int32_t {
                  static_cast<std::vector<std::string>*>(user)->push_back(
                      std::string(row->name) + "|" + std::to_string(row->is_root) + "|" +
                      std::to_string(row->disabled) + "|" + row->groups);
                  return 1;
                },
                &out),
            0);
  zeq_close(db);
  return out;
}

// Whether the record is the PBKDF2 of exactly these password bytes.
bool record_derives_from(const std::string& record, const std::string& password) {
  // The record is this head, the iteration count, a '$', the salt in base64, another '$' and the
  // derived key in base64.
  const std::string head = "pbkdf2-sha256$i=";
  if (record.rfind(head, 0) != 0) return false;
  const size_t salt_at = record.find('$', head.size());
  // With no '$' found, salt_at + 1 wraps to 0 and the search merely starts at the front; the check
  // that follows refuses the record in that case.
  const size_t key_at = record.find('$', salt_at + 1);
  if (salt_at == std::string::npos || key_at == std::string::npos) return false;
  const uint32_t iterations = static_cast<uint32_t>(std::stoul(record.substr(head.size(), salt_at - head.size())));
  // There is room for more than the 16 and 32 bytes expected, so that a somewhat longer salt or
  // key is seen by its length and refused.
  uint8_t salt[64], key[64];
  const int64_t salt_length = base64_decode(key_at - salt_at - 1, record.c_str() + salt_at + 1, sizeof salt, salt);
  const int64_t key_length = base64_decode(record.size() - key_at - 1, record.c_str() + key_at + 1, sizeof key, key);
  if (salt_length != 16 || key_length != 32) return false;
  uint8_t derived[32];
  // Derives the key again with the record's own salt and count. A stray CR or LF kept with the
  // password would give another key, which is how the tests know exactly which bytes were used.
  pbkdf2_hmac_sha256(password.size(), password.data(), 16, salt, iterations, sizeof derived, derived);
  return std::memcmp(derived, key, sizeof derived) == 0;
}

// Without a subcommand the usage goes to standard error, standard output stays empty and the exit
// code is 2.
TEST(AuthCommand, UsageIsTheCommittedCopy) {
  const ConsoleRun run = run_zeq({"auth"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, auth_usage());
  const std::string usage = auth_usage();
  // The output was compared with the file itself, so the size and line count are fixed here as
  // well. They catch an edit to the file, or one that was read as empty.
  EXPECT_EQ(usage.size(), 1941u);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 28);
}

// The registry path is the workspace and 16 bytes; 1,023 bytes is the most.
TEST(AuthCommand, WorkspacePathTooLong) {
  // 1,007 and 16 bytes make 1,023, which just fits; one byte more makes 1,024.
  const std::string fits(1007, 'w');
  const std::string over(1008, 'w');
  // The longest path that fits passes the length check and fails later, because no registry is
  // there. The different message shows which check answered.
  const ConsoleRun edge = run_zeq({"auth", "show", fits});
  EXPECT_EQ(edge.exit_code, 1);
  EXPECT_EQ(edge.err, "zeq auth: " + fits + " has no rights registry (make it: zeq auth init " + fits + ")\n");
  for (const std::string& ws : {over, std::string(1010, 'w')}) {
    // For init an overlong path counts as wrong usage: exit code 2 with the usage text after the
    // message. The other commands exit with 1 and print the message alone.
    const ConsoleRun init = run_zeq({"auth", "init", ws});
    EXPECT_EQ(init.exit_code, 2);
    EXPECT_EQ(init.err, "zeq auth: the workspace path is too long\n" + auth_usage());
    for (const char* command : {"show", "signins"}) {
      const ConsoleRun run = run_zeq({"auth", command, ws});
      EXPECT_EQ(run.exit_code, 1) << command;
      EXPECT_EQ(run.err, "zeq auth: the workspace path is too long\n") << command;
    }
    const ConsoleRun grant = run_zeq({"auth", "grant", ws, "g", "db", "t", "read"});
    EXPECT_EQ(grant.exit_code, 1);
    EXPECT_EQ(grant.err, "zeq auth: the workspace path is too long\n");
  }
}

// The registry holds password records and key digests: its folder and file
// are the owner's alone under a permissive umask, also after more writes.
TEST(AuthCommand, InitMakesTheRegistryOwnerOnly) {
  // A umask of 0 takes no permission bits away, so modes of 0700 and 0600 can come only from the
  // program itself.
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    const std::string ws = testing::fresh_dir("auth_modes_" + std::to_string(mask));
    // The umask belongs to the whole process and is inherited by the console. It is put back
    // before the first ASSERT, which could otherwise leave the test with the mask still changed.
    const mode_t saved = ::umask(mask);
    const ConsoleRun init = run_zeq({"auth", "init", ws});
    const ConsoleRun user = run_zeq({"auth", "user", "add", ws, "bob"});
    ::umask(saved);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    ASSERT_EQ(user.exit_code, 0) << user.err;
    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(::stat((ws + "/.zeq").c_str(), &folder), 0);
    ASSERT_EQ(::stat(registry_of(ws).c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777u, 0700u) << "umask " << mask;
    EXPECT_EQ(file.st_mode & 0777u, 0600u) << "umask " << mask;
  }
}

// The line `zeq auth check` should print, built from the registry's own
// access record.
std::string expected_check(ZeqDb* db, const std::string& user, const std::string& database, const char* table) {
  const int64_t id = zeq_auth_find(db, 0, user.c_str());
  EXPECT_GE(id, 0) << user;
  ZeqAuthAccess a{};
  // An empty table name asks for the same access record as no table at all. The text still
  // differs: null gives the "in sales" line, while "" gives a line that begins "ann on sales.:".
  EXPECT_EQ(zeq_auth_access(db, id, database.c_str(), table != nullptr && table[0] != 0 ? table : nullptr, &a), 0);
  // Disabled is tested before root. The user "old" is both, and must be told that nothing is
  // allowed.
  if (a.active == 0) return user + " is disabled: may do nothing\n";
  if (a.root != 0) return user + " is root: no limits\n";
  if (table == nullptr) {
    return user + " in " + database + ": " +
           (a.can_create_tables != 0 ? "may create tables (they belong to the user's group)"
                                     : "may not create tables") +
           "\n";
  }
  std::string line = user + " on " + database + "." + table + ": " + (a.can_read != 0 ? "read" : "nothing");
  if (a.can_write != 0) line += ", write";
  if (a.can_schema != 0) line += ", schema";
  if (a.can_read == 0) line += " (no grant of a group of theirs, or it is suspended)";
  return line + "\n";
}

TEST(AuthCommand, CheckAnswersWhatTheRegistryComputes) {
  const std::string ws = testing::fresh_dir("auth_check_oracle");
  // The setup mixes wildcards for database and table, an empty database name, users in two groups,
  // suspended grants and disabled users. One suspend names "SALES" and "Orders" in another case
  // than its grant.
  const std::vector<std::vector<std::string>> setup = {
      {"init", ws, "--root", "root1"},
      {"group", "add", ws, "readers"},
      {"group", "add", ws, "writers"},
      {"group", "add", ws, "builders", "--may-create-tables"},
      {"group", "add", ws, "paused"},
      {"user", "add", ws, "ann"},
      {"user", "add", ws, "ben"},
      {"user", "add", ws, "cat"},
      {"user", "add", ws, "dan"},
      {"user", "add", ws, "eve"},
      {"user", "add", ws, "old", "--root"},
      {"member", "add", ws, "ann", "readers"},
      {"member", "add", ws, "ben", "writers"},
      {"member", "add", ws, "ben", "readers"},
      {"member", "add", ws, "cat", "builders"},
      {"member", "add", ws, "dan", "paused"},
      {"member", "add", ws, "eve", "readers"},
      {"member", "add", ws, "eve", "paused"},
      {"grant", ws, "readers", "sales", "*", "read"},
      {"grant", ws, "writers", "sales", "orders", "write"},
      {"grant", ws, "writers", "*", "notes", "read,write"},
      {"grant", ws, "builders", "lab", "*", "schema"},
      {"grant", ws, "builders", "", "local", "read"},
      {"grant", ws, "paused", "sales", "orders", "read,write,schema"},
      {"suspend", ws, "paused", "SALES", "Orders", "audit"},
      {"grant", ws, "paused", "*", "*", "read"},
      {"suspend", ws, "paused", "*", "*", ""},
      {"user", "disable", ws, "eve"},
      {"user", "disable", ws, "old"},
  };
  // The order matters: groups and users come before the memberships and grants that name them, and
  // a grant comes before its suspension. Disabling "old" is allowed because root1 remains as an
  // enabled root.
  for (const auto& words : setup) ASSERT_NO_FATAL_FAILURE(auth_ok(words));

  ZeqDb* db = zeq_open_readonly(registry_of(ws).c_str());
  ASSERT_NE(db, nullptr);
  int compared = 0;
  // Seven users, five databases and seven table choices give 245 comparisons. "BEN" also checks
  // that a user is found in another case and that the answer repeats the name as it was typed.
  for (const char* user : {"root1", "ann", "BEN", "cat", "dan", "eve", "old"}) {
    for (const char* database : {"sales", "Sales", "lab", "other", ""}) {
      for (const char* table : std::vector<const char*>{"orders", "ORDERS", "notes", "local", "x", "", nullptr}) {
        std::vector<std::string> args{"auth", "check", ws, user, database};
        // Null leaves the word off the command line, while "" is passed as an empty word; the two
        // take different paths in the answer.
        if (table != nullptr) args.push_back(table);
        const ConsoleRun run = run_zeq(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, expected_check(db, user, database, table))
            << user << " " << database << " " << (table != nullptr ? table : "(none)");
        ++compared;
      }
    }
  }
  zeq_close(db);
  // The grid must have reached grants that give something and ones that do
  // not, or the comparison says little.
  const ConsoleRun granted = run_zeq({"auth", "check", ws, "ben", "sales", "orders"});
  // These three answers are written out by hand, since the grid takes its expected values from the
  // registry. Ben reads through "readers" and writes through "writers", so rights from several
  // groups add up.
  EXPECT_EQ(granted.out, "ben on sales.orders: read, write\n");
  const ConsoleRun paused = run_zeq({"auth", "check", ws, "dan", "sales", "orders"});
  EXPECT_EQ(paused.out, "dan on sales.orders: nothing (no grant of a group of theirs, or it is suspended)\n");
  const ConsoleRun builder = run_zeq({"auth", "check", ws, "cat", "lab"});
  EXPECT_EQ(builder.out, "cat in lab: may create tables (they belong to the user's group)\n");
  EXPECT_GT(compared, 0);
}

TEST(AuthCommand, PasswordRefusalsChangeNothing) {
  const std::string ws = testing::fresh_dir("auth_password_rules");
  ASSERT_NO_FATAL_FAILURE(auth_ok({"init", ws}));
  ASSERT_NO_FATAL_FAILURE(auth_ok({"user", "add", ws, "bob"}));
  struct Refusal {
    std::string input;
    std::string message;
  };
  // No input at all differs from an empty line, which is merely too short. Every CR before the LF
  // is dropped, so "elevenbytes\r\r\n" counts as 11 bytes and not 12, while a CR inside the line
  // is refused. The case with a NUL gives its length, 20, because the string would otherwise end
  // at the NUL.
  const std::vector<Refusal> refusals = {
      {"", "zeq auth: no password was given\n"},
      {"elevenbytes\n", "zeq auth: a password has at least 12 characters: nothing changed\n"},
      {"\n", "zeq auth: a password has at least 12 characters: nothing changed\n"},
      {"elevenbytes\r\r\n", "zeq auth: a password has at least 12 characters: nothing changed\n"},
      {std::string(257, 'p') + "\n", "zeq auth: a password has at most 256 bytes: nothing changed\n"},
      {std::string(100000, 'p'), "zeq auth: a password has at most 256 bytes: nothing changed\n"},
      {"twelve bytes\rinside\n", "zeq auth: a password holds no line breaks or NUL: nothing changed\n"},
      {std::string("twelve bytes\0inside\n", 20),
       "zeq auth: a password holds no line breaks or NUL: nothing changed\n"},
  };
  for (const Refusal& r : refusals) {
    const ConsoleRun run = run_with_input({"auth", "password", ws, "bob", "--stdin"}, r.input, ws);
    EXPECT_EQ(run.exit_code, 1) << r.message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, r.message);
  }
  // One look after all the refusals is enough, as a record stored by any of them would still be
  // there.
  EXPECT_TRUE(credentials(ws).empty());
}

TEST(AuthCommand, PasswordIsKeptAsARecordOfTheLineTyped) {
  const std::string ws = testing::fresh_dir("auth_password_set");
  ASSERT_NO_FATAL_FAILURE(auth_ok({"init", ws}));
  ASSERT_NO_FATAL_FAILURE(auth_ok({"user", "add", ws, "bob"}));
  const std::string password = "correct horse battery";
  // Only the first line counts; its CR LF is no part of the password.
  const ConsoleRun set = run_with_input({"auth", "password", ws, "BOB", "--stdin"}, password + "\r\nignored\n", ws);
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // With --stdin there is no prompt, so standard error stays empty.
  EXPECT_EQ(set.err, "");
  // The message repeats the name as typed, although the user was added as "bob".
  EXPECT_EQ(set.out, "BOB's password is set (kept as a PBKDF2 record, never itself)\n");
  std::vector<Credential> kept = credentials(ws);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].method, "password");
  EXPECT_EQ(kept[0].material.rfind("pbkdf2-sha256$i=600000$", 0), 0u) << kept[0].material;
  EXPECT_EQ(kept[0].material.find(password), std::string::npos);
  // The derivation proves that the CR LF and the second line were left out of the password; the
  // search above shows only that the password is not in the record as plain text.
  EXPECT_TRUE(record_derives_from(kept[0].material, password)) << kept[0].material;
  const std::string first_record = kept[0].material;

  // Without --stdin and with a file as input: the prompt, one line read,
  // no second prompt; the record is replaced, not added to.
  const ConsoleRun changed = run_with_input({"auth", "password", ws, "bob"}, "another password 2\nanother password 3\n",
                                            ws);
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  // The prompt goes to standard error, which leaves standard output for the result. "Again: " is
  // missing because the input is a file and not a terminal.
  EXPECT_EQ(changed.err, "Password for bob: ");
  EXPECT_EQ(changed.out, "bob's password is changed (kept as a PBKDF2 record, never itself)\n");
  kept = credentials(ws);
  // Still one credential but with another record, so the new password took the place of the old
  // one.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].material, first_record);

  const ConsoleRun show = run_zeq({"auth", "show", ws});
  // A password gives no rights by itself: bob is in no group and is listed as seeing nothing.
  EXPECT_NE(show.out.find("  bob                  (no group: sees nothing)\n"), std::string::npos) << show.out;
}

// The console on a terminal of its own: each line is typed once `wait_for`
// shows on the screen and the terminal's echo is off, as a person would
// type at the prompt. What the terminal showed and the exit code come back.
struct TerminalRun {
  std::string screen;
  // Stays at -1 if the terminal could not be set up, which no exit status of a child can equal.
  int exit_code = -1;
};

TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& lines,
                            const std::vector<std::string>& wait_for) {
  TerminalRun run;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  const std::string slave_name = ptsname(master);
  // A second handle on the child's side of the terminal, used to read its echo setting. Holding it
  // open also keeps reads on the master from failing while the child has not opened its side yet
  // or has already closed it.
  const int watch = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  // The strings are complete before pointers to them are taken, since adding more could move them.
  // All this is done before the fork, so the child has nothing left to do but make system calls.
  std::vector<std::string> words{ZEQ_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session has no controlling terminal, so on Linux the open that follows makes this one
    // the child's own. Without it the console could reach the terminal the tests were started
    // from.
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    execv(ZEQ_CLI_PATH, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffers the child copied from
    // the test process.
    _exit(127);
  }
  // One limit for the whole run, shared by the typing and by the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Waits up to 20 ms for output and adds it to the screen. A quiet terminal gives true, so
  // callers keep waiting; false means that the read failed or ended.
  auto pump = [&]() {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char chunk[512];
      const ssize_t got = read(master, chunk, sizeof chunk);
      if (got > 0) run.screen.append(chunk, static_cast<size_t>(got));
      return got > 0;
    }
    return true;
  };
  auto echo_off = [&]() {
    termios t{};
    return tcgetattr(watch, &t) == 0 && (t.c_lflag & ECHO) == 0;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    // Both conditions are needed. A prompt can show before echo is switched off, and a line typed
    // in between would appear on the screen and fail the test for the wrong reason. An empty
    // wait_for is found at once, which leaves only the wait for echo. There must be a wait_for
    // entry for each line.
    while (std::chrono::steady_clock::now() < deadline &&
           (run.screen.find(wait_for[i]) == std::string::npos || !echo_off())) {
      if (!pump()) break;
    }
    const std::string typed = lines[i] + "\n";
    if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) break;
    // The mark is put in by the test, not by the terminal, and shows in the text where each line
    // was typed.
    run.screen += "<typed>";
  }
  int status = 0;
  // Output is read while waiting, because a child that fills the terminal's buffer would block and
  // never exit. Past the deadline it is killed, which gives exit code 137.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
    pump();
  }
  // Collects what was written just before the exit. The watch handle keeps the terminal open, so
  // no end of file can be counted on; the loop stops when nothing is ready, and the size cap
  // bounds it.
  while (pump() && run.screen.size() < 100000) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(watch);
  close(master);
  return run;
}

TEST(AuthCommand, PasswordOnATerminalIsNeverEchoed) {
  const std::string ws = testing::fresh_dir("auth_password_terminal");
  ASSERT_NO_FATAL_FAILURE(auth_ok({"init", ws}));
  ASSERT_NO_FATAL_FAILURE(auth_ok({"user", "add", ws, "bob"}));

  const TerminalRun differ = run_on_terminal({"auth", "password", ws, "bob"}, {"first secret one", "second secret two"},
                                             {"Password for bob: ", "Again: "});
  EXPECT_EQ(differ.exit_code, 1) << differ.screen;
  EXPECT_NE(differ.screen.find("Password for bob: <typed>"), std::string::npos) << differ.screen;
  EXPECT_NE(differ.screen.find("Again: <typed>"), std::string::npos) << differ.screen;
  EXPECT_NE(differ.screen.find("zeq auth: the two passwords differ: nothing changed"), std::string::npos)
      << differ.screen;
  // Both typed lines contain "secret" and no message does, so one search covers the two.
  EXPECT_EQ(differ.screen.find("secret"), std::string::npos) << differ.screen;

  // --stdin on a terminal: no prompt and one line, but echo off all the same.
  const TerminalRun piped = run_on_terminal({"auth", "password", ws, "bob", "--stdin"}, {"tiny-pw"}, {""});
  // Seven bytes are too few, so the run ends with a refusal. That keeps the registry free of
  // credentials for the check below, which covers the differing pair too.
  EXPECT_EQ(piped.exit_code, 1) << piped.screen;
  EXPECT_EQ(piped.screen.find("Password for"), std::string::npos) << piped.screen;
  EXPECT_NE(piped.screen.find("a password has at least 12 characters: nothing changed"), std::string::npos)
      << piped.screen;
  EXPECT_EQ(piped.screen.find("tiny-pw"), std::string::npos) << piped.screen;
  EXPECT_TRUE(credentials(ws).empty());

  const TerminalRun same = run_on_terminal({"auth", "password", ws, "bob"}, {"the same secret", "the same secret"},
                                           {"Password for bob: ", "Again: "});
  EXPECT_EQ(same.exit_code, 0) << same.screen;
  EXPECT_NE(same.screen.find("bob's password is set"), std::string::npos) << same.screen;
  EXPECT_EQ(same.screen.find("same secret"), std::string::npos) << same.screen;
  const std::vector<Credential> kept = credentials(ws);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].method, "password");
}

// Formats in UTC, so the result does not depend on the machine's time zone. Seconds are dropped
// and not rounded: 1700000000 gives "2023-11-14 22:13".
std::string utc_minute(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  return text;
}

// Filled by position in signins(), so the order of the fields matters: strings or times swapped
// here would still compile.
struct Signin {
  std::string user, client_id, client, scope, why;
  int64_t created, used, expires;
  bool revoked;
};

// Like credentials(), copies each row while the callback runs, because the registry is closed
// before the rows are used.
std::vector<Signin> signins(const std::string& ws) {
  std::vector<Signin> out;
  ZeqDb* db = zeq_open_readonly(registry_of(ws).c_str());
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return out;
  EXPECT_EQ(zeq_auth_signins(
                db,
                [](void* user, const ZeqAuthSigninRow* r) -> int32_t {
                  static_cast<std::vector<Signin>*>(user)->push_back({r->user_name, r->client_id, r->client_name,
                                                                      r->scope, r->why_revoked, r->created_at,
                                                                      r->used_at, r->expires_at, r->revoked != 0});
                  return 1;
                },
                &out),
            0);
  zeq_close(db);
  return out;
}

// Shared by every call, but each result is copied into a std::string on return, so an earlier line
// is not overwritten by a later one.
char line_buffer[512];
std::string listing_line(const Signin& s, const char* state, const std::string& tail) {
  // A sign-in takes two lines, the second holding the client id under an empty column of 12. The
  // widths only pad, so longer values push the rest to the right.
  std::snprintf(line_buffer, sizeof line_buffer, "  %-12s %-22s %-17s since %s, used %s; %s %s\n  %-12s %s\n",
                s.user.c_str(), s.client.c_str(), s.scope.c_str(), utc_minute(s.created).c_str(),
                utc_minute(s.used).c_str(), state, tail.c_str(), "", s.client_id.c_str());
  return line_buffer;
}

TEST(AuthCommand, SigninsAreListedAndEnded) {
  const std::string ws = testing::fresh_dir("auth_signins");
  ASSERT_NO_FATAL_FAILURE(auth_ok({"init", ws}));
  ASSERT_NO_FATAL_FAILURE(auth_ok({"user", "add", ws, "bob"}));
  ASSERT_NO_FATAL_FAILURE(auth_ok({"user", "add", ws, "carol"}));
  // The console runs on the real clock, so the expiry is set a day ahead of it and cannot pass
  // during the test.
  const int64_t later = static_cast<int64_t>(std::time(nullptr)) + 86400;
  {
    ZeqDb* db = zeq_open(registry_of(ws).c_str());
    ASSERT_NE(db, nullptr);
    const int64_t bob = zeq_auth_find(db, 0, "bob");
    const int64_t carol = zeq_auth_find(db, 0, "carol");
    // Bob's three client ids differ, because a second sign-in from the same client would end the
    // first. Carol shares "zeq-cli" with him, so a sign-out that ignored the user would show on
    // her row.
    ASSERT_GE(zeq_auth_add_signin(db, bob, "zeq-cli", "Desk tool", "zeq.read", "", "h1", later), 0);
    ASSERT_GE(zeq_auth_add_signin(db, bob, "zeq-web", "Browser", "zeq.read zeq.write", "", "h2", later), 0);
    const int64_t old = zeq_auth_add_signin(db, bob, "zeq-old", "Old tool", "zeq.read", "", "h3", later);
    ASSERT_GE(old, 0);
    ASSERT_EQ(zeq_auth_revoke_signin(db, old, "lost laptop"), 0);
    ASSERT_GE(zeq_auth_add_signin(db, carol, "zeq-cli", "Desk tool", "zeq.read", "", "h4", later), 0);
    zeq_close(db);
  }
  std::vector<Signin> rows = signins(ws);
  ASSERT_EQ(rows.size(), 4u);
  std::string expected;
  // Builds the listing in the registry's own order. An ended row shows its reason in place of the
  // expiry, and the joined parts read "ENDED : lost laptop".
  for (const Signin& s : rows) {
    if (s.user != "bob") continue;
    expected += s.revoked ? listing_line(s, "ENDED", ": " + s.why) : listing_line(s, "until", utc_minute(s.expires));
  }
  const ConsoleRun listed = run_zeq({"auth", "signins", ws, "bob"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, expected);
  EXPECT_NE(listed.out.find("; ENDED : lost laptop\n"), std::string::npos) << listed.out;
  // This listing compares the user name exactly, so "Bob" finds none of bob's sign-ins, although
  // the password command accepts "BOB".
  EXPECT_EQ(run_zeq({"auth", "signins", ws, "Bob"}).out, "Bob has let no client in\n");

  const ConsoleRun one = run_zeq({"auth", "signout", ws, "bob", "zeq-web"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out,
            "1 signin(s) of bob ended for zeq-web; a running server refuses their tokens from the next request\n");
  // The client id is compared exactly; the one ended already is not counted.
  EXPECT_EQ(run_zeq({"auth", "signout", ws, "bob", "ZEQ-CLI"}).out,
            "0 signin(s) of bob ended for ZEQ-CLI; a running server refuses their tokens from the next request\n");
  // Of bob's three, "zeq-old" was ended in the setup and "zeq-web" just now, so only "zeq-cli" is
  // left to count.
  const ConsoleRun all = run_zeq({"auth", "signout", ws, "bob"});
  EXPECT_EQ(all.out, "1 signin(s) of bob ended; a running server refuses their tokens from the next request\n");
  rows = signins(ws);
  ASSERT_EQ(rows.size(), 4u);
  for (const Signin& s : rows) {
    if (s.user == "carol") {
      EXPECT_FALSE(s.revoked);
    } else if (s.client_id == "zeq-old") {
      // Signing out everywhere passes over a sign-in that has already ended, so its first reason
      // is kept.
      EXPECT_EQ(s.why, "lost laptop");
    } else {
      EXPECT_TRUE(s.revoked) << s.client_id;
      EXPECT_EQ(s.why, "signed out by an administrator");
    }
  }
}

// A commit that cannot reach the disk: the command says so, exits 1, and
// the registry holds what it held before and takes the next change.
TEST(AuthCommand, FailedCommitLeavesTheRegistryAsItWas) {
  const std::string ws = testing::fresh_dir("auth_failed_commit");
  ASSERT_NO_FATAL_FAILURE(auth_ok({"init", ws}));
  ASSERT_NO_FATAL_FAILURE(auth_ok({"group", "add", ws, "staff"}));
  ASSERT_NO_FATAL_FAILURE(auth_ok({"user", "add", ws, "bob"}));
  const std::vector<std::string> before = user_lines(ws);

  // Tells whether the failing sync was reached at all. Without this check, a command that failed
  // for some other reason could pass for a failed commit.
  bool tripped = false;
  const ConsoleRun failed = testing::run_auth_with_failing_syncs({"auth", "member", "add", ws, "bob", "staff"},
                                                                 &tripped);
  ASSERT_TRUE(tripped);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  // Only the start of the message is compared, since the cause that follows may vary.
  EXPECT_EQ(failed.err.rfind("zeq auth: the change could not be saved: ", 0), 0u) << failed.err;
  EXPECT_EQ(user_lines(ws), before);

  // The same command again, this time with working syncs: the failed one left nothing that blocks
  // or repeats it.
  const ConsoleRun again = run_zeq({"auth", "member", "add", ws, "bob", "staff"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // Init without --root makes a root user called "admin", which is why it comes first.
  EXPECT_EQ(user_lines(ws), (std::vector<std::string>{"admin|1|0|", "bob|0|0|staff"}));
}

// A server process writing the registry while an administrator runs a
// command: the command waits its turn, and neither change is lost.
TEST(AuthCommand, ChangeBesideAnotherWriterLosesNeither) {
  const std::string ws = testing::fresh_dir("auth_two_writers");
  ASSERT_NO_FATAL_FAILURE(auth_ok({"init", ws}));
  ZeqDb* db = zeq_open(registry_of(ws).c_str());
  ASSERT_NE(db, nullptr);
  // The batch stays open with dave not yet committed, so the console meets a writer in the middle
  // of its work.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  ASSERT_GE(zeq_auth_add_user(db, "dave", 0), 0);
  ConsoleRun console;
  // run_zeq returns only when the command has ended, and the command waits for this batch. It
  // needs its own thread so that this one can go on to commit.
  std::thread other([&] { console = run_zeq({"auth", "user", "add", ws, "carol"}); });
  // Gives the console time to start and reach its wait. On a slow machine it may start after the
  // commit, and the expected result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // EXPECT and not ASSERT: leaving the test before the join would destroy a running thread and end
  // the whole process.
  EXPECT_GE(zeq_commit(db), 0);
  // console is written by the other thread, so it may be read only after this join.
  other.join();
  zeq_close(db);
  EXPECT_EQ(console.exit_code, 0) << console.err;
  EXPECT_EQ(console.out, "user carol added\n");
  // dave was committed first and carol second, so the order also shows that the command waited.
  EXPECT_EQ(user_lines(ws), (std::vector<std::string>{"admin|1|0|", "dave|0|0|", "carol|0|0|"}));
}

// The refusal of a change part way through a command leaves none of it.
TEST(AuthCommand, RefusedDisableOfTheLastRootChangesNothing) {
  const std::string ws = testing::fresh_dir("auth_last_root");
  ASSERT_NO_FATAL_FAILURE(auth_ok({"init", ws}));
  // The whole file is kept, so a refused command that wrote anything and put it back would show
  // even where the user list looks the same.
  const std::string bytes = read_file(registry_of(ws));
  for (const char* action : {"disable", "delete"}) {
    const ConsoleRun run = run_zeq({"auth", "user", action, ws, "admin"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "zeq auth: admin is the last enabled root user and stays (make another root first: zeq auth "
              "user add " +
                  ws + " NAME --root)\n");
  }
  EXPECT_EQ(user_lines(ws), (std::vector<std::string>{"admin|1|0|"}));
  EXPECT_EQ(read_file(registry_of(ws)), bytes);
  // Enabling a root user who is already enabled succeeds, so the rule on the last root blocks only
  // the changes that would take that root away.
  EXPECT_EQ(run_zeq({"auth", "user", "enable", ws, "admin"}).exit_code, 0);
}

}  // namespace
}  // namespace zeq
