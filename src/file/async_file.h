// PyAsyncFile, the native object behind the Python class AsyncFile, and the
// backend factory that chooses its engine once, at construction.
#pragma once

#include "file/io_backend.h"

#include <nanobind/nanobind.h>

#include <string>

namespace corvane {

// Backend factory: IOUringBackend when the engine for new files is io_uring
// and its constructor succeeds, else ThreadIOBackend (whose errors
// propagate). Interpreter lock held. The result carries one reference.
IOBackendBase *make_backend(const std::string &path, const std::string &mode);
IOBackendBase *make_backend(int fd, const std::string &mode, bool owns_fd);

// The blocking half of opening by path, for a thread that does not hold the
// interpreter lock: the same flags, engine choice and errors as the factory,
// without touching Python. `error` is 0 and `fd` valid on success; a mode
// or path error (raised as ValueError) leaves `mode_error` set.
struct NativeOpen {
    int fd = -1;
    int error = 0;
    bool append = false;
    bool uring = false;
    std::string mode_error;
};
NativeOpen open_natively(const std::string &path, const std::string &mode);
// The same with explicit open(2) flags and permission bits (open_file): one
// attempt, through a ring where the engine is io_uring.
NativeOpen open_natively(const std::string &path, int flags, int perm);
// Interpreter lock held: wraps a successful NativeOpen in its backend;
// `python_errors` chooses the package's error form (open_file).
IOBackendBase *make_backend(const NativeOpen &opened, bool python_errors);
// Interpreter lock held: the package's file around a descriptor it already
// has (open_fd), on the engine for new files, in the package's error form.
// Raises OSError(errno, strerror) when the descriptor cannot be looked at
// (EBADF: not open); an owned one is closed then.
nanobind::object open_fd(int fd, bool appending, bool owns_fd);

class PyAsyncFile {
public:
    PyAsyncFile(const std::string &path, const std::string &mode);
    PyAsyncFile(int fd, const std::string &mode, bool owns_fd);
    explicit PyAsyncFile(IOBackendBase *backend) : backend_(backend) {}
    PyAsyncFile(const PyAsyncFile &) = delete;
    PyAsyncFile &operator=(const PyAsyncFile &) = delete;

    IOBackendBase *backend() const { return backend_.get(); }

private:
    BackendHandle backend_;
};

}  // namespace corvane
