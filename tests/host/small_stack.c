/* A whole session on a host thread with a small stack, as a host's worker
 * pool gives: create, insert, a query with text functions, a join and a link
 * attach read as JSON, an into (plain and from a diff), reopen and close.
 * glibc carves each thread's static TLS out of its stack, so the library's
 * PT_TLS segment must stay small too; it is read here at run time.
 * Returns 0 when every check holds; prints each one that fails. */
#define _GNU_SOURCE

#include <link.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zeq.h"
#include "host_support.h"

/* Sanitizer frames are about twice as large (the session needs about
 * 128 KiB there), and the sanitizer runtime has static TLS of its own. */
#if defined(__SANITIZE_ADDRESS__)
#define SMALL_STACK (192u * 1024u)
#else
#define SMALL_STACK (64u * 1024u)
#endif
#define TLS_LIMIT 4096u

static char dir[256];
static char path[512];
static char json[16384]; /* off the small stack: a host's buffer is its own */

static int contains(const char* text, const char* part) { return strstr(text, part) != NULL; }

static void* session(void* argument) {
  (void)argument;
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  if (db == NULL) return NULL;
  CHECK(exec(db, "table/create tag [id: number label: text key: text]") == 0);
  CHECK(exec(db, "table/create person [who: text tkey: text tag_link: link tag]") == 0);
  CHECK(exec(db, "insert tag [[id: 1 label: \"Red\" key: \"r\"] [id: 2 label: \"Blue\" key: \"b\"]]") == 2);
  CHECK(exec(db,
             "insert person [[who: \"ann\" tkey: \"r\" tag_link: 1] [who: \"bob\" tkey: \"b\" tag_link: 2] "
             "[who: \"cy\" tkey: \"r\"]]") == 3);
  for (int i = 0; i < 20; ++i) CHECK(exec(db, "insert person [[who: \"many\" tkey: \"b\"]]") == 1);

  const char* query =
      "from person attach tag where [person.who != \"many\"] show [u: upper(person.who) "
      "j: join [person.who \"-\" tag.label] r: replace(person.who, \"n\", \"N\")]";
  const int64_t n = zeq_dsl_query_json(db, query, -1, 0, 0, json, sizeof json);
  if (n < 0) fprintf(stderr, "query: %lld %s\n", (long long)n, zeq_last_error_message(db));
  CHECK(n > 0);
  CHECK(contains(json, "\"ANN\"") && contains(json, "\"ann-Red\"") && contains(json, "\"bob-Blue\""));
  CHECK(contains(json, "\"aNn\""));
  /* Whole rows: the link column is read as the text of its targets. */
  const int64_t whole = zeq_dsl_query_json(db, "from person where [who = \"bob\"]", -1, 0, 0, json, sizeof json);
  if (whole < 0) fprintf(stderr, "whole rows: %lld %s\n", (long long)whole, zeq_last_error_message(db));
  CHECK(whole > 0);
  CHECK(contains(json, "\"bob\"") && contains(json, "[2]"));
  const int32_t printed = zeq_dsl_query_ascii(db, "from person where [who = \"bob\"]", -1, json, sizeof json);
  if (printed < 0) fprintf(stderr, "printed: %d %s\n", (int)printed, zeq_last_error_message(db));
  CHECK(printed == 1 && contains(json, "| [2]"));

  CHECK(exec(db, "into roster from person where [tkey = \"b\"] show [who tkey]") == 21);
  CHECK(exec(db, "from roster") == 21);
  /* An into from a diff checks the names it would create. */
  CHECK(exec(db, "table/create a [k: text v: number]") == 0);
  CHECK(exec(db, "table/create dc [diff_cols: text v: number]") == 0);
  char message[512];
  /* Past the name check; the diff's plan may still be missing (80001). */
  const int32_t valid = zeq_dsl_validate(db, "into fresh diff a a [k]", -1, message, sizeof message);
  if (valid != 0 && valid != -80001) fprintf(stderr, "into from a diff: %d %s\n", (int)valid, message);
  CHECK(valid == 0 || valid == -80001);
  CHECK(zeq_dsl_validate(db, "into fresh diff dc dc [diff_cols]", -1, message, sizeof message) == -11304);
  CHECK(contains(message, "diff_cols"));

  zeq_close(db);
  db = zeq_open(path);
  CHECK(db != NULL);
  if (db == NULL) return NULL;
  CHECK(exec(db, "from roster where [who = \"bob\"]") == 1);
  zeq_close(db);
  return NULL;
}

static void session_on_a_small_stack(void) {
  pthread_attr_t attributes;
  CHECK(pthread_attr_init(&attributes) == 0);
  size_t size = SMALL_STACK;
  if (size < (size_t)PTHREAD_STACK_MIN) size = (size_t)PTHREAD_STACK_MIN;
  CHECK(pthread_attr_setstacksize(&attributes, size) == 0);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, session, NULL);
  if (created != 0) fprintf(stderr, "pthread_create with a %zu-byte stack: %s\n", size, strerror(created));
  CHECK(created == 0);
  pthread_attr_destroy(&attributes);
  if (created == 0) CHECK(pthread_join(thread, NULL) == 0);
}

struct TlsSeen {
  int found;
  uint64_t size;
};

static int on_object(struct dl_phdr_info* info, size_t info_size, void* data) {
  (void)info_size;
  struct TlsSeen* seen = (struct TlsSeen*)data;
  if (info->dlpi_name == NULL || strstr(info->dlpi_name, "libzeq") == NULL) return 0;
  seen->found = 1;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_TLS) seen->size += info->dlpi_phdr[i].p_memsz;
  }
  return 0;
}

/* Every thread of the host pays the library's static TLS out of its stack. */
static void static_tls_is_small(void) {
  struct TlsSeen seen = {0, 0};
  dl_iterate_phdr(on_object, &seen);
  CHECK(seen.found);
  if (seen.size >= TLS_LIMIT) fprintf(stderr, "libzeq's static TLS is %llu bytes\n", (unsigned long long)seen.size);
  CHECK(seen.size < TLS_LIMIT);
}

int main(void) {
  if (!host_fresh_dir(dir, sizeof dir, "stack")) return 2;
  snprintf(path, sizeof path, "%s/stack.zeq", dir);
  static_tls_is_small();
  session_on_a_small_stack();
  host_remove_dir(dir);
  return host_exit_status();
}
