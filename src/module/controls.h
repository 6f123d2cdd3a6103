// Backend information, pool controls, cleanup and the at-exit hook.
#pragma once

#include <nanobind/nanobind.h>

namespace corvane {

nanobind::dict get_backend_info();
int64_t debug_batcher_outstanding();
void drain_buffer_pool();
void drain_handle_pool();
// Stops every ring and its completion thread, the batch flusher and the
// worker pool, and drops the batcher registry and the last-loop caches.
// Interpreter lock held on entry and exit; released while joining threads.
// The module keeps working afterwards: rings, workers and batchers are made
// again on demand, and files bound before move to the new machinery.
void cleanup();
// Registered with atexit at import: the same stop, then the Python gate
// closes so that no native thread touches the interpreter while it is
// finalised, and new work is refused.
void exit_hook();
// Test-only engine choice for new files: "io_uring", "thread_pool" or None.
void force_engine(nanobind::handle name);

}  // namespace corvane
