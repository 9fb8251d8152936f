/*
 * Changes tables and columns for the host's calls and answers two lookups on a column. The changes
 * are written as bodies that run inside a frame; run_schema_call builds one by cloning the schema
 * scope, taking the writer lease, running the body and raising the version. Null names are refused
 * before a frame is entered, and bodies that need a table's record look it up themselves. Several
 * bodies fill a heap DdlPayload and hand it to the code that carries out the matching op.
 */
#include "exec/schema_calls.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/text_fold.h"
#include "database/column_add.h"
#include "database/system_tables.h"
#include "exec/ddl_text.h"
#include "exec/statement_ops.h"
#include "exec/statement_runners.h"
#include "handle/progress.h"
#include "handle/transactions.h"
#include "mutation/column_rename.h"
#include "mutation/ddl_dispatch.h"
#include "mutation/table_create.h"
#include "mutation/table_remove.h"
#include "mutation/table_rename.h"
#include "mutation/unique_junctions.h"
#include "rows/own_transaction.h"
#include "schema/row_layout.h"
#include "storage/file_header.h"
#include "systables/views_queries.h"
#include "table/id_rules.h"
#include "table/page_buffer.h"
#include "table/row_walk.h"
#include "table/unique_constraints.h"

namespace zeq {
namespace {

constexpr const char* kIdRowsText =
    "an id column is the writer's ids and every row needs one: a table with rows takes an automatic id — "
    "table/extend <table> [id: number [autoincrement]] (zeq_ddl_exec)";
constexpr const char* kDecimalsRangeText = "decimals: the places are 0 to 16, or -1 to show the number as written";
constexpr const char* kDecimalsTypeText = "[decimals: N] is only valid on a number column other than id";

Status fail(ErrorCode code) { return status_of(code); }

// The message goes with the code to the handle once the frame is done (the
// rollback of a failed change must not clear it).
Status refuse(ErrorCode code, const char* text) {
  set_thread_last_error(code, "%s", text);
  return status_of(code);
}

// A statement record on the heap (some kilobytes: host threads may have
// small stacks), zeroed; it owns nothing.
class Payload {
 public:
  // The allocation can fail, and get() then answers null, so a caller has to test it before
  // touching the record.
  Payload() : block_(mem_alloc(sizeof(DdlPayload))) {
    if (block_ != nullptr) new (block_) DdlPayload{};
  }
  // Frees the bytes alone and runs no DdlPayload destructor, so whatever a caller makes the record
  // point at stays the caller's to free.
  ~Payload() { mem_free(block_); }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  DdlPayload* get() { return static_cast<DdlPayload*>(block_); }

