/* The _history log as a host reaches it through libzeq.so: logged runs
 * committed and failed, inside and outside a batch, and the rows each leaves
 * as another handle sees them at once; entries added, begun and finished;
 * the capacity; keyed logged runs on one handle and in two processes; the
 * refusals and their messages. Returns 0 when every check holds; prints each
 * one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

/* Positions in a row of "from _history", counted from 0. They must follow the log's column order,
   because get_text reads by position and would return another field without an error. */
enum { kSeq = 0, kFinishedAt = 2, kKind = 5, kSummary = 7, kReason = 8, kStatement = 9, kStatus = 10 };

static char g_dir[512];
/* Gives each database its own file name, which is needed because zeq_create refuses a path that
   already exists. */
static int g_serial = 0;

/* Hands the path back as well as the handle, so that a test can look at the file through a second
   handle. The unique column n is what later cases use to make an insert fail with 10003. */
static ZeqDb* fresh_db(char* path, size_t size) {
  snprintf(path, size, "%s/h%d.zeq", g_dir, ++g_serial);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return NULL;
  CHECK(exec(db, "table/create t [n: number [unique] s: text]") == 0);
  CHECK(zeq_commit(db) == 0);
  return db;
}

/* Gives "-" when the value can't be read or has a state other than 0, so expected texts can tell a
   missing value from an empty one. */
static void get_text(ZeqResult* r, int column, char* out, int32_t capacity) {
  int32_t state = -1;
  out[0] = 0;
  if (zeq_result_get_text(r, column, out, capacity, &state) < 0 || state != 0) snprintf(out, capacity, "-");
}

/* What a handle of its own sees of the file now: "rows=N" and, per entry,
 * " kind/status/statement". */
static void committed_state(const char* path, char* out, size_t size) {
  /* A separate read-only handle sees what has been committed, not what the writer still holds in
     an open batch. */
  ZeqDb* reader = zeq_open_readonly(path);
  CHECK(reader != NULL);
  if (reader == NULL) {
    snprintf(out, size, "unreadable");
    return;
  }
  int rows = 0;
  ZeqResult* r = zeq_dsl_open(reader, "from t", -1);
  CHECK(r != NULL);
  while (r != NULL && zeq_result_next(r) == 1) ++rows;
  zeq_result_close(r);
  size_t n = (size_t)snprintf(out, size, "rows=%d", rows);
  r = zeq_dsl_open(reader, "from _history", -1);
  /* snprintf answers the length it wanted to write, so n can pass size once the text is cut. The
     test on n stops the loop before size - n would wrap. */
  while (r != NULL && zeq_result_next(r) == 1 && n < size) {
    char kind[32], status[32], statement[128];
    get_text(r, kKind, kind, sizeof kind);
    get_text(r, kStatus, status, sizeof status);
    get_text(r, kStatement, statement, sizeof statement);
    n += (size_t)snprintf(out + n, size - n, " %s/%s/%s", kind, status, statement);
  }
  zeq_result_close(r);
  zeq_close(reader);
}

/* The fields not set here are null or 0. The entry keeps the pointer to summary and not a copy, so
   the text must live as long as the entry is used. */
static ZeqHistoryEntry change_entry(const char* summary) {
  ZeqHistoryEntry e;
  memset(&e, 0, sizeof e);
  e.actor = "host";
  e.kind = "change";
  e.summary = summary;
  return e;
}

/* One case: what the host does, what it answers, what another handle then
 * sees (while the writer is still open) and the start of the error entry's
 * reason when there is one. */
typedef struct {
  const char* name;
  /* Answers what the library gave, or -1 or -2 when a step around it went wrong; library codes
     have five digits, so the two can't be confused. */
  int64_t (*run)(ZeqDb* db);
  int64_t result;
  /* Null when the statement is too long to write out here; case_table then compares just the start
     of what the reader saw. */
  const char* seen;
  /* Null when the case leaves no error entry. Otherwise the test also compares the stored reason
     with the handle's message. */
  const char* reason;
} Case;

