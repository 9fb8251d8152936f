// `zeq import`: one table loaded from a CSV, NDJSON, XLSX or SQLite file or
// from a Postgres server. The command collects the options, lets the user
// force column types, blob columns and left-out columns over the source's
// own analysis, runs the importer (which lands whole or not at all), prints
// the counts and records the import in _history.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/command_helpers.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/exec_command.h"
#include "platform/environment.h"
#include "platform/terminal.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

// The one type code needed in two places: --blob stores it directly and the --type word "blob"
// maps to it.
constexpr int kTypeBlob = 14;
// Size of the buffers that the option functions write their complaints into; snprintf cuts a
// longer text.
constexpr size_t kMessageCapacity = 256;

// The text fields point into the command's argument array and own nothing. Null means the option
// was not given, as does 0 for `port` and `sslmode`.
struct ImportCommandOptions {
  const char* table = nullptr;
  const char* source = nullptr;
  const char* path = nullptr;
  const char* source_table = nullptr;
  const char* host = nullptr;
  const char* dbname = nullptr;
  const char* user = nullptr;
  const char* password = nullptr;
  const char* schema = nullptr;
  const char* sheet = nullptr;
  int64_t port = 0;
  int32_t sslmode = 0;
  const char* blob = nullptr;
  const char* type = nullptr;
  const char* skip = nullptr;
  const char* round = nullptr;
};

// Closes the database on every return of cmd_import; a handle that failed to open is null and is
// left alone.
struct HandleGuard {
  ZeqDb* handle;
  ~HandleGuard() {
    if (handle != nullptr) zeq_close(handle);
  }
};

// Letter case is ignored for ASCII. The strnlen bound keeps the read inside the field even when a
// name fills it with no NUL.
bool spec_named(const ZeqColumnSpec& spec, const char* name, size_t length) {
  return ascii_equal_folded(spec.name, strnlen(spec.name, sizeof spec.name), name, length);
}

// With duplicate names the lowest index wins, so --type, --round and --skip change one column per
// item, while --blob changes every match.
ZeqColumnSpec* first_spec_named(ZeqColumnSpec* specs, int32_t count, const char* name, size_t length) {
  for (int32_t i = 0; i < count; ++i) {
    if (spec_named(specs[i], name, length)) return &specs[i];
  }
  return nullptr;
}

// A "%.*s" precision must be an int. The cap keeps a huge length from wrapping to a negative one,
// which printf would take as no limit at all.
int message_length(size_t length) { return length > 1024 ? 1024 : static_cast<int>(length); }

// Calls `each` with every comma-separated item of a non-empty list (empty
// items included); stops at the first that answers false.
template <typename Each>
bool for_each_item(const char* list, Each each) {
  // An empty list is accepted and changes nothing. Otherwise "a,,b" yields "a", "" and "b", and
  // "a," yields "a" and "", so a stray comma reaches the callback as an empty column name.
  if (*list == 0) return true;
  const char* at = list;
  for (;;) {
    const char* end = std::strchr(at, ',');
    const size_t length = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
    if (!each(at, length)) return false;
    if (end == nullptr) return true;
    at = end + 1;
  }
}

// The type words of --type; -1 for any other word.
int loader_type_code(const char* word, size_t length) {
  struct Word {
    const char* text;
    int code;
  };
  // These codes go straight into a spec's `type`. apply_round_option depends on number being 1.
  static constexpr Word kWords[] = {{"text", 4}, {"number", 1},    {"bool", 3},         {"date", 8},
                                    {"time", 9}, {"datetime", 10}, {"blob", kTypeBlob}, {"geo-point", 13}};
  for (const Word& w : kWords) {
    if (ascii_equal_folded(word, length, w.text, std::strlen(w.text))) return w.code;
  }
  return -1;
}

// Marks every column of a given name. Items before a bad one have already changed their specs by
// the time false is returned, so the caller must drop the specs then.
bool apply_blob_option(ZeqColumnSpec* specs, int32_t count, const char* list, char* message, size_t capacity) {
  return for_each_item(list, [&](const char* name, size_t length) {
    bool found = false;
    for (int32_t i = 0; i < count; ++i) {
      if (!spec_named(specs[i], name, length)) continue;
      specs[i].type = kTypeBlob;
      found = true;
    }
    if (!found)
      std::snprintf(message, capacity, "--blob: the source has no column \"%.*s\"", message_length(length), name);
    return found;
  });
}

