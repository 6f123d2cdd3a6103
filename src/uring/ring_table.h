// The ring of every event loop, keyed by loop identity (each ring holds its
// loop, so a key cannot be reused while its ring is in the table).
//
// Rings of closed loops that nothing uses any more (no bound file, nothing
// in flight) are stopped and dropped the next time another loop needs a
// ring, so running loops one after another does not accumulate completion
// threads and descriptors.
//
// Locks: `mutex_` is a leaf. A new ring is made under it (no Python code
// runs there); rings are stopped with it released and the interpreter lock
// released.
#pragma once

#include <Python.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "uring/uring_instance.h"

namespace corvane {

class RingTable {
public:
    // The loop's live ring, made (and its thread started) on first use,
    // already counting the caller as a bound file. Interpreter lock held.
    // An empty handle with `err` set when no ring can be made.
    RingRef acquire(PyObject *loop, uint32_t depth, bool sqpoll, int &err);
    // Empties the table and returns its rings, for the caller to stop.
    std::vector<RingRef> take_all();

private:
    // Interpreter lock held on entry and exit (released while joining).
    void sweep_closed_loops();

    std::mutex mutex_;
    std::unordered_map<PyObject *, RingRef> rings_;
};

}  // namespace corvane
