// How the module's failures become Python exceptions. There are two forms,
// one per kind of entry point:
//   - Python's own, as the os module raises them (`os_error`):
//     OSError(errno, strerror[, filename[, None, filename2]]), whose
//     constructor picks the subclass by errno. The corvane package's native
//     surface fails this way: open_file and open_fd and their files, the fs_*
//     calls, and the loop work all of them start.
//   - The module API's own, kept exactly for its entry points (AsyncFile's two
//     constructors and the files they make, open_async): its errno table
//     (`api_error`: EINVAL a ValueError, ENOTDIR a FileNotFoundError)
//     and a fixed text in place of strerror.
//
// Threads: every function here needs the interpreter lock.
#pragma once

#include <Python.h>

namespace corvane {

// Python's own form. New reference, or null with an error set.
PyObject *os_error(int err, PyObject *filename = nullptr, PyObject *filename2 = nullptr);
// The same, set as the current error; throws nanobind::python_error.
[[noreturn]] void raise_os_error(int err, PyObject *filename = nullptr);

// The module API's form: its errno class, (errno, message[, path]).
PyObject *api_error(int err, const char *message, const char *path = nullptr);
[[noreturn]] void raise_api_error(int err, const char *message, const char *path);
// The module API's text for a failed transfer.
constexpr const char *kIoFailed = "I/O operation failed";

// cls(err, message) when err != 0, else cls(message): the exceptions with a
// fixed text (a ValueError's message, the module API's OSError "truncate
// failed"). Null with an error set on failure.
PyObject *build_exception(PyObject *cls, int err, const char *message);

// Takes the current error out of the interpreter as an exception object
// (traceback attached), to be delivered instead of raised. Never null unless
// memory runs out.
PyObject *take_raised_exception();

// Sets the current error to `exc` (steals it); null leaves what building it set.
void set_error(PyObject *exc);

}  // namespace corvane
