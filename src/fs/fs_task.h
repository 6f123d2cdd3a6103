// One filesystem operation run off the loop: the kind of Work (loop/work.h)
// whose system calls happen on a pool worker and whose result (or Python's
// own OSError for it) is built on the loop thread when the loop drains its
// port.
//
// A task is made on the loop thread holding the interpreter lock, handed to
// the worker pool by `submit_fs_task`, runs `run()` there without the lock,
// then `finish` (loop thread, lock held) turns it into the future's value
// through `result()`. A task may ask for one more round on the loop thread
// before it goes back to a worker (`between_runs`): a large read allocates
// its result there, so the worker can read into it and the loop never
// copies it.
//
// Ownership: the task owns everything it holds: its port share and future
// (Work), a strong reference to the objects named in its error (`filename`,
// `filename2`), and whatever the subclass adds. It is deleted with the
// interpreter lock held, except at process exit with Python gone, where
// `forget_python` first lets go of the subclass's Python references without
// touching them (they are leaked).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <memory>

#include "loop/work.h"

namespace corvane {

struct FsTask : Work {
    PyObject *filename = nullptr;   // strong or null: named by an OSError
    PyObject *filename2 = nullptr;  // strong or null
    int error = 0;                  // errno of the failure; 0 on success
    // Which of the two names the failure's OSError carries (a copy that
    // fails to open its destination names the destination alone; a failed
    // dup of a caller's descriptor names nothing, like the os module's).
    enum class Names : unsigned char { both, first, second, none } error_names = Names::both;

    FsTask() = default;
    FsTask(const FsTask &) = delete;
    FsTask &operator=(const FsTask &) = delete;
    // Interpreter lock held (or `forget_python` called first).
    virtual ~FsTask();

    // The Work hooks, in terms of the task's own below.
    int64_t run_on_worker() final {
        run();
        return 0;
    }
    bool go_again(int64_t) final;
    PyObject *build_result(int64_t, bool &exception) final;
    void dispose() final { delete this; }
    void abandon() final;

    // Pool worker, no interpreter lock: the system calls. Sets `error` on
    // failure.
    virtual void run() = 0;
    // Loop thread, lock held, `error` 0: the result as a new reference, or
    // null with a Python error set.
    virtual PyObject *result() = 0;
    // Loop thread, lock held, after `run` succeeded: true sends the task
    // back to a worker for another `run` instead of completing it. A failure
    // returns false with `error` set or a Python error raised.
    virtual bool between_runs() { return false; }
    // Python is gone: drop (leak) every Python reference the subclass holds.
    virtual void forget_python() {}

private:
    PyObject *failure = nullptr;  // strong: what a failed `between_runs` raised
};

// A task whose failure names `filename` (and `filename2`), both borrowed
// from the caller here and kept by the task. Interpreter lock held.
template <typename Task>
std::unique_ptr<Task> named_task(nanobind::handle filename,
                                 nanobind::handle filename2 = nanobind::handle()) {
    auto task = std::make_unique<Task>();
    if (filename.is_valid() && !filename.is_none())
        task->filename = Py_NewRef(filename.ptr());
    if (filename2.is_valid() && !filename2.is_none())
        task->filename2 = Py_NewRef(filename2.ptr());
    return task;
}

// Ends in None: a call whose success has no value.
struct NoneResult : FsTask {
    PyObject *result() override { return Py_NewRef(Py_None); }
};

// Interpreter lock held, on a loop thread: takes over `task`, fills in its
// port and future, and hands it to the worker pool. Returns the future.
// Throws RuntimeError when the interpreter is shutting down and what
// asyncio.get_running_loop raises outside a running loop.
nanobind::object submit_fs_task(std::unique_ptr<FsTask> task);

}  // namespace corvane
