// Puts the watches into the handle layer's seams (handle/watch_hooks.h):
// the registry's load, the evaluation at commit and the rollback's reload.
// Called before a handle opens; idempotent and safe from any thread.
#pragma once

namespace zeq {

void install_watches();

}  // namespace zeq
