/* Queries built by calls, prepared and pulled as a host does it: a table of
 * queries each stated three ways (a tree of zeq_expr_* calls, the same
 * statement through zeq_dsl_parse, the same statement through a cursor that
 * shows the row's own number) gives the same rows, and the filters also the
 * rows of a plain C filter over the generated data; aggregates against sums
 * computed here; the refusals of malformed trees with their sentences; a
 * query going stale; a transaction's own rows; a session on a thread with a
 * small stack. */
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

/* Must not exceed MAX_OUT, or the comparisons would look at just the first part of a result. */
#define ROWS 240
#define MAX_OUT 512
#define MARCH_FIRST 2460371 /* Julian day of 2024-03-01 */

/* One generated row, kept here to work out the expected answers. The amount is filled in even when
   has_amount is 0, so a filter must test has_amount first. */
typedef struct {
  int n;
  const char* kind;
  int has_amount;
  int amount;
  int flag;
  int day; /* 0..27 after MARCH_FIRST */
  int minute;
} Row;

/* The index, the field n and the row number in the table are the same number. The checks rely on
   this when they compare row numbers with shown values of n. */
static Row rows[ROWS];
/* The mixed-case entry is there for the comparisons that ignore case. */
static const char* kinds[] = {"a", "b", "c", "Ab"};

/* Plain arithmetic gives the same data in every run. Row 10 gets kind c, amount 47, flag 0, day 22
   and minute 10. */
static void make_rows(void) {
  for (int i = 0; i < ROWS; ++i) {
    rows[i].n = i;
    rows[i].kind = kinds[(i * 7) % 4];
    rows[i].has_amount = i % 9 != 0;
    /* Lies between -20 and 80. For row 10: 370 % 101 is 67, less 20 gives 47. */
    rows[i].amount = (i * 37) % 101 - 20;
    rows[i].flag = i % 3 == 0;
    rows[i].day = (i * 5) % 28;
    rows[i].minute = (i * 13) % 60;
  }
}

/* Sends the rows as one insert in index order, which makes the row numbers follow n. Answers 1
   only when the insert reports all 240 rows. */
static int fill(ZeqDb* db) {
  if (exec(db, "table/create ev [n: number kind: text amount: number flag: bool day: date at: datetime]") != 0) {
    return 0;
  }
  /* Allows 128 bytes a row; the longest row text takes 83. Static, because about 30 KB is a lot
     for the stack. */
  static char text[ROWS * 128 + 64];
  size_t used = (size_t)snprintf(text, sizeof text, "insert ev [");
  for (int i = 0; i < ROWS; ++i) {
    const Row* r = &rows[i];
    char amount[32] = "";
    /* A row without an amount leaves the field out of the statement, which gives the empty values
       that the none checks need. */
    if (r->has_amount) snprintf(amount, sizeof amount, "amount: %d ", r->amount);
    /* The day is stored from 0 and written from 1, so day 27 becomes 2024-03-28. */
    used += (size_t)snprintf(text + used, sizeof text - used,
                             "[n: %d kind: \"%s\" %sflag: %s day: 2024-03-%02d at: 2024-03-%02dT10:%02d:00]", r->n,
                             r->kind, amount, r->flag ? "true" : "false", r->day + 1, r->day + 1, r->minute);
  }
  snprintf(text + used, sizeof text - used, "]");
  return exec(db, text) == ROWS;
}

/* ---- The queries ------------------------------------------------------------ */

typedef ZeqExpr* (*Build)(ZeqDb* db);
/* Tells whether a row belongs in the result; it must agree with the tree and the text of the same
   case. */
typedef int (*Keep)(const Row* r);

static ZeqExpr* scan(ZeqDb* db) { return zeq_expr_scan(db, "ev"); }

/* The number after the column name picks the comparison. Paired with the query texts, 0 is equal,
   1 not equal, 2 greater, 3 greater or equal, 4 less and 5 less or equal. */
static ZeqExpr* q_gt(ZeqDb* db) { return zeq_expr_filter(scan(db), zeq_expr_cmp_number("amount", 2, 50)); }
/* A missing amount satisfies no comparison. Row 27 shows why the flag is tested: its unused amount
   is 70, which would otherwise pass. */
static int k_gt(const Row* r) { return r->has_amount && r->amount > 50; }

