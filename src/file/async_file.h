// PyAsyncFile, the native object behind the Python class AsyncFile, and the
// backend factory that chooses its engine once, at construction.
#pragma once

#include "backend/io_backend.h"

#include <memory>
#include <string>

namespace corvane {

// Backend factory: IOUringBackend when the io_uring probe passed and its
// constructor succeeds, else ThreadIOBackend (whose errors propagate).
// Interpreter lock held. The result carries one reference.
IOBackendBase *make_backend(const std::string &path, const std::string &mode);
IOBackendBase *make_backend(int fd, const std::string &mode, bool owns_fd);

class PyAsyncFile {
public:
    PyAsyncFile(const std::string &path, const std::string &mode);
    PyAsyncFile(int fd, const std::string &mode, bool owns_fd);
    PyAsyncFile(const PyAsyncFile &) = delete;
    PyAsyncFile &operator=(const PyAsyncFile &) = delete;

    IOBackendBase *backend() const { return backend_.get(); }

private:
    BackendHandle backend_;
};

}  // namespace corvane
