// Attribute changes and the file and tree operations of corvane.shutil: one
// task type per call, as in fs_calls.cpp.
#include "fs/tree_calls.h"

#include "core/eintr.h"
#include "fs/fs_task.h"
#include "fs/path_arg.h"
#include "fs/whole_file.h"
#include "py/errors.h"

#include <nanobind/stl/optional.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace corvane {

namespace {

// The caller's directory descriptor duplicated on the loop thread, at the
// call: the caller may close its own while the task is queued or running
// (a cancelled rmtree does) without the worker using a number reused since.
struct OwnDirFd {
    // AT_FDCWD is negative, so the destructor leaves it alone, and a task without a directory
    // descriptor resolves its name against the working directory.
    int fd = AT_FDCWD;

    OwnDirFd() = default;
    // A copy would close the same number twice, the second time perhaps someone else's file.
    OwnDirFd(const OwnDirFd &) = delete;
    OwnDirFd &operator=(const OwnDirFd &) = delete;
    ~OwnDirFd() {
        if (fd >= 0)
            ::close(fd);
    }
    // Interpreter lock held. Throws the OSError of a failed dup.
    void take(std::optional<int> dir_fd) {
        if (!dir_fd)
            return;
        // The duplicate gets the lowest free number and is closed on exec, so a child process
        // started meanwhile does not inherit it.
        fd = ::fcntl(*dir_fd, F_DUPFD_CLOEXEC, 0);
        // fd is now -1, which the destructor skips while the exception unwinds the task.
        if (fd < 0) {
            raise_os_error(errno);
        }
    }
};

// With a descriptor, dir_fd and follow play no part: fchmod acts on the open file itself. The
// chown and utime tasks choose in the same way.
struct ChmodTask : NoneResult {
    NativePath path;
    int dir_fd = AT_FDCWD;
    mode_t mode = 0;
    bool follow = true;

    void run() override {
        int r;
        do
            r = path.by_fd ? ::fchmod(path.fd, mode)
                           : ::fchmodat(dir_fd, path.c_str(), mode,
                                        follow ? 0 : AT_SYMLINK_NOFOLLOW);
        while (r != 0 && errno == EINTR);
        // errno is read straight after the loop, before another call can overwrite it; zero in
        // error stands for success.
        if (r != 0)
            error = errno;
    }
};

struct ChownTask : NoneResult {
    NativePath path;
    int dir_fd = AT_FDCWD;
    // An id of -1 tells the kernel to leave that one as it is, so a task with both defaults
    // changes no owner.
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    bool follow = true;

    void run() override {
        int r;
        do
            r = path.by_fd ? ::fchown(path.fd, uid, gid)
                           : ::fchownat(dir_fd, path.c_str(), uid, gid,
                                        follow ? 0 : AT_SYMLINK_NOFOLLOW);
        while (r != 0 && errno == EINTR);
        if (r != 0)
            error = errno;
    }
};

struct UtimeTask : NoneResult {
    NativePath path;
    int dir_fd = AT_FDCWD;
    bool now = true;
    struct timespec times[2] {};
    bool follow = true;

    void run() override {
        // A null pointer makes the kernel stamp both times with its current clock; otherwise
        // times[0] is the access time and times[1] the modification time.
        const struct timespec *t = now ? nullptr : times;
        int r;
        do
            r = path.by_fd ? ::futimens(path.fd, t)
                           : ::utimensat(dir_fd, path.c_str(), t,
                                         follow ? 0 : AT_SYMLINK_NOFOLLOW);
        while (r != 0 && errno == EINTR);
        if (r != 0)
            error = errno;
    }
};

struct TruncateTask : NoneResult {
    NativePath path;
    // A length below the file's size cuts the tail off, one above it extends the file with zero
    // bytes.
    off_t length = 0;

