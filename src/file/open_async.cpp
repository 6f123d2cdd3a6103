#include "file/open_async.h"

#include "core/config.h"
#include "core/eintr.h"
#include "core/open_mode.h"
#include "core/thread_pool.h"
#include "file/async_file.h"
#include "loop/port_registry.h"
#include "loop/runtime.h"
#include "py/errors.h"
#include "py/py_cache.h"
#include "py/python_gate.h"

#include "core/ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nb = nanobind;

namespace corvane {

namespace {

// What an open found: the descriptor, or the errno of the open (or of the
// ring it needed); a mode the grammar refuses leaves `mode_error` set.
struct NativeOpen {
    int fd = -1;
    int error = 0;
    bool append = false;
    std::string mode_error;
};

// Owns everything it holds. One open path per engine, chosen when the task
// is made (`engine`, which the new file keeps): the thread engine's open(2)
// on a pool worker; the io_uring engine's openat through the loop's ring
// (with the look at what the path names, see submit_ring_open). Either way
// the task finishes on the loop thread (or is discarded at exit).
struct OpenTask : RingWork {
    PortRef port;
    PyObject *future = nullptr;  // strong
    std::string path;
    std::string mode;
    // open_file: explicit flags and permission bits; a failure is reported
    // as Python's own open reports it, naming `filename` (strong).
    bool explicit_flags = false;
    int flags = 0;
    int perm = 0;
    PyObject *filename = nullptr;
    Engine engine = Engine::threads;
    NativeOpen opened;  // the result
    bool probing = false;  // ring: the O_PATH look at what the path names

    OpenTask();

    // Interpreter lock held.
    ~OpenTask() {
        Py_XDECREF(future);
        Py_XDECREF(filename);
    }
};

void ring_open_done(RingWork *self, LoopPort *port, int32_t res, bool found_inline);
void ring_open_drop(RingWork *self, int32_t res);

OpenTask::OpenTask() : RingWork{ring_open_done, ring_open_drop} {}

// The exception a failed construction left, as an object to deliver.
PyObject *exception_for_current_failure() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
        return take_raised_exception();
    } catch (nb::builtin_exception &e) {
        return build_exception(py_cache.value_error, 0, e.what());
    } catch (const std::exception &e) {
        return build_exception(py_cache.os_error, 0, e.what());
    } catch (...) {
    }
    return nullptr;
}

void discard_open_task(void *ctx) {
    // Process exit with Python gone: leak the Python references.
    auto *task = static_cast<OpenTask *>(ctx);
    task->port.abandon();
    task->future = nullptr;
    task->filename = nullptr;
    delete task;
}

// The new AsyncFile, or null with an error raised natively (thrown).
PyObject *wrap_opened(const OpenTask &task, const NativeOpen &opened) {
    if (!opened.mode_error.empty())
        throw nb::value_error(opened.mode_error.c_str());
    if (opened.fd < 0) {
        if (task.explicit_flags) {
            raise_os_error(opened.error, task.filename);
        }
        raise_contract_error(opened.error, "Failed to open file", task.path.c_str());
    }
    auto *file = new PyAsyncFile(new IOBackend(
        task.engine, OpenedFd{opened.fd, opened.append, true, task.explicit_flags}));
    try {
        return nb::cast(file, nb::rv_policy::take_ownership).release().ptr();
    } catch (...) {
        delete file;
        throw;
    }
}

// Loop thread, interpreter lock held: the open's outcome becomes the
// future's result (a new AsyncFile) or exception.
void complete_open(void *ctx, int64_t, bool deliver) {
    auto *task = static_cast<OpenTask *>(ctx);
    LoopPort *port = task->port.get();
    port->outstanding.fetch_sub(1);
    if (!deliver) {
        // The loop is gone: nobody takes the file.
        if (task->opened.fd >= 0)
            ::close(task->opened.fd);
        delete task;
        return;
    }
    PyObject *value;
    bool exception = false;
    try {
        value = wrap_opened(*task, task->opened);
    } catch (...) {
        exception = true;
        value = exception_for_current_failure();
        if (!value) {
            PyErr_Clear();
            value = PyObject_CallNoArgs(py_cache.os_error);
        }
    }
    if (value)
        port->resolve(std::exchange(task->future, nullptr), value, exception, false);
    delete task;  // releases the port reference with the interpreter lock
}

void run_open_task(void *ctx) {
    auto *task = static_cast<OpenTask *>(ctx);
    // The open may block for as long as it likes (a FIFO without a writer, a
    // slow file system); the result is built on the loop thread.
    task->opened.fd = retry_on_eintr([&] { return ::open(task->path.c_str(), task->flags, task->perm); });
    task->opened.error = task->opened.fd < 0 ? errno : 0;
    task->port->post(Posted{complete_open, task, 0});
}