 private:
  void* block_;
};

// strnlen stops at the prefix's length, so "vie" fails against "view_" before the comparison, with
// 3 bytes against 5. ASCII case is ignored: "View_x" has the prefix.
bool has_prefix(const char* name, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return strnlen(name, n) == n && ascii_fold_equal(name, n, prefix, n);
}

// Names spliced into a statement's text: nothing that would end or split it.
bool name_rule_ok(const char* name) {
  for (const char* p = name; *p != 0; ++p) {
    if (*p == '[' || *p == ']' || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') return false;
  }
  return true;
}

// Refuses a name that leaves no room for the ending NUL instead of cutting it, since a cut name
// could be that of another table or column. It reads at most kDdlNameBytes bytes of the source.
bool copy_name(char (&field)[kDdlNameBytes], const char* name) {
  const size_t n = strnlen(name, kDdlNameBytes);
  if (n >= kDdlNameBytes) return false;
  std::memcpy(field, name, n);
  field[n] = 0;
  return true;
}

// A user table the call may change: 11301 when missing, 12606 for a
// junction or system table.
Outcome<TableRecord*> writable_table(Schema& schema, const char* name) {
  // The answer points into the schema's own array, so it holds only until a call that may move
  // that array.
  TableRecord* table = schema_table_by_name(schema, name);
  if (table == nullptr) return {fail(ErrorCode::table_not_found), nullptr};
  if (table->kind != kTableKindOrdinary) return {fail(ErrorCode::system_table_not_writable), nullptr};
  return {status_ok(), table};
}

int page_progress(void* handle, const char* stage, uint64_t done, uint64_t total) {
  // Counts beyond 32 bits are held at UINT32_MAX; a plain cast would turn 4,294,967,296 into 0 and
  // make the progress jump back.
  auto clamp = [](uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); };
  return progress_may_continue(handle, stage, clamp(done), clamp(total));
}

// Lets create_table_call keep a new table off a name that a view holds. The answer comes from the
// _views system table; without one there are no views.
bool view_exists(Database& db, const char* name) {
  const TableRecord* views = schema_table_by_name(db.schema, "_views");
  if (views == nullptr || views->kind != kTableKindSystem) return false;
  const uint16_t views_id = views->id;
  Outcome<TableRowMap*> rowmap = database_rowmap(db, views_id);
  if (!rowmap.status.ok() || rowmap.value == nullptr) return false;
  PageBuffer page;
  if (!page.ok()) return false;
  Outcome<uint64_t> found = views_find_row(system_store(db), *rowmap.value, views_id, name,
                                           static_cast<uint32_t>(std::strlen(name)), page.data());
  return found.status.ok();
}

// The table and index count only with an ok status. The table points into the schema and must be
// used before the schema changes.
struct ColumnAt {
  Status status;
  const TableRecord* table = nullptr;
  uint16_t index = 0;
};

ColumnAt find_column(const Schema& schema, const char* table_name, const char* column_name) {
  ColumnAt out;
  if (table_name == nullptr || column_name == nullptr) {
    out.status = fail(ErrorCode::invalid_argument);
    return out;
  }
  out.table = schema_table_by_name(schema, table_name);
  if (out.table == nullptr) {
    out.status = fail(ErrorCode::table_not_found);
    return out;
  }
  const ColumnLookup found = find_column_by_name(*out.table, column_name);
  if (!found.found) {
    out.status = fail(ErrorCode::column_not_found);
    return out;
  }
  // The status is left at its default here, which therefore has to mean success.
  out.index = found.index;
  return out;
}

}  // namespace

// Runs `body` in a transaction, handing it `context` untouched. With `restore` the body goes
// through exec_schema_change; without it the body is called directly, which suits one that saves
// and restores for itself, as the table drop does. `raise_version` asks for a version step where
// the body made none.
Status run_schema_call(DatabaseHandle& h, SchemaCallBody body, void* context, bool raise_version, bool restore) {
  // Cleared first, so that a text found after the transaction was set during this call and not by
  // an earlier one.
  clear_thread_last_error();
  Status s = in_transaction(h, [&]() -> Status {
    // The clone has to come before the body, since bodies write into the schema's records in
    // place.
    Status scope = schema_scope_ensure_clone(h.write.txn);
    if (!scope.ok()) return scope;
    const uint32_t owner = handle_lease_owner(h);
    Status lease = acquire_writer_lease(h.database.file, LeaseKind::setting, owner, 0);
    if (!lease.ok()) return lease;
    const uint64_t version = h.database.schema.version;
    // exec_schema_change takes a plain function and one pointer, so the body and its context
    // travel together in this struct. It lives on the stack, which is enough because the call is
    // over before the frame ends.
    struct Call {
      SchemaCallBody body;
      void* context;
    } call{body, context};
    Status changed = restore ? exec_schema_change(
                                   &h,
                                   [](DatabaseHandle& handle, void* p) {
                                     auto* c = static_cast<Call*>(p);
                                     return c->body(handle, c->context);
                                   },
                                   &call)
                             : body(h, context);
    (void)release_writer_lease(h.database.file, owner);
    // The lease is given back before this test, so a failed body does not keep it.
    if (!changed.ok()) return changed;
    // A body that raised the version itself is left alone, so that one call counts once: starting
    // at 7, a body that made it 8 leaves 8, and one that left it at 7 gets 8 here.
    if (raise_version && h.database.schema.version == version) ++h.database.schema.version;
    h.write.schema_changed = 1;
    return changed;
  });
  // Done after in_transaction has returned, so a rollback is already over. The text is copied only
  // when it carries this very code and is not empty; otherwise the handle is left as the failing
  // step set it.
  if (!s.ok() && thread_last_error().code == static_cast<uint32_t>(s.code) && thread_last_error().message[0] != 0) {
    store_error(&h, s.code, "%s", thread_last_error().message);
  }
  return s;
}

// Answers the new table's id, which the body reads from the schema once the op has made the table.
// Names with the prefix "view_", in capitals or not, are refused before the frame, as are names a
// view holds.
Outcome<uint16_t> create_table_call(DatabaseHandle& h, const char* name) {
  if (name == nullptr || name[0] == 0 || has_prefix(name, "view_")) return {fail(ErrorCode::invalid_argument), 0};
  if (view_exists(h.database, name)) return {fail(ErrorCode::already_exists), 0};
  Payload block;
  DdlPayload* payload = block.get();
  if (payload == nullptr) return {fail(ErrorCode::out_of_memory), 0};
  payload->op = static_cast<uint8_t>(DdlOp::table_create);
  if (!copy_name(payload->name, name)) return {fail(ErrorCode::invalid_value), 0};
  uint16_t made = 0;
  Status s = run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Status created = dispatch_ddl_op(handle, *payload);
        if (!created.ok()) return created;
        // Found under its stored name: blanks became "_", letters small.
        char stored[kDdlNameBytes] = {};
        uint16_t stored_length = 0;
        Status folded = normalize_table_name_into(name, stored, &stored_length);
        if (!folded.ok()) return folded;
        const TableRecord* table = schema_table_by_name(handle.database.schema, stored);
        // The op has just reported success, so a table that can't be found under its stored name
        // is an internal error and not a missing table.
        if (table == nullptr) return fail(ErrorCode::internal_error);
        made = table->id;
        return status_ok();
      },
      true);
  // The frame can still fail after the body has set `made`, so the id is given out only with an ok
  // status.
  return {s, s.ok() ? made : uint16_t{0}};
}

