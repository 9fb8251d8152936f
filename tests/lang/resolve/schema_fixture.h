// An in-memory SchemaProvider for the resolver's tests, built from a small
// declarative text so that a test reads like the schema it describes:
//
//   table customers: id number, name text, since date
//   table orders: id number, total number, placed datetime, customer_link -> customers
//   junction orders_customer_link: orders.customer_link
//   table _views: name text, body text
//   view big_orders: from orders where [total > 100]
//
// One declaration a line; blank lines and lines starting with '#' are skipped.
// Column types: number, bool, text (also text2, text3, text4 for the wider
// tiers), date, time, datetime, datetime-ms, datetime-ns, geo, blob, vector,
// and `-> table` for a link column. `unique t.col` marks a unique column.
// Table ids are 1, 2, ... in declaration order (junction tables included).
// Names compare as the engine's provider compares them: letter case folded, a
// blank matching an underscore. Views hand out at most 32 bodies between two
// calls of begin_statement, like the engine's provider. Tests own the fixture;
// the provider points into it and must not outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lang/resolve/schema_provider.h"

namespace zeq::test {

struct FixtureColumn {
  std::string name;
  ColumnClass cls = ColumnClass::none;
  std::string link_target;  // for links
  bool unique = false;
};

struct FixtureTable {
  std::string name;
  std::vector<FixtureColumn> columns;
  bool junction = false;
  uint16_t junction_owner = 0;  // the table whose link column it serves
  uint16_t junction_column = 0;
};

struct FixtureView {
  std::string name;
  std::string body;
};

class SchemaFixture {
 public:
  explicit SchemaFixture(std::string_view text);
  SchemaFixture(const SchemaFixture&) = delete;
  SchemaFixture& operator=(const SchemaFixture&) = delete;

  // Every slot filled.
  const SchemaProvider* provider() const { return &provider_; }
  // Slots 0 to 15 only: no views.
  const SchemaProvider* provider_without_views() const { return &tables_only_; }

  // The engine starts each outermost statement with a fresh count of bodies.
  void begin_statement() { bodies_handed_out_ = 0; }
  int bodies_handed_out() const { return bodies_handed_out_; }
  int prepared_trees() const { return prepared_trees_; }

  // Overwrites every view body in place, as a provider may once a statement
  // is resolved: a resolved tree must not point into a body.
  void scramble_view_bodies();

  uint16_t table_id(std::string_view name) const;                               // 0 when unknown
  int16_t column_index(std::string_view table, std::string_view column) const;  // -1 when unknown

  // Callbacks; public so that a test can build a provider with slots left out.
  static bool table_id_by_name(void* user, const char* name, size_t length, uint16_t* table);
  static bool column_index_by_name(void* user, uint16_t table, const char* name, size_t length, int16_t* column);
  static ColumnClass column_class(void* user, uint16_t table, uint16_t column);
  static uint16_t column_count(void* user, uint16_t table);
  static bool link_by_name(void* user, uint16_t table, const char* name, size_t length, LinkRef* link);
  static bool link_target(void* user, uint16_t table, uint16_t column, uint16_t* target);
  static bool column_is_unique(void* user, uint16_t table, uint16_t column);
  static bool column_in_unique_group(void* user, uint16_t table, uint16_t column);
  static const char* column_name(void* user, uint16_t table, uint16_t column);
  static const char* table_name(void* user, uint16_t table);
  static uint64_t reserved(void* user);
  static bool junction_exists(void* user, uint16_t table, uint16_t column);
  static bool is_link_target(void* user, uint16_t table);
  static uint16_t table_count(void* user);
  static size_t table_name_at(void* user, uint16_t position, char* buffer, size_t capacity, bool* junction);
  static int32_t view_body_by_name(void* host, const char* name, size_t length, const char** body, size_t* body_length);
  static void prepare_view_tree(void* host, ExprNode* pipeline);
  static uint16_t view_count(void* host);
  static size_t view_name_at(void* host, uint16_t position, char* buffer, size_t capacity);

 private:
  const FixtureTable* table(uint16_t id) const;
  const FixtureColumn* column(uint16_t table, uint16_t column) const;
  void add_line(std::string_view line);

  std::vector<FixtureTable> tables_;
  std::vector<FixtureView> views_;
  SchemaProvider provider_{};
  SchemaProvider tables_only_{};
  int bodies_handed_out_ = 0;
  int prepared_trees_ = 0;
};

}  // namespace zeq::test
