/* The Postgres connection exports as a host calls them through libzeq.so,
 * against the throw-away cluster that the test fixture starts (its state
 * file named by ZEQ_PG_CLUSTER_STATE): connect over verify-full with the
 * cluster's root CA, the server version, the last-error getter before and
 * after a failure with its bounded copies, a refused password, disconnect.
 * Exits 77 (skipped) when PostgreSQL is absent, except in CI. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static char state[16][512];

/* The value of KEY in the state file, or NULL. */
static const char* value_of(const char* key) {
  size_t key_length = strlen(key);
  for (int i = 0; i < 16; ++i) {
    if (strncmp(state[i], key, key_length) == 0 && state[i][key_length] == '=') return state[i] + key_length + 1;
  }
  return NULL;
}

static int read_state(void) {
  const char* path = getenv("ZEQ_PG_CLUSTER_STATE");
  FILE* f = path == NULL ? NULL : fopen(path, "r");
  if (f == NULL) return 0;
  for (int i = 0; i < 16 && fgets(state[i], sizeof state[i], f) != NULL; ++i) state[i][strcspn(state[i], "\n")] = 0;
  fclose(f);
  const char* absent = value_of("PG_ABSENT");
  return absent != NULL && strcmp(absent, "0") == 0;
}

int main(void) {
  if (!read_state()) {
    fprintf(stderr, "PostgreSQL 15 is not installed (Debian package postgresql-15)\n");
    return getenv("CI") != NULL ? 1 : 77;
  }
  ZeqPgConnectParams params;
  memset(&params, 0, sizeof params);
  params.version = 1;
  params.host = "localhost";
  params.port = (uint16_t)atoi(value_of("PG_PORT"));
  params.database = value_of("PG_DATABASE");
  params.user = value_of("PG_SCRAM_USER");
  params.password = value_of("PG_SCRAM_PASSWORD");
  params.sslmode = 3;
  params.connect_timeout_ms = 20000;
  params.root_cert = value_of("PG_CA");

  ZeqPgConnection* connection = NULL;
  char error[256] = "untouched";
  CHECK(zeq_pg_connect(&params, &connection, error, sizeof error) == 0);
  CHECK(connection != NULL);
  CHECK(error[0] == 0);
  if (connection != NULL) {
    char version[64];
    CHECK(zeq_pg_server_version(connection, version, sizeof version) == 0);
    CHECK(strncmp(version, "15.", 3) == 0);
    char two[2];
    CHECK(zeq_pg_server_version(connection, two, 2) == 0);
    CHECK(strcmp(two, "1") == 0);
    CHECK(zeq_pg_server_version(connection, version, 0) == -10001);
    CHECK(zeq_pg_server_version(connection, NULL, 8) == -10001);

    char text[64] = "untouched";
    CHECK(zeq_pg_last_error(connection, text, sizeof text) == 0);
    CHECK(text[0] == 0);
    /* A refused call leaves its code and text behind. */
    CHECK(zeq_pg_list_schemas(connection, NULL) == -10001);
    CHECK(zeq_pg_last_error(connection, NULL, 0) == 10001);
    char five[5];
    CHECK(zeq_pg_last_error(connection, five, 5) == 10001);
    CHECK(strcmp(five, "pg s") == 0);
    CHECK(zeq_pg_last_error(connection, text, sizeof text) == 10001);
    CHECK(strcmp(text, "pg schemas: out is null") == 0);
    zeq_pg_disconnect(connection);
  }

  params.password = "not the password";
  params.sslmode = 1;
  connection = (ZeqPgConnection*)&params;
  CHECK(zeq_pg_connect(&params, &connection, error, sizeof error) == -10004);
  CHECK(connection == NULL);
  CHECK(strcmp(error,
               "pg authentication failed: password authentication failed for user \"zeq_scram\" (SQLSTATE 28P01)") ==
        0);
  CHECK(zeq_pg_connect(&params, NULL, error, sizeof error) == -10001);
  CHECK(strcmp(error, "pg connect: params/out is null") == 0);
  zeq_pg_disconnect(NULL);
  return host_exit_status();
}