namespace {

// Serves both the plain and the blob column calls; `progress` decides whether add_column gets a
// callback to report to. A number column named "id" takes a second step, which gives the table its
// id rule.
Status add_stored_column(DatabaseHandle& h, const char* table_name, const char* column, uint8_t type, bool progress) {
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Database& db = handle.database;
        Outcome<TableRecord*> table = writable_table(db.schema, table_name);
        if (!table.status.ok()) return table.status;
        const uint16_t table_id = table.value->id;
        // The name and the id are copied out because adding a column changes the schema, after
        // which the record may have moved. The zeroed 65 bytes keep a NUL behind a name of the
        // full 64.
        char name[65] = {};
        std::memcpy(name, table.value->name, strnlen(table.value->name, 64));
        Outcome<TableRowMap*> map = database_rowmap(db, table_id);
        if (!map.status.ok() || map.value == nullptr) return fail(ErrorCode::out_of_memory);
        // Makes an id column only of a number column with exactly this name, on a table that has
        // no id rule yet; otherwise the column is added as an ordinary one.
        const bool id_column = type == code_of(ColumnType::number) && std::strcmp(column, "id") == 0 &&
                               table.value->id_rule == kIdRuleNone;
        // Rows already there would be left without an id, so one live row is enough to refuse.
        // Deleted rows do not count, and a table emptied of its rows passes.
        if (id_column && rowmap_count_live(*map.value) > 0) return refuse(ErrorCode::id_rows_unnumbered, kIdRowsText);
        Status s = add_column(db, *map.value, name, column, type, 0, progress ? &page_progress : nullptr, &handle);
        if (!s.ok() || !id_column) return s;
        // Fetched again, as add_column has worked on the table's pages and the earlier pointer is
        // not relied on after it.
        map = database_rowmap(db, table_id);
        if (!map.status.ok() || map.value == nullptr) return fail(ErrorCode::out_of_memory);
        // The manual rule fits the call: the writer supplies the ids. It is set after the column
        // exists, and a failure here fails the whole change, column included.
        return set_table_id_mode(db.file, db.header, db.catalog, db.schema, *map.value, table_id, kIdRuleManual);
      },
      true);
}

}  // namespace

