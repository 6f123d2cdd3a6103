#include "file/thread_backend.h"

#include "core/config.h"
#include "core/eintr.h"
#include "core/open_mode.h"
#include "core/thread_pool.h"
#include "loop/completion.h"
#include "py/py_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace corvane {

namespace {

// One call per operation, except that a transfer longer than the kernel
// moves in one call is continued until complete, end of file or error.
// Positional, except a write at kAtFdOffset: write(2) at the descriptor's
// offset, which it moves.
// Returns the bytes moved, or minus the errno when the first call failed.
int64_t transfer(PendingOp *op, int fd) {
    if (is_sync_opcode(op->opcode)) {
        int r = retry_on_eintr([&] { return op->opcode == kOpDatasync ? fdatasync(fd) : fsync(fd); });
        return r == 0 ? 0 : -int64_t(errno);
    }
    char *buf = op->data();
    const bool is_write = op->opcode == kOpWrite;
    uint64_t done = op->done;  // what an earlier attempt already moved
    while (done < op->size) {
        size_t chunk = size_t(std::min(op->size - done, kMaxTransferChunk));
        ssize_t r;
        if (op->offset == kAtFdOffset) {
            // only writes are made this way
            r = retry_on_eintr([&] { return write(fd, buf + done, chunk); });
        } else {
            off_t at = off_t(op->offset + int64_t(done));
            r = retry_on_eintr([&] {
                return is_write ? pwrite(fd, buf + done, chunk, at) : pread(fd, buf + done, chunk, at);
            });
        }
        if (r < 0)
            return done == 0 ? -int64_t(errno) : int64_t(done);
        done += uint64_t(r);
        if (size_t(r) < chunk)
            break;
    }
    return int64_t(done);
}

void run_io_task(void *ctx) {
    auto *op = static_cast<PendingOp *>(ctx);
    post_completion(op, transfer(op, op->backend->io_fd()));
}

// Process exit with the Python gate closed: nothing may touch Python.
void discard_io_task(void *ctx) { abandon_op(static_cast<PendingOp *>(ctx)); }

}  // namespace

ThreadIOBackend::ThreadIOBackend(const std::string &path, const std::string &mode)
    : IOBackendBase(Engine::threads), worker_count_(config::effective_worker_count()) {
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
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    return 0;
}

void ThreadIOBackend::submit_io(PendingOp *op) {
    GlobalThreadPool &pool = Runtime::get().pool();
    // The pool may have been stopped by cleanup since this file bound: start
    // it again rather than leave the task queued with no worker (an atomic
    // load when it runs).
    try {
        pool.ensure_started(worker_count_);
    } catch (const std::system_error &e) {
        end_work(op);
        finish(op, -int64_t(e.code().value() ? e.code().value() : EAGAIN), false);
        return;
    }
    pool.submit(PoolTask{run_io_task, discard_io_task, op});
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
