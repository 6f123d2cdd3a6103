// PyAsyncFile, the native object behind the Python class AsyncFile, and the
// backend factory that chooses its engine once, at construction.
#pragma once

#include "file/io_backend.h"

#include <nanobind/nanobind.h>

#include <string>

namespace corvane {

// Backend factory: the file gets the engine for new files (the thread
// engine when the ring could not open the path). Interpreter lock held.
// The result carries one reference.
IOBackend *make_backend(const std::string &path, const std::string &mode);
IOBackend *make_backend(int fd, const std::string &mode, bool owns_fd);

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
IOBackend *make_backend(const NativeOpen &opened, bool python_errors);
// Interpreter lock held: the package's file around a descriptor it already
// has (open_fd), on the engine for new files, in the package's error form.
// Raises OSError(errno, strerror) when the descriptor cannot be looked at
// (EBADF: not open); an owned one is closed then.
nanobind::object open_fd(int fd, bool appending, bool owns_fd);

class PyAsyncFile {
public:
    PyAsyncFile(const std::string &path, const std::string &mode);
    PyAsyncFile(int fd, const std::string &mode, bool owns_fd);
    explicit PyAsyncFile(IOBackend *backend) : backend_(backend) {}
    PyAsyncFile(const PyAsyncFile &) = delete;
    PyAsyncFile &operator=(const PyAsyncFile &) = delete;
    // Interpreter lock held: closes as a dropped file does (close_dropped)
    // and lets go of the object's reference.
    ~PyAsyncFile() {
        backend_->close_dropped();
        backend_->release();
    }

    IOBackend *backend() const { return backend_; }

private:
    IOBackend *backend_;  // one reference
};

}  // namespace corvane