// `typed` gets bit i for each spec i that an item names.
bool apply_type_option(ZeqColumnSpec* specs, int32_t count, const char* list, char* message, size_t capacity,
                       uint64_t* typed) {
  return for_each_item(list, [&](const char* item, size_t length) {
    // The search is bounded by the item, so a '=' in a later item is not picked up. The first one
    // splits: "code=text" has length 9 and '=' at 4, leaving a word of 9 - 4 - 1 = 4 letters.
    const char* equals = static_cast<const char*>(std::memchr(item, '=', length));
    if (equals == nullptr) {
      std::snprintf(message, capacity, "--type: write column=type, e.g. --type code=text");
      return false;
    }
    const size_t name_length = static_cast<size_t>(equals - item);
    ZeqColumnSpec* spec = first_spec_named(specs, count, item, name_length);
    if (spec == nullptr) {
      std::snprintf(message, capacity, "--type: the source has no column \"%.*s\"", message_length(name_length), item);
      return false;
    }
    const char* word = equals + 1;
    const size_t word_length = length - name_length - 1;
    const int code = loader_type_code(word, word_length);
    if (code < 0) {
      // "geo" is not in the table and gets its own answer, which points to geo-point; other
      // unknown words get the full list.
      if (word_length == 3 && std::memcmp(word, "geo", 3) == 0) {
        std::snprintf(message, capacity, "--type: geo is now geo-point (owner, 2026-11-22)");
      } else {
        std::snprintf(message, capacity,
                      "--type: unknown type \"%.*s\" (text, number, bool, date, time, datetime, blob, geo-point)",
                      message_length(word_length), word);
      }
      return false;
    }
    spec->type = static_cast<uint32_t>(code);
    // The bit number is the column's index: naming the third column (index 2) sets the value 4 in
    // `typed`.
    const ptrdiff_t at = spec - specs;
    if (at < 64) *typed |= uint64_t{1} << at;
    return true;
  });
}

// --round: the columns are numbers, each value of more than 16 significant
// digits rounded to 16 rather than refused. A column --type gives another
// type is refused, so that neither option silently loses to the other.
bool apply_round_option(ZeqColumnSpec* specs, int32_t count, const char* list, uint64_t typed, char* message,
                        size_t capacity) {
  return for_each_item(list, [&](const char* name, size_t length) {
    ZeqColumnSpec* spec = first_spec_named(specs, count, name, length);
    if (spec == nullptr) {
      std::snprintf(message, capacity, "--round: the source has no column \"%.*s\"", message_length(length), name);
      return false;
    }
    const ptrdiff_t at = spec - specs;
    // `>>` binds tighter than `&`, so this tests bit `at` alone. "--type price=number --round
    // price" passes, because both ask for type 1; "--type price=text --round price" is refused.
    if (at < 64 && (typed >> at & 1) != 0 && spec->type != 1) {
      std::snprintf(message, capacity, "--round: --type gives column \"%.*s\" another type (--round loads numbers)",
                    message_length(length), name);
      return false;
    }
    // Sets the type as well as the rounding flag, so a column that the analysis took for text is
    // loaded as numbers too.
    spec->type = 1;
    spec->round_number = 1;
    return true;
  });
}

// The spec stays in the array with `include` at 0, so the count and the positions of the other
// columns do not change.
bool apply_skip_option(ZeqColumnSpec* specs, int32_t count, const char* list, char* message, size_t capacity) {
  return for_each_item(list, [&](const char* name, size_t length) {
    ZeqColumnSpec* spec = first_spec_named(specs, count, name, length);
    if (spec == nullptr) {
      std::snprintf(message, capacity, "--skip: the source has no column \"%.*s\"", message_length(length), name);
      return false;
    }
    spec->include = 0;
    return true;
  });
}

