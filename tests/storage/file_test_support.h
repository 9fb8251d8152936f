// Test support for the file layer, header and frames tests: a scratch
// directory per test, and a peer process (Python's fcntl) that holds one
// byte-range lock on a file until it is told to let go.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace zeq::filetest {

class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<uint32_t> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("zeq-file-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A Python process that opens `path` read-write and tries one
// open-file-description lock of `length` bytes at `offset` ('r' shared, 'w'
// exclusive) without waiting. held() says whether it got it; the lock lasts
// until the object goes. The answer goes out in one write: under
// PYTHONUNBUFFERED a print's newline would follow separately, after the
// reader may have closed the pipe, and the peer would die of EPIPE.
class PeerLock {
 public:
  PeerLock(const std::string& path, uint64_t offset, char kind, uint64_t length = 1) {
    static const char* script =
        "import fcntl, os, struct, sys\n"
        "path, off, kind, length = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])\n"
        "fd = os.open(path, os.O_RDWR)\n"
        "t = fcntl.F_WRLCK if kind == 'w' else fcntl.F_RDLCK\n"
        "cmd = getattr(fcntl, 'F_OFD_SETLK', 37)\n"
        "try:\n"
        "    fcntl.fcntl(fd, cmd, struct.pack('hhqqi4x', t, 0, off, length, 0))\n"
        "    os.write(1, b'held\\n')\n"
        "except OSError:\n"
        "    os.write(1, b'busy\\n')\n"
        "sys.stdin.read()\n";
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    std::string off = std::to_string(offset);
    std::string len = std::to_string(length);
    char kind_text[2] = {kind, 0};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl(ZEQ_PYTHON, ZEQ_PYTHON, "-c", script, path.c_str(), off.c_str(), kind_text, len.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    to_child_ = to_child[1];
    char answer[8] = {};
    ssize_t n = read(from_child[0], answer, sizeof(answer) - 1);
    // Kept open until release: the answer may come in more than one write,
    // and a closed pipe would make the peer fail and drop its lock.
    from_child_ = from_child[0];
    answered_ = n > 0;
    held_ = n >= 4 && std::strncmp(answer, "held", 4) == 0;
  }
  ~PeerLock() { release(); }
  PeerLock(const PeerLock&) = delete;
  PeerLock& operator=(const PeerLock&) = delete;

  bool answered() const { return answered_; }
  bool held() const { return held_; }

  void release() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
    if (from_child_ >= 0) close(from_child_);
    from_child_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool answered_ = false;
  bool held_ = false;
};

}  // namespace zeq::filetest
