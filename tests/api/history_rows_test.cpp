// The _history rows a run of logged statements and added entries leaves,
// cell by cell against the texts each call was given: an "ok" entry with its
// statement, one whose host statement wins, a failed statement's "error"
// entry with its message as the reason, a statement cut at 1,024 bytes on a
// character boundary, entries added alone and several in one batch. The rows
// read the same on the writing handle, on a second handle of the same
// process (served decoded from memory) and after a fresh open (decoded from
// the file).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

constexpr int kShown = 9;  // seq task actor kind target summary reason statement status

std::vector<std::string> history_rows(ZeqDb* db) {
  std::vector<std::string> out;
  ZeqResult* r =
      zeq_dsl_open(db, "from _history sort [seq asc] show [seq task actor kind target summary reason statement status]",
                   -1);
  EXPECT_NE(r, nullptr) << zeq_last_error_message(db);
  while (r != nullptr && zeq_result_next(r) == 1) {
    std::string row;
    for (int32_t c = 0; c < kShown; ++c) {
      if (c > 0) row += "|";
      if (c == 0) {
        double seq = 0;
        int32_t state = 0;
        EXPECT_EQ(zeq_result_get_number(r, c, &seq, &state), 0);
        row += std::to_string(static_cast<int64_t>(seq));
        continue;
      }
      std::string text(2048, '\0');
      int32_t state = 0;
      const int32_t n = zeq_result_get_text(r, c, text.data(), static_cast<int32_t>(text.size()), &state);
      row += state != 0 ? "<none>" : text.substr(0, n < 0 ? 0 : static_cast<size_t>(n));
    }
    out.push_back(row);
  }
  zeq_result_close(r);
  return out;
}

ZeqHistoryEntry entry(const char* kind, const char* summary) {
  ZeqHistoryEntry e{};
  e.kind = kind;
  e.summary = summary;
  return e;
}

// The longest prefix of at most 1,024 bytes that ends on a character.
std::string cut_1024(const std::string& text) {
  size_t n = text.size() < 1024 ? text.size() : 1024;
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

TEST(HistoryRows, ARunOfStatementsLeavesTheTextsEachCallGave) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("h.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(zeq_dsl_exec(db, "table/create t [n: number s: text]", -1), 0) << zeq_last_error_message(db);
  ASSERT_EQ(zeq_commit(db), 0);
  std::vector<std::string> expected;

  ZeqHistoryEntry plain = entry("change", "one row");
  plain.actor = "ann";
  plain.target = "t";
  ASSERT_EQ(zeq_dsl_exec_logged(db, "insert t [n: 1]", -1, &plain), 1) << zeq_last_error_message(db);
  expected.push_back("1|<none>|ann|change|t|one row|<none>|insert t [n: 1]|ok");

  ZeqHistoryEntry given = entry("change", "two");
  given.task = "load";
  given.statement = "the host's own words";
  ASSERT_EQ(zeq_dsl_exec_logged(db, "insert t [n: 2]", -1, &given), 1);
  expected.push_back("2|load|<none>|change|<none>|two|<none>|the host's own words|ok");

  ZeqHistoryEntry failing = entry("change", "bad");
  failing.reason = "replaced by the failure";
  ASSERT_EQ(zeq_dsl_exec_logged(db, "insert nosuch [n: 3]", -1, &failing), -11301);
  const std::string message = zeq_last_error_message(db);
  ASSERT_FALSE(message.empty());
  expected.push_back("3|<none>|<none>|error|<none>|bad|" + message + "|insert nosuch [n: 3]|error");

  std::string long_text;
  while (long_text.size() < 1010) long_text += "\xC3\xA9";  // é, two bytes: the statement passes 1,024
  const std::string statement = "insert t [n: 4 s: \"" + long_text + "\"]";
  ZeqHistoryEntry cut = entry("change", "long");
  ASSERT_EQ(zeq_dsl_exec_logged(db, statement.c_str(), -1, &cut), 1) << zeq_last_error_message(db);
  expected.push_back("4|<none>|<none>|change|<none>|long|<none>|" + cut_1024(statement) + "|ok");
  ASSERT_NE(cut_1024(statement).size(), 1024u) << "the cut falls inside a character";

  ZeqHistoryEntry noted = entry("task", "noted");
  ASSERT_EQ(zeq_history_add(db, &noted, "refused"), 5);
  expected.push_back("5|<none>|<none>|task|<none>|noted|<none>|<none>|refused");

  // Several entries on one page in one transaction, beside a row.
  ASSERT_EQ(zeq_batch_begin(db), 0);
  const char* summaries[] = {"b1", "b2", "b3"};
  for (int i = 0; i < 3; ++i) {
    ZeqHistoryEntry b = entry("knowledge", summaries[i]);
    ASSERT_EQ(zeq_history_add(db, &b, "ok"), 6 + i);
    expected.push_back(std::to_string(6 + i) + "|<none>|<none>|knowledge|<none>|" + summaries[i] + "|<none>|<none>|ok");
  }
  ASSERT_EQ(zeq_dsl_exec(db, "insert t [n: 5]", -1), 1);
  ASSERT_EQ(zeq_commit(db), 0) << zeq_last_error_message(db);

  // One more logged statement after the batch, on the page the batch wrote.
  ZeqHistoryEntry after = entry("change", "after");
  ASSERT_EQ(zeq_dsl_exec_logged(db, "change t [n: 9] where [n = 1]", -1, &after), 1);
  expected.push_back("9|<none>|<none>|change|<none>|after|<none>|change t [n: 9] where [n = 1]|ok");

  EXPECT_EQ(history_rows(db), expected) << "the writing handle";
  ZeqDb* second = zeq_open(path.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(history_rows(second), expected) << "a second handle of the process";
  zeq_close(second);
  zeq_close(db);
  db = zeq_open(path.c_str());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(history_rows(db), expected) << "a fresh open";
  zeq_close(db);
}

}  // namespace
}  // namespace zeq
