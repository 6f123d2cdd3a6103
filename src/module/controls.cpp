#include "module/controls.h"

#include "backend/thread_backend.h"
#include "completion/batch_flusher.h"
#include "completion/buffer_pool.h"
#include "completion/loop_batcher.h"
#include "completion/py_cache.h"
#include "completion/python_gate.h"
#include "module/runtime_config.h"
#include "pool/thread_pool.h"
#include "uring/ring_registry.h"
#include "uring/uring_backend.h"

#include <chrono>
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

// Stops the native threads. Interpreter lock NOT held. At exit, work
// already handed to the engines is given a short time to finish while Python
// can still take its results (the rings complete theirs in stop_ring), and
// a worker stuck in a blocking call (a FIFO open) is waited for only briefly.
void stop_native_threads(std::vector<std::shared_ptr<UringInstance>> &rings, bool at_exit) {
    for (auto &ring : rings)
        ring->stop_ring();
    GlobalThreadPool &pool = GlobalThreadPool::instance();
    if (at_exit)
        pool.wait_idle(config::effective_worker_count(), std::chrono::milliseconds(1000));
    BatchFlusher::stop();
    pool.stop(std::chrono::milliseconds(at_exit ? 100 : 1000));
    // Mid-program, work still queued would otherwise wait for the next
    // submission to restart the pool, and its awaiting tasks (or a close
    // waiting for it) would stall: fresh workers take it now.
    if (!at_exit && pool.queued() > 0)
        pool.ensure_started(config::effective_worker_count());
}

void cleanup_impl(bool at_exit) {
    auto rings = take_all_rings();
    {
        GilRelease release;
        stop_native_threads(rings, at_exit);
    }
    rings.clear();
    clear_loop_batchers();
    clear_last_loop_caches_of(ThreadIOBackend::cache());
    clear_last_loop_caches_of(IOUringBackend::cache());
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

void cleanup() { cleanup_impl(false); }

void exit_hook() {
    cleanup_impl(true);
    // Loops left open with a drain queued would otherwise stay referenced
    // from native memory the garbage collector cannot see.
    kill_all_batchers();
    PythonGate::close();
}

}  // namespace corvane
