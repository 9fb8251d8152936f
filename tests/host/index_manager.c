/* An index manager installed by a host: it keeps its own map of a table's
 * score and tag columns (read through the row calls), serves equality and
 * range seeks from it and records its calls. The same queries give the same
 * rows with the default table, with the host's and after the default is put
 * back, and with statistics switched off; the default table prunes by
 * statistics, so a value no page holds reads no row; a stream that goes back
 * fails its query; the exports' refusals.
 * Returns 0 when every check holds; prints each one that fails. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zeq.h"
#include "host_support.h"

enum { kRows = 3000, kScore = 1, kTag = 2 };

static double scores[kRows];
static char tags[kRows][8];
static uint64_t row_count = 0;

typedef struct Calls {
  int can_use;
  int equal;
  int range;
  int id_asked;
  int descending; /* hand out ids backwards */
  int refuse_all; /* can_use always false */
} Calls;

typedef struct Stream {
  uint64_t* ids;
  uint64_t count;
  uint64_t next;
  int* live;
} Stream;

static int live_streams = 0;

static bool stream_next(void* state, ZeqRowContext* context, uint64_t* row) {
  (void)context;
  Stream* s = (Stream*)state;
  if (s->next == s->count) return false;
  *row = s->ids[s->next++];
  return true;
}

static void stream_close(void* state) {
  Stream* s = (Stream*)state;
  --*s->live;
  free(s->ids);
  free(s);
}

static int value_matches(uint16_t column, uint64_t row, const ZeqValue* low, const ZeqValue* high) {
  if (column == kScore) {
    if (low != NULL && !(scores[row] >= zeq_decimal64_to_double(low->payload))) return 0;
    if (high != NULL && !(scores[row] <= zeq_decimal64_to_double(high->payload))) return 0;
    return 1;
  }
  /* Tags: equality only (low == high), compared as the engine would for
   * these lower-case names. */
  const char* text = (const char*)(uintptr_t)low->data;
  return strlen(tags[row]) == low->payload && memcmp(tags[row], text, low->payload) == 0;
}

static void serve(ZeqRowStream* out, Calls* calls, uint16_t column, const ZeqValue* low, const ZeqValue* high) {
  Stream* s = (Stream*)calloc(1, sizeof *s);
  s->ids = (uint64_t*)malloc(sizeof(uint64_t) * (row_count + 1));
  for (uint64_t r = 0; r < row_count; ++r) {
    if (value_matches(column, r, low, high)) s->ids[s->count++] = r;
  }
  if (calls->descending) {
    for (uint64_t i = 0; i < s->count / 2; ++i) {
      uint64_t t = s->ids[i];
      s->ids[i] = s->ids[s->count - 1 - i];
      s->ids[s->count - 1 - i] = t;
    }
  }
  s->live = &live_streams;
  ++live_streams;
  out->state = s;
  out->next = stream_next;
  out->close = stream_close;
}

static bool host_can_use(void* user, uint16_t table, uint16_t column, uint32_t kind) {
  (void)table;
  Calls* calls = (Calls*)user;
  ++calls->can_use;
  if (column == 0) ++calls->id_asked;
  return !calls->refuse_all && kind == ZEQ_INDEX_TEST_COMPARE && (column == kScore || column == kTag);
}

static void host_seek_equal(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* value,
                            uint64_t index_context) {
  (void)table;
  (void)index_context;
  Calls* calls = (Calls*)user;
  ++calls->equal;
  if (column == kScore && value->kind != 2) return;
  if (column == kTag && value->kind != 4) return;
  serve(out, calls, column, value, value);
}

static void host_seek_range(ZeqRowStream* out, void* user, uint16_t table, uint16_t column, const ZeqValue* low,
                            const ZeqValue* high, uint64_t index_context) {
  (void)table;
  (void)index_context;
  Calls* calls = (Calls*)user;
  ++calls->range;
  if (column != kScore) return;
  serve(out, calls, column, low, high);
}

static ZeqIndexManager host_manager(Calls* calls) {
  ZeqIndexManager m;
  memset(&m, 0, sizeof m);
  m.user = calls;
  m.can_use = host_can_use;
  m.seek_equal = host_seek_equal;
  m.seek_range = host_seek_range;
  return m;
}