// --blob first, so that a --type item can still give a blob column another type.
bool apply_column_options(ZeqColumnSpec* specs, int32_t count, const ImportCommandOptions& o, char* message,
                          size_t capacity) {
  // Filled by --type and read by --round, which is why --round must come after it. An option that
  // was not given is null and is skipped; the first failure ends the chain with its text in
  // `message`.
  uint64_t typed = 0;
  if (o.blob != nullptr && !apply_blob_option(specs, count, o.blob, message, capacity)) return false;
  if (o.type != nullptr && !apply_type_option(specs, count, o.type, message, capacity, &typed)) return false;
  if (o.round != nullptr && !apply_round_option(specs, count, o.round, typed, message, capacity)) return false;
  if (o.skip != nullptr && !apply_skip_option(specs, count, o.skip, message, capacity)) return false;
  return true;
}

// The match is exact, letter case included. cmd_import treats whatever is not listed here as
// postgres, which holds because parse_import_args has refused other words by then.
bool is_file_source(const char* source) {
  return std::strcmp(source, "csv") == 0 || std::strcmp(source, "sqlite") == 0 || std::strcmp(source, "ndjson") == 0 ||
         std::strcmp(source, "xlsx") == 0;
}

// A port is 1 to 65,535, written in decimal digits.
bool parse_port(const char* text, int64_t* port) {
  if (*text == 0) return false;
  int64_t value = 0;
  for (const char* c = text; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    // Checked after each digit, so a long run of digits is refused before `value` can overflow:
    // "655360" stops at its fifth digit, with 65536. Leading zeros pass, so "0080" is 80.
    if (value > 65535) return false;
  }
  if (value < 1) return false;
  *port = value;
  return true;
}

// 0 when the options are whole, else the exit code of the argument error.
int parse_import_args(int count, char** args, ImportCommandOptions* o) {
  // The first two arguments are not options: args[1] is the database path that cmd_import_args
  // passes on. This check also guarantees that it exists.
  if (count <= 2) return usage_error("import needs --table");
  // Pairs a word with a pointer to the field it fills, so a new text option needs only a field and
  // a table row.
  struct TextOption {
    const char* word;
    const char* ImportCommandOptions::*field;
  };
  static constexpr TextOption kTexts[] = {
      {"--table", &ImportCommandOptions::table},   {"--source", &ImportCommandOptions::source},
      {"--path", &ImportCommandOptions::path},     {"--source-table", &ImportCommandOptions::source_table},
      {"--host", &ImportCommandOptions::host},     {"--dbname", &ImportCommandOptions::dbname},
      {"--user", &ImportCommandOptions::user},     {"--password", &ImportCommandOptions::password},
      {"--schema", &ImportCommandOptions::schema}, {"--sheet", &ImportCommandOptions::sheet},
      {"--blob", &ImportCommandOptions::blob},     {"--type", &ImportCommandOptions::type},
      {"--skip", &ImportCommandOptions::skip},     {"--round", &ImportCommandOptions::round},
  };
  // Options and values are read strictly in pairs, and a value is taken whatever it looks like: in
  // "--table --source csv" the table becomes "--source", and "csv" is then refused as an unknown
  // option.
  for (int i = 2; i < count; i += 2) {
    const char* option = args[i];
    const bool has_value = i + 1 < count;
    const char* value = has_value ? args[i + 1] : nullptr;
    if (std::strcmp(option, "--port") == 0) {
      if (!has_value) return usage_error("--port needs a number");
      if (!parse_port(value, &o->port)) return usage_error("--port needs a number from 1 to 65535");
      continue;
    }
    // The words become the numbers handed to zeq_pg_connect; without the option the 0 of the
    // default goes there.
    if (std::strcmp(option, "--sslmode") == 0) {
      if (!has_value) return usage_error("--sslmode needs a value");
      if (std::strcmp(value, "disable") == 0) {
        o->sslmode = 1;
      } else if (std::strcmp(value, "require") == 0) {
        o->sslmode = 2;
      } else if (std::strcmp(value, "verify-full") == 0) {
        o->sslmode = 3;
      } else {
        return usage_error("unknown --sslmode (use disable|require|verify-full)");
      }
      continue;
    }
    const TextOption* match = nullptr;
    for (const TextOption& t : kTexts) {
      if (std::strcmp(option, t.word) == 0) match = &t;
    }
    // Tested before the missing value, so a misspelt last word is reported as unknown rather than
    // as lacking a value.
    if (match == nullptr) return usage_error("unknown import option");
    if (!has_value) return usage_error("import option needs a value");
    // A repeated option overwrites the earlier one, so the last value counts.
    o->*(match->field) = value;
  }
  // The checks across options wait until all are read, so their order on the command line does not
  // matter.
  if (o->table == nullptr) return usage_error("import needs --table");
  if (o->source == nullptr) return usage_error("import needs --source csv|sqlite|ndjson|xlsx|postgres");
  const bool postgres = std::strcmp(o->source, "postgres") == 0;
  if (!postgres && !is_file_source(o->source)) {
    return usage_error("unknown --source (use csv|sqlite|ndjson|xlsx|postgres)");
  }
  if (!postgres && o->path == nullptr) return usage_error("file import needs --path");
  if (std::strcmp(o->source, "sqlite") == 0 && o->source_table == nullptr) {
    return usage_error("sqlite import needs --source-table");
  }
  // Port, password and schema may be left out: the schema falls back to "public", and
  // postgres_password looks elsewhere for a password.
  if (postgres && (o->source_table == nullptr || o->host == nullptr || o->dbname == nullptr || o->user == nullptr)) {
    return usage_error("postgres import needs --host, --dbname, --user and --source-table");
  }
  return 0;
}

