// Round trip: tables made by table/create from random definitions (every
// type word of the language, options, decimals, tags, comments, formulas,
// marks with and without notes, a unique group with exact members, colour,
// defrag, no-stats, links) render, run under a new name and give an equal
// table (names aside, link columns last), with the same formulas and marks;
// the copy then renders to the source's text under the new name. Self-links
// are rendered under the copy's name.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/text_fold.h"
#include "database/system_tables.h"
#include "mutation/index_marks.h"
#include "mutation/mutation_support.h"
#include "mutation/table_create.h"
#include "systables/computed_table.h"
#include "table/page_buffer.h"
#include "table/row_test_support.h"
#include "text/schema_text.h"

namespace zeq {
namespace {

// Checks that a table's rendered text, when run, makes the same table again. A definition goes
// through create, which parses and executes it; render turns the table back into text under a
// second name, and create runs that text as well. The two tables are then compared through shape,
// which flattens columns, settings, formulas and marks into one string. Tables stay in one
// database across the rounds, so names carry the round number, and a link's target must exist
// before a definition that names it.
Status create(Database& db, const std::string& text) {
  auto p = mutationtest::parse(text);
  EXPECT_EQ(p->code, ErrorCode::none) << text;
  if (p->code != ErrorCode::none) return status_of(p->code);
  clear_thread_last_error();
  const Status s = ddl_table_create(db, p->ddl());
  EXPECT_TRUE(s.ok()) << text << "\n" << thread_last_error().message;
  return s;
}

// A result equal to the capacity would mean the text was cut off, so the check against 65536
// proves that it fitted. Links are on by default, but links to the table itself are left out
// unless self_links is set.
std::string render(Database& db, const char* name, const char* as = nullptr, bool self_links = false) {
  std::vector<char> buffer(1 << 16);
  const uint32_t n = render_table_create(db, name, buffer.data(), 1 << 16, as, true, self_links, 0);
  EXPECT_GT(n, 0u) << name;
  EXPECT_LT(n, 1u << 16);
  return std::string(buffer.data(), n);
}

// These name and comment fields have a fixed size and may be full with no closing NUL, so the
// length is bounded by n.
std::string field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

std::string formula_of(Database& db, uint16_t owner, const ColumnRecord& column) {
  const TableRecord* c = schema_table_by_name(db.schema, "_computed");
  if (c == nullptr || (column.flags & kColumnFlagComputed) == 0) return "";
  const uint16_t id = c->id;
  PageBuffer page;
  const std::string name = field(column.name, 64);
  ComputedRead r = computed_read(system_store(db), *database_rowmap(db, id).value, id, owner, name.c_str(),
                                 page.data());
  return r.found ? std::string(reinterpret_cast<const char*>(r.formula), r.formula_length) : "<none>";
}

// Joins the marks in the order they are read, so two tables match only if their marks agree in
// order too. The loop stops at 64 even if count is larger, because the vector holds no more.
std::string marks_of(Database& db, const char* table) {
  std::vector<IndexMark> marks(64);
  uint32_t count = 0;
  EXPECT_TRUE(index_marks_read(db, table, marks.data(), 64, &count).ok());
  std::string out;
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    out += std::string(marks[i].key) + ":" + marks[i].search_modes + ";" + marks[i].note + "|";
  }
  return out;
}

// The table as a text that leaves its own name and id out.
std::string shape(Database& db, const char* name) {
  const TableRecord* t = schema_table_by_name(db.schema, name);
  if (t == nullptr) return "<missing>";
  const uint16_t id = t->id;
  std::string out = "rule " + std::to_string(t->id_rule) + " comment " + field(t->comment, 256) + " colour " +
                    std::to_string(t->colour) + " defrag " + field(t->sort_column, 64) + " " +
                    std::to_string(t->sort_descending) + " unique " + std::to_string(t->unique_group) + "\n";
  for (uint16_t c = 0; c < t->column_count; ++c) {
    const ColumnRecord& col = t->columns[c];
    // A link to the table itself is written as the word self, because the source and its copy have
    // different ids and the raw number would make equal tables look different.
    const bool self = col.type == 0 && col.link_target == id;
    out += field(col.name, 64) + " type " + std::to_string(col.type) + " flags " + std::to_string(col.flags) +
           " decimals " + std::to_string(col.decimals) + " links " + std::to_string(col.max_links) + " -> " +
           (col.type == 0 ? (self ? std::string("self") : std::to_string(col.link_target)) : std::string("")) +
           " tag " + field(col.tag, 16) + " comment " + field(col.comment, 256) + " formula " +
           formula_of(db, id, col) + "\n";
  }
  return out + "marks " + marks_of(db, name);
}

TEST(SchemaRoundTrip, RandomDefinitionsRenderRunAndGiveTheSameTable) {
  rowtest::RowDb holder;
  Database& db = holder.d();
  ASSERT_TRUE(create(db, "table/create target [v: number]").ok());
  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937 rng(1504);
  const char* plain_types[] = {"bool", "date", "time", "datetime", "datetime/ms", "datetime/ns", "geo-point", "blob"};
  for (int round = 0; round < 14; ++round) {
    const std::string name = "src" + std::to_string(round);
    std::string text = "table/create " + name + " [";
    if (rng() % 2) text += " ; table comment " + std::to_string(round);
    text += "\n";
    // Rule 0 leaves the id line out, 1 asks for autoincrement and 2 gives a plain id.
    const uint32_t rule = rng() % 3;
    if (rule == 1) text += "  id: number [autoincrement]\n";
    if (rule == 2) text += "  id: number\n";
    std::vector<std::string> numbers, texts;
    uint32_t blobs = 0;
    const uint32_t count = 1 + rng() % 10;
    for (uint32_t i = 0; i < count; ++i) {
      const std::string c = "c" + std::to_string(i);
      const uint32_t kind = rng() % 4;
      std::string line = "  " + c + ": ";
      if (kind == 0) {
        line += "number";
        std::vector<std::string> options;
        if (rng() % 2) options.push_back("required");
        if (rng() % 3 == 0) options.push_back("unique");
        if (rng() % 2) options.push_back("decimals: " + std::to_string(rng() % 17));
        if (!options.empty()) {
          line += " [";
          for (size_t k = 0; k < options.size(); ++k) line += (k ? " " : "") + options[k];
          line += "]";
        }
        numbers.push_back(c);
      } else if (kind == 1) {
        line += "text";
        if (rng() % 2) line += rng() % 2 ? " [required]" : " [required unique]";
        texts.push_back(c);
      } else {
        const char* word = plain_types[rng() % 8];
        // The counter rises with each blob drawn, so the first three stay and later ones in the
        // same table become bool.
        if (std::strcmp(word, "blob") == 0 && ++blobs > 3) word = "bool";
        line += word;
      }
      if (rng() % 3 == 0) line += " #tag" + std::to_string(rng() % 100);
      if (rng() % 3 == 0) line += " ; about " + c;
      text += line + "\n";
    }
    if (!numbers.empty() && rng() % 2) text += "  twice: number computed [" + numbers[0] + " * 2]\n";
    if (rng() % 2) text += "  target_link: link target" + std::string(rng() % 2 ? " [max-links: 3]" : "") + "\n";
    // With no numbers, two texts are needed to keep texts.back() apart from texts[0]: c1 and c4
    // give unique [exact(c1) c4]. With numbers c0 and c2 and no texts, the group is just [c0].
    if (texts.size() + numbers.size() >= 2 && rng() % 2) {
      text += "  unique [";
      if (!texts.empty()) text += "exact(" + texts[0] + ") ";
      text += (numbers.empty() ? texts.back() : numbers[0]) + "]\n";
    }
    if (rng() % 2) text += "  color [" + std::string(rng() % 2 ? "red" : "yellow") + "]\n";
    if (!numbers.empty() && rng() % 2) text += "  defrag [" + numbers.back() + (rng() % 2 ? " desc" : " asc") + "]\n";
    std::vector<std::string> marks;
    for (const std::string& t : texts) {
      if (rng() % 2) marks.push_back(t + ": equal" + (rng() % 2 ? " contains" : ""));
    }
    for (const std::string& n : numbers) {
      if (rng() % 3 == 0) marks.push_back(n + ": range");
    }
    if (texts.size() >= 2 && rng() % 2) marks.push_back("[" + texts[0] + " " + texts[1] + "]: equal");
    if (!marks.empty()) {
      // The marks are written on one line or as a block. Notes go in the block form alone, on
      // marks with odd k, so a block mixes marks with and without notes.
      if (rng() % 2) {
        text += "  index [";
        for (size_t k = 0; k < marks.size(); ++k) text += (k ? " " : "") + marks[k];
        text += "]\n";
      } else {
        text += "  index [\n";
        for (size_t k = 0; k < marks.size(); ++k)
          text += "    " + marks[k] + (k % 2 ? " ; note " + std::to_string(k) : "") + "\n";
        text += "  ]\n";
      }
    }
    if (!numbers.empty() && rng() % 2) text += "  no-stats [" + numbers[0] + "]\n";
    text += "]";
    ASSERT_TRUE(create(db, text).ok());

    const std::string source_text = render(db, name.c_str());
    const std::string copy = "copy" + std::to_string(round);
    const std::string copy_text = render(db, name.c_str(), copy.c_str());
    ASSERT_TRUE(create(db, copy_text).ok()) << "from\n" << text;
    EXPECT_EQ(shape(db, copy.c_str()), shape(db, name.c_str())) << text << "\n---\n" << copy_text;
    EXPECT_EQ(render(db, copy.c_str()), copy_text) << "the copy renders as the source under its name";
    // The first " [" comes right after the table name, so cutting there compares everything but
    // the name.
    EXPECT_EQ(source_text.substr(source_text.find(" [")), copy_text.substr(copy_text.find(" [")));
  }
}

TEST(SchemaRoundTrip, SelfLinksNameTheCopy) {
  rowtest::RowDb holder;
  Database& db = holder.d();
  ASSERT_TRUE(create(db, "table/create nodes [name: text]").ok());
  TableRecord* t = schema_table_by_name(db.schema, "nodes");
  ASSERT_TRUE(schema_add_column(&db.schema, "nodes", "parent_link", 0).ok());
  // The record is looked up again after the column is added, so the code does not rely on a
  // pointer taken before the schema changed.
  t = schema_table_by_name(db.schema, "nodes");
  t->columns[t->column_count - 1].link_target = t->id;
  const std::string text = render(db, "nodes", "tree", true);
  EXPECT_NE(text.find("  parent_link: link tree\n"), std::string::npos) << text;
  // With self_links off the column is left out altogether, not written with the old table name.
  EXPECT_EQ(render(db, "nodes", "tree", false).find("parent_link"), std::string::npos);
}

}  // namespace
}  // namespace zeq
