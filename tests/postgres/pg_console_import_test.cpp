// `zeq import --source postgres` run as a user runs it against the cluster
// fixture on loopback: the password from ZEQ_PG_PASSWORD, from --password
// (which wins), or typed at a prompt on a terminal without echo; the rows
// read back through the console; the refusals that come before any
// connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "postgres/pg_test_support.h"

namespace zeq {
namespace {

using testing::pg_cluster;
using testing::shell_output;

struct ZeqRun {
  std::string out;  // standard output and standard error together when on a terminal
  std::string err;
  // Stays -1 if the run could not be set up. A child killed by a signal gives 128 plus the
  // signal's number, so SIGKILL shows as 137.
  int exit_code = -1;
};

// The environment of this process without ZEQ_PG_PASSWORD, plus `extra`.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // The 16 characters include the equals sign, so a variable whose name merely starts the same
    // way is kept. A password set in the developer's shell would otherwise reach the tests that
    // need none.
    if (std::strncmp(*e, "ZEQ_PG_PASSWORD=", 16) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs in the forked child and never returns there. The arrays only point into the strings of args
// and env, which stay alive until execve replaces the process; both need a null at the end.
[[noreturn]] void exec_zeq(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv = {const_cast<char*>(ZEQ_CLI_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  execve(ZEQ_CLI_PATH, argv.data(), envp.data());
  // Reached only if execve fails; it keeps the child from running on as a second copy of the test.
  _exit(127);
}

// Reads what the fds give until both end; a hang guard kills the child.
void drain(pid_t pid, int out_fd, int err_fd, ZeqRun& run, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&run.out, &run.err};
  // Both pipes are read side by side. Reading one to its end first could leave the child blocked
  // on the other once that is full, and neither would end.
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "zeq did not end";
      break;
    }
    pollfd p[2];
    // poll skips negative descriptors and reports no events for them, so a finished pipe can keep
    // its slot.
    for (int i = 0; i < 2; ++i) p[i] = {fds[i], POLLIN, 0};
    // The 100 ms limit brings the loop back to the deadline check even when the child prints
    // nothing.
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as an event too; the read then gives 0 and the pipe is closed below.
      if (fds[i] < 0 || p[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Standard input /dev/null, so that no prompt can be answered.
ZeqRun run_zeq(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  const std::vector<std::string> env = child_environment(extra_env);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    exec_zeq(args, env);
  }
  // The parent's write ends must be closed, or drain would wait for an end that never comes.
  close(out[1]);
  close(err[1]);
  ZeqRun run;
  drain(pid, out[0], err[0], run, 120);
  return run;
}

// zeq on a pseudo-terminal of its own: `typed` is written once the screen
// shows `wait_for`; everything the terminal shows lands in out.
ZeqRun run_zeq_on_terminal(const std::vector<std::string>& args, const std::string& wait_for,
                           const std::string& typed) {
  // No password in the environment, so that zeq has to ask for one.
  const std::vector<std::string> env = child_environment({});
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
  const std::string slave_name = ptsname(master);
  const pid_t pid = fork();
  if (pid == 0) {
    // A new session lets the slave, opened next, become the controlling terminal of zeq.
    setsid();
    const int slave = open(slave_name.c_str(), O_RDWR);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    close(master);
    exec_zeq(args, env);
  }
  ZeqRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool typed_yet = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "zeq did not end; the screen: " << run.out;
      break;
    }
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // every copy of the terminal closed
    run.out.append(buffer, static_cast<size_t>(n));
    // Searches everything shown so far, as the prompt may arrive in pieces over several reads. The
    // flag keeps the answer from being typed again with each later read, since the prompt stays in
    // run.out.
    if (!typed_yet && run.out.find(wait_for) != std::string::npos) {
      typed_yet = true;
      if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) ADD_FAILURE();
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Each test gets a fresh folder, a new zeq database and a schema on the server with a two-row
// table. Set-up goes through psql as the postgres user, while the imports log in as the SCRAM
// user.
class PgConsoleImport : public ::testing::Test {
 protected:
  std::string dir;
  std::string db;
  // ctest runs each case in its own process, side by side: a schema per
  // process keeps one case's set-up from dropping another's table mid-import.
  std::string schema = "console_" + std::to_string(getpid());

  void SetUp() override {
    ZEQ_NEED_PG_CLUSTER();
    dir = ::testing::TempDir() + "/pg_console_" + std::to_string(getpid());
    shell_output("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    db = dir + "/d.zeq";
    ASSERT_EQ(run_zeq({"create", db}).exit_code, 0);
    // The import's user owns nothing here, so it needs both USAGE on the schema and SELECT on the
    // table. The grant on all tables covers those that exist at that moment, so it has to follow
    // CREATE TABLE.
    sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE;\n" + "CREATE SCHEMA " + schema + ";\n" + "CREATE TABLE " +
        schema + ".people (id integer, name text, born date, score numeric(6,2));\n" + "INSERT INTO " + schema +
        ".people VALUES (1, 'Ada', '1815-12-10', 12.50), (2, 'Alan', '1912-06-23', NULL);\n" +
        "GRANT USAGE ON SCHEMA " + schema + " TO zeq_scram;\n" + "GRANT SELECT ON ALL TABLES IN SCHEMA " + schema +
        " TO zeq_scram;\n");
  }
  void TearDown() override {
    // An empty dir means SetUp ended before it made anything; there is no schema to drop and no
    // path to remove.
    if (!dir.empty()) {
      sql("DROP SCHEMA IF EXISTS " + schema + " CASCADE;\n");
      shell_output("rm -rf '" + dir + "'");
    }
  }
  const std::string& get(const char* key) { return pg_cluster()[key]; }
  // The statements go through a file, so their quotes need no escaping for the shell.
  // ON_ERROR_STOP makes psql stop at the first error with a non-zero status; otherwise it would
  // carry on and a broken set-up could pass unnoticed.
  void sql(const std::string& text) {
    const std::string file = dir + "/setup.sql";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    int status = -1;
    const std::string out = shell_output("psql -X -q -v ON_ERROR_STOP=1 -h '" + get("PG_SOCKET_DIR") + "' -p " +
                                             get("PG_PORT") + " -U postgres -d " + get("PG_DATABASE") + " -f '" + file +
                                             "' 2>&1",
                                         &status);
    ASSERT_EQ(status, 0) << out;
  }
  // The extra arguments come last, so a test can repeat an option that is already in the list,
  // such as --port, and count on the later value being used.
  std::vector<std::string> import_args(const std::string& table, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "import",    db,       "--table",        table,      "--source",         "postgres", "--host",
        "127.0.0.1", "--port", get("PG_PORT"),   "--dbname", get("PG_DATABASE"), "--user",   get("PG_SCRAM_USER"),
        "--schema",  schema,   "--source-table", "people"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string env_password() { return "ZEQ_PG_PASSWORD=" + get("PG_SCRAM_PASSWORD"); }
  // Carriage returns are dropped so that the expected texts can use plain line breaks.
  std::string csv(const std::string& statement) {
    const ZeqRun run = run_zeq({"query", db, statement, "--format", "csv"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string lines;
    for (char c : run.out)
      if (c != '\r') lines += c;
    return lines;
  }
};

TEST_F(PgConsoleImport, PasswordFromTheEnvironmentImportsTheTable) {
  const ZeqRun run = run_zeq(import_args("people"), {env_password()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"people\" (0 skipped)\n");
  EXPECT_EQ(run.err, "");
  // The numeric 12.50 arrives as a number and prints as 12.5; the null score prints as {}.
  EXPECT_EQ(csv("from people sort [id asc] show [id name born score]"),
            "id,name,born,score\n1,Ada,1815-12-10,12.5\n2,Alan,1912-06-23,{}\n");
  // The import also leaves a row in _history. The summary contains a comma, so the CSV puts it in
  // quotes, hence the quote before the status.
  EXPECT_NE(csv("from _history where [kind = \"import\"] show [summary status]")
                .find("zeq import from postgres people: 2 row(s) into people, 0 skipped\",ok"),
            std::string::npos);
}

TEST_F(PgConsoleImport, WithoutAnyPasswordTheServerRefusesAndNothingLands) {
  const ZeqRun run = run_zeq(import_args("people", {"--sslmode", "disable"}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  // rfind with position 0 tests whether the text starts with this prefix; what follows it is left
  // open.
  EXPECT_EQ(run.err.rfind("zeq: postgres connect failed: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("password for"), std::string::npos) << "no prompt without a terminal: " << run.err;
  // The schema command fails for a table that does not exist, which shows that the failed import
  // created none.
  EXPECT_EQ(run_zeq({"schema", db, "people"}).exit_code, 1);
}

TEST_F(PgConsoleImport, PasswordOptionWinsOverTheEnvironment) {
  // Each run gets one right and one wrong password, and the second run swaps them. Only if the
  // option wins does the first fail and the second succeed.
  const ZeqRun wrong = run_zeq(import_args("people", {"--password", "not it"}), {env_password()});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err.rfind("zeq: postgres connect failed: ", 0), 0u) << wrong.err;
  const ZeqRun right = run_zeq(import_args("people", {"--password", get("PG_SCRAM_PASSWORD")}), {"ZEQ_PG_PASSWORD=no"});
  EXPECT_EQ(right.exit_code, 0) << right.err;
}

TEST_F(PgConsoleImport, PromptOnATerminalHidesThePassword) {
  const std::string password = get("PG_SCRAM_PASSWORD");
  const ZeqRun run = run_zeq_on_terminal(import_args("people"), "password for ", password + "\n");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find("password for " + get("PG_SCRAM_USER") + " at 127.0.0.1: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("imported 2 row(s) into \"people\" (0 skipped)"), std::string::npos) << run.out;
  // The run's output holds all that the terminal showed, so an echoed password would turn up in
  // it.
  EXPECT_EQ(run.out.find(password), std::string::npos) << "the typed password was echoed: " << run.out;
}

TEST_F(PgConsoleImport, EndOfInputAtThePromptImportsNothing) {
  // Byte 4 is Ctrl-D: on an empty line the terminal turns it into end of input, while the terminal
  // itself stays open.
  const ZeqRun run = run_zeq_on_terminal(import_args("people"), "password for ", "\x04");
  EXPECT_EQ(run.exit_code, 1) << run.out;
  EXPECT_NE(run.out.find("zeq: no password was read"), std::string::npos) << run.out;
  EXPECT_EQ(run_zeq({"schema", db, "people"}).exit_code, 1);
}

TEST_F(PgConsoleImport, RefusalsComeBeforeAnyConnection) {
  // This second --port replaces the valid one from import_args. A bad option value exits with 2,
  // whereas the refusals and failures below exit with 1.
  ZeqRun run = run_zeq(import_args("people", {"--port", "70000"}), {env_password()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err.rfind("zeq: --port needs a number from 1 to 65535\n", 0), 0u) << run.err;

  // A scripted server tells whether a client came at all.
  testing::FakePgServer server;
  ASSERT_TRUE(server.start());
  const std::string port = std::to_string(server.port());
  // --blob and its value stand last, so that cutting two arguments off further down removes just
  // them.
  std::vector<std::string> args = import_args("people", {"--port", port, "--sslmode", "disable", "--blob", "name"});
  run = run_zeq(args, {env_password()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "zeq: --blob is not available for postgres sources (a bytea column is a blob already)\n");
  EXPECT_EQ(server.next_line(1000), "") << "--blob is refused before a connection";
  args.resize(args.size() - 2);
  // The counter-check: the same command without --blob does reach the server, so the silence
  // before was due to the refusal and not to a wrong port. The import still fails, and no table is
  // left.
  run = run_zeq(args, {env_password()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(server.next_line(), "") << "without --blob the same command connects";
  EXPECT_EQ(run_zeq({"schema", db, "people"}).exit_code, 1);
}

// Values a number cannot hold exactly, and an endless timestamp: refused
// with the way around named, then taken as text with --type; --skip leaves
// a column out.
TEST_F(PgConsoleImport, TypeAndSkipOptionsTakeWhatANumberCannotHold) {
  // Only the first row holds values that get refused; the second is ordinary. The table needs a
  // grant of its own, because the one in SetUp covered only the tables of that time.
  sql("CREATE TABLE " + schema + ".wide (id integer, big bigint, exact numeric(30,2), at timestamp, note text);\n" +
      "INSERT INTO " + schema + ".wide VALUES (1, 9223372036854775807, 123456789012345678.25, 'infinity', 'a'), " +
      "(2, 5, 1.50, '2024-01-02 03:04:05', 'b');\n" + "GRANT SELECT ON " + schema + ".wide TO zeq_scram;\n");
  // import_args always names people as the source table, so the value after --source-table is
  // replaced here; the target is already wide.
  auto wide_args = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = import_args("wide", std::move(extra));
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--source-table") args[i + 1] = "wide";
    }
    return args;
  };
  // Each refusal names the next column to take as text.
  std::string taken;
  // The first run has no --type and is told to add at=text; the second passes that and is told
  // big=text; the third passes both and is told exact=text. The order is that of the refusals, not
  // of the columns in the table.
  for (const char* column : {"at", "big", "exact"}) {
    const ZeqRun refused = run_zeq(wide_args(taken.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"--type", taken}),
                                   {env_password()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(std::string("--type ") + column + "=text"), std::string::npos) << refused.err;
    EXPECT_EQ(run_zeq({"schema", db, "wide"}).exit_code, 1) << "a refused import leaves no table";
    taken += std::string(taken.empty() ? "" : ",") + column + "=text";
  }

  const ZeqRun run = run_zeq(wide_args({"--type", "big=text,exact=text,at=text", "--skip", "note"}), {env_password()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "imported 2 row(s) into \"wide\" (0 skipped)\n");
  // As text the values keep every digit: 1.50 keeps its last zero, unlike the numeric score in the
  // people table, and the endless timestamp stays the word infinity.
  EXPECT_EQ(csv("from wide sort [id asc] show [id big exact at]"),
            "id,big,exact,at\n1,9223372036854775807,123456789012345678.25,infinity\n2,5,1.50,2024-01-02 "
            "03:04:05\n");
  const ZeqRun schema_text = run_zeq({"schema", db, "wide"});
  EXPECT_EQ(schema_text.out.find("note"), std::string::npos) << schema_text.out;

  // The table wide exists by now, yet the complaint is about the unknown column, so a misspelt
  // name in --type is reported and not ignored.
  const ZeqRun unknown = run_zeq(wide_args({"--type", "nothing=text"}), {env_password()});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "zeq: import failed (argument): --type: the source has no column \"nothing\"\n");
}

}  // namespace
}  // namespace zeq
