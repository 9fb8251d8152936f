// A set of names compared with ASCII case folding, for the checks that a list
// does not name one thing twice (the labels of a show block). It holds the
// list's indices, not the names: the caller's name_at reads the name of an
// index from the list, so the list's block may move while the set lives.
//
// Threads: a set belongs to its parse. It owns its slots (accounted blocks);
// name_set_free releases them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zeq {

using NameAt = void (*)(const void* list, uint32_t index, const char** name, size_t* length);

struct FoldedNameSet {
  uint32_t* slots = nullptr;  // index + 1 per slot, 0 empty
  uint32_t capacity = 0;      // slots, a power of two
  uint32_t count = 0;
};

enum class NameSetAnswer : uint8_t { added, present, out_of_memory };

// Adds the index under its name (name_at must already answer it), or answers
// present when an equal name is in the set.
NameSetAnswer name_set_add(FoldedNameSet* set, uint32_t index, const char* name, size_t length, NameAt name_at,
                           const void* list);
// Whether an equal name is in the set.
bool name_set_contains(const FoldedNameSet* set, const char* name, size_t length, NameAt name_at, const void* list);
void name_set_free(FoldedNameSet* set);

// A set freed with its scope.
struct ScopedNameSet {
  FoldedNameSet set;
  ScopedNameSet() = default;
  ScopedNameSet(const ScopedNameSet&) = delete;
  ScopedNameSet& operator=(const ScopedNameSet&) = delete;
  ~ScopedNameSet() { name_set_free(&set); }
};

}  // namespace zeq