/* The last argument of the text comparison is the length of the text in bytes, here 1. */
static ZeqExpr* q_and(ZeqDb* db) {
  return zeq_expr_filter(scan(db), zeq_expr_and(zeq_expr_cmp_text("kind", 0, "b", 1), zeq_expr_cmp_bool("flag", 0, 1)));
}
static int k_and(const Row* r) { return strcmp(r->kind, "b") == 0 && r->flag; }

static ZeqExpr* q_or(ZeqDb* db) {
  return zeq_expr_filter(scan(db),
                         zeq_expr_or(zeq_expr_cmp_number("amount", 4, 0), zeq_expr_cmp_text("kind", 1, "a", 1)));
}
/* A row without an amount can still pass through its kind, so the flag guards just the left side. */
static int k_or(const Row* r) { return (r->has_amount && r->amount < 0) || strcmp(r->kind, "a") != 0; }

/* Texts compare folded: "ab" equals "Ab". */
static ZeqExpr* q_folded(ZeqDb* db) { return zeq_expr_filter(scan(db), zeq_expr_cmp_text("kind", 0, "ab", 2)); }
/* An exact comparison is enough here, since Ab is the one kind that folds to ab. */
static int k_folded(const Row* r) { return strcmp(r->kind, "Ab") == 0; }

/* Both ends are included: day numbers 10 and 20 after 1 March are 11 and 21 March, as in the query
   text. */
static ZeqExpr* q_date(ZeqDb* db) {
  return zeq_expr_filter(scan(db), zeq_expr_and(zeq_expr_cmp_date("day", 3, MARCH_FIRST + 10),
                                                zeq_expr_cmp_date("day", 5, MARCH_FIRST + 20)));
}
static int k_date(const Row* r) { return r->day >= 10 && r->day <= 20; }

static ZeqExpr* q_datetime(ZeqDb* db) {
  return zeq_expr_filter(scan(db), zeq_expr_cmp_datetime("at", 4, MARCH_FIRST + 3, 10, 30, 0));
}
/* The generated times all lie in the hour from 10 to 11, so the day and the minute decide. On 4
   March, minute 29 passes and minute 30 does not. */
static int k_datetime(const Row* r) { return r->day < 3 || (r->day == 3 && r->minute < 30); }

/* Has no plain C filter: the case checks that tree, text and cursor agree, and leaves open how a
   row without an amount is treated. */
static ZeqExpr* q_not(ZeqDb* db) {
  return zeq_expr_filter(scan(db), zeq_expr_not(zeq_expr_cmp_number("amount", 3, 20)));
}

static ZeqExpr* q_none(ZeqDb* db) { return zeq_expr_filter(scan(db), zeq_expr_is_none(zeq_expr_word("amount"))); }
static int k_none(const Row* r) { return !r->has_amount; }

/* Comparison 6 finds the text anywhere in the value and ignores case, so B matches both b and Ab. */
static ZeqExpr* q_like(ZeqDb* db) { return zeq_expr_filter(scan(db), zeq_expr_cmp_text("kind", 6, "B", 1)); }
static int k_like(const Row* r) { return strchr(r->kind, 'b') != NULL; }

/* The second field of a key is 1 for descending. The limit of 9 applies after 4 rows are skipped,
   as in take 9 skip 4. */
static ZeqExpr* q_sort_take(ZeqDb* db) {
  ZeqExpr* f = zeq_expr_filter(scan(db), zeq_expr_not_none(zeq_expr_word("amount")));
  ZeqSortKey keys[2] = {{zeq_expr_word("kind"), 0, {0}}, {zeq_expr_word("amount"), 1, {0}}};
  return zeq_expr_limit_offset(zeq_expr_sort_multi(f, keys, 2), 9, 4);
}

static ZeqExpr* q_sort_desc(ZeqDb* db) { return zeq_expr_limit(zeq_expr_sort(scan(db), zeq_expr_word("n"), 1), 12); }

/* One query in its different forms. A case needs a text or a filter, as otherwise its rows would
   be compared with nothing. */
typedef struct {
  const char* name;
  Build build;
  const char* text;
  Keep keep; /* a filter in row order; NULL: compared with the text only */
} Case;

/* The sorted cases have no filter, because a filter yields rows in table order and the comparison
   is sensitive to order. */
