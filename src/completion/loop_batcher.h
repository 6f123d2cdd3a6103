// One LoopBatcher per asyncio event loop: finished operations append a
// resolution (a future, its value, result or exception) and the batcher
// hands all waiting resolutions to the loop with one call_soon_threadsafe,
// whose callback (`drain`) resolves them on the loop thread. A batch is
// handed over when it is full (the threshold follows the measured arrival
// rate of completions when adaptive batching is on), when the loop's last
// operation in flight finishes, or at the latest after the target latency
// (the flusher, batch_flusher.h).
//
// Ownership: batchers are reference counted. The BatcherRegistry holds one
// reference per loop until cleanup; every bound backend, every last-loop
// cache entry, every pending open, every armed flusher deadline and every
// scheduled drain holds one more, so a batcher stays valid for as long as
// anything can still deliver to it. The last reference frees it; that must
// happen with the interpreter lock held (it releases Python objects), or
// after the Python gate closed, through `abandon`, which leaks the Python
// objects instead.
//
// Threads and locks: every method except the `outstanding` counter and the
// flusher's `flush_due` needs the interpreter lock. `mutex_` is a leaf: it
// may be taken with or without the interpreter lock, but nobody waits for
// the interpreter lock while holding it, and no Python code runs under it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "completion/completion.h"

namespace corvane {

class BatcherRegistry;

class LoopBatcher {
public:
    // Throws std::runtime_error "Failed to get call_soon_threadsafe from loop".
    LoopBatcher(PyObject *loop, BatcherRegistry *registry);
    LoopBatcher(const LoopBatcher &) = delete;
    LoopBatcher &operator=(const LoopBatcher &) = delete;

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Takes a reference unless the batcher is already being destroyed.
    bool try_retain() noexcept;
    // Interpreter lock held.
    void release() noexcept;
    // Python gate closed (or a fork child that must not touch this object's
    // locks), interpreter lock not needed: drops the reference and, if it
    // was the last, frees the native part and leaks the Python objects.
    void abandon() noexcept;
    // True when more than the registry's reference exists.
    bool in_use() const noexcept { return refs_.load() > 1; }

    // The delivery protocol in one call, interpreter lock held: counts the
    // operation out of `outstanding`, then resolves the future now (direct:
    // the caller is the loop thread) or queues the resolution and schedules
    // the batch when it is full or this was the loop's last operation in
    // flight. Takes over `future` and `value` (a null value leaves the
    // future unresolved).
    void deliver(PyObject *future, PyObject *value, bool exception, Delivery how);

    // Hands the waiting resolutions to the loop unless that is already done.
    void schedule();
    // Runs on the loop thread (the drain callable).
    void drain();

    // Called by the flusher without the interpreter lock: true when the
    // batch it armed a deadline for is still waiting and no drain is
    // scheduled. Disarms the flusher's deadline either way.
    bool flush_due();

    // Interpreter exit: let go of the loop and of waiting resolutions
    // (released without being called); later deliveries are released at
    // once. Interpreter lock held.
    void kill();
    // True when the loop this batcher serves reports is_closed().
    bool serves_closed_loop();
    PyObject *loop_key() const noexcept { return loop_key_; }

    // Operations created for this loop whose resolution has not yet been
    // handed to the batcher.
    std::atomic<int64_t> outstanding{0};

private:
    ~LoopBatcher();
    struct Resolution {
        PyObject *future;
        PyObject *value;
        bool exception;
    };
    using Resolutions = std::vector<Resolution>;

    // Queues one resolution; true when the batch is full or `last`.
    bool enqueue(Resolution r, bool last);
    bool has_open_batch();
    void adapt();  // mutex_ held
    // Empties the batch (clearing `scheduled_` and `batch_open_`).
    Resolutions take_batch();
    // Releases resolutions without resolving; interpreter lock held.
    static void release_all(Resolutions resolutions);
    bool loop_is_closed_keeping_error();

    std::atomic<long> refs_{1};
    BatcherRegistry *registry_;
    PyObject *loop_key_;                         // identity only
    PyObject *call_soon_threadsafe_ = nullptr;  // strong; keeps the loop alive

    std::mutex mutex_;
    Resolutions pending_;
    bool scheduled_ = false;
    int64_t last_enqueue_ns_ = 0;
    bool batch_open_ = false;
    bool timer_armed_ = false;
    uint64_t max_batch_;
    bool adaptive_;
    uint32_t target_latency_us_;
    uint64_t current_batch_;
    uint64_t gap_samples_[128] = {};
    uint64_t sample_next_ = 0;
    uint64_t sample_count_ = 0;
    uint64_t enqueues_since_adapt_ = 0;
    bool dead_ = false;
};

// Owning handle on a batcher (one reference). Copying retains; the
// destructor releases, so it must run with the interpreter lock held.
class BatcherRef {
public:
    BatcherRef() = default;
    static BatcherRef adopt(LoopBatcher *b) {
        BatcherRef r;
        r.ptr_ = b;
        return r;
    }
    BatcherRef(const BatcherRef &o) : ptr_(o.ptr_) {
        if (ptr_)
            ptr_->retain();
    }
    BatcherRef(BatcherRef &&o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
    BatcherRef &operator=(BatcherRef o) noexcept {
        std::swap(ptr_, o.ptr_);
        return *this;
    }
    ~BatcherRef() { reset(); }
    void reset() noexcept {
        if (ptr_)
            std::exchange(ptr_, nullptr)->release();
    }
    // Drops the reference without touching Python (gate closed, fork child).
    void abandon() noexcept {
        if (ptr_)
            std::exchange(ptr_, nullptr)->abandon();
    }
    // Hands the reference to the caller.
    LoopBatcher *detach() noexcept { return std::exchange(ptr_, nullptr); }
    LoopBatcher *get() const { return ptr_; }
    LoopBatcher *operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    LoopBatcher *ptr_ = nullptr;
};

// Creates the type of the per-schedule drain callable; called at import.
bool init_drain_call_type();

}  // namespace corvane
