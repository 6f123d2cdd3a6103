/*
 * Builds exception objects for failures and hands them to Python, either raised or as plain
 * objects for the caller to deliver. The building functions return a new reference, or null with
 * an error already set. set_error accepts either result, so the two raise functions can chain the
 * calls and then throw nanobind's python_error, which needs an error pending.
 */
#include "py/errors.h"

#include "py/py_cache.h"

#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>

namespace nb = nanobind;

namespace corvane {

namespace {

// The module API's errno table (borrowed; null where the cache failed).
PyObject *api_class(int err) {
    switch (err) {
        case EPERM:
        case EACCES:
        case EROFS:
            return py_cache.permission_error;
        case ENOENT:
        case ENOTDIR:
            return py_cache.file_not_found_error;
        case EEXIST:
            return py_cache.file_exists_error;
        case EINVAL:
            return py_cache.value_error;
        default:
            return py_cache.os_error;
    }
}

}  // namespace

PyObject *os_error(int err, PyObject *filename, PyObject *filename2) {
    if (!cached_or_set_error(py_cache.os_error, "OSError"))
        return nullptr;
    // strerror on the thread holding the interpreter lock, as os.strerror.
    const char *text = std::strerror(err);
    if (!filename)
        return PyObject_CallFunction(py_cache.os_error, "is", err, text);
    if (!filename2)
        return PyObject_CallFunction(py_cache.os_error, "isO", err, text, filename);
    // OSError's fourth argument is winerror, unused off Windows, so None fills it and filename2
    // goes fifth.
    return PyObject_CallFunction(py_cache.os_error, "isOOO", err, text, filename, Py_None,
                                 filename2);
}

void raise_os_error(int err, PyObject *filename) {
    set_error(os_error(err, filename));
    throw nb::python_error();
}

PyObject *api_error(int err, const char *message, const char *path) {
    PyObject *cls = api_class(err);
    if (!cached_or_set_error(cls, "OSError"))
        return nullptr;
    if (path)
        return PyObject_CallFunction(cls, "iss", err, message, path);
    return PyObject_CallFunction(cls, "is", err, message);
}

void raise_api_error(int err, const char *message, const char *path) {
    set_error(api_error(err, message, path));
    throw nb::python_error();
}

PyObject *build_exception(PyObject *cls, int err, const char *message) {
    if (!cached_or_set_error(cls, "exception class"))
        return nullptr;
    if (err == 0)
        return PyObject_CallFunction(cls, "s", message);
    return PyObject_CallFunction(cls, "is", err, message);
}

PyObject *take_raised_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may be null or not yet an instance; normalizing makes it one, but the
    // traceback stays separate and is attached below.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    // With no error pending there is nothing to normalize, so a bare RuntimeError stands in.
    if (!value)
        value = PyObject_CallNoArgs(PyExc_RuntimeError);
    return value;
}

void set_error(PyObject *exc) {
    if (!exc)
        return;
    // PyErr_SetObject takes its own references, so the one passed in is dropped afterwards.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

}  // namespace corvane
