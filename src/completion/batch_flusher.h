// Bounds how long a finished operation can wait in an open batch.
//
// A batch is normally handed to the loop when it is full or when the loop's
// last operation in flight completes. While an unrelated operation stays in
// flight (a FIFO open, a slow device) neither happens, so the first delivery
// of a batch that is not handed over at once arms a deadline of the
// batcher's target latency here. One shared thread sleeps until the earliest
// deadline and schedules the drain of any batch that is still waiting.
//
// Cost: arming is a lock and a list append; the thread is woken (a futex
// call) only when it was idle with no deadline at all, never on deliveries
// whose batch is handed over by the usual rules. An idle process has no
// deadlines and the thread sleeps without a timeout.
//
// Threads and locks: `arm` is called by producers holding the interpreter
// lock and a batcher reference, with no batcher mutex held. The flusher's
// mutex is a leaf. The flusher thread takes a batcher's mutex only without
// the interpreter lock, and takes the interpreter lock (through the Python
// gate) only to call `schedule`, holding no mutex then. `stop` joins the
// thread; its caller holds no mutex and has released the interpreter lock.
#pragma once

#include "completion/loop_batcher.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class BatchFlusher {
public:
    BatchFlusher() = default;
    BatchFlusher(const BatchFlusher &) = delete;
    BatchFlusher &operator=(const BatchFlusher &) = delete;

    void arm(BatcherRef batcher, int64_t deadline_ns);
    // Joins the thread; pending deadlines are dropped (their batches are
    // left to the usual rules). Interpreter lock NOT held. Safe to call
    // again; the thread restarts on the next `arm`.
    void stop();
    // After the Python gate has closed: drop leftover references without
    // touching Python.
    void abandon_all();

private:
    struct Entry {
        LoopBatcher *batcher;  // one reference, owned by the entry
        int64_t deadline;
    };
    void run(uint64_t my_generation);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry> entries_;
    std::thread thread_;
    bool running_ = false;
    // Each thread runs while the generation it was started with is current;
    // `stop` moves to the next one, so a thread restarted by `arm` right
    // after a stop can never revive the one being joined.
    uint64_t generation_ = 0;
    bool sleeping_forever_ = false;
};

}  // namespace corvane
