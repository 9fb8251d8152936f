// Reading the tables of a SQLite file: the CREATE TABLE scanner, the type
// affinities, and the listing and lookup over files the sqlite3 library made.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/oracles.h"
#include "zeq.h"

#if ZEQ_HAVE_SQLITE3
#include "loader/sqlite_fixture.h"
#else
#include "loader/sqlite/schema.h"
#endif

namespace zeq {
namespace {

struct Parsed {
  uint32_t count = 0;
  uint8_t without_rowid = 0;
  SqliteColumnDef columns[8] = {};
};

Parsed parse(const std::string& sql) {
  Parsed p;
  p.count = sqlite_parse_create_table(sql.data(), sql.size(), p.columns, 8, &p.without_rowid);
  return p;
}

TEST(SqliteSchema, ColumnNamesAndDeclaredTexts) {
  struct Case {
    const char* sql;
    uint32_t count;
    const char* name0;
    const char* declared0;
  };
  const Case cases[] = {
      {"CREATE TABLE t (a INTEGER, b text)", 2, "a", "INTEGER"},
      {"CREATE TABLE t (\"first name\" varchar(20) not null)", 1, "first name", "VARCHAR(20) NOT NULL"},
      {"CREATE TABLE t ([x] REAL)", 1, "x", "REAL"},
      {"CREATE TABLE t (`q` REAL, 'p' INT)", 2, "q", "REAL"},
      {"CREATE TABLE t (a DECIMAL(10, 2) NOT NULL, b)", 2, "a", "DECIMAL(10, 2) NOT NULL"},
      {"CREATE TABLE t (a VARCHAR/* width */(20))", 1, "a", "VARCHAR (20)"},
      {"CREATE TABLE t (a VARCHAR -- note\n , b)", 2, "a", "VARCHAR "},
      {"CREATE TABLE t (a TEXT DEFAULT 'x,y)', b)", 2, "a", "TEXT DEFAULT 'X,Y)'"},
      {"CREATE TABLE t (a, b, PRIMARY KEY (a), UNIQUE (b), CHECK (a > 0), FOREIGN KEY (b) REFERENCES u)", 2, "a", ""},
      {"CREATE TABLE t(a)", 1, "a", ""},
      {"CREATE TABLE /* ( */ t (a)", 1, "a", ""},
      {"CREATE TABLE t", 0, "", ""},
      {"CREATE TABLE t (a, b", 0, "", ""},
      {"CREATE TABLE t -- (a)", 0, "", ""},
      {"CREATE TABLE t ()", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Parsed p = parse(c.sql);
    EXPECT_EQ(p.count, c.count);
    if (c.count == 0) continue;
    EXPECT_STREQ(p.columns[0].name, c.name0);
    EXPECT_STREQ(p.columns[0].declared, c.declared0);
  }
  std::string wide = "CREATE TABLE t (c0";
  for (int i = 1; i < 70; ++i) wide += ", c" + std::to_string(i);
  EXPECT_EQ(parse(wide + ")").count, 70u);  // past the capacity of 8, still counted
  const std::string long_name(80, 'n');
  EXPECT_EQ(std::strlen(parse("CREATE TABLE t (" + long_name + " INT)").columns[0].name), 64u);
}

TEST(SqliteSchema, RowIdColumns) {
  struct Case {
    const char* sql;
    int row_id_column;  // -1: none
  };
  const Case cases[] = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY, v)", 0},
      {"CREATE TABLE t (v, id int primary key)", 1},
      {"CREATE TABLE t (id BIGINT PRIMARY KEY)", 0},
      {"CREATE TABLE t (id TEXT PRIMARY KEY)", -1},
      {"CREATE TABLE t (v, id INTEGER, PRIMARY KEY(id))", 1},
      {"CREATE TABLE t (v, id integer, CONSTRAINT pk PRIMARY KEY (\"ID\" DESC))", 1},
      {"CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY(a, b))", -1},
      {"CREATE TABLE t (id BIGINT, PRIMARY KEY(id))", -1},
      {"CREATE TABLE t (id INTEGER(8), PRIMARY KEY(id))", -1},
      {"CREATE TABLE t (id INTEGER NOT NULL, PRIMARY KEY(id))", 0},
      {"CREATE TABLE t (id INTEGER, PRIMARY KEY(id)) WITHOUT ROWID", -1},
      {"CREATE TABLE t (id INTEGER, CONSTRAINT c CHECK (id > 0))", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Parsed p = parse(c.sql);
    int found = -1;
    for (uint32_t i = 0; i < p.count && i < 8; ++i) {
      if (p.columns[i].row_id != 0 && found < 0) found = static_cast<int>(i);
    }
    EXPECT_EQ(found, c.row_id_column);
  }
}

TEST(SqliteSchema, WithoutRowidAndGeneratedColumns) {
  EXPECT_EQ(parse("CREATE TABLE t (k PRIMARY KEY) WITHOUT ROWID").without_rowid, 1);
  EXPECT_EQ(parse("CREATE TABLE t (k PRIMARY KEY) STRICT, WITHOUT ROWID").without_rowid, 1);
  EXPECT_EQ(parse("CREATE TABLE t (k PRIMARY KEY) STRICT").without_rowid, 0);
  EXPECT_EQ(parse("CREATE TABLE t (without_x)").without_rowid, 0);
  struct Case {
    const char* sql;
    uint8_t generated, stored;
  };
  const Case cases[] = {
      {"CREATE TABLE t (b INT GENERATED ALWAYS AS (a*2) VIRTUAL)", 1, 0},
      {"CREATE TABLE t (b INT GENERATED ALWAYS AS (a*2) STORED)", 1, 1},
      {"CREATE TABLE t (b INT AS (a*2))", 1, 0},
      {"CREATE TABLE t (b TEXT DEFAULT 'AS')", 0, 0},
      {"CREATE TABLE t (b TEXT CHECK (b IS NOT 'x' AS))", 0, 0},
      {"CREATE TABLE t (b TEXT /* AS STORED */)", 0, 0},
      {"CREATE TABLE t (b CLASS)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Parsed p = parse(c.sql);
    ASSERT_EQ(p.count, 1u);
    EXPECT_EQ(p.columns[0].generated, c.generated);
    EXPECT_EQ(p.columns[0].stored, c.stored);
  }
}

TEST(SqliteSchema, Affinities) {
  struct Case {
    const char* declared;
    SqliteAffinity affinity;
  };
  const Case cases[] = {
      {"INTEGER", SqliteAffinity::integer},
      {"VARCHAR(20)", SqliteAffinity::text},
      {"DOUBLE PRECISION", SqliteAffinity::real},
      {"DATETIME", SqliteAffinity::numeric},
      {"", SqliteAffinity::blob},
      {"FLOATING POINT", SqliteAffinity::integer},
      {"BLOB", SqliteAffinity::blob},
      {"CLOB", SqliteAffinity::text},
      {"NOT NULL", SqliteAffinity::blob},
      {"DECIMAL(10, 2) NOT NULL", SqliteAffinity::numeric},
      {"TEXT PRIMARY KEY", SqliteAffinity::text},
      {"PRIMARY KEY", SqliteAffinity::blob},
      {"REAL DEFAULT 0", SqliteAffinity::real},
      {"DEFAULT 'INT'", SqliteAffinity::blob},
      {"NOTE INT", SqliteAffinity::integer},
      {"CHARINT", SqliteAffinity::integer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sqlite_type_affinity(c.declared, std::strlen(c.declared)), c.affinity) << c.declared;
  }
  struct Exact {
    const char* declared;
    bool exact;
  };
  const Exact exact[] = {{"INTEGER", true},
                         {"INTEGER NOT NULL", true},
                         {"INTEGER  PRIMARY KEY", true},
                         {"INTEGER(8)", false},
                         {"INTEGERS", false},
                         {"INTEGER UNSIGNED", false},
                         {"INTEGER ", true},
                         {"INT", false},
                         {"INTEGER AS (1)", true},
                         {"INTEGER COLLATE x", true}};
  for (const Exact& c : exact) EXPECT_EQ(sqlite_type_is_integer(c.declared), c.exact) << c.declared;
}

#if ZEQ_HAVE_SQLITE3

using zeq::testing::SqliteFileDb;
using zeq::testing::TempPath;

struct DbGuard {
  ZeqDb* db = nullptr;
  std::string path;
  DbGuard() {
    path = ::testing::TempDir() + "/schema_host_" + std::to_string(getpid()) + ".zeq";
    std::remove(path.c_str());
    db = zeq_create(path.c_str());
  }
  ~DbGuard() {
    zeq_close(db);
    std::remove(path.c_str());
  }
  DatabaseHandle* handle() const { return reinterpret_cast<DatabaseHandle*>(db); }
};

TEST(SqliteSchema, ListingSkipsInternalTablesViewsAndIndexes) {
  TempPath file("listing");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE people (id INTEGER PRIMARY KEY AUTOINCREMENT, name)");
    db.exec("INSERT INTO people (name) VALUES ('a')");
    db.exec("CREATE TABLE \"order items\" (x)");
    db.exec("CREATE INDEX people_name ON people (name)");
    db.exec("CREATE VIEW v AS SELECT * FROM people");
    db.exec("CREATE TRIGGER tr AFTER INSERT ON people BEGIN SELECT 1; END");
    db.exec("ANALYZE");
  }
  DbGuard host;
  ASSERT_NE(host.db, nullptr);
  auto list = std::make_unique<SqliteTableList>();
  std::memset(list.get(), 0x5a, sizeof *list);
  ASSERT_TRUE(sqlite_list_tables(host.handle(), file.path.c_str(), list.get()).ok());
  ASSERT_EQ(list->table_count, 2u);
  EXPECT_STREQ(list->names[0], "people");
  EXPECT_STREQ(list->names[1], "order items");
  EXPECT_EQ(list->more_tables, 0u);
  EXPECT_EQ(list->names[2][0], 0);
  for (uint8_t b : list->reserved) EXPECT_EQ(b, 0);
  EXPECT_EQ(zeq_last_error(host.db), 0);

  SqliteFile f;
  ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
  SqliteFindTable find;
  find.wanted = "ORDER_ITEMS";
  ASSERT_TRUE(sqlite_master_walk(&f, sqlite_master_find, &find).ok());
  EXPECT_EQ(find.found, 1);
  EXPECT_EQ(find.root_page, zeq::testing::library_root_page(file.path, "order items"));
  ASSERT_NE(find.sql, nullptr);
  EXPECT_STREQ(find.sql, "CREATE TABLE \"order items\" (x)");
  EXPECT_EQ(find.sql_length, std::strlen(find.sql));
  mem_free(find.sql);
  SqliteFindTable none;
  none.wanted = "sqlite_sequence";
  ASSERT_TRUE(sqlite_master_walk(&f, sqlite_master_find, &none).ok());
  EXPECT_EQ(none.found, 0);
  sqlite_close(&f);
}

TEST(SqliteSchema, ListingCapsAt1024Tables) {
  TempPath file("many");
  {
    SqliteFileDb db(file.path);
    db.exec("BEGIN");
    for (int i = 0; i < 1500; ++i) db.exec("CREATE TABLE t" + std::to_string(i) + " (a)");
    db.exec("COMMIT");
  }
  auto list = std::make_unique<SqliteTableList>();
  ASSERT_TRUE(sqlite_list_tables(nullptr, file.path.c_str(), list.get()).ok());
  EXPECT_EQ(list->table_count, 1024u);
  EXPECT_EQ(list->more_tables, 1u);
  EXPECT_STREQ(list->names[0], "t0");
  EXPECT_STREQ(list->names[1023], "t1023");
}

TEST(SqliteSchema, ListingFailuresReachTheHandle) {
  DbGuard host;
  ASSERT_NE(host.db, nullptr);
  auto list = std::make_unique<SqliteTableList>();
  EXPECT_EQ(sqlite_list_tables(host.handle(), "/nonexistent/file.sqlite", list.get()).code, ErrorCode::file_not_found);
  EXPECT_STREQ(zeq_last_error_message(host.db), "sqlite: cannot open database file");
  EXPECT_EQ(sqlite_list_tables(host.handle(), "/nonexistent/file.sqlite", nullptr).code, ErrorCode::invalid_argument);
  EXPECT_STREQ(zeq_last_error_message(host.db), "sqlite list: out is null");

  TempPath file("broken_master");
  {
    SqliteFileDb db(file.path);
    db.exec("PRAGMA page_size = 512");
    db.exec("CREATE TABLE t (a)");
  }
  std::string bytes = zeq::testing::read_bytes(file.path);
  bytes[100] = 7;  // page 1 is no b-tree page
  zeq::testing::write_bytes(file.path, bytes);
  EXPECT_EQ(sqlite_list_tables(host.handle(), file.path.c_str(), list.get()).code, ErrorCode::corrupted);
  EXPECT_STREQ(zeq_last_error_message(host.db), "sqlite list: cannot read sqlite_master");
  bytes[0] = 'X';
  zeq::testing::write_bytes(file.path, bytes);
  EXPECT_EQ(sqlite_list_tables(host.handle(), file.path.c_str(), list.get()).code, ErrorCode::source_malformed);
  EXPECT_STREQ(zeq_last_error_message(host.db), "sqlite: not a SQLite 3 database file");
}

TEST(SqliteSchema, LibraryDeclarationsParse) {
  TempPath file("decls");
  {
    SqliteFileDb db(file.path);
    db.exec("CREATE TABLE s (id INTEGER PRIMARY KEY, n INT NOT NULL, t TEXT UNIQUE) STRICT");
    db.exec("CREATE TABLE g (a INT, b INT GENERATED ALWAYS AS (a * 2) VIRTUAL, c AS (a + 1) STORED)");
    db.exec("CREATE TABLE w (k TEXT PRIMARY KEY, v) WITHOUT ROWID");
  }
  SqliteFile f;
  ASSERT_TRUE(sqlite_open(file.path.c_str(), &f).ok());
  for (const char* name : {"s", "g", "w"}) {
    SCOPED_TRACE(name);
    SqliteFindTable find;
    find.wanted = name;
    ASSERT_TRUE(sqlite_master_walk(&f, sqlite_master_find, &find).ok());
    ASSERT_EQ(find.found, 1);
    Parsed p;
    p.count = sqlite_parse_create_table(find.sql, find.sql_length, p.columns, 8, &p.without_rowid);
    mem_free(find.sql);
    if (std::strcmp(name, "s") == 0) {
      ASSERT_EQ(p.count, 3u);
      EXPECT_EQ(p.columns[0].row_id, 1);
      EXPECT_STREQ(p.columns[1].declared, "INT NOT NULL");
      EXPECT_EQ(p.without_rowid, 0);
    } else if (std::strcmp(name, "g") == 0) {
      ASSERT_EQ(p.count, 3u);
      EXPECT_EQ(p.columns[1].generated, 1);
      EXPECT_EQ(p.columns[1].stored, 0);
      EXPECT_EQ(p.columns[2].stored, 1);
    } else {
      EXPECT_EQ(p.without_rowid, 1);
    }
  }
  sqlite_close(&f);
}

#endif

}  // namespace
}  // namespace zeq