// Decides whether an analysis runs at all. Without these options the importer is called with null
// specs and a count of 0.
bool has_column_options(const ImportCommandOptions& o) {
  return o.blob != nullptr || o.type != nullptr || o.skip != nullptr || o.round != nullptr;
}

// "zeq: import failed (<name>): <text>", the text being the handle's own
// when the given one is empty.
int report_import_failure(ZeqDb* db, const char* name, const char* text) {
  if (text == nullptr || text[0] == 0) {
    // The handle may have no message; the empty string keeps a null out of "%s".
    const char* own = zeq_last_error_message(db);
    text = own != nullptr ? own : "";
  }
  std::fprintf(stderr, "zeq: import failed (%s): %s\n", name, text);
  return 1;
}

// For a result code: the same code goes to note_failure and, as its name, into the printed line.
// Returns the exit code 1, so callers can return it directly.
int report_import_code(ZeqDb* db, int32_t result, const char* text) {
  note_failure(db, result);
  return report_import_failure(db, code_name(result), text);
}

// The analysis records of the four file formats, each with its specs.
struct Analysis {
  void* record = nullptr;
  ZeqColumnSpec* specs = nullptr;
  int32_t count = 0;
  ZeqColumnSpec* all = nullptr;  // a CSV file's specs past its first 64 columns
  ~Analysis() {
    std::free(record);
    std::free(all);
  }
};

// A CSV file of more than 64 columns is described 64 at a time; its specs
// are gathered so that the column options reach every column (up to 4,096
// of them: past that the importer's refusal of the width stands). The
// analysis's result.
int32_t gather_csv_columns(ZeqDb* db, const char* path, ZeqCsvAnalysis* out, Analysis* analysis) {
  const uint32_t total = out->field_count;
  // Up to 64 columns the first analysis already holds every spec, and the caller's pointer into
  // the record stays in use.
  if (total <= 64 || total > 4096) return 0;
  analysis->all = static_cast<ZeqColumnSpec*>(std::calloc(total, sizeof(ZeqColumnSpec)));
  if (analysis->all == nullptr) return -40002;
  // The first batch has to be saved now, because each later analysis writes over `out`.
  std::memcpy(analysis->all, out->columns, sizeof(ZeqColumnSpec) * out->column_count);
  uint32_t have = out->column_count;
  ZeqCsvAnalyzeOptions options{};
  options.version = 1;
  // Later batches reuse the delimiter and header answer of the first one instead of detecting them
  // again, so all batches describe the file in the same way.
  options.delimiter = out->delimiter;
  options.header = out->has_header;
  // Each round continues at the first column not yet described. With 150 columns in batches of 64,
  // `have` goes 64, 128, 150.
  while (have < total) {
    options.first_column = have;
    const int32_t result = zeq_csv_analyze(db, path, &options, out);
    if (result < 0) return result;
    // A batch without columns would leave `have` where it is and loop forever.
    if (out->column_count == 0) break;
    std::memcpy(analysis->all + have, out->columns, sizeof(ZeqColumnSpec) * out->column_count);
    have += out->column_count;
  }
  // `out->columns` now holds only the last batch, so the specs must be taken from the gathered
  // array. The count is what was really read, which is below `total` if the loop ended early.
  analysis->specs = analysis->all;
  analysis->count = static_cast<int32_t>(have);
  return 0;
}

