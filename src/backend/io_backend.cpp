/*
 * Carries out the operations of one open file for a Python event loop and reports each result
 * through a future. A transfer binds to the running loop, creates its future, settles offset and
 * length, builds a record, and passes it to start_io, which gives it to the engine. The cached
 * position_ and size_ move when an operation is submitted, not when it completes, so calls made
 * back to back get consecutive ranges. Empty transfers, seek, tell and truncate settle their
 * future without the engine. Closing refuses new transfers, waits a bounded time, and leaves the
 * descriptor to the last operation still using it.
 */
#include "backend/io_backend.h"

#include "completion/py_cache.h"
#include "completion/python_gate.h"
#include "module/runtime_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace corvane {

namespace {

// A failed fstat counts as size 0, so read() then finds nothing to read, while pread(), which
// ignores the cached size, is not limited by it.
int64_t file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    return st.st_size;
}

}  // namespace

IOBackendBase::IOBackendBase()
    : buffer_size_(config::buffer_size()), close_timeout_ms_(config::close_timeout_ms()) {}

IOBackendBase::~IOBackendBase() {
    // Runs with the interpreter lock held (see release()).
    Py_CLEAR(create_future_);
    Py_CLEAR(loop_);
    batcher_ref_.reset();
}

// An append file starts with its position at the end: a 100-byte file gives position_ 100, so a
// plain read() returns nothing until a seek moves back.
void IOBackendBase::init_from_open(int fd, bool append) {
    fd_ = io_fd_ = fd;
    owns_fd_ = true;
    append_ = append;
    is_open_.store(true);
    size_ = file_size(fd);
    position_ = append ? size_ : 0;
}

// Accepts a negative descriptor, which is never passed to fstat and gets size 0. With owns_fd
// false, _close_impl leaves the descriptor open.
void IOBackendBase::init_adopted(int fd, bool owns_fd, bool append) {
    fd_ = io_fd_ = fd;
    owns_fd_ = owns_fd;
    append_ = append;
    is_open_.store(true);
    size_ = fd >= 0 ? file_size(fd) : 0;
    position_ = append ? size_ : 0;
}

// The count starts at 1 for the creator. The acquire-release decrement makes the other threads'
// earlier work on the object visible to the thread that deletes it.
void IOBackendBase::release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// Uses the same count as release(). The pointers must be nulled before the delete, because the
// destructor's Py_CLEAR calls would otherwise drop references without an interpreter.
void IOBackendBase::release_without_python() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Python is gone: leak the Python references instead of touching them.
        create_future_ = nullptr;
        loop_ = nullptr;
        batcher_ref_.abandon();
        delete this;
    }
}

// ---------------------------------------------------------------- binding

bool IOBackendBase::bind_loop() {
    // This acquire load pairs with the release store at the end: a thread that sees true also sees
    // loop_, create_future_ and batcher_ fully set, without taking bind_mutex_.
    if (loop_bound_.load(std::memory_order_acquire))
        return true;
    if (!py_cache.get_running_loop || !py_cache.name_create_future)
        return false;
    PyObject *loop = PyObject_CallNoArgs(py_cache.get_running_loop);
    if (!loop) {
        PyErr_Clear();
        return false;
    }
    // The mutex is already held when this call returns, so the guard adopts it. Waiting for it
    // with the interpreter lock held could deadlock, since the holder calls into Python and needs
    // that lock.
    lock_releasing_gil(bind_mutex_);
    std::unique_lock bind_guard(bind_mutex_, std::adopt_lock);
    // Another thread may have finished the binding while this one waited, so the flag is tested
    // again and the extra loop reference is given back.
    if (loop_bound_.load()) {
        Py_DECREF(loop);
        return true;
    }
    PyObject *create_future = nullptr;
    BatcherRef batcher;
    {
        LastLoopCache &cache = last_loop_cache();
        lock_releasing_gil(cache.mutex);
        std::lock_guard cache_guard(cache.mutex, std::adopt_lock);
        // The loop is compared by address only. That is sound because the cached create_future is
        // a strong reference that keeps its loop alive, so no new loop can take the same address.
        if (cache.loop != loop || !cache.create_future) {
            PyObject *cf = PyObject_GetAttr(loop, py_cache.name_create_future);
            if (!cf) {
                PyErr_Clear();
                Py_DECREF(loop);
                return false;
            }
            try {
                // Both lookups finish before the cache's loop and create_future change, so a
                // failure here leaves the previous entry complete for its own loop.
                cache.batcher = get_loop_batcher(loop);
            } catch (const std::exception &) {
                Py_DECREF(cf);
                Py_DECREF(loop);
                return false;
            }
            Py_XSETREF(cache.create_future, cf);
            cache.loop = loop;
        }
        // The backend takes its own reference, because the next file bound to a different loop
        // replaces the cached one.
        create_future = Py_NewRef(cache.create_future);
        batcher = cache.batcher;
    }
    // A binding retried after a failed attempt replaces what that stored.
    Py_XSETREF(loop_, loop);
    Py_XSETREF(create_future_, create_future);
    batcher_ref_ = std::move(batcher);
    batcher_ = batcher_ref_.get();
    // On failure loop_bound_ stays false, so the next operation runs the whole binding again.
    if (!prepare_engine())
        return false;
    loop_bound_.store(true, std::memory_order_release);
    return true;
}

