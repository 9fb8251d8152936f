/* The credential-text calls as a host reaches them through libzeq.so:
 * base64url both ways with its refusals, an agent's secret record holding
 * the SHA-256 of the secret (the FIPS 180 "abc" vector), the public-key text
 * and the invitation record, each read back where a reader exists, the
 * P-256 point check, and the makers' refusals of bad arguments and small
 * buffers. Returns 0 when every check holds; prints each one that fails. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "host_support.h"
#include "zeq.h"

static const char kId[] = "zeq-AAECAwQFBgcICQoLDA0ODw";
static const char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

/* The generator of P-256. */
static const uint8_t kGx[32] = {0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6,
                                0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb,
                                0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96};
static const uint8_t kGy[32] = {0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb,
                                0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31,
                                0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

static void base64url(void) {
  const uint8_t bytes[5] = {0xfb, 0xff, 0x00, 0x3e, 0x3f};
  char text[16];
  CHECK(zeq_base64url_encode(bytes, 5, text, sizeof text) == 7);
  CHECK(strcmp(text, "-_8APj8") == 0);
  CHECK(zeq_base64url_encode(bytes, 5, text, 7) == -10009); /* no room for the NUL */
  CHECK(text[0] == '\0');
  uint8_t back[8] = {0};
  CHECK(zeq_base64url_decode("-_8APj8", 7, back, sizeof back) == 5);
  CHECK(memcmp(back, bytes, 5) == 0);
  CHECK(zeq_base64url_decode("-_8APj8", 7, back, 4) == -10001); /* more than fits */
  CHECK(zeq_base64url_decode("-_8APj8=", 8, back, sizeof back) == -10001);
  CHECK(zeq_base64url_decode("+/8APj8", 7, back, sizeof back) == -10001);
  CHECK(zeq_base64url_decode("-_8APj9", 7, back, sizeof back) == -10001); /* bits left over */
  CHECK(zeq_base64url_decode("-_8AP", 5, back, sizeof back) == -10001);   /* 4k + 1 characters */
}

static void agent_records(void) {
  char text[256];
  const int32_t n = zeq_agent_secret_record(kId, 1, "abc", 3, text, sizeof text);
  char expected[256];
  snprintf(expected, sizeof expected, "zeq-client$id=%s$scope=zeq.read zeq.write$secret=sha256:%s", kId, kAbcDigest);
  CHECK(n == (int32_t)strlen(expected));
  CHECK(strcmp(text, expected) == 0);
  ZeqAgentKey key;
  CHECK(zeq_agent_key_parse(text, (uint32_t)n, &key) == 1);
  CHECK(strcmp(key.client_id, kId) == 0);
  CHECK(key.may_write == 1 && key.has_secret == 1 && key.key_length == 0);

  CHECK(zeq_agent_secret_record(kId, 1, "abc", 3, text, (uint32_t)n) == -10009);
  CHECK(text[0] == '\0');
  CHECK(zeq_agent_secret_record("zeq-a$scope=x", 0, "abc", 3, text, sizeof text) == -10001);
  CHECK(zeq_agent_secret_record(kId, 0, NULL, 3, text, sizeof text) == -10001);

  uint8_t point[65];
  point[0] = 4;
  memcpy(point + 1, kGx, 32);
  memcpy(point + 33, kGy, 32);
  const int32_t m = zeq_agent_key_text(kId, 0, point, 65, text, sizeof text);
  CHECK(m > 0);
  char encoded[96];
  CHECK(zeq_base64url_encode(point, 65, encoded, sizeof encoded) == 87);
  snprintf(expected, sizeof expected, "zeq-client$id=%s$scope=zeq.read$key=%s", kId, encoded);
  CHECK(strcmp(text, expected) == 0);
  CHECK(zeq_agent_key_parse(text, (uint32_t)m, &key) == 1);
  CHECK(key.may_write == 0 && key.has_secret == 0 && key.key_length == 65);
  CHECK(zeq_agent_key_text(kId, 0, kGx, 32, text, sizeof text) > 0);
  CHECK(zeq_agent_key_parse(text, (uint32_t)strlen(text), &key) == 1 && key.key_length == 32);
  CHECK(zeq_agent_key_text(kId, 0, kGx, 33, text, sizeof text) == -10001);
  point[0] = 2; /* a compressed point's tag */
  CHECK(zeq_agent_key_text(kId, 0, point, 65, text, sizeof text) == -10001);
  CHECK(zeq_agent_key_text(kId, 0, kGx, 32, text, 40) == -10009);

  const char other[] = "zeq-invite$until=1$secret=sha256:00";
  CHECK(zeq_agent_key_parse(other, sizeof other - 1, &key) == 0);
  CHECK(key.client_id[0] == '\0');
}

static void invitations_and_passkeys(void) {
  char text[128];
  const int32_t n = zeq_invite_record(1700000000, "abc", 3, text, sizeof text);
  char expected[128];
  snprintf(expected, sizeof expected, "zeq-invite$until=1700000000$secret=sha256:%s", kAbcDigest);
  CHECK(n == (int32_t)strlen(expected));
  CHECK(strcmp(text, expected) == 0);
  CHECK(zeq_invite_record(1, "abc", 0, text, sizeof text) == -10001);

  const char passkey[] = "zeq-passkey$key=AQID$count=41$alg=-8$id=BAUG";
  int32_t algorithm = 0;
  uint64_t count = 0;
  CHECK(zeq_passkey_parse(passkey, sizeof passkey - 1, &algorithm, &count) == 1);
  CHECK(algorithm == -8 && count == 41);
  CHECK(zeq_passkey_parse(passkey, sizeof passkey - 1, NULL, NULL) == 1);
  const char no_key[] = "zeq-passkey$alg=-7$id=BAUG";
  CHECK(zeq_passkey_parse(no_key, sizeof no_key - 1, &algorithm, &count) == 0);
  CHECK(algorithm == 0 && count == 0);
}

static void curve_points(void) {
  CHECK(zeq_p256_point_on_curve(kGx, kGy) == 1);
  uint8_t y[32];
  memcpy(y, kGy, 32);
  y[31] ^= 1;
  CHECK(zeq_p256_point_on_curve(kGx, y) == 0);
  const uint8_t zero[32] = {0};
  CHECK(zeq_p256_point_on_curve(zero, zero) == 0);
  /* A coordinate at the field prime is out of range. */
  const uint8_t p[32] = {0xff, 0xff, 0xff, 0xff, 0,    0,    0,    1,    0,    0,    0,    0,    0,    0,    0,   0, 0,
                         0,    0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  CHECK(zeq_p256_point_on_curve(p, kGy) == 0);
  CHECK(zeq_p256_point_on_curve(NULL, kGy) == 0);
}

int main(void) {
  base64url();
  agent_records();
  invitations_and_passkeys();
  curve_points();
  return host_exit_status();
}
