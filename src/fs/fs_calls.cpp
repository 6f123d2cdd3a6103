// The single-call operations: one task type per os function, each a system
// call (or two) on a worker and a small result built on the loop thread.
#include "fs/fs_calls.h"

#include "core/eintr.h"
#include "fs/fs_task.h"
#include "fs/path_arg.h"
#include "fs/stat_results.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nb = nanobind;

namespace corvane {

namespace {

// Covers stat, lstat and fstat with one task. When `path.by_fd` is set, fstat runs on the
// descriptor and neither `dir_fd` nor `follow` has an effect. The worker only fills `st`; the
// Python object is made from it later in `result`, because that needs the interpreter lock.
struct StatTask : FsTask {
    NativePath path;
    int dir_fd = AT_FDCWD;
    bool follow = true;
    struct stat st {};

    void run() override {
        int r = retry_on_eintr([&] {
            return path.by_fd ? ::fstat(path.fd, &st)
                              : ::fstatat(dir_fd, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
        });
        if (r != 0)
            error = errno;
    }
    PyObject *result() override { return make_stat_result(st); }
};

// Same split as StatTask: the worker fills the plain struct, and the loop thread converts it.
// There is no directory descriptor here, so a relative path starts from the current directory.
struct StatvfsTask : FsTask {
    NativePath path;
    struct statvfs st {};

    void run() override {
        int r = retry_on_eintr(
            [&] { return path.by_fd ? ::fstatvfs(path.fd, &st) : ::statvfs(path.c_str(), &st); });
        if (r != 0)
            error = errno;
    }
    PyObject *result() override { return make_statvfs_result(st); }
};

struct AccessTask : FsTask {
    NativePath path;
    int mode = 0;
    int dir_fd = AT_FDCWD;
    int flags = 0;
    // Stays false on every failure of faccessat, so a missing file or a bad `dir_fd` gives False
    // just as a denied permission does. `error` is never set, which keeps `build_result` from
    // producing an OSError.
    bool allowed = false;

    // A refusal is the answer, not an error.
    void run() override {
        allowed = retry_on_eintr([&] { return ::faccessat(dir_fd, path.c_str(), mode, flags); }) == 0;
    }
    PyObject *result() override { return PyBool_FromLong(allowed); }
};

struct ReadlinkTask : FsTask {
    NativePath path;
    int dir_fd = AT_FDCWD;
    bool as_str = true;
    std::string target;

    void run() override {
        // Targets longer than the buffer come back cut to its size: grow
        // until one fits.
        size_t size = 4096;
        for (;;) {
            target.resize(size);
            ssize_t n = retry_on_eintr([&] { return ::readlinkat(dir_fd, path.c_str(), target.data(), size); });
            if (n < 0) {
                error = errno;
                target.clear();
                return;
            }
            // A read that fills the buffer exactly may or may not have been cut, so only a shorter
            // one is accepted. A target of 4096 bytes returns 4096 in the first round, is read
            // again with 8192, and ends there because 4096 < 8192.
            if (size_t(n) < size) {
                target.resize(size_t(n));
                return;
            }
            size *= 2;
        }
    }
    // The choice between str and bytes waits until here because both constructors need the
    // interpreter lock. The size is passed along, so the length found by the worker is used as it
    // is.
    PyObject *result() override {
        return as_str ? PyUnicode_DecodeFSDefaultAndSize(target.data(), Py_ssize_t(target.size()))
                      : PyBytes_FromStringAndSize(target.data(), Py_ssize_t(target.size()));
    }
};

struct UnlinkTask : NoneResult {
    NativePath path;
    int dir_fd = AT_FDCWD;
    int flags = 0;

    void run() override {
        if (retry_on_eintr([&] { return ::unlinkat(dir_fd, path.c_str(), flags); }) != 0)
            error = errno;
    }
};

struct MkdirTask : NoneResult {
    NativePath path;
    int dir_fd = AT_FDCWD;
    // The kernel takes the process umask out of this: 0777 under a umask of 022 creates a
    // directory with mode 0755.
    mode_t mode = 0777;