/* The statement field stays null, so the log is expected to store the text that was run. */
static int64_t logged(ZeqDb* db, const char* text) {
  ZeqHistoryEntry e = change_entry("logged");
  return zeq_dsl_exec_logged(db, text, -1, &e);
}
static int64_t ok_insert(ZeqDb* db) { return logged(db, "insert t [n: 1]"); }
static int64_t ok_read(ZeqDb* db) {
  /* A wrong insert count gives -1, so the final answer of 1, the single row with n above 1, can't
     hide a failed setup. */
  if (logged(db, "insert t [[n: 1] [n: 2]]") != 2) return -1;
  return logged(db, "from t where [n > 1]");
}
static int64_t failed_resolve(ZeqDb* db) { return logged(db, "insert nowhere [n: 1]"); }
/* The second row repeats the value of the first. The expected "rows=0" shows that the first row is
   taken back too. */
static int64_t failed_after_writing(ZeqDb* db) { return logged(db, "insert t [[n: 5] [n: 5]]"); }
/* The first row is valid and the second has a text of 1100 bytes, which is refused with 11401. The
   38 bytes before it and the 4 copied after it, zero included, give 1142 bytes, within the 1400 of
   the buffer. */
static int64_t failed_on_second_row(ZeqDb* db) {
  static char text[1400];
  size_t n = (size_t)snprintf(text, sizeof text, "insert t [[n: 1 s: \"short\"] [n: 2 s: \"");
  memset(text + n, 'y', 1100);
  memcpy(text + n + 1100, "\"]]", 4);
  return logged(db, text);
}
/* Two statements joined by ";;" are refused together as a parse error, so neither insert leaves a
   row. */
static int64_t program_text(ZeqDb* db) { return logged(db, "insert t [n: 1]\n;;\ninsert t [n: 2]"); }
static int64_t ok_then_rollback(ZeqDb* db) {
  const int64_t r = ok_insert(db);
  /* The rollback is expected to find nothing to undo, because the logged insert has already
     committed by itself. */
  return zeq_rollback(db) == -10001 ? r : -1;
}
/* A logged run is refused inside a batch. The commit must still succeed afterwards, which shows
   that the refusal doesn't spoil the batch. */
static int64_t logged_in_batch_committed(ZeqDb* db) {
  if (zeq_batch_begin(db) != 0) return -1;
  const int64_t r = ok_insert(db);
  return zeq_commit(db) == 0 ? r : -2;
}
static int64_t logged_in_batch_rolled_back(ZeqDb* db) {
  if (zeq_batch_begin(db) != 0 || exec(db, "insert t [n: 9]") != 1) return -1;
  const int64_t r = ok_insert(db);
  return zeq_rollback(db) == 0 ? r : -2;
}
/* Sets the statement by hand because nothing is run. Outside a batch the entry is visible to other
   handles at once. */
static int64_t add_outside(ZeqDb* db) {
  ZeqHistoryEntry e = change_entry("added");
  e.statement = "by hand";
  return zeq_history_add(db, &e, "ok");
}
static int64_t add_in_batch_committed(ZeqDb* db) {
  if (zeq_batch_begin(db) != 0 || exec(db, "insert t [n: 3]") != 1) return -1;
  const int64_t r = add_outside(db);
  return zeq_commit(db) == 0 ? r : -2;
}
/* The add answers 1 as it would outside, but the entry belongs to the batch, so the rollback
   removes it together with the inserted row. */
static int64_t add_in_batch_rolled_back(ZeqDb* db) {
  if (zeq_batch_begin(db) != 0 || exec(db, "insert t [n: 3]") != 1) return -1;
  const int64_t r = add_outside(db);
  return zeq_rollback(db) == 0 ? r : -2;
}
/* The entry is committed with status "running" before any work is done, so other handles can see a
   task that is under way. */
