// The page-cached row context that patches are evaluated in.
#include "core/memory.h"
#include "eval/page_cache.h"
#include "mutation/row_changes.h"
#include "storage/page_codec.h"

namespace zeq {

MutationEvalContext::MutationEvalContext(Database& database) : context_(mutation_row_context(database)) {
  context_.main_page = static_cast<uint8_t*>(mem_alloc(kPageBytes));
  if (context_.main_page != nullptr) init_page_slots(context_);
}

MutationEvalContext::~MutationEvalContext() {
  if (context_.main_page == nullptr) return;
  free_page_slots(context_);
  mem_free(context_.main_page);
}

}  // namespace zeq
