// The one owner of everything the module keeps behind the files: the worker
// pool, the port of every loop (with its ring), the buffer pool and the
// per-engine last-loop caches.
//
// Generations: one Runtime exists per process generation. A fork child
// starts a new generation and abandons the parent's runtime without touching
// it: the parent's threads do not exist in the child, its mutexes may be
// held, and its rings' memory is not mapped there (MADV_DONTFORK), while the
// parent keeps using all of it. Objects made in an older generation (a file
// bound in the parent) notice the change through `generation()` and bind
// afresh, leaving what they held of the old runtime untouched.
//
// Stopping: `stop(at_exit)` (cleanup() and the module's exit hook) is the
// one place the order of shutdown is written down. After the exit hook the
// runtime accepts no new work (`accepting()`): nothing could deliver it.
//
// Threads: `get()` from any thread; `stop` on a Python thread holding the
// interpreter lock (released while it joins threads; it holds no mutex
// then). The fork handlers run in the forking thread (prepare, parent) and
// in the child's only thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/process.h"

namespace corvane {

class BufferPool;
class GlobalThreadPool;
class PortRegistry;
struct LastLoopCache;

enum class Engine { io_uring, threads };

class Runtime {
public:
    static Runtime &get();
    // The current generation; a fork child's is higher than its parent's.
    static uint64_t generation() noexcept { return process::generation(); }

    GlobalThreadPool &pool() { return *pool_; }
    PortRegistry &ports() { return *ports_; }
    BufferPool &buffers() { return *buffers_; }
    LastLoopCache &last_loop_cache(Engine engine) {
        return engine == Engine::io_uring ? *uring_cache_ : *thread_cache_;
    }

    // cleanup() (at_exit false) and the exit hook (at_exit true).
    void stop(bool at_exit);
    bool accepting() const noexcept { return accepting_.load(); }

    // Static teardown after the interpreter is gone: the pool workers
    // daemon threads kept busy after the exit hook, stopped without
    // touching Python.
    static void teardown_without_python();

    // Registers the fork handlers; once per process (at import).
    static void install_fork_handlers();
    // Descriptors our own machinery opened (rings, eventfds): a fork child
    // closes its copies, having no use for them.
    static void track_fd(int fd) { process::track_fd(fd); }
    static void untrack_fd(int fd) { process::untrack_fd(fd); }

private:
    Runtime();
    ~Runtime() = delete;  // never freed: detached workers may outlive a stop

    std::unique_ptr<GlobalThreadPool> pool_;
    std::unique_ptr<PortRegistry> ports_;
    std::unique_ptr<BufferPool> buffers_;
    std::unique_ptr<LastLoopCache> uring_cache_;
    std::unique_ptr<LastLoopCache> thread_cache_;
    std::atomic<bool> accepting_{true};
};

// Whether this kernel (and the sandbox around the process) lets us create an
// io_uring ring: probed on first use and remembered once the probe gets an
// answer. A probe that finds no descriptor free gets none: it says false for
// that call only (those files use the thread engine) and the next call
// probes again, so a moment without descriptors never settles the engine.
bool io_uring_allowed();
// The engine the factory gives new files: io_uring where allowed, unless a
// test asked for one engine (`force_engine_for_tests`).
Engine engine_for_new_files();
// Test-only: make new files use `engine` (null: back to the probe's choice).
// False when the kernel refuses io_uring and `engine` asks for it.
bool force_engine_for_tests(const Engine *engine);

}  // namespace corvane
