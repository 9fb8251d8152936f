// The fixed word lists of the language tools: the completion vocabulary (the
// words an editor is offered, with their kind, description and insert text)
// and the grammar terminals (every word that the grammar holds as a keyword
// or as part of one). Constant data behind pure lookups; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeq {

enum class CompletionKind : uint32_t { keyword = 0, function = 1, name = 3 };

struct CompletionWord {
  const char* word;
  const char* detail;       // null: none
  uint32_t kind;            // CompletionKind: keyword or function
  const char* insert_text;  // null: the word itself
};

constexpr size_t kCompletionWordCount = 186;
// The keywords and other words first, then the built-ins and the aggregates.
extern const std::array<CompletionWord, kCompletionWordCount> kCompletionWords;
// The entry whose word has these bytes exactly, or null.
const CompletionWord* find_completion_word(const char* text, size_t length);

constexpr size_t kGrammarTerminalCount = 213;
extern const char* const kGrammarTerminals[kGrammarTerminalCount];  // sorted by bytes
bool is_grammar_terminal(const char* text, size_t length);

}  // namespace zeq
