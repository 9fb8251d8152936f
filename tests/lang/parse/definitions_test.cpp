#include <gtest/gtest.h>

#include <string>

#include "statement_test_util.h"

namespace zeq::test {
namespace {

std::string setting(const DdlSpec& d, int i) {
  if (!d.has_settings[i]) return "<none>";
  return std::string(value_bytes(d.settings[i]), d.settings[i].payload);
}

TEST(Definitions, ViewForms) {
  struct Case {
    const char* text;
    uint8_t op;
    const char* name;
    const char* name2;
    const char* body;
  };
  const Case cases[] = {
      {"view/create view_open [from orders where [status = \"open\"]]", 12, "view_open", "",
       "from orders where [status = \"open\"]"},
      {"view/create VIEW_x [\n  from orders\n  take 5\n]", 12, "VIEW_x", "", "from orders\n  take 5"},
      {"view/drop open", 13, "open", "", "<null>"},
      {"view/rename a view_b", 14, "a", "view_b", "<null>"},
      {"view/list", 15, "", "", "<null>"},
      {"view/info view_open", 16, "view_open", "", "<null>"},
      {"report/drop r", 27, "r", "", "<null>"},
      {"report/rename r s", 28, "r", "s", "<null>"},
      {"report/list", 29, "", "", "<null>"},
      {"report/info r", 30, "r", "", "<null>"},
      {"routine/drop r", 32, "r", "", "<null>"},
      {"routine/rename r s", 33, "r", "s", "<null>"},
      {"routine/list", 34, "", "", "<null>"},
      {"routine/info r", 35, "r", "", "<null>"},
      {"watch/list", 25, "", "", "<null>"},
      {"watch/drop from", 24, "from", "", "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedStatement p(c.text);
    ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
    EXPECT_EQ(p.st().kind, StatementKind::ddl);
    EXPECT_EQ(p.ddl().op, c.op);
    EXPECT_STREQ(p.ddl().name, c.name);
    EXPECT_STREQ(p.ddl().name2, c.name2);
    EXPECT_EQ(span_text(p.ddl().body), c.body);
  }
}

TEST(Definitions, ReportAndRoutineSettings) {
  ParsedStatement report("report/create sales [title: \"Sales\" body: \"from orders\"]");
  ASSERT_TRUE(report.ok()) << report.code();
  EXPECT_EQ(report.ddl().op, 26);
  EXPECT_STREQ(report.ddl().name, "sales");
  EXPECT_EQ(setting(report.ddl(), 0), "Sales");
  EXPECT_EQ(setting(report.ddl(), 1), "<none>");
  EXPECT_EQ(setting(report.ddl(), 2), "from orders");
  EXPECT_EQ(report.ddl().object_id, 0u);

  ParsedStatement routine(
      "routine/create monthly [\n  kind: \"zeq\"\n  note: \"a \\\"quoted\\\" note\"\n  body: \"from t\"\n  id: "
      "9007199254740991\n]");
  ASSERT_TRUE(routine.ok()) << routine.code() << " " << routine.message();
  const DdlSpec& d = routine.ddl();
  EXPECT_EQ(d.op, 31);
  EXPECT_EQ(setting(d, 0), "zeq");
  EXPECT_EQ(setting(d, 1), "a \"quoted\" note");
  EXPECT_EQ(d.settings[1].owned, 1);  // escapes make an owned copy, freed with the statement
  EXPECT_EQ(d.settings[2].owned, 0);
  EXPECT_EQ(d.object_id, 9007199254740991u);
}

TEST(Definitions, WatchCreate) {
  const std::string text =
      "watch/create big [from orders where [total > 1000]] [on: inserted changed columns: total status limit: 50]";
  ParsedStatement p(text);
  ASSERT_TRUE(p.ok()) << p.code() << " " << p.message();
  const DdlSpec& d = p.ddl();
  EXPECT_EQ(d.op, 23);
  EXPECT_STREQ(d.name, "big");
  EXPECT_STREQ(d.name2, "orders");
  EXPECT_EQ(span_text(d.body), "total > 1000");
  EXPECT_EQ(d.watch_events, 5);
  EXPECT_EQ(d.watch_column_count, 2);
  EXPECT_EQ(span_text(d.watch_columns), "total status");
  EXPECT_EQ(p.offset_of(d.watch_columns.text), text.find("total status"));
  EXPECT_EQ(d.watch_limit, 50);
  EXPECT_EQ(d.has_note, 0);
  EXPECT_EQ(d.note[0], '\0');

  ParsedStatement every(
      "watch/create w [\n  from orders\n  where [a]\n] [\n  on: inserted entered changed left deleted\n"
      "  limit: 3\n]");
  ASSERT_TRUE(every.ok()) << every.code() << " " << every.message();
  EXPECT_EQ(every.ddl().watch_events, 31);
  EXPECT_EQ(every.ddl().watch_column_count, 0);
  EXPECT_EQ(every.ddl().watch_columns.text, nullptr);

  ParsedStatement plain("watch/create w [from orders]");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.ddl().body.text, nullptr);
  EXPECT_EQ(plain.ddl().watch_events, 0);
}

TEST(Definitions, WatchNote) {
  ParsedStatement one_line("watch/create w [from orders] ; mail the desk");
  ASSERT_TRUE(one_line.ok());
  EXPECT_STREQ(one_line.ddl().note, "mail the desk");
  EXPECT_EQ(one_line.ddl().has_note, 0);
  ParsedStatement settings("watch/create w [from orders] [limit: 2] ; after the settings");
  ASSERT_TRUE(settings.ok());
  EXPECT_STREQ(settings.ddl().note, "after the settings");
  ParsedStatement two_lines("watch/create w [\n  from orders] ; not the watch's line");
  ASSERT_TRUE(two_lines.ok());
  EXPECT_EQ(two_lines.ddl().note[0], '\0');
}

TEST(Definitions, ListFormsLeaveTheRestToTheStatementLoop) {
  Outcome o = parse_text("report/list x");
  EXPECT_EQ(o.code, 12112);
  EXPECT_EQ(o.start, 12u);
  EXPECT_TRUE(parse_text("report/list\nroutine/list\nview/list\nwatch/list").ok);
}

}  // namespace
}  // namespace zeq::test
