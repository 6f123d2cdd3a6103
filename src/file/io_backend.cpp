#include "file/io_backend.h"

#include "core/config.h"
#include "core/thread_pool.h"
#include "core/ring.h"
#include "loop/completion.h"
#include "loop/port_registry.h"
#include "loop/ring_dispatch.h"
#include "loop/work.h"
#include "py/errors.h"
#include "py/py_cache.h"
#include "py/python_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace corvane {

namespace {

constexpr const char *kClosedFile = "I/O operation on closed file.";
constexpr const char *kShuttingDown =
    "corvane: the interpreter is shutting down; no new file operations are accepted";
constexpr const char *kOtherLoop = "this file is bound to another event loop";
// `bind` result: the file serves another loop that is still open.
constexpr int kBoundElsewhere = -1;
// O_DIRECT transfers use memory, offsets and lengths aligned to this (the
// largest logical block size in use, so any device takes it).
constexpr uint64_t kDirectAlign = 4096;

PyObject *resolve_now(PyObject *future, PyObject *value) { return settle(future, value, false); }

PyObject *fail_now(PyObject *future, PyObject *exc) { return settle(future, exc, true); }

PyObject *fail_now(PyObject *future, PyObject *cls, const char *message, int err = 0) {
    return settle(future, build_exception(cls, err, message), true);
}

uint64_t align_down(uint64_t v) { return v & ~(kDirectAlign - 1); }
uint64_t align_up(uint64_t v) { return align_down(v + kDirectAlign - 1); }

}  // namespace

IOBackend::IOBackend(Engine engine, const OpenedFd &opened)
    : engine_(engine),
      close_timeout_ms_(config::close_timeout_ms()),
      worker_count_(config::effective_worker_count()) {
    int fd = opened.fd;
    fd_.adopt(fd, opened.owns);
    python_errors_ = opened.python_errors;
    struct stat st {};
    stat_error_ = fd < 0 ? EBADF : fstat(fd, &st) == 0 ? 0 : errno;
    bool stat_ok = stat_error_ == 0;
    st_mode_ = stat_ok ? uint32_t(st.st_mode) : 0;
    st_blksize_ = stat_ok ? int64_t(st.st_blksize) : 0;
    cursor_.init(stat_ok ? st.st_size : 0, opened.append);
    status_flags_ = stat_ok ? fcntl(fd, F_GETFL) : -1;
    direct_io_ = status_flags_ != -1 && (status_flags_ & O_DIRECT);
    kernel_append_ = status_flags_ != -1 && (status_flags_ & O_APPEND);
    nowait_reads_ = stat_ok && !direct_io_ && S_ISREG(st.st_mode);
    nowait_writes_ = nowait_reads_;
    sized_reads_ = nowait_reads_;
}

IOBackend::~IOBackend() {
    // Runs with the interpreter lock held (see release()).
    if (stale()) {
        // A binding made by the parent of this fork child: its port belongs
        // to the parent's runtime and is left alone.
        (void)port_ref_.detach();
    }
    Py_CLEAR(create_future_);
    Py_CLEAR(loop_);
}

PyObject *IOBackend::opened() {
    if (!position_known_) {
        // The package's own rule for where a file starts: an append-mode
        // file at its end (the descriptor's offset moves there too).
        int fd = fd_.fd();
        off_t at = fd < 0 ? -1 : lseek(fd, 0, cursor_.append() ? SEEK_END : SEEK_CUR);
        int err = fd < 0 ? EBADF : errno;
        if (at < 0 && err != ESPIPE) {
            set_error(os_error(err));
            return nullptr;
        }
        opened_position_ = at < 0 ? -1 : int64_t(at);
        position_known_ = true;
    }
    return Py_BuildValue("(kLiL)", static_cast<unsigned long>(st_mode_),
                         static_cast<long long>(st_blksize_), status_flags_,
                         static_cast<long long>(opened_position_));
}

PyObject *IOBackend::io_error(int err, int opcode) const {
    if (python_errors_)
        return os_error(err);
    switch (opcode) {
        case kOpFtruncate:
            return build_exception(py_cache.os_error, err, "truncate failed");
        case kOpFlush:
            return build_exception(py_cache.os_error, err, "fsync failed");
        default:
            return api_error(err, kIoFailed);
    }
}