Status add_column_call(DatabaseHandle& h, const char* table, const char* column, uint32_t type) {
  // The bound also makes the narrowing to uint8_t below lossless.
  if (table == nullptr || column == nullptr || type >= 18) return fail(ErrorCode::invalid_argument);
  // A host operation, so that the progress callback and a cancel reach the
  // page rewrite.
  HostOperation operation(h);
  return add_stored_column(h, table, column, static_cast<uint8_t>(type), true);
}

Status add_blob_column_call(DatabaseHandle& h, const char* table, const char* column) {
  if (table == nullptr || column == nullptr) return fail(ErrorCode::invalid_argument);
  return add_stored_column(h, table, column, code_of(ColumnType::blob), false);
}

Status add_link_column_call(DatabaseHandle& h, const char* table_name, const char* column, const char* target,
                            uint32_t limit) {
  if (table_name == nullptr || column == nullptr || target == nullptr) return fail(ErrorCode::invalid_argument);
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Schema& schema = handle.database.schema;
        Outcome<TableRecord*> table = writable_table(schema, table_name);
        if (!table.status.ok()) return table.status;
        // Copied before the junction is added, since that changes the schema and may move the
        // record the name sits in. Only this copy and the target's id go into the call.
        char name[65] = {};
        std::memcpy(name, table.value->name, strnlen(table.value->name, 64));
        const TableRecord* to = schema_table_by_name(schema, target);
        if (to == nullptr) return fail(ErrorCode::table_not_found);
        return schema_add_link_junction(schema, name, column, to->id, static_cast<uint16_t>(limit & 0xFFFF));
      },
      true);
}

Status drop_column_call(DatabaseHandle& h, const char* table_name, const char* column) {
  if (table_name == nullptr || column == nullptr) return fail(ErrorCode::invalid_argument);
  HostOperation operation(h);
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Outcome<TableRecord*> table = writable_table(handle.database.schema, table_name);
        if (!table.status.ok()) return table.status;
        Payload block;
        if (block.get() == nullptr) return fail(ErrorCode::out_of_memory);
        DdlPayload& payload = *block.get();
        // A list of one name on this frame; the payload merely points at it while ddl_table_remove
        // runs.
        char removed[1][kDdlNameBytes] = {};
        payload.op = static_cast<uint8_t>(DdlOp::table_remove);
        if (!copy_name(payload.name, table_name) || !copy_name(removed[0], column)) {
          return fail(ErrorCode::column_not_found);
        }
        payload.removed = removed;
        payload.removed_count = 1;
        // Called directly and not through dispatch_ddl_op, which takes no progress function; this
        // way the host operation opened above can report progress.
        Status dropped = ddl_table_remove(handle.database, payload, &progress_may_continue, &handle);
        payload.removed = nullptr;  // the block does not own it
        return dropped;
      },
      true);
}

Status rename_column_call(DatabaseHandle& h, const char* table_name, const char* old_name, const char* new_name) {
  if (table_name == nullptr || old_name == nullptr || new_name == nullptr) return fail(ErrorCode::invalid_argument);
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Outcome<TableRecord*> table = writable_table(handle.database.schema, table_name);
        if (!table.status.ok()) return table.status;
        Payload block;
        if (block.get() == nullptr) return fail(ErrorCode::out_of_memory);
        DdlPayload& payload = *block.get();
        payload.op = static_cast<uint8_t>(DdlOp::table_rename_column);
        // A table or old column name too long for its field is answered as a missing column, while
        // an overlong new name is a bad value.
        if (!copy_name(payload.name, table_name) || !copy_name(payload.column, old_name)) {
          return fail(ErrorCode::column_not_found);
        }
        if (!copy_name(payload.new_column, new_name)) return fail(ErrorCode::invalid_value);
        return dispatch_ddl_op(handle, payload);  // carries the rename into watches
      },
      true);
}

