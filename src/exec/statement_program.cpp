/*
 * Runs a text of several statements in one call, grouped into transactions at its ";;" lines. All
 * tokens are scanned first for misplaced separators; then each statement is parsed, prepared,
 * executed and freed before the next one is parsed. Run carries the state between statements: the
 * open transaction, the result, and the counts of the current segment, which enter the handle's
 * figures once the segment ends well. A failure leaves the loop, and the shared end rolls back
 * what is open and settles the write gate. Every exit after statement_call_enter passes the done
 * label, so the call is left exactly once.
 */
#include "exec/statement_program.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "exec/statement_dispatch.h"
#include "exec/statement_errors.h"
#include "exec/statement_ops.h"
#include "exec/statement_prepare.h"
#include "exec/statement_worker.h"
#include "handle/handle_lock.h"
#include "handle/transactions.h"
#include "lang/parse/lexer.h"
#include "lang/parse/parser.h"

namespace zeq {
namespace {

constexpr const char* kName = "zeq.c_api_query.dsl_exec_all_worker";
constexpr const char* kCommitName = "zeq.c_api_query.dsl_exec_all_worker.commit_txn";
constexpr const char kFillMessage[] =
    "table/fill commits on its own: it starts its transaction (a ';;' line before it, outside a caller's batch), "
    "and only reads may follow it before the next ';;' - put ';;' before a write";

const char* code_name(int32_t code) {
  const auto c = static_cast<ErrorCode>(code);
  return is_known_error_code(c) ? error_name(c) : "unknown";
}

// Lives for one call and borrows the handle and the caller's buffers. batch and open are never
// both true: begin_txn is reached only outside a caller's batch.
struct Run {
  DatabaseHandle& h;
  char* message;
  size_t capacity;
  uint32_t* failing_index;
  bool batch;         // the caller's batch was open at the start
  bool open = false;  // a transaction of this program is open
  int32_t result = 0;
  int32_t in_txn = 0;     // statements of the current segment
  // Doubles as the 0-based index of the statement about to run, so it grows only after a success.
  int32_t completed = 0;  // statements of the program run so far
  int64_t sum = 0;        // results of the current segment
  // Rows inserted per table: by the current segment, and by the segments
  // that committed. A program of many small inserts renews a table's
  // statistics as one large insert would.
  struct Written {
    uint16_t table = 0;
    uint64_t segment = 0;
    uint64_t committed = 0;
  };
  static constexpr uint32_t kWrittenTables = 16;
  Written written[kWrittenTables] = {};
  uint32_t written_count = 0;

  // Table 0 stands for no target. The counts go to the segment first, because a rollback must not
  // let them reach committed.
  void note_rows(uint16_t table, int32_t rows) {
    if (table == 0 || rows <= 0) return;
    uint32_t i = 0;
    while (i < written_count && written[i].table != table) ++i;
    if (i == written_count) {
      // With 16 tables listed, a further one goes uncounted; its rows are written all the same,
      // but no renewal of its statistics follows from here.
      if (written_count == kWrittenTables) return;
      written[written_count++].table = table;
    }
    written[i].segment += static_cast<uint64_t>(rows);
  }
  // With 600 rows in a committed segment and 500 in one that fails later, committed stays at 600:
  // the failing segment never gets here with true.
  void settle_rows(bool committed) {
    for (uint32_t i = 0; i < written_count; ++i) {
      if (committed) written[i].committed += written[i].segment;
      written[i].segment = 0;
    }
  }
  void refresh_written() {
    for (uint32_t i = 0; i < written_count; ++i) {
      if (written[i].committed >= kBulkWriteRows) refresh_after_bulk_write(h, written[i].table);
    }
  }

  // Longer accounts are cut to the capacity and still terminated. The format attribute counts from
  // 2 because the object itself is argument 1.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (message == nullptr || capacity < 2) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, capacity, format, args);
    va_end(args);
  }
  void set_index(uint32_t index) {
    if (failing_index != nullptr) *failing_index = index;
  }
  // Only records the failure; the caller still has to free the statement and leave the loop, and
  // the rollback comes after it.
  void fail(int32_t code, uint32_t index) {
    result = code;
    set_index(index);
  }
  // A segment of reads committed nothing: it counts no transaction.
  void count_segment(bool committed) {
    settle_rows(committed);
    // completed runs through the whole program and is assigned, while sum starts anew per segment
    // and is added. Segments of 2 and 3 statements with results 10 and 7 give 5 statements and 17
    // rows.
    if (in_txn > 0) {
      if (committed) h.statements.last_program.transactions += 1;
      h.statements.last_program.statements = completed;
      h.statements.last_program.rows += sum;
    }
    in_txn = 0;
    sum = 0;
  }