    void run() override {
        int r;
        do
            r = path.by_fd ? ::ftruncate(path.fd, length) : ::truncate(path.c_str(), length);
        while (r != 0 && errno == EINTR);
        if (r != 0)
            error = errno;
    }
};

// What a failure of the status copy names (a failed utime names no file,
// as os.utime reports it).
enum class Side { src, dst, none };

// Side has no value for both paths: copy_new_file sets Names::both itself when copying the
// contents fails.
FsTask::Names names_of(Side side) {
    return side == Side::src ? FsTask::Names::first
                             : side == Side::dst ? FsTask::Names::second : FsTask::Names::none;
}

// Worker: copies the extended attributes of `src` to `dst` as shutil does,
// ignoring the errors it ignores. Returns 0 or an errno, with `side` the
// path that failed.
int copy_xattrs(const char *src, const char *dst, bool follow, Side &side) {
    // The l variants act on a symbolic link itself instead of its target.
    auto list = follow ? ::listxattr : ::llistxattr;
    auto get = follow ? ::getxattr : ::lgetxattr;
    auto set = follow ? ::setxattr : ::lsetxattr;
    std::string names;
    for (;;) {
        // A null buffer of size 0 asks for the length only, and the second call fills the buffer.
        // An empty list skips that second call, since a size of 0 would merely ask for the length
        // again.
        ssize_t size = list(src, nullptr, 0);
        if (size >= 0) {
            names.resize(size_t(size));
            size = size ? list(src, names.data(), names.size()) : 0;
        }
        if (size >= 0) {
            // The list may have shrunk between the two calls, so it is cut to what the second one
            // returned.
            names.resize(size_t(size));
            break;
        }
        if (errno == ERANGE || errno == EINTR)
            continue;  // grown meanwhile
        // The source has no extended attributes to offer, which counts as a finished copy.
        if (errno == ENOTSUP || errno == ENODATA || errno == EINVAL)
            return 0;
        side = Side::src;
        return errno;
    }
    std::string value;
    // The list is a run of names, each ended by a zero byte. Names of 6 and 7 characters make 15
    // bytes: `at` goes 0, 7, 15 and the loop ends.
    for (size_t at = 0; at < names.size();) {
        const char *name = names.c_str() + at;
        at += std::strlen(name) + 1;
        int err = 0;
        ssize_t size;
        for (;;) {
            // The same two steps as for the list: ask for the length, then read. A value that grew
            // in between gives ERANGE and starts over; an empty value is kept as size 0 and still
            // set on dst.
            size = get(src, name, nullptr, 0);
            if (size >= 0) {
                value.resize(size_t(size));
                size = size ? get(src, name, value.data(), value.size()) : 0;
            }
            if (size >= 0 || (errno != ERANGE && errno != EINTR))
                break;
        }
        if (size < 0) {
            err = errno;
            side = Side::src;
        } else if (set(dst, name, value.data(), size_t(size), 0) != 0) {
            err = errno;
            side = Side::dst;
        }
        // These errors give up one attribute and go on to the next. Another one, such as ENOSPC,
        // ends the copy with `side` telling whether the read or the write failed.
        if (err && err != EPERM && err != ENOTSUP && err != ENODATA && err != EINVAL &&
            err != EACCES)
            return err;
    }
    return 0;
}

// Worker: shutil.copymode (`with_times` false) or shutil.copystat, in its
// order: the stat of `src`, the times, the extended attributes (before a
// chmod that could make `dst` read-only), the mode. Returns 0 or an errno,
// with `side` the path that failed.
int copy_meta(const char *src, const char *dst, bool follow, bool with_times, bool chmod,
              Side &side) {
    struct stat st {};
    // One stat supplies both the times and the mode, taken before reading the source's attributes
    // or contents can move its access time.
    if ((follow ? ::stat(src, &st) : ::lstat(src, &st)) != 0) {
        side = Side::src;
        return errno;
    }
    side = Side::dst;
    int nofollow = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (with_times) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(AT_FDCWD, dst, times, nofollow) != 0) {
            side = Side::none;
            return errno;
        }
        // copy_xattrs has already set `side` for the error it returns.
        if (int err = copy_xattrs(src, dst, follow, side))
            return err;
    }
    // An ignored attribute error may have left `side` at src, while the chmod below concerns dst.
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    side = Side::dst;
    // A system that cannot chmod a link itself: shutil gives up quietly.
    if (chmod && ::fchmodat(AT_FDCWD, dst, st.st_mode & 07777, nofollow) != 0 &&
        !(nofollow && (errno == ENOTSUP || errno == EOPNOTSUPP)))
        return errno;
    return 0;
}

