#include "fs/dir_stream.h"

#include "fs/fs_task.h"
#include "fs/path_arg.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace corvane {

namespace {

constexpr size_t kDentsBuffer = 32 * 1024;

// The kernel's record for one entry (getdents64).
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

struct Entry {
    uint32_t name_at, name_len;
    unsigned char type;
    uint64_t ino;
};

// Entries of one batch: the names back to back in one string.
struct Batch {
    std::string names;
    std::vector<Entry> entries;
};

}  // namespace

// The descriptor and the kernel's records not handed out yet. Touched by one
// worker at a time (the read in flight) or, with none in flight, by the
// loop thread; `reading` and `closing` only on the loop thread.
struct DirState {
    int fd = -1;
    bool rewind_on_close = false;  // a duplicate of the caller's descriptor
    bool as_str = true;
    bool names_only = false;
    bool at_end = false;
    bool reading = false;
    bool closing = false;
    std::vector<char> records;
    size_t pos = 0, len = 0;

    ~DirState() { close_fd(); }

    void close_fd() {
        if (fd < 0)
            return;
        if (rewind_on_close)
            ::lseek(fd, 0, SEEK_SET);
        ::close(fd);
        fd = -1;
    }

    // Worker: up to kDirBatch entries into `out`; sets `at_end` (and closes
    // the descriptor) at the end. Returns 0 or an errno.
    int read_batch(Batch &out) {
        if (records.empty())
            records.resize(kDentsBuffer);
        while (out.entries.size() < kDirBatch) {
            if (pos >= len) {
                long n;
                do
                    n = ::syscall(SYS_getdents64, fd, records.data(), records.size());
                while (n < 0 && errno == EINTR);
                if (n < 0)
                    return errno;
                if (n == 0) {
                    at_end = true;
                    close_fd();
                    break;
                }
                pos = 0;
                len = size_t(n);
            }
            auto *d = reinterpret_cast<LinuxDirent64 *>(records.data() + pos);
            pos += d->d_reclen;
            const char *name = d->d_name;
            size_t name_len = std::strlen(name);
            if ((name_len == 1 && name[0] == '.') ||
                (name_len == 2 && name[0] == '.' && name[1] == '.'))
                continue;
            out.entries.push_back(
                Entry{uint32_t(out.names.size()), uint32_t(name_len), d->d_type, d->d_ino});
            out.names.append(name, name_len);
        }
        return 0;
    }
};

namespace {

PyObject *make_name(const DirState &state, const char *name, size_t len) {
    return state.as_str ? PyUnicode_DecodeFSDefaultAndSize(name, Py_ssize_t(len))
                        : PyBytes_FromStringAndSize(name, Py_ssize_t(len));
}

// The batch as the list the package takes; null with an error set.
PyObject *batch_list(const DirState &state, const Batch &batch) {
    PyObject *list = PyList_New(Py_ssize_t(batch.entries.size()));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < batch.entries.size(); ++i) {
        const Entry &e = batch.entries[i];
        PyObject *item = make_name(state, batch.names.data() + e.name_at, e.name_len);
        if (item && !state.names_only)
            item = Py_BuildValue("(NiK)", item, int(e.type), (unsigned long long)e.ino);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, Py_ssize_t(i), item);  // steals item; cannot fail here
    }
    return list;
}

// Reads one batch; the state stays busy until the task is gone.
struct BatchTask : FsTask {
    std::shared_ptr<DirState> state;
    Batch batch;

    ~BatchTask() override {
        if (!state)
            return;
        state->reading = false;
        if (state->closing)
            state->close_fd();
    }
    void run() override { error = state->read_batch(batch); }
    PyObject *result() override {
        PyObject *list = batch_list(*state, batch);
        return list ? Py_BuildValue("(NO)", list, state->at_end ? Py_True : Py_False) : nullptr;
    }
};

// Opens the directory, then reads its first batch like BatchTask.
struct OpenDirTask : BatchTask {
    NativePath path;

    void run() override {
        int fd;
        if (path.by_fd) {
            fd = ::fcntl(path.fd, F_DUPFD_CLOEXEC, 0);
            state->rewind_on_close = true;
        } else {
            do
                fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
            while (fd < 0 && errno == EINTR);
        }
        if (fd < 0) {
            error = errno;
            if (path.by_fd)
                error_names = Names::none;
            return;
        }
        state->fd = fd;
        error = state->read_batch(batch);
    }
    PyObject *result() override {
        PyObject *list = batch_list(*state, batch);
        if (!list)
            return nullptr;
        nb::object stream;
        try {
            stream = nb::cast(new DirStream(state), nb::rv_policy::take_ownership);
        } catch (...) {
            Py_DECREF(list);
            PyErr_NoMemory();
            return nullptr;
        }
        return Py_BuildValue("(ONO)", stream.ptr(), list, state->at_end ? Py_True : Py_False);
    }
};

}  // namespace

DirStream::DirStream(std::shared_ptr<DirState> state) : state_(std::move(state)) {}

DirStream::~DirStream() { close(); }

// The worker owns `fd` while a read is in flight.
bool DirStream::closed() const {
    return state_->closing || (!state_->reading && state_->fd < 0);
}

void DirStream::close() {
    state_->closing = true;
    if (!state_->reading)
        state_->close_fd();
}

nb::object DirStream::next() {
    if (state_->reading)
        throw std::runtime_error("a directory read is already in flight");
    if (closed()) {
        // Nothing left to read: an empty, final batch without a worker trip.
        nb::object loop = nb::module_::import_("asyncio").attr("get_running_loop")();
        nb::object future = loop.attr("create_future")();
        future.attr("set_result")(nb::make_tuple(nb::list(), true));
        return future;
    }
    auto task = std::make_unique<BatchTask>();
    task->state = state_;
    state_->reading = true;
    // A task that is not taken clears `reading` as it goes.
    return submit_fs_task(std::move(task));
}

nb::object fs_scandir(nb::handle path, bool as_str, bool names_only, nb::handle filename) {
    auto task = std::make_unique<OpenDirTask>();
    task->path = native_path(path, true);
    task->state = std::make_shared<DirState>();
    task->state->as_str = as_str;
    task->state->names_only = names_only;
    task->state->reading = true;
    if (!filename.is_none())
        task->filename = Py_NewRef(filename.ptr());
    return submit_fs_task(std::move(task));
}

}  // namespace corvane
