#include "uring/uring_instance.h"

#include "completion/pending_op.h"
#include "python/python_gate.h"
#include "runtime/runtime.h"
#include "uring/ring_dispatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace corvane {

namespace {

// User data of internal entries: 0 is the wake-up poll (or the fallback
// timeout that replaces it); kCancelTag the cancellation sent at stop.
constexpr uint64_t kCancelTag = 1;

void prep_wake_poll(io_uring_sqe *sqe, int fd) {
    io_uring_prep_poll_add(sqe, fd, POLLIN);
    io_uring_sqe_set_data64(sqe, 0);
}

void write_wake(int fd) {
    if (fd == -1)
        return;
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
}

}  // namespace

bool probe_io_uring() {
    io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) < 0)
        return false;
    io_uring_queue_exit(&ring);
    return true;
}

UringInstance *UringInstance::create(PyObject *loop, uint32_t depth, bool sqpoll, int &err) {
    auto *inst = new UringInstance();
    inst->generation_ = Runtime::generation();
    auto fail = [&](int e) -> UringInstance * {
        err = e;
        inst->release();
        return nullptr;
    };
    inst->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inst->wake_fd_ == -1)
        return fail(errno);
    Runtime::track_fd(inst->wake_fd_);
    unsigned base = sqpoll ? IORING_SETUP_SQPOLL : 0;
    int rc = io_uring_queue_init(depth, &inst->ring_,
                                 base | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG);
    if (rc < 0)
        rc = io_uring_queue_init(depth, &inst->ring_, base);
    if (rc < 0)
        return fail(-rc);
    inst->ring_ready_ = true;
    Runtime::track_fd(inst->ring_.ring_fd);
    // A fork child must never write into (or unmap) the ring the parent
    // keeps using: the child does not get the mappings at all.
    io_uring_ring_dontfork(&inst->ring_);
    io_uring_sqe *sqe = io_uring_get_sqe(&inst->ring_);
    if (!sqe)
        return fail(EBUSY);
    prep_wake_poll(sqe, inst->wake_fd_);
    rc = io_uring_submit(&inst->ring_);
    if (rc < 0)
        return fail(-rc);
    // Only a ready ring holds the loop; a failed creation has nothing to give back.
    inst->loop_ = Py_NewRef(loop);
    return inst;
}

void UringInstance::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // A parent's ring in a fork child: its thread does not exist here and
    // its memory is not mapped; the parent owns it.
    if (generation_ == Runtime::generation())
        delete this;
}

UringInstance::~UringInstance() {
    alive_.store(false);
    stop_requested_.store(true);
    { std::lock_guard lock(park_mutex_); }
    park_cv_.notify_all();
    write_wake(wake_fd_);
    // The thread is joined by stop_ring before the last reference can go
    // (every holder of the last references stops the ring first); a ring
    // whose thread never started has nothing to join.
    if (completion_thread_.joinable())
        completion_thread_.join();
    if (ring_ready_) {
        Runtime::untrack_fd(ring_.ring_fd);
        io_uring_queue_exit(&ring_);
    }
    if (wake_fd_ != -1) {
        Runtime::untrack_fd(wake_fd_);
        ::close(wake_fd_);
    }
}

void UringInstance::start_thread() {
    std::lock_guard guard(thread_mutex_);
    if (!thread_started_.load()) {
        completion_thread_ = std::thread([this] { completion_loop(); });
        thread_started_.store(true);
    }
}

void UringInstance::fill(io_uring_sqe *sqe, const PendingSubmission &s) {
    switch (s.opcode) {
        case kOpRead:
            io_uring_prep_read(sqe, s.fd, reinterpret_cast<void *>(s.addr), s.len, s.offset);
            break;
        case kOpWrite:
            io_uring_prep_write(sqe, s.fd, reinterpret_cast<const void *>(s.addr), s.len,
                                s.offset);
            break;
        case kOpDatasync:
            io_uring_prep_fsync(sqe, s.fd, IORING_FSYNC_DATASYNC);
            break;
        default:
            io_uring_prep_fsync(sqe, s.fd, 0);
            break;
    }
    if (s.len > kInlineTransferLimit)
        sqe->flags |= IOSQE_ASYNC;
    io_uring_sqe_set_data64(sqe, s.record);
}

