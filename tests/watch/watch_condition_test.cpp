// The watch condition compiler: what a condition may read, the columns a
// watch looks at, and each refusal's code and message, through watch/create
// as a host writes it and through compile_watch for the texts the statement
// cannot carry (a stored condition that closes its block).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../storage/file_test_support.h"
#include "api/export_frame.h"
#include "core/memory.h"
#include "handle/handle.h"
#include "handle/handle_lock.h"
#include "table/change_capture.h"
#include "watch/watch_condition.h"
#include "watch/watch_registry.h"
#include "zeq.h"

namespace zeq {
namespace {

using filetest::ScratchDir;

// Compiles watch conditions against a scratch database and checks the code, message and watched
// columns that come back. Db creates the tables the cases refer to: one with a computed column,
// one with a link and one without an id. Refusals go through the statement API, while Entry builds
// a WatchEntry by hand and compile runs compile_watch on it under the handle's lock, leaving the
// result in that entry. The last two tests need no database: they call the event-kind text
// functions and the entry list of a bare CommitHook.
struct Db {
  ScratchDir dir;
  std::string path = dir.file("c.zeq");
  // Members are initialised in declaration order, so the directory and the path must stay above
  // the handle. The destructor body closes the handle before the directory member is destroyed.
  ZeqDb* db = zeq_create(path.c_str());
  Db() {
    EXPECT_NE(db, nullptr);
    const char* schema[] = {
        "table/create t [id: number [autoincrement] n: number s: text when: date c: number computed [n * 2]]",
        "table/create u [id: number [autoincrement] k_link: link t v: number]",
        "table/create noid [n: number]",
    };
    // EXPECT rather than ASSERT: the fatal form returns from the function and does not compile in
    // a constructor.
    for (const char* text : schema) EXPECT_GE(zeq_dsl_exec(db, text, -1), 0) << text << zeq_last_error_message(db);
  }
  ~Db() { zeq_close(db); }
  DatabaseHandle& handle() { return *as_handle(db); }
};

TEST(WatchCondition, RefusalsOfWatchCreate) {
  Db d;
  struct Case {
    const char* text;
    int64_t code;
    const char* message;
  };
  const Case cases[] = {
      {"watch/create a [from t where [n > now()]]", 12804,
       "watch/create: the clock (now, today, yesterday) would make a schedule, not an event: a watch condition reads "
       "its own row only"},
      {"watch/create a [from t where [when = today()]]", 12804,
       "watch/create: the clock (now, today, yesterday) would make a schedule, not an event: a watch condition reads "
       "its own row only"},
      {"watch/create a [from t where [n in [from u show [v]]]]", 12804,
       "watch/create: a sub-query reads other rows: a watch condition reads its own row only"},
      {"watch/create a [from t where [prev(n) > 1]]", 12804,
       "watch/create: prev/next read other rows: a watch condition reads its own row only"},
      {"watch/create a [from t where [running-sum(n) > 1]]", 12804,
       "watch/create: a window reads other rows: a watch condition reads its own row only"},
      {"watch/create a [from u] [columns: k_link]", 12804,
       "watch/create: columns: names the link k_link — a link is not a value of the row"},
      {"watch/create a [from t] [columns: c]", 12804,
       "watch/create: columns: names the computed column c — name the columns of its formula"},
      {"watch/create a [from t where [n > 1]] [columns: zz]", 11302, "watch/create: columns: no column named zz"},
      {"watch/create a [from noid]", 12805,
       "watch/create: the table noid has no id column: a watch names its rows by id"},
      {"watch/create a [from t where [nn > 1]]", 11302, "watch/create: no such column: nn"},
  };
  for (const Case& c : cases) {
    char buffer[512] = {};
    // The statement returns the code negated while zeq_last_error gives it positive: -12804 here
    // and 12804 on the next line. The message is read from the handle and matched as a substring,
    // so text around it does not matter.
    EXPECT_EQ(zeq_dsl_exec_err(d.db, c.text, -1, buffer, sizeof buffer), -c.code) << c.text;
    EXPECT_EQ(zeq_last_error(d.db), c.code) << c.text;
    EXPECT_NE(std::string(zeq_last_error_message(d.db)).find(c.message), std::string::npos)
        << c.text << "\n  got: " << zeq_last_error_message(d.db);
  }
  // Nothing was kept of the refused watches.
  EXPECT_EQ(d.handle().database.commit_hook->entry_count, 0u);
}

// An entry as the registry loads it from _watches.
struct Entry {
  WatchEntry e{};
  Entry(const char* table, const char* condition, const char* columns) {
    // The entry is zeroed and the copy stops one byte short of the field, so the name keeps its
    // closing NUL even when it is cut.
    std::strncpy(e.base_table, table, sizeof e.base_table - 1);
    std::strncpy(e.name, "w", sizeof e.name - 1);
    EXPECT_TRUE(replace_owned_text(&e.condition, &e.condition_length, condition, std::strlen(condition)).ok());
    EXPECT_TRUE(replace_owned_text(&e.columns, &e.columns_length, columns, std::strlen(columns)).ok());
  }
  // Runs for refused entries too, as their texts were set before the compile. An Entry holds
  // owning pointers, so it must stay a single object and not be copied.
  ~Entry() { free_compiled_condition(e); }
};

// Holds the handle exclusively for the length of the compile. The status is kept in a local so
// that the lock is released on failure as well as success.
Status compile(Db& d, WatchEntry& entry) {
  DatabaseHandle& h = d.handle();
  exclusive_enter(h);
  const Status s = compile_watch(h, entry);
  handle_lock_release(h);
  return s;
}

TEST(WatchCondition, TheColumnsAWatchLooksAt) {
  Db d;
  struct Case {
    const char* table;
    const char* condition;
    const char* columns;
    std::vector<const char*> watched;
  };
  const Case cases[] = {
      {"t", "", "", {"id", "n", "s", "when"}},  // every stored column, not the computed one
      {"u", "", "", {"id", "v"}},               // not the link
      {"t", "", "s", {"s"}},                    // only the listed one
      {"t", "n > 1", "", {"n"}},                // the condition's
      {"t", "n > 1", "when", {"n", "when"}},    // both
      {"t", "c > 4", "", {"n"}},                // a computed column stands for its formula's columns
      {"t", "s = \"x\" or n between 1 and 3", "", {"n", "s"}},
  };
  for (const Case& c : cases) {
    Entry entry(c.table, c.condition, c.columns);
    ASSERT_TRUE(compile(d, entry.e).ok()) << c.condition << ": " << entry.e.error_text;
    const TableRecord* table = schema_table_by_name(d.handle().database.schema, c.table);
    uint64_t mask = 0;
    // The bit is the column's index in the table, looked up by name. For n > 1 with the list when,
    // n is column 1 and when is column 3, so the mask is 2 + 8 = 10. The 64-bit one keeps the
    // shift defined for indexes above 31.
    for (const char* name : c.watched) mask |= uint64_t{1} << find_column_by_name(*table, name).index;
    EXPECT_EQ(entry.e.column_mask, mask) << c.condition << " / " << c.columns;
    EXPECT_EQ(entry.e.enabled, 1);
    // The count is compared with the list itself, so a case must name each watched column once.
    EXPECT_EQ(entry.e.watched_column_count, c.watched.size());
    for (uint16_t k = 0; k < entry.e.watched_column_count; ++k) {
      // The two arrays run in parallel: signature k belongs to the column whose index stands at
      // watched_columns[k], not to column k of the table.
      EXPECT_EQ(entry.e.column_signatures[k], column_signature(table->columns[entry.e.watched_columns[k]]));
    }
  }
}

TEST(WatchCondition, StoredTextsTheStatementCouldNotCarry) {
  Db d;
  struct Case {
    const char* table;
    const char* condition;
    ErrorCode code;
    const char* message;
  };
  // The condition is set between "from t where [" and "]". The first text therefore turns into two
  // statements, and the second into one statement with a take and another where after the first
  // block.
  const Case cases[] = {
      {"t", "n > 1]\nfrom t where [n > 2", ErrorCode::watch_body_invalid, "the condition is one expression"},
      {"t", "n > 1] take 1 where [n > 2", ErrorCode::watch_body_invalid,
       "the condition is one where-block over the table's own row"},
      {"t", "n >", ErrorCode::malformed_input, "the condition does not parse: malformed_input"},
      {"", "n > 1", ErrorCode::watch_body_invalid, "the watch names no table"},
      {"gone", "n > 1", ErrorCode::table_not_found, ""},
  };
  for (const Case& c : cases) {
    Entry entry(c.table, c.condition, "");
    const Status s = compile(d, entry.e);
    EXPECT_EQ(s.code, c.code) << c.condition << ": " << entry.e.error_text;
    EXPECT_EQ(entry.e.enabled, 0);
    EXPECT_EQ(entry.e.compiled, nullptr);
    // rfind from position 0 can match only at the start, so this is a prefix test. The empty
    // message of the missing table matches any text, which leaves the code as the check there.
    EXPECT_EQ(std::string(entry.e.error_text).rfind(c.message, 0), 0u) << entry.e.error_text;
  }
  // A long condition is carried whole into the statement text.
  std::string long_condition = "n > 1";
  while (long_condition.size() < 1000) long_condition += " or n = 2";
  long_condition.resize(1000);
  // Trims an ending that would stop in the middle of an or or a comparison. The text grows to 5 +
  // 111 * 9 = 1004 characters and loses 4, so at a length of 1000 it ends in n and nothing is
  // trimmed; another length may need the loop.
  while (long_condition.back() == ' ' || long_condition.back() == 'o' || long_condition.back() == 'r' ||
         long_condition.back() == '=') {
    long_condition.pop_back();
  }
  Entry entry("t", long_condition.c_str(), "");
  (void)compile(d, entry.e);
  ASSERT_NE(entry.e.statement_text, nullptr);
  // 14 is the length of "from t where [" and 1 is the closing bracket, so 1000 characters of
  // condition give a statement of 1015. The compile's status plays no part here.
  EXPECT_EQ(std::strlen(entry.e.statement_text), long_condition.size() + 1 + 14);
}

TEST(WatchCondition, EventKindsAsText) {
  struct Parse {
    const char* text;
    int32_t mask;
  };
  // Each kind has a bit: inserted 1, entered 2, changed 4, left 8, deleted 16. Case and extra
  // blanks do not matter and a repeated word counts once, but one unknown word, or a shortened one
  // such as insert, makes the whole text -1. Empty text is 0, not an error.
  const Parse parses[] = {
      {"Inserted  DELETED", 17}, {"", 0},        {" \t\r\n", 0}, {"inserted bogus", -1}, {"left left", 8},
      {"changed\tentered", 6},   {"insert", -1},
  };
  for (const Parse& p : parses) EXPECT_EQ(parse_watch_event_types(p.text, std::strlen(p.text)), p.mask) << p.text;
  char buffer[64];
  // 13 is 1 + 4 + 8, written in bit order. The return value is the length without the NUL.
  EXPECT_EQ(format_watch_event_types(13, buffer, sizeof buffer), 21u);
  EXPECT_STREQ(buffer, "inserted changed left");
  EXPECT_EQ(format_watch_event_types(0, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(format_watch_event_types(31, buffer, sizeof buffer), 37u);
  EXPECT_STREQ(buffer, "inserted entered changed left deleted");
  // A word goes in only with room for it and the NUL.
  EXPECT_EQ(format_watch_event_types(31, buffer, 17), 16u);
  EXPECT_STREQ(buffer, "inserted entered");
}

TEST(WatchRegistry, RemovingASharedNameRemovesTheFirstOnly) {
  CommitHook hook{};
  for (int i = 0; i < 10; ++i) {
    WatchEntry e{};
    std::snprintf(e.name, sizeof e.name, "%s", i % 3 == 0 ? "dup" : "other");
    // The limit serves as a tag for the original position, since names repeat: dup stands at 0, 3,
    // 6 and 9.
    e.mass_limit = i;
    ASSERT_TRUE(append_watch_entry(hook, e).ok());
  }
  EXPECT_EQ(hook.entry_capacity, 16u);
  EXPECT_TRUE(remove_watch_entry(&hook, "dup"));
  EXPECT_EQ(hook.entry_count, 9u);
  // The entries behind the removed one move down by one place and keep their order, so the second
  // dup, tagged 3, is now at index 2.
  EXPECT_EQ(hook.entries[0].mass_limit, 1);
  EXPECT_EQ(hook.entries[2].mass_limit, 3);
  EXPECT_FALSE(remove_watch_entry(&hook, "none"));
  EXPECT_FALSE(remove_watch_entry(nullptr, "dup"));
  // The hook was built by hand, so the test frees what the entries hold first and the array that
  // holds them last.
  for (uint32_t i = 0; i < hook.entry_count; ++i) free_compiled_condition(hook.entries[i]);
  mem_free(hook.entries);
}

}  // namespace
}  // namespace zeq
