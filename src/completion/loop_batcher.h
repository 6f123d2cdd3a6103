// One LoopBatcher per asyncio event loop: finished operations append a
// delivery (a future's bound set_result/set_exception and its value) and the
// batcher hands all waiting deliveries to the loop with one
// call_soon_threadsafe, whose callback (`drain`) resolves them on the loop
// thread.
//
// Ownership: batchers are reference counted. The BatcherRegistry holds one
// reference per loop until `clear_loop_batchers`; every bound backend, every
// last-loop cache entry, every pending open and every scheduled drain holds
// one more, so a batcher stays valid for as long as anything can still
// deliver to it. The last reference frees it; that must happen with the
// interpreter lock held (it releases Python objects), or after the Python
// gate closed, through `abandon`, which leaks the Python objects instead.
//
// Threads and locks: every method except the `outstanding` counter and the
// flusher's `flush_due` needs the interpreter lock. `mutex_`
// may be taken with or without the interpreter lock, but nobody waits for
// the interpreter lock while holding it, and no Python code runs under it.
// The registry mutex is a leaf and never held while calling Python.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvane {

class LoopBatcher {
public:
    // Throws std::runtime_error "Failed to get call_soon_threadsafe from loop".
    explicit LoopBatcher(PyObject *loop);
    LoopBatcher(const LoopBatcher &) = delete;
    LoopBatcher &operator=(const LoopBatcher &) = delete;

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Interpreter lock held.
    void release() noexcept;
    // Python gate closed, interpreter lock not held: drops the reference and,
    // if it was the last, frees the native part and leaks the Python objects.
    void abandon() noexcept;

    // Takes over both references (also when it refuses them). `last` tells
    // that the producer's decrement of `outstanding` reached 0. Returns true
    // when the caller must `schedule()`: the batch is full or `last`.
    // Otherwise the batch's wait is bounded by the flusher.
    bool enqueue(PyObject *callable, PyObject *argument, bool last);
    void schedule();
    bool has_open_batch();
    void drain();

    // The delivery protocol in one call: decrement `outstanding`, enqueue and
    // schedule when due. Interpreter lock held.
    void deliver(PyObject *callable, PyObject *argument);

    // Called by the flusher without the interpreter lock: true when the
    // batch it armed a deadline for is still waiting and no drain is
    // scheduled. Disarms the flusher's deadline either way.
    bool flush_due();

    std::atomic<int64_t> outstanding{0};

    // Takes a reference unless the batcher is already being destroyed.
    bool try_retain() noexcept;
    // See kill_all_batchers. Interpreter lock held.
    void kill();
    // True when the loop this batcher serves reports is_closed().
    bool serves_closed_loop();
    long use_count() const { return refs_.load(); }

private:
    ~LoopBatcher();
    void adapt();  // mutex_ held
    using Deliveries = std::vector<std::pair<PyObject *, PyObject *>>;
    // Empties the batch (clearing `scheduled_` and `batch_open_`).
    Deliveries take_batch();
    // Releases deliveries without calling them; interpreter lock held.
    static void release_deliveries(Deliveries deliveries);
    void destroy_python();
    bool loop_is_closed();  // keeps the pending Python error

    std::atomic<long> refs_{1};
    PyObject *call_soon_threadsafe_ = nullptr;

    std::mutex mutex_;
    std::vector<std::pair<PyObject *, PyObject *>> pending_;  // (callable, argument)
    bool scheduled_ = false;
    int64_t last_enqueue_ns_ = 0;
    int64_t batch_open_ns_ = 0;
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
    bool dead_ = false;  // guarded by mutex_

    friend class BatcherRef;
};

// Owning handle on a batcher (one reference). Copying retains; the
// destructor releases, so it must run with the interpreter lock held.
class BatcherRef {
public:
    BatcherRef() = default;
    static BatcherRef adopt(LoopBatcher *b) { BatcherRef r; r.ptr_ = b; return r; }
    static BatcherRef share(LoopBatcher *b) { if (b) b->retain(); return adopt(b); }
    BatcherRef(const BatcherRef &o) : ptr_(o.ptr_) { if (ptr_) ptr_->retain(); }
    BatcherRef(BatcherRef &&o) noexcept : ptr_(o.ptr_) { o.ptr_ = nullptr; }
    BatcherRef &operator=(BatcherRef o) noexcept { std::swap(ptr_, o.ptr_); return *this; }
    ~BatcherRef() { reset(); }
    void reset() noexcept { if (ptr_) { ptr_->release(); ptr_ = nullptr; } }
    // Drops the reference without touching Python (gate closed).
    void abandon() noexcept { if (ptr_) { ptr_->abandon(); ptr_ = nullptr; } }
    LoopBatcher *get() const { return ptr_; }
    // Hands the reference to the caller.
    LoopBatcher *detach() noexcept { LoopBatcher *p = ptr_; ptr_ = nullptr; return p; }
    LoopBatcher *operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    LoopBatcher *ptr_ = nullptr;
};

// Registry of batchers by loop identity (the loop is not referenced by the
// registry; the batcher's call_soon_threadsafe keeps it alive).
// Throws like the LoopBatcher constructor. Interpreter lock held.
BatcherRef get_loop_batcher(PyObject *loop);
// Drops the registry's references; batchers still used elsewhere live on.
void clear_loop_batchers();
// Interpreter exit: every live batcher lets go of its loop and of its
// waiting deliveries (released without being called), so that loops left
// open with a drain still queued can be collected. Later deliveries to
// such a batcher are released at once. Interpreter lock held.
void kill_all_batchers();
// Creates the type of the per-schedule drain callable; called at import.
bool init_drain_call_type();

}  // namespace corvane
