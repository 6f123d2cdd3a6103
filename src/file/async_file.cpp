#include "file/async_file.h"

#include "core/eintr.h"
#include "core/open_mode.h"
#include "file/open_ring.h"
#include "py/py_cache.h"

#include <nanobind/nanobind.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nb = nanobind;

namespace corvane {

IOBackend *make_backend(const std::string &path, const std::string &mode) {
    ModeFlags m = parse_path_mode(mode);
    check_path(path);
    Engine engine = engine_for_new_files();
    int fd = -1;
    if (engine == Engine::io_uring) {
        // A failed ring open is not reported: open(2) tries the same and its
        // error is the one the caller sees. What a signal handler raised
        // while the open waited (KeyboardInterrupt) is no failure of the
        // open: it reaches the caller as it would from open().
        try {
            fd = open_path_or_raise(path, [&] { return open_through_ring(path, m.open_flags, kNewFileMode); });
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError))
                throw;
            engine = Engine::threads;
        }
    }
    if (fd < 0)
        fd = open_path_or_raise(path, [&] { return ::open(path.c_str(), m.open_flags, kNewFileMode); });
    return new IOBackend(engine, OpenedFd{fd, m.append});
}

IOBackend *make_backend(int fd, const std::string &mode, bool owns_fd) {
    return new IOBackend(engine_for_new_files(), OpenedFd{fd, parse_descriptor_mode(mode), owns_fd});
}

NativeOpen open_natively(const std::string &path, const std::string &mode) {
    NativeOpen out;
    ModeFlags flags;
    try {
        flags = parse_path_mode(mode);
        check_path(path);
    } catch (const std::exception &e) {
        out.mode_error = e.what();
        return out;
    }
    out.append = flags.append;
    out.uring = engine_for_new_files() == Engine::io_uring;
    // As the factory: the io_uring engine opens through a ring; a failure
    // there is retried by the thread engine's open(2), whose errno is the
    // one reported.
    if (out.uring)
        out.fd = retry_on_eintr([&] { return open_through_ring(path, flags.open_flags, kNewFileMode); });
    if (out.fd < 0) {
        out.uring = false;
        out.fd = retry_on_eintr([&] { return ::open(path.c_str(), flags.open_flags, kNewFileMode); });
        out.error = out.fd < 0 ? errno : 0;
    }
    return out;
}

NativeOpen open_natively(const std::string &path, int flags, int perm) {
    NativeOpen out;
    out.append = (flags & O_APPEND) != 0;
    out.uring = engine_for_new_files() == Engine::io_uring;
    out.fd = retry_on_eintr([&] {
        return out.uring ? open_through_ring(path, flags, perm) : ::open(path.c_str(), flags, perm);
    });
    out.error = out.fd < 0 ? errno : 0;
    return out;
}

namespace {

IOBackend *backend_for(const OpenedFd &fd, bool uring) {
    return new IOBackend(uring ? Engine::io_uring : Engine::threads, fd);
}

}  // namespace

IOBackend *make_backend(const NativeOpen &opened, bool python_errors) {
    return backend_for(OpenedFd{opened.fd, opened.append, true, python_errors}, opened.uring);
}

nb::object open_fd(int fd, bool appending, bool owns_fd) {
    auto *file = new PyAsyncFile(backend_for(OpenedFd{fd, appending, owns_fd, true},
                                             engine_for_new_files() == Engine::io_uring));
    if (int err = file->backend()->stat_error()) {
        delete file;
        set_error(build_errno_error(err));
        throw nb::python_error();
    }
    try {
        return nb::cast(file, nb::rv_policy::take_ownership);
    } catch (...) {
        delete file;
        throw;
    }
}

PyAsyncFile::PyAsyncFile(const std::string &path, const std::string &mode)
    : backend_(make_backend(path, mode)) {}

PyAsyncFile::PyAsyncFile(int fd, const std::string &mode, bool owns_fd)
    : backend_(make_backend(fd, mode, owns_fd)) {}

}  // namespace corvane
