#include "fs/whole_file.h"

#include "core/eintr.h"
#include "fs/fs_task.h"
#include "fs/path_arg.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace nb = nanobind;

namespace corvane {

namespace {

constexpr mode_t kNewFileMode = 0666;

ssize_t read_retrying(int fd, char *buf, size_t size) {
    ssize_t n;
    do
        n = ::read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Appends everything up to the end of the file to `out`, reading `hint`
// bytes (at least 8 KiB) first. Returns 0 or an errno.
int read_to_end(int fd, std::string &out, size_t hint) {
    size_t have = out.size();
    out.resize(have + std::max<size_t>(hint, 8192));
    for (;;) {
        if (have == out.size())
            out.resize(out.size() * 2);
        ssize_t n = read_retrying(fd, out.data() + have, out.size() - have);
        if (n <= 0) {
            int err = n < 0 ? errno : 0;
            out.resize(have);
            return err;
        }
        have += size_t(n);
    }
}

void close_quietly(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

struct ReadFileTask : FsTask {
    NativePath path;
    int fd = -1;
    // open_and_read: a small file read whole on the worker. needs_buffer,
    // read_into: a large one read straight into `bytes`. assemble: what was
    // read turned out to differ much from what fstat said (the file shrank
    // or grew meanwhile); a worker copies it into `whole`, so that the loop
    // thread never copies more than kLoopCopyLimit bytes.
    enum class Phase { open_and_read, needs_buffer, read_into, assemble } phase =
        Phase::open_and_read;
    size_t size = 0;            // what fstat reported
    std::string small;          // the whole file (open_and_read), or what
                                // followed `size` bytes (read_into)
    PyObject *bytes = nullptr;  // read_into: strong, filled by the worker
    char *dst = nullptr;        // bytes' storage, taken on the loop thread
    size_t got = 0;             // bytes read into `bytes`
    PyObject *whole = nullptr;  // assemble: strong, the result
    char *whole_dst = nullptr;  // its storage, taken on the loop thread

    ~ReadFileTask() override {
        close_quietly(fd);
        Py_XDECREF(bytes);
        Py_XDECREF(whole);
    }
    void forget_python() override {
        bytes = nullptr;
        dst = nullptr;
        whole = nullptr;
        whole_dst = nullptr;
    }

    void run() override {
        if (phase == Phase::read_into)
            return fill();
        if (phase == Phase::assemble)
            return assemble();
        fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return;
        }
        struct stat st {};
        if (retry_on_eintr([&] { return ::fstat(fd, &st); }) != 0) {
            error = errno;
            close_quietly(fd);
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            error = EISDIR;  // what Python's open reports for a directory
            close_quietly(fd);
            return;
        }
        size = S_ISREG(st.st_mode) && st.st_size > 0 ? size_t(st.st_size) : 0;
        if (size > kLoopCopyLimit) {
            phase = Phase::needs_buffer;  // keeps `fd` for the next round
            return;
        }
        error = read_to_end(fd, small, size + 1);
        close_quietly(fd);
    }

    // Worker: fills `bytes`, then takes whatever the file grew by since.
    void fill() {
        while (got < size) {
            ssize_t n = read_retrying(fd, dst + got, size - got);
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0)
                break;
            got += size_t(n);
        }
        if (!error && got == size)
            error = read_to_end(fd, small, 0);
        close_quietly(fd);
    }

    // Worker: what was read, in one piece.
    void assemble() {
        char *out = whole_dst;
        if (got)
            std::memcpy(out, dst, got);
        if (!small.empty())
            std::memcpy(out + got, small.data(), small.size());
    }

    bool between_runs() override {
        if (phase == Phase::needs_buffer) {
            bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
            if (!bytes)
                return false;
            dst = PyBytes_AsString(bytes);
            phase = Phase::read_into;
            return true;
        }
        // The result is `bytes` as it is, or a copy of the bytes read: a
        // large copy goes back to a worker.
        size_t total = got + small.size();
        bool as_is = phase == Phase::read_into && got == size && small.empty();
        if (phase == Phase::assemble || as_is || total <= kLoopCopyLimit)
            return false;
        whole = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(total));
        if (!whole)
            return false;
        whole_dst = PyBytes_AsString(whole);
        phase = Phase::assemble;
        return true;
    }

