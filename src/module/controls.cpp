/*
 * Thin Python-facing calls that keep no state of their own: buffer, port and shutdown requests go
 * to the current Runtime, and engine questions to the process-wide probe and forced choice.
 */
#include "module/controls.h"

#include "core/buffer_pool.h"
#include "loop/port_registry.h"
#include "loop/runtime.h"
#include "module/vestiges.h"
#include "py/py_cache.h"

#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

namespace corvane {

nb::dict get_backend_info() {
    // Probed once, so the fields agree even if a transient failure changes the next answer. A
    // forced engine is ignored: with "thread_pool" forced where io_uring is allowed, this still
    // reports "io_uring", unlike `engine_name`.
    bool uring = io_uring_allowed();
    nb::dict d;
    d["platform"] = "linux";
    d["backend"] = uring ? "io_uring" : "thread_pool";
    d["is_truly_async"] = uring;
    d["description"] = uring ? vestiges::kUringDescription : vestiges::kThreadPoolDescription;
    return d;
}

int64_t debug_batcher_outstanding() {
    cached_or_throw(py_cache.get_running_loop, "asyncio.get_running_loop");
    nb::object loop = nb::steal(PyObject_CallNoArgs(py_cache.get_running_loop));
    // Outside a running loop the call returns null with RuntimeError set, which is passed on.
    if (!loop.is_valid())
        throw nb::python_error();
    return Runtime::get().ports().get(loop.ptr())->outstanding.load();
}

void drain_buffer_pool() { Runtime::get().buffers().drain(); }

void cleanup() { Runtime::get().stop(false); }

void exit_hook() { Runtime::get().stop(true); }

const char *engine_name() {
    return engine_for_new_files() == Engine::io_uring ? "io_uring" : "thread_pool";
}

void force_engine(nb::handle name) {
    if (name.is_none()) {
        force_engine_for_tests(nullptr);
        return;
    }
    std::string which = nb::cast<std::string>(name);
    Engine engine;
    if (which == "io_uring")
        engine = Engine::io_uring;
    else if (which == "thread_pool")
        engine = Engine::threads;
    else
        throw nb::value_error("engine must be 'io_uring', 'thread_pool' or None");
    // Refusal leaves the earlier choice in force; only io_uring can be refused.
    if (!force_engine_for_tests(&engine))
        throw nb::value_error("io_uring is not available here");
}

}  // namespace corvane
