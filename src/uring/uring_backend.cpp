#include "uring/uring_backend.h"

#include "backend/open_mode.h"
#include "completion/completion.h"
#include "module/runtime_config.h"
#include "python/py_cache.h"
#include "python/python_gate.h"
#include "uring/open_ring.h"
#include "uring/ring_dispatch.h"
#include "uring/ring_table.h"

#include <cerrno>

namespace corvane {

IOUringBackend::IOUringBackend(const std::string &path, const std::string &mode)
    : IOBackendBase(Engine::io_uring) {
    ModeFlags m = parse_path_mode(mode);
    check_path(path);
    int fd;
    int err;
    {
        GilRelease release;
        fd = open_through_ring(path, m.open_flags, kNewFileMode);
        err = errno;
    }
    if (fd < 0)
        raise_errno_error(uint32_t(err), "Failed to open file", path.c_str());
    init(fd, true, m.append);
}

IOUringBackend::IOUringBackend(int fd, const std::string &mode, bool owns_fd)
    : IOBackendBase(Engine::io_uring) {
    init(fd, owns_fd, parse_descriptor_mode(mode));
}

IOUringBackend::IOUringBackend(OpenedFd opened) : IOBackendBase(Engine::io_uring) {
    init(opened.fd, true, opened.append);
}

IOUringBackend::~IOUringBackend() { release_engine(); }

int IOUringBackend::prepare_engine() {
    int err = 0;
    ring_ = Runtime::get().rings().acquire(loop(), config::io_uring_queue_depth(),
                                           config::io_uring_sqpoll(), err);
    return ring_ ? 0 : (err ? err : EINVAL);
}

void IOUringBackend::release_engine() {
    if (ring_) {
        ring_->detach_file();
        ring_.reset();
    }
}

void IOUringBackend::forget_engine() {
    // The parent's ring: leave its counters alone (its memory is the
    // parent's copy); the handle drop below does not free it either.
    ring_.reset();
}

void IOUringBackend::submit_io(PendingOp *op) {
    if (!ring_ || !ring_->alive()) {
        // The ring was stopped under this open file (cleanup): move to the
        // loop's current ring so the operation is harvested.
        release_engine();
        int err = prepare_engine();
        if (err) {
            finish(op, -err, Delivery::direct);
            return;
        }
    }
    // Keep the ring alive across the submission and the reap even if a
    // completion drops the file's handle.
    RingRef ring = ring_;
    ring->submit(next_call(op, io_fd()));
    ring->reap_completions();
    ring->unpark_if_needed();
}

PyObject *IOUringBackend::flush() {
    bool ready;
    PyObject *future = begin(ready, py_cache.os_error, "flush on closed file");
    if (ready)
        return future;
    launch(new_op(future, ResultKind::none, 0), kOpFsync, 0);
    return future;
}

}  // namespace corvane