// Runs the source's analyzer and applies --blob, --type and --skip to its
// specs. 0, or the exit code after the failure line.
int analyse_and_apply(ZeqDb* db, const ImportCommandOptions& o, Analysis* analysis, char* message) {
  const char* source = o.source;
  // One of the four lines below must match, since cmd_import calls this only for file sources.
  size_t size = 0;
  if (std::strcmp(source, "csv") == 0) size = sizeof(ZeqCsvAnalysis);
  if (std::strcmp(source, "ndjson") == 0) size = sizeof(ZeqNdjsonAnalysis);
  if (std::strcmp(source, "sqlite") == 0) size = sizeof(ZeqSqliteAnalysis);
  if (std::strcmp(source, "xlsx") == 0) size = sizeof(ZeqXlsxAnalysis);
  analysis->record = std::calloc(1, size);
  if (analysis->record == nullptr) return report_import_failure(db, code_name(40001), "out of memory");
  int32_t result = 0;
  if (std::strcmp(source, "csv") == 0) {
    auto* out = static_cast<ZeqCsvAnalysis*>(analysis->record);
    ZeqCsvAnalyzeOptions options{};
    options.version = 1;
    options.header = 2;  // detect
    result = zeq_csv_analyze(db, o.path, &options, out);
    analysis->specs = out->columns;
    analysis->count = static_cast<int32_t>(out->column_count);
    // Gathering needs a successful first analysis, and it may point `specs` and `count` at the
    // longer array set up there.
    if (result >= 0) result = gather_csv_columns(db, o.path, out, analysis);
  } else if (std::strcmp(source, "ndjson") == 0) {
    auto* out = static_cast<ZeqNdjsonAnalysis*>(analysis->record);
    ZeqNdjsonAnalyzeOptions options{};
    options.version = 1;
    result = zeq_ndjson_analyze(db, o.path, &options, out);
    analysis->specs = out->columns;
    analysis->count = static_cast<int32_t>(out->column_count);
  } else if (std::strcmp(source, "sqlite") == 0) {
    auto* out = static_cast<ZeqSqliteAnalysis*>(analysis->record);
    result = zeq_sqlite_analyze(db, o.path, o.source_table, nullptr, out);
    analysis->specs = out->specs;
    analysis->count = static_cast<int32_t>(out->spec_count);
  } else {
    auto* out = static_cast<ZeqXlsxAnalysis*>(analysis->record);
    ZeqXlsxAnalyzeOptions options{};
    options.version = 1;
    // The sheet settings match those in run_file_import, so the specs describe the same sheet that
    // is then loaded.
    options.sheet_name = o.sheet;
    options.sheet_index = -1;
    options.header_mode = -1;
    result = zeq_xlsx_analyze(db, o.path, &options, out);
    analysis->specs = out->specs;
    analysis->count = static_cast<int32_t>(out->column_count);
  }
  if (result < 0) return report_import_code(db, result, "");
  // More than 64 specs are believed only when they were gathered into `all`. Any other such count
  // becomes 0, so nothing past the record's array is read, and a named column is then reported as
  // not found.
  if (analysis->count < 0 || (analysis->count > 64 && analysis->all == nullptr)) analysis->count = 0;
  if (!apply_column_options(analysis->specs, analysis->count, o, message, kMessageCapacity)) {
    return report_import_failure(db, "argument", message);
  }
  return 0;
}

