#include "file/open_async.h"

#include "completion/loop_batcher.h"
#include "completion/py_cache.h"
#include "completion/python_gate.h"
#include "file/async_file.h"
#include "module/runtime_config.h"
#include "pool/thread_pool.h"

#include <unistd.h>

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
};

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
    NativeOpen opened = open_natively(task->path, task->mode);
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
    delete task;  // releases the batcher reference with the interpreter lock
}

}  // namespace

nb::object open_async(const std::string &path, const std::string &mode) {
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
        auto *task = new OpenTask{batcher, Py_NewRef(future.ptr()), set_result.release().ptr(),
                                  path, mode};
        pool.submit(PoolTask{run_open_task, discard_open_task, task});
    } catch (...) {
        batcher->outstanding.fetch_sub(1);
        throw;
    }
    return future;
}

}  // namespace corvane
