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

ThreadIOBackend::ThreadIOBackend(const std::string &path, const std::string &mode)
    : IOBackendBase(Engine::threads), worker_count_(config::effective_worker_count()) {
    ModeFlags m = parse_path_mode(mode);
    check_path(path);
    int fd = open_path_or_raise(path, [&] { return ::open(path.c_str(), m.open_flags, kNewFileMode); });
    init(OpenedFd{fd, m.append});
}

ThreadIOBackend::ThreadIOBackend(int fd, const std::string &mode, bool owns_fd)
    : IOBackendBase(Engine::threads), worker_count_(config::effective_worker_count()) {
    init(OpenedFd{fd, parse_descriptor_mode(mode), owns_fd});
}

ThreadIOBackend::ThreadIOBackend(OpenedFd opened)
    : IOBackendBase(Engine::threads), worker_count_(config::effective_worker_count()) {
    init(opened);
}

int ThreadIOBackend::prepare_engine() {
    try {
        Runtime::get().pool().ensure_started(worker_count_);
    } catch (const std::system_error &e) {
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    return 0;
}

void ThreadIOBackend::submit_io(PendingOp *op) { submit_to_pool(op, worker_count_); }

PyObject *ThreadIOBackend::flush() {
    bool ready;
    PyObject *future = begin_flush(ready);
    if (ready)
        return future;
    launch(new_op(future, ResultKind::none, 0), kOpFlush, 0);
    return future;
}

}  // namespace corvane