void UringInstance::submit(const PendingSubmission &s) {
    std::lock_guard guard(submit_mutex_);
    ops_in_ring_.fetch_add(1);
    if (overflow_.empty()) {
        if (io_uring_sqe *sqe = io_uring_get_sqe(&ring_)) {
            fill(sqe, s);
            io_uring_submit(&ring_);
            return;
        }
    }
    // Queued behind earlier requests so that none is overtaken; the
    // completion thread moves the queue in on its next turn.
    overflow_.push_back(s);
}

void UringInstance::move_overflow() {
    std::lock_guard guard(submit_mutex_);
    unsigned filled = 0;
    while (!overflow_.empty()) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
        if (!sqe) {
            if (filled == 0)
                break;
            io_uring_submit(&ring_);
            filled = 0;
            continue;
        }
        fill(sqe, overflow_.front());
        overflow_.pop_front();
        ++filled;
    }
    if (filled)
        io_uring_submit(&ring_);
}

bool UringInstance::arm_wake_poll() {
    if (io_uring_sqe *sqe = io_uring_get_sqe(&ring_)) {
        prep_wake_poll(sqe, wake_fd_);
        io_uring_submit(&ring_);
        return true;
    }
    if (io_uring_sqe *sqe = io_uring_get_sqe(&ring_)) {
        io_uring_prep_timeout(sqe, &fallback_timeout_, 0, 0);
        io_uring_sqe_set_data64(sqe, 0);
        io_uring_submit(&ring_);
        return true;
    }
    return false;
}

void UringInstance::completion_loop() {
    mark_native_thread();
    pthread_setname_np(pthread_self(), "corvane-uring");
    std::vector<std::pair<uint64_t, int32_t>> harvested;
    harvested.reserve(64);
    for (;;) {
        if (stop_requested_.load())
            return;
        park_while_idle();
        if (stop_requested_.load())
            return;
        io_uring_cqe *cqe = nullptr;
        int rc = __io_uring_get_cqe(&ring_, &cqe, 0, 1, nullptr);
        if (rc == -EINTR || rc == -EEXIST)
            continue;
        if (rc < 0)
            return;
        bool poll_fired = false;
        {
            std::lock_guard guard(completion_mutex_);
            unsigned head;
            unsigned seen = 0;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                uint64_t ud = io_uring_cqe_get_data64(cqe);
                if (ud == 0)
                    poll_fired = true;
                else if (ud != kCancelTag)
                    harvested.emplace_back(ud, cqe->res);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
        }
        move_overflow();
        if (poll_fired && !stop_requested_.load()) {
            std::lock_guard guard(submit_mutex_);
            arm_wake_poll();
        }
        if (!harvested.empty()) {
            ops_in_ring_.fetch_sub(harvested.size());
            for (auto &[ud, res] : harvested)
                dispatch_ring_result(this, reinterpret_cast<PendingOp *>(ud), res,
                                     Delivery::batched);
            harvested.clear();
        }
    }
}

// Waiting in the ring would wake this thread for every completion the kernel
// posts, including the ones the submitting loop thread reaps itself an
// instant later (page-cache reads complete during the submit). That wake-up
// costs the loop thread a context switch per operation, so the thread parks
// on a condition variable while the ring holds none of its records and
// nothing waits in `overflow_`; a submitter that leaves records in the ring
// after its reap unparks it. Both sides use sequentially consistent
// operations on `parked_` and `ops_in_ring_`, so one of them always sees the
// other.
void UringInstance::park_while_idle() {
    std::unique_lock lock(park_mutex_);
    parked_.store(true);
    while (ops_in_ring_.load() == 0 && !stop_requested_.load())
        park_cv_.wait(lock);
    parked_.store(false);
}

