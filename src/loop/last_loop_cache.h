// Per-engine memo of the last loop a file was bound to: turns binding many
// files on one loop into an identity comparison.
//
// Locks: guarded by its own mutex, taken after a backend's bind mutex and
// never together with anything else.
// Lifetime: owned by the runtime, one per engine; `clear` (cleanup, the exit
// hook) releases its Python references with the interpreter lock held.
#pragma once

#include <Python.h>

#include <mutex>

#include "loop/loop_port.h"

namespace corvane {

struct LastLoopCache {
    std::mutex mutex;
    PyObject *loop = nullptr;           // identity only
    PyObject *create_future = nullptr;  // strong; keeps the loop alive
    PortRef port;
    void clear();
};

}  // namespace corvane
