// Python oracles of the table tests: the Unicode folding script over its
// committed data and hex of bytes; support/python.h runs them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python.h"
#include "support/values.h"

namespace zeq::oracle {

using testing::run_python;

// The committed copy of the Unicode case-folding data.
inline std::string casefold_data_path() {
  return std::string(ZEQ_TEST_DATA_DIR) + "/../../tools/data/CaseFolding-17.0.0.txt";
}

// Python: `fold`, the simple folding (C and S) of the data file given as
// argv[2], and `decode`, the code points of UTF-8 bytes, where a byte that
// does not decode stands for the Latin-1 character of its value.
inline const std::string kFoldingPython = R"PY(
import sys
fold = {}
for line in open(sys.argv[2], encoding='utf-8'):
    line = line.split('#')[0].strip()
    if not line:
        continue
    code, status, mapping = [x.strip() for x in line.split(';')[:3]]
    if status in ('C', 'S'):
        fold[int(code, 16)] = int(mapping, 16)
def decode(b):
    out, i = [], 0
    while i < len(b):
        c = b[i]
        n = 1 if c < 0x80 else 2 if 0xC0 <= c < 0xE0 else 3 if 0xE0 <= c < 0xF0 else 4 if 0xF0 <= c < 0xF8 else 0
        if n > 1 and i + n <= len(b) and all(0x80 <= x < 0xC0 for x in b[i+1:i+n]):
            cp = c & (0x7F >> n)
            for x in b[i+1:i+n]:
                cp = (cp << 6) | (x & 0x3F)
            out.append(cp); i += n
        else:
            out.append(c); i += 1
    return out
)PY";

// Python: folds a hex-encoded UTF-8 text by the simple folding.
inline const std::string kFoldScript = kFoldingPython + R"PY(
def enc(cp):
    if cp < 0x80: return bytes([cp])
    if cp < 0x800: return bytes([0xC0 | cp >> 6, 0x80 | cp & 0x3F])
    if cp < 0x10000: return bytes([0xE0 | cp >> 12, 0x80 | cp >> 6 & 0x3F, 0x80 | cp & 0x3F])
    return bytes([0xF0 | cp >> 18, 0x80 | cp >> 12 & 0x3F, 0x80 | cp >> 6 & 0x3F, 0x80 | cp & 0x3F])
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    print(b''.join(enc(fold.get(cp, cp)) for cp in decode(b)).hex())
)PY";

inline std::string to_hex(const uint8_t* bytes, size_t n) {
  return testing::hex({reinterpret_cast<const char*>(bytes), n});
}

inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace zeq::oracle
