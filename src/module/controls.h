// Backend information, pool controls, cleanup and the at-exit hook.
#pragma once

#include <nanobind/nanobind.h>

namespace corvane {

nanobind::dict get_backend_info();
int64_t debug_batcher_outstanding();
void drain_buffer_pool();
// Stops the worker pool and drops the port registry's references and the
// last-loop caches. Interpreter lock held on entry and exit; released while
// joining threads. The module keeps working afterwards: workers and ports
// are made again on demand, and ports still in use are found again.
void cleanup();
// Registered with atexit at import: the same stop, then the Python gate
// closes so that no native thread touches the interpreter while it is
// finalised, and new work is refused.
void exit_hook();
// Test-only engine choice for new files: "io_uring", "thread_pool" or None.
void force_engine(nanobind::handle name);

// The engine files opened now get ("io_uring" or "thread_pool"): what the
// kernel allows unless a test forced one. Private: the package picks its
// whole-file path by it. Loop thread, holding the interpreter.
const char *engine_name();

}  // namespace corvane
