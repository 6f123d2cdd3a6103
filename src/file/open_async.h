// open_async and open_file: the open runs on a pool worker; the new
// AsyncFile (or the open's exception) is made on the loop thread when the
// loop drains its port.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace corvane {

// Interpreter lock held, on a loop thread. Returns the future.
nanobind::object open_async(const std::string &path, const std::string &mode);
// open(path, flags, perm) on a pool worker, for the corvane package: `path`
// is str (encoded like os.fsencode) or bytes; the future's result is an
// AsyncFile owning the descriptor (append mode when flags has O_APPEND), or
// OSError(errno, strerror, path).
nanobind::object open_file(nanobind::handle path, int flags, int perm);

}  // namespace corvane