Status rename_table_call(DatabaseHandle& h, const char* old_name, const char* new_name) {
  // The same prefix rule as in create_table_call, applied to the new name alone, so a rename does
  // not lead to a name that a create would refuse for its prefix.
  if (old_name == nullptr || new_name == nullptr || has_prefix(new_name, "view_")) {
    return fail(ErrorCode::invalid_argument);
  }
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Outcome<TableRecord*> table = writable_table(handle.database.schema, old_name);
        if (!table.status.ok()) return table.status;
        Payload block;
        if (block.get() == nullptr) return fail(ErrorCode::out_of_memory);
        DdlPayload& payload = *block.get();
        payload.op = static_cast<uint8_t>(DdlOp::table_rename);
        // An overlong old name is answered as a missing table, and an overlong new one as a bad
        // value.
        if (!copy_name(payload.name, old_name)) return fail(ErrorCode::table_not_found);
        if (!copy_name(payload.name2, new_name)) return fail(ErrorCode::invalid_value);
        return dispatch_ddl_op(handle, payload);  // carries the rename into watches
      },
      true);
}

// Sets or clears the flags in the low byte of `bits` and leaves the column's other flags as they
// are: clearing 4 in a column that holds 5 leaves 1. Setting may first have to pass a check on the
// column's type or values; clearing needs none.
Status column_flag_call(DatabaseHandle& h, const char* table_name, const char* column, uint32_t bits, bool set) {
  if (table_name == nullptr || column == nullptr) return fail(ErrorCode::invalid_argument);
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Database& db = handle.database;
        Outcome<TableRecord*> table = writable_table(db.schema, table_name);
        if (!table.status.ok()) return table.status;
        const ColumnLookup found = find_column_by_name(*table.value, column);
        if (!found.found) return fail(ErrorCode::column_not_found);
        ColumnRecord& record = table.value->columns[found.index];
        const uint8_t flags = static_cast<uint8_t>(bits & 0xFF);
        if (set) {
          if ((flags & kColumnFlagNumberOnly) != 0 && record.type != code_of(ColumnType::number)) {
            return fail(ErrorCode::invalid_argument);
          }
          // The values are walked only when the flag is new to the column; one that is already
          // unique is not checked again. A duplicate ends the call before the flag is written.
          if ((flags & kColumnFlagUnique) != 0 && (record.flags & kColumnFlagUnique) == 0) {
            Outcome<TableRowMap*> map = database_rowmap(db, table.value->id);
            if (!map.status.ok() || map.value == nullptr) return fail(ErrorCode::out_of_memory);
            const TableContext context{&db.file, &db.catalog, &db.schema, map.value};
            Status unique = check_column_values_unique(context, table.value->id, found.index);
            if (!unique.ok()) return unique;
          }
          // The lookups above may have moved the schema's arrays.
          table.value = schema_table_by_name(db.schema, table_name);
          if (table.value == nullptr) return fail(ErrorCode::table_not_found);
          // The index found earlier still fits, since nothing in between adds or removes columns;
          // only the pointer had to be fetched anew.
          table.value->columns[found.index].flags |= flags;
        } else {
          // No call lies between the lookup and this write, so `record` still points into the
          // schema.
          record.flags = static_cast<uint8_t>(record.flags & ~flags);
        }
        return status_ok();
      },
      true);
}