void IOBackend::release() {
    long before = refs_.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        delete this;
        return;
    }
    // The last operation of a closed file is over: nothing will use the
    // loop through this file again, so it lets go of it (a closed file must
    // not keep a closed loop and its ring alive).
    if (before == 2 && !fd_.is_open() && bound_.load())
        drop_binding();
}

void IOBackend::release_without_python() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Python is gone: leak the Python references instead of touching them.
    create_future_ = nullptr;
    loop_ = nullptr;
    port_ref_.abandon();
    delete this;
}

bool IOBackend::stale() const {
    return bound_.load(std::memory_order_relaxed) && generation_ != Runtime::generation();
}

// ---------------------------------------------------------------- binding

bool IOBackend::bind_here(PyObject *&result) {
    result = nullptr;
    if (!Runtime::get().accepting()) {
        PyErr_SetString(PyExc_RuntimeError, kShuttingDown);
        return false;
    }
    if (!cached_or_set_error(py_cache.get_running_loop, "asyncio.get_running_loop"))
        return false;
    PyObject *running = PyObject_CallNoArgs(py_cache.get_running_loop);
    if (!running) {
        PyErr_Clear();
        if (python_errors_)
            PyErr_SetString(PyExc_RuntimeError, "no running event loop");
        else
            PyErr_SetString(PyExc_ValueError, "No running event loop");
        return false;
    }
    // A closed file binds to nothing: what it still answers (a closed-file
    // error, seek, tell) needs only a future of the caller's loop.
    if (!fd_.is_open()) {
        Py_DECREF(running);
        return true;
    }
    // Fast path: an operation on the loop the file already serves.
    if (running == loop_ && bound_.load(std::memory_order_acquire) && !stale()) {
        Py_DECREF(running);
        return true;
    }
    int err = bind(running);
    Py_DECREF(running);
    if (err == 0)
        return true;
    result = binding_failed(err);
    return false;
}

int IOBackend::bind(PyObject *running) {
    lock_releasing_gil(bind_mutex_);
    std::unique_lock bind_guard(bind_mutex_, std::adopt_lock);
    if (stale()) {
        // A fork child using a file its parent bound: the parent's
        // operations never finish here and its runtime is not ours.
        fd_.forget_in_flight();
        drop_binding();
    }
    if (bound_.load()) {
        if (loop_ == running)
            return 0;
        // A file may follow its program to a new loop once the old one is
        // closed and nothing of it is still in flight; otherwise nothing is
        // done, so that an operation refused here has no effect.
        if (fd_.in_flight() > 0 || !loop_is_closed(loop_))
            return kBoundElsewhere;
        drop_binding();
    }
    if (!py_cache.name_create_future)
        return EINVAL;
    PyObject *create_future = nullptr;
    PortRef port;
    {
        LastLoopCache &cache = Runtime::get().last_loop_cache(engine_);
        lock_releasing_gil(cache.mutex);
        std::lock_guard cache_guard(cache.mutex, std::adopt_lock);
        if (cache.loop != running || !cache.create_future) {
            PyObject *cf = PyObject_GetAttr(running, py_cache.name_create_future);
            if (!cf) {
                PyErr_Clear();
                return EINVAL;
            }
            try {
                cache.port = Runtime::get().ports().get(running);
            } catch (const std::system_error &e) {
                Py_DECREF(cf);
                return e.code().value() ? e.code().value() : EINVAL;
            } catch (const std::exception &) {
                PyErr_Clear();
                Py_DECREF(cf);
                return EINVAL;
            }
            Py_XDECREF(std::exchange(cache.create_future, cf));
            cache.loop = running;
        }
        create_future = Py_NewRef(cache.create_future);
        port = cache.port;
    }
    loop_ = Py_NewRef(running);
    create_future_ = create_future;
    port_ref_ = std::move(port);
    port_ = port_ref_.get();
    generation_ = Runtime::generation();
    if (int err = prepare_engine()) {
        drop_binding();
        return err;
    }
    bound_.store(true, std::memory_order_release);
    return 0;
}

