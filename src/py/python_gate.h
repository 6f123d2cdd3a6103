// The gate native threads pass before they take the interpreter lock, and
// the small RAII helpers every file uses around the interpreter lock.
//
// Pool workers are not Python threads. Once the interpreter starts shutting
// down they must not call PyGILState_Ensure (it would block forever or end
// the thread), and anything they hold that is a Python object must be
// abandoned rather than released.
//
// Protocol: a native thread calls `enter()`; only if it returns true may it
// take the interpreter lock, and it calls `leave()` after releasing it.
// `close()` runs once, on a Python thread holding the interpreter lock (the
// module's at-exit hook): it shuts the gate and, with the interpreter lock
// released, waits until every thread that got in has left. Users and the
// closer use sequentially consistent operations on the counter and the flag,
// so at least one side always sees the other. `reset_after_fork()` runs in a
// fork child, where none of the parent's native threads exist: nobody is
// inside, and the child's interpreter is alive.
#pragma once

#include <Python.h>

namespace corvane {

class PythonGate {
public:
    static bool enter() noexcept;
    static void leave() noexcept;
    static bool is_open() noexcept;
    // Interpreter lock held on entry and on return.
    static void close() noexcept;
    static void reset_after_fork() noexcept;
};

// Our own native threads mark themselves at start. Code that may run on any
// thread (a file collected by the garbage collector on a worker) asks this
// before it waits for something only such a thread can deliver.
void mark_native_thread() noexcept;
bool on_native_thread() noexcept;

// RAII: enter the gate and take the interpreter lock; `ok()` tells whether
// Python may be touched.
class GilFromNative {
public:
    GilFromNative() noexcept : ok_(PythonGate::enter()) {
        if (ok_)
            state_ = PyGILState_Ensure();
    }
    ~GilFromNative() {
        if (ok_) {
            PyGILState_Release(state_);
            PythonGate::leave();
        }
    }
    GilFromNative(const GilFromNative &) = delete;
    GilFromNative &operator=(const GilFromNative &) = delete;
    bool ok() const noexcept { return ok_; }

private:
    bool ok_;
    PyGILState_STATE state_{};
};

// RAII: release the interpreter lock around a blocking wait (a Python thread).
class GilRelease {
public:
    GilRelease() noexcept : save_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(save_); }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *save_;
};

// Locks `m` for a Python thread holding the interpreter lock. A thread that
// holds `m` may be waiting for the interpreter lock (Python code run under
// `m` can let the interpreter switch threads), so when `m` is taken the wait
// happens with the interpreter lock released.
template <typename Mutex>
void lock_releasing_gil(Mutex &m) {
    if (m.try_lock())
        return;
    GilRelease release;
    m.lock();
}

}  // namespace corvane