/* The ids a query yields, in order, into out; the count or a negated code. */
static int64_t query_ids(ZeqDb* db, const char* where, uint64_t* out, int64_t capacity) {
  char text[512];
  snprintf(text, sizeof text, "from item where [%s] show [id]", where);
  ZeqResult* result = zeq_dsl_open(db, text, -1);
  if (result == NULL) return -(int64_t)zeq_last_error(db);
  int64_t count = 0;
  int32_t r = 0;
  while ((r = zeq_result_next(result)) == 1) {
    double id = 0;
    int32_t state = 0;
    if (count < capacity && zeq_result_get_number(result, 0, &id, &state) >= 0) out[count] = (uint64_t)id;
    ++count;
  }
  zeq_result_close(result);
  return r < 0 ? r : count;
}

static const char* const wheres[] = {
    "score = 7",
    "score > 10 and score < 20",
    "20 > score and score >= 10",
    "tag = \"t3\"",
    "tag = \"t3\" and score > 50",
    "score = 7 or tag = \"t5\"",
    "score = 7 or id < 4",
    "id = 5",
    "score between 3 and 4",
    "score != 7",
};
enum { kWheres = sizeof wheres / sizeof wheres[0] };

static uint64_t expected[kWheres][kRows];
static int64_t expected_count[kWheres];

static void same_rows_every_way(ZeqDb* db) {
  static uint64_t got[kRows];
  for (int i = 0; i < kWheres; ++i) {
    expected_count[i] = query_ids(db, wheres[i], expected[i], kRows);
    CHECK(expected_count[i] > 0);
  }
  Calls calls;
  memset(&calls, 0, sizeof calls);
  ZeqIndexManager m = host_manager(&calls);
  CHECK(zeq_set_index_manager(db, &m) == 0);
  for (int i = 0; i < kWheres; ++i) {
    const int64_t n = query_ids(db, wheres[i], got, kRows);
    CHECK(n == expected_count[i]);
    if (n == expected_count[i]) CHECK(memcmp(got, expected[i], sizeof(uint64_t) * (size_t)n) == 0);
  }
  CHECK(calls.equal >= 5);
  CHECK(calls.range >= 4);
  CHECK(calls.id_asked > 0); /* asked about the id column before the id ranges */
  CHECK(live_streams == 0);

  /* A host table that can use nothing: every filter scans, no seek called. */
  memset(&calls, 0, sizeof calls);
  calls.refuse_all = 1;
  for (int i = 0; i < kWheres; ++i) {
    const int64_t n = query_ids(db, wheres[i], got, kRows);
    CHECK(n == expected_count[i]);
  }
  CHECK(calls.can_use > 0 && calls.equal == 0 && calls.range == 0);

  /* The default back: the host's hooks are never called again. */
  CHECK(zeq_set_index_manager(db, NULL) == 0);
  memset(&calls, 0, sizeof calls);
  for (int i = 0; i < kWheres; ++i) {
    const int64_t n = query_ids(db, wheres[i], got, kRows);
    CHECK(n == expected_count[i]);
    if (n == expected_count[i]) CHECK(memcmp(got, expected[i], sizeof(uint64_t) * (size_t)n) == 0);
  }
  CHECK(calls.can_use == 0);
}

/* The rows the query JSON of a where reports visited. */
static int64_t rows_visited(ZeqDb* db, const char* where) {
  char text[256];
  snprintf(text, sizeof text, "from item where [%s] show [id]", where);
  static char json[1 << 16];
  if (zeq_dsl_query_json(db, text, -1, 0, 0, json, sizeof json) < 0) return -1;
  const char* at = strstr(json, "\"rows_visited\":");
  return at == NULL ? -1 : strtoll(at + 15, NULL, 10);
}