static int64_t begun_outside(ZeqDb* db) {
  ZeqHistoryEntry e = change_entry("begun");
  e.statement = "long task";
  return zeq_history_begin(db, &e);
}
static int64_t begun_then_finished(ZeqDb* db) {
  const int64_t seq = begun_outside(db);
  if (seq < 1) return seq;
  return zeq_history_finish(db, seq, "refused", NULL, NULL) == 0 ? seq : -1;
}
/* The begin is committed before the batch opens and the finish belongs to the batch. The rollback
   therefore undoes just the finish, and the entry is seen as "running" again. */
static int64_t finished_in_batch_rolled_back(ZeqDb* db) {
  const int64_t seq = begun_outside(db);
  if (seq < 1 || zeq_batch_begin(db) != 0) return -1;
  const int32_t r = zeq_history_finish(db, seq, "ok", NULL, NULL);
  return zeq_rollback(db) == 0 ? r : -2;
}

/* The answers mix meanings: rows for logged runs, the entry's number for add and begin, and 0 for
   a finish. A failed statement is logged with kind "error" although the host gave "change". */
static const Case kCases[] = {
    {"a logged insert", ok_insert, 1, "rows=1 change/ok/insert t [n: 1]", NULL},
    {"a logged read", ok_read, 1, "rows=2 change/ok/insert t [[n: 1] [n: 2]] change/ok/from t where [n > 1]", NULL},
    {"a logged insert of a missing table", failed_resolve, -11301, "rows=0 error/error/insert nowhere [n: 1]",
     "resolve error"},
    {"a logged insert whose rows break a unique column", failed_after_writing, -10003,
     "rows=0 error/error/insert t [[n: 5] [n: 5]]", "unique constraint violated"},
    {"a logged insert that fails on its second row", failed_on_second_row, -11401, NULL, "insert: the value"},
    {"a logged program text", program_text, -10001, "rows=0 error/error/insert t [n: 1]\n;;\ninsert t [n: 2]",
     "parse error"},
    {"a logged insert, then a rollback", ok_then_rollback, 1, "rows=1 change/ok/insert t [n: 1]", NULL},
    {"a logged insert inside a batch, committed", logged_in_batch_committed, -10001, "rows=0", NULL},
    {"a logged insert inside a batch, rolled back", logged_in_batch_rolled_back, -10001, "rows=0", NULL},
    {"an entry added outside a batch", add_outside, 1, "rows=0 change/ok/by hand", NULL},
    {"an entry added inside a batch, committed", add_in_batch_committed, 1, "rows=1 change/ok/by hand", NULL},
    {"an entry added inside a batch, rolled back", add_in_batch_rolled_back, 1, "rows=0", NULL},
    {"an entry begun outside a batch", begun_outside, 1, "rows=0 change/running/long task", NULL},
    {"an entry begun, then finished", begun_then_finished, 1, "rows=0 change/refused/long task", NULL},
    {"a finish inside a batch, rolled back", finished_in_batch_rolled_back, 0, "rows=0 change/running/long task", NULL},
};

static void case_table(void) {
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case* k = &kCases[i];
    char path[600];
    /* A new database for each case keeps them apart: numbering starts at 1 again, and no rows or
       entries carry over. */
    ZeqDb* db = fresh_db(path, sizeof path);
    if (db == NULL) continue;
    const int64_t result = k->run(db);
    char seen[1024];
    /* Read while db is still open, so the state seen can't depend on the close writing something
       out. */
    committed_state(path, seen, sizeof seen);
    /* Compared by hand and not with CHECK so that the output names the case and shows both the
       answer and the state. The 46 bytes compared for a null seen end just after the first row of
       the statement. */
    if (result != k->result || (k->seen != NULL && strcmp(seen, k->seen) != 0) ||
        (k->seen == NULL && strncmp(seen, "rows=0 error/error/insert t [[n: 1 s: \"short\"]", 46) != 0)) {
      fprintf(stderr, "%s: answered %lld (%s), seen \"%s\"\n", k->name, (long long)result, zeq_last_error_message(db),
              seen);
      ++failures;
    }
    if (k->reason != NULL) {
      /* The failure's code and message stay the handle's, over the log write. */
      CHECK(zeq_last_error(db) == (int32_t)-k->result);
      char reason[300];
      ZeqResult* r = zeq_dsl_open(db, "from _history", -1);
      CHECK(r != NULL && zeq_result_next(r) == 1);
      get_text(r, kReason, reason, sizeof reason);
      CHECK(strncmp(reason, k->reason, strlen(k->reason)) == 0);
      /* The log keeps the handle's whole message, while the table above gives only its beginning. */
      CHECK(strcmp(reason, zeq_last_error_message(db)) == 0);
      zeq_result_close(r);
    }
    /* The handle stays usable after every case. */
    CHECK(ok_insert(db) >= 0 || zeq_last_error(db) == 10003);
    zeq_close(db);
  }
}

