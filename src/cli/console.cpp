/*
 * Turns the command line into one handler call and an exit code. console_main wraps dispatch,
 * which answers the version and help itself, sets the default lock wait, and sends auth, tokens
 * and fmt off with their arguments untouched. For the other commands take_global_options first
 * applies the shared options and closes the gaps they leave in argv, so a handler sees its word
 * and its own arguments alone. Those options are process-wide engine settings and have to be in
 * place before a handler opens a database. Standard output is checked last, whatever the command
 * answered.
 */
#include "cli/console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli/commands.h"
#include "zeq.h"

namespace zeq {

// Plain text that nothing checks against the code. The 10 seconds of --lock-wait restate
// kDefaultLockWaitMs, and the 2..5 of --stats-budget restates the test in take_global_options, so
// a change in either place needs the other. A new command needs a line here as well as its entry
// in kCommands.
const char kUsageText[] =
    "zeq - scriptable console tool over a ZEQ database (no AI)\n"
    "\n"
    "usage:\n"
    "  zeq --version  (the release, the file format, the build date)\n"
    "  zeq create  <db.zeq> [--no-compression]  (pages are compressed\n"
    "                                 by default)\n"
    "  zeq compression <db.zeq> [on|off]  (show or set page compression;\n"
    "                                 applies to pages written from now on)\n"
    "  zeq repack  <db.zeq>  (defragment every table, rewrite every page by\n"
    "                                 the compression setting, pack the file)\n"
    "  zeq query   <db.zeq> \"<ZEQ>\" [--format table|json|csv|md]\n"
    "                                [--max-rows N] [--max-text N]\n"
    "                                [--budget N]  (max base rows visited;\n"
    "                                 0 = unlimited, exceeding -> error)\n"
    "  zeq validate <db.zeq> \"<ZEQ>\"   (parse/resolve/plan only, never runs;\n"
    "                                 exit 0 = valid, 1 = invalid)\n"
    "  zeq explain <db.zeq> \"<ZEQ>\"    (describe the plan: seek vs scan,\n"
    "                                 join strategy, blocking stages)\n"
    "  zeq tokens  \"<ZEQ>\" | --file FILE.zeq  (JSON: the tokens as the engine\n"
    "                                 reads them - kind, role of a word, bytes;\n"
    "                                 for a highlighter; no database)\n"
    "  zeq fmt     FILE.zeq [--width N] [--keep-breaks] [--check] [--write]\n"
    "                       [--layout]  (the canonical form of a program; default\n"
    "                                 on stdout, width 120; --check: exit 1 and\n"
    "                                 the first line that differs; --layout: JSON\n"
    "                                 for a page; no database)\n"
    "  zeq exec    <db.zeq> --file FILE.zeq  (a program, one statement per\n"
    "                                 line; a ;; line with an empty line\n"
    "                                 above and below ends a transaction;\n"
    "                                 no ;; = one transaction; any size;\n"
    "                                 prints the watches' events, writes\n"
    "                                 an entry in _history)\n"
    "  zeq dump    <db.zeq> <file> [--text [--schema]]  (binary: exact, every\n"
    "                                 table and type; --text: a readable .zeqt\n"
    "                                 program; --schema: its structure, no rows)\n"
    "  zeq restore <new.zeq> <dump>  (a new database from a binary or a\n"
    "                                 text dump)\n"
    "  zeq schema  <db.zeq> [table]\n"
    "  zeq describe <db.zeq> \"<ZEQ>\"  (JSON: what it would do - op, target,\n"
    "                                 reads, cascade; never runs)\n"
    "  zeq stats   <db.zeq> <table> | --index-kinds | --forms\n"
    "                                (JSON: table profile for index decisions /\n"
    "                                 passports of the index kinds / the query\n"
    "                                 forms recorded: statements without values)\n"
    "  zeq stats   <db.zeq> --refresh [table]  (build the statistics now)\n"
    "  zeq stats   <db.zeq> --forget [table]   (forget the usage history:\n"
    "                                 planner memory, counters, query forms)\n"
    "  zeq stats   <db.zeq> --dump <table> [--pages N|all]  (JSON: the\n"
    "                                 statistics page by page, values written\n"
    "                                 back - shows fragments of the data;\n"
    "                                 default 20 pages a column)\n"
    "  zeq stats   <db.zeq> --estimate \"<ZEQ>\"  (JSON: rows the where lets\n"
    "                                 through, estimated - nothing runs)\n"
    "  zeq import  <db.zeq> --table T --source csv|sqlite|ndjson|xlsx --path FILE\n"
    "                       [--source-table S] [--sheet NAME]  (xlsx: default = 1st sheet)\n"
    "                       [--blob COL[,COL]]  (load these columns into a blob;\n"
    "                       a column's type is never changed implicitly — text\n"
    "                       over 1024 bytes stops the import otherwise)\n"
    "                       [--type COL=TYPE[,COL=TYPE]]  (text|number|bool|date|\n"
    "                       time|datetime|blob|geo-point: the column's target type)\n"
    "                       [--skip COL[,COL]]  (leave these source columns out)\n"
    "                       [--round COL[,COL]]  (numbers rounded to 16 significant\n"
    "                       digits, half to even; else a longer one stops the import)\n"
    "  zeq import  <db.zeq> --table T --source postgres --host H --dbname D --user U\n"
    "                       --source-table S [--port N] [--schema public] [--sslmode\n"
    "                       disable|require|verify-full] [--password P]  (visible to\n"
    "                       other local users; else $ZEQ_PG_PASSWORD or a prompt)\n"
    "  zeq export  <db.zeq> --table T --format csv|json|sql-dump|html|xlsx|sqlite <out>\n"
    "  zeq auth    <command> <workspace> ...  (the rights registry of a workspace:\n"
    "                       users, groups, grants; `zeq auth` lists the commands)\n"
    "  zeq export  <db.zeq> --format xlsx|sql-dump|html|sqlite [--table a,b,c]\n"
    "                       [--no-views] <out>   (no --table = whole base,\n"
    "                       one sheet/section per table incl. views;\n"
    "                       sqlite = a real .db file, not SQL text)\n"
    "\n"
    "any command:  --no-stats          (no page statistics: every filter scans)\n"
    "              --stats-budget PCT  (statistics budget, 2..5 % of the file;\n"
    "                                   default 2.5)\n"
    "              --stats-plain       (write the .zeq-stats file without the\n"
    "                                   veil: values in clear, for development)\n"
    "              --lock-wait SECONDS (how long a write waits for another\n"
    "                                   writer before it fails as busy;\n"
    "                                   default 10, 0 = without end)\n"
    "\n"
    "exit codes: 0 success, 1 execution error, 2 argument error\n";

// Goes to standard error even when help was asked for, so standard output carries nothing but a
// command's results.
void write_usage() { std::fputs(kUsageText, stderr); }

// Returns the argument-error exit code, so a handler can report and leave in one statement: return
// usage_error("...").
int usage_error(const char* message) {
  std::fprintf(stderr, "zeq: %s\n", message);
  write_usage();
  return 2;
}

namespace {

// Used twice: for a value outside the range tested here and for one that the engine's own setter
// turns down.
constexpr char kBudgetRange[] = "--stats-budget must be between 2 and 5 (percent of the file)";
// The upper bound is one day in seconds. In milliseconds it is 86400000, which fits the int32_t
// the engine takes.
constexpr char kLockWaitRange[] = "--lock-wait needs whole seconds from 0 to 86400 (0 waits without end)";

// A console command never waits without end for a writer that may be stopped
// or gone: a script gets the busy error and can try again.
constexpr int32_t kDefaultLockWaitMs = 10000;

// Answers -1 where usage_error answers 2, because the caller returns a count and 2 would read as
// two arguments left. dispatch turns the -1 back into exit code 2.
int refuse(const char* message) {
  (void)usage_error(message);
  return -1;
}

// Takes the global statistics options out of args[0..count), keeping the
// rest in order at the front; answers the new count, or -1 after an
// argument error (already reported).
int take_global_options(char** args, int count) {
  // kept is never ahead of i, so writing args[kept] cannot overwrite an argument that is still to
  // be read. From {query, --no-stats, db, text} it leaves {query, db, text} and answers 3. The
  // slots behind the new count keep their old pointers, so later code must go by the count and not
  // look for the end of argv.
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    // Each option takes effect as soon as it is met, wherever it stands on the line. If one is
    // given twice, the later value wins, and those before a bad one have already been applied when
    // the error is returned.
    const char* a = args[i];
    if (std::strcmp(a, "--no-stats") == 0) {
      (void)zeq_set_stats(0);
    } else if (std::strcmp(a, "--stats-plain") == 0) {
      (void)zeq_set_stats_veil(0);
    } else if (std::strcmp(a, "--lock-wait") == 0) {
      // The value is the next argument. As the last word on the line the option has none, and
      // reading on would go past the count.
      if (i + 1 >= count) return refuse(kLockWaitRange);
      const char* text = args[++i];
      char* end = nullptr;
      const long seconds = std::strtol(text, &end, 10);
      // Refuses text without digits (end == text) and text with something behind them, so "10"
      // passes and "10s" does not. A number too large for long comes back from strtol as LONG_MAX
      // and fails the upper bound.
      if (end == text || *end != '\0' || seconds < 0 || seconds > 86400) return refuse(kLockWaitRange);
      zeq_set_write_gate_timeout_ms(static_cast<int32_t>(seconds * 1000));
    } else if (std::strcmp(a, "--stats-budget") == 0) {
      if (i + 1 >= count) return refuse("--stats-budget needs a percent (2..5)");
      const double percent = std::strtod(args[++i], nullptr);
      // The engine takes tenths of a percent. Adding 0.5 before the cut to int rounds to the
      // nearest tenth: 2.5 gives 25.5 and then 25, 3.14 gives 31.9 and then 31.
      const double scaled = percent * 10.0 + 0.5;
      // A value far out of range must not overflow the conversion.
      if (!(scaled >= 20.0 && scaled < 51.0)) return refuse(kBudgetRange);
      const int tenths = static_cast<int>(scaled);
      if (zeq_set_stats_budget(tenths) != 0) return refuse(kBudgetRange);
    } else {
      // Anything not recognised is kept in order, unknown options included; judging those is left
      // to the command's handler.
      args[kept++] = args[i];
    }
  }
  return kept;
}

using Handler = int (*)(int count, char** args);

// Ties a command word to the function that runs it. The handler gets the word itself as args[0],
// so its first real argument is args[1].
struct Command {
  const char* word;
  Handler handler;
};

// Holds the commands that accept the global options. auth, tokens and fmt are absent because
// dispatch sends them off before those options are taken out; an entry for them here would not be
// reached.
constexpr Command kCommands[] = {
    {"create", &cmd_create_args},     {"repack", &cmd_repack_args},     {"compression", &cmd_compression_args},
    {"query", &cmd_query_args},       {"validate", &cmd_validate_args}, {"explain", &cmd_explain_args},
    {"exec", &cmd_exec_args},         {"dump", &cmd_dump_args},         {"restore", &cmd_restore_args},
    {"describe", &cmd_describe_args}, {"stats", &cmd_stats_args},       {"schema", &cmd_schema_args},
    {"import", &cmd_import_args},     {"export", &cmd_export_args},
};

int dispatch(int argc, char** argv) {
  // Answered only when it is the sole argument, so "version" with more behind it goes on as an
  // ordinary command word and is rejected as unknown.
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0)) {
    std::fputs("zeq 1.0.0 (format 1.0)\n", stdout);
    return 0;
  }
  if (argc < 2) {
    write_usage();
    return 2;
  }
  // Set before any option is read, so a --lock-wait on the line replaces it, and before the auth
  // branch, so the registry commands get the same limit without taking the option here.
  zeq_set_write_gate_timeout_ms(kDefaultLockWaitMs);
  if (std::strcmp(argv[1], "auth") == 0) return cmd_auth_args(argc - 1, argv + 1);
  if (std::strcmp(argv[1], "tokens") == 0 || std::strcmp(argv[1], "fmt") == 0) {
    // The first letter is enough to choose, since the test above lets through just "tokens" and
    // "fmt".
    return argv[1][0] == 't' ? cmd_tokens_args(argc - 1, argv + 1) : cmd_fmt_args(argc - 1, argv + 1);
  }
  // From here on argc no longer describes the arguments: argv + 1 has been compacted and count is
  // its length.
  const int count = take_global_options(argv + 1, argc - 1);
  if (count < 0) return 2;
  char** args = argv + 1;
  // No command in the table runs on its word alone, so one argument or none ends in the usage.
  // `zeq --help` answers 0 and `zeq query` answers 2. `zeq --no-stats` leaves a count of 0, and
  // testing count == 1 first keeps args[0] from being taken for a command word.
  if (count <= 1) {
    write_usage();
    return count == 1 && std::strcmp(args[0], "--help") == 0 ? 0 : 2;
  }
  // "--help" after a command word is a request for help, never a file name:
  // `zeq dump db --help` must not write a dump named "--help".
  for (int i = 1; i < count; ++i) {
    // Tested before the handler is looked up, so no database is opened and no file written, and
    // help is given even behind an unknown command word.
    if (std::strcmp(args[i], "--help") == 0) {
      write_usage();
      return 0;
    }
  }
  for (const Command& command : kCommands) {
    // Words are compared exactly, case included, and the first match decides the exit code.
    if (std::strcmp(args[0], command.word) == 0) return command.handler(count, args);
  }
  return usage_error("unknown command (use create|compression|repack|query|validate|exec|schema|import|export|auth)");
}

}  // namespace

// Answers the exit code of the process: the handler's own, or 1 when memory ran out or standard
// output could not be written.
int console_main(int argc, char** argv) {
  int code;
  try {
    code = dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("zeq: out of memory\n", stderr);
    code = 1;
  }
  // A full disk or a closed pipe must never look like success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs("zeq: write error on standard output\n", stderr);
    return 1;
  }
  return code;
}

}  // namespace zeq
