// Test support for the schema operations: a scratch database with ordinary
// tables, statements parsed from text (the text kept alive beside them), and
// the thread's last message.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/status.h"
#include "database/database.h"
#include "database/db_test_support.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"

namespace zeq::mutationtest {

using dbtest::ScratchDir;

// One parsed statement and the text it borrows from.
struct Parsed {
  std::unique_ptr<std::string> text;
  Statement statement{};
  ErrorCode code = ErrorCode::none;
  Parsed() = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  ~Parsed() { free_statement(&statement); }
  DdlPayload& ddl() { return statement.ddl; }
};

inline std::unique_ptr<Parsed> parse(const std::string& text) {
  auto p = std::make_unique<Parsed>();
  p->text = std::make_unique<std::string>(text);
  Parser parser;
  parser_init(&parser, p->text->data(), p->text->size());
  if (!parse_statement(&parser, &p->statement)) {
    p->code = parser.error_code == ErrorCode::none ? ErrorCode::internal_error : parser.error_code;
  }
  return p;
}

inline std::string last_message() { return std::string(thread_last_error().message); }

// A fresh database in a scratch folder, closed at the end.
struct ScratchDatabase {
  ScratchDir dir;
  dbtest::ScopedDatabase db;
  std::string path;
  ScratchDatabase() : path(dir.file("t.zeq")) { EXPECT_TRUE(create_database(path.c_str(), &*db).ok()); }
  Database& d() { return *db; }
};

}  // namespace zeq::mutationtest