void IOBackend::drop_binding() {
    if (stale())
        (void)port_ref_.detach();  // the parent's port: left to the parent
    bound_.store(false);
    Py_CLEAR(create_future_);
    Py_CLEAR(loop_);
    port_ref_.reset();
    port_ = nullptr;
}

PyObject *IOBackend::binding_failed(int err) {
    if (err == kBoundElsewhere) {
        PyErr_SetString(PyExc_RuntimeError, kOtherLoop);
        return nullptr;
    }
    if (python_errors_) {
        // What could not be made (a ring, a worker thread), raised as such.
        set_error(os_error(err > 0 ? err : EINVAL));
        return nullptr;
    }
    // The message is the same whatever failed; the real failure (a ring or
    // a thread that could not be made) is its cause.
    PyObject *cause = err > 0 ? os_error(err) : nullptr;
    if (!cause)
        PyErr_Clear();
    PyObject *f = make_failed_future(py_cache.value_error, "No running event loop", 0, cause);
    Py_XDECREF(cause);
    if (f)
        return f;
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "No running event loop");
    return nullptr;
}

PyObject *IOBackend::new_future(bool &ready, PyObject *closed_class,
                                    const char *closed_message) {
    PyObject *future;
    if (fd_.is_open()) {
        future = PyObject_CallNoArgs(create_future_);
    } else {
        PyObject *running = PyObject_CallNoArgs(py_cache.get_running_loop);
        future = running ? call_method0(running, py_cache.name_create_future) : nullptr;
        Py_XDECREF(running);
    }
    ready = true;
    if (!future)
        return nullptr;
    if (closed_message && fd_.is_closed())
        return fail_now(future, closed_class, closed_message);
    ready = false;
    return future;
}

PyObject *IOBackend::begin_flush(bool &ready) {
    // Python's own files say a closed file is closed, whatever the call.
    if (python_errors_)
        return begin(ready, py_cache.value_error, kClosedFile);
    return begin(ready, py_cache.os_error, "flush on closed file");
}

PyObject *IOBackend::begin(bool &ready, PyObject *closed_class, const char *closed_message) {
    PyObject *result;
    if (!bind_here(result)) {
        ready = true;
        return result;
    }
    return new_future(ready, closed_class, closed_message);
}

// ---------------------------------------------------------------- records

PendingOp *IOBackend::new_op(PyObject *future, ResultKind kind, uint64_t size) {
    PendingOp *op = take_op();
    op->share = PortShare(port_);
    op->future = Py_NewRef(future);
    op->kind = kind;
    op->size = size;
    return op;
}

void IOBackend::discard(PendingOp *op) { drop(op); }

PyObject *IOBackend::submit(PendingOp *op, PyObject *future, int opcode) {
    if (!prepare_direct(op, opcode == kOpRead)) {
        discard(op);
        Py_DECREF(future);
        return nullptr;
    }
    launch(op, opcode, op->offset);
    return future;
}

void IOBackend::launch(PendingOp *op, int opcode, int64_t offset) {
    op->opcode = opcode;
    op->offset = offset;
    fd_.begin_op();
    retain();  // released by the completion
    op->backend = this;
    submit_io(op);
}

void IOBackend::launch_on_pool(PendingOp *op, int opcode, int64_t offset) {
    op->opcode = opcode;
    op->offset = offset;
    fd_.begin_op();
    retain();  // released by the completion
    op->backend = this;
    submit_to_pool(op);
}

