/*
 * Runs queued tasks on worker threads that stay up until stopped. submit appends to the queue and
 * wakes one worker, which takes the front task under queue_mutex_ and runs it unlocked. stop
 * withdraws the worker set and waits on its done flags; tasks still queued remain for workers
 * started later, or for shutdown_at_exit to discard. submit starts no workers, so ensure_started
 * must be called as well.
 */
#include "core/thread_pool.h"

#include "py/python_gate.h"

#include <pthread.h>

#include <chrono>

namespace corvane {

void GlobalThreadPool::ensure_started(uint32_t count) {
    // Cheap path once workers run; the test of workers_ under the lock settles a race between two
    // first callers.
    if (started_count_.load() != 0)
        return;
    std::lock_guard guard(queue_mutex_);
    if (!workers_.empty() || count == 0)
        return;
    workers_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::jthread t([this, done](std::stop_token st) { worker_loop(st, done); });
        workers_.push_back(Worker{std::move(t), std::move(done)});
    }
    started_count_.store(count);
}

void GlobalThreadPool::worker_loop(std::stop_token stop,
                                   std::shared_ptr<std::atomic<bool>> done) {
    mark_native_thread();
    pthread_setname_np(pthread_self(), "corvane-io");
    for (;;) {
        if (stop.stop_requested())
            break;
        PoolTask task;
        {
            std::unique_lock lock(queue_mutex_);
            bool stopping = false;
            while (tasks_.empty()) {
                if (stop.stop_requested()) {
                    stopping = true;
                    break;
                }
                // No timeout: `stop` requests the stop while holding
                // queue_mutex_ and notifies after, so a worker either sees
                // the request before it waits or is waiting when the
                // notification comes. An idle worker stays asleep.
                task_ready_.wait(lock);
            }
            if (stopping)
                break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            // Counted before the lock drops: wait_idle reads both under the same lock, so it
            // cannot find the queue empty and busy_ zero while this task is still to run.
            busy_.fetch_add(1);
        }
        if (task.run)
            task.run(task.ctx);
        busy_.fetch_sub(1);
    }
    {
        // Setting the flag under exit_mutex_ keeps stop from testing it, missing the notification
        // and sleeping to its deadline.
        std::lock_guard guard(exit_mutex_);
        done->store(true);
    }
    exited_.notify_all();
}

void GlobalThreadPool::submit(PoolTask task) {
    {
        std::lock_guard guard(queue_mutex_);
        tasks_.push_back(std::move(task));
    }
    task_ready_.notify_one();
}

void GlobalThreadPool::stop(std::chrono::milliseconds join_bound) {
    // The exchange lets one caller through; a second stop returns at once.
    if (started_count_.exchange(0) == 0)
        return;
    task_ready_.notify_all();
    std::vector<Worker> old;
    {
        std::lock_guard guard(queue_mutex_);
        for (Worker &w : workers_)
            w.thread.request_stop();
        // Emptying workers_ lets ensure_started build a new set while the old one winds down.
        old.swap(workers_);
    }
    task_ready_.notify_all();
    auto deadline = std::chrono::steady_clock::now() + join_bound;
    {
        std::unique_lock lock(exit_mutex_);
        exited_.wait_until(lock, deadline, [&] {
            for (Worker &w : old)
                if (!w.done->load())
                    return false;
            return true;
        });
    }
    for (Worker &w : old) {
        if (w.done->load())
            w.thread.join();
        else
            w.thread.detach();  // stuck in a system call; ends on its own
    }
}

void GlobalThreadPool::wait_idle(uint32_t count, std::chrono::milliseconds bound) {
    // Without workers, queued tasks would never drain and the wait would run to its bound.
    if (queued() > 0)
        ensure_started(count);
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(queue_mutex_);
            if (tasks_.empty() && busy_.load() == 0)
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

size_t GlobalThreadPool::queued() {
    std::lock_guard guard(queue_mutex_);
    return tasks_.size();
}

void GlobalThreadPool::shutdown_at_exit() {
    stop(std::chrono::milliseconds(200));
    std::deque<PoolTask> left;
    {
        std::lock_guard guard(queue_mutex_);
        // Taken out first so that discard runs without queue_mutex_.
        left.swap(tasks_);
    }
    for (PoolTask &t : left)
        if (t.discard)
            t.discard(t.ctx);
}

}  // namespace corvane
