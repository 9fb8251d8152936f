// One link named three ways (by its bare column name, qualified by its table,
// by the table it reaches) in follow, with and attach, on a link to another
// table and on a self-link: every naming gives the same rows (or the same
// refusal), validates and explains the same path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link_support.h"
#include "storage/file_test_support.h"
#include "zeq.h"

namespace zeq {
namespace {

struct NamedLinks {
  filetest::ScratchDir dir;
  std::string path = dir.file("names.zeq");
  ZeqDb* db = zeq_create(path.c_str());
  NamedLinks() {
    EXPECT_NE(db, nullptr);
    for (const char* text : {"table/create tag [id: number name: text]",
                             "table/create node [id: number name: text tag_link: link tag [max-links: 2]]"}) {
      EXPECT_EQ(linktest::run(db, text), 0) << text << ": " << zeq_last_error_message(db);
    }
    linktest::add_self_link(db);
    // Not every row links, and a tag or a node is reached twice, so a path
    // taken along the wrong column or none shows in the rows.
    for (
        const char* text :
        {"insert tag [[id: 1 name: \"a\"] [id: 2 name: \"b\"] [id: 3 name: \"c\"]]",
         "insert node [[id: 1 name: \"n1\" tag_link: [1 2] peer_link: 2] [id: 2 name: \"n2\" tag_link: 2 peer_link: 3] "
         "[id: 3 name: \"n3\" peer_link: 2] [id: 4 name: \"n4\"]]"}) {
      EXPECT_GT(linktest::run(db, text), 0) << text << ": " << zeq_last_error_message(db);
    }
  }
  ~NamedLinks() { zeq_close(db); }
  NamedLinks(const NamedLinks&) = delete;
  NamedLinks& operator=(const NamedLinks&) = delete;

  std::string rows(const std::string& text) {
    std::vector<char> buffer(1 << 16);
    const int32_t n = zeq_dsl_query_ascii(db, text.data(), static_cast<int32_t>(text.size()), buffer.data(),
                                          static_cast<int32_t>(buffer.size()));
    return std::to_string(n) + "\n" + buffer.data();
  }
  std::string explain(const std::string& text) {
    std::vector<char> buffer(1 << 14);
    const int32_t r = zeq_dsl_explain(db, text.data(), static_cast<int32_t>(text.size()), buffer.data(),
                                      static_cast<int32_t>(buffer.size()));
    return std::to_string(r) + "\n" + buffer.data();
  }
  int32_t validate(const std::string& text) {
    char message[512] = {};
    return zeq_dsl_validate(db, text.data(), static_cast<int32_t>(text.size()), message, sizeof message);
  }
};

struct Verb {
  const char* name;
  const char* before;  // the statement up to the link's name
  const char* after;   // what follows the name
  const char* tag_condition;
  const char* self_condition;
  int32_t tag_rows;  // rows of the qualified form, or its negated code
  int32_t self_rows;
};

struct Link {
  const char* column;
  const char* target;
};

TEST(LinkNames, BareQualifiedAndByTargetAgreeInEveryVerb) {
  NamedLinks d;
  const Verb verbs[] = {
      {"follow", "from node follow ", "", "", "", 3, 3},
      {"with", "from node with/any ", " [", "name = \"b\"]", "name = \"n2\"]", 2, 2},
      // Attaching node to itself attaches one table twice, however the link is named.
      {"attach", "from node attach ", "", "", "", 3, -12406},
  };
  const Link links[] = {{"tag_link", "tag"}, {"peer_link", "node"}};
  for (const Verb& v : verbs) {
    for (const Link& l : links) {
      const bool self = std::string(l.target) == "node";
      const std::string tail = std::string(v.after) + (self ? v.self_condition : v.tag_condition);
      const std::string qualified = v.before + std::string("node.") + l.column + tail;
      const std::string expected = d.rows(qualified);
      SCOPED_TRACE(std::string(v.name) + ": " + qualified + "\n" + expected);
      const int32_t count = self ? v.self_rows : v.tag_rows;
      ASSERT_EQ(std::stoi(expected), count);
      const std::string path = std::string("along node.") + l.column + ", forward";
      for (const std::string& name : {std::string(l.column), std::string(l.target), "node." + std::string(l.column)}) {
        const std::string text = v.before + name + tail;
        EXPECT_EQ(d.rows(text), expected) << text;
        if (count < 0) {
          EXPECT_EQ(d.validate(text), count) << text;
          continue;
        }
        EXPECT_EQ(d.validate(text), 0) << text;
        const std::string plan = d.explain(text);
        EXPECT_EQ(plan.rfind("0\n", 0), 0u) << text << "\n" << plan;
        EXPECT_NE(plan.find(path), std::string::npos) << text << "\n" << plan;
      }
    }
  }
}

}  // namespace
}  // namespace zeq