static const Case cases[] = {
    {"greater", q_gt, "from ev where [amount > 50]", k_gt},
    {"and", q_and, "from ev where [kind = \"b\" and flag = true]", k_and},
    {"or", q_or, "from ev where [amount < 0 or kind != \"a\"]", k_or},
    {"folded", q_folded, "from ev where [kind = \"ab\"]", k_folded},
    {"date range", q_date, "from ev where [day >= 2024-03-11 and day <= 2024-03-21]", k_date},
    {"datetime", q_datetime, "from ev where [at < 2024-03-04T10:30:00]", k_datetime},
    {"not", q_not, "from ev where [not (amount >= 20)]", NULL},
    {"is none", q_none, NULL, k_none},
    {"like", q_like, NULL, k_like},
    {"sort and take", q_sort_take, "from ev where [is-value(amount)] sort [kind asc amount desc] take 9 skip 4", NULL},
    {"sort desc", q_sort_desc, "from ev sort [n desc] take 12", NULL},
};

/* Pulls every row number; -1 on a failure (printed). */
static int pull(ZeqQuery* q, uint64_t* out, const char* what) {
  /* Takes over the query and frees it below, so a caller can pass the result of prepare or parse
     directly. A null query counts as a failure. */
  if (q == NULL) return -1;
  int count = 0;
  uint64_t row = 0;
  int32_t r;
  while ((r = zeq_query_next(q, &row)) == 1) {
    /* Rows past the buffer are counted but not stored, so a result that is too long still shows in
       the count. */
    if (count < MAX_OUT) out[count] = row;
    ++count;
  }
  if (r != 0) {
    fprintf(stderr, "%s: next answered %d\n", what, (int)r);
    count = -1;
  }
  /* The query keeps the failing code as a positive number, and 0 after a normal end. */
  CHECK(zeq_query_error(q) == (r < 0 ? -r : 0));
  zeq_query_free(q);
  return count;
}

/* The cursor's rows of the text with the row's number shown. */
static int pull_cursor(ZeqDb* db, const char* text, uint64_t* out) {
  char full[512];
  /* Adding the column to the end of the text keeps its filter, sort and limit in force, and n
     stands in for the row number. */
  snprintf(full, sizeof full, "%s show [n]", text);
  ZeqResult* c = zeq_dsl_open(db, full, -1);
  if (c == NULL) {
    fprintf(stderr, "%s: %s\n", full, zeq_last_error_message(db));
    return -1;
  }
  int count = 0;
  while (zeq_result_next(c) == 1) {
    double n = 0;
    int32_t state = 0;
    CHECK(zeq_result_get_number(c, 0, &n, &state) == 0 && state == 0);
    if (count < MAX_OUT) out[count] = (uint64_t)n;
    ++count;
  }
  zeq_result_close(c);
  return count;
}

