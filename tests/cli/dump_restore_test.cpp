// `zeq dump` and `zeq restore` as a user runs them: both kinds of dump
// round-trip a database, the kind is told by the first bytes, and a failed
// restore leaves no half-made database behind.
#include <gtest/gtest.h>

#include <string>

#include "cli/console_runner.h"

namespace zeq::testing {
namespace {

// The rows carry what a dump could lose: escaped quotes, a leap day, a fraction, a pet without a
// weight, and links to one and to two owners. The owners go in before the change lines because
// those link to them by the ids 1 and 2.
const char* const kProgram =
    "table/create owners [id: number [autoincrement] name: text]\n"
    "table/create pets [id: number [autoincrement] name: text born: date weight: number]\n"
    "table/extend pets [owner_link: link owners]\n"
    "insert owners [[name: \"Ann\"] [name: \"Bo \\\"the\\\" second\"]]\n"
    "insert pets [[name: \"Rex\" born: 2020-02-29 weight: 12.5] [name: \"Tom\" born: 2019-01-01]]\n"
    "change pets [owner_link: [1]] where [id = 1]\n"
    "change pets [owner_link: [1 2]] where [id = 2]\n"
    "watch/create heavy [from pets where [weight > 10]]\n";

// dir must stay declared above db, since members are initialised in that order and db is built
// from dir. Every test uses the same folder name and still starts empty, because fresh_dir clears
// it. The checks are EXPECT and not ASSERT, as a constructor cannot hold gtest's returning form.
struct Fixture {
  std::string dir = fresh_dir("dump_restore");
  std::string db = dir + "/d.zeq";
  Fixture() {
    EXPECT_EQ(run_zeq({"create", db}).exit_code, 0);
    write_file(dir + "/p.zeq", kProgram);
    const ConsoleRun run = run_zeq({"exec", db, "--file", dir + "/p.zeq"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
  // Returns the standard output even when the run fails, so the caller's comparison still takes
  // place after the failure is reported with the query's text.
  std::string query(const std::string& path, const std::string& text, const char* format = "table") {
    const ConsoleRun run = run_zeq({"query", path, text, "--format", format});
    EXPECT_EQ(run.exit_code, 0) << text << ": " << run.err;
    return run.out;
  }
};

// Each query is run on the original and on the restored database and the two outputs are compared,
// so no expected rows are written down here. Besides plain rows they cover resolved links and the
// stored watch.
const char* const kQueries[] = {
    "from owners",
    "from pets",
    "from pets follow owner_link",
    "watch/list",
};

TEST(DumpRestoreCommands, BinaryAndTextDumpsRestoreTheSameRows) {
  Fixture f;
  struct Kind {
    const char* file;
    std::vector<std::string> extra;
    const char* label;
    const char* restored;
  };
  // Only the dump command is told the kind. The restore command gets no option, so the word in its
  // answer shows what it found in the file itself.
  const Kind kinds[] = {{"d.bin", {}, "binary", "binary"}, {"d.zeqt", {"--text"}, "text", "text"}};
  for (const Kind& kind : kinds) {
    const std::string dump = f.dir + "/" + kind.file;
    std::vector<std::string> args = {"dump", f.db, dump};
    args.insert(args.end(), kind.extra.begin(), kind.extra.end());
    const ConsoleRun dumped = run_zeq(args);
    ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
    // The size comes from the file on disk, so the number the command prints is held against the
    // bytes really written.
    const std::string size = std::to_string(read_file(dump).size());
    EXPECT_EQ(dumped.out, "dumped " + f.db + " to " + dump + " (" + kind.label + ", " + size + " bytes)\n");
    const std::string fresh = f.dir + "/new_" + kind.label + ".zeq";
    const ConsoleRun restored = run_zeq({"restore", fresh, dump});
    ASSERT_EQ(restored.exit_code, 0) << restored.err;
    EXPECT_EQ(restored.out, "restored " + dump + " into " + fresh + " (" + kind.restored + " dump)\n");
    for (const char* q : kQueries) EXPECT_EQ(f.query(fresh, q), f.query(f.db, q)) << kind.label << ": " << q;
    // A restore also leaves its own entry in the new database's _history, naming the kind and the
    // dump's path. It is asked for in csv and searched for as a part of the output, so the header
    // and quoting do not matter.
    EXPECT_NE(f.query(fresh, "from _history where [kind = \"restore\"] show [summary]", "csv")
                  .find(std::string("zeq restore: a new database from the ") + kind.restored + " dump " + dump),
              std::string::npos);
  }
}

TEST(DumpRestoreCommands, TheStructureOnlyDumpHasNoRows) {
  Fixture f;
  const std::string dump = f.dir + "/s.zeqt";
  const ConsoleRun dumped = run_zeq({"dump", f.db, dump, "--schema", "--text"});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("(text, the structure only, "), std::string::npos) << dumped.out;
  const std::string text = read_file(dump);
  // The trailing space makes this look for the statement word; a structure-only dump must hold no
  // insert line but still the watch.
  EXPECT_EQ(text.find("insert "), std::string::npos) << text;
  EXPECT_NE(text.find("watch/create"), std::string::npos) << text;
  const std::string fresh = f.dir + "/s.zeq";
  ASSERT_EQ(run_zeq({"restore", fresh, dump}).exit_code, 0);
  // The query succeeding shows that the table was made; the count shows that it is empty.
  EXPECT_NE(f.query(fresh, "from pets").find("(0 rows)"), std::string::npos);
}

TEST(DumpRestoreCommands, RestoreNeverTouchesAnExistingFile) {
  Fixture f;
  const std::string dump = f.dir + "/d.bin";
  ASSERT_EQ(run_zeq({"dump", f.db, dump}).exit_code, 0);
  // The target is plain text and not a database, so the refusal rests on the file being there, not
  // on what it holds.
  write_file(f.dir + "/keep.zeq", "precious");
  const ConsoleRun run = run_zeq({"restore", f.dir + "/keep.zeq", dump});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "zeq: refusing to restore into an existing file: " + f.dir + "/keep.zeq (restore makes a new database)\n");
  EXPECT_EQ(read_file(f.dir + "/keep.zeq"), "precious");
}

TEST(DumpRestoreCommands, AFailedRestoreRemovesTheNewDatabase) {
  Fixture f;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case is one byte short of the four-byte magic ZQDB, so it is taken for text. The
  // last passes its length, 12, because it holds zero bytes: built from the bare literal, the
  // string would end at the first of them and keep just 5 bytes.
  const Case cases[] = {
      {"three bytes of the magic are a text program", "ZQD"},
      {"a text that is no program", "this is not a program\n"},
      {"a binary dump cut short", std::string("ZQDB\x01\x00\x01\x00\x00\x00\x05\x00", 12)},
  };
  for (const Case& c : cases) {
    const std::string dump = f.dir + "/bad.dump";
    write_file(dump, c.bytes);
    const std::string fresh = f.dir + "/bad.zeq";
    const ConsoleRun run = run_zeq({"restore", fresh, dump});
    EXPECT_EQ(run.exit_code, 1) << c.name;
    // Only the start is compared, because the three inputs fail for different reasons.
    EXPECT_EQ(run.err.rfind("zeq: restore failed (", 0), 0u) << c.name << ": " << run.err;
    EXPECT_FALSE(file_exists(fresh)) << c.name;
  }
  // A dump that does not exist must fail too, without leaving an empty database at the target.
  const ConsoleRun missing = run_zeq({"restore", f.dir + "/m.zeq", f.dir + "/missing.bin"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_FALSE(file_exists(f.dir + "/m.zeq"));
}

// A dump cut or changed after it was written is refused by its end record
// before anything is made, whichever form it has.
TEST(DumpRestoreCommands, ACutOrChangedDumpIsRefusedAndNothingIsMade) {
  Fixture f;
  ASSERT_EQ(run_zeq({"dump", f.db, f.dir + "/d.bin"}).exit_code, 0);
  ASSERT_EQ(run_zeq({"dump", f.db, f.dir + "/d.zeqt", "--text"}).exit_code, 0);
  const std::string binary = read_file(f.dir + "/d.bin");
  const std::string text = read_file(f.dir + "/d.zeqt");
  // The leading newline ties the match to a whole line, so the same words inside a row's text on a
  // longer line are not found.
  const size_t data = text.find("\n; data\n");
  ASSERT_NE(data, std::string::npos);
  std::string changed = binary;
  // Flipping one bit always gives a different byte and keeps the length, so the size alone cannot
  // reveal the change.
  changed[binary.size() / 2] = static_cast<char>(changed[binary.size() / 2] ^ 0x20);
  const std::string binary_end =
      "binary restore: the dump's end record is missing or does not match the dump (a cut or changed file); nothing "
      "was restored";
  const std::string text_end =
      "text restore: the dump's end line is missing or does not match the dump (a cut or changed file); nothing was "
      "restored";
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // The marker found above is 8 characters long. Searching for a newline from data + 9 passes over
  // one that follows the marker directly, and the + 1 keeps the newline found, so the cut text
  // ends on a whole line and only its missing end line can betray it. The empty file has no magic
  // and therefore gets the text message, while the 12-byte header is recognised as binary and gets
  // the binary one.
  const Case cases[] = {
      {"a binary dump with one byte changed", changed, binary_end},
      {"a binary dump without its last byte", binary.substr(0, binary.size() - 1), binary_end},
      {"a text dump cut two lines after its data line", text.substr(0, text.find('\n', data + 9) + 1), text_end},
      {"a text dump without its end line", text.substr(0, text.rfind("; end of dump: ")), text_end},
      {"an empty file", "", "text restore: the file is shorter than any text dump; nothing was restored"},
      {"a binary header alone", binary.substr(0, 12),
       "binary restore: the file is shorter than any binary dump; nothing was restored"},
  };
  for (const Case& c : cases) {
    const std::string dump = f.dir + "/bad.dump";
    write_file(dump, c.bytes);
    const std::string fresh = f.dir + "/bad.zeq";
    const ConsoleRun run = run_zeq({"restore", fresh, dump});
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    // The whole message is compared, so a refusal for some other reason does not pass.
    EXPECT_EQ(run.err, "zeq: restore failed (source_malformed): " + c.message + "\n") << c.name;
    EXPECT_FALSE(file_exists(fresh)) << c.name;
  }
}

TEST(DumpRestoreCommands, AFailedDumpSaysWhyAndLeavesNoFile) {
  Fixture f;
  const ConsoleRun run = run_zeq({"dump", f.db, f.dir + "/no/such/d.bin"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("zeq: dump failed (", 0), 0u) << run.err;
  EXPECT_FALSE(file_exists(f.dir + "/no/such/d.bin"));
  // The database's bytes are kept so that, after both attempts to dump it onto itself, the file
  // can be shown unchanged byte for byte.
  const std::string before = read_file(f.db);
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--text"}}) {
    std::vector<std::string> args = {"dump", f.db, f.db};
    args.insert(args.end(), extra.begin(), extra.end());
    const ConsoleRun own = run_zeq(args);
    EXPECT_EQ(own.exit_code, 1);
    EXPECT_NE(own.err.find("the database's own file"), std::string::npos) << own.err;
  }
  EXPECT_EQ(read_file(f.db), before);
}

// An option where the dump's file belongs is never taken for a file name:
// "--help" prints the usage and a mistyped option is refused, and neither
// leaves a file behind in the working folder.
TEST(DumpRestoreCommands, AnOptionInPlaceOfTheFileWritesNothing) {
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* left;
  };
  // The word under test stands third in each list, where the file name belongs. Asking for help
  // exits 0 and a misplaced or unknown option exits 2. In the third case a valid option follows
  // the mistyped one and must not rescue it.
  const Case cases[] = {
      {{"dump", f.db, "--help"}, 0, "--help"},
      {{"dump", f.db, "--text"}, 2, "--text"},
      {{"dump", f.db, "--txt", "--text"}, 2, "--txt"},
      {{"restore", f.dir + "/new.zeq", "--help"}, 0, "--help"},
  };
  for (const Case& c : cases) {
    const ConsoleRun run = run_zeq(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args[2] << ": " << run.err;
    // The usage goes to standard error in all four cases, also when it was asked for.
    EXPECT_NE(run.err.find("<db.zeq> <file>"), std::string::npos) << run.err;
    // The name is relative on purpose: the child inherits this process's working folder, so a file
    // it made under that name would be found here.
    EXPECT_FALSE(file_exists(c.left)) << c.left;
  }
  EXPECT_FALSE(file_exists(f.dir + "/new.zeq"));
}

}  // namespace
}  // namespace zeq::testing
