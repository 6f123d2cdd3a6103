/*
 * Turns a Python path argument into plain native data, copied out so that a worker can use it
 * without the interpreter lock.
 */
#include "fs/path_arg.h"

#include <cstring>

namespace nb = nanobind;

namespace corvane {

NativePath native_path(nb::handle path, bool allow_fd) {
    NativePath out;
    if (PyBytes_Check(path.ptr())) {
        char *data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(path.ptr(), &data, &size) != 0)
            throw nb::python_error();
        // A NUL byte would name the file of its prefix: a different file.
        if (std::memchr(data, 0, size_t(size)))
            throw nb::value_error("embedded null byte");
        out.bytes.assign(data, size_t(size));
        return out;
    }
    if (allow_fd && PyLong_Check(path.ptr())) {
        int overflow = 0;
        long fd = PyLong_AsLongAndOverflow(path.ptr(), &overflow);
        // -1 is also a legal int value, so only a pending Python error marks failure.
        if (fd == -1 && PyErr_Occurred())
            throw nb::python_error();
        // Overflow of long raises nothing and sets just the flag. 2147483648 fits a 64-bit long
        // but not an int, hence the range test.
        if (overflow || fd < INT32_MIN || fd > INT32_MAX)
            throw nb::value_error("descriptor out of range");
        out.fd = int(fd);
        out.by_fd = true;
        return out;
    }
    throw nb::type_error(allow_fd ? "path must be bytes or a descriptor" : "path must be bytes");
}

}  // namespace corvane
