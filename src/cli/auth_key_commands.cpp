// The auth commands for agent keys and passkeys: adding an agent's key (a
// random secret shown once, or the agent's public key), listing, revoking
// and restoring keys, listing and changing passkeys, and inviting a device.
//
// Secrets live only in this command's memory and in its one line of output;
// the registry keeps the secret's digest. Every buffer that held a secret is
// wiped before the command returns.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/auth_shared.h"
#include "cli/command_helpers.h"
#include "cli/jwk_key.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/wipe.h"

namespace zeq {
namespace {

// The method number a credential is stored under. This one is the starting value in
// cmd_auth_key_add, where read_jwk_public_key is given the chance to replace it.
constexpr uint32_t kMethodApiKey = 0;
constexpr uint32_t kMethodInvite = 6;

// 16 bytes are 128 bits, so 22 base64url characters of 6 bits; 32 bytes are 256 bits, so 43. The
// text capacities below follow from these counts and must change with them.
constexpr size_t kIdBytes = 16;
constexpr size_t kSecretBytes = 32;
constexpr size_t kIdTextCapacity = 4 + 22 + 1;  // "zeq-", 16 bytes of base64url, NUL
constexpr size_t kSecretTextCapacity = 43 + 1;  // 32 bytes of base64url, NUL
constexpr size_t kStoredTextCapacity = 256;

// Leaves the registry as it was after a failure already reported.
int abandon(ZeqDb* db) {
  // A failed rollback is noted and the registry is closed all the same, so a command can end with
  // "return abandon(db)" and must not touch db afterwards.
  const int32_t rolled = zeq_rollback(db);
  if (rolled < 0) note_failure(db, rolled);
  zeq_close(db);
  return 1;
}

// Unpadded base64url of fresh random bytes; false when the system gave none.
bool random_text(size_t count, char* out, size_t capacity) {
  uint8_t bytes[kSecretBytes];
  // The size test comes first, so a count above 32 gives false before anything is written past the
  // buffer.
  const bool drawn = count <= sizeof bytes && platform::random_bytes(bytes, count);
  const bool ok = drawn && zeq_base64url_encode(bytes, count, out, capacity) > 0;
  // Runs after a failure too: the raw bytes are the secret in another form and must not stay on
  // the stack.
  platform::wipe_secret(bytes, sizeof bytes);
  return ok;
}

struct UserName {
  int64_t id;
  std::string name;
};

struct Credential {
  uint64_t id;
  int64_t user_id;
  std::string method;
  std::string material;
  std::string label;
  bool disabled;
};

// Listing callback. The cast cannot check that out is a vector of UserName, so it must match what
// list_registry passes. Returning 1 asks for the next row.
int32_t collect_user(void* out, const ZeqAuthUserRow* row) {
  static_cast<std::vector<UserName>*>(out)->push_back({static_cast<int64_t>(row->id), row->name});
  return 1;
}

// Copies the row, so the commands can close the registry and still print. The material is taken by
// its length, not up to a NUL, and a null label becomes empty because a std::string cannot be
// built from null.
int32_t collect_credential(void* out, const ZeqAuthCredentialRow* row) {
  static_cast<std::vector<Credential>*>(out)->push_back(
      {row->id, row->user_id, row->method,
       std::string(reinterpret_cast<const char*>(row->material), row->material_length),
       row->label != nullptr ? row->label : "", row->disabled != 0});
  return 1;
}

// The result points into the vector's own string, so it holds only while users is unchanged. A
// credential whose user is not listed gets "?".
const char* owner_name(const std::vector<UserName>& users, int64_t id) {
  for (const UserName& u : users) {
    if (u.id == id) return u.name.c_str();
  }
  return "?";
}

// The users and the credentials, or the listing's failure code.
int32_t list_registry(ZeqDb* db, std::vector<UserName>* users, std::vector<Credential>* credentials) {
  // Commands that print no owner pass null and skip this query. On failure the registry is still
  // open, and ending that is left to the caller.
  if (users != nullptr) {
    const int32_t listed = zeq_auth_users(db, collect_user, users);
    if (listed < 0) return listed;
  }
  return zeq_auth_credentials(db, collect_credential, credentials);
}

// Doubles as the filter for agent keys: the listing mixes credentials of several methods, and
// callers pass over those whose material gives no key.
bool parse_key(const Credential& c, ZeqAgentKey* key) {
  return zeq_agent_key_parse(c.material.data(), static_cast<uint32_t>(c.material.size()), key) == 1;
}

// The host of an http or https URL's authority, between any user part and
// any port; false for a malformed authority.
bool url_host(const char* authority_start, std::string* host) {
  const char* end = authority_start;
  while (*end != '\0' && *end != '/') ++end;
  // A copy, cut down in steps: "me@host:8443/x" becomes "me@host:8443", then "host:8443", then
  // "host".
  std::string authority(authority_start, end);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  size_t port_at = std::string::npos;
  // An IPv6 address has colons of its own, so a port may start only right after the bracket. In
  // "[::1]:8080" the bracket is at 4 and the colon at 5; the brackets stay in the result.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port_at = close + 1;
    }
  } else {
    port_at = authority.find(':');
  }
  if (port_at != std::string::npos) {
    const std::string port = authority.substr(port_at + 1);
    // At most five digits keep value at 99999 or below, so it cannot overflow before the range
    // test. A colon with nothing after it is refused.
    if (port.empty() || port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    authority.erase(port_at);
  }
  if (authority.empty()) return false;
  *host = authority;
  return true;
}

// Passkeys need https, or plain http on this machine. The link is the URL
// followed by "/passkey?invite=", so a query or fragment has no place in it.
bool invitation_url_ok(const char* url) {
  if (url == nullptr || std::strlen(url) < 8) return false;
  for (const char* c = url; *c != '\0'; ++c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    const unsigned char b = static_cast<unsigned char>(*c);
    if (b <= 0x20 || b == 0x7F || b == '?' || b == '#') return false;
  }
  std::string host;
  if (std::strncmp(url, "https://", 8) == 0) return url_host(url + 8, &host);
  if (std::strncmp(url, "http://", 7) == 0 && url_host(url + 7, &host)) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  }
  return false;
}

}  // namespace

