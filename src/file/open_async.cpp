#include "file/open_async.h"

#include "completion/loop_batcher.h"
#include "completion/py_cache.h"
#include "completion/python_gate.h"
#include "backend/open_mode.h"
#include "file/async_file.h"
#include "module/runtime_config.h"
#include "pool/thread_pool.h"

#include <unistd.h>

#include <cstring>

namespace nb = nanobind;

namespace corvane {

namespace {

// Owns everything it holds; destroyed after it ran (or discarded at exit).
struct OpenTask {
    BatcherRef batcher;
    PyObject *future;
    PyObject *set_result;
    std::string path;
    std::string mode;
    // open_file: explicit flags and permission bits; a failure is reported
    // as Python's own open reports it, naming `filename` (strong reference).
    bool explicit_flags = false;
    int flags = 0;
    int perm = 0;
    PyObject *filename = nullptr;
};

// OSError(errno, strerror, filename): Python picks the subclass.
PyObject *os_error_for(int err, PyObject *filename) {
    return PyObject_CallFunction(py_cache.os_error, "isO", err, strerror(err), filename);
}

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
    task->batcher.abandon();
    delete task;
}

void run_open_task(void *ctx) {
    auto *task = static_cast<OpenTask *>(ctx);
    // The open may block for as long as it likes (a FIFO without a writer, a
    // slow file system): it runs before this thread asks for the interpreter,
    // so interpreter shutdown never has to wait for it.
    NativeOpen opened = task->explicit_flags
                            ? open_natively(task->path, task->flags, task->perm)
                            : open_natively(task->path, task->mode);
    GilFromNative gil;
    if (!gil.ok()) {
        if (opened.fd >= 0)
            ::close(opened.fd);
        discard_open_task(task);
        return;
    }
    PyObject *callable = nullptr;
    PyObject *argument = nullptr;
    try {
        if (!opened.mode_error.empty())
            throw nb::value_error(opened.mode_error.c_str());
        if (opened.fd < 0 && task->explicit_flags) {
            if (PyObject *exc = os_error_for(opened.error, task->filename)) {
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
                Py_DECREF(exc);
            }
            throw nb::python_error();
        }
        if (opened.fd < 0)
            raise_errno_error(uint32_t(opened.error), "Failed to open file", task->path.c_str());
        auto *file = new PyAsyncFile(make_backend(opened));
        try {
            nb::object wrapped = nb::cast(file, nb::rv_policy::take_ownership);
            argument = wrapped.release().ptr();
        } catch (...) {
            delete file;
            throw;
        }
        callable = task->set_result;
        task->set_result = nullptr;
    } catch (...) {
        argument = exception_for_current_failure();
        if (!argument) {
            PyErr_Clear();
            argument = PyObject_CallNoArgs(py_cache.os_error);
        }
        callable = PyObject_GetAttr(task->future, py_cache.name_set_exception);
        if (!callable)
            PyErr_Clear();
    }
    task->batcher->deliver(callable, argument);
    Py_CLEAR(task->future);
    Py_CLEAR(task->set_result);
    Py_CLEAR(task->filename);
    delete task;  // releases the batcher reference with the interpreter lock
}

}  // namespace

namespace {

// Takes over `proto` (its filename reference included) whatever happens.
nb::object submit_open(OpenTask *proto) {
    struct Owned {
        OpenTask *task;
        ~Owned() {
            if (task) {
                Py_CLEAR(task->future);
                Py_CLEAR(task->set_result);
                Py_CLEAR(task->filename);
                delete task;
            }
        }
    } owned{proto};
    OpenTask *task = proto;
    cached_or_throw(py_cache.get_running_loop, "asyncio.get_running_loop");
    nb::object loop = nb::steal(PyObject_CallNoArgs(py_cache.get_running_loop));
    if (!loop.is_valid())
        throw nb::python_error();
    nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), py_cache.name_create_future));
    if (!future.is_valid())
        throw nb::python_error();
    BatcherRef batcher = get_loop_batcher(loop.ptr());
    loop.reset();
    nb::object set_result = nb::steal(PyObject_GetAttr(future.ptr(), py_cache.name_set_result));
    if (!set_result.is_valid())
        throw nb::python_error();
    batcher->outstanding.fetch_add(1);
    try {
        GlobalThreadPool &pool = GlobalThreadPool::instance();
        pool.ensure_started(config::effective_worker_count());
        task->batcher = batcher;
        task->future = Py_NewRef(future.ptr());
        task->set_result = set_result.release().ptr();
        pool.submit(PoolTask{run_open_task, discard_open_task, task});
        owned.task = nullptr;
    } catch (...) {
        batcher->outstanding.fetch_sub(1);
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
    std::string native(PyBytes_AS_STRING(encoded.ptr()), size_t(PyBytes_GET_SIZE(encoded.ptr())));
    check_path(native);
    auto *task = new OpenTask{};
    task->path = std::move(native);
    task->explicit_flags = true;
    task->flags = flags;
    task->perm = perm;
    task->filename = Py_NewRef(path.ptr());
    return submit_open(task);
}

nb::object open_async(const std::string &path, const std::string &mode) {
    auto *task = new OpenTask{};
    task->path = path;
    task->mode = mode;
    return submit_open(task);
}

}  // namespace corvane
