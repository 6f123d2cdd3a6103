// The calls behind corvane.os's attribute changes (chmod, chown, utime,
// truncate) and corvane.shutil's file and tree operations. Like fs_calls.h:
// every function takes the interpreter lock held, on a loop thread, and
// returns a future of the running loop; the system calls run on a pool
// worker.
//
// Threads: a task's fields are written on the loop thread before it is
// handed to the pool, read and written by one worker in `run`, and read on
// the loop thread again once the port delivers it (the pool's queue and the
// port's queue order those hand-offs). No task shares state with another.
//
// Lifetime of descriptors: fs_rmtree_open hands its descriptor to the caller
// only through the future's result; a task that is dropped with the loop
// gone closes it itself. The rmtree calls that take a directory descriptor
// work on their own duplicate of it, made on the loop thread at the call, so
// the caller may close its descriptor whenever it likes (a cancelled rmtree
// does) without a worker using the number after it was reused.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

namespace corvane {

// os.chmod (fchmod for a descriptor, fchmodat otherwise).
nanobind::object fs_chmod(nanobind::handle path, int mode, std::optional<int> dir_fd,
                          bool follow_symlinks, nanobind::handle filename);
// os.chown / os.lchown (fchown for a descriptor, fchownat otherwise).
nanobind::object fs_chown(nanobind::handle path, int64_t uid, int64_t gid,
                          std::optional<int> dir_fd, bool follow_symlinks,
                          nanobind::handle filename);
// os.utime: `times` is (atime_sec, atime_nsec, mtime_sec, mtime_nsec), or
// None for now.
nanobind::object fs_utime(nanobind::handle path, nanobind::handle times,
                          std::optional<int> dir_fd, bool follow_symlinks,
                          nanobind::handle filename);
// os.truncate (ftruncate for a descriptor).
nanobind::object fs_truncate(nanobind::handle path, int64_t length, nanobind::handle filename);
// shutil.copymode (`with_times` false) or shutil.copystat (true) from `src`
// to `dst`, the caller having decided whether links are followed. `chmod`
// false leaves the mode alone (no chmod of a link itself on this system).
// Failures of the stat and of reading extended attributes name `src_name`,
// the others `dst_name`; extended-attribute errors shutil ignores are
// ignored.
nanobind::object fs_copy_meta(nanobind::handle src, nanobind::handle dst, bool follow_symlinks,
                              bool with_times, bool chmod, nanobind::handle src_name,
                              nanobind::handle dst_name);
// shutil.copy (`with_times` false) / shutil.copy2 (true) of regular files
// to paths where nothing exists yet, one after the other in one worker task:
// the copy, then the mode or the status. `pairs` is a list of (src, dst)
// bytes. The future's result has per pair None when done, False when the
// case is not that one (`src` not a regular file, `dst` present or not
// known to be missing) and nothing was done (the caller takes the general
// path), or (errno, names) for a failure: names 0 both paths, 1 the source,
// 2 the destination, 3 none.
nanobind::object fs_copy_new_files(nanobind::handle pairs, bool with_times);
// rmtree's guarded open: opens `name` (under `dir_fd`) read-only and checks
// that it is the directory whose lstat gave (`dev`, `ino`). The result is
// the new descriptor (the caller owns it), or -1 when it is something else
// (a link swapped in). An open failure names `filename`.
nanobind::object fs_rmtree_open(std::optional<int> dir_fd, nanobind::handle name, uint64_t dev,
                                uint64_t ino, nanobind::handle filename);
// os.rmdir(name, dir_fd=dir_fd) through a duplicate of `dir_fd`.
nanobind::object fs_rmtree_rmdir(int dir_fd, nanobind::handle name, nanobind::handle filename);
// rmtree of one directory's level, through the descriptor `fd`: lists it,
// unlinks every entry that is not a directory, and lstat's the directories.
// The result is (subdirs, failures): subdirs a list of (name, dev, ino),
// failures a list of (name, errno, call) with call 0 for unlink, 1 for
// lstat; names are str. A failure to list raises its OSError, unnamed.
nanobind::object fs_rmtree_clear(int fd);

void register_fs_tree(nanobind::module_ &m);

}  // namespace corvane