int IOBackend::prepare_engine() {
    if (engine_ == Engine::io_uring) {
        int err = 0;
        return port_->ring(err) ? 0 : (err ? err : EINVAL);
    }
    try {
        Runtime::get().pool().ensure_started(worker_count_);
    } catch (const std::system_error &e) {
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    return 0;
}

void IOBackend::submit_io(PendingOp *op) {
    // Reads reach the ring only when the page cache could not answer them
    // (or the file is O_DIRECT), and writes and syncs are never finished
    // during the submit on the file systems here: all of them go to the
    // device or the kernel's workers, so their submissions can be gathered.
    if (engine_ == Engine::io_uring)
        port_->submit_to_ring(next_call(op, io_fd()), true);
    else
        submit_to_pool(op);
}

void IOBackend::submit_to_pool(PendingOp *op) {
    // The pool may have been stopped by cleanup since this file bound:
    // `hand_to_pool` starts it again rather than leave the task queued with
    // no worker (an atomic load when it runs).
    try {
        hand_to_pool(op, worker_count_);
    } catch (const std::system_error &e) {
        end_work(op);
        finish(op, -int64_t(e.code().value() ? e.code().value() : EAGAIN), false);
    }
}

bool IOBackend::prepare_direct(PendingOp *op, bool is_read) {
    if (!direct_io_)
        return true;
    char *target = op->target();
    uint64_t start = uint64_t(op->offset);
    bool aligned = reinterpret_cast<uintptr_t>(target) % kDirectAlign == 0 &&
                   start % kDirectAlign == 0 && op->size % kDirectAlign == 0;
    if (aligned)
        return true;
    // Writes keep their range (the device refuses what it cannot take); a
    // read covers the aligned range around the caller's.
    uint64_t first = is_read ? align_down(start) : start;
    uint64_t length = is_read ? align_up(start + op->size) - first : op->size;
    try {
        op->bounce = Runtime::get().buffers().acquire(length);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    op->bounce_skip = start - first;
    op->bounce_want = op->size;
    op->offset = int64_t(first);
    op->size = length;
    if (!is_read)
        std::memcpy(op->bounce->data, target, size_t(length));
    return true;
}

// ------------------------------------------------------------- operations

int64_t IOBackend::read_now(char *buf, int64_t length, int64_t offset) {
    if (!nowait_reads_ || length > int64_t(kInlineTransferLimit))
        return -1;
    iovec iov{buf, size_t(length)};
    ssize_t n = preadv2(fd_.io_fd(), &iov, 1, off_t(offset), RWF_NOWAIT);
    if (n >= 0)
        return n;
    // EAGAIN: not all in the page cache. Anything else (a file system that
    // cannot answer without blocking, a real error) is the engine's to deal
    // with; a file system without the flag is not asked again.
    if (errno == EOPNOTSUPP)
        nowait_reads_ = false;
    return -1;
}

int64_t IOBackend::write_now(const char *buf, int64_t length, int64_t offset) {
    if (!nowait_writes_ || length > int64_t(kInlineTransferLimit))
        return -1;
    iovec iov{const_cast<char *>(buf), size_t(length)};
    ssize_t n = pwritev2(fd_.io_fd(), &iov, 1, off_t(offset), RWF_NOWAIT);
    if (n >= 0)
        return n;
    if (errno == EOPNOTSUPP)
        nowait_writes_ = false;
    return -1;
}

PyObject *IOBackend::finish_now(PyObject *future, PyObject *value) {
    if (!value) {
        Py_DECREF(future);
        return nullptr;
    }
    port_->resolve(Py_NewRef(future), value, false, true);
    return future;
}

int64_t IOBackend::within_file(int64_t offset, int64_t length) {
    if (!sized_reads_ || length <= int64_t(kLoopCopyLimit))
        return length;
    struct stat st;
    // A size of 0 says nothing (procfs files hold data and report none).
    if (fstat(fd_.io_fd(), &st) != 0 || st.st_size <= 0)
        return length;
    return std::clamp<int64_t>(int64_t(st.st_size) - offset, 0, length);
}

PyObject *IOBackend::start_read(PyObject *future, int64_t offset, int64_t length) {
    length = within_file(offset, length);
    if (length == 0)
        return finish_now(future, PyBytes_FromStringAndSize(nullptr, 0));
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length));
    if (!bytes) {
        Py_DECREF(future);
        return nullptr;
    }
    int64_t now = read_now(PyBytes_AsString(bytes), length, offset);
    if (now == length)
        return finish_now(future, bytes);
    if (now == 0) {  // end of file
        Py_DECREF(bytes);
        return finish_now(future, PyBytes_FromStringAndSize(nullptr, 0));
    }
    PendingOp *op = new_op(future, ResultKind::data, uint64_t(length));
    op->buffer = ResultBytes{bytes};
    op->offset = offset;
    op->done = uint64_t(std::max<int64_t>(now, 0));  // the engine reads the rest
    return submit(op, future, kOpRead);
}

