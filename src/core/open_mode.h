// The mode grammar and the blocking open shared by both engines.
// Only the presence of 'r', 'w', 'a', 'x' and '+' matters.
#pragma once

#include <functional>
#include <string>

namespace corvane {

struct ModeFlags {
    int open_flags = 0;
    bool append = false;
};

// Throws nanobind::value_error with the mode messages.
ModeFlags parse_path_mode(const std::string &mode);
// A path holding a NUL byte would open the file named by its prefix, a
// different file; refuse it like Python's own open(). Throws
// nanobind::value_error "embedded null byte".
void check_path(const std::string &path);
// Validation for an adopted descriptor; returns the append flag.
bool parse_descriptor_mode(const std::string &mode);

constexpr int kNewFileMode = 0644;

// A descriptor for a new file: opened by path (the open of open_async runs
// before the worker takes the interpreter lock), or adopted (open_fd).
// `python_errors`: the file reports failures as Python's own calls do (see
// IOBackend), decided once, here.
struct OpenedFd {
    int fd;
    bool append;
    bool owns = true;
    bool python_errors = false;
};

// `open()` (an open(2) of `path`: -1 and errno on failure) with the
// interpreter lock released, on a Python thread. A signal that interrupts it
// is handled as Python's open handles it: the signal handlers run, and their
// exception (KeyboardInterrupt) is raised, else the open is tried again.
// Raises the errno-mapped exception with "Failed to open file" and the path
// on failure.
int open_path_or_raise(const std::string &path, const std::function<int()> &open);

}  // namespace corvane