// src and dst line up with the first and second name given to named_task, so names_of can turn the
// failing side into the name the error carries.
struct CopyMetaTask : NoneResult {
    NativePath src, dst;
    bool follow = true, with_times = true, chmod = true;

    void run() override {
        Side side = Side::src;
        error = copy_meta(src.c_str(), dst.c_str(), follow, with_times, chmod, side);
        error_names = names_of(side);
    }
};

// Worker: shutil.copy / copy2 of one regular file to a path where nothing
// is: the contents, then the mode or the status. Returns false, having done
// nothing, for any other case. A failure sets `err` and the name it carries.
bool copy_new_file(const char *src, const char *dst, bool with_times, int &err,
                   FsTask::Names &names) {
    struct stat st {};
    // stat follows links, so a link to a regular file is copied as its target's contents.
    if (::stat(src, &st) != 0 || !S_ISREG(st.st_mode))
        return false;  // shutil's own checks and errors: the caller's path
    struct stat dst_st {};
    // Only ENOENT counts as missing. With another error, such as EACCES, it isn't known what is
    // there, so the pair is declined.
    if (::stat(dst, &dst_st) == 0 || errno != ENOENT)
        return false;  // same file, a directory, a FIFO...: the caller's path
    // From here on true is returned for failures as well: it means the pair was dealt with, and
    // `err` says how it went.
    int in = open_retrying(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        err = errno;
        names = FsTask::Names::first;
        return true;
    }
    // O_EXCL: what appeared at `dst` since the stat is the general path's
    // to judge, never truncated here.
    int out = open_retrying(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        err = errno;
        ::close(in);
        // A dangling link at dst passes the stat above with ENOENT, yet makes the exclusive open
        // fail with EEXIST. `err` goes back to 0 because false promises that nothing was done, and
        // no file has been created at this point.
        if (err == EEXIST || err == EISDIR) {
            err = 0;
            return false;
        }
        names = FsTask::Names::second;
        return true;
    }
    // The block follows the file size between 8 MiB and 1 GiB: a 100-byte file gets 8 MiB, one of
    // 50 MiB gets 50 MiB, one of 3 GiB gets 1 GiB.
    size_t block = std::clamp<size_t>(size_t(st.st_size), 8u << 20, 1u << 30);
    err = copy_file_contents(in, out, block);
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts, unless the copy
    // already has an error to report. EINTR is not taken as a failed copy, and the close is not
    // repeated: the number may already be free for another thread's file.
    if (::close(out) != 0 && !err && errno != EINTR)
        err = errno;
    // The copy's error does not tell which of the two files it came from, so both are named.
    if (err) {
        names = FsTask::Names::both;
        return true;
    }
    Side side = Side::src;
    // follow is true, since the contents came through the links too. The mode goes on last, so a
    // read-only source does not get in the way of writing dst.
    err = copy_meta(src, dst, true, with_times, true, side);
    names = names_of(side);
    return true;
}

// Many files, one task: the loop pays one round trip for the lot.
struct CopyNewFilesTask : FsTask {
    // The order is kept: outcome i, and item i of the resulting list, belong to pair i.
    std::vector<std::pair<NativePath, NativePath>> files;
    bool with_times = true;
    struct Outcome {
        // False unless copy_new_file dealt with the pair; it separates a declined pair from one
        // that succeeded with err 0.
        bool done = false;
        int err = 0;
        Names names = Names::both;
    };
    std::vector<Outcome> outcomes;