Status set_column_decimals_call(DatabaseHandle& h, const char* table_name, const char* column, int32_t decimals) {
  // Tested ahead of the arguments, so a read-only handle gives this answer even for a null name or
  // a number out of range.
  if (h.read_only != 0) {
    store_error(&h, ErrorCode::read_only, "%s", kReadOnlyWriteText);
    return fail(ErrorCode::read_only);
  }
  if (table_name == nullptr || column == nullptr) return fail(ErrorCode::invalid_argument);
  // Checked before the frame; it also keeps `decimals` + 1 within 0 to 17, which fits the byte it
  // is stored in.
  if (decimals < -1 || decimals > 16) {
    set_thread_last_error(ErrorCode::invalid_argument, "%s", kDecimalsRangeText);
    return fail(ErrorCode::invalid_argument);
  }
  return run_schema_op(
      h,
      [&](DatabaseHandle& handle) -> Status {
        Outcome<TableRecord*> table = writable_table(handle.database.schema, table_name);
        if (!table.status.ok()) return table.status;
        const ColumnLookup found = find_column_by_name(*table.value, column);
        if (!found.found) return fail(ErrorCode::column_not_found);
        ColumnRecord& record = table.value->columns[found.index];
        // Tests the stored name and not the caller's argument, so the spelling used in the call
        // makes no difference.
        if (record.type != code_of(ColumnType::number) || std::strcmp(record.name, "id") == 0) {
          return refuse(ErrorCode::type_conflict, kDecimalsTypeText);
        }
        // Stored one higher, so that 0 can mean that no number of places is set: -1 becomes 0, 0
        // becomes 1 and 16 becomes 17. column_decimals_call takes the one off again.
        record.decimals = static_cast<uint8_t>(decimals + 1);
        return status_ok();
      },
      true);
}

// Builds the text of a drop statement and gives it to the statement runner, so a host's drop takes
// the path of a written one. The name goes into that text unquoted, which is why it has to pass
// name_rule_ok first.
Status drop_table_impl(DatabaseHandle& h, const char* name, bool cascade) {
  if (name == nullptr || name[0] == 0) return fail(ErrorCode::invalid_argument);
  if (pass_write_gate(&h) == GateResult::refused) {
    // The gate leaves its reason in the handle; internal_error covers a refusal that left no code.
    return fail(h.last_error != 0 ? static_cast<ErrorCode>(h.last_error) : ErrorCode::internal_error);
  }
  if (name[0] == '_' || !name_rule_ok(name)) return fail(ErrorCode::invalid_argument);
  const TableRecord* table = schema_table_by_name(h.database.schema, name);
  if (table == nullptr) return fail(ErrorCode::table_not_found);
  if (table->kind != kTableKindOrdinary) return fail(ErrorCode::invalid_argument);
  // The longest text is 18 bytes of command, a space and 64 bytes of name, 83 in all, so it fits
  // with its NUL and `length` is the true length.
  char text[96];
  const int length = std::snprintf(text, sizeof text, "%s %.64s", cascade ? "table/drop-cascade" : "table/drop", name);
  struct Drop {
    const char* text;
    uint32_t length;
  } drop{text, static_cast<uint32_t>(length)};
  // The statement runner saves and restores for itself.
  return run_schema_call(
      h,
      [](DatabaseHandle& handle, void* p) {
        auto* d = static_cast<Drop*>(p);
        const int32_t r = parse_and_exec_ddl(&handle, d->text, d->length, nullptr, nullptr);
        // The runner answers a negated code on failure; zero and positive answers both count as
        // success.
        return r < 0 ? status_of(static_cast<ErrorCode>(-r)) : status_ok();
      },
      &drop, true, false);
}

// On failure the index is 0, which is also a real column's index, so the status has to be looked
// at first.
Outcome<uint16_t> column_index_call(DatabaseHandle& h, const char* table, const char* column) {
  ColumnAt at = find_column(h.database.schema, table, column);
  return {at.status, at.index};
}

Outcome<int32_t> column_decimals_call(DatabaseHandle& h, const char* table, const char* column) {
  ColumnAt at = find_column(h.database.schema, table, column);
  if (!at.status.ok()) return {at.status, -1};
  const ColumnRecord& record = at.table->columns[at.index];
  // A column that is not a number and a number column without a set number of places both answer
  // -1 with an ok status; only a failed lookup carries an error.
  if (record.type != code_of(ColumnType::number) || record.decimals == 0) return {status_ok(), -1};
  // Takes off the one added when storing: a stored 3 means two places, and a stored 1 means none.
  return {status_ok(), static_cast<int32_t>(record.decimals) - 1};
}

}  // namespace zeq
