// Work: one piece of work in flight for an event loop (a file transfer, an
// open, a filesystem call), and the one way each is run and finished.
//
// A kind of work says, through its hooks, what it runs on a pool worker
// (`run_on_worker`), what a ring completion means to it (`on_ring_result`),
// whether it goes around once more before its result (`go_again`), how its
// result is built (`build_result`), and how it is let go of (`dispose`, or
// `abandon` once Python is gone). Everything else is shared:
//   - `hand_to_pool` runs it on a worker and posts the outcome to its port;
//   - `finish` (loop thread) turns the outcome into the future's result or
//     exception and resolves it through the port;
//   - `drop` lets it go without resolving anything when its loop is gone.
//
// Ownership: a Work owns a strong reference to its future and its share of
// the port (`PortShare`: a reference on the port and one count in the
// port's `outstanding`, given back together when the share goes), plus
// whatever its kind adds. `finish` and `drop` take the future and the share
// out before `dispose`, so the record's buffers are let go of before the
// result can reach the awaiting coroutine.
//
// Threads: made on the loop thread with the interpreter lock; only
// `run_on_worker` runs on a pool worker (no interpreter lock; it may touch
// only what the work owns). Every other hook runs on the loop thread holding
// the interpreter lock, or, for a closed loop, on whichever thread holds it
// then; `abandon` runs without it, once the Python gate is closed.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "loop/loop_port.h"

namespace corvane {

// One reference on a port and one count in its `outstanding`: what every
// piece of work holds while it is in flight. Move-only; `reset` (interpreter
// lock held) and `abandon` (no Python) give both back.
class PortShare {
public:
    PortShare() = default;
    // Takes a new reference and counts.
    explicit PortShare(LoopPort *port) noexcept : port_(port) {
        port->retain();
        port->outstanding.fetch_add(1);
    }
    // Counts, taking over `ref`'s reference.
    explicit PortShare(PortRef ref) noexcept : port_(ref.detach()) {
        if (port_)
            port_->outstanding.fetch_add(1);
    }
    PortShare(const PortShare &) = delete;
    PortShare &operator=(const PortShare &) = delete;
    PortShare(PortShare &&o) noexcept : port_(std::exchange(o.port_, nullptr)) {}
    PortShare &operator=(PortShare &&o) noexcept {
        if (this != &o) {
            reset();
            port_ = std::exchange(o.port_, nullptr);
        }
        return *this;
    }
    ~PortShare() { reset(); }

    void reset() noexcept {
        if (LoopPort *p = std::exchange(port_, nullptr)) {
            p->outstanding.fetch_sub(1);
            p->release();
        }
    }
    void abandon() noexcept {
        if (LoopPort *p = std::exchange(port_, nullptr)) {
            p->outstanding.fetch_sub(1);
            p->abandon();
        }
    }
    LoopPort *get() const noexcept { return port_; }
    LoopPort *operator->() const noexcept { return port_; }
    explicit operator bool() const noexcept { return port_ != nullptr; }

private:
    LoopPort *port_ = nullptr;
};

class Work {
public:
    PortShare share;
    PyObject *future = nullptr;  // strong

    // Pool worker, no interpreter lock: the blocking part. Returns the
    // outcome `finish` gets (a count, or minus an errno).
    virtual int64_t run_on_worker() { return 0; }
    // The ring's result for this work's entry (the entry's user data is the
    // Work). The default finishes with it; a kind may submit again instead.
    virtual void on_ring_result(LoopPort *port, int32_t res, bool found_inline);
    // The loop is gone with this work's ring entry done or cancelled.
    virtual void on_ring_drop(int32_t res);
    // Before the result is built: true when the work went around once more
    // (to a worker or the ring) and will be finished again.
    virtual bool go_again(int64_t) { return false; }
    // The future's value for `outcome` (a new reference; `exception` set
    // for a failure), or null with a Python error set.
    virtual PyObject *build_result(int64_t outcome, bool &exception) = 0;
    // Lets go of what the work holds besides its future and share, and of
    // the work itself (free or recycle). Interpreter lock held.
    virtual void dispose() = 0;
    // Python is gone: leaks every Python reference, frees native memory and
    // the work itself. The future and the share are already let go of.
    virtual void abandon() = 0;

protected:
    Work() = default;
    Work(const Work &) = delete;
    Work &operator=(const Work &) = delete;
    Work(Work &&) = default;
    Work &operator=(Work &&) = default;
    ~Work() = default;
};

// Loop thread, interpreter lock held: the work's outcome becomes its
// future's result, or the work goes around again (`go_again`).
// `found_inline`: found during the caller's own submit (LoopPort::resolve).
void finish(Work *work, int64_t outcome, bool found_inline);

// Interpreter lock held: the loop is gone; lets go without resolving.
void drop(Work *work);

// Python is gone: leaks the Python references, frees the rest.
void abandon(Work *work);

// Hands the work to the worker pool, started with `workers` threads if it
// is not (0: as configured): `run_on_worker` there, then `finish` on the
// loop thread (`drop` if the loop is gone by then; `abandon` if the process
// exits first). Throws std::system_error when no worker can be started; the
// work is still the caller's then.
void hand_to_pool(Work *work, uint32_t workers = 0);

}  // namespace corvane