static void begin_and_finish(void) {
  char path[600];
  ZeqDb* db = fresh_db(path, sizeof path);
  if (db == NULL) return;
  ZeqHistoryEntry e = change_entry("loading");
  e.reason = "first";
  /* An entry can't be added as "running"; that status comes from zeq_history_begin. The refused
     add uses no number, so the begin below still gets 1. */
  CHECK(zeq_history_add(db, &e, "running") == -10001);
  const int64_t seq = zeq_history_begin(db, &e);
  CHECK(seq == 1);
  ZeqResult* r = zeq_dsl_open(db, "from _history", -1);
  int32_t state = -1;
  char text[64];
  CHECK(r != NULL && zeq_result_next(r) == 1);
  /* A state other than 0 means the finish time has no value yet. After the finish the same column
     must answer 0. */
  CHECK(zeq_result_value_kind(r, kFinishedAt, &state) >= 0 && state != 0);
  zeq_result_close(r);

  /* The refused calls from here to the missing number leave the entry running, so the valid finish
     further down still applies to it. */
  CHECK(zeq_history_finish(db, 0, "ok", NULL, NULL) == -10001);
  CHECK(zeq_history_finish(db, -3, "ok", NULL, NULL) == -10001);
  CHECK(zeq_history_finish(db, seq, "running", NULL, NULL) == -10001);
  CHECK(zeq_history_finish(db, seq, "done", NULL, NULL) == -10001);
  CHECK(zeq_history_finish(db, seq, NULL, NULL, NULL) == -10001);
  /* A well-formed number without an entry gives 10002, apart from the 10001 for arguments that are
     wrong in themselves. */
  CHECK(zeq_history_finish(db, 99, "ok", NULL, NULL) == -10002);
  CHECK(zeq_last_error(db) == 10002);
  /* An empty summary keeps the stored one; a given reason replaces it. */
  CHECK(zeq_history_finish(db, seq, "ok", "", "second") == 0);
  r = zeq_dsl_open(db, "from _history", -1);
  CHECK(r != NULL && zeq_result_next(r) == 1);
  CHECK(zeq_result_value_kind(r, kFinishedAt, &state) >= 0 && state == 0);
  get_text(r, kStatus, text, sizeof text);
  CHECK(strcmp(text, "ok") == 0);
  get_text(r, kSummary, text, sizeof text);
  CHECK(strcmp(text, "loading") == 0);
  get_text(r, kReason, text, sizeof text);
  CHECK(strcmp(text, "second") == 0);
  /* The finish changed the entry in place: there is no second row for the same task. */
  CHECK(zeq_result_next(r) == 0);
  zeq_result_close(r);

  /* Texts are stored as given, control characters included. */
  e = change_entry("tab\there\x01 and\nnewline\x1b[0m");
  const int64_t raw = zeq_history_add(db, &e, "ok");
  CHECK(raw == 2);
  r = zeq_dsl_open(db, "from _history where [seq = 2]", -1);
  CHECK(r != NULL && zeq_result_next(r) == 1);
  get_text(r, kSummary, text, sizeof text);
  CHECK(strcmp(text, e.summary) == 0);
  zeq_result_close(r);

  /* The rules of the entry. */
  CHECK(zeq_history_begin(db, NULL) == -10001);
  e.kind = "nonsense";
  /* An unknown kind is refused. The kind is put back afterwards so that the next refusal can come
     from the null summary alone. */
  CHECK(zeq_history_begin(db, &e) == -10001);
  e.kind = "change";
  e.summary = NULL;
  CHECK(zeq_history_add(db, &e, "ok") == -10001);
  CHECK(zeq_history_finish(NULL, 1, "ok", NULL, NULL) == -10001);
  zeq_close(db);

  /* Opened again without write access; the entry numbers passed below exist, so the refusals come
     from the handle and not from a missing entry. */
  db = zeq_open_readonly(path);
  CHECK(db != NULL);
  if (db != NULL) {
    e = change_entry("read-only");
    CHECK(zeq_history_add(db, &e, "ok") == -20004);
    CHECK(strcmp(zeq_last_error_message(db),
                 "handle is read-only (zeq_open_readonly): mutations, DDL and transactions are rejected; open the "
                 "database with zeq_open to write") == 0);
    CHECK(zeq_history_begin(db, &e) == -20004);
    CHECK(zeq_history_finish(db, 1, "ok", NULL, NULL) == -20004);
    /* Preset to -1 so that the 0 checked below shows that even a refused call writes the flag. */
    int32_t replayed = -1;
    CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [n: 1]", -1, &e, "k", &replayed) == -20004);
    CHECK(replayed == 0);
    CHECK(strcmp(zeq_last_error_message(db),
                 "handle is read-only (zeq_open_readonly): mutations are rejected; open the database with zeq_open "
                 "to write") == 0);
    CHECK(zeq_dsl_exec_logged(db, "insert t [n: 1]", -1, &e) < 0);
    zeq_close(db);
  }
}

