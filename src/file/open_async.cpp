#include "file/open_async.h"

#include "backend/open_mode.h"
#include "completion/port_registry.h"
#include "file/async_file.h"
#include "module/runtime_config.h"
#include "pool/thread_pool.h"
#include "python/py_cache.h"
#include "python/python_gate.h"
#include "runtime/runtime.h"

#include <unistd.h>

namespace nb = nanobind;

namespace corvane {

namespace {

// Owns everything it holds; runs on a pool worker, then finishes on the
// loop thread (or is discarded at exit).
struct OpenTask {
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
    NativeOpen opened;  // the worker's result

    // Interpreter lock held.
    ~OpenTask() {
        Py_XDECREF(future);
        Py_XDECREF(filename);
    }
};

// The exception a failed construction left, as an object to deliver.
PyObject *exception_for_current_failure() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && tb)
            PyException_SetTraceback(value, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        return value;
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
            set_error(build_os_error(opened.error, task.filename));
            throw nb::python_error();
        }
        raise_errno_error(uint32_t(opened.error), "Failed to open file", task.path.c_str());
    }
    auto *file = new PyAsyncFile(make_backend(opened));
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
    task->opened = task->explicit_flags ? open_natively(task->path, task->flags, task->perm)
                                        : open_natively(task->path, task->mode);
    task->port->post(Posted{complete_open, task, 0});
}

// Takes over `task` whatever happens.
nb::object submit_open(std::unique_ptr<OpenTask> task) {
    if (!Runtime::get().accepting())
        throw std::runtime_error(
            "corvane: the interpreter is shutting down; no new file operations are accepted");
    cached_or_throw(py_cache.get_running_loop, "asyncio.get_running_loop");
    nb::object loop = nb::steal(PyObject_CallNoArgs(py_cache.get_running_loop));
    if (!loop.is_valid())
        throw nb::python_error();
    nb::object future = nb::steal(call_method0(loop.ptr(), py_cache.name_create_future));
    if (!future.is_valid())
        throw nb::python_error();
    PortRef port = Runtime::get().ports().get(loop.ptr());
    loop.reset();
    port->outstanding.fetch_add(1);
    try {
        GlobalThreadPool &pool = Runtime::get().pool();
        pool.ensure_started(config::effective_worker_count());
        task->port = port;
        task->future = Py_NewRef(future.ptr());
        pool.submit(PoolTask{run_open_task, discard_open_task, task.get()});
        task.release();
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
