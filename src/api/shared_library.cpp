// Anchor of libzeq.so: the exported functions come from the engine archive,
// linked whole; only those marked ZEQ_API are visible to hosts.
#include "zeq.h"