static int same(const uint64_t* a, int an, const uint64_t* b, int bn) {
  /* Two failed pulls both answer -1; the test for a negative count keeps them from passing as
     equal. */
  if (an != bn || an < 0) return 0;
  for (int i = 0; i < an && i < MAX_OUT; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

/* Runs each case as a built tree and compares it with the parsed text, the cursor and the C
   filter, as far as the case has them. Row order counts as well as content. */
static void test_cases(ZeqDb* db) {
  /* Four buffers of 4 KB each, kept off the stack and refilled by each case. */
  static uint64_t built[MAX_OUT], parsed[MAX_OUT], shown[MAX_OUT], kept[MAX_OUT];
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const Case* k = &cases[c];
    ZeqQuery* q = zeq_query_prepare(db, k->build(db));
    if (q == NULL) fprintf(stderr, "%s: prepare: %s\n", k->name, zeq_last_error_message(db));
    const int nb = pull(q, built, k->name);
    /* An empty result would agree with another empty one and prove nothing, so each case must find
       rows. */
    CHECK(nb > 0);
    if (k->text != NULL) {
      ZeqQuery* p = zeq_dsl_parse(db, k->text);
      if (p == NULL) fprintf(stderr, "%s: parse: %s\n", k->name, zeq_last_error_message(db));
      const int np = pull(p, parsed, k->name);
      const int ns = pull_cursor(db, k->text, shown);
      if (!same(built, nb, parsed, np) || !same(built, nb, shown, ns)) {
        fprintf(stderr, "%s: %d built, %d parsed, %d shown\n", k->name, nb, np, ns);
      }
      CHECK(same(built, nb, parsed, np));
      CHECK(same(built, nb, shown, ns));
    }
    if (k->keep != NULL) {
      int nk = 0;
      for (int i = 0; i < ROWS; ++i) {
        if (k->keep(&rows[i])) kept[nk++] = (uint64_t)i;
      }
      if (!same(built, nb, kept, nk)) fprintf(stderr, "%s: %d built, %d kept\n", k->name, nb, nk);
      CHECK(same(built, nb, kept, nk));
    }
  }
}

/* ---- Rows read through the query ------------------------------------------- */

static void test_read_rows(ZeqDb* db) {
  ZeqQuery* q = zeq_query_prepare(db, q_gt(db));
  CHECK(q != NULL);
  uint64_t row = 0;
  int seen = 0;
  while (q != NULL && zeq_query_next(q, &row) == 1) {
    /* The table name is given in capitals to check that it is matched without regard to case. The
       row is read into the handle, where the getters below find it. */
    CHECK(zeq_query_read_row(db, "EV", row) == 0);
    /* Values that no matching row can hold, set anew for each row, so a getter that wrote nothing
       would fail the check. */
    double n = -1, amount = -1;
    int32_t state = -1;
    /* Column 0 is n, so this also proves that row numbers and n agree. */
    CHECK(zeq_get_number(db, 0, &n, &state) == 0 && state == 0 && n == (double)row);
    CHECK(zeq_get_number(db, 2, &amount, &state) == 0 && state == 0 && amount > 50);
    ++seen;
  }
  CHECK(seen > 0);
  zeq_query_free(q);
  CHECK(zeq_query_read_row(db, NULL, 0) == -11301);
  CHECK(zeq_last_error(db) == 11301);
  CHECK(zeq_last_error_message(db) != NULL);
  /* The table holds 240 rows, so 245 lies past the end and gives a row error, not a table error. */
  CHECK(zeq_query_read_row(db, "ev", ROWS + 5) == -10002);
}

/* ---- Aggregates --------------------------------------------------------------- */

static void test_aggregates(ZeqDb* db) {
  /* Each aggregate over the rows with an amount above 0, against this file's sums. */
  double sum = 0, lo = 1e9, hi = -1e9;
  int count = 0;
  for (int i = 0; i < ROWS; ++i) {
    /* Follows the filter given to the library: a missing amount is skipped, and so is 0. */
    if (!rows[i].has_amount || rows[i].amount <= 0) continue;
    sum += rows[i].amount;
    lo = rows[i].amount < lo ? rows[i].amount : lo;
    hi = rows[i].amount > hi ? rows[i].amount : hi;
    ++count;
  }
  /* The order matches the function numbers in the loop: 0 count, 1 sum, 2 lowest, 3 highest, 4
     average. */
  const double expected[5] = {count, sum, lo, hi, sum / count};
  for (uint8_t f = 0; f < 5; ++f) {
    ZeqExpr* input = zeq_expr_filter(scan(db), zeq_expr_cmp_number("amount", 2, 0));
    ZeqExpr* tree = f == 0 ? zeq_expr_count(input) : zeq_expr_agg(input, f, zeq_expr_word("amount"));
    ZeqQuery* q = zeq_query_prepare(db, tree);
    if (q == NULL) fprintf(stderr, "aggregate %d: %s\n", f, zeq_last_error_message(db));
    CHECK(q != NULL);
    if (q == NULL) continue;
    const ZeqValue* values = NULL;
    uint16_t n = 7;
    /* Results exist only after the first step. Until then the call is refused, and it sets the
       count to 0 instead of leaving the 7. */
    CHECK(zeq_query_agg_results(q, &values, &n) == -10001 && n == 0);
    CHECK(zeq_agg_count(q) == 0 && zeq_agg_double(q, 0) == 0.0);
    uint64_t row = 99;
    /* An aggregate comes as a single row numbered 0, followed by the normal end. */
    CHECK(zeq_query_next(q, &row) == 1 && row == 0);
    CHECK(zeq_query_next(q, &row) == 0);
    CHECK(zeq_query_agg_results(q, &values, &n) == 0 && n == 1 && values[0].kind == 2);
    CHECK(zeq_agg_count(q) == 1);
    const double got = zeq_agg_double(q, 0);
    if (fabs(got - expected[f]) > 1e-9) fprintf(stderr, "aggregate %d: %.17g, not %.17g\n", f, got, expected[f]);
    CHECK(fabs(got - expected[f]) <= 1e-9);
    /* The whole-number getter cuts off the fraction as a C cast does, which matters for the
       average. */
    CHECK(zeq_agg_long(q, 0) == (int64_t)expected[f]);
    /* An index past the end or below zero gives 0, not an error. */
    CHECK(zeq_agg_double(q, 1) == 0.0 && zeq_agg_double(q, -1) == 0.0 && zeq_agg_long(q, 1) == 0);
    zeq_query_free(q);
  }
  /* A count over three rows. */
  CHECK(exec(db, "table/create three [x: number]") == 0);
  /* This table stays in the database; the parse and transaction checks use it later. */
  CHECK(exec(db, "insert three [[x: 1] [x: 2] [x: 3]]") == 3);
  ZeqQuery* q = zeq_query_prepare(db, zeq_expr_count(zeq_expr_scan(db, "three")));
  uint64_t row = 5;
  CHECK(q != NULL && zeq_query_next(q, &row) == 1 && row == 0);
  CHECK(zeq_agg_count(q) == 1 && zeq_agg_double(q, 0) == 3.0 && zeq_agg_long(q, 0) == 3);
  CHECK(zeq_query_agg_results(q, NULL, NULL) == -10001);
  zeq_query_free(q);
  /* A plain query has no aggregates. */
  q = zeq_query_prepare(db, zeq_expr_scan(db, "three"));
  CHECK(q != NULL && zeq_query_next(q, &row) == 1);
  const ZeqValue* values = NULL;
  uint16_t n = 3;
  /* The count is reset from 3 to 0 here too, so a caller never loops over values that are not
     there. */
  CHECK(zeq_query_agg_results(q, &values, &n) == -10001 && n == 0 && zeq_agg_count(q) == 0);
  zeq_query_free(q);
}

/* ---- Refusals ------------------------------------------------------------------- */

static void expect_refused(ZeqDb* db, ZeqExpr* tree, int32_t code, const char* message) {
  /* The tree itself must be built without complaint; the refusal belongs to prepare. It is not
     freed here, as a prepare call with a handle takes it over even when it refuses. */
  CHECK(tree != NULL);
  ZeqQuery* q = zeq_query_prepare(db, tree);
  CHECK(q == NULL);
  zeq_query_free(q);
  CHECK(zeq_last_error(db) == code);
  if (strcmp(zeq_last_error_message(db), message) != 0) {
    /* Printed before the check, so the log shows both sentences and not just a failed comparison. */
    fprintf(stderr, "refusal: \"%s\", not \"%s\"\n", zeq_last_error_message(db), message);
  }
  CHECK(strcmp(zeq_last_error_message(db), message) == 0);
}

static void test_refusals(ZeqDb* db) {
  expect_refused(db, zeq_expr_filter(scan(db), scan(db)), 10001,
                 "a pipeline where a value goes, or a node no zeq_expr_* function builds");
  expect_refused(db, zeq_expr_word("n"), 10001,
                 "a value where a pipeline goes, or a node no zeq_expr_* function builds");
  /* The table has six columns numbered 0 to 5, so 6 is the first number past the end. */
  expect_refused(db, zeq_expr_filter(scan(db), zeq_expr_column(6)), 10001, "a column number past the table's columns");
  /* After a count the rows no longer come from a table, so a column number has nothing to refer
     to. */
  expect_refused(db, zeq_expr_sort(zeq_expr_count(scan(db)), zeq_expr_column(0), 0), 10001,
                 "a column by number where no table is read");
  expect_refused(db, zeq_expr_filter(scan(db), zeq_expr_choose_alloc(0)), 10001, "a choose without arguments");
  ZeqSortKey keys[2] = {{zeq_expr_word("n"), 0, {0}}, {NULL, 1, {0}}};
  expect_refused(db, zeq_expr_sort_multi(scan(db), keys, 2), 10001, "a sort key is missing (null)");
  /* A scan of a table dropped after the tree was built. */
  CHECK(exec(db, "table/create gone [x: number]") == 0);
  /* The name is looked up while the tree is built, when the table still exists, so the drop is
     found only by prepare. */
  ZeqExpr* stale_scan = zeq_expr_filter(zeq_expr_scan(db, "GONE"), zeq_expr_cmp_number("x", 0, 1));
  CHECK(exec(db, "table/drop gone") == 0);
  expect_refused(db, stale_scan, 10001, "a scan of a table the schema does not hold");
  /* An unknown table: no node, 11301 in the handle. */
  CHECK(zeq_expr_scan(db, "nowhere") == NULL && zeq_last_error(db) == 11301);
  /* A null tree or handle: nothing recorded. */
  CHECK(zeq_query_prepare(db, NULL) == NULL);
  CHECK(zeq_query_prepare(NULL, NULL) == NULL);
  ZeqExpr* kept = scan(db);
  CHECK(zeq_query_prepare(NULL, kept) == NULL); /* still the caller's */
  /* Without a handle prepare does not take the tree over, so it has to be freed here. */
  zeq_expr_free(kept);
  CHECK(zeq_query_next(NULL, NULL) == -10001 && zeq_query_error(NULL) == -10001);
  zeq_query_free(NULL);
}

/* ---- Parse ------------------------------------------------------------------------ */

static void test_parse(ZeqDb* db) {
  /* Only the first statement is read. */
  static uint64_t a[MAX_OUT], b[MAX_OUT];
  const int na = pull(zeq_dsl_parse(db, "from ev where [amount > 50]\nfrom ev where [amount < 0]"), a, "two lines");
  const int nb = pull(zeq_query_prepare(db, q_gt(db)), b, "greater");
  /* The second statement would select negative amounts, so matching the greater-than rows proves
     it was ignored. */
  CHECK(na > 0 && same(a, na, b, nb));
  /* An unknown table gives 10001 when it comes from a text, unlike the 11301 from building a scan
     by name. */
  const char* refused[] = {"from nowhere", "", "// only a comment", "from ev where [", "from ev where [nope > 1]"};
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    ZeqQuery* q = zeq_dsl_parse(db, refused[i]);
    if (q != NULL || zeq_last_error(db) != 10001) fprintf(stderr, "parse \"%s\": %d\n", refused[i], zeq_last_error(db));
    CHECK(q == NULL && zeq_last_error(db) == 10001);
    zeq_query_free(q);
  }
  const int32_t view = zeq_view_create(db, "view_big", "from ev where [amount > 50]");
  if (view != 0) fprintf(stderr, "view: %d %s\n", (int)view, zeq_last_error_message(db));
  CHECK(view == 0);
  ZeqResult* through_view = zeq_dsl_open(db, "from view_big", -1);
  CHECK(through_view != NULL);
  zeq_result_close(through_view);
  /* The cursor above can read the view, while parse refuses it. */
  CHECK(zeq_dsl_parse(db, "from view_big") == NULL && zeq_last_error(db) == 10001);
  CHECK(zeq_dsl_parse(db, NULL) == NULL);
  /* Statements without a row pipeline give no query and change nothing. */
  const char* no_pipeline[] = {"table/create fresh [x: number]", "insert three [[x: 77]]"};
  for (size_t i = 0; i < 2; ++i) {
    ZeqQuery* q = zeq_dsl_parse(db, no_pipeline[i]);
    /* Just the presence of an error is checked, not its number. */
    CHECK(q == NULL && zeq_last_error(db) != 0);
    zeq_query_free(q);
  }
  /* The next two checks prove that nothing ran: the table was not created and the row with 77 is
     not there. */
  CHECK(zeq_expr_scan(db, "fresh") == NULL);
  /* The expected 0 is a query that ran and found nothing; a failed parse would give -1. */
  CHECK(pull(zeq_dsl_parse(db, "from three where [x = 77]"), a, "no insert") == 0);
  /* A statement that writes gives its selection and writes nothing. */
  const int nd = pull(zeq_dsl_parse(db, "delete ev where [amount > 50]"), a, "delete");
  /* Either answer is accepted: parse may refuse the delete, or select the same rows as the filter.
     The check after it shows that the rows are still there in both cases. */
  CHECK(nd == -1 || nd == nb);
  CHECK(pull(zeq_query_prepare(db, q_gt(db)), b, "after") == nb);
}

