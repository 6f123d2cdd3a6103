#include "completion/batch_flusher.h"

#include "completion/python_gate.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Entry {
    LoopBatcher *batcher;  // one reference, owned by the entry
    int64_t deadline;
};

struct Flusher {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Entry> entries;
    std::thread thread;
    bool running = false;
    // Each thread runs while the generation it was started with is current;
    // `stop` moves to the next one, so a thread restarted by `arm` right
    // after a stop can never revive the one being joined.
    uint64_t generation = 0;
    bool sleeping_forever = false;

    void run(uint64_t my_generation);
};

Flusher &flusher() {
    // Never destroyed: the at-exit hook stops the thread while Python lives.
    static Flusher *f = new Flusher();
    return *f;
}

// Gives references back with the interpreter lock (or abandons them once
// Python is gone).
void release_all(std::vector<Entry> &due) {
    if (due.empty())
        return;
    GilFromNative gil;
    for (Entry &e : due) {
        if (gil.ok())
            e.batcher->release();
        else
            e.batcher->abandon();
    }
    due.clear();
}

void Flusher::run(uint64_t my_generation) {
    pthread_setname_np(pthread_self(), "corvane-flush");
    std::vector<Entry> due;
    std::unique_lock lock(mutex);
    while (generation == my_generation) {
        int64_t now = now_ns();
        int64_t earliest = INT64_MAX;
        for (size_t i = 0; i < entries.size();) {
            if (entries[i].deadline <= now) {
                due.push_back(entries[i]);
                entries[i] = entries.back();
                entries.pop_back();
            } else {
                earliest = std::min(earliest, entries[i].deadline);
                ++i;
            }
        }
        if (!due.empty()) {
            lock.unlock();
            bool any = false;
            for (Entry &e : due)
                any |= e.batcher->flush_due();
            if (any) {
                GilFromNative gil;
                for (Entry &e : due) {
                    if (gil.ok())
                        e.batcher->schedule();
                }
                for (Entry &e : due) {
                    if (gil.ok())
                        e.batcher->release();
                    else
                        e.batcher->abandon();
                }
                due.clear();
            } else {
                release_all(due);
            }
            lock.lock();
            continue;
        }
        if (earliest == INT64_MAX) {
            sleeping_forever = true;
            wake.wait(lock);
            sleeping_forever = false;
        } else {
            wake.wait_for(lock, std::chrono::nanoseconds(earliest - now));
        }
    }
}

}  // namespace

void BatchFlusher::arm(BatcherRef batcher, int64_t deadline_ns) {
    Flusher &f = flusher();
    bool notify = false;
    LoopBatcher *b = batcher.detach();  // the entry owns the reference now
    {
        std::lock_guard guard(f.mutex);
        if (!f.running) {
            f.running = true;
            uint64_t gen = f.generation;
            f.thread = std::thread([&f, gen] { f.run(gen); });
        }
        f.entries.push_back({b, deadline_ns});
        notify = f.sleeping_forever;
        // Also wake it when the new deadline comes before every other one
        // (a batcher with a shorter target than the rest).
        if (!notify) {
            bool earliest = true;
            for (size_t i = 0; i + 1 < f.entries.size(); ++i)
                if (f.entries[i].deadline <= deadline_ns) { earliest = false; break; }
            notify = earliest;
        }
    }
    if (notify)
        f.wake.notify_one();
}

void BatchFlusher::stop() {
    Flusher &f = flusher();
    std::thread t;
    {
        std::lock_guard guard(f.mutex);
        if (!f.running)
            return;
        ++f.generation;
        f.running = false;
        t = std::move(f.thread);
    }
    f.wake.notify_all();
    t.join();
    std::vector<Entry> left;
    {
        std::lock_guard guard(f.mutex);
        left.swap(f.entries);
    }
    release_all(left);
}

void BatchFlusher::abandon_all() {
    Flusher &f = flusher();
    std::vector<Entry> left;
    {
        std::lock_guard guard(f.mutex);
        left.swap(f.entries);
    }
    for (Entry &e : left)
        e.batcher->abandon();
}

}  // namespace corvane