    void run() override {
        // Sized up front so each pair has its slot. A failing pair does not stop the later ones
        // and leaves the task's own error unset: it is reported in the list instead.
        outcomes.resize(files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            Outcome &o = outcomes[i];
            o.done = copy_new_file(files[i].first.c_str(), files[i].second.c_str(), with_times,
                                   o.err, o.names);
        }
    }

    PyObject *result() override {
        // If the list cannot be made, the loop is skipped and null goes back with the error set.
        PyObject *list = PyList_New(Py_ssize_t(outcomes.size()));
        for (size_t i = 0; list && i < outcomes.size(); ++i) {
            const Outcome &o = outcomes[i];
            // A source that could not be opened for lack of permission has err 13 (EACCES) and
            // Names::first, and becomes (13, 1).
            PyObject *item = !o.done ? Py_NewRef(Py_False)
                             : !o.err ? Py_NewRef(Py_None)
                                      : Py_BuildValue("(ii)", o.err, int(o.names));
            if (!item) {
                // Dropping the list releases the items stored so far and makes the loop's result
                // null.
                Py_CLEAR(list);
                break;
            }
            // Steals `item`; the limited API (abi3 wheel) has no macro form.
            if (PyList_SetItem(list, Py_ssize_t(i), item) != 0) {
                Py_CLEAR(list);
                break;
            }
        }
        return list;
    }
};

struct RmtreeOpenTask : FsTask {
    NativePath name;
    OwnDirFd dir;
    // The identity the caller saw in its lstat, against which the opened file is checked.
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    // Until result() has made the Python integer, the descriptor belongs to this task and the
    // destructor closes it.
    bool handed_over = false;

    ~RmtreeOpenTask() override {
        if (fd >= 0 && !handed_over)
            ::close(fd);
    }

    void run() override {
        // O_NONBLOCK: a FIFO swapped in for the directory must not hold the
        // worker in its open; the check below refuses it.
        do
            fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            error = errno;
            return;
        }
        // The check looks at the open descriptor and not at the name, so renaming or replacing the
        // entry afterwards cannot change what was verified.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // fd stays open here and is left to the destructor.
            error = errno;
            error_names = Names::none;
            return;
        }
        // The open follows a link swapped in for the directory, but the target's device and inode
        // then differ from the expected pair. That is not an error: error stays unset and the
        // caller receives -1.
        if (st.st_dev != dev || st.st_ino != ino) {
            ::close(fd);
            fd = -1;
        }
    }
    PyObject *result() override {
        PyObject *r = PyLong_FromLong(fd);
        // Ownership passes only when the integer exists. If creating it failed, nobody else knows
        // the number and the destructor closes it.
        if (r)
            handed_over = true;
        return r;
    }
};

struct RmtreeRmdirTask : NoneResult {
    NativePath name;
    OwnDirFd dir;

    void run() override {
        // AT_REMOVEDIR turns unlinkat into rmdir, which refuses a directory that still has
        // entries, so the directory has to be emptied first.
        if (::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) != 0)
            error = errno;
    }
};

struct RmtreeClearTask : FsTask {
    int fd = -1;  // our own duplicate, closed with the listing
    // A subdirectory is only recorded here, not entered; dev and ino are what fs_rmtree_open needs
    // later to recognise it.
    struct Subdir {
        std::string name;
        dev_t dev;
        ino_t ino;
    };
    struct Failure {
        std::string name;
        int err;
        int call;
    };
    std::vector<Subdir> subdirs;
    std::vector<Failure> failures;

    ~RmtreeClearTask() override {
        if (fd >= 0)
            ::close(fd);
    }