// The references are moved out under the mutex but dropped after it is unlocked, since dropping
// them can run Python code that comes back to this cache. The batcher goes last, when the local
// variable is destroyed.
void clear_last_loop_caches_of(LastLoopCache &cache) {
    PyObject *cf;
    BatcherRef batcher;
    {
        lock_releasing_gil(cache.mutex);
        std::lock_guard guard(cache.mutex, std::adopt_lock);
        cf = cache.create_future;
        cache.create_future = nullptr;
        cache.loop = nullptr;
        batcher = std::move(cache.batcher);
    }
    Py_XDECREF(cf);
}

// Serves every way bind_loop can fail, including an engine that did not start, so the message is
// the same for all. If even the failed future cannot be made, an exception is left set, as a null
// return requires.
PyObject *IOBackendBase::binding_failed() {
    PyObject *f = make_failed_future(nullptr, py_cache.value_error, "No running event loop", 0);
    if (f)
        return f;
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "No running event loop");
    return nullptr;
}

PyObject *IOBackendBase::new_future() { return PyObject_CallNoArgs(create_future_); }

// Returns the caller's own reference to the future, so a refused operation surfaces when the
// result is awaited and not at the call.
PyObject *IOBackendBase::fail_future(PyObject *future, PyObject *cls, int err,
                                     const char *message) {
    future_set_exception(future, cls, err, message);
    return future;
}

// Takes over both references. A null value means its constructor failed and set the error; the
// future is then dropped and null returned, which lets callers pass a constructor call directly.
PyObject *IOBackendBase::resolve_future(PyObject *future, PyObject *value) {
    if (!value) {
        Py_DECREF(future);
        return nullptr;
    }
    future_set_result(future, value);
    Py_DECREF(value);
    return future;
}

// The count and the extra reference must be in place before submit_io: the operation may complete
// on another thread before that call returns. For the same reason op must not be touched
// afterwards.
void IOBackendBase::start_io(PendingOp *op, int opcode, int64_t offset) {
    op->opcode = opcode;
    op->offset = offset;
    op->done = 0;
    in_flight_.fetch_add(1);
    retain();  // released by the completion
    submit_io(op);
}

// ------------------------------------------------------------- operations

PyObject *IOBackendBase::read(int64_t n) {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.value_error, 0, "I/O operation on closed file.");
    int64_t offset, k;
    {
        // Reserving the range under the mutex gives overlapping reads separate parts of the file.
        // With size 100, position 90 and n 50, avail is 10, so k is 10 and the position becomes
        // 100. A negative n takes all that is left.
        std::lock_guard guard(position_mutex_);
        offset = position_;
        int64_t avail = size_ - position_;
        k = avail <= 0 ? 0 : (n < 0 ? avail : std::min(n, avail));
        position_ += k;
    }
    if (k == 0)
        return resolve_future(future, PyBytes_FromStringAndSize(nullptr, 0));
    PendingOp *op = new_bytes_op(uint64_t(k), future);
    if (!op) {
        Py_DECREF(future);
        return nullptr;
    }
    start_io(op, kOpRead, offset);
    return future;
}

// Leaves position_ alone and takes the mutex only to read size_. With size 100, offset 95 and n
// -1, it reads 5 bytes; an offset at or past the end gives empty bytes.
PyObject *IOBackendBase::read_at(int64_t offset, int64_t n) {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.value_error, 0, "I/O operation on closed file.");
    if (offset < 0)
        return fail_future(future, py_cache.value_error, 0, "negative offset not allowed");
    int64_t k;
    {
        std::lock_guard guard(position_mutex_);
        int64_t avail = size_ - offset;
        k = avail <= 0 ? 0 : (n < 0 ? avail : std::min(n, avail));
    }
    if (k == 0)
        return resolve_future(future, PyBytes_FromStringAndSize(nullptr, 0));
    PendingOp *op = new_bytes_op(uint64_t(k), future);
    if (!op) {
        Py_DECREF(future);
        return nullptr;
    }
    start_io(op, kOpRead, offset);
    return future;
}