  // Commits the segment's transaction; false (the program stops) on failure.
  bool commit_txn() {
    const bool committed = open;
    if (open) {
      // Cleared before the commit, so that the worker's failure path does not roll the same
      // transaction back a second time.
      open = false;
      const int32_t committed = commit_with_callback(&h);
      if (committed < 0) {
        // Kept aside across the rollback, so that the handle reports the commit's error whatever
        // the rollback stores.
        const int32_t code = h.last_error;
        char saved[kHandleMessageBytes];
        std::memcpy(saved, h.message, sizeof saved);
        (void)rollback_txn(&h, 0);
        h.last_error = code;
        std::memcpy(h.message, saved, sizeof saved);
        // A failed commit without a stored code is reported as an engine bug; a plain 0 here would
        // read as success.
        result = code != 0 ? -code : report_engine_bug(&h, kCommitName, __LINE__);
        set_index(kNoStatementIndex);
        if (message != nullptr && capacity > 1) {
          say("commit error: %s", h.message[0] != 0 ? h.message : code_name(-result));
        }
        return false;
      }
    }
    count_segment(committed);
    return true;
  }
};

// Whether every statement up to the next ";;" (or the end) only reads; a
// statement that does not parse counts as passing (the main loop reports it).
bool classify_segment(DatabaseHandle& h, const Parser& from) {
  // Works on a copy, so the look-ahead leaves the main loop's position alone; the statements
  // passed here are parsed again when their turn comes.
  Parser parser = from;
  for (;;) {
    skip_newlines(&parser);
    if (parser.current.kind == LexTokenKind::end || parser.current.kind == LexTokenKind::separator) return true;
    Statement statement{};
    if (!parse_statement(&parser, &statement) || parser.error_set) {
      free_statement(&statement);
      return true;
    }
    const bool read = std::strcmp(statement_class(h, statement), "read") == 0;
    // Text left over on the line ends the look-ahead with true, since the main loop reports it.
    // The class is tested first, so a write with such text still gives false.
    const bool same_line = !check_statement_line_end(&parser, &statement);
    free_statement(&statement);
    if (!read) return false;
    if (same_line) return true;
  }
}

bool is_table_fill(const Statement& s) {
  return s.kind == StatementKind::ddl && s.ddl.op == static_cast<uint8_t>(DdlOp::table_fill);
}

}  // namespace