    void run() override {
        if (retry_on_eintr([&] { return ::mkdirat(dir_fd, path.c_str(), mode); }) != 0)
            error = errno;
    }
};

// Each path has its own starting directory, and an absolute path ignores its descriptor. An
// existing destination file is replaced, which is why one task can serve both rename and replace.
struct RenameTask : NoneResult {
    NativePath src, dst;
    int src_dir_fd = AT_FDCWD, dst_dir_fd = AT_FDCWD;

    void run() override {
        if (retry_on_eintr([&] { return ::renameat(src_dir_fd, src.c_str(), dst_dir_fd, dst.c_str()); }) != 0)
            error = errno;
    }
};

struct LinkTask : NoneResult {
    NativePath src, dst;
    int src_dir_fd = AT_FDCWD, dst_dir_fd = AT_FDCWD;
    bool follow = true;

    void run() override {
        // os.link calls link(2), which on Linux links a symbolic link itself,
        // unless a dir_fd or follow_symlinks=False asks for linkat.
        int r = retry_on_eintr([&] {
            // The same `follow` value can lead to different links. With `follow` true and no
            // descriptors, link(2) runs and a symbolic link `src` is itself linked; giving
            // `dst_dir_fd` switches to linkat with AT_SYMLINK_FOLLOW, which links the file it
            // points to. With `follow` false the flag is 0 and the symbolic link itself is linked.
            return src_dir_fd == AT_FDCWD && dst_dir_fd == AT_FDCWD && follow
                       ? ::link(src.c_str(), dst.c_str())
                       : ::linkat(src_dir_fd, src.c_str(), dst_dir_fd, dst.c_str(),
                                  follow ? AT_SYMLINK_FOLLOW : 0);
        });
        if (r != 0)
            error = errno;
    }
};

// `src` is stored in the new link as text and is not looked up, so it may name something that does
// not exist. `dir_fd` therefore applies to `dst` alone.
struct SymlinkTask : NoneResult {
    NativePath src, dst;
    int dir_fd = AT_FDCWD;

    void run() override {
        if (retry_on_eintr([&] { return ::symlinkat(src.c_str(), dir_fd, dst.c_str()); }) != 0)
            error = errno;
    }
};

struct TouchTask : NoneResult {
    NativePath path;
    mode_t mode = 0666;
    bool exist_ok = true;

    void run() override {
        // An existing file only gets its times set to now.
        if (exist_ok &&
            retry_on_eintr([&] { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }) == 0)
            return;
        // Reached when `exist_ok` is false or utimensat failed for whatever reason; that first
        // errno is dropped and the one from open is reported. O_EXCL makes an existing file fail
        // with EEXIST. There is no O_TRUNC, so a file that appears between the two calls keeps its
        // contents.
        int flags = O_CREAT | O_WRONLY | O_CLOEXEC | (exist_ok ? 0 : O_EXCL);
        int fd = retry_on_eintr([&] { return ::open(path.c_str(), flags, mode); });
        if (fd < 0) {
            error = errno;
            return;
        }
        ::close(fd);
    }
};

struct SendfileTask : FsTask {
    int out_fd = -1, in_fd = -1;
    bool has_offset = false;
    off_t offset = 0;
    size_t count = 0;
    ssize_t sent = 0;

