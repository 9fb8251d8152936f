// Credentials through the host calls: the method codes, the bounds of
// material and label, (method, material) held once over all users also when
// material is replaced, switching off and on, deleting, and a secret that
// never reaches the file or any listing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "access_support.h"
#include "crypto/credentials.h"
#include "zeq.h"

namespace {

using accesstest::credential_rows;
using accesstest::Registry;

// Returns the new id, zero or above, or a negative code. The length passed on is that of the
// string, so a case sets its size by the string it builds; a null pointer with a length cannot be
// expressed here and is tried by a direct call.
int64_t add(Registry& r, int64_t user, uint32_t method, const std::string& material, const char* label = nullptr) {
  return zeq_auth_add_credential(r.db, user, method, material.data(), static_cast<int32_t>(material.size()), label);
}

TEST(AuthCredential, MethodCodesAndTheBoundsOfMaterialAndLabel) {
  Registry r;
  const int64_t ann = r.user("ann");
  // The position in this array is the method code: code 0 is listed as api_key and code 6 as
  // invite, which makes 7 the first code out of range.
  const char* names[] = {"api_key", "ed25519", "oauth", "password", "es256", "passkey", "invite"};
  std::vector<std::string> expect;
  for (uint32_t code = 0; code < 7; ++code) {
    ASSERT_GE(add(r, ann, code, "m" + std::to_string(code)), 0) << zeq_last_error_message(r.db);
    // A row reads user|method|bytes of material|label|disabled. "m0" to "m6" are two bytes each,
    // hence the 2, and a missing label is listed as empty text.
    expect.push_back(std::to_string(ann) + "|" + names[code] + "|2||0");
  }
  EXPECT_EQ(credential_rows(r.db), expect);
  const std::string label128(128, 'l');
  const std::string label129(129, 'l');
  struct Case {
    int64_t user;
    uint32_t method;
    std::string material;
    const char* label;
    int64_t expect;  // a code, or 0 for a new id
  };
  // Each bound is tried from both sides: 4094 bytes of material pass and 4095 fail, a label of 128
  // bytes passes and one of 129 fails. A negative user id is a bad argument (-10001), while 42 is
  // well formed but names no user (-10002). The materials all differ, so no case can be refused as
  // a duplicate instead.
  const Case cases[] = {
      {ann, 7, "x", nullptr, -10001},
      {ann, 3, "", nullptr, -10001},
      {ann, 3, std::string(4094, 'a'), nullptr, 0},
      {ann, 3, std::string(4095, 'b'), nullptr, -10001},
      {ann, 3, "lab1", label128.c_str(), 0},
      {ann, 3, "lab2", label129.c_str(), -10001},
      {ann, 3, "lab3", "", 0},
      {-1, 3, "neg", nullptr, -10001},
      {42, 3, "nobody", nullptr, -10002},
  };
  for (const Case& c : cases) {
    // The first 8 bytes and the size tell the cases apart without printing 4095 letters.
    SCOPED_TRACE(c.material.substr(0, 8) + " " + std::to_string(c.material.size()));
    const int64_t got = add(r, c.user, c.method, c.material, c.label);
    if (c.expect == 0) {
      EXPECT_GE(got, 0) << zeq_last_error_message(r.db);
    } else {
      EXPECT_EQ(got, c.expect);
    }
  }
  EXPECT_EQ(zeq_auth_add_credential(r.db, ann, 3, nullptr, 4, nullptr), -10001);
  const std::vector<std::string> rows = credential_rows(r.db);
  // Seven rows from the loop over the codes and three from the accepted cases. A refused call that
  // still left a row would break this count and shift the positions checked next.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[7], std::to_string(ann) + "|password|4094||0") << "the largest material is kept whole";
  EXPECT_EQ(rows[8], std::to_string(ann) + "|password|4|" + label128 + "|0");
  EXPECT_EQ(rows[9], std::to_string(ann) + "|password|4||0") << "an empty label is no label";
}

TEST(AuthCredential, MethodAndMaterialAreHeldOnceAlsoWhenReplaced) {
  Registry r;
  const int64_t ann = r.user("ann");
  const int64_t bob = r.user("bob");
  const int64_t a = add(r, ann, 3, "record-a");
  ASSERT_GE(a, 0);
  EXPECT_EQ(add(r, bob, 3, "record-a"), -10003) << "another user, the same password record";
  const int64_t key = add(r, bob, 0, "record-a");
  EXPECT_GE(key, 0) << "the same bytes under another method";
  const int64_t b = add(r, bob, 3, "record-b");
  ASSERT_GE(b, 0);
  const std::string taken = "record-a";
  EXPECT_EQ(zeq_auth_set_material(r.db, b, taken.data(), 8), -10003) << "another credential's bytes";
  // The check for duplicates has to leave out the credential being changed; otherwise writing a
  // record back unchanged would answer -10003.
  EXPECT_EQ(zeq_auth_set_material(r.db, a, taken.data(), 8), 0) << "its own bytes again";
  // At this point bob's password also holds "record-b". Both may stand, because the method is part
  // of the key.
  EXPECT_EQ(zeq_auth_set_material(r.db, key, "record-b", 8), 0) << "a password's bytes for an api key";
  // The new material need not have the old length: 8 bytes become 13, which the last row below
  // shows.
  EXPECT_EQ(zeq_auth_set_material(r.db, b, "longer record", 13), 0);
  EXPECT_EQ(zeq_auth_set_material(r.db, b, "x", 0), -10001);
  EXPECT_EQ(zeq_auth_set_material(r.db, b, std::string(4095, 'x').data(), 4095), -10001);
  EXPECT_EQ(zeq_auth_set_material(r.db, b, nullptr, 3), -10001);
  EXPECT_EQ(zeq_auth_set_material(r.db, 99, "zz", 2), -10002);
  // Rows come in the order they were added, a, key, b. The refused replacements on b came after
  // the 13-byte one and left its length alone.
  EXPECT_EQ(credential_rows(r.db),
            (std::vector<std::string>{std::to_string(ann) + "|password|8||0", std::to_string(bob) + "|api_key|8||0",
                                      std::to_string(bob) + "|password|13||0"}));
}

TEST(AuthCredential, SwitchingOffAndOnAndDeleting) {
  Registry r;
  const int64_t ann = r.user("ann");
  const int64_t id = add(r, ann, 5, "passkey-record", "phone");
  ASSERT_GE(id, 0);
  ASSERT_EQ(zeq_auth_set_credential_disabled(r.db, id, 1), 0);
  EXPECT_EQ(credential_rows(r.db), std::vector<std::string>{std::to_string(ann) + "|passkey|14|phone|1"});
  ASSERT_EQ(zeq_auth_set_credential_disabled(r.db, id, 0), 0);
  EXPECT_EQ(credential_rows(r.db), std::vector<std::string>{std::to_string(ann) + "|passkey|14|phone|0"});
  // An id without a row answers -10002 and a negative one -10001, the same split as for users.
  EXPECT_EQ(zeq_auth_set_credential_disabled(r.db, 7, 1), -10002);
  EXPECT_EQ(zeq_auth_set_credential_disabled(r.db, -1, 1), -10001);
  ASSERT_EQ(zeq_auth_delete_credential(r.db, id), 0);
  EXPECT_TRUE(credential_rows(r.db).empty());
  EXPECT_EQ(zeq_auth_delete_credential(r.db, id), -10002);
  EXPECT_GE(add(r, ann, 5, "passkey-record"), 0) << "a deleted credential frees its material";
  uint64_t linked[2];
  // Asked once the new credential is in place, so 0 shows two things: the delete took the user
  // pair with the row, and the new credential did not come up under the old id with a pair of its
  // own.
  EXPECT_EQ(zeq_get_links(r.db, "_credentials", "user_link", id, linked, 2), 0);
}

// The registry holds what it is given: a password record made from a secret
// keeps the secret out of the file, the listings and the error texts.
TEST(AuthCredential, ASecretNeverReachesTheFileOrAListing) {
  Registry r;
  const int64_t ann = r.user("ann");
  const std::string secret = "correct horse battery staple 7391";
  char record[zeq::kPasswordRecordCapacity];
  ASSERT_TRUE(zeq::make_password_record(secret.size(), secret.data(), record, 1000));
  const int64_t id = zeq_auth_add_credential(r.db, ann, 3, record, static_cast<int32_t>(std::strlen(record)), "pw");
  ASSERT_GE(id, 0) << zeq_last_error_message(r.db);
  // The repeat is refused on purpose: it leaves an error message about this very record, which is
  // then searched for the secret along with the listings.
  EXPECT_EQ(zeq_auth_add_credential(r.db, ann, 3, record, static_cast<int32_t>(std::strlen(record)), "pw"), -10003);
  std::string texts = zeq_last_error_message(r.db);
  char box[65536];
  const int32_t n = zeq_dsl_query_ascii(r.db, "from _credentials", -1, box, sizeof box);
  // A negative answer is a code and not a length, so only a positive one may size the string.
  if (n > 0) texts += std::string(box, static_cast<size_t>(n));
  for (const std::string& row : credential_rows(r.db)) texts += row;
  EXPECT_EQ(texts.find(secret), std::string::npos);
  r.reopen();
  std::ifstream file(r.path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // In an empty string the search below would find nothing and pass without having looked at the
  // file.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(secret), std::string::npos);
}

}  // namespace
