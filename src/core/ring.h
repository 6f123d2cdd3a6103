// The io_uring ring of one event loop.
//
// Only the loop's thread submits to it and reaps it: page-cache transfers
// complete during the submit and are reaped right after it; everything else
// is reaped when the loop, which watches the ring's descriptor (readable
// while completions wait), runs its port's drain. So the ring needs no lock
// and no thread of its own, and a completion costs no thread hand-off.
//
// Ownership: the LoopPort owns its ring. A ring made in an older process
// generation (a fork child's copy of the parent's) is never touched: its
// memory is not mapped in the child (MADV_DONTFORK).
#pragma once

#include <liburing.h>

#include <cstdint>
#include <deque>

namespace corvane {

// One entry. For kOpOpenat: `addr` is the path (alive until the result),
// `offset` the open flags and `len` the permission bits.
struct PendingSubmission {
    uint64_t record;  // the work it belongs to, or kCancelTag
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

class Ring {
public:
    // Null with `err` set when the ring cannot be made.
    static Ring *create(uint32_t depth, bool sqpoll, int &err);
    ~Ring();
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    int fd() const { return ring_.ring_fd; }
    // Records handed to the kernel (or waiting for room) and not yet reaped.
    uint64_t in_flight() const { return in_flight_; }

    // Writes one entry and submits it; with no room in the submission queue
    // it waits, in order, behind earlier ones until a reap makes room.
    // `now` false leaves the entry in the queue for the next `flush` (or
    // submit), so that entries written one after another reach the kernel,
    // and the device, together.
    void submit(const PendingSubmission &s, bool now = true);
    // Submits what `submit(s, false)` left in the queue.
    void flush();

    // Harvests at most `max` completions, calling `on_result(record, res)`
    // for each (the callback may submit), then moves waiting entries in.
    // Returns the number harvested.
    template <typename OnResult>
    unsigned reap(unsigned max, OnResult &&on_result);

    // Blocks (the caller released the interpreter lock) until a completion
    // waits or `timeout_ms` passed.
    void wait(int timeout_ms);

    // Asks the kernel to cancel everything in flight, and fails what never
    // reached it through `on_result(record, -ECANCELED)`.
    template <typename OnResult>
    void cancel_all(OnResult &&on_result);

private:
    Ring() = default;
    void fill(io_uring_sqe *sqe, const PendingSubmission &s);
    void move_waiting();

    io_uring ring_{};
    uint64_t generation_ = 0;
    uint64_t in_flight_ = 0;
    std::deque<PendingSubmission> waiting_;  // no room in the queue yet
};

// User data of the cancellation entry sent when a port stops.
constexpr uint64_t kCancelTag = 1;

template <typename OnResult>
unsigned Ring::reap(unsigned max, OnResult &&on_result) {
    unsigned n = 0;
    while (n < max) {
        io_uring_cqe *cqe = nullptr;
        if (io_uring_peek_cqe(&ring_, &cqe) != 0 || !cqe)
            break;
        uint64_t record = io_uring_cqe_get_data64(cqe);
        int32_t res = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        if (record == kCancelTag)
            continue;
        --in_flight_;
        ++n;
        on_result(record, res);
    }
    // Room was made (or a submit refused earlier, e.g. while completions
    // overflowed, left entries unsubmitted): hand them over now.
    if (!waiting_.empty() || io_uring_sq_ready(&ring_) > 0)
        move_waiting();
    return n;
}

template <typename OnResult>
void Ring::cancel_all(OnResult &&on_result) {
    std::deque<PendingSubmission> never_sent;
    never_sent.swap(waiting_);
    in_flight_ -= never_sent.size();
    for (const PendingSubmission &s : never_sent)
        on_result(s.record, -ECANCELED);
    if (in_flight_ == 0)
        return;
    if (io_uring_sqe *sqe = io_uring_get_sqe(&ring_)) {
        io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
        io_uring_sqe_set_data64(sqe, kCancelTag);
        io_uring_submit(&ring_);
    }
}

// Availability probe: an 8-entry ring with no flags.
enum class Probe { allowed, refused, transient };
Probe probe_io_uring();
// Whether a failure to set up a ring says nothing about the kernel: the
// process or the system is out of descriptors for the moment. Such a failure
// is reported, never remembered.
bool transient_setup_error(int err);

}  // namespace corvane