/* ---- Staleness, transactions ---------------------------------------------------- */

static void test_stale_and_batch(ZeqDb* db) {
  ZeqQuery* q = zeq_query_prepare(db, scan(db));
  uint64_t row = 0;
  CHECK(q != NULL && zeq_query_next(q, &row) == 1);
  /* Changes the schema while the query is halfway through its rows. */
  CHECK(exec(db, "table/extend ev [extra: number]") >= 0);
  CHECK(zeq_query_next(q, &row) == -31601);
  /* Asked twice because the stale state must last and not clear after it is reported. */
  CHECK(zeq_query_next(q, &row) == -31601);
  zeq_query_free(q);

  /* A query inside a batch sees the batch's own rows. */
  CHECK(zeq_batch_begin(db) == 0);
  /* The table held 1, 2 and 3, so values from 40 up can come from this batch alone. */
  CHECK(exec(db, "insert three [[x: 40] [x: 41]]") == 2);
  q = zeq_query_prepare(db, zeq_expr_filter(zeq_expr_scan(db, "three"), zeq_expr_cmp_number("x", 3, 40)));
  static uint64_t got[MAX_OUT];
  CHECK(pull(q, got, "batch") == 2);
  CHECK(pull(zeq_dsl_parse(db, "from three where [x >= 40]"), got, "batch parse") == 2);
  CHECK(zeq_rollback(db) == 0);
  CHECK(pull(zeq_dsl_parse(db, "from three where [x >= 40]"), got, "after rollback") == 0);

  /* A query outlives its handle as a detached one. */
  q = zeq_query_prepare(db, scan(db));
  CHECK(q != NULL);
  /* Closes the handle that main opened, so nothing may use it afterwards. The query is a separate
     object and still has to be freed. */
  zeq_close(db);
  CHECK(zeq_query_next(q, &row) == -31601);
  zeq_query_free(q);
}

