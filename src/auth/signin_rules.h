// The time rules of sign-ins, over plain numbers: when a sign-in is live,
// when its row is due for deletion, and which of a user's other live
// sign-ins a new one ends to keep the user within the limit.
//
// Times are whole Unix seconds (UTC). A sign-in is live while it is not
// revoked and its expiry lies after now. A row is due 30 days after it
// stopped mattering: for a revoked row the later of its last use and its
// expiry, for any other its expiry.
//
// Threads: plain functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zeq {

inline constexpr int64_t kSigninKeepSeconds = 30 * 86400;
inline constexpr uint32_t kLiveSigninsPerUser = 20;
inline constexpr uint32_t kStaleSigninsPerAdd = 256;
inline constexpr uint32_t kSameClientSigninsPerAdd = 64;
inline constexpr uint32_t kOtherSigninsPerAdd = 80;

inline constexpr const char* kSameClientReason = "signed in again from the same client";
inline constexpr const char* kTooManyReason = "too many signins: the one unused longest ended";

inline bool signin_live(int64_t now, bool revoked, int64_t expires_at) { return !revoked && expires_at > now; }

bool signin_due_for_deletion(int64_t now, bool revoked, int64_t used_at, int64_t expires_at);

// One of the user's other live sign-ins, as the limit weighs it.
struct SigninUse {
  uint64_t row = 0;
  int64_t used_at = 0;
};

// Ends the ones unused longest (on equal times the earlier in the list)
// until `keep` remain: each ended one's row goes to `ended` in the order
// they are ended, and the list is reordered as it goes (the last entry
// takes the ended one's place). The number written to `ended`, at most its
// size.
size_t pick_signins_to_end(std::span<SigninUse> others, size_t keep, std::span<uint64_t> ended);

}  // namespace zeq
