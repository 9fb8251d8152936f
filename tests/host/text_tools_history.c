/* The layout JSON, the style hints, the program check and the token kind
 * names of the language tools, the handle's own error text and the _history
 * entries, as a C host drives them through libzeq.so. Returns 0 when every
 * check holds; prints each one that fails. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

/* The first call passes NULL and capacity 0 to ask only for the length, which leaves out the
   terminator. The later calls must return the same number whatever the buffer can hold, so a
   caller detects a cut text by comparing the result with its capacity. */
static void layout_json(void) {
  static const char kLayout[] =
      "{\"statements\":[{\"start\":0,\"end\":6,\"min\":0,\"max\":2,\"width\":[6,6,6],\"steps\":[{\"start\":0,\"end\":6,"
      "\"items\":[]}]}]}";
  char buf[256];
  const int32_t n = zeq_dsl_layout_json("from t\n", -1, NULL, 0);
  CHECK(n == (int32_t)strlen(kLayout));
  CHECK(zeq_dsl_layout_json("from t\n", -1, buf, sizeof buf) == n);
  CHECK(strcmp(buf, kLayout) == 0);
  char small[8];
  memset(small, 'x', sizeof small);
  CHECK(zeq_dsl_layout_json("from t\n", -1, small, sizeof small) == n);
  CHECK(memcmp(small, kLayout, sizeof small) == 0); /* what fits, no NUL */
  /* NULL with length 0 counts as the empty text, and both give the same 17 characters. NULL with a
     non-zero length is an argument error, -10001, while text that does not parse gives -10005. */
  CHECK(zeq_dsl_layout_json("", -1, buf, sizeof buf) == 17);
  CHECK(strcmp(buf, "{\"statements\":[]}") == 0);
  CHECK(zeq_dsl_layout_json(NULL, 0, buf, sizeof buf) == 17);
  CHECK(zeq_dsl_layout_json(NULL, 3, buf, sizeof buf) == -10001);
  CHECK(zeq_dsl_layout_json("from t", -1, NULL, 4) == -10001);
  CHECK(zeq_dsl_layout_json("from t", -1, buf, -1) == -10001);
  CHECK(zeq_dsl_layout_json("from t where [a <> 1]", -1, buf, sizeof buf) == -10005);
}

static void style_hints(void) {
  static const char kOr[] = "1:15: an or-chain on one column: write it as x in [a b ...]\n";
  static const char kAnd[] = "2:15: split the condition into items of the block: they are joined by and\n";
  char buf[256];
  /* Each condition starts after the 14 characters of "from t where [", hence column 15 in both
     hints. The first statement is 29 characters plus a newline, so the length 30 used below ends
     just before the second. */
  const char* text = "from t where [a = 1 or a = 2]\nfrom t where [a > 1 and b < 2]\n";
  const int32_t n = zeq_dsl_style_hints(text, -1, NULL, 0);
  CHECK(n == (int32_t)(strlen(kOr) + strlen(kAnd)));
  CHECK(zeq_dsl_style_hints(text, -1, buf, sizeof buf) == n);
  CHECK(strncmp(buf, kOr, strlen(kOr)) == 0 && strcmp(buf + strlen(kOr), kAnd) == 0);
  /* The length counts the first statement only. */
  CHECK(zeq_dsl_style_hints(text, 30, buf, sizeof buf) == (int32_t)strlen(kOr));
  /* The fill makes the terminator visible: a result of 0 must still write an empty string. */
  memset(buf, 'x', sizeof buf);
  CHECK(zeq_dsl_style_hints("from t where [a > 1]", -1, buf, sizeof buf) == 0);
  CHECK(buf[0] == '\0');
  CHECK(zeq_dsl_style_hints(text, -1, NULL, 1) == -10001);
  CHECK(zeq_dsl_style_hints("from t where [a <> 1]", -1, buf, sizeof buf) == -10005);
}

static void check_program(void) {
  ZeqDiagnosticItem d[2];
  memset(d, 0, sizeof d);
  /* zeq_dsl_check passes over a leading preview; the program check does not. */
  CHECK(zeq_dsl_check(NULL, "preview from t where [", -1, 0, d, 1) == 1);
  /* The text is 22 characters long, so column 23 is one past its end, where the block is still
     open. */
  CHECK(d[0].line == 1 && d[0].column == 23);
  CHECK(zeq_dsl_check_program("preview from t where [", -1, d, 1) == 1);
  CHECK(d[0].code == 10005 && d[0].start == 0 && d[0].line == 1 && d[0].column == 1);
  CHECK(strcmp(d[0].message, "the text does not parse") == 0);
  CHECK(zeq_dsl_check_program("from t\nfrom t where [a <> 1]", -1, d, 2) == 1);
  CHECK(d[0].line == 2 && d[0].column == 17 && d[1].code == 0);
  CHECK(zeq_dsl_check_program("from t where [a > 1]", -1, d, 1) == 0);
  /* The result is bounded by the room given: with no room, even this faulty text answers 0. */
  CHECK(zeq_dsl_check_program("from t where [a <> 1]", -1, NULL, 0) == 0);
  CHECK(zeq_dsl_check_program("x", 1, NULL, 1) == -10001);
  CHECK(zeq_dsl_check_program(NULL, 0, d, 1) == 0);
}

