#include "auth/access_rules.h"

#include "core/text_fold.h"

namespace zeq {

namespace {

bool names_or_all(std::string_view stored, std::string_view asked) {
  return stored == "*" || grant_name_equal(stored, asked);
}

}  // namespace

bool grant_name_equal(std::string_view a, std::string_view b) {
  return fold_equal(a.data(), a.size(), b.data(), b.size());
}

AccessAnswer access_for_missing() { return AccessAnswer{}; }

AccessAnswer access_for_root() {
  AccessAnswer out;
  out.active = 1;
  out.root = 1;
  out.can_read = 1;
  out.can_write = 1;
  out.can_schema = 1;
  out.can_create = 1;
  return out;
}

AccessTally::AccessTally(std::span<const uint64_t> groups, std::string_view database, const std::string_view* table)
    : groups_(groups), database_(database) {
  if (table != nullptr) {
    table_ = *table;
    has_table_ = true;
  }
  answer_.active = 1;
}

void AccessTally::add(const GrantFacts& grant) {
  if (grant.suspended || groups_.empty() || grant.group_id < 0) return;
  if (!names_or_all(grant.database, database_)) return;
  bool member = false;
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i] != static_cast<uint64_t>(grant.group_id)) continue;
    member = true;
    if (i < 64) marks_ |= uint64_t{1} << i;
  }
  if (!member || !has_table_ || !names_or_all(grant.table_name, table_)) return;
  answer_.can_read |= (grant.can_read || grant.can_write || grant.can_schema) ? 1 : 0;
  answer_.can_write |= grant.can_write ? 1 : 0;
  answer_.can_schema |= grant.can_schema ? 1 : 0;
}

}  // namespace zeq
