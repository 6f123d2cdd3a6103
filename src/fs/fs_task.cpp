#include "fs/fs_task.h"

#include "completion/port_registry.h"
#include "module/runtime_config.h"
#include "pool/thread_pool.h"
#include "python/py_cache.h"
#include "runtime/runtime.h"

#include <cstring>
#include <utility>

namespace nb = nanobind;

namespace corvane {

namespace {

// The exception a failed `result` left set, as the value to deliver.
PyObject *take_raised() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!value)
        value = PyObject_CallNoArgs(PyExc_RuntimeError);
    return value;
}

PyObject *error_of(FsTask &task) {
    switch (task.error_names) {
        case FsTask::Names::first:
            return fs_os_error(task.error, task.filename, nullptr);
        case FsTask::Names::second:
            return fs_os_error(task.error, task.filename2, nullptr);
        case FsTask::Names::none:
            return fs_os_error(task.error, nullptr, nullptr);
        case FsTask::Names::both:
            break;
    }
    return fs_os_error(task.error, task.filename, task.filename2);
}

void run_fs_task(void *ctx);

void discard_fs_task(void *ctx) {
    // Process exit with Python gone: native memory only.
    auto *task = static_cast<FsTask *>(ctx);
    task->forget_python();
    task->port.abandon();
    task->future = nullptr;
    task->filename = nullptr;
    task->filename2 = nullptr;
    delete task;
}

void hand_to_pool(FsTask *task) {
    GlobalThreadPool &pool = Runtime::get().pool();
    pool.ensure_started(config::effective_worker_count());
    pool.submit(PoolTask{run_fs_task, discard_fs_task, task});
}

// Loop thread, interpreter lock held.
void complete_fs_task(void *ctx, int64_t, bool deliver) {
    std::unique_ptr<FsTask> task(static_cast<FsTask *>(ctx));
    LoopPort *port = task->port.get();
    PyObject *value = nullptr;
    bool exception = false;
    if (deliver && task->error == 0) {
        if (task->between_runs()) {
            // Another round on a worker; the operation stays counted.
            try {
                hand_to_pool(task.get());
                task.release();
                return;
            } catch (const std::exception &) {
                PyErr_NoMemory();
            }
        }
        if (PyErr_Occurred()) {
            value = take_raised();
            exception = true;
        }
    }
    port->outstanding.fetch_sub(1);
    if (!deliver)
        return;  // the loop is gone: the task lets go of what it holds
    if (!exception) {
        exception = task->error != 0;
        value = exception ? error_of(*task) : task->result();
    }
    if (!value) {
        value = take_raised();
        exception = true;
    }
    if (value)
        port->resolve(std::exchange(task->future, nullptr), value, exception, false);
    else
        PyErr_Clear();
    // `task` goes here, releasing its port reference with the lock held.
}

void run_fs_task(void *ctx) {
    auto *task = static_cast<FsTask *>(ctx);
    task->run();
    task->port->post(Posted{complete_fs_task, task, 0});
}

}  // namespace

FsTask::~FsTask() {
    Py_XDECREF(future);
    Py_XDECREF(filename);
    Py_XDECREF(filename2);
}

PyObject *fs_os_error(int err, PyObject *filename, PyObject *filename2) {
    if (!cached_or_set_error(py_cache.os_error, "OSError"))
        return nullptr;
    if (!filename)
        return PyObject_CallFunction(py_cache.os_error, "is", err, strerror(err));
    if (!filename2)
        return PyObject_CallFunction(py_cache.os_error, "isO", err, strerror(err), filename);
    return PyObject_CallFunction(py_cache.os_error, "isOOO", err, strerror(err), filename,
                                 Py_None, filename2);
}

nb::object submit_fs_task(std::unique_ptr<FsTask> task) {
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
        task->port = port;
        task->future = Py_NewRef(future.ptr());
        hand_to_pool(task.get());
        task.release();
    } catch (...) {
        port->outstanding.fetch_sub(1);
        throw;
    }
    return future;
}

}  // namespace corvane
