// Whole files in one await: open, transfer and close fused in one worker
// task, with no file object built.
//
// Reads: a file of up to kLoopCopyLimit bytes is read on the worker into
// native memory and copied into its bytes object on the loop (a copy that
// costs less than a second worker round trip). A larger regular file gets
// its bytes object made on the loop first, at the size fstat reported, and
// the worker reads straight into it: one more round trip, no copy of a
// large buffer on the loop thread.
//
// Every descriptor is O_CLOEXEC; new files are created with mode 0o666
// (less the umask) like Python's open. Failures are Python's own OSError
// naming the file involved (`src_name` / `dst_name` as the caller passed
// them, the way the built-in open names its file).
#pragma once

#include <nanobind/nanobind.h>

#include "loop/completion.h"

namespace corvane {

// The future's result is the file's bytes.
nanobind::object fs_read_file(nanobind::handle path, nanobind::handle filename);
// Creates or truncates the file and writes `data` (a C-contiguous buffer,
// exported until the write is done); the future's result is its length.
nanobind::object fs_write_file(nanobind::handle path, nanobind::handle data,
                               nanobind::handle filename);
// Copies the contents of `src` to `dst` (created or truncated) with
// copy_file_range, falling back to sendfile, then to read and write, where
// the file systems refuse the faster call. The future's result is None.
nanobind::object fs_copy_file(nanobind::handle src, nanobind::handle dst, nanobind::handle src_name,
                              nanobind::handle dst_name);

// Worker, no interpreter lock: copies what is left of `in` to `out` the way
// fs_copy_file does (copy_file_range, then sendfile, then read and write),
// `block` bytes a call. Returns 0 or an errno.
int copy_file_contents(int in, int out, size_t block);

}  // namespace corvane
