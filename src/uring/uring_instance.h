// One io_uring ring per event loop with its completion thread.
//
// Ownership: shared handles (std::shared_ptr) held by the RingRegistry, the
// AllRings table and every bound IOUringBackend; the last handle destroys
// the ring. `loop` is a strong reference released only by `stop_ring`, with
// the interpreter lock (or abandoned once Python is gone).
//
// Threads and locks: `submit_mutex` guards the submission side (entries,
// io_uring_submit, `overflow`); `completion_mutex` guards consuming the
// completion queue. The completion thread never holds both, holds neither
// while waiting on the ring or for the interpreter lock, and takes the
// interpreter lock once per harvested batch. Loop threads only try-lock
// `completion_mutex`. `thread_mutex` is held while the thread is started.
// While the ring holds none of its records the thread parks on
// `park_cv_` (its mutex is a leaf); submitters that leave records in the
// ring after their own reap unpark it.
#pragma once

#include <Python.h>
#include <liburing.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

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

class UringInstance {
public:
    // Null when the eventfd, both ring set-ups or the first poll fail.
    static std::shared_ptr<UringInstance> create(PyObject *loop, uint32_t depth, bool sqpoll);
    ~UringInstance();
    UringInstance(const UringInstance &) = delete;
    UringInstance &operator=(const UringInstance &) = delete;

    // Starts the completion thread once.
    void start_thread();
    // Stops and joins the thread (interpreter lock NOT held), then completes
    // what is left on the ring and releases the loop reference.
    void stop_ring();

    // Writes one entry, or queues it behind earlier queued ones.
    // `submit_now` calls io_uring_submit for it. Returns nothing: the outcome
    // always reaches the record.
    void submit(const PendingSubmission &s, bool submit_now);
    // Non-blocking harvest of up to 32 completions by a loop thread
    // (interpreter lock held); delivered directly.
    void reap_completions();
    // After a submission and its reap: wakes the completion thread if
    // records are left in the ring for it.
    void unpark_if_needed();

    std::atomic<bool> alive{true};
    PyObject *loop = nullptr;

private:
    UringInstance() = default;
    void completion_loop();
    bool arm_wake_poll();  // submit_mutex held
    void fill(io_uring_sqe *sqe, const PendingSubmission &s);
    void move_overflow();
    void deliver_native(uint64_t record, int32_t res);  // interpreter lock held
    void finish_leftovers();
    void park_while_idle();

    io_uring ring_{};
    bool ring_ready_ = false;
    std::thread completion_thread_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> thread_started_{false};
    std::mutex thread_mutex_;
    int wake_fd_ = -1;
    uint32_t queue_depth_ = 0;
    bool sqpoll_ = false;
    std::mutex submit_mutex_;
    std::deque<PendingSubmission> overflow_;
    std::mutex completion_mutex_;
    // Records handed to the kernel and not yet harvested.
    std::atomic<uint64_t> ops_in_ring_{0};
    __kernel_timespec fallback_timeout_{1, 0};
    // Parking of the completion thread (see park_while_idle); leaf mutex.
    std::mutex park_mutex_;
    std::condition_variable park_cv_;
    std::atomic<bool> parked_{false};
};

// Routes one ring result to its record's backend: continues a transfer cut
// short by the per-call limit, otherwise completes the record. `direct`:
// the caller is a loop thread holding the interpreter lock.
class UringInstance;
void dispatch_ring_result(UringInstance *ring, PendingOp *op, int32_t res, bool direct);

// Availability probe: an 8-entry ring with no flags.
bool probe_io_uring();

}  // namespace corvane
