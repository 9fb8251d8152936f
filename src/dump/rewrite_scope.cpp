#include "dump/rewrite_scope.h"

#include "handle/transactions.h"
#include "rows/row_write_core.h"
#include "storage/file_header.h"

namespace zeq {

void give_back_lease(DatabaseHandle& h) {
  const uint32_t owner = handle_lease_owner(h);
  Outcome<WriterLease> held = read_writer_lease(h.database.file);
  if (held.status.ok() && held.value.kind != 0 && held.value.owner == owner)
    (void)release_writer_lease(h.database.file, owner);
}

RewriteScope::~RewriteScope() {
  if (open_) abandon();
  if (writable_.hold != nullptr) release_writable(writable_);
}

Status RewriteScope::open() {
  writable_ = acquire_writable(&h_);
  if (!writable_.status.ok()) return writable_.status;
  Status status = acquire_writer_lease(h_.database.file, LeaseKind::rewrite, handle_lease_owner(h_), 0);
  if (!status.ok()) {
    release_write_gate(h_);
    return status;
  }
  status = open_row_scope(h_);
  if (status.ok() && catalog_unshare(h_.database.catalog) == nullptr) status = status_of(ErrorCode::out_of_memory);
  if (!status.ok()) {
    restore_pinned_catalog(h_);
    give_back_lease(h_);
    release_write_gate(h_);
    return status;
  }
  open_ = true;
  return status_ok();
}

void RewriteScope::abandon() {
  restore_pinned_catalog(h_);
  give_back_lease(h_);
  release_write_gate(h_);
  open_ = false;
}

int32_t RewriteScope::commit() {
  open_ = false;
  const int32_t committed = commit_handle(&h_);
  if (committed < 0) rollback_keeping_error(h_);
  give_back_lease(h_);
  release_write_gate(h_);
  return committed;
}

}  // namespace zeq