static void statistics_switched_off(ZeqDb* db) {
  static uint64_t got[kRows];
  CHECK(zeq_set_stats(0) == 0);
  for (int i = 0; i < kWheres; ++i) {
    const int64_t n = query_ids(db, wheres[i], got, kRows);
    CHECK(n == expected_count[i]);
    if (n == expected_count[i]) CHECK(memcmp(got, expected[i], sizeof(uint64_t) * (size_t)n) == 0);
  }
  CHECK(rows_visited(db, "score = 1000") == kRows);
  CHECK(zeq_set_stats(1) == 0);
  CHECK(rows_visited(db, "score = 1000") == 0);
  CHECK(rows_visited(db, "tag = \"nowhere\" or score > 500") == 0);
  CHECK(zeq_stats_refresh(db, "item") == 1);
}

static void a_stream_that_goes_back(ZeqDb* db) {
  Calls calls;
  memset(&calls, 0, sizeof calls);
  calls.descending = 1;
  ZeqIndexManager m = host_manager(&calls);
  CHECK(zeq_set_index_manager(db, &m) == 0);
  CHECK(zeq_dsl_exec(db, "from item where [score = 7]", -1) == -10001);
  CHECK(strstr(zeq_last_error_message(db), "must ascend") != NULL);
  CHECK(zeq_dsl_exec(db, "from item where [score = 7 or tag = \"t5\"]", -1) == -10001);
  CHECK(live_streams == 0);
  CHECK(zeq_set_index_manager(db, NULL) == 0);
  CHECK(zeq_dsl_exec(db, "from item where [score = 7]", -1) == expected_count[0]);
}

static void exports(ZeqDb* db) {
  ZeqIndexManager m;
  memset(&m, 0xAB, sizeof m);
  CHECK(zeq_get_default_index_manager(db, &m) == 0);
  CHECK(m.user != NULL);
  CHECK(m.can_use != NULL && m.seek_equal != NULL && m.seek_range != NULL);
  CHECK(m.reserved == NULL);
  CHECK(m.seek_fuzzy == NULL);

  /* A failed export stores nothing on the handle: the last error stays. */
  CHECK(zeq_dsl_exec(db, "from nosuch", -1) < 0);
  const int32_t last = zeq_last_error(db);
  char message[256];
  snprintf(message, sizeof message, "%s", zeq_last_error_message(db));
  CHECK(last != 0);
  CHECK(zeq_get_default_index_manager(NULL, &m) == -10001);
  CHECK(zeq_get_default_index_manager(db, NULL) == -10001);
  CHECK(zeq_set_index_manager(NULL, &m) == -10001);
  CHECK(zeq_set_index_manager(NULL, NULL) == -10001);
  CHECK(zeq_last_error(db) == last);
  CHECK(strcmp(zeq_last_error_message(db), message) == 0);

  /* The default copied back in as a host table answers as the default. */
  CHECK(zeq_set_index_manager(db, &m) == 0);
  CHECK(zeq_dsl_exec(db, "from item where [score = 7]", -1) == expected_count[0]);
  CHECK(zeq_set_index_manager(db, NULL) == 0);
}

int main(void) {
  char dir[256];
  if (!host_fresh_dir(dir, sizeof dir, "index-manager")) return 1;
  char path[512];
  snprintf(path, sizeof path, "%s/items.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return host_exit_status();
  CHECK(exec(db, "table/create item [id: number score: number tag: text]") == 0);
  CHECK(zeq_batch_begin(db) == 0);
  for (int i = 1; i <= kRows; ++i) {
    char text[128];
    snprintf(text, sizeof text, "insert item [id: %d score: %d tag: \"t%d\"]", i, (i * 37) % 101, i % 9);
    if (exec(db, text) != 1) {
      CHECK(0);
      break;
    }
  }
  CHECK(zeq_commit(db) == 0);
  /* The host's own map, by row number. */
  for (uint64_t r = 0; r < kRows; ++r) {
    if (zeq_read_row(db, "item", r) != 0) break;
    int32_t state = 0;
    CHECK(zeq_get_number(db, kScore, &scores[r], &state) >= 0 && state == 0);
    CHECK(zeq_get_text(db, kTag, tags[r], sizeof tags[r], &state) >= 0 && state == 0);
    row_count = r + 1;
  }
  CHECK(row_count == kRows);

  same_rows_every_way(db);
  statistics_switched_off(db);
  a_stream_that_goes_back(db);
  exports(db);
  zeq_close(db);
  host_remove_dir(dir);
  return host_exit_status();
}