// `specs` is null and `count` 0 when no column option was given. The return value is the
// importer's own, negative on failure; committing is left to cmd_import.
int32_t run_file_import(ZeqDb* db, const ImportCommandOptions& o, const ZeqColumnSpec* specs, int32_t count,
                        ZeqImportReport* report) {
  const char* source = o.source;
  if (std::strcmp(source, "csv") == 0) {
    ZeqCsvImportOptions options{};
    options.version = 1;
    options.header = 2;  // detect
    options.create_if_missing = 1;
    return zeq_csv_import(db, o.path, o.table, specs, count, &options, report);
  }
  if (std::strcmp(source, "ndjson") == 0) {
    ZeqNdjsonImportOptions options{};
    options.version = 1;
    options.create_if_missing = 1;
    return zeq_ndjson_import(db, o.path, o.table, specs, count, &options, report);
  }
  if (std::strcmp(source, "sqlite") == 0) {
    ZeqSqliteImportOptions options{};
    options.create_if_missing = 1;
    return zeq_sqlite_import(db, o.path, o.source_table, o.table, specs, count, &options, report);
  }
  // The only file format left once the three tests above have failed.
  ZeqXlsxImportOptions options{};
  options.version = 1;
  options.sheet_name = o.sheet;
  options.sheet_index = -1;
  options.header_mode = -1;
  options.create_if_missing = 1;
  return zeq_xlsx_import(db, o.path, o.table, specs, count, &options, report);
}

// The password of a Postgres connection: --password, else ZEQ_PG_PASSWORD,
// else typed at a prompt when standard input is a terminal, else none.
// False after the failure line.
bool postgres_password(const ImportCommandOptions& o, std::string* typed, const char** password) {
  *password = o.password;
  // Even an empty --password counts as given and ends the search, whereas an empty environment
  // variable is passed over.
  if (*password != nullptr) return true;
  const char* from_environment = platform::environment_variable("ZEQ_PG_PASSWORD");
  if (from_environment != nullptr && from_environment[0] != 0) {
    *password = from_environment;
    return true;
  }
  // In a script or a pipe nobody can answer a prompt, so the connection is tried with a null
  // password.
  if (!platform::stdin_is_terminal()) return true;
  char prompt[300];
  // The precisions keep the prompt within its buffer: 13 + 100 + 4 + 100 + 2 characters and a NUL
  // make 220 of the 300 bytes.
  std::snprintf(prompt, sizeof prompt, "password for %.100s at %.100s: ", o.user, o.host);
  platform::SecretLine line = platform::read_secret_line(prompt);
  switch (line.status) {
    case platform::SecretStatus::line: break;
    case platform::SecretStatus::too_long:
      std::fputs("zeq: the password is longer than 64 KiB\n", stderr);
      return false;
    case platform::SecretStatus::end_of_input:
    case platform::SecretStatus::failed: std::fputs("zeq: no password was read\n", stderr); return false;
  }
  // The text moves into the caller's string because `line` ends with this function, while
  // `*password` must stay valid until the connection is made. An empty answer leaves the password
  // null.
  typed->swap(line.text);
  if (!typed->empty()) *password = typed->c_str();
  return true;
}

// The string keeps its length, so wiping it a second time is harmless; run_postgres_import does
// so, once by hand and once through TypedPassword.
void wipe_text(std::string* text) {
  if (!text->empty()) platform::wipe_secret(text->data(), text->size());
}

// Wipes the typed text on every way out, including the return after a prompt that gave no
// password.
struct TypedPassword {
  std::string text;
  ~TypedPassword() { wipe_text(&text); }
};

