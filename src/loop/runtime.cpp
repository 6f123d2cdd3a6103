#include "loop/runtime.h"

#include "core/buffer_pool.h"
#include "core/config.h"
#include "core/process.h"
#include "core/ring.h"
#include "core/thread_pool.h"
#include "loop/last_loop_cache.h"
#include "loop/port_registry.h"
#include "py/python_gate.h"

#include <pthread.h>

#include <chrono>
#include <mutex>

namespace corvane {

namespace {

std::atomic<Runtime *> current_runtime{nullptr};
// Guards making the runtime of a generation. Held across fork (prepare).
std::mutex creation_mutex;

// The engine probe, once per process (the kernel does not change across a
// fork). `probe_mutex` is held across fork too: the probe runs without the
// interpreter lock, so a fork can come while another thread is inside.
std::mutex probe_mutex;
std::atomic<int> probe_state{-1};  // -1 not run, 0 refused, 1 allowed
std::atomic<int> forced_engine{-1};

void before_fork() {
    creation_mutex.lock();
    probe_mutex.lock();
    config::lock_for_fork();
    process::lock_for_fork();
}

void after_fork_in_parent() {
    process::unlock_in_parent();
    config::unlock_after_fork();
    probe_mutex.unlock();
    creation_mutex.unlock();
}

void after_fork_in_child() {
    // The only thread of the child. Everything of the parent's runtime is
    // left as it is (leaked): its threads are gone and its rings unmapped.
    process::start_child_generation();
    current_runtime.store(nullptr);
    PythonGate::reset_after_fork();
    config::unlock_after_fork();
    probe_mutex.unlock();
    creation_mutex.unlock();
}

// Static teardown at process exit, after the interpreter is gone: covers
// what daemon threads started after the exit hook, without touching Python.
struct ExitTeardown {
    ~ExitTeardown() {
        if (!PythonGate::is_open())
            Runtime::teardown_without_python();
    }
};
ExitTeardown exit_teardown;

}  // namespace

Runtime::Runtime()
    : pool_(std::make_unique<GlobalThreadPool>()),
      ports_(std::make_unique<PortRegistry>()),
      buffers_(std::make_unique<BufferPool>(config::buffer_pool_max())),
      uring_cache_(std::make_unique<LastLoopCache>()),
      thread_cache_(std::make_unique<LastLoopCache>()) {}

Runtime &Runtime::get() {
    if (Runtime *r = current_runtime.load(std::memory_order_acquire))
        return *r;
    std::lock_guard guard(creation_mutex);
    Runtime *r = current_runtime.load();
    if (!r) {
        r = new Runtime();
        current_runtime.store(r, std::memory_order_release);
    }
    return *r;
}

void Runtime::stop(bool at_exit) {
    {
        GilRelease release;
        uint32_t workers = config::effective_worker_count();
        // At exit, work already handed to the pool (a write the program did
        // not wait for) gets a short time to reach the kernel.
        if (at_exit)
            pool_->wait_idle(workers, std::chrono::milliseconds(1000));
        // A worker stuck in a blocking call (a FIFO open) is waited for at
        // most this long and then left to finish on its own: its result
        // still reaches its loop when the call returns.
        pool_->stop(std::chrono::milliseconds(at_exit ? 100 : 1000));
        // Mid-program, work still queued would otherwise wait for the next
        // submission to restart the pool, and its awaiting tasks (or a
        // close waiting for it) would stall: fresh workers take it now.
        if (!at_exit && pool_->queued() > 0)
            pool_->ensure_started(workers);
    }
    ports_->clear();
    uring_cache_->clear();
    thread_cache_->clear();
    if (at_exit) {
        accepting_.store(false);
        // Loops left open keep our drain callables; letting go of them here
        // lets the collector free such a loop and what it references.
        ports_->shutdown_all();
        PythonGate::close();
    }
}

void Runtime::teardown_without_python() {
    if (Runtime *r = current_runtime.load())
        r->pool_->shutdown_at_exit();
}

void Runtime::install_fork_handlers() {
    static std::once_flag installed;
    std::call_once(installed,
                   [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

bool io_uring_allowed() {
    int state = probe_state.load();
    if (state >= 0)
        return state == 1;
    std::lock_guard guard(probe_mutex);
    state = probe_state.load();
    if (state >= 0)
        return state == 1;
    Probe probe = probe_io_uring();
    // Out of descriptors says nothing about the kernel: the files made now
    // use the thread engine, and the next call probes again.
    if (probe == Probe::transient)
        return false;
    probe_state.store(probe == Probe::allowed ? 1 : 0);
    return probe == Probe::allowed;
}

Engine engine_for_new_files() {
    int forced = forced_engine.load();
    if (forced >= 0)
        return Engine(forced);
    return io_uring_allowed() ? Engine::io_uring : Engine::threads;
}

bool force_engine_for_tests(const Engine *engine) {
    if (engine && *engine == Engine::io_uring && !io_uring_allowed())
        return false;
    forced_engine.store(engine ? int(*engine) : -1);
    return true;
}

}  // namespace corvane
