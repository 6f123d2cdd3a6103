// The process-wide pool of worker threads that runs all blocking work (the
// thread engine's pread/pwrite, the opens of open_async). Tasks run in FIFO
// order of taking; the pool knows nothing of Python.
//
// Threads and locks: `queue_mutex_` guards `tasks_` and `workers_`; it is a
// leaf lock, never held while a task runs. Stop requests are made while it
// is held, so an idle worker waits on `task_ready_` without a timeout. `ensure_started` and `submit` are
// called from Python threads; `stop` joins workers and so must be called
// with no mutex held and the interpreter lock released, because a task that
// delivers its result waits for that lock.
//
// Lifetime: the runtime owns the pool and never frees it, so a worker that
// `stop` had to leave behind (stuck in a blocking system call past the join
// bound) can still finish safely: it runs the rest of its task (the task's
// result is delivered as usual) and ends on its stop request as soon as it
// returns. In a fork child the parent's pool is abandoned untouched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace corvane {

// A task: `run(ctx)` runs it and disposes of `ctx`; `discard(ctx)` disposes
// of it unrun (process exit). Both are required when `ctx` owns anything.
struct PoolTask {
    void (*run)(void *ctx) = nullptr;
    void (*discard)(void *ctx) = nullptr;
    void *ctx = nullptr;
};

class GlobalThreadPool {
public:
    GlobalThreadPool() = default;
    GlobalThreadPool(const GlobalThreadPool &) = delete;
    GlobalThreadPool &operator=(const GlobalThreadPool &) = delete;

    void ensure_started(uint32_t count);
    void submit(PoolTask task);
    // Stops and joins every worker, waiting at most `join_bound` for workers
    // busy in a task; those still busy then are detached and end on their
    // own. Queued tasks stay queued. Interpreter lock NOT held.
    void stop(std::chrono::milliseconds join_bound = std::chrono::milliseconds(1000));
    // Process exit: stop, then drop every queued task unrun (its `discard`).
    void shutdown_at_exit();
    // Waits (interpreter lock NOT held) until no task is queued or running,
    // at most `bound`; starts `count` workers first if tasks wait with none.
    void wait_idle(uint32_t count, std::chrono::milliseconds bound);

    uint32_t started_count() const { return started_count_.load(); }
    size_t queued();

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void worker_loop(std::stop_token stop, std::shared_ptr<std::atomic<bool>> done);

    std::vector<Worker> workers_;
    std::mutex queue_mutex_;
    std::deque<PoolTask> tasks_;
    std::condition_variable task_ready_;
    std::atomic<uint32_t> started_count_{0};
    std::atomic<uint32_t> busy_{0};  // tasks being run

    // Signalled by workers as they end, so `stop` can bound its join.
    std::mutex exit_mutex_;
    std::condition_variable exited_;
};

}  // namespace corvane