// Connects, copies the table (by the server's own specs changed by --type
// and --skip when given) and disconnects. The importer's result; *connected
// false after a failure line of its own.
int32_t run_postgres_import(ZeqDb* db, const ImportCommandOptions& o, ZeqImportReport* report, bool* connected) {
  *connected = false;
  TypedPassword typed;
  const char* password = nullptr;
  // Nothing is connected yet and the reason has been printed. The 0 returned here is no success:
  // the caller must look at `*connected` first.
  if (!postgres_password(o, &typed.text, &password)) return 0;
  ZeqPgConnectParams params{};
  params.version = 1;
  params.host = o.host;
  // The cast loses nothing, since parse_port admits at most 65,535; without --port it passes 0.
  params.port = static_cast<uint16_t>(o.port);
  params.database = o.dbname;
  params.user = o.user;
  params.password = password;
  params.sslmode = o.sslmode;
  ZeqPgConnection* connection = nullptr;
  char error[256] = {};
  const int32_t opened = zeq_pg_connect(&params, &connection, error, sizeof error);
  // The password is wiped as soon as the connection attempt is over. `password` and
  // `params.password` may point at this text, so neither may be used for another attempt.
  wipe_text(&typed.text);
  if (opened < 0 || connection == nullptr) {
    std::fprintf(stderr, "zeq: postgres connect failed: %s\n", error);
    if (connection != nullptr) zeq_pg_disconnect(connection);
    return 0;
  }
  *connected = true;
  ZeqPgImportOptions options{};
  options.create_if_missing = 1;
  const char* schema = o.schema != nullptr ? o.schema : "public";
  // --type and --skip change the server table's own specs.
  ZeqPgAnalysis* analysis = nullptr;
  if (has_column_options(o)) {
    analysis = static_cast<ZeqPgAnalysis*>(std::calloc(1, sizeof(ZeqPgAnalysis)));
    if (analysis == nullptr) {
      zeq_pg_disconnect(connection);
      *connected = false;
      report_import_failure(db, code_name(40001), "out of memory");
      return 0;
    }
    const int32_t analysed = zeq_pg_analyze(connection, schema, o.source_table, nullptr, analysis);
    char message[kMessageCapacity] = {};
    // As for files, a count above 64 is treated as no specs rather than read past the array.
    const int32_t count = analysis->spec_count <= 64 ? static_cast<int32_t>(analysis->spec_count) : 0;
    bool applied = analysed >= 0;
    // The error text belongs to the connection, so it is fetched before the disconnect below.
    if (!applied) {
      (void)zeq_pg_last_error(connection, message, sizeof message);
      report_import_failure(db, code_name(analysed), message);
    } else if (!apply_column_options(analysis->specs, count, o, message, kMessageCapacity)) {
      report_import_failure(db, "argument", message);
      applied = false;
    }
    if (!applied) {
      std::free(analysis);
      zeq_pg_disconnect(connection);
      *connected = false;
      return 0;
    }
  }
  // Without column options these stay null and 0, and the importer gets no specs.
  const ZeqColumnSpec* specs = analysis != nullptr ? analysis->specs : nullptr;
  const int32_t count = analysis != nullptr && analysis->spec_count <= 64 ? static_cast<int32_t>(analysis->spec_count)
                                                                          : 0;
  const int32_t result = zeq_pg_import(db, connection, schema, o.source_table, o.table, specs, count, &options, report);
  // `specs` points into the analysis, so it can be freed only after the import has returned.
  std::free(analysis);
  if (result < 0) note_failure(db, result);
  zeq_pg_disconnect(connection);
  return result;
}

// A text cut to its buffer may end inside a character: the character goes.
void drop_cut_character(char* text) {
  const size_t length = std::strlen(text);
  if (length == 0) return;
  size_t lead = length - 1;
  while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
  const unsigned char byte = static_cast<unsigned char>(text[lead]);
  // The lead byte tells how long the character should be. If only E2 82 is left of a three-byte
  // character, `lead` is length - 2 and 3 bytes are needed, one more than there are, so the text
  // ends at `lead`. A complete last character gives exactly `length` and stays.
  const size_t needed = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : 4;
  if (lead + needed > length) text[lead] = 0;
}

// The summary: the rows and the table as stored, then every name the
// import changed, so that the user finds their table and columns.
void print_import_summary(ZeqDb* h, const char* given, const ZeqImportNames* names, const char* stored, long long rows,
                          long long skipped, uint64_t rounded) {
  if (names != nullptr && names->existed != 0) {
    // Counted after the commit, so the total includes the rows just added. A failed count is
    // negative and is printed as 0.
    const int64_t now = zeq_count_where(h, zeq_expr_scan(h, stored));
    // Both branches leave the parenthesis open so that the skipped and rounded counts can follow;
    // the ")" comes further down. A full line reads: appended 3 row(s) to the existing table "t"
    // (now 10 rows, 1 skipped).
    std::printf("appended %lld row(s) to the existing table \"%s\" (now %lld rows", rows, stored,
                static_cast<long long>(now < 0 ? 0 : now));
    if (skipped > 0) std::printf(", %lld skipped", skipped);
  } else {
    std::printf("imported %lld row(s) into \"%s\" (%lld skipped", rows, stored, skipped);
  }
  if (rounded > 0) std::printf(", %llu number(s) rounded to 16 digits", static_cast<unsigned long long>(rounded));
  std::fputs(")\n", stdout);
  // The comparison is exact, so a name stored with only its letter case changed is reported as
  // well.
  if (std::strcmp(given, stored) != 0) std::printf("renamed table \"%s\" -> \"%s\"\n", given, stored);
  if (names == nullptr) return;
  // Stops at 64 whatever the count says, and the precisions below limit each name to 64 bytes.
  for (uint32_t i = 0; i < names->count && i < 64; ++i) {
    const ZeqImportRename& r = names->columns[i];
    std::printf("renamed column \"%.64s\" -> \"%.64s\"%s\n", r.source, r.stored,
                r.reason == 2 ? " (its values cannot be the row ids: a new id column numbers the rows)" : "");
  }
}