int cmd_auth_key_add(const char* workspace, const char* user, const char* label, bool write,
                     const char* public_key_file) {
  uint8_t key[kJwkKeyCapacity] = {};
  uint32_t key_length = 0;
  uint32_t method = kMethodApiKey;
  // The key file is read before the registry is opened, so a bad file leaves nothing to roll back.
  if (public_key_file != nullptr) {
    char message[1200];
    if (!read_jwk_public_key(public_key_file, key, &key_length, &method, message, sizeof message)) {
      std::fprintf(stderr, "zeq auth: %s\n", message);
      return 1;
    }
  }
  ZeqDb* db = open_registry(workspace, true);
  if (db == nullptr) return 1;
  const int64_t user_id = auth_find_named(db, 0, user);
  if (user_id < 0) return abandon(db);

  // random_text writes behind the prefix: offset 4 leaves 23 bytes, just enough for 22 characters
  // and the NUL.
  char client_id[kIdTextCapacity] = "zeq-";
  char secret[kSecretTextCapacity] = {};
  char stored[kStoredTextCapacity] = {};
  bool made = random_text(kIdBytes, client_id + 4, sizeof client_id - 4);
  // Without a key file the record is made from a fresh secret; with one it carries the public key
  // and secret stays empty. The && chain keeps a record from being built on a secret that was not
  // drawn.
  if (made && public_key_file == nullptr) {
    made = random_text(kSecretBytes, secret, sizeof secret) &&
           zeq_agent_secret_record(client_id, write, secret, static_cast<uint32_t>(std::strlen(secret)), stored,
                                   sizeof stored) > 0;
  } else if (made) {
    made = zeq_agent_key_text(client_id, write, key, key_length, stored, sizeof stored) > 0;
  }
  if (!made) {
    platform::wipe_secret(secret, sizeof secret);
    std::fputs("zeq auth: the system gave no randomness for the key: nothing changed\n", stderr);
    return abandon(db);
  }
  const int64_t added = zeq_auth_add_credential(db, user_id, method, stored, static_cast<int32_t>(std::strlen(stored)),
                                                label != nullptr ? label : "agent");
  if (added < 0) {
    // A plain array has no destructor to wipe it, so each exit after the secret is drawn has to do
    // it. With a key file this just overwrites zeros.
    platform::wipe_secret(secret, sizeof secret);
    return auth_report(db, added, "the key was not added");
  }
  const int32_t committed = zeq_commit(db);
  if (committed < 0) {
    platform::wipe_secret(secret, sizeof secret);
    // The commit's own code is noted here, since auth_report is handed a plain -1.
    note_failure(db, committed);
    return auth_report(db, -1, "the key could not be saved");
  }
  zeq_close(db);
  // Printed after the commit, so that nobody is handed an id or a secret for a key that was not
  // saved.
  std::printf("a key for %s, %s:\n  client_id:     %s\n", user, write ? "reads and changes" : "reads only", client_id);
  if (public_key_file != nullptr) {
    // An Ed25519 public key is 32 bytes long and a P-256 key is longer, so the length names the
    // algorithm.
    std::printf(
        "  the agent signs its JWT assertions (%s) with its private key: client_assertion_type "
        "urn:ietf:params:oauth:client-assertion-type:jwt-bearer\n",
        key_length == 32 ? "EdDSA" : "ES256");
  } else {
    std::printf("  client_secret: %s\n  (shown this once: put it in the agent's secret store; only its hash is kept)\n",
                secret);
    std::fflush(stdout);
  }
  platform::wipe_secret(secret, sizeof secret);
  return 0;
}

