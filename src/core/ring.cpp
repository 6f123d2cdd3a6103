#include "core/ring.h"

#include "core/io_opcode.h"
#include "core/process.h"

#include <poll.h>

#include <cerrno>

namespace corvane {

bool transient_setup_error(int err) { return err == EMFILE || err == ENFILE; }

// A ring that can be made is not enough: kernels before 5.6 make rings but
// know none of the operations the engine submits (reads and writes would
// fail with EINVAL), so those count as refusing io_uring. ENOMEM is not
// transient here: on kernels that charge rings to RLIMIT_MEMLOCK it is how
// a too small limit refuses every ring.
Probe probe_io_uring() {
    io_uring ring;
    if (int rc = io_uring_queue_init(8, &ring, 0); rc < 0)
        return transient_setup_error(-rc) ? Probe::transient : Probe::refused;
    bool usable = false;
    if (io_uring_probe *probe = io_uring_get_probe_ring(&ring)) {
        usable = true;
        for (int op : {IORING_OP_READ, IORING_OP_WRITE, IORING_OP_FSYNC, IORING_OP_OPENAT})
            usable &= io_uring_opcode_supported(probe, op) != 0;
        io_uring_free_probe(probe);
    }
    io_uring_queue_exit(&ring);
    return usable ? Probe::allowed : Probe::refused;
}

Ring *Ring::create(uint32_t depth, bool sqpoll, int &err) {
    auto *r = new Ring();
    // No cooperative task running: the loop waits in epoll, not in the
    // ring, and must be woken when the kernel has completion work for it.
    int rc = io_uring_queue_init(depth, &r->ring_, sqpoll ? IORING_SETUP_SQPOLL : 0);
    if (rc < 0) {
        err = -rc;
        delete r;
        return nullptr;
    }
    r->generation_ = process::generation();
    process::track_fd(r->ring_.ring_fd);
    // A fork child must never write into (or unmap) the ring the parent
    // keeps using: the child does not get the mappings at all.
    io_uring_ring_dontfork(&r->ring_);
    return r;
}

Ring::~Ring() {
    if (ring_.ring_fd < 0 || generation_ == 0)
        return;
    process::untrack_fd(ring_.ring_fd);
    io_uring_queue_exit(&ring_);
}

void Ring::fill(io_uring_sqe *sqe, const PendingSubmission &s) {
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
        case kOpOpenat:
            io_uring_prep_openat(sqe, s.fd, reinterpret_cast<const char *>(s.addr), int(s.offset),
                                 mode_t(s.len));
            break;
        default:
            io_uring_prep_fsync(sqe, s.fd, 0);
            break;
    }
    // Big transfers go straight to the kernel's workers, so a huge copy never
    // runs inside the submitting call on the loop thread. Small ones try
    // inline first. (Sending every write to the workers doubled one-task
    // write throughput, but appends then landed out of submission order.)
    if ((s.opcode == kOpRead || s.opcode == kOpWrite) && s.len > kInlineTransferLimit)
        sqe->flags |= IOSQE_ASYNC;
    io_uring_sqe_set_data64(sqe, s.record);
}

void Ring::submit(const PendingSubmission &s, bool now) {
    ++in_flight_;
    if (waiting_.empty()) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
        if (!sqe && !now) {
            // The queue is full of entries written for later: hand those
            // over now to make room.
            io_uring_submit(&ring_);
            sqe = io_uring_get_sqe(&ring_);
        }
        if (sqe) {
            fill(sqe, s);
            if (now)
                io_uring_submit(&ring_);
            return;
        }
    }
    waiting_.push_back(s);
}

void Ring::flush() {
    if (io_uring_sq_ready(&ring_) > 0)
        io_uring_submit(&ring_);
}

void Ring::move_waiting() {
    unsigned filled = 0;
    while (!waiting_.empty()) {
        io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
        if (!sqe)
            break;
        fill(sqe, waiting_.front());
        waiting_.pop_front();
        ++filled;
    }
    if (filled || io_uring_sq_ready(&ring_) > 0)
        io_uring_submit(&ring_);
}

void Ring::wait(int timeout_ms) {
    pollfd p{ring_.ring_fd, POLLIN, 0};
    (void)::poll(&p, 1, timeout_ms);
}

}  // namespace corvane
