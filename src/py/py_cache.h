// Interpreter objects looked up once at import, and the small routines that
// resolve asyncio futures (exceptions are built by py/errors.h).
//
// Threads: every function here needs the interpreter lock. The cache is
// filled once on the importing thread and only read afterwards.
#pragma once

#include <Python.h>
#include <cstdint>

namespace corvane {

// Calls through vectorcall (part of the stable ABI from 3.12 on).
inline PyObject *call1(PyObject *callable, PyObject *arg) {
    PyObject *args[] = {arg};
    return PyObject_Vectorcall(callable, args, 1, nullptr);
}
inline PyObject *call_method0(PyObject *self, PyObject *name) {
    PyObject *args[] = {self};
    return PyObject_VectorcallMethod(name, args, 1, nullptr);
}
inline PyObject *call_method1(PyObject *self, PyObject *name, PyObject *arg) {
    PyObject *args[] = {self, arg};
    return PyObject_VectorcallMethod(name, args, 2, nullptr);
}

struct PyObjectCache {
    PyObject *os_error = nullptr;
    PyObject *file_not_found_error = nullptr;
    PyObject *file_exists_error = nullptr;
    PyObject *permission_error = nullptr;
    PyObject *value_error = nullptr;
    PyObject *get_running_loop = nullptr;
    PyObject *invalid_state_error = nullptr;  // optional
    PyObject *name_set_result = nullptr;
    PyObject *name_set_exception = nullptr;
    PyObject *name_create_future = nullptr;
    PyObject *name_call_soon_threadsafe = nullptr;
    PyObject *name_is_closed = nullptr;
};

// Process-lifetime entries; null where the fill failed.
extern PyObjectCache py_cache;

// Fills the cache. Throws std::runtime_error naming the first entry that
// could not be filled; entries filled before that stay filled.
void cache_python_objects();

// Raises RuntimeError "corvane: interpreter object cache is incomplete (NAME)"
// when `entry` is null, so a missing entry fails cleanly instead of being
// dereferenced. Returns the entry otherwise.
PyObject *cached_or_throw(PyObject *entry, const char *name);
// Same check for code that reports through the Python error indicator:
// returns null with the RuntimeError set.
PyObject *cached_or_set_error(PyObject *entry, const char *name);

// Resolves `future` with `value` (set_exception when `exception`). Steals
// nothing. A raised InvalidStateError (the awaiter cancelled the future) is
// cleared silently; anything else is printed with the interpreter's standard
// report and cleared.
void resolve_future(PyObject *future, PyObject *value, bool exception);

// Resolves a future made during the current call and returns it, stealing
// `value` (set_exception when `exception`). A null value drops the future
// and returns null, leaving the error that building the value set.
PyObject *settle(PyObject *future, PyObject *value, bool exception);

// New reference to a future of the running loop that has already failed
// with cls(errno, message) / cls(message), its `__cause__` set to `cause`
// when given. Null with no error set when no loop runs; null with an error
// set when the loop's create_future or building the exception failed.
PyObject *make_failed_future(PyObject *cls, const char *message, int err,
                             PyObject *cause = nullptr);

// True when `loop.is_closed()` says so (errors count as open and are cleared).
bool loop_is_closed(PyObject *loop);

}  // namespace corvane