PyObject *IOBackend::start_read_into(PyObject *future, Py_buffer &view, PyObject *owner,
                                         int64_t offset, int64_t length) {
    int64_t now = read_now(static_cast<char *>(view.buf), length, offset);
    if (now == length || now == 0) {
        PyBuffer_Release(&view);
        return finish_now(future, PyLong_FromLongLong(now));
    }
    PendingOp *op = new_op(future, ResultKind::data, uint64_t(length));
    op->buffer = CallerBuffer{view, Py_NewRef(owner)};  // the record owns the view now
    op->offset = offset;
    op->done = uint64_t(std::max<int64_t>(now, 0));
    return submit(op, future, kOpRead);
}

PyObject *IOBackend::read(int64_t n) {
    bool ready;
    PyObject *future = begin(ready, py_cache.value_error, kClosedFile);
    if (ready)
        return future;
    Range r = cursor_.reserve_read(n);
    if (r.length == 0)
        return resolve_now(future, PyBytes_FromStringAndSize(nullptr, 0));
    return start_read(future, r.offset, r.length);
}

PyObject *IOBackend::read_at(int64_t offset, int64_t n) {
    bool ready;
    PyObject *future = begin(ready, py_cache.value_error, kClosedFile);
    if (ready)
        return future;
    if (offset < 0)
        return fail_now(future, py_cache.value_error, "negative offset not allowed");
    int64_t k = cursor_.length_at(offset, n);
    if (k == 0)
        return resolve_now(future, PyBytes_FromStringAndSize(nullptr, 0));
    return start_read(future, offset, k);
}

PyObject *IOBackend::pread(int64_t offset, int64_t n) {
    bool ready;
    PyObject *future = begin(ready, py_cache.value_error, kClosedFile);
    if (ready)
        return future;
    if (n <= 0)
        return resolve_now(future, PyBytes_FromStringAndSize(nullptr, 0));
    return start_read(future, offset, n);
}

PyObject *IOBackend::readinto(PyObject *target) {
    bool ready;
    PyObject *future = begin(ready, py_cache.value_error, kClosedFile);
    if (ready)
        return future;
    Py_buffer view;
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        return fail_now(future, py_cache.value_error, "readinto() requires a writable buffer");
    }
    Range r = view.len == 0 ? Range{0, 0} : cursor_.reserve_read(view.len);
    if (r.length == 0) {
        PyBuffer_Release(&view);
        return resolve_now(future, PyLong_FromLong(0));
    }
    return start_read_into(future, view, target, r.offset, r.length);
}

PyObject *IOBackend::preadinto(int64_t offset, PyObject *target) {
    bool ready;
    PyObject *future = begin(ready, py_cache.value_error, kClosedFile);
    if (ready)
        return future;
    Py_buffer view;
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        return fail_now(future, py_cache.value_error, "preadinto() requires a writable buffer");
    }
    if (view.len == 0) {
        PyBuffer_Release(&view);
        return resolve_now(future, PyLong_FromLong(0));
    }
    return start_read_into(future, view, target, offset, view.len);
}

PyObject *IOBackend::write(Py_buffer *view, int64_t offset, bool positional_append_ok) {
    return start_write(view, offset, positional_append_ok, false);
}

PyObject *IOBackend::write_at_fd_offset(Py_buffer *view) {
    return start_write(view, -1, true, true);
}

