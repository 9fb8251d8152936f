/* The seven language-tool functions as a host drives them through libzeq.so:
 * argument rules, capacities, record layouts and a schema provider filled in
 * C. Returns 0 when every check holds; prints each one that fails. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "zeq.h"
#include "host_support.h"

/* These assertions stop the build when a field moves, because a host that lays out the record by
   itself finds fields by byte offset. The offsets join without gaps: reserved starts at 396 and
   holds 16 bytes, which ends at 412, and the four bytes of reserved_tail bring the size to 416. */
_Static_assert(sizeof(ZeqCompletionItem) == 416, "completion item");
_Static_assert(offsetof(ZeqCompletionItem, insert_text) == 128, "insert text");
_Static_assert(offsetof(ZeqCompletionItem, detail) == 256, "detail");
_Static_assert(offsetof(ZeqCompletionItem, kind) == 384, "kind");
_Static_assert(offsetof(ZeqCompletionItem, reserved_number) == 388, "reserved number");
_Static_assert(offsetof(ZeqCompletionItem, glued) == 392, "glued");
_Static_assert(offsetof(ZeqCompletionItem, reserved) == 396, "reserved");
_Static_assert(offsetof(ZeqCompletionItem, reserved_tail) == 412, "reserved tail");
/* The message runs from 24 to 280, which gives it 256 bytes with its ending zero, and 16 reserved
   bytes bring the size to 296. */
_Static_assert(sizeof(ZeqDiagnosticItem) == 296, "diagnostic item");
_Static_assert(offsetof(ZeqDiagnosticItem, diagnostic_class) == 4, "class");
_Static_assert(offsetof(ZeqDiagnosticItem, start) == 8, "start");
_Static_assert(offsetof(ZeqDiagnosticItem, end) == 12, "end");
_Static_assert(offsetof(ZeqDiagnosticItem, line) == 16, "line");
_Static_assert(offsetof(ZeqDiagnosticItem, column) == 20, "column");
_Static_assert(offsetof(ZeqDiagnosticItem, message) == 24, "message");
_Static_assert(offsetof(ZeqDiagnosticItem, reserved) == 280, "reserved");
_Static_assert(sizeof(ZeqTokenItem) == 32, "token item");
_Static_assert(offsetof(ZeqTokenItem, role) == 4, "role");
_Static_assert(offsetof(ZeqTokenItem, start) == 8, "start");
_Static_assert(offsetof(ZeqTokenItem, end) == 12, "end");
/* Offsets are counted in pointers so that they hold for any pointer size. The view functions sit
   after host, in slots 19 and 20, so the slots before them keep their places. */
_Static_assert(sizeof(ZeqSchemaProvider) == 21 * sizeof(void*), "provider");
_Static_assert(offsetof(ZeqSchemaProvider, table_count) == 14 * sizeof(void*), "table_count");
_Static_assert(offsetof(ZeqSchemaProvider, table_name_at) == 15 * sizeof(void*), "table_name_at");
_Static_assert(offsetof(ZeqSchemaProvider, host) == 18 * sizeof(void*), "host");
_Static_assert(offsetof(ZeqSchemaProvider, view_count) == 19 * sizeof(void*), "view_count");
_Static_assert(offsetof(ZeqSchemaProvider, view_name_at) == 20 * sizeof(void*), "view_name_at");

/* The order is deliberately unsorted, and the list holds a name with a leading underscore and a
   junction at position 3. completions() expects the first two kinds of disorder to be sorted or
   dropped, so a change here changes its expected count and order. */
static const char* const kTables[] = {"orders", "_history", "Customers", "orders_link"};
static const char* const kViews[] = {"open_orders"};

/* A name is copied whole or not at all: "orders" needs 7 bytes with its zero, and a capacity of 6
   gives 0 and leaves the buffer as it was. */
static size_t copy_name(const char* name, char* buffer, size_t capacity) {
  size_t n = strlen(name);
  if (n + 1 > capacity) return 0;
  memcpy(buffer, name, n + 1);
  return n;
}

/* Must equal the length of kTables and the bound in table_name_at. */
static uint16_t table_count(void* user) {
  (void)user;
  return 4;
}

