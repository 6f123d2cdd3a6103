/*
 * Builds the backend for a new file from a path or an existing descriptor and wraps it in a
 * PyAsyncFile, which takes over its one reference.
 */
#include "file/async_file.h"

#include "core/open_mode.h"
#include "py/errors.h"

#include <nanobind/nanobind.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nb = nanobind;

namespace corvane {

IOBackend *make_backend(const std::string &path, const std::string &mode) {
    // Both checks run before the open, so if either throws there is no descriptor to close and no
    // file was created.
    ModeFlags m = parse_path_mode(mode);
    check_path(path);
    int fd = open_path_or_raise(path, [&] { return ::open(path.c_str(), m.open_flags, kNewFileMode); });
    return new IOBackend(engine_for_new_files(), OpenedFd{fd, m.append});
}

IOBackend *make_backend(int fd, const std::string &mode, bool owns_fd) {
    return new IOBackend(engine_for_new_files(), OpenedFd{fd, parse_descriptor_mode(mode), owns_fd});
}

nb::object open_fd(int fd, bool appending, bool owns_fd) {
    auto *file =
        new PyAsyncFile(new IOBackend(engine_for_new_files(), OpenedFd{fd, appending, owns_fd, true}));
    // The backend's constructor only records an fstat failure; deleting the file closes an owned
    // descriptor before the error is raised.
    if (int err = file->backend()->stat_error()) {
        delete file;
        raise_os_error(err);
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
