#include "file/open_ring.h"

#include "core/eintr.h"
#include "core/ring.h"
#include "loop/runtime.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

namespace {

class OpenRing {
public:
    ~OpenRing() { discard(); }
    io_uring *get() {
        if (ready_ && generation_ != Runtime::generation()) {
            // Made before a fork: its memory is not mapped in this child.
            ready_ = false;
            tried_ = false;
        }
        if (!tried_) {
            int rc = io_uring_queue_init(8, &ring_, 0);
            ready_ = rc == 0;
            // Out of descriptors now is no reason to give up the ring for
            // the thread's lifetime: the next open tries again.
            tried_ = ready_ || !transient_setup_error(-rc);
            if (ready_) {
                generation_ = Runtime::generation();
                Runtime::track_fd(ring_.ring_fd);
                io_uring_ring_dontfork(&ring_);
            }
        }
        return ready_ ? &ring_ : nullptr;
    }
    // After a failed submit or wait an entry or completion may be left
    // behind that a later open would mistake for its own: start afresh.
    void discard() {
        if (ready_ && generation_ == Runtime::generation()) {
            Runtime::untrack_fd(ring_.ring_fd);
            io_uring_queue_exit(&ring_);
        }
        ready_ = false;
        tried_ = false;
    }

private:
    io_uring ring_{};
    bool tried_ = false;
    bool ready_ = false;
    uint64_t generation_ = 0;
};

thread_local OpenRing tl_open_ring;

}  // namespace

int open_through_ring(const std::string &path, int flags, int perm) {
    struct stat st;
    bool fifo = retry_on_eintr([&] { return ::stat(path.c_str(), &st); }) == 0 && S_ISFIFO(st.st_mode);
    io_uring *ring = fifo ? nullptr : tl_open_ring.get();
    if (!ring)
        return ::open(path.c_str(), flags, perm);
    io_uring_sqe *sqe = io_uring_get_sqe(ring);
    if (sqe) {
        io_uring_prep_openat(sqe, AT_FDCWD, path.c_str(), flags, mode_t(perm));
        io_uring_sqe_set_data64(sqe, 0);
        if (io_uring_submit(ring) == 1) {
            io_uring_cqe *cqe = nullptr;
            int rc;
            do {
                rc = io_uring_wait_cqe(ring, &cqe);
            } while (rc == -EINTR);
            if (rc == 0) {
                int res = cqe->res;
                io_uring_cqe_seen(ring, cqe);
                if (res >= 0)
                    return res;
                errno = -res;
                return -1;
            }
        }
    }
    tl_open_ring.discard();
    return ::open(path.c_str(), flags, perm);
}

}  // namespace corvane
