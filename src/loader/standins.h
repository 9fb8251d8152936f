// The loader's stand-ins: the format readers and writers and the Postgres
// client this build does not hold, in one table. Each records 80001
// (unsupported) with its message naming what is missing, never a success;
// tests compare the message byte for byte.
//
//   missing             message (standins.cpp)
//   ndjson_reader       the NDJSON reader is not available in this build yet
//   xlsx_writer         the XLSX writer is not available in this build yet
//   sqlite_writer       the SQLite file writer is not available in this build yet
//   sql_dump_writer     the SQL dump writer is not available in this build yet
//   html_writer         the HTML writer is not available in this build yet
//   folder_export       the folder export is not available in this build yet
//   database_import     the import from another database file is not available in this build yet
//   query_export        the query export is not available in this build yet
//   postgres_client     the Postgres source is not available in this build yet
//
// Threads: the caller's.
#pragma once

#include <cstdint>

#include "handle/handle.h"

namespace zeq {

enum class LoaderStandin : uint8_t {
  ndjson_reader,
  xlsx_writer,
  sqlite_writer,
  sql_dump_writer,
  html_writer,
  folder_export,
  database_import,
  query_export,
  postgres_client,
};

const char* loader_standin_message(LoaderStandin missing);
// Stores 80001 and the message in the handle (when valid); answers -80001.
int32_t loader_standin(DatabaseHandle* handle, LoaderStandin missing);

}  // namespace zeq
