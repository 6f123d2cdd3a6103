// IOBackendBase: everything the module knows about one open file, and the
// operations AsyncFile forwards to. Engines derive from it and supply how a
// transfer is carried out (`submit_io`), how binding prepares the engine
// (`prepare_engine`), and `flush`.
//
// Threads: every operation runs on a Python thread with the interpreter lock
// held. Completions run on pool workers, ring completion threads or the
// submitting thread; before they hold the interpreter lock they touch only
// `in_flight_`, the semaphore and the deferred descriptor close.
//
// Locks: `bind_mutex_` is taken before a LastLoopCache mutex (and, for the
// io_uring engine, before the ring registry mutex); `position_mutex_` is never
// held together with `bind_mutex_` and no system call is made under it.
//
// Lifetime: the backend is reference counted. AsyncFile holds one reference
// and every submitted operation one more, so a backend closed with
// operations still in flight (close timeout, a dropped file) stays valid
// until their completions have run. Its owned descriptor is likewise closed
// only once no operation can use the number any more: the file reads as
// closed at once (`fileno()` -1, new operations refused) while the real
// descriptor stays open for the operations already submitted, and the last
// of them closes it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>

#include "completion/loop_batcher.h"
#include "completion/pending_op.h"

namespace corvane {

enum IoOpcode : int { kOpFsync = 3, kOpRead = 22, kOpWrite = 23, kOpDatasync = 1003 };

inline bool is_sync_opcode(int opcode) { return opcode == kOpFsync || opcode == kOpDatasync; }

// Per-backend-class memo of the last loop bound: turns binding many files on
// one loop into an identity comparison. Guarded by its own mutex (taken after
// a backend's bind_mutex). Its Python references are released by
// `clear_last_loop_caches` (cleanup).
struct LastLoopCache {
    std::mutex mutex;
    PyObject *loop = nullptr;           // identity only
    PyObject *create_future = nullptr;  // strong; keeps the loop alive
    BatcherRef batcher;
};
// Drops a cache's references (cleanup). Interpreter lock held.
void clear_last_loop_caches_of(LastLoopCache &cache);

struct OpenArgs;

class IOBackendBase {
public:
    virtual ~IOBackendBase();

    // --- Python-visible operations; new reference or null with an error set.
    PyObject *read(int64_t size);
    PyObject *read_at(int64_t offset, int64_t size);
    // `positional_append_ok`: a positional write on an append-mode file is
    // allowed (the kernel appends it); write_at refuses it.
    PyObject *write(Py_buffer *view, int64_t offset, bool positional_append_ok = false);
    PyObject *seek(int64_t offset, int32_t whence);
    virtual PyObject *flush() = 0;
    PyObject *close();
    PyObject *tell();
    PyObject *truncate(int64_t size);
    PyObject *readinto(PyObject *target);
    // Positional operations that do not look at the cached size (a read
    // reaches data appended by others; a short result means end of file)
    // and sync operations that never run on the calling thread.
    PyObject *pread(int64_t offset, int64_t size);
    PyObject *preadinto(int64_t offset, PyObject *target);
    PyObject *sync(bool datasync);
    int fileno() const { return fd_; }
    void _close_impl();

    // --- Operation records (creation: loop thread, interpreter lock held).
    // Completions consume the record and this operation's backend reference.
    void complete_op(PendingOp *op, int64_t n);    // any thread, no lock needed
    void fail_op(PendingOp *op, uint32_t err);     // any thread, no lock needed
    PendingOp *new_buffer_op(uint64_t size, PyObject *future, int32_t kind);
    PendingOp *new_view_op(PyObject *owner, const Py_buffer &view, uint64_t size,
                           PyObject *future);
    PendingOp *new_bytes_op(uint64_t size, PyObject *future);
    PendingOp *new_write_op(const Py_buffer &view, PyObject *future);
    void fail_op_direct(PendingOp *op, uint32_t err);            // lock held
    void complete_op_direct(PendingOp *op, int64_t raw);         // lock held
    // After the Python gate closed: drops the record without touching Python.
    void abandon_op(PendingOp *op);

    // --- Lifetime.
    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release();                 // interpreter lock held
    void release_without_python();  // gate closed, no interpreter lock

    // The descriptor operations use: stays valid while any is in flight.
    int io_fd() const { return io_fd_; }

protected:
    IOBackendBase();

    // Construction helpers shared by the engines.
    void init_from_open(int fd, bool append);
    void init_adopted(int fd, bool owns_fd, bool append);

    // Engine hooks.
    virtual LastLoopCache &last_loop_cache() = 0;
    // Runs under bind_mutex after loop/create_future/batcher are stored and
    // before loop_bound is set; false fails the binding (nothing raised).
    virtual bool prepare_engine() = 0;
    // Hands a counted, retained record to the engine.
    virtual void submit_io(PendingOp *op) = 0;
    // Backend-specific part of _close_impl.
    virtual void release_engine() {}

    bool bind_loop();
    PyObject *binding_failed();
    PyObject *new_future();
    bool is_closed() const { return !is_open_.load() || fd_ == -1; }
    PyObject *fail_future(PyObject *future, PyObject *cls, int err, const char *message);
    PyObject *resolve_future(PyObject *future, PyObject *value);  // steals value
    void start_io(PendingOp *op, int opcode, int64_t offset);

    // Shared completion steps.
    void op_finished();  // in_flight, semaphore, deferred close
    PyObject *build_result(PendingOp *op, int64_t n);
    void release_op_resources(PendingOp *op);

    LoopBatcher *batcher_ = nullptr;
    std::atomic<int64_t> in_flight_{0};
    std::counting_semaphore<> completion_semaphore_{0};
    uint64_t buffer_size_;
    uint32_t close_timeout_ms_;
    bool owns_fd_ = true;
    int fd_ = -1;
    std::atomic<bool> is_open_{false};
    std::mutex position_mutex_;
    int64_t position_ = 0;
    int64_t size_ = 0;
    bool append_ = false;
    std::atomic<bool> loop_bound_{false};
    std::mutex bind_mutex_;
    PyObject *loop_ = nullptr;
    PyObject *create_future_ = nullptr;
    BatcherRef batcher_ref_;

private:
    void close_deferred_fd();

    std::atomic<long> refs_{1};
    int io_fd_ = -1;
    std::atomic<bool> closing_{false};
    std::atomic<int> fd_to_close_{-1};
};

// Owning handle used by AsyncFile: closes (with the bounded wait) and drops
// its reference on destruction. Interpreter lock held.
class BackendHandle {
public:
    explicit BackendHandle(IOBackendBase *b) : ptr_(b) {}
    BackendHandle(const BackendHandle &) = delete;
    BackendHandle &operator=(const BackendHandle &) = delete;
    ~BackendHandle() {
        if (ptr_) {
            ptr_->_close_impl();
            ptr_->release();
        }
    }
    IOBackendBase *operator->() const { return ptr_; }
    IOBackendBase *get() const { return ptr_; }

private:
    IOBackendBase *ptr_;
};

}  // namespace corvane