/* The junction flag is written before the range check, so it has a value even when the position is
   out of range and the answer is 0. */
static size_t table_name_at(void* user, uint16_t position, char* buffer, size_t capacity, bool* junction) {
  (void)user;
  *junction = position == 3;
  return position < 4 ? copy_name(kTables[position], buffer, capacity) : 0;
}

static uint16_t view_count(void* host) {
  (void)host;
  return 1;
}

static size_t view_name_at(void* host, uint16_t position, char* buffer, size_t capacity) {
  (void)host;
  return position < 1 ? copy_name(kViews[position], buffer, capacity) : 0;
}

static void completions(void) {
  ZeqSchemaProvider provider;
  /* The slots not set below stay null, host included; the four callbacks ignore the pointer they
     are given. */
  memset(&provider, 0, sizeof(provider));
  provider.table_count = table_count;
  provider.table_name_at = table_name_at;
  provider.view_count = view_count;
  provider.view_name_at = view_name_at;
  ZeqCompletionItem items[200];
  /* Preset to -7, a value no call should answer, so that the checks show both outputs were
     written. */
  int32_t start = -7, length = -7;
  /* A capacity of 0 with no item array is allowed, and the range to replace is still reported. */
  CHECK(zeq_dsl_completions(NULL, "from t", 6, 3, 0, NULL, NULL, 0, &start, &length) == 0);
  CHECK(start == 3 && length == 0);
  CHECK(zeq_dsl_completions(NULL, NULL, 5, 0, 0, NULL, items, 10, &start, &length) == -10001);
  CHECK(zeq_dsl_completions(NULL, "x", 1, 0, 0, NULL, items, -1, NULL, NULL) == -10001);
  CHECK(zeq_dsl_completions(NULL, "x", 1, 0, 0, NULL, NULL, 3, NULL, NULL) == -10001);
  /* A length of -1 means the text ends at its zero. Of the five names offered, _history and
     orders_link are left out, which gives 3. The view comes last although "open_orders" sorts
     before "orders", so tables go ahead of views. */
  int32_t n = zeq_dsl_completions(&provider, "from ", -1, 5, 0, NULL, items, 200, &start, &length);
  CHECK(n == 3);
  /* Guards the reads below, since items holds nothing defined beyond the count answered. */
  if (n == 3) {
    CHECK(strcmp(items[0].label, "Customers") == 0);
    CHECK(strcmp(items[1].label, "orders") == 0);
    CHECK(strcmp(items[2].label, "open_orders") == 0);
    CHECK(strcmp(items[2].detail, "view") == 0);
    CHECK(items[0].kind == 3 && items[0].reserved_number == -1 && items[0].glued == 0);
    CHECK(items[0].reserved_tail == 0 && items[0].reserved[15] == 0);
  }
  n = zeq_dsl_completions(NULL, "", 0, 0, 0, NULL, items, 200, &start, &length);
  /* The array has room for 200, so the bound of 128 isn't set by the capacity passed here. */
  CHECK(n > 0 && n <= 128);
  int found = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (strcmp(items[i].label, "table/") == 0) found = items[i].glued == 1 && items[i].kind == 0;
  }
  CHECK(found);
  /* A caret of 1000 lies past the 9 bytes and counts as the end, so the word being completed is
     "wh", at 7 with length 2. The capacity of 1 limits the count. */
  n = zeq_dsl_completions(NULL, "from t wh", 9, 1000, 0, NULL, items, 1, &start, &length);
  CHECK(n == 1);
  CHECK(start == 7 && length == 2);
}

static void expected(void) {
  char buf[128];
  /* The answer is the length of "table name" without its ending zero. */
  CHECK(zeq_dsl_expected(NULL, "from ", -1, 5, 0, buf, sizeof buf) == 10);
  CHECK(strcmp(buf, "table name") == 0);
  /* One byte has room for the zero alone, so the text is empty and the answer is 0. */
  CHECK(zeq_dsl_expected(NULL, "from ", -1, 5, 0, buf, 1) == 0);
  CHECK(buf[0] == '\0');
  CHECK(zeq_dsl_expected(NULL, "from ", -1, 5, 0, NULL, 0) == 0);
  CHECK(zeq_dsl_expected(NULL, "from ", -1, 5, 0, NULL, 4) == -10001);
  CHECK(zeq_dsl_expected(NULL, NULL, 2, 0, 0, buf, 4) == -10001);
  /* A negative caret is accepted, not refused like a null text with a length. */
  CHECK(zeq_dsl_expected(NULL, "from ", -1, -3, 0, buf, sizeof buf) > 0);
}