int cmd_auth_keys(const char* workspace, const char* user) {
  ZeqDb* db = open_registry(workspace, false);
  if (db == nullptr) return 1;
  std::vector<UserName> users;
  std::vector<Credential> credentials;
  const int32_t listed = list_registry(db, &users, &credentials);
  if (listed < 0) return auth_report(db, listed, "the keys cannot be read");
  zeq_close(db);
  int shown = 0;
  for (const Credential& c : credentials) {
    ZeqAgentKey key;
    if (!parse_key(c, &key)) continue;
    const char* owner = owner_name(users, c.user_id);
    // A user the registry does not know is no error here: no owner matches, and the closing line
    // says there is no key.
    if (user != nullptr && std::strcmp(owner, user) != 0) continue;
    const char* kind = key.has_secret != 0 ? "secret" : key.key_length == 32 ? "Ed25519" : "ES256";
    std::printf("  %-28s %-12s %-8s %-18s %s%s\n", key.client_id, owner, kind,
                key.may_write != 0 ? "zeq.read zeq.write" : "zeq.read", c.label.c_str(), c.disabled ? "  REVOKED" : "");
    ++shown;
  }
  if (shown == 0) std::printf("no agent has a key%s%s\n", user != nullptr ? " of " : "", user != nullptr ? user : "");
  return 0;
}

// Revoking sets the credential's disabled flag and restoring clears it. The record itself stays,
// so a restored key works with the same client_id and secret.
int cmd_auth_key_state(const char* workspace, const char* client_id, bool revoke) {
  ZeqDb* db = open_registry(workspace, true);
  if (db == nullptr) return 1;
  std::vector<Credential> credentials;
  const int32_t listed = list_registry(db, nullptr, &credentials);
  if (listed < 0) return auth_report(db, listed, "the keys cannot be read");
  // Points into credentials, which must not change while found is in use.
  const Credential* found = nullptr;
  for (const Credential& c : credentials) {
    ZeqAgentKey key;
    if (parse_key(c, &key) && std::strcmp(key.client_id, client_id) == 0) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    std::fprintf(stderr, "zeq auth: there is no key %s (zeq auth keys lists them)\n", client_id);
    return abandon(db);
  }
  const int32_t changed = zeq_auth_set_credential_disabled(db, static_cast<int64_t>(found->id), revoke ? 1 : 0);
  if (changed < 0) return auth_report(db, changed, "not done");
  const std::string summary =
      revoke ? "the key " + std::string(client_id) +
                   " is revoked: it signs in no more, and its tokens are refused from the next request"
             : "the key " + std::string(client_id) + " signs in again";
  return auth_commit_and_print(db, summary.c_str());
}

int cmd_auth_passkeys(const char* workspace, const char* user) {
  ZeqDb* db = open_registry(workspace, false);
  if (db == nullptr) return 1;
  std::vector<UserName> users;
  std::vector<Credential> credentials;
  const int32_t listed = list_registry(db, &users, &credentials);
  if (listed < 0) return auth_report(db, listed, "the passkeys cannot be read");
  zeq_close(db);
  int shown = 0;
  for (const Credential& c : credentials) {
    const bool passkey = c.method == "passkey";
    if (!passkey && c.method != "invite") continue;
    const char* owner = owner_name(users, c.user_id);
    if (user != nullptr && std::strcmp(owner, user) != 0) continue;
    if (passkey) {
      int32_t algorithm = 0;
      uint64_t count = 0;
      // Stays when the material cannot be parsed: the passkey is still listed, with a count of 0,
      // so that it can be found and revoked by its label.
      const char* word = "?";
      if (zeq_passkey_parse(c.material.data(), static_cast<uint32_t>(c.material.size()), &algorithm, &count) == 1) {
        // COSE algorithm numbers: -7 is ES256 and -8 is EdDSA. What remains is shown as RS256,
        // which is -257 there.
        word = algorithm == -7 ? "ES256" : algorithm == -8 ? "EdDSA" : "RS256";
      }
      std::printf("  %-12s %-22s %-7s signatures %llu%s\n", owner, c.label.c_str(), word,
                  static_cast<unsigned long long>(count), c.disabled ? "  REVOKED" : "");
    } else {
      std::printf("  %-12s %-22s an invitation, not used yet\n", owner, c.label.c_str());
    }
    ++shown;
  }
  if (shown == 0) std::printf("no passkey%s%s\n", user != nullptr ? " of " : "", user != nullptr ? user : "");
  return 0;
}