    void run() override {
        // fdopendir takes the descriptor over only on success. After a failure it is still ours,
        // and the destructor closes it.
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            error = errno;
            return;
        }
        fd = -1;  // the stream's now
        // Borrowed from the stream and valid until closedir. The rewind is needed because a
        // duplicate shares its read position with the caller's descriptor: a listing already made
        // through that one would leave this one at the end.
        int dfd = ::dirfd(dir);
        ::rewinddir(dir);
        // Every entry is read before anything is removed, so a failure to
        // list leaves the directory untouched.
        std::vector<std::pair<std::string, unsigned char>> entries;
        for (;;) {
            // readdir returns null both at the end and on an error, and only a changed errno tells
            // them apart.
            errno = 0;
            struct dirent *d = ::readdir(dir);
            if (!d) {
                if (errno != 0) {
                    error = errno;
                    ::closedir(dir);
                    return;
                }
                break;
            }
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
                continue;
            // The name is copied because the next readdir may overwrite the entry.
            entries.emplace_back(d->d_name, d->d_type);
        }
        for (auto &[name, type] : entries) {
            bool is_dir = type == DT_DIR;
            struct stat st {};
            // Some file systems do not give the type in the listing, so it is asked for. If that
            // fails, the entry goes to unlink, whose own error is then recorded.
            if (type == DT_UNKNOWN)
                is_dir = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
            if (is_dir) {
                // The listing's type may be stale, and the identity is needed anyway. An entry
                // that is no longer a directory by now falls through to unlink.
                if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    failures.push_back({name, errno, 1});
                    continue;
                }
                is_dir = S_ISDIR(st.st_mode);
            }
            if (is_dir) {
                subdirs.push_back({name, st.st_dev, st.st_ino});
            } else if (::unlinkat(dfd, name.c_str(), 0) != 0) {
                // Recorded and passed over: one entry that cannot be removed does not stop the
                // rest, and the task's error stays unset.
                failures.push_back({name, errno, 0});
            }
        }
        ::closedir(dir);
    }

    PyObject *result() override {
        // Built here and not in run, because Python objects need the interpreter lock that
        // result() is called with.
        nb::list dirs, failed;
        try {
            for (auto &s : subdirs)
                dirs.append(nb::make_tuple(
                    nb::steal(PyUnicode_DecodeFSDefaultAndSize(s.name.data(),
                                                               Py_ssize_t(s.name.size()))),
                    uint64_t(s.dev), uint64_t(s.ino)));
            for (auto &f : failures)
                failed.append(nb::make_tuple(
                    nb::steal(PyUnicode_DecodeFSDefaultAndSize(f.name.data(),
                                                               Py_ssize_t(f.name.size()))),
                    f.err, f.call));
        } catch (nb::python_error &e) {
            // Puts the caught exception back as Python's current error, to go with the null
            // result.
            e.restore();
            return nullptr;
        }
        // release() gives up the reference without dropping it, so it becomes the caller's.
        return nb::make_tuple(dirs, failed).release().ptr();
    }
};

}  // namespace

nb::object fs_chmod(nb::handle path, int mode, std::optional<int> dir_fd, bool follow_symlinks,
                    nb::handle filename) {
    auto task = named_task<ChmodTask>(filename);
    // true goes with the tasks whose run handles a descriptor in place of a path; the copy and
    // rmtree calls pass false and use the path's string alone.
    task->path = native_path(path, true);
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    task->mode = mode_t(mode);
    task->follow = follow_symlinks;
    // The move gives the task away, so every field has to be set before this line.
    return submit_fs_task(std::move(task));
}

nb::object fs_chown(nb::handle path, int64_t uid, int64_t gid, std::optional<int> dir_fd,
                    bool follow_symlinks, nb::handle filename) {
    auto task = named_task<ChownTask>(filename);
    task->path = native_path(path, true);
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    task->uid = uid_t(uid);  // -1 (keep) wraps to the all-ones id, as chown wants it
    task->gid = gid_t(gid);
    task->follow = follow_symlinks;
    return submit_fs_task(std::move(task));
}