static void check(void) {
  ZeqDiagnosticItem d[2];
  /* The 0x5a pattern marks records that were not written: d[0] must keep it when there is no
     finding, and d[1] when there is one. */
  memset(d, 0x5a, sizeof d);
  CHECK(zeq_dsl_check(NULL, "from t where [a > 1]", -1, 0, d, 2) == 0);
  CHECK(d[0].code == 0x5a5a5a5a);
  CHECK(zeq_dsl_check(NULL, "from t where [a <> 1]", -1, 0, d, 2) == 1);
  CHECK(d[0].code == 12110 && d[0].diagnostic_class == 2);
  /* The operator <> follows the 16 bytes "from t where [a ", so it spans 16 to 18. Offsets count
     from 0 and columns from 1, hence column 17. */
  CHECK(d[0].start == 16 && d[0].end == 18 && d[0].line == 1 && d[0].column == 17);
  CHECK(strcmp(d[0].message, zeq_dsl_error_message(12110)) == 0);
  CHECK(d[0].reserved[0] == 0 && d[0].reserved[15] == 0);
  CHECK(d[1].code == 0x5a5a5a5a);
  /* With no room the answer is 0 although the text has an error: the count is of records written,
     unlike that of zeq_dsl_tokens. */
  CHECK(zeq_dsl_check(NULL, "from t where [a <> 1]", -1, 0, NULL, 0) == 0);
  CHECK(zeq_dsl_check(NULL, "x", 1, 0, NULL, 1) == -10001);
  CHECK(zeq_dsl_check(NULL, NULL, 0, 0, d, 1) == 0);
  /* A leading preview is passed over; offsets count in the whole text. */
  CHECK(zeq_dsl_check(NULL, "preview from t", -1, 0, d, 1) == 0);
  CHECK(zeq_dsl_check(NULL, "preview\nfrom t where [a <> 1]", -1, 0, d, 1) == 1);
  CHECK(d[0].start == 24 && d[0].line == 2 && d[0].column == 17);
}

/* A text that stops where more must follow is incomplete (code 10006, class
   1) wherever it stops; a text with a wrong token stays malformed. */
static void check_unfinished(void) {
  /* Unfinished texts point to where more was expected. Inside an open bracket line breaks are
     passed over, so "from t where [" with two of them gives 16, the end. In "insert t [a = 1" the
     bracket is open too, but the wrong token at 12 comes first and makes it malformed. */
  static const struct {
    const char* text;
    int32_t code;
    int32_t diagnostic_class;
    uint32_t start;
  } cases[] = {
      {"from", 10006, 1, 4},
      {"from t where [", 10006, 1, 14},
      {"from t where [a > 1", 10006, 1, 19},
      {"insert t [", 10006, 1, 10},
      {"from t where [a in [1, 2", 10006, 1, 24},
      {"preview from t where [", 10006, 1, 22},
      {"from t where [\n\n", 10006, 1, 16},
      {"from\n; the table comes later\n", 10006, 1, 4},
      {"from\n\nfrom t", 10005, 2, 4},
      {"from t |", 10005, 2, 7},
      {"insert t [a = 1", 10005, 2, 12},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    ZeqDiagnosticItem d;
    memset(&d, 0x5a, sizeof d);
    CHECK(zeq_dsl_check(NULL, cases[i].text, -1, 0, &d, 1) == 1);
    CHECK(d.code == cases[i].code && d.diagnostic_class == cases[i].diagnostic_class);
    CHECK(d.start == cases[i].start);
    CHECK(strcmp(d.message, zeq_dsl_error_message(cases[i].code)) == 0);
  }
}

