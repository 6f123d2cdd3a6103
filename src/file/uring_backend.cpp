#include "file/uring_backend.h"

#include "core/open_mode.h"
#include "file/open_ring.h"
#include "loop/loop_port.h"
#include "loop/ring_dispatch.h"
#include "py/py_cache.h"
#include "py/python_gate.h"

#include <cerrno>

namespace corvane {

IOUringBackend::IOUringBackend(const std::string &path, const std::string &mode)
    : IOBackendBase(Engine::io_uring) {
    ModeFlags m = parse_path_mode(mode);
    check_path(path);
    int fd = open_path_or_raise(path, [&] { return open_through_ring(path, m.open_flags, kNewFileMode); });
    init(OpenedFd{fd, m.append});
}

IOUringBackend::IOUringBackend(int fd, const std::string &mode, bool owns_fd)
    : IOBackendBase(Engine::io_uring) {
    init(OpenedFd{fd, parse_descriptor_mode(mode), owns_fd});
}

IOUringBackend::IOUringBackend(OpenedFd opened) : IOBackendBase(Engine::io_uring) {
    init(opened);
}

int IOUringBackend::prepare_engine() {
    int err = 0;
    return port()->ring(err) ? 0 : (err ? err : EINVAL);
}

// Reads reach the ring only when the page cache could not answer them
// (or the file is O_DIRECT), and writes and syncs are never finished during
// the submit on the file systems here: all of them go to the device or the
// kernel's workers, so their submissions can be gathered.
void IOUringBackend::submit_io(PendingOp *op) {
    port()->submit_to_ring(next_call(op, io_fd()), true);
}

PyObject *IOUringBackend::flush() {
    bool ready;
    PyObject *future = begin_flush(ready);
    if (ready)
        return future;
    launch(new_op(future, ResultKind::none, 0), kOpFsync, 0);
    return future;
}

}  // namespace corvane
