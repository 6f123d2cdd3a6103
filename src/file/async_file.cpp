#include "file/async_file.h"

#include "backend/open_mode.h"
#include "backend/thread_backend.h"
#include "completion/python_gate.h"
#include "uring/uring_backend.h"

#include <nanobind/nanobind.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace nb = nanobind;

namespace corvane {

namespace {

// The two one-time probe results of the factory (path form, descriptor form).
// The probe runs without the interpreter lock so that a concurrent first
// caller can wait for it without holding up the interpreter.
bool probe_once(std::once_flag &flag, bool &result) {
    if (!PyGILState_Check()) {
        std::call_once(flag, [&] { result = probe_io_uring(); });
        return result;
    }
    GilRelease release;
    std::call_once(flag, [&] { result = probe_io_uring(); });
    return result;
}

bool path_probe() {
    static std::once_flag flag;
    static bool result = false;
    return probe_once(flag, result);
}

bool descriptor_probe() {
    static std::once_flag flag;
    static bool result = false;
    return probe_once(flag, result);
}

}  // namespace

IOBackendBase *make_backend(const std::string &path, const std::string &mode) {
    if (path_probe()) {
        try {
            return new IOUringBackend(path, mode);
        } catch (nb::python_error &) {
        } catch (const std::exception &) {
        }
        PyErr_Clear();
    }
    return new ThreadIOBackend(path, mode);
}

IOBackendBase *make_backend(int fd, const std::string &mode, bool owns_fd) {
    if (descriptor_probe()) {
        try {
            return new IOUringBackend(fd, mode, owns_fd);
        } catch (nb::python_error &) {
        } catch (const std::exception &) {
        }
        PyErr_Clear();
    }
    return new ThreadIOBackend(fd, mode, owns_fd);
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
    out.uring = path_probe();
    // As the factory: the io_uring engine opens through a ring (falling back
    // to open(2)); a failure there is retried by the thread engine's open(2),
    // whose errno is the one reported.
    if (out.uring)
        out.fd = open_through_ring(path, flags.open_flags);
    if (out.fd < 0) {
        out.uring = false;
        out.fd = ::open(path.c_str(), flags.open_flags, kNewFileMode);
        out.error = out.fd < 0 ? errno : 0;
    }
    return out;
}

NativeOpen open_natively(const std::string &path, int flags, int perm) {
    NativeOpen out;
    out.append = (flags & O_APPEND) != 0;
    out.uring = path_probe();
    out.fd = out.uring ? open_through_ring(path, flags, perm) : ::open(path.c_str(), flags, perm);
    out.error = out.fd < 0 ? errno : 0;
    return out;
}

IOBackendBase *make_backend(const NativeOpen &opened) {
    OpenedFd fd{opened.fd, opened.append};
    if (opened.uring)
        return new IOUringBackend(fd);
    return new ThreadIOBackend(fd);
}

PyAsyncFile::PyAsyncFile(const std::string &path, const std::string &mode)
    : backend_(make_backend(path, mode)) {}

PyAsyncFile::PyAsyncFile(int fd, const std::string &mode, bool owns_fd)
    : backend_(make_backend(fd, mode, owns_fd)) {}

}  // namespace corvane
