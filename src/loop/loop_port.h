// One LoopPort per asyncio event loop: where finished work reaches its loop.
//
// Two sources, one drain on the loop thread:
// - the loop's io_uring ring (made when the first io_uring file binds): only
//   the loop thread submits and reaps it. What completes during a submit
//   (page-cache transfers) is finished right there; the rest when the loop,
//   which watches the ring's descriptor, calls `drain`.
// - work done on other threads (pool workers: thread-engine transfers,
//   opens, large copies of read results): `post` queues it, without the interpreter lock, and wakes the
//   loop through an eventfd the loop watches.
// `drain` finishes everything on the loop thread: results are built and
// futures resolved there, so no other thread takes the interpreter lock for
// a completion, and a completion costs no hand-off between threads. A loop
// that cannot watch descriptors (no add_reader) gets a relay thread that
// waits on them and schedules `drain` with call_soon_threadsafe.
//
// Fairness: a completion found during its own submit makes `await` return
// without yielding, so a task reading cached data in a loop would starve
// every other task. One in every kYieldEvery such completions is resolved
// on the loop's next turn instead, which lets the others run.
//
// Ownership: reference counted. The PortRegistry holds one reference per
// loop until cleanup; every bound backend, every work in flight (its
// PortShare, work.h) and every drain callable the loop holds (registered
// reader, scheduled call) one more, so a port outlives everything that can still deliver to it. The last
// reference frees it with the interpreter lock held, or, once Python is
// gone (or in a fork child, for a parent's port), `abandon` leaks its
// Python objects instead.
//
// Threads and locks: everything except `post`, `outstanding` and the
// reference count runs on the loop thread holding the interpreter lock (or,
// for a closed loop, on whichever thread holds it: nothing else uses the
// port then). `inbox_mutex_` is a leaf held only to append or swap.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvane {

class PortRegistry;
class Relay;
class Ring;
struct PendingSubmission;

// A piece of work finished off the loop thread. `complete(ctx, outcome,
// deliver)` runs on the loop thread with the interpreter lock: `deliver`
// false means the loop is gone and the work is only to be let go of.
struct Posted {
    void (*complete)(void *ctx, int64_t outcome, bool deliver);
    void *ctx;
    int64_t outcome;
};

constexpr unsigned kYieldEvery = 32;

class LoopPort {
public:
    // Loop thread, interpreter lock held: watches the loop (add_reader, or
    // a relay thread). Throws std::runtime_error "Failed to get
    // call_soon_threadsafe from loop", or what the eventfd costs.
    LoopPort(PyObject *loop, PortRegistry *registry);
    LoopPort(const LoopPort &) = delete;
    LoopPort &operator=(const LoopPort &) = delete;

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    bool try_retain() noexcept;
    void release() noexcept;  // interpreter lock held
    void abandon() noexcept;  // no Python: leaks the Python objects
    // True while anything but the registry holds the port.
    bool in_use() const noexcept { return refs_.load() > 1; }
    PyObject *loop_key() const noexcept { return loop_key_; }
    uint64_t generation() const noexcept { return generation_; }

    // Operations created for this loop and not yet finished.
    std::atomic<int64_t> outstanding{0};

    // --- Any thread, no interpreter lock.
    void post(const Posted &p);

    // --- Loop thread, interpreter lock held.
    // The loop's ring, made and watched on first use; null with `err` set.
    Ring *ring(int &err);
    // Hands an entry to the ring and finishes what the kernel completed
    // meanwhile (the ring must exist: see `ring`). `batchable`: the work
    // cannot finish during the submit anyway (it goes to the device or the
    // kernel's workers), so while other ring work is in flight its submission
    // waits for the end of the loop's current turn, together with the
    // others made in that turn (one system call and one device notification
    // for all of them, instead of one each).
    void submit_to_ring(const PendingSubmission &s, bool batchable = false);
    // Resolves a future (steals `future` and `value`): now, or, for every
    // kYieldEvery-th completion found during its own submit, on the loop's
    // next turn.
    void resolve(PyObject *future, PyObject *value, bool exception, bool found_inline);
    // Finishes everything that waits: posted work, ring completions, and
    // resolutions put off for fairness.
    void drain();
    // close() on the loop thread with ring operations in flight: waits (the
    // interpreter lock released) at most `timeout_ms` for ring completions,
    // then finishes them.
    void wait_and_drain(int timeout_ms);

    // --- Interpreter lock held, any thread.
    bool serves_closed_loop();
    // The loop is closed: lets go of everything that waits for it, without
    // resolving anything (nobody can await a closed loop's futures).
    void drop_pending();
    // Stops the relay thread (a closed loop, exit); at exit also lets go of
    // the loop, so that a loop left open can be collected, and of waiting
    // work. The caller holds a reference of its own.
    void shutdown(bool at_exit);

private:
    ~LoopPort();
    struct Resolution {
        PyObject *future;
        PyObject *value;
        bool exception;
    };
    void watch(int fd);  // add_reader, or the relay's poll set
    // A new callable that runs `drain` and holds a reference on this port
    // (what the loop keeps for a registered reader or a scheduled call).
    PyObject *new_drain_call();
    void schedule_drain_soon();
    // Work queued by other threads, and resolutions put off for fairness:
    // finished (`deliver`), or let go of when the loop is gone.
    void finish_posted(bool deliver);
    void finish_put_off(bool deliver);
    // Submits the entries held for the end of the loop's turn.
    void flush_held();

    std::atomic<long> refs_{1};
    PortRegistry *registry_;
    PyObject *loop_key_;  // identity only
    uint64_t generation_;
    PyObject *loop_ = nullptr;                  // strong
    PyObject *call_soon_threadsafe_ = nullptr;  // strong
    bool reader_watch_ = false;                 // the loop watches our descriptors
    std::unique_ptr<Relay> relay_;              // when it cannot
    int wake_fd_ = -1;
    std::unique_ptr<Ring> ring_;

    std::mutex inbox_mutex_;
    std::vector<Posted> inbox_;

    std::vector<Resolution> deferred_;
    bool drain_scheduled_ = false;
    bool submissions_held_ = false;  // entries wait for the drain to submit
    unsigned found_inline_ = 0;
    bool dead_ = false;
};

// Owning handle on a port (one reference). Copying retains; the destructor
// releases, so it runs with the interpreter lock held.
class PortRef {
public:
    PortRef() = default;
    static PortRef adopt(LoopPort *p) {
        PortRef r;
        r.ptr_ = p;
        return r;
    }
    PortRef(const PortRef &o) : ptr_(o.ptr_) {
        if (ptr_)
            ptr_->retain();
    }
    PortRef(PortRef &&o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
    PortRef &operator=(PortRef o) noexcept {
        std::swap(ptr_, o.ptr_);
        return *this;
    }
    ~PortRef() { reset(); }
    void reset() noexcept {
        if (ptr_)
            std::exchange(ptr_, nullptr)->release();
    }
    void abandon() noexcept {
        if (ptr_)
            std::exchange(ptr_, nullptr)->abandon();
    }
    LoopPort *detach() noexcept { return std::exchange(ptr_, nullptr); }
    LoopPort *get() const { return ptr_; }
    LoopPort *operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    LoopPort *ptr_ = nullptr;
};

// Creates the type of the drain callable; called at import.
bool init_drain_call_type();

}  // namespace corvane
