// A Database record that holds only a Schema built in memory, for the
// listing and schema-text tests that read no rows, and the helpers that add
// tables and set the column fields the renderers read.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "database/database.h"
#include "schema/schema.h"

namespace zeq::dumptest {

inline void set_field(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

struct Col {
  const char* name;
  uint8_t type;
  uint8_t flags = 0;
  uint8_t decimals = 0;
  const char* tag = "";
  const char* comment = "";
};

struct SchemaDb {
  Database db;
  SchemaDb() { EXPECT_TRUE(new_schema(16, &db.schema).ok()); }
  ~SchemaDb() { schema_free(&db.schema); }
  SchemaDb(const SchemaDb&) = delete;
  SchemaDb& operator=(const SchemaDb&) = delete;

  TableRecord* table(const char* name) { return schema_table_by_name(db.schema, name); }

  // An ordinary (or other kind of) table with its columns; fields beyond
  // the type are written straight into the records.
  TableRecord* add(const char* name, std::initializer_list<Col> columns, uint8_t kind = kTableKindOrdinary,
                   uint8_t id_rule = kIdRuleNone) {
    Outcome<uint16_t> id = schema_add_table(&db.schema, name, kind, id_rule);
    EXPECT_TRUE(id.status.ok()) << name;
    TableRecord* t = schema_table_by_id(db.schema, id.value);
    for (const Col& c : columns) {
      EXPECT_TRUE(schema_add_column(&db.schema, t->name, c.name, c.type).ok()) << name << "." << c.name;
      t = schema_table_by_id(db.schema, id.value);
      ColumnRecord& r = t->columns[t->column_count - 1];
      r.flags = c.flags;
      r.decimals = c.decimals;
      set_field(r.tag, sizeof r.tag, c.tag);
      set_field(r.comment, sizeof r.comment, c.comment);
    }
    return t;
  }
};

}  // namespace zeq::dumptest