/* Counts the entries present now, which can be fewer than the numbers given out once the capacity
   has made old ones go. */
static int64_t live_entries(ZeqDb* db) {
  ZeqResult* r = zeq_dsl_open(db, "from _history", -1);
  int64_t n = 0;
  while (r != NULL && zeq_result_next(r) == 1) ++n;
  zeq_result_close(r);
  return n;
}

static void capacity(void) {
  /* The accepted range runs from 1 to 4294967295; 0 and one past the top are refused and leave the
     capacity unchanged, as the next answer shows. */
  CHECK(zeq_history_set_capacity(0) == -10001);
  CHECK(zeq_history_set_capacity(4294967296ull) == -10001);
  /* The call answers the capacity that was in force before it. */
  CHECK(zeq_history_set_capacity(3) == 10000);
  char path[600];
  ZeqDb* db = fresh_db(path, sizeof path);
  if (db == NULL) return;
  ZeqHistoryEntry e = change_entry("kept running");
  const int64_t running = zeq_history_begin(db, &e);
  CHECK(running == 1);
  e.summary = "turnover";
  /* The adds get numbers 2 to 7: replacing an entry doesn't make its number free again. */
  for (int i = 0; i < 6; ++i) CHECK(zeq_history_add(db, &e, "ok") == 2 + i);
  /* With a capacity of 3, what is left is the running entry and two of the six added ones. */
  CHECK(live_entries(db) == 3);
  /* The running entry is never the one replaced. */
  CHECK(zeq_history_finish(db, running, "ok", NULL, NULL) == 0);
  CHECK(zeq_history_set_capacity(4294967295ull) == 3);
  /* The capacity belongs to the process and not to the handle, so it is put back for the tests
     that follow. */
  CHECK(zeq_history_set_capacity(10000) == 4294967295ll);
  zeq_close(db);
}

