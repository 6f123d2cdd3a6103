// open_async: the open runs on a pool worker; the new AsyncFile (or the
// open's exception) reaches the loop through its batcher.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace corvane {

// Interpreter lock held, on a loop thread. Returns the future.
nanobind::object open_async(const std::string &path, const std::string &mode);

}  // namespace corvane
