/*
 * Turns a PEM file into one block of DER bytes with a table of slices into it, and shares one such
 * record across the process through a three-state atomic. Control enters at trusted_roots_get,
 * where the thread that moves the state from 0 to 1 runs the load; the named file and the system
 * bundle both end in roots_load_pem_file. Failures travel as text inside the record, and an empty
 * text after a failure leaves the wording to the next function up. Clearing a record wipes that
 * text too, so the order of clearing and setting matters.
 */
#include "net/trusted_roots.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "crypto/base64.h"
#include "net/net_alloc.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "platform/thread.h"

namespace zeq {

namespace {

constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEnd[] = "-----END CERTIFICATE-----";
// sizeof counts the closing NUL, which never appears in the file, so it is taken off: 27 bytes for
// the begin marker, 25 for the end marker.
constexpr size_t kBeginLength = sizeof(kBegin) - 1;
constexpr size_t kEndLength = sizeof(kEnd) - 1;
constexpr char kOutOfMemory[] = "out of memory for the trusted root certificates";

// Written only by the thread that moved g_state to 1; the others may read it only once they have
// seen 2.
TrustedRoots g_roots;
std::atomic<int32_t> g_state{0};  // 0 not loaded, 1 loading, 2 loaded (well or not)

void set_error(TrustedRoots* roots, const char* text) { std::snprintf(roots->error, sizeof roots->error, "%s", text); }

// The first occurrence of the needle at or after `from`, or `size`.
size_t find(const char* text, size_t size, size_t from, const char* needle, size_t needle_length) {
  if (size < needle_length) return size;
  // The bound is a sum, so a start at or past the end simply finds nothing. Callers test for
  // `size` with `at < size`.
  for (size_t i = from; i + needle_length <= size; ++i) {
    if (text[i] == needle[0] && std::memcmp(text + i, needle, needle_length) == 0) return i;
  }
  return size;
}

// The whole file plus a NUL, from the network allocator; null on failure,
// with the record's error set only for a file over the size limit.
char* read_whole_file(TrustedRoots* roots, const char* path, uint64_t* size_out) {
  int fd = -1;
  if (platform::file_open(path, platform::OpenMode::read_only, &fd) != 0) return nullptr;
  int64_t size = 0;
  char* text = nullptr;
  // An empty file is handled like an unreadable one: null and no message.
  if (platform::file_size(fd, &size) == 0 && size > 0) {
    if (static_cast<uint64_t>(size) > kMaxRootsFileBytes) {
      std::snprintf(roots->error, sizeof roots->error, "%s is larger than %u MiB: not read", path,
                    static_cast<unsigned>(kMaxRootsFileBytes >> 20));
    } else {
      text = static_cast<char*>(net_alloc(static_cast<uint64_t>(size) + 1));
      uint64_t done = 0;
      // file_pread answers 0 when it meets the end of the file early, so the byte count is
      // compared as well; a file that shrank after its size was taken is refused.
      if (text != nullptr && (platform::file_pread(fd, 0, text, static_cast<uint64_t>(size), &done) != 0 ||
                              done != static_cast<uint64_t>(size))) {
        net_free(text);
        text = nullptr;
      }
      if (text != nullptr) {
        text[size] = '\0';
        *size_out = static_cast<uint64_t>(size);
      }
    }
  }
  platform::file_close(fd);
  return text;
}

}  // namespace

bool roots_alloc(TrustedRoots* roots, uint64_t certificate_count, uint64_t byte_count) {
  // Zero counts are raised to one, so that a null block can be read as lack of memory.
  const uint64_t slots = certificate_count == 0 ? 1 : certificate_count;
  roots->blob = static_cast<uint8_t*>(net_alloc(byte_count == 0 ? 1 : byte_count));
  roots->entries = static_cast<X509Slice*>(net_alloc(slots * sizeof(X509Slice)));
  if (roots->blob == nullptr || roots->entries == nullptr) {
    net_free(roots->blob);
    net_free(roots->entries);
    *roots = TrustedRoots{};
    // Set after the record is cleared, which would otherwise erase the message.
    set_error(roots, kOutOfMemory);
    return false;
  }
  // This is the fill mark of the blob, not its allocated size; the loader advances it with each
  // certificate.
  roots->blob_length = 0;
  roots->capacity = slots;
  roots->count = 0;
  return true;
}

void roots_release(TrustedRoots* roots) {
  net_free(roots->blob);
  net_free(roots->entries);
  *roots = TrustedRoots{};
}

bool roots_load_pem_file(TrustedRoots* roots, const char* path) {
  uint64_t size = 0;
  char* text = read_whole_file(roots, path, &size);
  if (text == nullptr) return false;

  // The first pass only counts begin markers, to size the entry table and to bound the second
  // pass.
  uint64_t blocks = 0;
  for (size_t at = find(text, size, 0, kBegin, kBeginLength); at < size && blocks < kMaxTrustedRoots;
       at = find(text, size, at + kBeginLength, kBegin, kBeginLength)) {
    ++blocks;
  }
  char* scratch = nullptr;
  // Decoded DER is always shorter than its Base64 text, so the file's size
  // bounds the blob.
  if (blocks > 0 && roots_alloc(roots, blocks, size)) {
    // Holds one block's Base64 without its white space, which can never be longer than the file.
    scratch = static_cast<char*>(net_alloc(size + 1));
    if (scratch == nullptr) roots_release(roots);
  }
  if (scratch != nullptr) {
    for (size_t at = find(text, size, 0, kBegin, kBeginLength);
         at < size && static_cast<uint64_t>(roots->count) < blocks;
         at = find(text, size, at + kBeginLength, kBegin, kBeginLength)) {
      const size_t body = at + kBeginLength;
      const size_t end = find(text, size, body, kEnd, kEndLength);
      // With no end marker from here on, no later block can have one either. The certificates
      // already decoded are kept.
      if (end >= size) break;
      size_t n = 0;
      for (size_t i = body; i < end; ++i) {
        const char c = text[i];
        // PEM breaks its Base64 into lines; blanks, tabs and line ends are dropped here, and any
        // other character reaches the decoder as it stands.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') scratch[n++] = c;
      }
      // The capacity passed is what remains of the blob: with a 3000-byte file and 900 bytes
      // already filled, 2100.
      const int64_t decoded = base64_decode(n, scratch, size - roots->blob_length, roots->blob + roots->blob_length);
      // A block that does not decode is skipped without moving the fill mark, so the next one is
      // written over the same place.
      if (decoded > 0) {
        roots->entries[roots->count] = X509Slice{static_cast<uint64_t>(decoded), roots->blob + roots->blob_length};
        roots->blob_length += static_cast<uint64_t>(decoded);
        ++roots->count;
      }
    }
    net_free(scratch);
  }
  net_free(text);
  // A null blob means that roots_alloc failed or was never reached; releasing then would wipe an
  // out-of-memory message.
  if (roots->count == 0 && roots->blob != nullptr) roots_release(roots);
  return roots->count >= 1;
}

void roots_load_system_store(TrustedRoots* roots, const char* system_path) {
  int fd = -1;
  // This open only separates a bundle that cannot be opened from one that yields nothing; the
  // loader opens the path again for itself.
  if (platform::file_open(system_path, platform::OpenMode::read_only, &fd) != 0) {
    std::snprintf(roots->error, sizeof roots->error,
                  "no trusted root certificates: the system bundle %s cannot be opened (set %s to a PEM file of roots)",
                  system_path, kCaBundleVariable);
    return;
  }
  platform::file_close(fd);
  // A message already set, such as the size limit's, is more exact than the one below and is kept.
  if (roots_load_pem_file(roots, system_path) || roots->error[0] != '\0') return;
  std::snprintf(roots->error, sizeof roots->error,
                "no trusted root certificates: the system bundle %s is empty (set %s to a PEM file of roots)",
                system_path, kCaBundleVariable);
}

void trusted_roots_load(TrustedRoots* roots, const char* bundle_variable, const char* system_path) {
  if (bundle_variable == nullptr || bundle_variable[0] == '\0') {
    roots_load_system_store(roots, system_path);
    return;
  }
  // There is no fall back to the system bundle: a named file that fails leaves the set empty, so a
  // mistyped path cannot quietly select other roots.
  if (!roots_load_pem_file(roots, bundle_variable) && roots->error[0] == '\0') {
    std::snprintf(roots->error, sizeof roots->error, "%s=%s holds no certificate", kCaBundleVariable, bundle_variable);
  }
}

bool trusted_roots_get(const X509Slice** roots, int32_t* count, size_t error_capacity, char* error) {
  if (g_state.load() != 2) {
    int32_t expected = 0;
    // Only one thread can win the exchange from 0 to 1; the losers poll until the winner is done.
    if (g_state.compare_exchange_strong(expected, 1)) {
      trusted_roots_load(&g_roots, platform::environment_variable(kCaBundleVariable), kSystemCaBundle);
      // State 2 is set whether or not the load succeeded, otherwise the waiting threads would
      // never leave their loop. It comes after the last write to g_roots, which makes the record
      // visible to whoever reads the 2.
      g_state.exchange(2);
    } else {
      while (g_state.load() != 2) platform::sleep_ms(1);
    }
  }
  if (g_roots.count != 0) {
    *roots = g_roots.entries;
    *count = g_roots.count;
    return true;
  }
  *roots = nullptr;
  *count = 0;
  if (error_capacity > 0) std::snprintf(error, error_capacity, "%s", g_roots.error);
  return false;
}

}  // namespace zeq