static void text_cut(void) {
  char path[600];
  ZeqDb* db = fresh_db(path, sizeof path);
  if (db == NULL) return;
  /* "é" is two bytes; the one that straddles byte 1024 is left out whole. */
  static char text[1200];
  /* These 19 bytes and the x below put the two-byte characters at even offsets from 20 on. */
  const char* head = "insert t [n: 1 s: \"";
  size_t n = strlen(head);
  memcpy(text, head, n);
  text[n++] = 'x';
  /* Stops at 1028, past the 1024 bytes the log keeps. The column value is then 1009 bytes, which
     the insert accepts, unlike the 1100 in failed_on_second_row. */
  while (n < 1028) {
    text[n++] = (char)0xC3;
    text[n++] = (char)0xA9;
  }
  memcpy(text + n, "\"]", 3);
  /* From byte 20 to 1024 there are 1004 bytes, an even number, so the cut falls between two
     characters and 1024 are kept. A head one byte longer would split a pair, and 1023 would be
     kept. */
  const size_t kept = ((1024 - strlen(head) - 1) % 2 == 0) ? 1024 : 1023;
  ZeqHistoryEntry e = change_entry("long text");
  CHECK(zeq_dsl_exec_logged(db, text, -1, &e) == 1);
  ZeqResult* r = zeq_dsl_open(db, "from _history", -1);
  static char stored[1100];
  int32_t state = -1;
  CHECK(r != NULL && zeq_result_next(r) == 1);
  /* The answer is a length in bytes; stored has room for 1100, so the cut seen here is the log's
     own. */
  CHECK(zeq_result_get_text(r, kStatement, stored, sizeof stored, &state) == (int32_t)kept);
  CHECK(memcmp(stored, text, kept) == 0);
  zeq_result_close(r);
  /* The length given is the statement's; the host's own statement text wins. */
  e.statement = "given";
  /* The first 15 bytes are exactly "insert t [n: 2]", so "trailing" must not be read. The entry's
     own statement is stored in place of the text that ran. */
  CHECK(zeq_dsl_exec_logged(db, "insert t [n: 2]trailing", 15, &e) == 1);
  r = zeq_dsl_open(db, "from _history where [seq = 2]", -1);
  char small[32];
  CHECK(r != NULL && zeq_result_next(r) == 1);
  get_text(r, kStatement, small, sizeof small);
  CHECK(strcmp(small, "given") == 0);
  zeq_result_close(r);
  CHECK(zeq_dsl_exec_logged(db, NULL, -1, &e) == -10001);
  CHECK(zeq_dsl_exec_logged(db, "insert t [n: 3]", -1, NULL) == -10001);
  CHECK(zeq_dsl_exec_logged(NULL, "insert t [n: 3]", -1, &e) == -10001);
  zeq_close(db);
}

static void bad_entries(void) {
  char path[600];
  ZeqDb* db = fresh_db(path, sizeof path);
  if (db == NULL) return;
  /* An entry the log refuses takes a succeeding statement down with it... */
  ZeqHistoryEntry e = change_entry("");
  /* The insert is valid by itself and is taken back because the empty summary is refused. The
     statement and its entry are kept together or not at all. */
  CHECK(zeq_dsl_exec_logged(db, "insert t [n: 1]", -1, &e) == -10001);
  e = change_entry("x");
  e.kind = "nonsense";
  CHECK(zeq_dsl_exec_logged(db, "insert t [n: 1]", -1, &e) == -10001);
  char seen[256];
  committed_state(path, seen, sizeof seen);
  CHECK(strcmp(seen, "rows=0") == 0);
  /* ...but never replaces a failing statement's own code. */
  e = change_entry("");
  CHECK(zeq_dsl_exec_logged(db, "insert nowhere [n: 1]", -1, &e) == -11301);
  CHECK(zeq_last_error(db) == 11301);
  committed_state(path, seen, sizeof seen);
  /* No error entry appears either, because the entry that would have carried it was refused as
     well. */
  CHECK(strcmp(seen, "rows=0") == 0);
  /* The value 1 is still free in the unique column, so the inserts taken back above left nothing
     behind. */
  CHECK(ok_insert(db) == 1);
  zeq_close(db);
}