static void token_kind_names(void) {
  ZeqTokenItem t[4];
  /* The five tokens are from, t, [, 1 and ]. The array takes four, so the result is the full count
     and only t[0] to t[3] may be read. */
  CHECK(zeq_dsl_tokens(NULL, "from t [1]", -1, 0, t, 4) == 5);
  CHECK(strcmp(zeq_dsl_token_kind_name(t[0].kind), "word") == 0);
  CHECK(strcmp(zeq_dsl_token_kind_name(t[2].kind), "bracket") == 0);
  CHECK(strcmp(zeq_dsl_token_kind_name(t[3].kind), "int") == 0);
  CHECK(strcmp(zeq_dsl_token_kind_name(256), "?") == 0);
  CHECK(strcmp(zeq_dsl_token_kind_name(UINT32_MAX), "?") == 0);
}

/* Counts the needle in the JSON of the whole table. A failed query gives -1, which no expected
   count equals. Callers include the JSON quotes in the needle, so it matches a whole string and
   not a part of a longer one. */
static long long count_in_history(ZeqDb* db, const char* needle) {
  static char json[1 << 16];
  if (zeq_dsl_query_json(db, "from _history", -1, 0, 0, json, sizeof json) < 0) return -1;
  long long count = 0;
  for (const char* p = strstr(json, needle); p != NULL; p = strstr(p + 1, needle)) ++count;
  return count;
}

static void own_message_and_history(void) {
  char path[] = "/tmp/zeq_host_history_XXXXXX";
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  if (fd < 0) return;
  close(fd);
  /* mkstemp only reserves a unique name; the file goes away again so that zeq_create starts with
     nothing at the path. */
  unlink(path);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return;

  CHECK(zeq_last_error_has_message(NULL) == 0);
  CHECK(zeq_dsl_exec(db, "from t where [", -1) < 0);
  CHECK(zeq_last_error_has_message(db) == 1);
  char text[64];
  CHECK(zeq_table_ddl(db, "nosuch", text, sizeof text) == -11301);
  CHECK(zeq_last_error(db) == 11301);
  /* This failure set a code but no text of its own, so the message of the failed exec above must
     no longer be reported. */
  CHECK(zeq_last_error_has_message(db) == 0);

  ZeqHistoryEntry entry;
  memset(&entry, 0, sizeof entry);
  entry.actor = "host";
  entry.kind = "change";
  entry.summary = "first entry";
  entry.statement = "from t";
  CHECK(zeq_batch_begin(db) == 0);
  CHECK(zeq_history_add(db, &entry, "ok") == 1);
  CHECK(zeq_commit(db) == 0);
  entry.summary = "second entry";
  entry.reason = "why";
  CHECK(zeq_history_add(db, &entry, "error") == 2); /* outside a batch: commits at once */
  CHECK(zeq_history_add(db, NULL, "ok") == -10001);
  CHECK(zeq_history_add(db, &entry, NULL) == -10001);
  CHECK(zeq_history_add(db, &entry, "running") == -10001);
  /* One field is spoiled at a time, and the kind is put back before the summary is emptied, so
     each refusal has a single cause. */
  entry.kind = "nonsense";
  CHECK(zeq_history_add(db, &entry, "ok") == -10001);
  CHECK(zeq_last_error(db) == 10001);
  entry.kind = "change";
  entry.summary = "";
  CHECK(zeq_history_add(db, &entry, "ok") == -10001);
  CHECK(zeq_history_add(NULL, &entry, "ok") == -10001);
  zeq_close(db);

  db = zeq_open_readonly(path);
  CHECK(db != NULL);
  if (db != NULL) {
    CHECK(count_in_history(db, "\"first entry\"") == 1);
    /* The refused calls with a bad state or kind carried this summary too, so a count of 1 also
       shows that they stored nothing. */
    CHECK(count_in_history(db, "\"second entry\"") == 1);
    CHECK(count_in_history(db, "\"why\"") == 1);
    CHECK(count_in_history(db, "\"host\"") == 2);
    /* The kind is valid again and the summary is filled, which leaves the read-only handle as the
       reason for -20004. */
    entry.summary = "refused";
    CHECK(zeq_history_add(db, &entry, "ok") == -20004);
    zeq_close(db);
  }
  unlink(path);
}

int main(void) {
  layout_json();
  style_hints();
  check_program();
  token_kind_names();
  own_message_and_history();
  return host_exit_status();
}
