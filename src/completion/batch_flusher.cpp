/*
 * Hands over batches whose deadline has passed, using one shared thread that the first arm starts.
 * Each armed entry owns a batcher reference, which run, stop or abandon_all gives back. The thread
 * collects due entries under the mutex, calls flush_due on them with no lock of its own held, and
 * takes the interpreter lock only afterwards. Stopping advances the generation, which ends the
 * thread's loop.
 */
#include "completion/batch_flusher.h"

#include "python/python_gate.h"

#include <pthread.h>

#include <chrono>
#include <ctime>

namespace corvane {

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void BatchFlusher::run(uint64_t my_generation) {
    mark_native_thread();
    pthread_setname_np(pthread_self(), "corvane-flush");
    std::vector<Entry> due;
    std::unique_lock lock(mutex_);
    while (generation_ == my_generation) {
        int64_t now = now_ns();
        int64_t earliest = INT64_MAX;
        for (size_t i = 0; i < entries_.size();) {
            if (entries_[i].deadline <= now) {
                due.push_back(entries_[i]);
                // The last entry fills the gap and i stays put, so the moved entry is examined
                // next. Order in the list does not matter.
                entries_[i] = entries_.back();
                entries_.pop_back();
            } else {
                earliest = std::min(earliest, entries_[i].deadline);
                ++i;
            }
        }
        if (!due.empty()) {
            lock.unlock();
            bool any = false;
            for (Entry &e : due)
                any |= e.batcher->flush_due();
            {
                // The interpreter lock is needed to schedule and to give the
                // references back; once Python is gone they are abandoned.
                GilFromNative gil;
                for (Entry &e : due) {
                    if (gil.ok() && any)
                        e.batcher->schedule();
                    if (gil.ok())
                        e.batcher->release();
                    else
                        e.batcher->abandon();
                }
            }
            due.clear();
            lock.lock();
            // Entries and the generation may have changed while the mutex was free, so both are
            // looked at afresh before any sleep.
            continue;
        }
        if (earliest == INT64_MAX) {
            sleeping_forever_ = true;
            wake_.wait(lock);
            sleeping_forever_ = false;
        } else {
            // An early or spurious wakeup is harmless: the loop just scans again.
            wake_.wait_for(lock, std::chrono::nanoseconds(earliest - now));
        }
    }
}

void BatchFlusher::arm(BatcherRef batcher, int64_t deadline_ns) {
    bool notify = false;
    LoopBatcher *b = batcher.detach();  // the entry owns the reference now
    {
        std::lock_guard guard(mutex_);
        if (!running_) {
            running_ = true;
            uint64_t gen = generation_;
            thread_ = std::thread([this, gen] { run(gen); });
        }
        entries_.push_back({b, deadline_ns});
        notify = sleeping_forever_;
        // Also wake it when the new deadline comes before every other one
        // (a batcher with a shorter target than the rest).
        if (!notify) {
            bool earliest = true;
            // The bound leaves out the entry just added. With deadlines 50 and 80 waiting, a new
            // 30 wakes the thread, while a new 60 or 50 does not.
            for (size_t i = 0; i + 1 < entries_.size(); ++i)
                if (entries_[i].deadline <= deadline_ns) {
                    earliest = false;
                    break;
                }
            notify = earliest;
        }
    }
    if (notify)
        wake_.notify_one();
}

void BatchFlusher::stop() {
    std::thread t;
    {
        std::lock_guard guard(mutex_);
        if (!running_)
            return;
        ++generation_;
        running_ = false;
        t = std::move(thread_);
    }
    wake_.notify_all();
    // Joined without the mutex, because the thread must take it again to see the new generation
    // and leave.
    t.join();
    std::vector<Entry> left;
    {
        std::lock_guard guard(mutex_);
        left.swap(entries_);
    }
    if (left.empty())
        return;
    GilFromNative gil;  // the caller released the interpreter lock
    for (Entry &e : left) {
        if (gil.ok())
            e.batcher->release();
        else
            e.batcher->abandon();
    }
}

void BatchFlusher::abandon_all() {
    std::vector<Entry> left;
    {
        std::lock_guard guard(mutex_);
        left.swap(entries_);
    }
    for (Entry &e : left)
        e.batcher->abandon();
}

}  // namespace corvane
