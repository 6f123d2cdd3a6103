// os.stat_result and os.statvfs_result from the kernel's structures, built
// exactly as the os module builds them. Interpreter lock held; a new
// reference, or null with an error set.
#pragma once

#include <Python.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace corvane {

PyObject *make_stat_result(const struct stat &st);
PyObject *make_statvfs_result(const struct statvfs &st);

}  // namespace corvane
