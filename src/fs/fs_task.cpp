/*
 * Carries a filesystem task from submission to its future's outcome. `submit_fs_task` attaches the
 * loop share and future and hands the task to the pool; after `run`, `go_again` either sends it
 * round once more or lets `build_result` produce a value or an exception. Failures come from
 * `error` or from a stored Python exception, and the stored one wins.
 */
#include "fs/fs_task.h"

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

}  // namespace

FsTask::~FsTask() {
    Py_XDECREF(filename);
    Py_XDECREF(filename2);
    Py_XDECREF(failure);
}

bool FsTask::go_again(int64_t) {
    // Testing `error` first means `between_runs` is only asked after a successful run.
    if (error != 0 || !between_runs()) {
        if (PyErr_Occurred())
            failure = take_raised_exception();
        return false;
    }
    // Another round on a worker; the operation stays counted.
    try {
        hand_to_pool(this);
        return true;
    } catch (const std::exception &) {
        PyErr_NoMemory();
        failure = take_raised_exception();
        return false;
    }
}

PyObject *FsTask::build_result(int64_t, bool &exception) {
    if (failure) {
        exception = true;
        // Gives the reference away and clears the field, so the destructor does not release it
        // again.
        return std::exchange(failure, nullptr);
    }
    exception = error != 0;
    return exception ? error_of(*this) : result();
}

void FsTask::abandon() {
    // Process exit with Python gone: native memory only.
    forget_python();
    // Nulling these turns the destructor's Py_XDECREF calls into no-ops.
    filename = nullptr;
    filename2 = nullptr;
    failure = nullptr;
    delete this;
}

nb::object submit_fs_task(std::unique_ptr<FsTask> task) {
    auto [future, share] = start_loop_work();
    task->share = std::move(share);
    task->future = Py_NewRef(future.ptr());
    try {
        hand_to_pool(task.get());
        // Ownership has passed to the pool, so the unique_ptr must let go without deleting.
        task.release();
    } catch (...) {
        drop(task.release());
        throw;
    }
    return future;
}

}  // namespace corvane