void UringInstance::unpark_if_needed() {
    if (ops_in_ring_.load() > 0 && parked_.load()) {
        { std::lock_guard lock(park_mutex_); }
        park_cv_.notify_one();
    }
}

void UringInstance::reap_completions() {
    std::unique_lock guard(completion_mutex_, std::try_to_lock);
    if (!guard.owns_lock())
        return;
    std::pair<uint64_t, int32_t> local[32];
    unsigned n = 0;
    unsigned head;
    io_uring_cqe *cqe;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring_, head, cqe) {
        uint64_t ud = io_uring_cqe_get_data64(cqe);
        if (ud == 0 || n == 32)
            break;
        ++seen;
        if (ud != kCancelTag)
            local[n++] = {ud, cqe->res};
    }
    io_uring_cq_advance(&ring_, seen);
    guard.unlock();
    if (n)
        ops_in_ring_.fetch_sub(n);
    for (unsigned i = 0; i < n; ++i)
        dispatch_ring_result(this, reinterpret_cast<PendingOp *>(local[i].first),
                             local[i].second, Delivery::direct);
}

void UringInstance::stop_ring() {
    alive_.store(false);
    stop_requested_.store(true);
    { std::lock_guard lock(park_mutex_); }
    park_cv_.notify_all();
    write_wake(wake_fd_);
    {
        std::lock_guard guard(thread_mutex_);
        if (completion_thread_.joinable())
            completion_thread_.join();
    }
    finish_leftovers();
    if (loop_) {
        GilFromNative gil;
        if (gil.ok())
            Py_CLEAR(loop_);
        else
            loop_ = nullptr;  // Python is gone: abandoned
    }
}

// After the completion thread has ended nobody would harvest this ring any
// more: fail what never reached the kernel, ask the kernel to cancel what
// is still running, and deliver whatever completes within a short bound, so
// that awaiting tasks do not wait forever.
void UringInstance::finish_leftovers() {
    if (!ring_ready_)
        return;
    std::deque<PendingSubmission> never_sent;
    {
        std::lock_guard guard(submit_mutex_);
        never_sent.swap(overflow_);
        ops_in_ring_.fetch_sub(never_sent.size());
        if (ops_in_ring_.load() > 0) {
            if (io_uring_sqe *sqe = io_uring_get_sqe(&ring_)) {
                io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
                io_uring_sqe_set_data64(sqe, kCancelTag);
                io_uring_submit(&ring_);
            }
        }
    }
    for (const PendingSubmission &s : never_sent)
        finish(reinterpret_cast<PendingOp *>(s.record), -ECANCELED, Delivery::batched);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::vector<std::pair<uint64_t, int32_t>> harvested;
    while (ops_in_ring_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        __kernel_timespec ts{0, 50 * 1000 * 1000};
        io_uring_cqe *cqe = nullptr;
        int rc = io_uring_wait_cqe_timeout(&ring_, &cqe, &ts);
        if (rc < 0 && rc != -ETIME && rc != -EINTR)
            break;
        {
            std::lock_guard guard(completion_mutex_);
            unsigned head;
            unsigned seen = 0;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                uint64_t ud = io_uring_cqe_get_data64(cqe);
                if (ud != 0 && ud != kCancelTag)
                    harvested.emplace_back(ud, cqe->res);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
        }
        ops_in_ring_.fetch_sub(harvested.size());
        // A cancelled continuation still reports what earlier calls moved.
        for (auto &[ud, res] : harvested)
            dispatch_ring_result(nullptr, reinterpret_cast<PendingOp *>(ud), res,
                                 Delivery::batched);
        harvested.clear();
    }
}

}  // namespace corvane
