// Arguments of the filesystem calls as the worker uses them. The corvane
// package has already checked and converted what the caller passed (str or
// PathLike encoded like os.fsencode); the native side takes bytes or a
// descriptor and refuses anything else.
#pragma once

#include <nanobind/nanobind.h>

#include <fcntl.h>

#include <optional>
#include <string>

namespace corvane {

struct NativePath {
    std::string bytes;  // the path, unless `by_fd`
    int fd = -1;        // with `by_fd`: the descriptor standing for the path
    bool by_fd = false;

    const char *c_str() const { return bytes.c_str(); }
};

// Interpreter lock held. `path` is bytes (no NUL byte) or, with `allow_fd`,
// an int. Throws TypeError / ValueError otherwise.
NativePath native_path(nanobind::handle path, bool allow_fd);

// An optional directory descriptor: AT_FDCWD when absent.
inline int dir_fd_or_cwd(std::optional<int> dir_fd) { return dir_fd ? *dir_fd : AT_FDCWD; }

}  // namespace corvane
