// Runs a Python oracle script over input lines and answers its output lines.
// The script and the input go to the test's temporary directory, named by
// process so that tests running side by side never share them.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zeq::oracle {

inline std::vector<std::string> run_python(const std::string& name, const std::string& script,
                                           const std::vector<std::string>& input, const std::string& extra_arg = "") {
  const std::string dir = ::testing::TempDir();
  const std::string stem = dir + "/zeq_" + name + "_" + std::to_string(getpid());
  const std::string script_path = stem + ".py";
  const std::string input_path = stem + ".in";
  {
    std::ofstream out(script_path);
    out << script;
  }
  {
    std::ofstream out(input_path);
    for (const std::string& line : input) out << line << '\n';
  }
  std::string command = std::string(ZEQ_PYTHON) + " " + script_path + " " + input_path;
  if (!extra_arg.empty()) command += " " + extra_arg;
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return lines;
  std::string current;
  int ch = 0;
  while ((ch = std::fgetc(pipe)) != EOF) {
    if (ch == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(ch));
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << name;
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  return lines;
}

// The committed copy of the Unicode case-folding data.
inline std::string casefold_data_path() { return std::string(ZEQ_TEST_DATA_DIR) + "/../../tools/data/CaseFolding-17.0.0.txt"; }

// Python: folds a hex-encoded UTF-8 text by the simple folding (C and S) of
// the data file given as argv[2]; bytes that do not decode stand for the
// Latin-1 character of their value.
inline const char* kFoldScript = R"PY(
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
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace zeq::oracle