static void keyed(void) {
  char path[600];
  ZeqDb* db = fresh_db(path, sizeof path);
  if (db == NULL) return;
  ZeqHistoryEntry e = change_entry("keyed");
  int32_t replayed = -1;
  /* The first use of the key runs the statement and records its answer. The same call again must
     replay that answer: if it ran, the unique column would refuse the rows. */
  CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [[n: 1] [n: 2]]", -1, &e, "k1", &replayed) == 2);
  CHECK(replayed == 0);
  CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [[n: 1] [n: 2]]", -1, &e, "k1", &replayed) == 2);
  CHECK(replayed == 1);
  int64_t stored = 0;
  /* The lookup answers 1 for a recorded key and gives the stored row count without running
     anything. */
  CHECK(zeq_dsl_exec_key_lookup(db, "k1", &stored) == 1 && stored == 2);
  /* A failing statement leaves its error entry and no key; a retry runs. */
  CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [n: 1]", -1, &e, "k2", &replayed) == -10003);
  CHECK(replayed == 0);
  /* The failure recorded nothing under "k2", so the retry below can use the key with another text.
     It also shows that the replay flag may be null. */
  CHECK(zeq_dsl_exec_key_lookup(db, "k2", &stored) == 0);
  CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [n: 3]", -1, &e, "k2", NULL) == 1);
  /* A key too long to record takes the statement and its entry back. */
  char long_key[130];
  /* The key is 129 bytes plus the ending zero. The value 4 is missing from the final count, which
     shows that the insert was undone. */
  memset(long_key, 'k', 129);
  long_key[129] = 0;
  CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [n: 4]", -1, &e, long_key, &replayed) == -10001);
  /* No key runs unlogged-keyed: plainly logged. */
  CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [n: 5]", -1, &e, "", &replayed) == 1);
  CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [n: 6]", -1, &e, NULL, &replayed) == 1);
  CHECK(zeq_batch_begin(db) == 0);
  /* Like a plain logged run, a keyed one is refused inside a batch, and the batch can still be
     rolled back. */
  CHECK(zeq_dsl_exec_logged_keyed(db, "insert t [n: 7]", -1, &e, "k3", &replayed) == -10001);
  CHECK(zeq_rollback(db) == 0);
  char seen[1024];
  committed_state(path, seen, sizeof seen);
  /* The five rows are 1, 2, 3, 5 and 6. The replay of "k1" adds no entry, the failure under "k2"
     leaves its error entry, and the runs with 4 and 7 leave neither row nor entry. */
  CHECK(strcmp(seen,
               "rows=5 change/ok/insert t [[n: 1] [n: 2]] error/error/insert t [n: 1] change/ok/insert t [n: 3] "
               "change/ok/insert t [n: 5] change/ok/insert t [n: 6]") == 0);
  /* CHECK doesn't show the text it compared, so it is printed when the row count is off. */
  if (strncmp(seen, "rows=5", 6) != 0) fprintf(stderr, "keyed: seen \"%s\"\n", seen);
  zeq_close(db);
}

/* Children race on the same keys, each on a handle of its own: every key runs
 * once. A child's exit status is how many of its runs were replays. */
static void keyed_in_two_processes(void) {
  enum { kRounds = 12, kChildren = 2 };
  char path[600];
  ZeqDb* db = fresh_db(path, sizeof path);
  if (db == NULL) return;
  /* Closed before the fork so that no child inherits an open handle; each opens the file for
     itself. */
  zeq_close(db);
  pid_t children[kChildren];
  for (int c = 0; c < kChildren; ++c) {
    children[c] = fork();
    CHECK(children[c] >= 0);
    if (children[c] == 0) {
      ZeqDb* h = zeq_open(path);
      /* 200 and 201 are above kRounds, so the parent's check on the exit status catches them.
         _exit leaves out the exit handlers and the output buffers copied from the parent. */
      if (h == NULL) _exit(200);
      int replays = 0;
      for (int round = 0; round < kRounds; ++round) {
        char key[32], text[64];
        /* Both children use the same key and the same value in a round. If both ran the insert,
           the unique column would refuse one of them. */
        snprintf(key, sizeof key, "p-%d", round);
        snprintf(text, sizeof text, "insert t [n: %d]", round);
        ZeqHistoryEntry e = change_entry("raced");
        int32_t replayed = -1;
        /* The answer must be 1 for the run and for the replay alike; the flag is what tells them
           apart. */
        if (zeq_dsl_exec_logged_keyed(h, text, -1, &e, key, &replayed) != 1) _exit(201);
        replays += replayed;
      }
      zeq_close(h);
      /* At most 12, so the count fits in the exit status. */
      _exit(replays);
    }
  }
  int replays = 0;
  for (int c = 0; c < kChildren; ++c) {
    int status = 0;
    CHECK(children[c] > 0 && waitpid(children[c], &status, 0) == children[c]);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) <= kRounds);
    replays += WEXITSTATUS(status);
  }
  /* For each of the 12 keys one child runs the statement and the other replays it, so the sum is
     12 however the race goes. */
  CHECK(replays == kRounds * (kChildren - 1));
  db = zeq_open_readonly(path);
  CHECK(db != NULL);
  if (db == NULL) return;
  /* Replays leave no entry, so there is one per key and not one per call. */
  CHECK(live_entries(db) == kRounds);
  ZeqResult* r = zeq_dsl_open(db, "from t", -1);
  int rows = 0;
  while (r != NULL && zeq_result_next(r) == 1) ++rows;
  zeq_result_close(r);
  CHECK(rows == kRounds);
  zeq_close(db);
}