nb::object fs_utime(nb::handle path, nb::handle times, std::optional<int> dir_fd,
                    bool follow_symlinks, nb::handle filename) {
    auto task = named_task<UtimeTask>(filename);
    task->path = native_path(path, true);
    task->dir_fd = dir_fd_or_cwd(dir_fd);
    task->follow = follow_symlinks;
    // None leaves `now` at true and the times unread.
    if (!times.is_none()) {
        auto t = nb::cast<nb::tuple>(times);
        if (t.size() != 4)
            throw nb::value_error("times must be (atime_sec, atime_nsec, mtime_sec, mtime_nsec)");
        task->now = false;
        // (1, 500000000, 2, 0) sets the access time to 1.5 s and the modification time to 2 s
        // after the epoch.
        task->times[0] = {time_t(nb::cast<int64_t>(t[0])), long(nb::cast<int64_t>(t[1]))};
        task->times[1] = {time_t(nb::cast<int64_t>(t[2])), long(nb::cast<int64_t>(t[3]))};
    }
    return submit_fs_task(std::move(task));
}

nb::object fs_truncate(nb::handle path, int64_t length, nb::handle filename) {
    auto task = named_task<TruncateTask>(filename);
    task->path = native_path(path, true);
    task->length = off_t(length);
    return submit_fs_task(std::move(task));
}

nb::object fs_copy_meta(nb::handle src, nb::handle dst, bool follow_symlinks, bool with_times,
                        bool chmod, nb::handle src_name, nb::handle dst_name) {
    auto task = named_task<CopyMetaTask>(src_name, dst_name);
    task->src = native_path(src, false);
    task->dst = native_path(dst, false);
    task->follow = follow_symlinks;
    task->with_times = with_times;
    task->chmod = chmod;
    return submit_fs_task(std::move(task));
}

nb::object fs_copy_new_files(nb::handle pairs, bool with_times) {
    // No file names are attached, as failures come back per pair as numbers and the caller knows
    // its own pairs.
    auto task = std::make_unique<CopyNewFilesTask>();
    for (nb::handle pair : nb::borrow<nb::list>(pairs)) {
        auto t = nb::cast<nb::tuple>(pair);
        // Pairs are checked and converted before anything is submitted, so a malformed one raises
        // at the call with no file copied.
        if (t.size() != 2)
            throw nb::value_error("pairs must be (src, dst) tuples");
        task->files.emplace_back(native_path(t[0], false), native_path(t[1], false));
    }
    task->with_times = with_times;
    return submit_fs_task(std::move(task));
}

nb::object fs_rmtree_open(std::optional<int> dir_fd, nb::handle name, uint64_t dev, uint64_t ino,
                          nb::handle filename) {
    auto task = named_task<RmtreeOpenTask>(filename);
    task->name = native_path(name, false);
    // Should a later step throw, the task's destructor closes this duplicate.
    task->dir.take(dir_fd);
    task->dev = dev_t(dev);
    task->ino = ino_t(ino);
    return submit_fs_task(std::move(task));
}

nb::object fs_rmtree_rmdir(int dir_fd, nb::handle name, nb::handle filename) {
    auto task = named_task<RmtreeRmdirTask>(filename);
    task->name = native_path(name, false);
    task->dir.take(dir_fd);
    return submit_fs_task(std::move(task));
}

nb::object fs_rmtree_clear(int fd) {
    auto task = std::make_unique<RmtreeClearTask>();
    // Duplicated here, on the loop thread, so that the caller closing its
    // descriptor meanwhile cannot hand the worker another file's.
    task->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Raised at the call itself and not through the future, since no task has been submitted yet.
    if (task->fd < 0) {
        raise_os_error(errno);
    }
    return submit_fs_task(std::move(task));
}

