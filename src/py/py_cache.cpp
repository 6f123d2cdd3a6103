/*
 * Fills a process-wide table of exception classes and method names, and uses it to settle asyncio
 * futures. cache_python_objects has to run first; cached_or_throw and cached_or_set_error turn an
 * entry that is still empty into a RuntimeError. resolve_future reports its own failures and
 * returns nothing, and settle wraps it for a freshly made future. make_failed_future builds both
 * the future and its exception, and hands failures to its caller.
 */
#include "py/py_cache.h"

#include "py/errors.h"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace corvane {

PyObjectCache py_cache;

namespace {

// Leaves the Python error pending when it throws, unlike import and intern; the catch block in
// cache_python_objects clears it.
PyObject *fetch(PyObject *module, const char *attr) {
    PyObject *value = PyObject_GetAttrString(module, attr);
    if (!value)
        throw std::runtime_error(std::string("cannot look up ") + attr);
    return value;
}

PyObject *import(const char *name) {
    PyObject *module = PyImport_ImportModule(name);
    if (!module) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot import ") + name);
    }
    return module;
}

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) {
        PyErr_Clear();
        throw std::runtime_error(std::string("cannot intern ") + text);
    }
    return s;
}

}  // namespace

void cache_python_objects() {
    PyObject *builtins = import("builtins");
    try {
        py_cache.os_error = fetch(builtins, "OSError");
        py_cache.file_not_found_error = fetch(builtins, "FileNotFoundError");
        py_cache.file_exists_error = fetch(builtins, "FileExistsError");
        py_cache.permission_error = fetch(builtins, "PermissionError");
        py_cache.value_error = fetch(builtins, "ValueError");
    } catch (...) {
        PyErr_Clear();
        Py_DECREF(builtins);
        throw;
    }
    Py_DECREF(builtins);

    // The interned names do not depend on asyncio: fill them first so that a
    // missing asyncio leaves only the asyncio entries empty.
    py_cache.name_set_result = intern("set_result");
    py_cache.name_set_exception = intern("set_exception");
    py_cache.name_create_future = intern("create_future");
    py_cache.name_call_soon_threadsafe = intern("call_soon_threadsafe");
    py_cache.name_is_closed = intern("is_closed");

    PyObject *asyncio = import("asyncio");
    py_cache.get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
    if (!py_cache.get_running_loop) {
        PyErr_Clear();
        Py_DECREF(asyncio);
        throw std::runtime_error("cannot look up asyncio.get_running_loop");
    }
    if (PyObject *exc = PyImport_ImportModule("asyncio.exceptions")) {
        // A failed lookup stores null and leaves an error, which the clear below covers as well.
        py_cache.invalid_state_error = PyObject_GetAttrString(exc, "InvalidStateError");
        Py_DECREF(exc);
    }
    // A missing asyncio.exceptions only makes the drain report cancelled
    // futures; do not leave its error pending for the next caller.
    PyErr_Clear();
    Py_DECREF(asyncio);
}

PyObject *cached_or_throw(PyObject *entry, const char *name) {
    if (!entry)
        throw std::runtime_error(std::string("corvane: interpreter object cache is incomplete (") +
                                 name + ")");
    return entry;
}

PyObject *cached_or_set_error(PyObject *entry, const char *name) {
    if (!entry)
        PyErr_Format(PyExc_RuntimeError,
                     "corvane: interpreter object cache is incomplete (%s)", name);
    return entry;
}

void resolve_future(PyObject *future, PyObject *value, bool exception) {
    PyObject *name = exception ? py_cache.name_set_exception : py_cache.name_set_result;
    PyObject *r = call_method1(future, name, value);
    if (r) {
        Py_DECREF(r);
        return;
    }
    // The entry is tested first because it may be null; in that case an InvalidStateError is
    // printed like other errors.
    if (py_cache.invalid_state_error && PyErr_ExceptionMatches(py_cache.invalid_state_error)) {
        PyErr_Clear();
        return;
    }
    PyErr_Print();
}

PyObject *settle(PyObject *future, PyObject *value, bool exception) {
    if (!value) {
        Py_DECREF(future);
        return nullptr;
    }
    // A failure to resolve is printed inside, so the future is returned either way, along with the
    // reference passed in.
    resolve_future(future, value, exception);
    Py_DECREF(value);
    return future;
}

PyObject *make_failed_future(PyObject *cls, const char *message, int err, PyObject *cause) {
    if (!py_cache.get_running_loop) {
        cached_or_set_error(nullptr, "asyncio.get_running_loop");
        return nullptr;
    }
    PyObject *loop = PyObject_CallNoArgs(py_cache.get_running_loop);
    if (!loop) {
        // get_running_loop raises when no loop runs. Clearing that error makes null without an
        // error the sign for this case, which the caller can tell from the failures below.
        PyErr_Clear();
        return nullptr;
    }
    PyObject *future = call_method0(loop, py_cache.name_create_future);
    Py_DECREF(loop);
    if (!future)
        return nullptr;
    // A failure to build the exception is reported instead of handing back a
    // future that would never resolve.
    PyObject *exc = build_exception(cls, err, message);
    if (!exc) {
        Py_DECREF(future);
        return nullptr;
    }
    // PyException_SetCause steals a reference, so it gets a new one and the caller keeps its own.
    if (cause)
        PyException_SetCause(exc, Py_NewRef(cause));
    // Called directly instead of through resolve_future, which would print a failure; here the
    // error goes back with a null result.
    PyObject *r = call_method1(future, py_cache.name_set_exception, exc);
    Py_DECREF(exc);
    if (!r) {
        Py_DECREF(future);
        return nullptr;
    }
    Py_DECREF(r);
    return future;
}

bool loop_is_closed(PyObject *loop) {
    if (!loop)
        return true;
    PyObject *r = call_method0(loop, py_cache.name_is_closed);
    if (!r)
        PyErr_Clear();
    // After a failed call r is null, which differs from Py_True and gives false; so does a truthy
    // result other than True itself.
    bool closed = r == Py_True;
    Py_XDECREF(r);
    return closed;
}

}  // namespace corvane
