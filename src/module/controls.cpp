#include "module/controls.h"

#include "backend/thread_backend.h"
#include "completion/batch_flusher.h"
#include "completion/buffer_pool.h"
#include "completion/loop_batcher.h"
#include "completion/py_cache.h"
#include "completion/python_gate.h"
#include "pool/thread_pool.h"
#include "uring/ring_registry.h"
#include "uring/uring_backend.h"

#include <mutex>

namespace nb = nanobind;

namespace corvane {

namespace {

bool backend_info_probe() {
    static std::once_flag flag;
    static bool result = false;
    GilRelease release;
    std::call_once(flag, [] { result = probe_io_uring(); });
    return result;
}

// Stops the native threads. Interpreter lock NOT held.
void stop_native_threads(std::vector<std::shared_ptr<UringInstance>> &rings) {
    for (auto &ring : rings)
        ring->stop_ring();
    BatchFlusher::stop();
    GlobalThreadPool::instance().stop();
}

// Static teardown at process exit, after the interpreter is gone. The exit
// hook normally did all of this already; this covers what was started
// afterwards (daemon threads) without touching Python.
struct ExitTeardown {
    ~ExitTeardown() {
        if (PythonGate::is_open())
            return;  // no exit hook ran: Python may still be live elsewhere
        auto rings = take_all_rings();
        for (auto &ring : rings)
            ring->stop_ring();
        BatchFlusher::abandon_all();
        GlobalThreadPool::instance().shutdown_at_exit();
        // Rings are dropped without their loop references (stop_ring
        // abandoned them); the handles themselves are freed here.
    }
};
ExitTeardown exit_teardown;

}  // namespace

nb::dict get_backend_info() {
    bool uring = backend_info_probe();
    nb::dict d;
    d["platform"] = "linux";
    d["backend"] = uring ? "io_uring" : "thread_pool";
    d["is_truly_async"] = uring;
    d["description"] = uring ? "io_uring - native async I/O (Linux 5.1+)"
                             : "Thread pool - fallback mode (io_uring not available)";
    return d;
}

int64_t debug_batcher_outstanding() {
    cached_or_throw(py_cache.get_running_loop, "asyncio.get_running_loop");
    PyObject *loop = PyObject_CallNoArgs(py_cache.get_running_loop);
    if (!loop)
        throw nb::python_error();
    BatcherRef batcher;
    try {
        batcher = get_loop_batcher(loop);
    } catch (...) {
        Py_DECREF(loop);
        throw;
    }
    Py_DECREF(loop);
    return batcher->outstanding.load();
}

void drain_buffer_pool() { BufferPool::instance().drain(); }

void drain_handle_pool() {}

void cleanup() {
    auto rings = take_all_rings();
    {
        GilRelease release;
        stop_native_threads(rings);
    }
    rings.clear();
    clear_loop_batchers();
    clear_last_loop_caches_of(ThreadIOBackend::cache());
    clear_last_loop_caches_of(IOUringBackend::cache());
}

void exit_hook() {
    cleanup();
    PythonGate::close();
}

}  // namespace corvane
