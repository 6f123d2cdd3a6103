/*
 * Runs a file's operations as tasks on the runtime's worker pool, with the common bookkeeping left
 * to IOBackendBase. The constructors all end in init, which gets the descriptor, whether it is
 * owned and whether it appends. submit_io then passes an operation to a worker, while flush calls
 * fsync on the calling thread and settles its future before returning.
 */
#include "file/thread_backend.h"

#include "core/config.h"
#include "core/open_mode.h"
#include "core/thread_pool.h"
#include "loop/completion.h"
#include "py/py_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane {


ThreadIOBackend::ThreadIOBackend(const std::string &path, const std::string &mode)
    : IOBackendBase(Engine::threads), worker_count_(config::effective_worker_count()) {
    // The mode and path are checked before the open, so a refused mode never creates or truncates
    // a file.
    ModeFlags m = parse_path_mode(mode);
    check_path(path);
    int fd = open_path_or_raise(path, [&] { return ::open(path.c_str(), m.open_flags, kNewFileMode); });
    init(fd, true, m.append);
}

ThreadIOBackend::ThreadIOBackend(int fd, const std::string &mode, bool owns_fd)
    : IOBackendBase(Engine::threads), worker_count_(config::effective_worker_count()) {
    init(fd, owns_fd, parse_descriptor_mode(mode));
}

ThreadIOBackend::ThreadIOBackend(OpenedFd opened)
    : IOBackendBase(Engine::threads), worker_count_(config::effective_worker_count()) {
    init(opened.fd, true, opened.append);
}

int ThreadIOBackend::prepare_engine() {
    try {
        Runtime::get().pool().ensure_started(worker_count_);
    } catch (const std::system_error &e) {
        // A zero code would read as success here, so it becomes EAGAIN.
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    return 0;
}

void ThreadIOBackend::submit_io(PendingOp *op) {
    // The pool may have been stopped by cleanup since this file bound:
    // `hand_to_pool` starts it again rather than leave the task queued with
    // no worker (an atomic load when it runs).
    try {
        hand_to_pool(op, worker_count_);
    } catch (const std::system_error &e) {
        end_work(op);
        // Failure travels as a negative errno: EAGAIN, 11 on Linux, finishes the operation with
        // -11.
        finish(op, -int64_t(e.code().value() ? e.code().value() : EAGAIN), false);
    }
}

PyObject *ThreadIOBackend::flush() {
    bool ready;
    PyObject *future = begin(ready, py_cache.os_error, "flush on closed file");
    if (ready)
        return future;
    if (fsync(fd_.fd()) != 0)
        return settle(future, build_exception(py_cache.os_error, errno, "fsync failed"), true);
    return settle(future, Py_NewRef(Py_None), false);
}

}  // namespace corvane
