// Ports by event loop, compared by identity.
//
// `get(loop)` finds the loop's live port, including one the registry let go
// of at cleanup that a bound file still uses (so a loop never has two, and
// `outstanding` counts everything in flight on it), or makes one. The
// registry holds one reference per loop until `clear()`. When a new loop
// gets its port, the ports of closed loops let go of whatever still waits
// for them and are dropped once nothing uses them, so a process running
// loops one after another does not keep them all.
//
// Locks: `mutex_` is a leaf, never held while Python runs: a new port is
// made between two locked look-ups and references are released after it is
// unlocked.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "loop/loop_port.h"
#include "loop/work.h"

namespace corvane {

class PortRegistry {
public:
    // Loop thread, interpreter lock held. Throws like the LoopPort
    // constructor.
    PortRef get(PyObject *loop);
    // Drops the registry's references (cleanup); ports still in use live on
    // and are found again by `get`.
    void clear();
    // Interpreter exit: every live port stops its relay and lets go of its
    // loop. Interpreter lock held.
    void shutdown_all();

    // Called by LoopPort's constructor and destructor.
    void enter(LoopPort *port);
    void leave(LoopPort *port);

private:
    void sweep_closed_loops();
    std::vector<PortRef> live_refs();

    std::mutex mutex_;
    std::unordered_map<PyObject *, LoopPort *> live_;  // not owned
    std::vector<PortRef> owned_;
};

// What a piece of work that is not a file operation (an open, a filesystem
// call) starts with: the running loop's new future and its share of that
// loop's port (counted), for the Work to take over.
struct LoopWork {
    nanobind::object future;
    PortShare share;
};

// Loop thread, interpreter lock held. Raises RuntimeError once the runtime
// accepts no new work, OSError(errno, strerror) when the loop's port cannot
// be set up (no descriptor free for its eventfd), or the error of finding
// the loop or making the future; nothing is counted or kept then.
LoopWork start_loop_work();

}  // namespace corvane