// The signatures are written out by hand because bare handles say nothing about the expected
// types. They have to be kept in step with the C++ parameters, as do the argument names, which
// Python callers may use as keywords.
void register_fs_tree(nb::module_ &m) {
    m.def("fs_chmod", &fs_chmod, "path"_a, "mode"_a, "dir_fd"_a.none(), "follow_symlinks"_a,
          "filename"_a,
          nb::sig("def fs_chmod(path: bytes | int, mode: int, dir_fd: int | None, "
                  "follow_symlinks: bool, filename: object) -> object"),
          "os.chmod on a worker thread (`path` bytes or a descriptor): a future of None.");
    m.def("fs_chown", &fs_chown, "path"_a, "uid"_a, "gid"_a, "dir_fd"_a.none(),
          "follow_symlinks"_a, "filename"_a,
          nb::sig("def fs_chown(path: bytes | int, uid: int, gid: int, dir_fd: int | None, "
                  "follow_symlinks: bool, filename: object) -> object"),
          "os.chown on a worker thread (`path` bytes or a descriptor; -1 keeps an id): a "
          "future of None.");
    m.def("fs_utime", &fs_utime, "path"_a, "times"_a.none(), "dir_fd"_a.none(),
          "follow_symlinks"_a, "filename"_a.none(),
          nb::sig("def fs_utime(path: bytes | int, times: tuple[int, int, int, int] | None, "
                  "dir_fd: int | None, follow_symlinks: bool, filename: object) -> object"),
          "os.utime on a worker thread: `times` is (atime_sec, atime_nsec, mtime_sec, "
          "mtime_nsec), or None for now. A future of None.");
    m.def("fs_truncate", &fs_truncate, "path"_a, "length"_a, "filename"_a.none(),
          nb::sig("def fs_truncate(path: bytes | int, length: int, filename: object) -> object"),
          "os.truncate on a worker thread (ftruncate for a descriptor): a future of None.");
    m.def("fs_copy_meta", &fs_copy_meta, "src"_a, "dst"_a, "follow_symlinks"_a, "with_times"_a,
          "chmod"_a, "src_name"_a, "dst_name"_a,
          nb::sig("def fs_copy_meta(src: bytes, dst: bytes, follow_symlinks: bool, "
                  "with_times: bool, chmod: bool, src_name: object, dst_name: object) -> object"),
          "shutil.copystat (`with_times`) or shutil.copymode in one worker task: a future of "
          "None. A failed stat or attribute read names `src_name`, the rest `dst_name`.");
    // The numbers in this text are those of FsTask::Names, which result() casts to int, so a
    // change to that enum changes what Python sees.
    m.def("fs_copy_new_files", &fs_copy_new_files, "pairs"_a, "with_times"_a,
          nb::sig("def fs_copy_new_files(pairs: list[tuple[bytes, bytes]], with_times: bool) "
                  "-> object"),
          "shutil.copy2 (`with_times`) or shutil.copy of regular files to missing paths, one "
          "after the other in one worker task: a future of a list with, per pair, None (done), "
          "False (another case: nothing done) or (errno, names) for a failure, names 0 both "
          "paths, 1 the source, 2 the destination, 3 none.");
    m.def("fs_rmtree_open", &fs_rmtree_open, "dir_fd"_a.none(), "name"_a, "dev"_a, "ino"_a,
          "filename"_a,
          nb::sig("def fs_rmtree_open(dir_fd: int | None, name: bytes, dev: int, ino: int, "
                  "filename: object) -> object"),
          "Opens a directory for rmtree and checks it is the one lstat saw: a future of the "
          "descriptor (the caller's to close), or -1 when it is not.");
    m.def("fs_rmtree_rmdir", &fs_rmtree_rmdir, "dir_fd"_a, "name"_a, "filename"_a,
          nb::sig("def fs_rmtree_rmdir(dir_fd: int, name: bytes, filename: object) -> object"),
          "os.rmdir(name, dir_fd=dir_fd) through a duplicate of `dir_fd` made at the call: a "
          "future of None.");
    // Takes no file name: per-entry failures carry the entry's name, and a failed listing is
    // raised without one.
    m.def("fs_rmtree_clear", &fs_rmtree_clear, "fd"_a,
          nb::sig("def fs_rmtree_clear(fd: int) -> object"),
          "Unlinks every non-directory in the directory open as `fd` and lstat's its "
          "subdirectories: a future of (subdirs, failures).");
}

}  // namespace corvane