static void tokens(void) {
  ZeqTokenItem t[4];
  const char* text = "from t\nwhere [a > 1]";
  int32_t all = zeq_dsl_tokens(NULL, text, -1, 0, NULL, 0);
  /* The tokens are from, t, where, [, a, >, 1 and ]; the line break adds none. */
  CHECK(all == 8);
  memset(t, 0x5a, sizeof t);
  /* Two records fit, yet the answer is the full count, so a host can size its array from it. The
     third record must keep the fill pattern. */
  CHECK(zeq_dsl_tokens(NULL, text, -1, 0, t, 2) == all);
  CHECK(t[0].kind == 10 && t[0].role == 2 && t[0].start == 0 && t[0].end == 4);
  CHECK(t[1].role == 1 && t[1].reserved[3] == 0);
  CHECK(t[2].kind == 0x5a5a5a5a);
  CHECK(zeq_dsl_tokens(NULL, text, -1, 0, NULL, 2) == -10001);
  CHECK(zeq_dsl_tokens(NULL, NULL, -1, 0, NULL, 0) == 0);
  /* An unclosed string still gives one token and no error. */
  CHECK(zeq_dsl_tokens(NULL, "\"abc", -1, 0, t, 4) == 1);
  /* A capacity far beyond the text's tokens takes no more memory than they need. */
  ZeqTokenItem many[16];
  /* At 32 bytes a record, 1 << 30 of them would need 32 GiB, far over this limit of 64 MiB. The
     array has 16 slots, which is enough because 8 tokens are written. The limit goes back to 0
     before the later tests. */
  zeq_set_memory_limit(64u << 20);
  CHECK(zeq_dsl_tokens(NULL, text, -1, 0, many, 1 << 30) == all);
  zeq_set_memory_limit(0);
}

static void format(void) {
  char buf[64];
  const char* text = "from  t where[a>1]";
  int32_t n = zeq_dsl_format(NULL, text, -1, 120, 0, NULL, 0);
  /* The formatted text has 20 characters and a closing line break. */
  CHECK(n == 21);
  char small[10];
  memset(small, 'x', sizeof small);
  /* A short buffer is filled to its last byte without an ending zero, hence memcmp below; an
     answer above the capacity tells the host that the text was cut. */
  CHECK(zeq_dsl_format(NULL, text, -1, 120, 0, small, sizeof small) == n);
  CHECK(memcmp(small, "from t whe", 10) == 0);
  CHECK(zeq_dsl_format(NULL, text, -1, 120, 0, buf, sizeof buf) == n);
  CHECK(strcmp(buf, "from t where [a > 1]\n") == 0);
  CHECK(zeq_dsl_format(NULL, text, -1, -1, 0, buf, sizeof buf) == -10001);
  CHECK(zeq_dsl_format(NULL, text, -1, 0, 0, NULL, 5) == -10001);
  /* The check reports this text with the specific code 12110, but formatting answers with the
     general code for malformed text. */
  CHECK(zeq_dsl_format(NULL, "from t where [a <> 1]", -1, 0, 0, buf, sizeof buf) == -10005);
  CHECK(zeq_dsl_format(NULL, "from t where", -1, 0, 0, buf, sizeof buf) == -10006);
  CHECK(zeq_dsl_format(NULL, "from t\nwhere [x > 1]", -1, 0, 2, buf, sizeof buf) ==
        zeq_dsl_format(NULL, "from t\nwhere [x > 1]", -1, 0, 0, NULL, 0));
}

static void names(void) {
  /* Codes without an entry get a fixed text and not null, so the result can go straight to strcmp. */
  CHECK(strcmp(zeq_dsl_error_name(-5), "unknown") == 0);
  CHECK(strcmp(zeq_dsl_error_name(12345), "unknown") == 0);
  CHECK(strcmp(zeq_dsl_error_message(12345), "unknown error") == 0);
  CHECK(strcmp(zeq_dsl_error_name(0), "none") == 0);
  CHECK(strcmp(zeq_dsl_error_name(40002), "out_of_memory") == 0);
}

int main(void) {
  completions();
  expected();
  check();
  check_unfinished();
  tokens();
  format();
  names();
  return host_exit_status();
}