/* ---- Small stack ------------------------------------------------------------------ */

#if defined(__SANITIZE_ADDRESS__)
#define SMALL_STACK (192u * 1024u)
#else
/* A quarter of the 256 KB that some systems give a thread; code checked by the address sanitizer
   uses larger stack frames and gets more above. */
#define SMALL_STACK (64u * 1024u)
#endif

/* Runs a sorted query, an aggregate over an expression and a parsed text, so preparing, parsing
   and stepping all happen on the small stack. */
static void* small_session(void* argument) {
  ZeqDb* db = (ZeqDb*)argument;
  ZeqQuery* q = zeq_query_prepare(db, q_sort_take(db));
  uint64_t row = 0;
  int n = 0;
  while (q != NULL && zeq_query_next(q, &row) == 1) ++n;
  /* More than 13 rows have an amount, so after 4 are skipped the limit of 9 is reached in full. */
  CHECK(n == 9);
  zeq_query_free(q);
  q = zeq_query_prepare(db,
                        zeq_expr_agg(q_and(db), 4, zeq_expr_add(zeq_expr_word("amount"), zeq_expr_literal_number(1))));
  CHECK(q != NULL && zeq_query_next(q, &row) == 1 && zeq_agg_count(q) == 1);
  zeq_query_free(q);
  q = zeq_dsl_parse(db, "from ev where [kind = \"c\"] sort [amount desc] take 3");
  n = 0;
  while (q != NULL && zeq_query_next(q, &row) == 1) ++n;
  CHECK(n == 3);
  zeq_query_free(q);
  return NULL;
}

static void test_small_stack(ZeqDb* db) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  CHECK(pthread_attr_setstacksize(&attr, SMALL_STACK) == 0);
  pthread_t thread;
  CHECK(pthread_create(&thread, &attr, small_session, db) == 0);
  /* Waiting here keeps the handle in use by one thread at a time. */
  pthread_join(thread, NULL);
  pthread_attr_destroy(&attr);
}

int main(void) {
  char dir[256];
  char path[512];
  if (!host_fresh_dir(dir, sizeof dir, "prepared")) return 1;
  snprintf(path, sizeof path, "%s/p.zeq", dir);
  /* Must come before fill, which writes these rows into the table, and before the checks that
     compute answers from them. */
  make_rows();
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(fill(db));
  test_cases(db);
  test_read_rows(db);
  /* Creates the table named three, which the parse and the transaction checks need, so it has to
     run before them. */
  test_aggregates(db);
  test_refusals(db);
  test_parse(db);
  test_small_stack(db);
  test_stale_and_batch(db); /* closes the handle */
  host_remove_dir(dir);
  return host_exit_status();
}