PyObject *IOBackendBase::readinto(PyObject *target) {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.value_error, 0, "I/O operation on closed file.");
    Py_buffer view;
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) {
        // The buffer error is cleared because the future carries the failure; returning an object
        // with an exception still set would break the Python call rules.
        PyErr_Clear();
        return fail_future(future, py_cache.value_error, 0,
                           "readinto() requires a writable buffer");
    }
    int64_t offset, k;
    {
        std::lock_guard guard(position_mutex_);
        offset = position_;
        int64_t avail = size_ - position_;
        k = (view.len == 0 || avail <= 0) ? 0 : std::min<int64_t>(view.len, avail);
        position_ += k;
    }
    if (k == 0) {
        // No record takes over the view on this path, so it is released here; a view left open
        // would, for example, keep a bytearray from being resized.
        PyBuffer_Release(&view);
        return resolve_future(future, PyLong_FromLong(0));
    }
    PendingOp *op = new_view_op(target, view, uint64_t(k), future);
    start_io(op, kOpRead, offset);
    return future;
}

// A negative offset means a sequential write, which moves position_; any other offset is
// positional and leaves it alone. Append-mode refusals and oversized buffers raise at the call,
// while a closed file fails the future.
PyObject *IOBackendBase::write(Py_buffer *view, int64_t offset, bool positional_append_ok) {
    if (!bind_loop())
        return binding_failed();
    if (offset >= 0 && !positional_append_ok) {
        // The descriptor's own flags are checked too, since an adopted descriptor can carry
        // O_APPEND without append_ being set, and on Linux pwrite then appends whatever the
        // offset.
        int flags = fd_ >= 0 ? fcntl(fd_, F_GETFL) : -1;
        if (append_ || (flags != -1 && (flags & O_APPEND))) {
            PyErr_SetString(PyExc_ValueError, "write_at() does not support append mode");
            return nullptr;
        }
    }
    // The largest accepted length is 4294967295 bytes; one more raises OverflowError.
    if (uint64_t(view->len) > 0xFFFFFFFFull) {
        PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
        return nullptr;
    }
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.value_error, 0, "I/O operation on closed file.");
    int64_t len = view->len;
    if (len == 0)
        return resolve_future(future, PyLong_FromLong(0));
    int64_t start;
    {
        std::lock_guard guard(position_mutex_);
        if (offset < 0) {
            // Append writes start at the cached end: with size 100 and 20 bytes, start is 100 and
            // both position_ and size_ become 120.
            start = append_ ? size_ : position_;
            position_ = start + len;
        } else {
            start = offset;
        }
        // The size only grows here. With size 100, 10 bytes at offset 150 make it 160, while 10
        // bytes at offset 20 leave it at 100.
        if (uint64_t(start + len) > uint64_t(size_))
            size_ = start + len;
    }
    PendingOp *op = new_write_op(*view, future);
    if (!op) {
        Py_DECREF(future);
        return nullptr;
    }
    start_io(op, kOpWrite, start);
    return future;
}

PyObject *IOBackendBase::pread(int64_t offset, int64_t n) {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.value_error, 0, "I/O operation on closed file.");
    // There is no cached size to turn a negative n into "the rest of the file", so zero and
    // negative lengths both give empty bytes.
    if (n <= 0)
        return resolve_future(future, PyBytes_FromStringAndSize(nullptr, 0));
    PendingOp *op = new_bytes_op(uint64_t(n), future);
    if (!op) {
        Py_DECREF(future);
        return nullptr;
    }
    start_io(op, kOpRead, offset);
    return future;
}

PyObject *IOBackendBase::preadinto(int64_t offset, PyObject *target) {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.value_error, 0, "I/O operation on closed file.");
    Py_buffer view;
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        return fail_future(future, py_cache.value_error, 0,
                           "preadinto() requires a writable buffer");
    }
    if (view.len == 0) {
        PyBuffer_Release(&view);
        return resolve_future(future, PyLong_FromLong(0));
    }
    PendingOp *op = new_view_op(target, view, uint64_t(view.len), future);
    start_io(op, kOpRead, offset);
    return future;
}

PyObject *IOBackendBase::sync(bool datasync) {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (is_closed())
        return fail_future(future, py_cache.value_error, 0, "I/O operation on closed file.");
    // A sync moves no data, so its record has size 0 and its result kind is none.
    PendingOp *op = new_buffer_op(0, future, int32_t(ResultKind::none));
    if (!op) {
        Py_DECREF(future);
        return nullptr;
    }
    start_io(op, datasync ? kOpDatasync : kOpFsync, 0);
    return future;
}

