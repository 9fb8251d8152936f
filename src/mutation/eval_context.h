// The row contexts that patches are evaluated in: over the database's live
// catalog and row-map cache, with or without a page cache of their own.
//
// Threads: the caller's, holding the handle's write token.
#pragma once

#include "eval/eval_records.h"

namespace zeq {

struct Database;

// A row context over the database's live catalog and row-map cache, for
// evaluating patches (without a page cache).
RowContext mutation_row_context(Database& database);

// The same with its own page cache, so that expressions may read other rows
// (links, joined tables); ok() false when its buffer was refused.
class MutationEvalContext {
 public:
  explicit MutationEvalContext(Database& database);
  ~MutationEvalContext();
  MutationEvalContext(const MutationEvalContext&) = delete;
  MutationEvalContext& operator=(const MutationEvalContext&) = delete;
  bool ok() const { return context_.main_page != nullptr; }
  RowContext& get() { return context_; }

 private:
  RowContext context_;
};

}  // namespace zeq