int32_t dsl_exec_all_worker(DatabaseHandle* handle, const char* text, int32_t length, char* message,
                            size_t message_capacity, uint32_t* failing_index) {
  if (handle == nullptr) return -static_cast<int32_t>(ErrorCode::invalid_argument);
  if (!handle_valid(handle) || text == nullptr) return store_error(handle, ErrorCode::invalid_argument, "%s", "");
  DatabaseHandle& h = *handle;
  // Returns before statement_call_enter, so nothing has to be left and no error is stored in the
  // handle.
  if (read_held_on_thread(handle)) return -static_cast<int32_t>(ErrorCode::wrong_state);
  if (h.batch.pending_batch != 0) settle_pending_batch(h);
  statement_call_enter(h);
  h.message[0] = 0;
  clear_thread_last_error();
  h.statements.last_program = LastProgramFigures{};

  // Whether a transaction is open is sampled before the program begins one of its own; later the
  // same flag could not tell the two apart.
  Run run{h, message, message_capacity, failing_index, h.write.txn.open != 0};
  const bool gate_before = h.write.gate_held != 0;
  char* copy = nullptr;
  const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  Parser parser;
  uint64_t mark = 0;
  bool marked = false;
  if (n == 0) {
    run.result = store_error(handle, ErrorCode::invalid_argument, "%s", "an empty program text");
    goto done;
  }
  // A text given with a length need not end in a NUL, so it is copied and terminated; with a
  // negative length the caller's text is used in place.
  if (length >= 0) {
    copy = static_cast<char*>(mem_alloc(n + 1));
    if (copy == nullptr) {
      run.result = store_error(handle, ErrorCode::out_of_memory, "%s", "");
      goto done;
    }
    std::memcpy(copy, text, n);
    copy[n] = 0;
    text = copy;
  }

  {  // Pre-scan: the separators and their spacing.
    // The whole text is scanned before the first statement runs, so a spacing mistake in the last
    // line still means that nothing was run. Other token errors are passed over here and surface
    // when the parser reaches them.
    Lexer lexer;
    lexer_init(&lexer, text, static_cast<uint32_t>(n));
    bool boundaries = false;
    for (;;) {
      const LexToken t = lex_next_token(&lexer);
      if (t.kind == LexTokenKind::end) break;
      if (t.kind == LexTokenKind::separator) boundaries = true;
      if (t.kind == LexTokenKind::error && t.error == ErrorCode::separator_spacing) {
        run.result = store_error(handle, ErrorCode::separator_spacing,
                                 "parse error: separator_spacing at line %u col %u\n  %s; nothing was run",
                                 t.start_line, t.start_column, error_message(ErrorCode::separator_spacing));
        run.say("%s", h.message);
        run.set_index(kNoStatementIndex);
        goto done;
      }
    }
    if (boundaries && run.batch) {
      run.result = store_error(handle, ErrorCode::invalid_argument, "%s",
                               "the program has ';;' transaction boundaries but runs inside a transaction the caller "
                               "opened (zeq_batch_begin) and cannot commit it; run it outside the batch or drop the "
                               "';;' lines; nothing was run");
      run.say("%s", h.message);
      goto done;
    }
  }

  parser_setup(&parser, text, n);
  parser.insert_batch_size = kInsertChunkRows;
  parser_start(&parser);
  for (;;) {
    Statement statement{};
    skip_newlines(&parser);
    if (parser.current.kind == LexTokenKind::end) break;
    if (parser.current.kind == LexTokenKind::separator) {
      // Several separators and blank lines in a row make one boundary, so no empty segment is
      // committed between them.
      while (parser.current.kind == LexTokenKind::separator || parser.current.kind == LexTokenKind::newline) {
        parser_advance(&parser);
      }
      if (!run.batch && !run.commit_txn()) break;
      continue;
    }
    // The slot gets the 0-based index, the messages the 1-based number: after two completed
    // statements they are 2 and 3.
    const uint32_t index = static_cast<uint32_t>(run.completed);
    const int number = run.completed + 1;
    bool parsed = parse_statement(&parser, &statement) && !parser.error_set;
    if (parsed && !check_statement_line_end(&parser, &statement)) parsed = false;
    if (!parsed) {
      char label[64];
      std::snprintf(label, sizeof label, "parse error in statement %d", number);
      const ErrorCode code = parser.error_code != ErrorCode::none ? parser.error_code : ErrorCode::internal_error;
      h.last_error = static_cast<int32_t>(code);
      // Formatted twice because the handle's buffer and the caller's have different sizes.
      format_parse_error(h.message, sizeof h.message, label, &parser, text, n);
      format_parse_error(message, message_capacity, label, &parser, text, n);
      free_statement(&statement);
      run.fail(-static_cast<int32_t>(code), index);
      break;
    }
    const bool fill = is_table_fill(statement);
    if (fill) {
      // The fill must be the first statement of its segment: even a read before it makes in_txn 1
      // and refuses it. The look-ahead runs last, only when the cheaper tests pass.
      if (run.batch || run.open || run.in_txn != 0 || !classify_segment(h, parser)) {
        store_error(handle, ErrorCode::invalid_argument, "%s", kFillMessage);
        run.say("exec error in statement %d: %s", number, kFillMessage);
        free_statement(&statement);
        run.fail(-static_cast<int32_t>(ErrorCode::invalid_argument), index);
        break;
      }
    }
    if (!fill && statement_writes(statement)) {
      if (run.batch) {
        if (pass_write_gate(&h) == GateResult::refused) {
          free_statement(&statement);
          run.fail(h.last_error != 0 ? -h.last_error : report_engine_bug(&h, kName, __LINE__), index);
          break;
        }
        // Remembers how far the batch had written before this statement, to tell after a failure
        // whether the statement left a part of its work behind.
        mark = txn_write_mark(h);
        marked = true;
      } else if (!run.open) {
        // Reached at the first writing statement of a segment; later writes find open set and join
        // the same transaction.
        const int32_t begun = begin_txn(&h);
        if (begun < 0) {
          free_statement(&statement);
          run.result = begun;
          break;
        }
        run.open = true;
      }
    } else if (fill && statement_writes(statement) && pass_write_gate(&h) == GateResult::refused) {
      free_statement(&statement);
      run.fail(h.last_error != 0 ? -h.last_error : report_engine_bug(&h, kName, __LINE__), index);
      break;
    }
    ResolveResult resolved;
    // Resolved only now, one statement at a time, so names are looked up in the state the earlier
    // statements left. A failure here also undoes the segment's earlier writes.
    const int32_t prepared = prepare_resolved_statement(&h, &statement, &resolved);
    if (prepared < 0) {
      char label[64];
      std::snprintf(label, sizeof label, "resolve error in statement %d", number);
      format_resolve_error(h.message, sizeof h.message, label, resolved);
      h.last_error = -prepared;
      format_resolve_error(message, message_capacity, label, resolved);
      free_statement(&statement);
      run.fail(prepared, index);
      break;
    }
    int32_t r = exec_resolved_statement(&h, &statement, nullptr, 0, false, &parser, false);
    // Looked up before the statement is freed, because it is read from the statement; a result of
    // 0 has no rows to count.
    const uint16_t target = r > 0 ? bulk_write_table(h, statement) : 0;
    free_statement(&statement);
    if (r < 0 && h.last_error == 0) r = report_engine_bug(&h, kName, __LINE__);
    if (r < 0) {
      run.fail(r, index);
      // In a caller's batch the program cannot roll back by itself. If the mark moved, the
      // statement wrote something before failing, and the batch is forced into its aborted state
      // instead of keeping half a statement.
      if (marked && h.write.txn.open != 0 && txn_write_mark(h) != mark) force_sticky_abort(h, r);
      if (message != nullptr && message_capacity >= 2) {
        if (h.message[0] == 0) {
          run.say("exec error in statement %d: %s — %s", number, code_name(-r), last_error_message_impl(&h));
        } else if (std::strncmp(h.message, "parse error", 11) == 0 ||
                   std::strncmp(h.message, "resolve error", 13) == 0) {
          run.say("statement %d: %s", number, h.message);
        } else {
          run.say("exec error in statement %d: %s", number, h.message);
        }
      }
      break;
    }
    run.in_txn += 1;
    run.completed += 1;
    run.sum += r;
    run.note_rows(target, r);
    // The fill has already committed, so it is counted at once as a transaction of one statement;
    // the reads after it start a fresh count.
    if (fill) run.count_segment(true);
    // Without this, a read failing after a successful write in the batch would be compared with
    // the old mark and abort the batch.
    marked = false;
  }
  // The last segment needs no ";;" after it; the end of the text commits it.
  if (run.result == 0 && !run.batch) (void)run.commit_txn();
  if (run.result < 0) {
    if (run.open) {
      const int32_t code = h.last_error;
      char saved[kHandleMessageBytes];
      std::memcpy(saved, h.message, sizeof saved);
      (void)rollback_txn(&h, 0);
      run.open = false;
      h.last_error = code;
      std::memcpy(h.message, saved, sizeof saved);
    }
    // Appended to the account already in the buffer, and cut if the room is short. The figures are
    // those of the segments that ended before the failing one.
    if (h.statements.last_program.transactions > 0 && message != nullptr && message_capacity >= 2) {
      const size_t used = strnlen(message, message_capacity);
      if (used + 2 < message_capacity) {
        std::snprintf(message + used, message_capacity - used,
                      " (the failing transaction was rolled back; %d earlier transaction(s), %d statement(s), stay "
                      "committed)",
                      h.statements.last_program.transactions, h.statements.last_program.statements);
      }
    }
  } else {
    run.result = run.completed;
    // In the caller's batch the rows count as the single statement's do.
    if (run.batch) run.settle_rows(true);
  }
  // Given back only if this call took it and no transaction is open; a caller's batch keeps the
  // gate until it ends.
  if (!gate_before && h.write.txn.open == 0 && h.write.gate_held != 0) release_write_gate(h);
  // Runs after a failure too, since the segments committed earlier still count, and before the
  // call is left.
  run.refresh_written();

done:
  mem_free(copy);
  statement_call_leave(h);
  return run.result;
}

}  // namespace zeq
