#include "auth/signin_rules.h"

#include <algorithm>

namespace zeq {

namespace {

// now >= base + keep, without overflow for times near the ends of the range.
bool at_least_kept_past(int64_t now, int64_t base) {
  if (base > INT64_MAX - kSigninKeepSeconds) return false;
  return now >= base + kSigninKeepSeconds;
}

}  // namespace

bool signin_due_for_deletion(int64_t now, bool revoked, int64_t used_at, int64_t expires_at) {
  const int64_t base = revoked ? std::max(used_at, expires_at) : expires_at;
  return at_least_kept_past(now, base);
}

size_t pick_signins_to_end(std::span<SigninUse> others, size_t keep, std::span<uint64_t> ended) {
  size_t count = others.size();
  size_t written = 0;
  while (count > keep && written < ended.size()) {
    size_t oldest = 0;
    for (size_t i = 1; i < count; ++i) {
      if (others[i].used_at < others[oldest].used_at) oldest = i;
    }
    ended[written++] = others[oldest].row;
    others[oldest] = others[count - 1];
    --count;
  }
  return written;
}

}  // namespace zeq