// Opens the database, imports, commits, and only then prints the summary and writes the history
// entry. Returns 0 on success and 1 for any failure in the steps up to the commit, each with a
// line on standard error.
int cmd_import(const char* db_path, const ImportCommandOptions& o) {
  HandleGuard guard{open_command_database(db_path, true)};
  ZeqDb* h = guard.handle;
  if (h == nullptr) return 1;
  char message[kMessageCapacity] = {};
  ZeqImportReport report{};
  report.error_column = -1;
  int32_t result = 0;
  if (is_file_source(o.source)) {
    // Stays in scope until the importer returns, because the specs passed to it lie in this
    // record.
    Analysis analysis;
    if (has_column_options(o)) {
      const int failed = analyse_and_apply(h, o, &analysis, message);
      if (failed != 0) return failed;
    }
    result = run_file_import(h, o, analysis.specs, analysis.count, &report);
  } else {
    // Refused before any connection is made, so the user is not asked for a password in vain.
    if (o.blob != nullptr) {
      std::fputs("zeq: --blob is not available for postgres sources (a bytea column is a blob already)\n", stderr);
      return 1;
    }
    bool connected = false;
    result = run_postgres_import(h, o, &report, &connected);
    // The reason has been printed already; a failed import on an open connection is reported
    // further down instead.
    if (!connected) return 1;
  }
  const long long rows = static_cast<long long>(report.rows_written);
  const long long skipped = static_cast<long long>(report.rows_skipped);
  // A copy sure to end in a NUL: the precision stops reading one byte short of the field's size
  // even if the report's text fills it.
  char importer_message[sizeof report.message];
  std::snprintf(importer_message, sizeof importer_message, "%.*s", static_cast<int>(sizeof report.message - 1),
                report.message);
  // Leaves before the commit, so a failed import is not committed here.
  if (result < 0) return report_import_code(h, result, importer_message);

  const int32_t committed = zeq_commit(h);
  if (committed < 0) {
    note_failure(h, committed);
    std::fprintf(stderr, "zeq: import not committed (%s)\n", code_name(committed));
    (void)zeq_rollback(h);
    return 1;
  }
  ZeqImportNames names{};
  // When the names cannot be had, the summary falls back to the table name the user gave and lists
  // no renamed columns.
  const bool named = zeq_import_names(h, &names) == 0 && names.table[0] != 0;
  const char* stored = named ? names.table : o.table;
  print_import_summary(h, o.table, named ? &names : nullptr, stored, rows, skipped, report.rounded_cells);
  // A successful import may carry a message too; it is printed as a last line on standard output.
  if (importer_message[0] != 0) std::printf("%s\n", importer_message);
  char summary[400];
  // Neither choice can be null here: a file source must have a path, and postgres must have a
  // source table.
  const int written = std::snprintf(summary, sizeof summary, "zeq import from %s %s: %lld row(s) into %s, %lld skipped",
                                    o.source, o.path != nullptr ? o.path : o.source_table, rows, stored, skipped);
  // snprintf returns the length it wanted, so 400 or more means the text was cut, perhaps within a
  // character. An uncut text is left alone.
  if (written >= static_cast<int>(sizeof summary)) drop_cut_character(summary);
  (void)append_history_entry(h, "import", stored, summary, nullptr, "ok", nullptr);
  // The rows are committed by now, so a history entry that could not be written does not change
  // the exit code.
  return 0;
}

}  // namespace

// A nonzero answer from the parser is already the exit code, its message printed. The options only
// borrow from `args`, which therefore has to stay valid until cmd_import returns.
int cmd_import_args(int count, char** args) {
  ImportCommandOptions options;
  const int refused = parse_import_args(count, args, &options);
  if (refused != 0) return refused;
  return cmd_import(args[1], options);
}

}  // namespace zeq
