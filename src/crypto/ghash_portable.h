// GHASH (NIST SP 800-38D) for processors without a carry-less multiply
// instruction, in constant time: the field products are built from ordinary
// integer multiplies of operands whose set bits are spread four places apart,
// so that the carries of each multiply fall into the empty places and are
// masked away. No table, no branch on the hash key or the data.
//
// Stateless; any thread. The working copies of H are wiped before return.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

// GHASH_H(aad || pad || ct || pad || len(aad) || len(ct)) into out[16], H
// being the 16 bytes at h.
void ghash_portable(const uint8_t* h, size_t aad_length, const uint8_t* aad, size_t ct_length, const uint8_t* ct,
                    uint8_t* out);

}  // namespace zeq
