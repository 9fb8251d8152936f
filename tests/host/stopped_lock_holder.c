/* Another process takes one of the file's lock bytes and is then stopped, as
 * under a debugger. The calls that wait for that byte give up with 31701
 * once the gate timeout runs out, and go through once the holder is gone;
 * without a timeout they wait until it is. An alarm turns a wait that never
 * ends into a failure. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "host_support.h"
#include "zeq.h"

static const uint64_t kAreasByte = 8192;
static const uint64_t kReaderStampBase = 1ull << 61;

/* A child that locks one byte of the file exclusively and stops itself; 0
 * when it could not. */
static pid_t stopped_holder(const char* path, uint64_t offset) {
  int ready[2];
  if (pipe(ready) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    int fd = open(path, O_RDWR);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t)offset;
    lock.l_len = 1;
    char answer = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  ssize_t n = pid > 0 ? read(ready[0], &answer, 1) : -1;
  close(ready[0]);
  int status = 0;
  if (pid > 0 && (n != 1 || answer != 'y' || waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 0;
  }
  return pid > 0 ? pid : 0;
}

static void end_holder(pid_t pid) {
  int status = 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

static int says(const char* message, const char* part) { return strstr(message, part) != NULL; }

static uint64_t read_commit_stamp(const char* path) {
  uint8_t bytes[8] = {0};
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  if (fseek(f, 132, SEEK_SET) != 0 || fread(bytes, 1, 8, f) != 8) bytes[0] = 0;
  fclose(f);
  uint64_t stamp = 0;
  for (int i = 7; i >= 0; --i) stamp = (stamp << 8) | bytes[i];
  return stamp;
}

struct Waiter {
  ZeqDb* db;
  volatile int32_t result;
  volatile int done;
};

static void* open_session(void* arg) {
  struct Waiter* w = arg;
  w->result = zeq_session_open(w->db);
  w->done = 1;
  return NULL;
}

int main(void) {
  alarm(60);
  char dir[512];
  if (!host_fresh_dir(dir, sizeof dir, "stopped-lock-holder")) return 2;
  char path[600];
  snprintf(path, sizeof path, "%s/s.zeq", dir);
  ZeqDb* db = zeq_create(path);
  CHECK(db != NULL);
  CHECK(exec(db, "table/create t [n: number]") == 0);

  /* The areas byte: every call on the sessions and table locks gives up. */
  zeq_set_write_gate_timeout_ms(150);
  pid_t holder = stopped_holder(path, kAreasByte);
  CHECK(holder != 0);
  if (holder != 0) {
    CHECK(zeq_session_open(db) == -31701);
    CHECK(zeq_last_error(db) == 31701);
    CHECK(says(zeq_last_error_message(db), "session area blocked"));
    ZeqSessionRecord records[4];
    CHECK(zeq_sessions_list(db, records, 4) == -31701);
    CHECK(zeq_session_cleanup(db) == -31701);
    /* The engine's own state is untouched: writes that do not need the byte go on. */
    CHECK(exec(db, "insert t [n: 1]") >= 0);
    end_holder(holder);
  }
  CHECK(zeq_session_open(db) == 0);
  ZeqSessionRecord listed[4];
  CHECK(zeq_sessions_list(db, listed, 4) == 1);

  /* A session's table lock and its close wait for the byte the same way; the
   * handle forgets a session whose close failed, and its slot expires. */
  holder = stopped_holder(path, kAreasByte);
  CHECK(holder != 0);
  if (holder != 0) {
    CHECK(zeq_table_lock_acquire(db, "t") == -31701);
    CHECK(zeq_session_close(db) == -31701);
    end_holder(holder);
  }
  CHECK(zeq_session_open(db) == 0);
  CHECK(zeq_table_lock_acquire(db, "t") == 0);
  CHECK(zeq_table_lock_release(db, "t") == 0);
  CHECK(zeq_session_close(db) == 0);

  /* Without a timeout the wait lasts until the holder is gone. */
  zeq_set_write_gate_timeout_ms(0);
  holder = stopped_holder(path, kAreasByte);
  CHECK(holder != 0);
  if (holder != 0) {
    struct Waiter w = {db, 0, 0};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, open_session, &w) == 0);
    struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
    CHECK(!w.done);
    end_holder(holder);
    pthread_join(thread, NULL);
    CHECK(w.result == 0);
    CHECK(zeq_session_close(db) == 0);
  }

  /* A foreign lock on the reader byte of the current stamp (which no open
   * handle may hold for it to be had): an open gives up with 31701 and opens
   * once it is gone. */
  zeq_close(db);
  zeq_set_write_gate_timeout_ms(150);
  const uint64_t stamp = read_commit_stamp(path);
  CHECK(stamp != 0);
  holder = stopped_holder(path, kReaderStampBase + stamp);
  CHECK(holder != 0);
  if (holder != 0) {
    CHECK(zeq_open(path) == NULL);
    CHECK(zeq_last_open_error() == 31701);
    CHECK(says(zeq_last_open_error_message(), "version lock"));
    end_holder(holder);
  }
  db = zeq_open(path);
  CHECK(db != NULL);
  CHECK(db == NULL || exec(db, "from t") == 1);
  if (db != NULL) zeq_close(db);

  zeq_set_write_gate_timeout_ms(0);
  host_remove_dir(dir);
  return host_exit_status();
}