// Finds the passkey by owner and label, then deletes it or switches its disabled flag. A word
// other than "delete" and "revoke" restores, so the caller must have checked action; device must
// not be null.
int cmd_auth_passkey_change(const char* workspace, const char* action, const char* user, const char* device) {
  ZeqDb* db = open_registry(workspace, true);
  if (db == nullptr) return 1;
  const int64_t user_id = auth_find_named(db, 0, user);
  if (user_id < 0) return abandon(db);
  std::vector<Credential> credentials;
  const int32_t listed = list_registry(db, nullptr, &credentials);
  if (listed < 0) return auth_report(db, listed, "the passkeys cannot be read");
  const Credential* found = nullptr;
  for (const Credential& c : credentials) {
    // The label must match exactly, and of two passkeys with the same label the first one listed
    // is taken. The method test keeps out an invitation or password labelled alike.
    if (c.user_id == user_id && c.method == "passkey" && c.label == device) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    std::fprintf(stderr, "zeq auth: %s has no passkey named \"%s\" (zeq auth passkeys lists them)\n", user, device);
    return abandon(db);
  }
  const bool remove = std::strcmp(action, "delete") == 0;
  const bool revoke = std::strcmp(action, "revoke") == 0;
  const int64_t id = static_cast<int64_t>(found->id);
  const int32_t changed = remove ? zeq_auth_delete_credential(db, id)
                                 : zeq_auth_set_credential_disabled(db, id, revoke ? 1 : 0);
  if (changed < 0) return auth_report(db, changed, "not done");
  const std::string summary = std::string(user) + "'s passkey \"" + device + "\" is " +
                              (remove   ? "deleted"
                               : revoke ? "revoked: it signs in no more"
                                        : "in force again");
  return auth_commit_and_print(db, summary.c_str());
}

int cmd_auth_passkey_invite(const char* workspace, const char* user, const char* url, long long hours) {
  // Checked before the registry is opened, so a refusal has nothing to undo. A null url is refused
  // here as well.
  if (!invitation_url_ok(url)) {
    return auth_usage(
        "a passkey invitation needs the server's URL (--url https://zeq.example.org): passkeys work over https, "
        "or over plain http on localhost only");
  }
  ZeqDb* db = open_registry(workspace, true);
  if (db == nullptr) return 1;
  const int64_t user_id = auth_find_named(db, 0, user);
  if (user_id < 0) return abandon(db);

  char secret[kSecretTextCapacity] = {};
  char record[kStoredTextCapacity] = {};
  // Seconds of wall time: 24 hours add 86400. This moment goes into the record; the hours in the
  // label are there for people to read.
  const int64_t expires = platform::wall_seconds() + hours * 3600;
  const bool made = random_text(kSecretBytes, secret, sizeof secret) &&
                    zeq_invite_record(expires, secret, static_cast<uint32_t>(std::strlen(secret)), record,
                                      sizeof record) > 0;
  if (!made) {
    platform::wipe_secret(secret, sizeof secret);
    std::fputs("zeq auth: the system gave no randomness: nothing changed\n", stderr);
    return abandon(db);
  }
  // Room for the longest case: 12 characters, up to 20 for the number, 3 more and the NUL make 36.
  char label[48];
  std::snprintf(label, sizeof label, "invitation (%lld h)", hours);
  const int64_t added = zeq_auth_add_credential(db, user_id, kMethodInvite, record,
                                                static_cast<int32_t>(std::strlen(record)), label);
  if (added < 0) {
    platform::wipe_secret(secret, sizeof secret);
    return auth_report(db, added, "the invitation was not made");
  }
  // The link is printed only once this has succeeded, as without the saved record it would admit
  // nobody.
  const int32_t committed = zeq_commit(db);
  if (committed < 0) {
    platform::wipe_secret(secret, sizeof secret);
    note_failure(db, committed);
    return auth_report(db, -1, "the invitation could not be saved");
  }
  zeq_close(db);
  size_t base = std::strlen(url);
  while (base > 0 && url[base - 1] == '/') --base;
  std::printf(
      "give %s this link (once, within %lld hours) to add a passkey on their device:\n  %.*s/passkey?invite=%s\n", user,
      hours, static_cast<int>(base), url, secret);
  std::fflush(stdout);
  platform::wipe_secret(secret, sizeof secret);
  return 0;
}

}  // namespace zeq
