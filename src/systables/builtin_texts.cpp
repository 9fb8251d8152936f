/*
 * Answers caption and colour-sheet lookups from two constant arrays by scanning them from the top
 * and returning the first match. A caption is keyed by table and column together, a sheet by table
 * alone. Results point at string literals, so callers neither free them nor need to copy them.
 */
#include "systables/builtin_texts.h"

#include <cstring>

#include "core/text_fold.h"

namespace zeq {

namespace {

struct SheetEntry {
  const char* table;
  const char* text;
};

// The bound comes from the header, so a new sheet needs kBuiltinSheetCount raised with it. A count
// larger than the list would leave entries with null names for the scan to compare.
constexpr SheetEntry kSheets[kBuiltinSheetCount] = {
    {"_grants", "red row: suspended = true\nyellow row: can_schema = true or table_name = \"*\" or database = \"*\""},
    {"_users", "red row: disabled = true\nyellow row: is_root = true"},
    {"_credentials", "red row: disabled = true"},
    {"_groups", "yellow row: can_create_table = true"},
    {"_signins", "red row: revoked = true or expires_at < today"},
    {"_history",
     "red row: status = \"error\"\nyellow row: status = \"refused\" or status = \"running\"\ngreen row: kind = "
     "\"restore\" and status = \"ok\""},
};

}  // namespace

// The same column name can carry different captions: disabled reads "Disabled" in _users but
// "Revoked" in _credentials. No pair of table and column occurs twice, so the order of entries
// does not affect a lookup.
const BuiltinCaption kBuiltinCaptions[kBuiltinCaptionCount] = {
    {"_groups", nullptr, "Groups"},
    {"_groups", "name", "Group"},
    {"_groups", "can_create_table", "May create tables"},
    {"_groups", "created_at", "Created"},
    {"_users", nullptr, "Users"},
    {"_users", "name", "User"},
    {"_users", "is_root", "Root"},
    {"_users", "disabled", "Disabled"},
    {"_users", "created_at", "Created"},
    {"_users", "group_link", "Groups"},
    {"_credentials", nullptr, "Signin methods"},
    {"_credentials", "user_link", "User"},
    {"_credentials", "method", "Method"},
    {"_credentials", "material", "Key"},
    {"_credentials", "label", "Label"},
    {"_credentials", "disabled", "Revoked"},
    {"_credentials", "created_at", "Created"},
    {"_grants", nullptr, "Access rights"},
    {"_grants", "group_link", "Group"},
    {"_grants", "database", "Database"},
    {"_grants", "table_name", "Table"},
    {"_grants", "can_read", "Read"},
    {"_grants", "can_write", "Write"},
    {"_grants", "can_schema", "Schema"},
    {"_grants", "suspended", "Suspended"},
    {"_grants", "why_suspended", "Why suspended"},
    {"_grants", "created_at", "Created"},
    {"_signins", nullptr, "Signins"},
    {"_signins", "user_link", "User"},
    {"_signins", "client_id", "Client"},
    {"_signins", "client_name", "Client name"},
    {"_signins", "scope", "May"},
    {"_signins", "resource", "Server"},
    {"_signins", "token_hash", "Token (hash)"},
    {"_signins", "previous_hash", "Previous token (hash)"},
    {"_signins", "created_at", "Signed in"},
    {"_signins", "used_at", "Last used"},
    {"_signins", "expires_at", "Expires"},
    {"_signins", "revoked", "Revoked"},
    {"_signins", "why_revoked", "Why revoked"},
};

const char* builtin_caption(const char* table, const char* column) {
  if (table == nullptr) return nullptr;
  const bool own = column == nullptr || column[0] == 0;
  for (const BuiltinCaption& entry : kBuiltinCaptions) {
    if (!ascii_fold_equal(entry.table, table)) continue;
    // A column lookup passes over the entry with a null column, so null never reaches the
    // comparison. For example, ("_USERS", "Is_Root") gives "Root" and ("_users", "") gives
    // "Users".
    if (own ? entry.column == nullptr : (entry.column != nullptr && ascii_fold_equal(entry.column, column))) {
      return entry.caption;
    }
  }
  return nullptr;
}

// The length leaves out the terminator: the _credentials sheet has length 24. A table without a
// sheet gets null text and length 0.
BuiltinSheet builtin_color_sheet(const char* table) {
  for (const SheetEntry& entry : kSheets) {
    if (ascii_fold_equal(entry.table, table))
      return BuiltinSheet{entry.text, static_cast<uint32_t>(std::strlen(entry.text))};
  }
  return BuiltinSheet{};
}

}  // namespace zeq
