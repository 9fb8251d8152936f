/*
 * Copies one PostgreSQL table into a local table over a single binary COPY stream. pg_import reads
 * the source's columns, turns the column specs into a list of slots, and writes a SELECT list in
 * the same order, so that slot j, select item j and tuple field j are the same thing throughout.
 * run_import then pulls rows through next_row, which sends the statement on its first call,
 * decodes one tuple per call and hands a refusal back as a negative code. The Feed carries all
 * state between those calls, including whether a COPY is still half read. Any other query on the
 * connection has to come before the first row is pulled.
 */
#include "loader/postgres/pg_import.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/decimal64.h"
#include "core/memory.h"
#include "loader/files/loader_text.h"
#include "loader/frame/cell_parsers.h"
#include "loader/frame/column_names.h"
#include "loader/frame/import_run.h"
#include "loader/frame/import_session.h"
#include "loader/frame/text_encoding.h"
#include "loader/postgres/pg_catalog.h"
#include "loader/postgres/pg_copy.h"
#include "loader/postgres/pg_messages.h"
#include "loader/sqlite/analysis.h"

namespace zeq {
namespace {

constexpr size_t kCopyStatementBytes = 16384;
// bind_slots adds at most one slot per spec, and pg_import takes at most kPgMaxColumns specs from
// the host, so the slot arrays have room without a check at each append.
constexpr uint32_t kMaxSlots = 2 * kPgMaxColumns;

// How one item of the select list asks for its value.
enum class SelectKind : uint8_t {
  binary = 0,
  text = 1,
  timetz_clock = 2,      // a timetz whose zone goes to its companion: the time of day
  timetz_zone = 4,       // that companion: the offset in seconds
  timestamptz_zone = 5,  // a timestamptz's companion: always UTC
};

// One item of the select list, one field of every tuple, one source value.
struct Slot {
  uint32_t column = 0;       // source column
  uint32_t value_index = 0;  // where the frame reads it
  // The default matters for a zone companion whose source column is neither timetz nor
  // timestamptz: bind_slots sets no kind for it, and the column is fetched as text.
  SelectKind kind = SelectKind::text;
  uint32_t decode_oid = 0;
  uint8_t clock = 0;  // bound for a time column
  // A numeric bound only for number columns other than the id: its value
  // goes as a decimal whenever its text would be read as one exactly.
  uint8_t to_number = 0;
};

// State kept from one next_row call to the next. The arrays run parallel, indexed by slot. Each
// slot has its own scratch and clock buffer because the values of a row are handed over together
// and point into them; a shared buffer would leave every such value with the last one's text. The
// statement and column list are borrowed from ImportBuffers, while the row buffer belongs to the
// feed and grows as the reader needs.
struct Feed {
  PgConnection* c = nullptr;
  const char* statement = nullptr;
  PgCopyReader reader;
  bool sent = false;
  bool open = false;  // the COPY answer is being read: a failure drops the connection
  int32_t bad_value_policy = 0;
  const PgColumnList* columns = nullptr;  // the source's, for the messages
  Slot slots[kMaxSlots];
  uint32_t slot_count = 0;
  uint8_t* row = nullptr;
  uint64_t capacity = 0;
  PgCopyField fields[kMaxSlots];
  char scratch[kMaxSlots][32] = {};
  char clock[kMaxSlots][12] = {};
};

// The row source's failure result is the negated code, which keeps it apart from 0 for the end of
// the rows and 1 for a row. The text is cut to the 256 bytes given for the message.
int32_t failed(ErrorCode code, const char* text, char* message) {
  copy_bounded(256, message, text);
  return -static_cast<int32_t>(code);
}

// A clock text bound for a time column as hh:mm:ss: the column holds whole
// seconds and no zone, and the end of the day (24:00:00) is its midnight.
void keep_clock(SourceValue& v, char out[12]) {
  // The separators are checked before anything is copied, and a text of another shape stays as it
  // came. For example, 09:15:30.75+02 becomes 09:15:30: the fraction is dropped, not rounded. The
  // ninth character is looked at only when the length says there is one.
  if (v.kind != SourceKind::text || v.data == nullptr || v.length < 8) return;
  const char* t = v.data;
  if (t[2] != ':' || t[5] != ':') return;
  if (v.length > 8 && t[8] != '.' && t[8] != '+' && t[8] != '-') return;
  std::memcpy(out, t, 8);
  out[8] = 0;
  if (std::strcmp(out, "24:00:00") == 0) std::memcpy(out, "00:00:00", 8);
  v.data = out;
  v.length = 8;
}

// Returns 1 for a row, 0 at the end and a negative code on failure. Texts in the values point into
// the feed's row, scratch or clock buffers, which the next call overwrites, so the caller must be
// done with them by then.
int32_t next_row(void* user, SourceValue* values, uint32_t value_count, char* message) {
  Feed& feed = *static_cast<Feed*>(user);
  PgCopyReader& r = feed.reader;
  if (!feed.sent) {
    feed.sent = true;
    pg_put_query(feed.c->send, feed.statement);
    Status s = pg_flush(*feed.c);
    if (!s.ok()) return failed(s.code, feed.c->message, message);
    // Set only once the statement has gone out. From here until the trailer, leaving the import
    // for any reason, even a value the cell store refuses, means unread COPY data on the
    // connection, and pg_import closes it.
    feed.open = true;
    s = pg_copy_begin(r, pg_connection_source(*feed.c), feed.slot_count);
    if (!s.ok()) return failed(s.code, r.text, message);
  }
  int32_t fields = 0;
  ErrorCode code = ErrorCode::none;
  const int32_t got = pg_copy_read_tuple(r, feed.fields, static_cast<int32_t>(kMaxSlots), &fields, &feed.row,
                                         &feed.capacity, &code);
  if (got == 2) return failed(code, r.text, message);
  if (got == 1) {
    // The stream is whole: the connection stays usable from here.
    feed.open = false;
    Status s = pg_copy_finish(r);
    if (!s.ok()) return failed(s.code, r.text, message);
    return 0;
  }
  // The loop below reads slot_count entries of the fields array. A shorter tuple would leave the
  // entries past its end holding pointers from the row before.
  if (fields != static_cast<int32_t>(feed.slot_count)) {
    return failed(ErrorCode::source_malformed, "pg import: tuple field count mismatch", message);
  }
  for (uint32_t j = 0; j < feed.slot_count; ++j) {
    const Slot& slot = feed.slots[j];
    const PgCopyField& field = feed.fields[j];
    // A null field leaves its entry as the caller passed it in; nothing here marks it null.
    if (field.length < 0 || slot.value_index >= value_count) continue;
    SourceValue& v = values[slot.value_index];
    uint64_t decimal = 0;
    // Three roads, tried in order: a text slot is taken as its bytes, a numeric bound for numbers
    // as a decimal if it fits one exactly, and the rest by type. In the last, the inline decoder
    // answers -1 for types it does not know, such as time or a numeric that did not fit, and only
    // then is pg_decode_binary_value called. An answer of 0 is already a bad value and is not
    // tried again.
    if (slot.kind == SelectKind::text) {
      v.kind = SourceKind::text;
      v.data = reinterpret_cast<const char*>(field.data);
      v.length = static_cast<uint64_t>(field.length);
    } else if (slot.to_number != 0 && pg_numeric_decimal(field.data, field.length, &decimal)) {
      // The integer member carries the bits of the Decimal64, not its value; value_error_text
      // casts them back the same way to print the number.
      pg_set_number(&v, SourceKind::decimal, static_cast<int64_t>(decimal), 0);
      continue;
    } else if (const int32_t fixed = pg_decode_fixed_value(slot.decode_oid, field.data, field.length, &v);
               fixed == 0 ||
               (fixed < 0 && !pg_decode_binary_value(slot.decode_oid, field.data, field.length, feed.scratch[j], &v))) {
      // Policy 0 stops the import here with a message naming the column. Under any other policy
      // the row goes on with an empty text in place of the value, cleared first because the
      // decoder may already have written to it.
      if (feed.bad_value_policy == 0) {
        // The way around is the one the cell store's refusals name: the
        // column as text, by the source's name that --type is given.
        const char* name = feed.columns != nullptr && slot.column < feed.columns->count
                               ? feed.columns->columns[slot.column].name
                               : "?";
        char text[320];
        std::snprintf(text, sizeof text,
                      "pg import: a value in column \"%s\" cannot be read (an infinite date or timestamp, or past "
                      "its type's range) - import stopped (load the column as text: zeq import --type %s=text)",
                      name, name);
        return failed(ErrorCode::conversion_error, text, message);
      }
      // A text without bytes is refused by the cell store, which then
      // applies the bad-value policy to it as to any value it cannot take.
      v = SourceValue{};
      v.kind = SourceKind::text;
      continue;
    }
    // Checked here, the text takes its column's road in the cell store, which
    // reads it as its general road would.
    if (v.kind == SourceKind::text && v.utf8_checked == 0 && v.data != nullptr) {
      v.utf8_checked = utf8_validate(v.length, reinterpret_cast<const uint8_t*>(v.data)).valid ? 1 : 0;
    }
    // The server sent the offset as a plain int4, such as 7200 for two hours east of UTC, and the
    // column wants it as text. The slot's scratch is free for that, since an int4 is decoded
    // without it.
    if (slot.kind == SelectKind::timetz_zone || slot.kind == SelectKind::timestamptz_zone) {
      const int32_t offset = static_cast<int32_t>(v.integer);
      v.kind = SourceKind::text;
      v.length = format_utc_offset(offset, feed.scratch[j], sizeof feed.scratch[j]);
      v.data = feed.scratch[j];
    }
    if (slot.clock != 0) keep_clock(v, feed.clock[j]);
  }
  return 1;
}

// The message for a value the cell store refused.
bool value_error_text(const CellTarget& t, const SourceValue& v, const char* column, int64_t, char* message,
                      uint32_t capacity) {
  // The most specific message comes first: the length limit, then a number out of the column's
  // range, then the general one that shows the value. An id column skips the range message.
  if (v.kind == SourceKind::text && v.length > 1024) {
    std::snprintf(message, capacity,
                  "pg import: value in column \"%s\" is %u bytes, over the 1024-byte Text limit \xE2\x80\x94 import "
                  "stopped (shorten the source value, or exclude this column)",
                  column, static_cast<uint32_t>(v.length));
    return true;
  }
  const uint8_t kind = v.kind == SourceKind::integer ? 1 : v.kind == SourceKind::text ? 3 : 0;
  if (t.is_id == 0 && format_number_overflow(message, capacity, "pg", t.type, kind, v.integer, v.data,
                                             v.data != nullptr ? v.length : 0, column)) {
    return true;
  }
  char shown[64];
  switch (v.kind) {
    case SourceKind::integer: std::snprintf(shown, sizeof shown, "%lld", static_cast<long long>(v.integer)); break;
    case SourceKind::real: std::snprintf(shown, sizeof shown, "%g", v.real); break;
    case SourceKind::text: {
      // At most 47 bytes of the text are shown. The cast to unsigned keeps bytes of 128 and up, as
      // in UTF-8 letters, from counting as negative and turning into question marks; only control
      // characters do.
      const uint64_t n = v.data == nullptr ? 0 : v.length < 47 ? v.length : 47;
      for (uint64_t i = 0; i < n; ++i) shown[i] = static_cast<uint8_t>(v.data[i]) < 32 ? '?' : v.data[i];
      shown[n] = 0;
      break;
    }
    case SourceKind::bytes:
      std::snprintf(shown, sizeof shown, "<blob %u bytes>", static_cast<uint32_t>(v.length));
      break;
    case SourceKind::decimal: {
      const Decimal64 number = static_cast<Decimal64>(v.integer);
      decimal64_format(&number, shown, sizeof shown);
      break;
    }
    default: std::snprintf(shown, sizeof shown, "<null>"); break;
  }
  std::snprintf(message, capacity, "pg import: could not coerce \"%s\" in column \"%s\"", shown, column);
  return true;
}

// The NUL counts against the capacity but not in the position, so the next append writes over it.
// With 4 bytes left a 3-character text fits and a 4-character one does not. A text that does not
// fit leaves both buffer and position unchanged.
bool append(char* buffer, size_t capacity, size_t* position, const char* text) {
  const size_t n = std::strlen(text);
  if (*position + n + 1 > capacity) return false;
  std::memcpy(buffer + *position, text, n + 1);
  *position += n;
  return true;
}

int32_t any_row(void* user, const PgRowDescription&, const PgDataRow&, int32_t) {
  *static_cast<bool*>(user) = true;
  return 1;
}

Status refuse(DatabaseHandle& h, ErrorCode code, const char* message) {
  store_error(&h, code, "%s", message);
  return status_of(code);
}

// The connection's failure, as the handle's.
Status from_connection(DatabaseHandle& h, PgConnection& c, Status s) {
  store_error(&h, s.code, "%s", c.message);
  return s;
}

// Whether the frame's making the included names unique leaves them as they
// are (false too when there is no memory to find out).
bool spec_names_unique(const ZeqColumnSpec* specs, int32_t count) {
  if (count <= 0) return true;
  // Works on a copy because making names unique rewrites them in place, and the caller still needs
  // the originals. A wrong false costs little: bind_slots then only sends numerics as text instead
  // of decimals.
  auto* copy = static_cast<ZeqColumnSpec*>(mem_alloc(sizeof(ZeqColumnSpec) * static_cast<uint64_t>(count)));
  if (copy == nullptr) return false;
  std::memcpy(copy, specs, sizeof(ZeqColumnSpec) * static_cast<uint64_t>(count));
  for (int32_t i = 0; i < count; ++i) copy[i].name[sizeof copy[i].name - 1] = 0;
  const bool unique = dedupe_spec_names(copy, count) == 0;
  mem_free(copy);
  return unique;
}

// Owns what one import allocates. The feed and the import request point into these buffers, so
// they must live until run_import has returned.
struct ImportBuffers {
  PgColumnList* columns = nullptr;
  ZeqColumnSpec* specs = nullptr;
  char* statement = nullptr;
  Feed* feed = nullptr;
  ~ImportBuffers() {
    if (feed != nullptr) mem_free(feed->row);
    mem_free(feed);
    mem_free(statement);
    mem_free(specs);
    mem_free(columns);
  }
};

// The bindings: which base columns have their zone companion included,
// then one select item per source column (and per companion).
Status bind_slots(DatabaseHandle& h, ZeqColumnSpec* specs, int32_t spec_count, const PgColumnList& list, Feed& feed,
                  bool exists, const char* name, ZeqImportReport* report) {
  // Gathered in a pass of its own, since a companion may be listed after its base column, and the
  // base's select item depends on it: a timetz is cast to a time only if its zone goes elsewhere.
  uint8_t companion_included[kPgMaxColumns] = {};
  bool any = false;
  for (int32_t i = 0; i < spec_count; ++i) {
    const ZeqColumnSpec& spec = specs[i];
    if (spec.include == 0) continue;
    any = true;
    if (spec.source_column < 0 || spec.source_column >= static_cast<int32_t>(list.count)) {
      char text[128];
      std::snprintf(text, sizeof text, "pg import: spec source_index out of range");
      store_error(&h, ErrorCode::invalid_argument, "%s", text);
      if (report != nullptr) report->error_column = i;
      return status_of(ErrorCode::invalid_argument);
    }
    if (spec_zone_field(spec, kSpecZoneRole) == 2) companion_included[spec.source_column] = 1;
  }
  if (!any) return refuse(h, ErrorCode::invalid_argument, "pg import: no columns selected");

  int32_t slot_of_column[kPgMaxColumns];
  for (int32_t& k : slot_of_column) k = -1;
  // The frame binds the specs by their names once made unique: a decimal
  // is given only when that leaves every name as it is here.
  const bool names_kept = spec_names_unique(specs, spec_count);
  uint32_t companions = 0;
  for (int32_t i = 0; i < spec_count; ++i) {
    ZeqColumnSpec& spec = specs[i];
    if (spec.include == 0) continue;
    const uint32_t column = static_cast<uint32_t>(spec.source_column);
    const uint32_t oid = static_cast<uint32_t>(list.columns[column].type_oid);
    uint32_t target_type = spec.type;
    // In an existing table the column's real type decides how the value is fetched, not the type
    // the spec asks for. The spec's type stands when the table or the column is not there.
    if (exists) {
      Outcome<int32_t> at = find_column_index(h, name, spec.name);
      if (at.status.ok()) {
        Outcome<uint8_t> type = column_type_at(h, name, at.value);
        if (type.status.ok()) target_type = type.value;
      }
    }
    if (spec_zone_field(spec, kSpecZoneRole) == 2) {
      Slot& slot = feed.slots[feed.slot_count++];
      slot.column = column;
      // Companion values are numbered after the source's columns: with 5 columns the first
      // companion is value 5 and the second value 6. The spec's source_column is changed to match,
      // so from here on it no longer indexes the column list.
      slot.value_index = list.count + companions++;
      spec.source_column = static_cast<int32_t>(slot.value_index);
      if (oid == kPgTimetz || oid == kPgTimestamptz) {
        slot.kind = oid == kPgTimetz ? SelectKind::timetz_zone : SelectKind::timestamptz_zone;
        slot.decode_oid = kPgInt4;
      }
      continue;
    }
    // Specs that name the same source column share one slot, so the column is selected and decoded
    // once. The first of them decides how it is fetched.
    int32_t at = slot_of_column[column];
    if (at < 0) {
      at = static_cast<int32_t>(feed.slot_count++);
      slot_of_column[column] = at;
      Slot& slot = feed.slots[at];
      slot.column = column;
      slot.value_index = column;
      if (oid == kPgTimetz) {
        slot.kind = companion_included[column] != 0 ? SelectKind::timetz_clock : SelectKind::text;
        slot.decode_oid = kPgTime;
      } else if (!pg_needs_text_transfer(oid, target_type) ||
                 (oid == kPgNumeric && pg_numeric_travels_binary(list.columns[column].type_modifier))) {
        // A numeric comes as the server's own text, printed here: its text
        // form costs the server more than its digits cost us.
        slot.kind = SelectKind::binary;
        slot.decode_oid = oid;
      }
      slot.clock = target_type == 9 ? 1 : 0;
      slot.to_number = slot.kind == SelectKind::binary && oid == kPgNumeric && names_kept ? 1 : 0;
    }
    // Runs for every spec, not just the one that made the slot, because the slot's one value
    // serves them all. A numeric bound for both a number and a text column loses the decimal here,
    // whichever spec comes first, and both read the text.
    if (target_type != 1 || names_equal_folded(spec.name, "id")) feed.slots[at].to_number = 0;
    // Binary dates and timestamps arrive as integers since 1970: whole
    // seconds for a date, microseconds for a timestamp, a wall clock
    // unless the source kept a zone.
    const Slot& slot = feed.slots[at];
    if (slot.kind == SelectKind::binary) {
      if (oid == kPgDate || oid == kPgTimestamp || oid == kPgTimestamptz) {
        spec.time_unit = oid == kPgDate ? 1 : 3;
        spec.local_time = oid == kPgTimestamptz ? 0 : 1;
      }
    }
  }

  return status_ok();
}

// The COPY statement of the slots' select list into `q`.
Status copy_statement(DatabaseHandle& h, PgConnection* c, const char* schema, const char* table, const Feed& feed,
                      const PgColumnList& list, char* q) {
  // Two slots, a in binary and b as text, give COPY (SELECT a, b::text FROM s.t) TO STDOUT (FORMAT
  // binary), with the names quoted. Running out of room and a refused name are tracked apart, in
  // fits and quoted, so that each gets its own message; either one ends the loop.
  size_t at = 0;
  PgQuote quoted = PgQuote::ok;
  bool fits = append(q, kCopyStatementBytes, &at, "COPY (SELECT ");
  const char* refused_name = nullptr;
  for (uint32_t j = 0; fits && quoted == PgQuote::ok && j < feed.slot_count; ++j) {
    const Slot& slot = feed.slots[j];
    const char* column = list.columns[slot.column].name;
    refused_name = column;
    if (j > 0) fits = append(q, kCopyStatementBytes, &at, ", ");
    if (!fits) break;
    switch (slot.kind) {
      case SelectKind::binary: quoted = pg_quote_ident(*c, q, kCopyStatementBytes, &at, column); break;
      case SelectKind::text:
        quoted = pg_quote_ident(*c, q, kCopyStatementBytes, &at, column);
        fits = quoted != PgQuote::ok || append(q, kCopyStatementBytes, &at, "::text");
        break;
      case SelectKind::timetz_clock:
        fits = append(q, kCopyStatementBytes, &at, "(");
        if (fits) quoted = pg_quote_ident(*c, q, kCopyStatementBytes, &at, column);
        fits = fits && (quoted != PgQuote::ok || append(q, kCopyStatementBytes, &at, ")::time"));
        break;
      case SelectKind::timetz_zone:
        fits = append(q, kCopyStatementBytes, &at, "EXTRACT(TIMEZONE FROM ");
        // The cast to int4 makes the field exactly 4 bytes, the only length the decoder accepts
        // for the type bind_slots gave this slot.
        if (fits) quoted = pg_quote_ident(*c, q, kCopyStatementBytes, &at, column);
        fits = fits && (quoted != PgQuote::ok || append(q, kCopyStatementBytes, &at, ")::int4"));
        break;
      case SelectKind::timestamptz_zone:
        // An instant travels in UTC; a missing one has no zone either.
        fits = append(q, kCopyStatementBytes, &at, "(CASE WHEN ");
        if (fits) quoted = pg_quote_ident(*c, q, kCopyStatementBytes, &at, column);
        fits = fits &&
               (quoted != PgQuote::ok || append(q, kCopyStatementBytes, &at, " IS NULL THEN NULL ELSE 0 END)::int4"));
        break;
    }
  }
  if (fits && quoted == PgQuote::ok) {
    // From here a refused backslash can only come from the schema or the table, so the name for
    // the message is chosen between those two.
    refused_name = std::strchr(schema, '\\') != nullptr ? schema : table;
    fits = append(q, kCopyStatementBytes, &at, " FROM ");
    if (fits) quoted = pg_qualified_name(*c, q, kCopyStatementBytes, &at, schema, table);
    fits = fits && (quoted != PgQuote::ok || append(q, kCopyStatementBytes, &at, ") TO STDOUT (FORMAT binary)"));
  }
  if (quoted == PgQuote::backslash) return from_connection(h, *c, pg_refuse_backslash(*c, refused_name));
  if (!fits || quoted != PgQuote::ok) {
    return refuse(h, ErrorCode::invalid_argument, "pg import: COPY statement too long");
  }

  return status_ok();
}

}  // namespace

// Asks the server for one row whose value could not be a row id: null, below 1, above
// 9007199254740991 or, for a numeric, with a fraction, as 1.5 differs from its trunc of 1. A
// numeric NaN is caught too, since PostgreSQL sorts it above every number. Whatever prevents an
// answer, such as another type, a query over 1024 bytes or a server error, also counts as
// unusable.
bool pg_id_column_unusable(PgConnection& c, const char* schema, const char* table, const char* column,
                           int32_t type_oid) {
  const bool numeric = type_oid == static_cast<int32_t>(kPgNumeric);
  if (type_oid != static_cast<int32_t>(kPgInt2) && type_oid != static_cast<int32_t>(kPgInt4) &&
      type_oid != static_cast<int32_t>(kPgInt8) && !numeric) {
    return true;
  }
  char query[1024];
  size_t at = 0;
  auto ident = [&] { return pg_quote_ident(c, query, sizeof query, &at, column) == PgQuote::ok; };
  bool fits = append(query, sizeof query, &at, "SELECT 1 FROM ") &&
              pg_qualified_name(c, query, sizeof query, &at, schema, table) == PgQuote::ok &&
              append(query, sizeof query, &at, " WHERE ") && ident() &&
              append(query, sizeof query, &at, " IS NULL OR ") && ident() &&
              append(query, sizeof query, &at, " < 1 OR ") && ident() &&
              append(query, sizeof query, &at, " > 9007199254740991");
  if (fits && numeric) {
    fits = append(query, sizeof query, &at, " OR ") && ident() && append(query, sizeof query, &at, " <> trunc(") &&
           ident() && append(query, sizeof query, &at, ")");
  }
  fits = fits && append(query, sizeof query, &at, " LIMIT 1");
  if (!fits) return true;
  bool found = false;
  if (!pg_simple_query(c, query, any_row, &found).ok()) {
    // The failed check only means new ids, so its error must not stay on the connection as if the
    // import had failed.
    pg_clear_error(c);
    return true;
  }
  return found;
}

Status pg_import(DatabaseHandle& h, PgConnection* c, const char* schema, const char* table, const char* target,
                 const ZeqColumnSpec* host_specs, int32_t count, const ZeqPgImportOptions* options,
                 ZeqImportReport* report) {
  if (c == nullptr || schema == nullptr || schema[0] == 0 || table == nullptr || table[0] == 0 || target == nullptr ||
      target[0] == 0) {
    return refuse(h, ErrorCode::invalid_argument, "pg import: conn/schema/source/target is null");
  }
  if (c->connected == 0) return refuse(h, ErrorCode::invalid_argument, "pg import: not connected");
  if (options != nullptr && (options->mode < 0 || options->mode > 3)) {
    return refuse(h, ErrorCode::invalid_argument, "pg import: mode must be 0 to 3");
  }
  std::lock_guard<std::recursive_mutex> builder(h.batch.builder_lock);

  ImportBuffers b;
  b.columns = static_cast<PgColumnList*>(mem_alloc(sizeof(PgColumnList)));
  b.specs = static_cast<ZeqColumnSpec*>(mem_alloc(sizeof(ZeqColumnSpec) * kPgMaxColumns));
  b.statement = static_cast<char*>(mem_alloc(kCopyStatementBytes));
  b.feed = static_cast<Feed*>(mem_alloc(sizeof(Feed)));
  if (b.columns == nullptr || b.specs == nullptr || b.statement == nullptr || b.feed == nullptr) {
    return refuse(h, ErrorCode::out_of_memory, "pg import: oom");
  }
  // The allocation is raw storage; this gives the members the starting values that bind_slots and
  // next_row count on, such as no slots, nothing sent and no row buffer.
  new (b.feed) Feed();
  Feed& feed = *b.feed;
  PgColumnList& list = *b.columns;

  Status s = pg_read_columns(*c, schema, table, &list);
  if (!s.ok()) return from_connection(h, *c, s);

  int32_t spec_count = 0;
  if (count <= 0) {
    spec_count = static_cast<int32_t>(pg_columns_to_specs(list, b.specs, kPgMaxColumns));
  } else if (count > static_cast<int32_t>(kPgMaxColumns)) {
    return refuse(h, ErrorCode::invalid_argument, "pg import: too many column specs");
  } else {
    // The host's specs are copied because bind_slots rewrites source columns and time units. With
    // a count of 0 or less the host's array is not read, and the specs come from the source's own
    // columns.
    std::memcpy(b.specs, host_specs, sizeof(ZeqColumnSpec) * static_cast<uint64_t>(count));
    spec_count = count;
  }
  ZeqColumnSpec* specs = b.specs;

  char name[65];
  // An illegal name is not refused here: the lookups are skipped and the target goes to run_import
  // as given. The checked name is filled in for legal names, and bind_slots reads it only when the
  // table exists.
  const bool legal = checked_table_name(target, name).ok();
  bool exists = false;
  if (legal) {
    Outcome<bool> found = target_table_exists(h, name);
    if (!found.status.ok()) {
      store_error(&h, found.status.code, "pg import: the target table could not be looked up");
      return found.status;
    }
    exists = found.value;
  }
  const bool create = options != nullptr && options->create_if_missing != 0;
  if (legal && !exists && !create) {
    return refuse(h, ErrorCode::table_not_found, "pg import: target table does not exist");
  }
  if (legal && exists && options != nullptr && options->must_be_new != 0) {
    return refuse(h, ErrorCode::already_exists, "pg import: target table already exists");
  }

  s = bind_slots(h, specs, spec_count, list, feed, exists, name, report);
  if (!s.ok()) return s;
  s = copy_statement(h, c, schema, table, feed, list, b.statement);
  if (!s.ok()) return s;

  // A new table keeps the source's ids only when every one can be a row id.
  uint8_t fresh_ids = 0;
  if (legal && !exists) {
    const int32_t id_at = find_id_spec(specs, spec_count);
    // The companion check has to come before the lookup: a companion's source_column was moved
    // past the column list by bind_slots. The query inside also needs the connection idle, which
    // it is until next_row sends the COPY.
    if (id_at >= 0 && spec_zone_field(specs[id_at], kSpecZoneRole) != 2) {
      const PgColumnInfo& col = list.columns[specs[id_at].source_column];
      if (pg_id_column_unusable(*c, schema, table, col.name, col.type_oid)) fresh_ids = 1;
    }
  }

  feed.c = c;
  feed.columns = &list;
  feed.statement = b.statement;
  feed.bad_value_policy = options != nullptr ? options->bad_value_policy : 0;

  ImportRequest request;
  request.format = "pg";
  request.stage = "pg_import";
  request.target = target;
  request.specs = specs;
  request.count = spec_count;
  // Without options nothing is created, so a missing table has already been refused above, and the
  // import appends under bad-value policy 0.
  request.mode = create ? TargetMode::create_or_append : TargetMode::append;
  request.second_pass = fresh_ids;
  request.value_error_text = value_error_text;
  if (list.row_estimate > 0) request.progress_total = static_cast<uint64_t>(list.row_estimate);
  if (options != nullptr) {
    request.conflict_policy = options->mode;
    request.bad_value_policy = options->bad_value_policy;
    request.text_widening = options->text_widths == 1 ? 0 : 1;
    request.clear_on_null = options->null_clears == 1 ? 1 : 0;
    request.progress = options->progress;
    request.progress_user = options->progress_user;
  }
  ImportRowSource source{&feed, next_row};
  s = run_import(h, request, source, report);
  // The transport is closed only while the COPY is half read; a failure after the trailer keeps
  // the connection. The error is then set on the connection as well, with the report's message if
  // it has one and the handle's otherwise.
  if (!s.ok()) {
    // A half-read COPY cannot be resumed: the connection goes with it.
    if (feed.open) pg_close_transport(*c);
    pg_fail(*c, s.code, "%s",
            report != nullptr && report->message[0] != 0 ? report->message : last_error_message_impl(&h));
    return s;
  }
  pg_clear_error(*c);
  return status_ok();
}

}  // namespace zeq
