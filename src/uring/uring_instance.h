// One io_uring ring per event loop, with its completion thread.
//
// Ownership: reference counted (RingRef): the RingTable holds one reference
// per loop and every file bound to the loop one more; the last reference
// destroys the ring. A ring of an older process generation (a fork child
// holding the parent's ring) is never destroyed or touched: its memory is
// not mapped in the child. `loop` is a strong reference released by
// `stop_ring` with the interpreter lock (or abandoned once Python is gone).
//
// Threads and locks: `submit_mutex_` guards the submission side (entries,
// io_uring_submit, `overflow_`); `completion_mutex_` guards consuming the
// completion queue. The completion thread never holds both, holds neither
// while waiting on the ring or for the interpreter lock, and takes the
// interpreter lock once per harvested batch. Loop threads only try-lock
// `completion_mutex_`. `thread_mutex_` is held while the thread starts.
// While the ring holds none of its records the thread parks on `park_cv_`
// (its mutex is a leaf); submitters that leave records in the ring after
// their own reap unpark it.
#pragma once

#include <Python.h>
#include <liburing.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane {

struct PendingOp;

struct PendingSubmission {
    uint64_t record;
    int32_t opcode;
    int32_t fd;
    uint64_t addr;
    uint32_t len;
    uint64_t offset;
};

// Transfers longer than this are handed to the kernel's own workers
// (IOSQE_ASYNC) instead of being tried during the submit: a page-cache copy
// of many megabytes would otherwise run on the loop thread while it holds
// the interpreter lock.
constexpr uint32_t kInlineTransferLimit = 1u << 20;

class UringInstance {
public:
    // Null with `err` set when the eventfd, both ring set-ups or the first
    // poll fail. The new ring holds one reference for the caller.
    static UringInstance *create(PyObject *loop, uint32_t depth, bool sqpoll, int &err);
    UringInstance(const UringInstance &) = delete;
    UringInstance &operator=(const UringInstance &) = delete;

    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept;

    // Files bound to this ring (the table never drops a ring files use).
    void attach_file() noexcept { files_.fetch_add(1); }
    void detach_file() noexcept { files_.fetch_sub(1); }
    // Nothing uses the ring: no file, no record in the kernel or queued.
    bool idle() const noexcept { return files_.load() == 0 && ops_in_ring_.load() == 0; }

    // Starts the completion thread once. Throws std::system_error.
    void start_thread();
    // Stops and joins the thread (interpreter lock NOT held), then completes
    // what is left on the ring and releases the loop reference.
    void stop_ring();
    bool alive() const noexcept { return alive_.load(); }

    // Writes one entry, or queues it behind earlier queued ones, and submits.
    // The outcome always reaches the record.
    void submit(const PendingSubmission &s);
    // Non-blocking harvest of up to 32 completions by the loop thread
    // (interpreter lock held); delivered directly.
    void reap_completions();
    // After a submission and its reap: wakes the completion thread if
    // records are left in the ring for it.
    void unpark_if_needed();

    PyObject *loop() const noexcept { return loop_; }

private:
    UringInstance() = default;
    ~UringInstance();
    void completion_loop();
    bool arm_wake_poll();  // submit_mutex_ held
    void fill(io_uring_sqe *sqe, const PendingSubmission &s);
    void move_overflow();
    void finish_leftovers();
    void park_while_idle();

    std::atomic<long> refs_{1};
    std::atomic<long> files_{0};
    uint64_t generation_ = 0;
    std::atomic<bool> alive_{true};
    PyObject *loop_ = nullptr;

    io_uring ring_{};
    bool ring_ready_ = false;
    std::thread completion_thread_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> thread_started_{false};
    std::mutex thread_mutex_;
    int wake_fd_ = -1;
    std::mutex submit_mutex_;
    std::deque<PendingSubmission> overflow_;
    std::mutex completion_mutex_;
    // Records handed to the kernel (or queued in `overflow_`) and not yet
    // harvested.
    std::atomic<uint64_t> ops_in_ring_{0};
    __kernel_timespec fallback_timeout_{1, 0};
    // Parking of the completion thread (see park_while_idle); leaf mutex.
    std::mutex park_mutex_;
    std::condition_variable park_cv_;
    std::atomic<bool> parked_{false};
};

// Owning handle on a ring (one reference).
class RingRef {
public:
    RingRef() = default;
    static RingRef adopt(UringInstance *r) {
        RingRef ref;
        ref.ptr_ = r;
        return ref;
    }
    RingRef(const RingRef &o) : ptr_(o.ptr_) {
        if (ptr_)
            ptr_->retain();
    }
    RingRef(RingRef &&o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
    RingRef &operator=(RingRef o) noexcept {
        std::swap(ptr_, o.ptr_);
        return *this;
    }
    ~RingRef() { reset(); }
    void reset() noexcept {
        if (ptr_)
            std::exchange(ptr_, nullptr)->release();
    }
    UringInstance *get() const { return ptr_; }
    UringInstance *operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    bool operator==(const RingRef &o) const { return ptr_ == o.ptr_; }

private:
    UringInstance *ptr_ = nullptr;
};

// Availability probe: an 8-entry ring with no flags.
bool probe_io_uring();

}  // namespace corvane