/* A table/fill commits on its own: its entry (and key) land right after it. */
static void logged_fill(void) {
  char path[600];
  /* Not made with fresh_db because the fill needs two tables of its own, one linking to the other. */
  snprintf(path, sizeof path, "%s/fill.zeq", g_dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return;
  CHECK(exec(db, "table/create a [code: text]") == 0);
  CHECK(exec(db, "table/create b [code: text a_link: link a]") == 0);
  CHECK(zeq_commit(db) == 0);
  CHECK(exec(db, "insert a [code: \"x\"]") == 1);
  CHECK(exec(db, "insert b [[code: \"x\"] [code: \"y\"]]") == 2);
  ZeqHistoryEntry e = change_entry("fill");
  const char* fill = "table/fill b.a_link [by: code = code]";
  /* Of the two rows in b just the one with code "x" has a match in a, so one link is filled. */
  CHECK(zeq_dsl_exec_logged(db, fill, -1, &e) == 1);
  int32_t replayed = -1;
  /* The link is already set, so this run fills nothing and answers 0. The replay below answers 0
     as well, and the flag alone shows whether the statement ran. */
  CHECK(zeq_dsl_exec_logged_keyed(db, fill, -1, &e, "f", &replayed) == 0 && replayed == 0);
  CHECK(zeq_dsl_exec_logged_keyed(db, fill, -1, &e, "f", &replayed) == 0 && replayed == 1);
  CHECK(zeq_dsl_exec_logged(db, "table/fill b.nosuch [by: code = code]", -1, &e) == -11302);
  ZeqDb* reader = zeq_open_readonly(path);
  CHECK(reader != NULL);
  if (reader != NULL) {
    /* The plain fill, the first keyed fill and the failed one each leave an entry, and the replay
       adds none. The reader sees them while db is still open. */
    CHECK(live_entries(reader) == 3);
    ZeqResult* r = zeq_dsl_open(reader, "from _history where [status = \"error\"]", -1);
    char text[128];
    CHECK(r != NULL && zeq_result_next(r) == 1);
    get_text(r, kReason, text, sizeof text);
    /* The 31 bytes cover the kind of error and its name, leaving out the details that follow. */
    CHECK(strncmp(text, "resolve error: column_not_found", 31) == 0);
    zeq_result_close(r);
    zeq_close(reader);
  }
  zeq_close(db);
}

/* Apart from the capacity, which is put back, the tests share nothing but the directory and the
   file counter, since each makes its own databases. */
int main(void) {
  if (!host_fresh_dir(g_dir, sizeof g_dir, "history")) return 2;
  capacity(); /* first: the first capacity call of a process answers 10000 */
  case_table();
  begin_and_finish();
  text_cut();
  bad_entries();
  keyed();
  keyed_in_two_processes();
  logged_fill();
  host_remove_dir(g_dir);
  return host_exit_status();
}