PyObject *IOBackendBase::seek(int64_t offset, int32_t whence) {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (whence < 0 || whence > 2)
        return fail_future(future, py_cache.value_error, 0, "Invalid whence value");
    int64_t target;
    {
        std::lock_guard guard(position_mutex_);
        // With position 10 and whence 1, an offset of -4 gives 6, while -20 gives -10 and is
        // refused. An overflowing sum is turned into -1 to take the same refusal. Targets past the
        // end are accepted.
        int64_t base = whence == 0 ? 0 : (whence == 1 ? position_ : size_);
        if (__builtin_add_overflow(base, offset, &target))
            target = -1;
        if (target >= 0)
            position_ = target;
    }
    // Like Python's own files, a negative position is refused and the
    // position is left where it was.
    if (target < 0)
        return fail_future(future, py_cache.value_error, 0, "negative seek position");
    return resolve_future(future, PyLong_FromUnsignedLongLong(uint64_t(target)));
}

PyObject *IOBackendBase::tell() {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    int64_t p;
    {
        std::lock_guard guard(position_mutex_);
        p = position_;
    }
    return resolve_future(future, PyLong_FromUnsignedLongLong(uint64_t(p)));
}

PyObject *IOBackendBase::truncate(int64_t size) {
    if (!bind_loop())
        return binding_failed();
    PyObject *future = new_future();
    if (!future)
        return nullptr;
    if (size < 0)
        return fail_future(future, py_cache.value_error, 0, "negative size not allowed");
    // Runs on the calling thread, and the cached values change only after the kernel has accepted
    // the new size.
    if (ftruncate(fd_, size) != 0)
        return fail_future(future, py_cache.os_error, errno, "truncate failed");
    {
        std::lock_guard guard(position_mutex_);
        size_ = size;
        // A position beyond the new end is pulled back: position 80 becomes 50 after truncating to
        // 50. Growing the file leaves it unchanged.
        if (uint64_t(size) < uint64_t(position_))
            position_ = size;
    }
    Py_INCREF(Py_None);
    return resolve_future(future, Py_None);
}

PyObject *IOBackendBase::close() {
    if (loop_bound_.load()) {
        PyObject *future = new_future();
        if (!future)
            return nullptr;
        _close_impl();
        Py_INCREF(Py_None);
        return resolve_future(future, Py_None);
    }
    PyObject *loop = py_cache.get_running_loop ? PyObject_CallNoArgs(py_cache.get_running_loop)
                                               : nullptr;
    // With no running loop there is nothing to await, so the file is closed at once and plain None
    // is returned.
    if (!loop) {
        PyErr_Clear();
        _close_impl();
        Py_RETURN_NONE;
    }
    PyObject *future = PyObject_CallMethodNoArgs(loop, py_cache.name_create_future);
    Py_DECREF(loop);
    if (!future) {
        // The file is closed even when no future could be made; the caller still gets the error.
        _close_impl();
        return nullptr;
    }
    future_set_result(future, Py_None);
    _close_impl();
    return future;
}

void IOBackendBase::_close_impl() {
    bool expected = true;
    // Only the call that flips the flag goes on, so repeated closes, including the one in
    // BackendHandle's destructor, do nothing.
    if (!is_open_.compare_exchange_strong(expected, false))
        return;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::milliseconds(close_timeout_ms_);
    // Once the interpreter is shutting down nothing will deliver a
    // completion any more (the workers are stopped, the gate is shut), so
    // waiting would only stall the exit; the descriptor still closes only
    // after the last operation (see below).
    while (in_flight_.load() > 0 && PythonGate::is_open()) {
        auto now = clock::now();
        if (now >= deadline)
            break;
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Less than a millisecond left rounds down to 0 and counts as expired.
        if (remaining.count() == 0)
            break;
        // Completions may need the interpreter lock, so it is given up during the wait. The
        // semaphore also holds permits from operations finished earlier, so a wakeup proves
        // nothing and the loop tests in_flight_ again.
        GilRelease release;
        (void)completion_semaphore_.try_acquire_for(remaining);
    }
    release_engine();
    if (owns_fd_ && fd_ != -1) {
        // Operations still in flight keep using the descriptor; the last of
        // them closes it (see op_finished), so its number cannot be reused
        // under them.
        fd_to_close_.store(io_fd_);
        fd_ = -1;
        closing_.store(true);
        // closing_ is set before in_flight_ is read, while op_finished lowers the count before
        // reading closing_. Whichever side comes second sees the other's change, so the descriptor
        // cannot be left open between them.
        if (in_flight_.load() == 0)
            close_deferred_fd();
    }
}

void IOBackendBase::close_deferred_fd() {
    // The exchange gives the number to one caller only; if both sides get here, the second finds
    // -1 and does nothing.
    int f = fd_to_close_.exchange(-1);
    if (f >= 0)
        ::close(f);
}

// The count drops before the semaphore is released, so a closer woken by this permit already sees
// the lower count.
void IOBackendBase::op_finished() {
    if (in_flight_.fetch_sub(1) == 1 && closing_.load())
        close_deferred_fd();
    completion_semaphore_.release();
}

}  // namespace corvane
