// The AES encryption rounds for processors without AES instructions, in
// constant time: the state of eight blocks is held as eight 128-bit planes
// (bit j of every byte in plane j), and SubBytes is computed as the inverse in
// GF(2^8) by a fixed sequence of AND and XOR on the planes, so no branch and
// no memory address ever depends on a key or data byte.
//
// The round keys are the FIPS 197 byte sequence (11 or 15 keys of 16 bytes,
// `rounds` 10 or 14). Stateless; any thread. The planes and round-key copies
// live on the stack and are wiped before return.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

// SubWord of the key expansion: the S-box applied to each byte of four.
void aes_sub_bytes_ct(uint8_t* bytes4);

// `count` independent blocks (ECB); in and out may be the same buffer.
void aes_encrypt_blocks_bitsliced(const uint8_t* round_keys, int rounds, size_t count, const uint8_t* in, uint8_t* out);

// Counter mode: the last four bytes of `counter` step as a big-endian number
// modulo 2^32 and it is left past the blocks used. In place is allowed.
void aes_ctr_xor_bitsliced(const uint8_t* round_keys, int rounds, uint8_t* counter, size_t length, const uint8_t* in,
                           uint8_t* out);

}  // namespace zeq
