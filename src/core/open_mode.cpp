/*
 * Turns a mode string into open flags or an append flag, and runs a path open without the
 * interpreter lock, turning failures into Python exceptions. Modes are scanned as a set of
 * characters, so order, repeats and unknown letters make no difference.
 */
#include "core/open_mode.h"

#include "py/errors.h"
#include "py/python_gate.h"

#include <fcntl.h>
#include <nanobind/nanobind.h>

#include <cerrno>

namespace nb = nanobind;

namespace corvane {

namespace {

struct ModeChars {
    bool r, w, a, x, plus;
};

ModeChars scan(const std::string &mode) {
    auto has = [&](char c) { return mode.find(c) != std::string::npos; };
    return {has('r'), has('w'), has('a'), has('x'), has('+')};
}

}  // namespace

ModeFlags parse_path_mode(const std::string &mode) {
    if (mode.empty())
        throw nb::value_error("Invalid mode: missing mode character");
    ModeChars m = scan(mode);
    // For the branches that write; a mode with only 'r' picks its own flags below.
    int access = m.plus ? O_RDWR : O_WRONLY;
    ModeFlags out;
    if (m.x && m.w)
        throw nb::value_error("Invalid mode: cannot combine x and w");
    if (m.x && m.a) {
        out.open_flags = access | O_CREAT | O_APPEND;
        out.append = true;
    } else if (m.x) {
        out.open_flags = access | O_CREAT | O_EXCL;
    } else if (m.w) {
        // Tested before a lone 'a' or 'r', so "rw" truncates and opens for writing only, while
        // "rw+" can also read.
        out.open_flags = access | O_CREAT | O_TRUNC;
        out.append = m.a;
    } else if (m.a) {
        out.open_flags = access | O_CREAT | O_APPEND;
        out.append = true;
    } else if (m.r) {
        out.open_flags = m.plus ? O_RDWR : O_RDONLY;
    } else {
        throw nb::value_error("Invalid mode: missing mode character");
    }
    return out;
}

void check_path(const std::string &path) {
    if (path.find('\0') != std::string::npos)
        throw nb::value_error("embedded null byte");
}

bool parse_descriptor_mode(const std::string &mode) {
    ModeChars m = scan(mode);
    // A '+' alone names no access, so it is refused.
    if (mode.empty() || !(m.r || m.w || m.a || m.x))
        throw nb::value_error("Invalid mode: missing mode character");
    if (m.x && m.w)
        throw nb::value_error("Invalid mode: cannot combine x and w");
    return m.a;
}

int open_path_or_raise(const std::string &path, const std::function<int()> &open) {
    int fd;
    int err;
    for (;;) {
        {
            GilRelease release;
            fd = open();
            // Saved before the lock is taken back, since that can overwrite errno.
            err = errno;
        }
        if (fd >= 0 || err != EINTR)
            break;
        // Needs the interpreter lock, hence outside the scope above.
        if (PyErr_CheckSignals() < 0)
            throw nb::python_error();
    }
    if (fd < 0)
        raise_api_error(err, "Failed to open file", path.c_str());
    return fd;
}

}  // namespace corvane
