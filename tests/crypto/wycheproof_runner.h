// Runs the Wycheproof vector files kept in tests/crypto/wycheproof/: reads a
// file with the engine's JSON reader, walks its test groups and tests, and
// holds each outcome against the file's "result". A "valid" test must be
// accepted and an "invalid" one refused; an "acceptable" one must have the
// outcome that the caller's table gives for its flags (refused when any of
// them is refused), so that every such case is decided on purpose rather
// than let through either way.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "crypto/test_bytes.h"

namespace zeq::testing {

enum class Verdict { accepted, refused, unsupported };

inline const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::accepted: return "accepted";
    case Verdict::refused: return "refused";
    case Verdict::unsupported: return "unsupported";
  }
  return "?";
}

// One test of a file with the group it belongs to.
struct VectorCase {
  JsonValue group;
  JsonValue test;
  int64_t id = 0;
  std::string result;
  std::vector<std::string> flags;
  std::string comment;
};

inline std::string json_text(const JsonValue& value) {
  if (value.kind != JsonKind::string) return {};
  std::string out(value.len, '\0');
  const int64_t n = json_string_value(value, out.data(), out.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

inline JsonValue member(const JsonValue& object, std::string_view name) {
  JsonValue out;
  json_object_get(object, name, out);
  return out;
}

inline std::string text_of(const JsonValue& object, std::string_view name) { return json_text(member(object, name)); }

inline Bytes hex_of(const JsonValue& object, std::string_view name) { return from_hex(text_of(object, name)); }

inline int64_t int_of(const JsonValue& object, std::string_view name) {
  int64_t v = -1;
  json_int_value(member(object, name), v);
  return v;
}

inline std::string read_vector_file(const std::string& name) {
  const std::string path = std::string(ZEQ_TEST_DATA_DIR) + "/../crypto/wycheproof/" + name;
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// What a test does with one case: accepted, refused, or unsupported when the
// case's parameters (a key or nonce size) lie outside what the primitive
// offers at all.
using CaseBody = std::function<Verdict(const VectorCase&)>;

struct RunSummary {
  int checked = 0;
  int unsupported = 0;
};

// `acceptable` maps a flag to the outcome our code gives an "acceptable" case
// carrying it.
inline RunSummary run_vector_file(const std::string& name, const std::map<std::string, Verdict>& acceptable,
                                  const CaseBody& body) {
  RunSummary summary;
  const std::string text = read_vector_file(name);
  JsonValue doc;
  if (!json_parse_document(text.size(), text.data(), doc) || doc.kind != JsonKind::object) {
    ADD_FAILURE() << name << ": missing or not well-formed JSON";
    return summary;
  }
  JsonIterator groups;
  json_iterate(member(doc, "testGroups"), groups);
  JsonValue group;
  while (json_next_element(groups, group)) {
    JsonIterator tests;
    json_iterate(member(group, "tests"), tests);
    VectorCase c;
    c.group = group;
    while (json_next_element(tests, c.test)) {
      c.id = int_of(c.test, "tcId");
      c.result = text_of(c.test, "result");
      c.comment = text_of(c.test, "comment");
      c.flags.clear();
      JsonIterator flags;
      json_iterate(member(c.test, "flags"), flags);
      JsonValue flag;
      while (json_next_element(flags, flag)) c.flags.push_back(json_text(flag));
      std::string flag_list;
      for (const std::string& f : c.flags) flag_list += (flag_list.empty() ? "" : ",") + f;
      const Verdict got = body(c);
      if (got == Verdict::unsupported) {
        ++summary.unsupported;
        continue;
      }
      ++summary.checked;
      Verdict want;
      if (c.result == "valid") {
        want = Verdict::accepted;
      } else if (c.result == "invalid") {
        want = Verdict::refused;
      } else {
        want = Verdict::unsupported;
        for (const std::string& f : c.flags) {
          auto it = acceptable.find(f);
          if (it != acceptable.end() && want != Verdict::refused) want = it->second;
        }
        if (want == Verdict::unsupported) {
          ADD_FAILURE() << name << " tcId " << c.id << ": acceptable case with no decided outcome for its flags ["
                        << flag_list << "]";
          continue;
        }
      }
      EXPECT_EQ(verdict_name(got), std::string(verdict_name(want)))
          << name << " tcId " << c.id << " (" << c.result << ", " << c.comment << ", flags [" << flag_list << "])";
    }
  }
  EXPECT_GT(summary.checked, 0) << name << ": no case was run";
  return summary;
}

}  // namespace zeq::testing
