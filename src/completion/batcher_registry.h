// Batchers by event loop, compared by identity.
//
// `get(loop)` finds the loop's live batcher, including one the registry let
// go of at cleanup that a bound file still uses (so a loop never has two and
// `outstanding` counts everything in flight on it), or makes one. The
// registry holds one reference per loop until `clear()`. Batchers of closed
// loops that nothing but the registry uses are dropped when a new loop gets
// its batcher, so a process running loops one after another does not keep
// them all.
//
// Locks: `mutex_` is a leaf, never held while Python runs: a new batcher is
// made between two locked look-ups and references are released after it is
// unlocked.
#pragma once

#include <Python.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "completion/loop_batcher.h"

namespace corvane {

class BatcherRegistry {
public:
    // Interpreter lock held. Throws like the LoopBatcher constructor.
    BatcherRef get(PyObject *loop);
    // Drops the registry's references (cleanup); batchers still used
    // elsewhere live on and are found again by `get`.
    void clear();
    // Interpreter exit: every live batcher lets go of its loop and waiting
    // resolutions (see LoopBatcher::kill). Interpreter lock held.
    void kill_all();

    // Called by LoopBatcher's constructor and destructor.
    void enter(LoopBatcher *batcher);
    void leave(LoopBatcher *batcher);

private:
    void sweep_closed_loops();

    std::mutex mutex_;
    std::unordered_map<PyObject *, LoopBatcher *> live_;  // not owned
    std::vector<BatcherRef> owned_;
};

}  // namespace corvane
