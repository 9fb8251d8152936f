// The rules that turn a user's groups and the grants they hold into rights,
// over plain records, so that the registry reader and the tests share one
// statement of them.
//
// A grant applies when it is not suspended, its group is one of the user's,
// its database is "*" or the asked one and (for a table question) its table
// is "*" or the asked one. Names compare as the catalogue compares them.
// Applying grants add up: none narrows another. Write and schema each imply
// read. A group lends the create right only when it holds a live grant on
// the asked database; only the first 64 of the user's groups can lend it,
// and the first of them (in the user's group order) whose flag is set does.
//
// Threads: plain functions over the caller's records; no state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/status.h"

namespace zeq {

// What a user may do, as the engine holds it; the host record is filled
// from it.
struct AccessAnswer {
  uint8_t can_read = 0;
  uint8_t can_write = 0;
  uint8_t can_schema = 0;
  uint8_t can_create = 0;
  int64_t create_group = -1;
  uint8_t root = 0;
  uint8_t active = 0;
};

// One grant row as the rules read it.
struct GrantFacts {
  int64_t group_id = -1;
  std::string_view database;
  std::string_view table_name;
  bool can_read = false;
  bool can_write = false;
  bool can_schema = false;
  bool suspended = false;
};

// The comparison of a grant's database and table names with the asked ones:
// the catalogue's own, so that a grant names a table exactly when the
// catalogue would find the table under that name.
bool grant_name_equal(std::string_view a, std::string_view b);

// The answer of a user that is missing or disabled (all clear), of an
// enabled root (everything but a lending group), and the start of an
// ordinary user's tally.
AccessAnswer access_for_missing();
AccessAnswer access_for_root();

// The grants of one computation, fed one by one.
class AccessTally {
 public:
  // `table` null asks about the database alone: no table rights are summed,
  // the create right still is.
  AccessTally(std::span<const uint64_t> groups, std::string_view database, const std::string_view* table);

  void add(const GrantFacts& grant);

  // The user's groups in order with, for the first 64, whether they hold a
  // live grant on the database.
  std::span<const uint64_t> groups() const { return groups_; }
  bool holds_live_grant(size_t position) const { return position < 64 && ((marks_ >> position) & 1u) != 0; }

  // The answer so far (active set, root clear, no create right yet).
  const AccessAnswer& answer() const { return answer_; }

  // Settles the create right: `can_create(group)` answers 1 when the group
  // may create tables, 0 when it may not or has gone, or a negated code,
  // which stops the walk and clears the answer.
  template <typename CanCreate>
  Status settle_create_right(CanCreate can_create) {
    for (size_t i = 0; i < groups_.size() && i < 64; ++i) {
      if (!holds_live_grant(i)) continue;
      const int64_t flag = can_create(groups_[i]);
      if (flag < 0) {
        answer_ = access_for_missing();
        return status_of(static_cast<ErrorCode>(-flag));
      }
      if (flag == 1) {
        answer_.can_create = 1;
        answer_.create_group = static_cast<int64_t>(groups_[i]);
        break;
      }
    }
    return status_ok();
  }

 private:
  std::span<const uint64_t> groups_;
  std::string_view database_;
  std::string_view table_;
  bool has_table_ = false;
  uint64_t marks_ = 0;
  AccessAnswer answer_;
};

}  // namespace zeq
