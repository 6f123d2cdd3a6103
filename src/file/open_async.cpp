#include "file/open_async.h"

#include "core/config.h"
#include "core/eintr.h"
#include "core/open_mode.h"
#include "file/async_file.h"
#include "loop/port_registry.h"
#include "loop/ring_dispatch.h"
#include "loop/runtime.h"
#include "loop/work.h"
#include "py/errors.h"
#include "py/py_cache.h"
#include "py/python_gate.h"

#include "core/ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

// The Work of one open. One open path per engine, chosen when the task is
// made (`engine`, which the new file keeps): the thread engine's open(2) on
// a pool worker; the io_uring engine's openat through the loop's ring (with
// the look at what the path names, see submit_ring_open). Either way it
// finishes on the loop thread (`finish`), is dropped with its loop, or
// abandoned at exit. Besides its future and port share it owns `filename`
// and, until the result takes it, the opened descriptor.
struct OpenTask final : Work {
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

    OpenTask() = default;

    // The open may block for as long as it likes (a FIFO without a writer, a
    // slow file system); the result is built on the loop thread.
    int64_t run_on_worker() override {
        opened.fd = open_retrying(path.c_str(), flags, perm);
        opened.error = opened.fd < 0 ? errno : 0;
        return 0;
    }
    void on_ring_result(LoopPort *port, int32_t res, bool found_inline) override;
    void on_ring_drop(int32_t res) override {
        if (res >= 0)
            ::close(res);
        drop(this);
    }
    PyObject *build_result(int64_t outcome, bool &exception) override;
    void dispose() override {
        // Not taken by a result (the loop is gone): nobody else closes it.
        if (opened.fd >= 0 && !taken)
            ::close(opened.fd);
        Py_XDECREF(filename);
        delete this;
    }
    void abandon() override {
        filename = nullptr;  // leaked: Python is gone
        delete this;
    }

private:
    bool taken = false;
};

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

// The new AsyncFile, or null with an error raised natively (thrown).
PyObject *wrap_opened(const OpenTask &task, const NativeOpen &opened) {
    if (!opened.mode_error.empty())
        throw nb::value_error(opened.mode_error.c_str());
    if (opened.fd < 0) {
        if (task.explicit_flags)
            raise_os_error(opened.error, task.filename);
        raise_api_error(opened.error, "Failed to open file", task.path.c_str());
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
    port->submit_to_ring(PendingSubmission{ring_record(task), kOpOpenat, AT_FDCWD,
                                   reinterpret_cast<uint64_t>(task->path.c_str()),
                                   uint32_t(task->perm),
                                   uint64_t(uint32_t(probe ? (O_PATH | O_CLOEXEC) : flags))});
}

// Loop thread: a pool worker opens what the ring should not. With no
// worker to be had, the open fails with that error.
void to_pool(OpenTask *task) {
    try {
        hand_to_pool(task);
    } catch (const std::system_error &e) {
        task->opened.fd = -1;
        task->opened.error = e.code().value() ? e.code().value() : EAGAIN;
        finish(task, 0, false);
    }
}

void OpenTask::on_ring_result(LoopPort *port, int32_t res, bool) {
    if (probing && res >= 0) {
        struct stat st;
        bool plain = fstat(res, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        ::close(res);
        if (!plain) {
            // A FIFO or a device: opened as open(2) opens it, waiting for
            // the other end if it must; the file keeps the ring engine.
            to_pool(this);
            return;
        }
        submit_ring_open(this, port, false);
        return;
    }
    opened.fd = res >= 0 ? res : -1;
    opened.error = res >= 0 ? 0 : -res;
    finish(this, 0, false);
}

// Loop thread, interpreter lock held: the open's outcome becomes the
// future's result (a new AsyncFile) or exception.
PyObject *OpenTask::build_result(int64_t, bool &exception) {
    taken = true;  // from here the result's path owns the descriptor
    try {
        return wrap_opened(*this, opened);
    } catch (...) {
        exception = true;
        PyObject *value = exception_for_current_failure();
        if (!value) {
            PyErr_Clear();
            value = PyObject_CallNoArgs(py_cache.os_error);
        }
        return value;
    }
}

// Takes over `task` whatever happens.
nb::object submit_open(std::unique_ptr<OpenTask> task) {
    auto [future, share] = start_loop_work();
    LoopPort *port = share.get();
    task->share = std::move(share);
    task->future = Py_NewRef(future.ptr());
    try {
        task->engine = engine_for_new_files();
        if (!read_mode(*task)) {
            finish(task.release(), 0, false);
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
            finish(task.release(), 0, false);
            return future;
        }
        submit_ring_open(task.get(), port, true);
        task.release();
    } catch (...) {
        drop(task.release());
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
