// The filesystem calls of the corvane package, each run on a pool worker
// and delivered to the running loop as a future. Every function takes the
// interpreter lock held, on a loop thread, and returns the future.
//
// Paths are bytes (os.fsencode of what the caller passed; the package checks
// and converts arguments the way the os module does). `filename` and
// `filename2` are the objects a failure's OSError names, exactly as the os
// function of the same name would name them.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace corvane {

// os.stat / os.lstat / os.fstat: the future's result is an os.stat_result.
// `path` is bytes or a descriptor (int).
nanobind::object fs_stat(nanobind::handle path, std::optional<int> dir_fd, bool follow_symlinks,
                         nanobind::handle filename);
// os.statvfs: an os.statvfs_result. `path` is bytes or a descriptor.
nanobind::object fs_statvfs(nanobind::handle path, nanobind::handle filename);
// os.access: True or False, never an OSError.
nanobind::object fs_access(nanobind::handle path, int mode, std::optional<int> dir_fd,
                           bool effective_ids, bool follow_symlinks);
// os.readlink: the target, str when `as_str` (decoded like os.fsdecode).
nanobind::object fs_readlink(nanobind::handle path, std::optional<int> dir_fd, bool as_str,
                             nanobind::handle filename);
// os.unlink (or os.rmdir with `directory`).
nanobind::object fs_unlink(nanobind::handle path, std::optional<int> dir_fd, bool directory,
                           nanobind::handle filename);
// os.mkdir.
nanobind::object fs_mkdir(nanobind::handle path, int mode, std::optional<int> dir_fd,
                          nanobind::handle filename);
// os.rename / os.replace (the same call on Linux).
nanobind::object fs_rename(nanobind::handle src, nanobind::handle dst,
                           std::optional<int> src_dir_fd, std::optional<int> dst_dir_fd,
                           nanobind::handle filename, nanobind::handle filename2);
// os.link.
nanobind::object fs_link(nanobind::handle src, nanobind::handle dst,
                         std::optional<int> src_dir_fd, std::optional<int> dst_dir_fd,
                         bool follow_symlinks, nanobind::handle filename,
                         nanobind::handle filename2);
// os.symlink: `dst` names the new link, `src` its target.
nanobind::object fs_symlink(nanobind::handle src, nanobind::handle dst, std::optional<int> dir_fd,
                            nanobind::handle filename, nanobind::handle filename2);
// pathlib's touch: utimensat to now when `exist_ok` and the file exists,
// else open(O_CREAT | O_WRONLY [| O_EXCL], mode) and close.
nanobind::object fs_touch(nanobind::handle path, int mode, bool exist_ok,
                          nanobind::handle filename);
// os.sendfile: the count sent; `offset` None sends from in_fd's position.
nanobind::object fs_sendfile(int out_fd, int in_fd, std::optional<int64_t> offset,
                             int64_t count);
// The symbolic-link walk of posixpath.realpath, on bytes: the future's
// result is (path, errno, failed_path); errno 0 means success and `path`
// is the resolved (possibly still relative) path; otherwise `failed_path`
// is the path whose lstat, stat or readlink failed.
nanobind::object fs_realpath(nanobind::handle path, bool strict);

}  // namespace corvane
