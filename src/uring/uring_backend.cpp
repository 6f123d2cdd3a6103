#include "uring/uring_backend.h"

#include "backend/open_mode.h"
#include "completion/py_cache.h"
#include "completion/python_gate.h"
#include "module/runtime_config.h"
#include "uring/ring_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

PendingSubmission next_call(PendingOp *op, int fd) {
    uint64_t remaining = op->size - op->done;
    op->chunk = uint32_t(std::min(remaining, kMaxTransferChunk));
    return PendingSubmission{reinterpret_cast<uint64_t>(op),
                             op->opcode,
                             fd,
                             reinterpret_cast<uint64_t>(op->data() + op->done),
                             is_sync_opcode(op->opcode) ? 0u : op->chunk,
                             is_sync_opcode(op->opcode) ? 0u : uint64_t(op->offset) + op->done};
}

void finish(PendingOp *op, int64_t raw, bool direct) {
    if (direct)
        op->backend->complete_op_direct(op, raw);
    else if (raw < 0)
        op->backend->fail_op(op, uint32_t(-raw));
    else
        op->backend->complete_op(op, raw);
}

}  // namespace

void dispatch_ring_result(UringInstance *ring, PendingOp *op, int32_t res, bool direct) {
    if (is_sync_opcode(op->opcode)) {
        finish(op, res, direct);
        return;
    }
    if (res > 0) {
        op->done += uint64_t(res);
        // A call cut at the kernel's per-call limit: continue the transfer
        // (same observable result as the thread engine).
        if (ring && uint32_t(res) == op->chunk && op->done < op->size) {
            ring->submit(next_call(op, op->backend->io_fd()), true);
            return;
        }
        finish(op, int64_t(op->done), direct);
        return;
    }
    if (res < 0 && op->done == 0) {
        finish(op, res, direct);
        return;
    }
    // End of file, or a failure after some bytes moved: report the bytes.
    finish(op, int64_t(op->done), direct);
}

namespace {

// The ring opens go through: one small ring per thread, made on its first
// open and torn down when the thread ends. Setting a ring up and down costs
// far more than the open itself, and the threads that open (pool workers,
// the threads constructing files) live long.
class OpenRing {
public:
    ~OpenRing() {
        if (ready_)
            io_uring_queue_exit(&ring_);
    }
    io_uring *get() {
        if (!tried_) {
            tried_ = true;
            ready_ = io_uring_queue_init(8, &ring_, 0) == 0;
        }
        return ready_ ? &ring_ : nullptr;
    }
    // After a failed submit or wait an entry or completion may be left
    // behind that a later open would mistake for its own: start afresh.
    void discard() {
        if (ready_)
            io_uring_queue_exit(&ring_);
        ready_ = false;
        tried_ = false;
    }

private:
    io_uring ring_{};
    bool tried_ = false;
    bool ready_ = false;
};

thread_local OpenRing tl_open_ring;

}  // namespace

int open_through_ring(const std::string &path, int flags, int perm) {
    int fd = -1;
    // The ring's open first tries without blocking, which opens a FIFO
    // without waiting for its other end; open(2) keeps the usual semantics
    // (and the same as the thread engine).
    struct stat st;
    bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    io_uring *ring = fifo ? nullptr : tl_open_ring.get();
    if (ring) {
        bool clean = false;
        if (io_uring_sqe *sqe = io_uring_get_sqe(ring)) {
            io_uring_prep_openat(sqe, AT_FDCWD, path.c_str(), flags, perm);
            io_uring_sqe_set_data64(sqe, 0);
            if (io_uring_submit(ring) == 1) {
                io_uring_cqe *cqe = nullptr;
                int rc;
                do {
                    rc = io_uring_wait_cqe(ring, &cqe);
                } while (rc == -EINTR);
                if (rc == 0) {
                    fd = cqe->res;
                    io_uring_cqe_seen(ring, cqe);
                    clean = true;
                }
            }
        }
        if (!clean)
            tl_open_ring.discard();
    }
    if (fd < 0)
        fd = ::open(path.c_str(), flags, perm);
    return fd;
}

LastLoopCache &IOUringBackend::cache() {
    static LastLoopCache *c = new LastLoopCache();
    return *c;
}

IOUringBackend::IOUringBackend(const std::string &path, const std::string &mode)
    : IOBackendBase() {
    ModeFlags m = parse_path_mode(mode);
    check_path(path);
    int fd;
    int err;
    {
        GilRelease release;
        fd = open_through_ring(path, m.open_flags);
        err = errno;
    }
    if (fd < 0)
        raise_errno_error(uint32_t(err), "Failed to open file", path.c_str());
    init_from_open(fd, m.append);
}

IOUringBackend::IOUringBackend(int fd, const std::string &mode, bool owns_fd)
    : IOBackendBase() {
    bool append = parse_descriptor_mode(mode);
    init_adopted(fd, owns_fd, append);
}

IOUringBackend::IOUringBackend(OpenedFd opened) : IOBackendBase() {
    init_from_open(opened.fd, opened.append);
}

IOUringBackend::~IOUringBackend() {
    // Dropping the handle may destroy a stopped ring; never under the
    // interpreter lock's protection of anything else.
    ring_handle_.reset();
}

bool IOUringBackend::prepare_engine() {
    auto ring = acquire_ring(loop_, config::io_uring_queue_depth(), config::io_uring_sqpoll());
    ring_handle_ = ring;
    if (!ring)
        return false;
    try {
        ring->start_thread();
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

void IOUringBackend::submit_io(PendingOp *op) {
    if (ring_handle_ && !ring_handle_->alive.load()) {
        // The ring was stopped under this open file (cleanup): move to the
        // loop's current ring so the operation is harvested.
        auto ring = acquire_ring(loop_, config::io_uring_queue_depth(), config::io_uring_sqpoll());
        if (ring) {
            try {
                ring->start_thread();
                ring_handle_ = std::move(ring);
            } catch (const std::exception &) {
                ring_handle_.reset();
            }
        } else {
            ring_handle_.reset();
        }
    }
    if (!ring_handle_) {
        fail_op(op, EINVAL);
        return;
    }
    // Keep the ring alive across the submission and the reap even if a
    // completion drops the last other handle.
    std::shared_ptr<UringInstance> ring = ring_handle_;
    ring->submit(next_call(op, io_fd()), true);
    ring->reap_completions();
    ring->unpark_if_needed();
}

void IOUringBackend::release_engine() { ring_handle_.reset(); }

PyObject *IOUringBackend::flush() {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.os_error, 0, "flush on closed file");
    PendingOp *op = new_buffer_op(0, future, int32_t(ResultKind::none));
    if (!op) {
        Py_DECREF(future);
        return nullptr;
    }
    start_io(op, kOpFsync, 0);
    return future;
}

}  // namespace corvane
