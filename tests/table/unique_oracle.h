// The reference of normalised values for the uniqueness tests: Python folds
// texts by the simple case folding of the committed Unicode data (invalid
// UTF-8 bytes standing for the Latin-1 character of their value) and
// normalises numbers with its decimal module (every zero alike).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zeq::uoracle {

inline const char* kScript = R"PY(
import sys
from decimal import Decimal
fold = {}
for line in open(sys.argv[2], encoding='utf-8'):
    line = line.split('#')[0].strip()
    if not line:
        continue
    code, status, mapping = [x.strip() for x in line.split(';')[:3]]
    if status in ('C', 'S'):
        fold[int(code, 16)] = int(mapping, 16)
def chars(b):
    i = 0
    while i < len(b):
        c = b[i]
        n = 2 if 0xC0 <= c < 0xE0 else 3 if 0xE0 <= c < 0xF0 else 4 if 0xF0 <= c < 0xF8 else 1
        tail = b[i+1:i+n]
        if n > 1 and len(tail) == n - 1 and all(0x80 <= x < 0xC0 for x in tail):
            cp = c & (0x7F >> n)
            for x in tail:
                cp = (cp << 6) | (x & 0x3F)
            yield cp; i += n
        else:
            yield c; i += 1
for line in open(sys.argv[1]):
    parts = line.split()
    kind, arg = parts[0], parts[1] if len(parts) > 1 else ''
    if kind == 't':
        print(''.join(chr(fold.get(cp, cp)) for cp in chars(bytes.fromhex(arg))).encode('utf-8', 'surrogatepass').hex())
    else:
        d = Decimal(arg)
        print('zero' if d == 0 else str(d.normalize()))
)PY";

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One output line per input line ("t <hex>" or "n <decimal text>").
inline std::vector<std::string> run(const std::vector<std::string>& input) {
  const std::string dir = ::testing::TempDir();
  const std::string script = dir + "/zeq_unique_oracle.py";
  const std::string in = dir + "/zeq_unique_oracle.in";
  std::ofstream(script) << kScript;
  {
    std::ofstream out(in);
    for (const std::string& line : input) out << line << '\n';
  }
  const std::string data = std::string(ZEQ_TEST_DATA_DIR) + "/../../tools/data/CaseFolding-17.0.0.txt";
  const std::string command = std::string(ZEQ_PYTHON) + " " + script + " " + in + " " + data;
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(lines.size(), input.size());
  return lines;
}

}  // namespace zeq::uoracle
