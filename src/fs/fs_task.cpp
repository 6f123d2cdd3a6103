#include "fs/fs_task.h"

#include "core/config.h"
#include "core/thread_pool.h"
#include "loop/port_registry.h"
#include "loop/runtime.h"
#include "py/errors.h"
#include "py/py_cache.h"

#include <cstring>
#include <utility>

namespace nb = nanobind;

namespace corvane {

namespace {

PyObject *error_of(FsTask &task) {
    switch (task.error_names) {
        case FsTask::Names::first:
            return os_error(task.error, task.filename);
        case FsTask::Names::second:
            return os_error(task.error, task.filename2);
        case FsTask::Names::none:
            return os_error(task.error);
        case FsTask::Names::both:
            break;
    }
    return os_error(task.error, task.filename, task.filename2);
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
            value = take_raised_exception();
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
        value = take_raised_exception();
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

nb::object submit_fs_task(std::unique_ptr<FsTask> task) {
    auto [future, port] = start_loop_work();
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