PyObject *IOBackend::start_write(Py_buffer *view, int64_t offset, bool positional_append_ok,
                                     bool at_fd_offset) {
    PyObject *result;
    if (!bind_here(result))
        return result;
    if (offset >= 0 && !positional_append_ok && (cursor_.append() || kernel_append_)) {
        PyErr_SetString(PyExc_ValueError, "write_at() does not support append mode");
        return nullptr;
    }
    if (uint64_t(view->len) > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
        return nullptr;
    }
    bool ready;
    PyObject *future = new_future(ready, py_cache.value_error, kClosedFile);
    if (ready)
        return future;
    int64_t len = view->len;
    if (len == 0)
        return resolve_now(future, PyLong_FromLong(0));
    // The record holds its own export, so the caller's buffer stays valid
    // (and unresizable) until the write completes; taken before the range
    // is reserved so that a refusal changes nothing.
    Py_buffer own;
    PyObject *exporter = view->obj;
    if (!exporter || PyObject_GetBuffer(exporter, &own, PyBUF_SIMPLE) != 0) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_BufferError, "write() needs an object exporting a buffer");
        Py_DECREF(future);
        return nullptr;
    }
    // At the descriptor's offset no range is reserved: where the bytes go is
    // the kernel's choice, and a write past the largest file size fails
    // there (EFBIG).
    int64_t start = kAtFdOffset;
    if (!at_fd_offset && !cursor_.reserve_write(len, offset, start)) {
        // Past the largest file offset: what the kernel says of such a write.
        PyBuffer_Release(&own);
        return fail_now(future, io_error(EFBIG, kOpWrite));
    }
    int64_t now = write_now(static_cast<const char *>(own.buf), len, start);
    if (now == len) {
        PyBuffer_Release(&own);
        return finish_now(future, PyLong_FromLongLong(len));
    }
    PendingOp *op = new_op(future, ResultKind::count, uint64_t(len));
    op->buffer = CallerBuffer{own, Py_NewRef(exporter)};
    op->offset = start;
    op->done = uint64_t(std::max<int64_t>(now, 0));  // the engine writes the rest
    return submit(op, future, kOpWrite);
}

PyObject *IOBackend::sync(bool datasync) {
    bool ready;
    PyObject *future = begin(ready, py_cache.value_error, kClosedFile);
    if (ready)
        return future;
    launch(new_op(future, ResultKind::none, 0), datasync ? kOpDatasync : kOpFsync, 0);
    return future;
}

PyObject *IOBackend::flush() {
    bool ready;
    PyObject *future = begin_flush(ready);
    if (ready)
        return future;
    if (engine_ == Engine::io_uring) {
        // The ring's fsync fails as any transfer does.
        launch(new_op(future, ResultKind::none, 0), kOpFsync, 0);
        return future;
    }
    if (!python_errors_) {
        // The thread engine's flush through AsyncFile's own constructors is
        // done when the call returns (its future already settled, "fsync
        // failed" on failure), as that API has always behaved; the package
        // awaits, so its files' flush runs on a worker instead.
        int err = fsync(fd_.fd()) != 0 ? errno : 0;
        if (err)
            return fail_now(future, io_error(err, kOpFlush));
        return resolve_now(future, Py_NewRef(Py_None));
    }
    launch_on_pool(new_op(future, ResultKind::none, 0), kOpFlush, 0);
    return future;
}

PyObject *IOBackend::seek(int64_t offset, int32_t whence) {
    bool ready;
    PyObject *future = begin(ready);
    if (ready)
        return future;
    // A seek to the end looks at the file itself, so that it never lands
    // inside data another writer added (or past an end another truncated).
    int64_t end = -1;
    struct stat st;
    if (whence == 2 && fd_.fd() >= 0 && fstat(fd_.fd(), &st) == 0)
        end = st.st_size;
    int64_t position = 0;
    switch (cursor_.seek(offset, whence, end, end >= 0 && fd_.in_flight() == 0, position)) {
        case SeekResult::ok:
            return resolve_now(future, PyLong_FromLongLong(position));
        case SeekResult::bad_whence:
            return fail_now(future, py_cache.value_error, "Invalid whence value");
        case SeekResult::negative:
            // Like Python's own files, a negative position is refused and
            // the position is left where it was.
            return fail_now(future, py_cache.value_error, "negative seek position");
        case SeekResult::overflow:
            break;
    }
    return fail_now(future, PyExc_OverflowError, "seek position out of range");
}

PyObject *IOBackend::tell() {
    bool ready;
    PyObject *future = begin(ready);
    if (ready)
        return future;
    return resolve_now(future, PyLong_FromLongLong(cursor_.tell()));
}

PyObject *IOBackend::truncate(int64_t size) {
    bool ready;
    PyObject *future = begin(ready);
    if (ready)
        return future;
    if (size < 0)
        return fail_now(future, py_cache.value_error, "negative size not allowed");
    if (!fd_.is_open() || !python_errors_) {
        // Done during the call: a file made by AsyncFile's own constructors
        // (its callers may count on the new size before they await), and a
        // closed file, which has no binding to run work through (an owned
        // descriptor is gone: EBADF at once; one the file never owned is
        // still the caller's, and is truncated here). The package's files
        // await every call, so theirs runs on a worker.
        if (ftruncate(fd_.fd(), size) != 0)
            return fail_now(future, io_error(errno, kOpFtruncate));
        cursor_.truncated(size);
        return resolve_now(future, Py_NewRef(Py_None));
    }
    launch_on_pool(new_op(future, ResultKind::none, 0), kOpFtruncate, size);
    return future;
}

