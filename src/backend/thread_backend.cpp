#include "backend/thread_backend.h"

#include "backend/open_mode.h"
#include "completion/py_cache.h"
#include "module/runtime_config.h"
#include "pool/thread_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvane {

namespace {

// The unit of work handed to the pool: four words in one small block.
struct IoTask {
    IOBackendBase *backend;
    PendingOp *op;
    int64_t offset;
    uint64_t length;
};

void run_io_task(void *ctx) {
    auto *task = static_cast<IoTask *>(ctx);
    IOBackendBase *backend = task->backend;
    PendingOp *op = task->op;
    const int64_t offset = task->offset;
    const uint64_t length = task->length;
    delete task;

    char *buf = op->data();
    const int fd = backend->io_fd();
    if (is_sync_opcode(op->opcode)) {
        int r = op->opcode == kOpDatasync ? fdatasync(fd) : fsync(fd);
        if (r != 0)
            backend->fail_op(op, uint32_t(errno));
        else
            backend->complete_op(op, 0);
        return;
    }
    const bool is_write = op->opcode == kOpWrite;
    uint64_t done = 0;
    int err = 0;
    // One call per operation, except that a transfer longer than the kernel
    // moves in one call is continued until complete, end of file or error.
    while (done < length) {
        size_t chunk = size_t(std::min(length - done, kMaxTransferChunk));
        ssize_t r = is_write ? pwrite(fd, buf + done, chunk, off_t(offset + done))
                             : pread(fd, buf + done, chunk, off_t(offset + done));
        if (r < 0) {
            err = errno;
            break;
        }
        done += uint64_t(r);
        if (size_t(r) < chunk)
            break;
    }
    if (err != 0 && done == 0)
        backend->fail_op(op, uint32_t(err));
    else
        backend->complete_op(op, int64_t(done));
}

void discard_io_task(void *ctx) {
    // Process exit with the Python gate closed: nothing may touch Python.
    auto *task = static_cast<IoTask *>(ctx);
    task->backend->abandon_op(task->op);
    delete task;
}

}  // namespace

LastLoopCache &ThreadIOBackend::cache() {
    static LastLoopCache *c = new LastLoopCache();
    return *c;
}

ThreadIOBackend::ThreadIOBackend(const std::string &path, const std::string &mode)
    : IOBackendBase(), worker_count_(config::effective_worker_count()) {
    ModeFlags m = parse_path_mode(mode);
    check_path(path);
    int fd = open_path_or_raise(path, m.open_flags);
    init_from_open(fd, m.append);
}

ThreadIOBackend::ThreadIOBackend(int fd, const std::string &mode, bool owns_fd)
    : IOBackendBase(), worker_count_(config::effective_worker_count()) {
    bool append = parse_descriptor_mode(mode);
    init_adopted(fd, owns_fd, append);
}

ThreadIOBackend::ThreadIOBackend(OpenedFd opened)
    : IOBackendBase(), worker_count_(config::effective_worker_count()) {
    init_from_open(opened.fd, opened.append);
}

bool ThreadIOBackend::prepare_engine() {
    try {
        GlobalThreadPool::instance().ensure_started(worker_count_);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

void ThreadIOBackend::submit_io(PendingOp *op) {
    GlobalThreadPool &pool = GlobalThreadPool::instance();
    // The pool may have been stopped by cleanup since this file bound: start
    // it again rather than leave the task queued with no worker (an atomic
    // load when it runs).
    pool.ensure_started(worker_count_);
    auto *task = new IoTask{this, op, op->offset, op->size};
    pool.submit(PoolTask{run_io_task, discard_io_task, task});
}

PyObject *ThreadIOBackend::flush() {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.os_error, 0, "flush on closed file");
    if (fsync(fd_) != 0)
        return fail_future(future, py_cache.os_error, errno, "fsync failed");
    Py_INCREF(Py_None);
    return resolve_future(future, Py_None);
}

}  // namespace corvane