// The open's flags, from the mode for open_async (a mode error is the
// future's). False when the mode is refused.
bool read_mode(OpenTask &task) {
    if (task.explicit_flags) {
        task.opened.append = (task.flags & O_APPEND) != 0;
        return true;
    }
    try {
        ModeFlags m = parse_path_mode(task.mode);
        check_path(task.path);
        task.flags = m.open_flags;
        task.perm = kNewFileMode;
        task.opened.append = m.append;
        return true;
    } catch (const std::exception &e) {
        PyErr_Clear();
        task.opened.mode_error = e.what();
        return false;
    }
}

void hand_to_pool(OpenTask *task) {
    GlobalThreadPool &pool = Runtime::get().pool();
    pool.ensure_started(config::effective_worker_count());
    pool.submit(PoolTask{run_open_task, discard_open_task, task});
}

// Opens through the loop's ring, so that an open the kernel can finish
// during the submit (a cached path) costs no thread at all. The ring tries
// an open without blocking first, which would open a FIFO (or a device)
// without waiting for its other end; so a path not known to be a regular
// file or a directory is first looked at with O_PATH (which opens nothing)
// and anything else goes to a pool worker's open(2). An open the kernel
// cannot do without blocking (O_CREAT, O_TRUNC) is handed to its own
// workers, where it blocks as open(2) does.
void submit_ring_open(OpenTask *task, LoopPort *port, bool probe_first) {
    int flags = task->flags;
    bool probe = probe_first && (flags & (O_CREAT | O_TRUNC)) == 0;
    task->probing = probe;
    port->submit_to_ring(PendingSubmission{reinterpret_cast<uint64_t>(static_cast<RingWork *>(task)),
                                   kOpOpenat, AT_FDCWD,
                                   reinterpret_cast<uint64_t>(task->path.c_str()),
                                   uint32_t(task->perm),
                                   uint64_t(uint32_t(probe ? (O_PATH | O_CLOEXEC) : flags))});
}

void ring_open_done(RingWork *self, LoopPort *port, int32_t res, bool) {
    auto *task = static_cast<OpenTask *>(self);
    if (task->probing && res >= 0) {
        struct stat st;
        bool plain = fstat(res, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        ::close(res);
        if (!plain) {
            // A FIFO or a device: opened as open(2) opens it, waiting for
            // the other end if it must; the file keeps the ring engine.
            hand_to_pool(task);
            return;
        }
        submit_ring_open(task, port, false);
        return;
    }
    task->opened.fd = res >= 0 ? res : -1;
    task->opened.error = res >= 0 ? 0 : -res;
    complete_open(task, 0, true);
}

void ring_open_drop(RingWork *self, int32_t res) {
    auto *task = static_cast<OpenTask *>(self);
    if (res >= 0)
        ::close(res);
    task->opened.fd = -1;
    complete_open(task, 0, false);
}

// Takes over `task` whatever happens.
nb::object submit_open(std::unique_ptr<OpenTask> task) {
    auto [future, port] = start_loop_work();
    try {
        task->port = port;
        task->future = Py_NewRef(future.ptr());
        task->engine = engine_for_new_files();
        if (!read_mode(*task)) {
            complete_open(task.release(), 0, true);
            return future;
        }
        if (task->engine == Engine::threads) {
            hand_to_pool(task.get());
            task.release();
            return future;
        }
        int err = 0;
        if (!port->ring(err)) {
            // No ring for this loop (out of descriptors or memory): the
            // open fails as the file's first transfer would.
            task->opened.error = err ? err : EINVAL;
            complete_open(task.release(), 0, true);
            return future;
        }
        submit_ring_open(task.release(), port.get(), true);
    } catch (...) {
        port->outstanding.fetch_sub(1);
        throw;
    }
    return future;
}

}  // namespace

nb::object open_file(nb::handle path, int flags, int perm) {
    nb::object encoded;
    if (PyUnicode_Check(path.ptr()))
        encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    else if (PyBytes_Check(path.ptr()))
        encoded = nb::borrow(path);
    else
        throw nb::type_error("path must be str or bytes");
    if (!encoded.is_valid())
        throw nb::python_error();
    std::string native(PyBytes_AsString(encoded.ptr()), size_t(PyBytes_Size(encoded.ptr())));
    check_path(native);
    auto task = std::make_unique<OpenTask>();
    task->path = std::move(native);
    task->explicit_flags = true;
    task->flags = flags;
    task->perm = perm;
    task->filename = Py_NewRef(path.ptr());
    return submit_open(std::move(task));
}

nb::object open_async(const std::string &path, const std::string &mode) {
    auto task = std::make_unique<OpenTask>();
    task->path = path;
    task->mode = mode;
    return submit_open(std::move(task));
}

}  // namespace corvane