PyObject *IOBackend::close() {
    // The future belongs to the loop the caller runs on (closing does its
    // work now, so any loop may await it); with no loop running, a bound
    // file still answers with a future of its own loop, an unbound one with
    // None.
    PyObject *running = py_cache.get_running_loop ? PyObject_CallNoArgs(py_cache.get_running_loop)
                                                  : nullptr;
    if (!running)
        PyErr_Clear();
    PyObject *future = nullptr;
    if (running) {
        future = call_method0(running, py_cache.name_create_future);
        Py_DECREF(running);
    } else if (bound_.load() && create_future_ && !stale()) {
        future = PyObject_CallNoArgs(create_future_);
    } else {
        _close_impl();
        Py_RETURN_NONE;
    }
    if (!future) {
        _close_impl();
        return nullptr;
    }
    _close_impl();
    return resolve_now(future, Py_NewRef(Py_None));
}

void IOBackend::close_dropped() {
    // Nobody awaits this close, and waiting here would hold the loop: the
    // collector runs on whatever thread allocates, the loop's own included,
    // and a file it takes apart (a reference cycle) has lost its loop
    // reference first, so the wait could not even reap the ring and would
    // sit out the whole close timeout. The descriptor is closed by the last
    // operation instead (SharedFd); each operation holds the backend, so its
    // completion still finds everything it uses. Another thread may wait as
    // close() does: the loop's thread finishes the work meanwhile.
    close_descriptor(loop_ && !on_loop_thread());
}

void IOBackend::close_descriptor(bool may_wait) {
    if (!fd_.is_open())
        return;
    bool parent_ops = stale();
    if (parent_ops)
        fd_.forget_in_flight();
    // Nothing may wait for completions that cannot come: after the exit
    // hook (nothing delivers any more), in a fork child (the parent's never
    // finish here), and on one of our own threads (it may be the very thread
    // that would have to finish them).
    may_wait = may_wait && !parent_ops && PythonGate::is_open() && !on_native_thread();
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(close_timeout_ms_);
    if (may_wait && engine_ == Engine::io_uring && port_ && reaps_here()) {
        // Ring completions are reaped by the loop's own thread, which is
        // this one: wait for them by reaping.
        while (fd_.in_flight() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0)
                break;
            port_->wait_and_drain(int(std::min<int64_t>(left.count(), 50)));
        }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (!fd_.close(std::max(left, std::chrono::milliseconds(0)), may_wait))
        return;
    // Nothing of this file is left to finish: let go of its loop now (else
    // the last operation's release does, see release()).
    if (bound_.load() && refs_.load() == 1 && PythonGate::is_open())
        drop_binding();
}

bool IOBackend::on_loop_thread() {
    if (!loop_ || !py_cache.get_running_loop)
        return false;
    PyObject *running = PyObject_CallNoArgs(py_cache.get_running_loop);
    if (!running)
        PyErr_Clear();
    bool here = running == loop_;
    Py_XDECREF(running);
    return here;
}

bool IOBackend::reaps_here() {
    // The loop's ring is reaped only by the thread running the loop; when
    // no thread runs it, nobody else reaps it either.
    if (!loop_)
        return false;
    if (on_loop_thread())
        return true;
    PyObject *r = PyObject_CallMethod(loop_, "is_running", nullptr);
    if (!r)
        PyErr_Clear();
    bool idle = r == Py_False;
    Py_XDECREF(r);
    return idle;
}

// ------------------------------------------------------ cycle collection

int IOBackend::traverse(visitproc visit, void *arg) {
    Py_VISIT(loop_);
    Py_VISIT(create_future_);
    return 0;
}

void IOBackend::clear_references() {
    bound_.store(false);
    Py_CLEAR(create_future_);
    Py_CLEAR(loop_);
}

}  // namespace corvane