    void run() override {
        // With an offset the kernel reads from there and leaves the position of `in_fd` alone,
        // advancing only the task's own copy. With a null pointer it reads from the position of
        // `in_fd` and moves it. Fewer bytes than `count` is still a success, and 0 is what the end
        // of the input gives.
        do
            sent = ::sendfile(out_fd, in_fd, has_offset ? &offset : nullptr, count);
        while (sent < 0 && errno == EINTR);
        if (sent < 0)
            error = errno;
    }
    PyObject *result() override { return PyLong_FromSsize_t(sent); }
};

}  // namespace

nb::object fs_stat(nb::handle path, std::optional<int> dir_fd, bool follow_symlinks,
                   nb::handle filename) {
    auto task = named_task<StatTask>(filename);
    // If this throws, no future exists yet, and the unique_ptr deletes the task here with the lock
    // held, as its destructor requires.
    task->path = native_path(path, true);
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    task->follow = follow_symlinks;
    return submit_fs_task(std::move(task));
}

nb::object fs_statvfs(nb::handle path, nb::handle filename) {
    auto task = named_task<StatvfsTask>(filename);
    task->path = native_path(path, true);
    return submit_fs_task(std::move(task));
}

nb::object fs_access(nb::handle path, int mode, std::optional<int> dir_fd, bool effective_ids,
                     bool follow_symlinks) {
    // Made without `named_task` because this operation never reports an OSError that would need a
    // filename.
    auto task = std::make_unique<AccessTask>();
    task->path = native_path(path, false);
    task->mode = mode;
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    // AT_EACCESS checks against the effective user and group instead of the real ones. The two
    // flags are independent: effective ids without following links sets both.
    task->flags = (effective_ids ? AT_EACCESS : 0) | (follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW);
    return submit_fs_task(std::move(task));
}

nb::object fs_readlink(nb::handle path, std::optional<int> dir_fd, bool as_str,
                       nb::handle filename) {
    auto task = named_task<ReadlinkTask>(filename);
    task->path = native_path(path, false);
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    task->as_str = as_str;
    return submit_fs_task(std::move(task));
}

nb::object fs_unlink(nb::handle path, std::optional<int> dir_fd, bool directory,
                     nb::handle filename) {
    auto task = named_task<UnlinkTask>(filename);
    task->path = native_path(path, false);
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    // AT_REMOVEDIR makes unlinkat behave as rmdir; with 0 it refuses directories.
    task->flags = directory ? AT_REMOVEDIR : 0;
    return submit_fs_task(std::move(task));
}

nb::object fs_mkdir(nb::handle path, int mode, std::optional<int> dir_fd, nb::handle filename) {
    auto task = named_task<MkdirTask>(filename);
    task->path = native_path(path, false);
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    task->mode = mode_t(mode);
    return submit_fs_task(std::move(task));
}

nb::object fs_rename(nb::handle src, nb::handle dst, std::optional<int> src_dir_fd,
                     std::optional<int> dst_dir_fd, nb::handle filename, nb::handle filename2) {
    // Both names are kept, and `error_names` stays at its default `both`, so a failure can name
    // source and destination together.
    auto task = named_task<RenameTask>(filename, filename2);
    task->src = native_path(src, false);
    task->dst = native_path(dst, false);
    task->src_dir_fd = dir_fd_or_cwd(src_dir_fd);
    task->dst_dir_fd = dir_fd_or_cwd(dst_dir_fd);
    return submit_fs_task(std::move(task));
}

nb::object fs_link(nb::handle src, nb::handle dst, std::optional<int> src_dir_fd,
                   std::optional<int> dst_dir_fd, bool follow_symlinks, nb::handle filename,
                   nb::handle filename2) {
    auto task = named_task<LinkTask>(filename, filename2);
    task->src = native_path(src, false);
    task->dst = native_path(dst, false);
    task->src_dir_fd = dir_fd_or_cwd(src_dir_fd);
    task->dst_dir_fd = dir_fd_or_cwd(dst_dir_fd);
    task->follow = follow_symlinks;
    return submit_fs_task(std::move(task));
}

nb::object fs_symlink(nb::handle src, nb::handle dst, std::optional<int> dir_fd,
                      nb::handle filename, nb::handle filename2) {
    auto task = named_task<SymlinkTask>(filename, filename2);
    task->src = native_path(src, false);
    task->dst = native_path(dst, false);
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    return submit_fs_task(std::move(task));
}

nb::object fs_touch(nb::handle path, int mode, bool exist_ok, nb::handle filename) {
    auto task = named_task<TouchTask>(filename);
    task->path = native_path(path, false);
    task->mode = mode_t(mode);
    task->exist_ok = exist_ok;
    return submit_fs_task(std::move(task));
}

nb::object fs_sendfile(int out_fd, int in_fd, std::optional<int64_t> offset, int64_t count) {
    auto task = std::make_unique<SendfileTask>();
    task->out_fd = out_fd;
    task->in_fd = in_fd;
    task->has_offset = offset.has_value();
    // The 0 for a missing offset is never read, since `has_offset` is then false. An explicit
    // offset of 0 differs from None: it reads from the start of the file whatever the current
    // position.
    task->offset = offset ? off_t(*offset) : 0;
    task->count = size_t(count);  // as os.sendfile passes a Py_ssize_t on
    return submit_fs_task(std::move(task));
}

}  // namespace corvane
