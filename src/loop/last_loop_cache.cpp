/*
 * Detaches the cached references under the mutex and drops them only after unlocking.
 */
#include "loop/last_loop_cache.h"

#include "py/python_gate.h"

#include <utility>

namespace corvane {

void LastLoopCache::clear() {
    PyObject *cf;
    PortRef dropped;
    {
        lock_releasing_gil(mutex);
        std::lock_guard guard(mutex, std::adopt_lock);
        cf = create_future;
        create_future = nullptr;
        loop = nullptr;
        dropped = std::move(port);
    }
    // Null if nothing was cached; the decref may run arbitrary Python code, so the mutex must be
    // free.
    Py_XDECREF(cf);
}

}  // namespace corvane