    PyObject *result() override {
        if (phase == Phase::assemble)
            return std::exchange(whole, nullptr);
        if (phase == Phase::open_and_read) {
            note_loop_copy(small.size());
            return PyBytes_FromStringAndSize(small.data(), Py_ssize_t(small.size()));
        }
        if (got == size && small.empty())
            return std::exchange(bytes, nullptr);
        // The file shrank or grew a little under the read: the little there
        // is to copy is copied here.
        note_loop_copy(got + small.size());
        PyObject *out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(got + small.size()));
        if (!out)
            return nullptr;
        char *p = PyBytes_AsString(out);
        std::memcpy(p, dst, got);
        std::memcpy(p + got, small.data(), small.size());
        return out;
    }
};

struct WriteFileTask : FsTask {
    NativePath path;
    Py_buffer view{};
    bool exported = false;

    ~WriteFileTask() override {
        if (exported)
            PyBuffer_Release(&view);
    }
    void forget_python() override { exported = false; }

    void run() override {
        int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
        if (fd < 0) {
            error = errno;
            return;
        }
        const char *p = static_cast<const char *>(view.buf);
        size_t left = size_t(view.len);
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            p += n;
            left -= size_t(n);
        }
        if (::close(fd) != 0 && !error && errno != EINTR)
            error = errno;
    }
    PyObject *result() override { return PyLong_FromSsize_t(view.len); }
};

struct CopyFileTask : FsTask {
    NativePath src, dst;

    void run() override {
        int in = open_retrying(src.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return fail(errno, Names::first);
        struct stat st {};
        if (retry_on_eintr([&] { return ::fstat(in, &st); }) != 0 || S_ISDIR(st.st_mode)) {
            int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
            ::close(in);
            return fail(err, Names::first);
        }
        int out = open_retrying(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
        if (out < 0) {
            int err = errno;
            ::close(in);
            return fail(err, Names::second);
        }
        size_t block = std::max<size_t>(S_ISREG(st.st_mode) ? size_t(st.st_size) : 0, 8u << 20);
        block = std::min<size_t>(block, 1u << 30);
        int err = copy(in, out, block);
        ::close(in);
        if (::close(out) != 0 && !err && errno != EINTR)
            err = errno;
        if (err)
            fail(err, Names::both);
    }

    void fail(int err, Names names) {
        error = err;
        error_names = names;
    }

    // Errors that mean "this call cannot copy between these files" when
    // nothing was copied yet, rather than a failure of the copy.
    static bool unsupported(int err) {
        return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
               err == ENOTSUP || err == EPERM || err == ENOTSOCK;
    }

    static int copy(int in, int out, size_t block) {
        bool copied = false;
        for (;;) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, block, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                if (!copied && unsupported(errno))
                    break;
                return errno;
            }
            if (n == 0)
                return 0;
            copied = true;
        }
        for (;;) {
            ssize_t n = ::sendfile(out, in, nullptr, block);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                if (!copied && unsupported(errno))
                    break;
                return errno;
            }
            if (n == 0)
                return 0;
            copied = true;
        }
        std::string buffer(64 * 1024, '\0');
        for (;;) {
            ssize_t n = read_retrying(in, buffer.data(), buffer.size());
            if (n < 0)
                return errno;
            if (n == 0)
                return 0;
            for (ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out, buffer.data() + done, size_t(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    return errno;
                done += w;
            }
        }
    }

    PyObject *result() override { return Py_NewRef(Py_None); }
};

}  // namespace

nb::object fs_read_file(nb::handle path, nb::handle filename) {
    auto task = std::make_unique<ReadFileTask>();
    task->path = native_path(path, false);
    task->filename = Py_NewRef(filename.ptr());
    return submit_fs_task(std::move(task));
}

nb::object fs_write_file(nb::handle path, nb::handle data, nb::handle filename) {
    auto task = std::make_unique<WriteFileTask>();
    task->path = native_path(path, false);
    if (PyObject_GetBuffer(data.ptr(), &task->view, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    task->exported = true;
    task->filename = Py_NewRef(filename.ptr());
    return submit_fs_task(std::move(task));
}

nb::object fs_copy_file(nb::handle src, nb::handle dst, nb::handle src_name,
                        nb::handle dst_name) {
    auto task = std::make_unique<CopyFileTask>();
    task->src = native_path(src, false);
    task->dst = native_path(dst, false);
    task->filename = Py_NewRef(src_name.ptr());
    task->filename2 = Py_NewRef(dst_name.ptr());
    return submit_fs_task(std::move(task));
}

int copy_file_contents(int in, int out, size_t block) { return CopyFileTask::copy(in, out, block); }

}  // namespace corvane
