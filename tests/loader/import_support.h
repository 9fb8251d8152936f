// Test support for the import road: column specs made short, a source of
// text rows held in memory (a null cell is nullopt), an import run over it,
// and the rows of a table read back as text through a query.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "exec/statement_support.h"
#include "rows/cell_reads.h"
#include "loader/frame/import_run.h"
#include "loader/frame/import_session.h"
#include "zeq.h"

namespace zeq::importtest {

using Cells = std::vector<std::optional<std::string>>;

inline ZeqColumnSpec spec(const char* name, uint32_t type, int32_t source_column) {
  ZeqColumnSpec s;
  std::memset(&s, 0, sizeof s);
  s.version = ZEQ_LOADER_SPEC_VERSION;
  s.source_column = source_column;
  std::strncpy(s.name, name, sizeof s.name - 1);
  s.type = type;
  s.include = 1;
  s.time_unit = 1;
  return s;
}

struct MemorySource {
  std::vector<Cells> rows;
  size_t next = 0;
  int32_t fail_at = 0;   // 1-based row whose read fails, 0 none
  uint64_t checked = 0;  // bit i: column i's texts come marked as checked UTF-8

  static int32_t read(void* user, SourceValue* values, uint32_t count, char* message) {
    auto* self = static_cast<MemorySource*>(user);
    if (self->next >= self->rows.size()) return 0;
    if (self->fail_at != 0 && self->next + 1 == static_cast<size_t>(self->fail_at)) {
      std::snprintf(message, 256, "test source: row %d cannot be read", self->fail_at);
      return -static_cast<int32_t>(ErrorCode::io_error);
    }
    const Cells& row = self->rows[self->next++];
    for (uint32_t i = 0; i < count && i < row.size(); ++i) {
      if (!row[i].has_value()) continue;
      values[i].kind = SourceKind::text;
      values[i].data = row[i]->c_str();
      values[i].length = row[i]->size();
      values[i].utf8_checked = i < 64 && ((self->checked >> i) & 1) != 0 ? 1 : 0;
    }
    return 1;
  }
  ImportRowSource source() { return ImportRowSource{this, &MemorySource::read}; }
};

struct ImportOutcome {
  Status status;
  ZeqImportReport report;
};

inline ImportOutcome import_rows(DatabaseHandle* h, ImportRequest request, const std::vector<ZeqColumnSpec>& specs,
                                 const std::vector<Cells>& rows, int32_t fail_at = 0, uint64_t checked = 0) {
  MemorySource memory{rows, 0, fail_at, checked};
  ImportRowSource source = memory.source();
  request.specs = specs.data();
  request.count = static_cast<int32_t>(specs.size());
  ImportOutcome run;
  std::memset(&run.report, 0, sizeof run.report);
  run.report.error_column = -1;
  run.status = run_import(*h, request, source, &run.report);
  return run;
}

// The rows of a query as "a|b|c" lines (null cells "~").
inline std::vector<std::string> query_rows(DatabaseHandle* h, const std::string& query) {
  std::vector<std::string> lines;
  ZeqDb* db = reinterpret_cast<ZeqDb*>(h);
  ZeqResult* result = zeq_dsl_open(db, query.c_str(), static_cast<int32_t>(query.size()));
  if (result == nullptr) {
    lines.push_back("error: " + std::string(h->message));
    return lines;
  }
  const int32_t columns = zeq_result_column_count(result);
  while (zeq_result_next(result) == 1) {
    std::string line;
    for (int32_t c = 0; c < columns; ++c) {
      char text[2048];
      int32_t state = 0;
      const int32_t n = zeq_result_get_text(result, c, text, sizeof text, &state);
      if (c > 0) line += "|";
      line += (n < 0 || state != 0) ? std::string("~") : std::string(text);
    }
    lines.push_back(line);
  }
  zeq_result_close(result);
  return lines;
}

inline bool table_exists(DatabaseHandle* h, const char* name) {
  return table_named(h->database.schema, name) != nullptr;
}

}  // namespace zeq::importtest
