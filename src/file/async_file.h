// PyAsyncFile, the native object behind the Python class AsyncFile, and the
// backend factory that chooses its engine once, at construction.
#pragma once

#include "file/io_backend.h"

#include <nanobind/nanobind.h>

#include <string>

namespace corvane {

// Backend factory for AsyncFile's own constructors: the file gets the engine
// for new files. From a path, the open happens during the call, with the
// interpreter lock released (open_path_or_raise). Interpreter lock held.
// The result carries one reference.
IOBackend *make_backend(const std::string &path, const std::string &mode);
IOBackend *make_backend(int fd, const std::string &mode, bool owns_fd);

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
