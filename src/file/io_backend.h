// IOBackend: everything the module knows about one open file, and the
// operations AsyncFile forwards to. It is the composition of
//   - a SharedFd (the descriptor, shared with the operations in flight),
//   - a Cursor (position, cached size, append flag, range reservations),
//   - the loop binding (the loop the file serves, its create_future and its
//     port),
//   - the engine, chosen when the file is made and recorded only here
//     (`engine_`): the loop's io_uring ring, or the worker pool's positional
//     calls. The two differ in three places only, each a switch on it: what
//     binding prepares (`prepare_engine`), where a transfer goes
//     (`submit_io`), and what `flush` runs.
//
// Threads: every operation runs on the bound loop's thread with the
// interpreter lock held; a call from any other loop is refused before it
// does anything. A transfer's blocking part runs on a pool worker (thread
// engine) or in the kernel (ring); its completion runs on the loop thread
// when the loop drains its port or reaps its ring, or during the call when
// the kernel answers at once. A worker touches only the SharedFd and the
// operation's own record.
//
// Locks: `bind_mutex_` is taken before a LastLoopCache mutex (and, for the
// io_uring engine, before the ring table's mutex); the cursor's mutex is
// never held together with it.
//
// The descriptor's own offset belongs to the caller: only
// `write_at_fd_offset` moves it (the kernel does, in the engine's write(2) or
// in a ring write at offset -1), with no lock of ours, so the caller has at
// most one such write in flight per descriptor and reads the offset once it
// has completed (the corvane package's calls on one file take turns).
//
// Errors: a file made for the corvane package (open_file, open_fd) reports
// as Python's own calls on a descriptor do: OSError(errno, strerror), the
// subclass picked by errno, and RuntimeError when no loop runs. A file made
// through AsyncFile's own entry points keeps that API's exceptions and
// texts. The form is chosen once, at construction (`python_errors_`).
//
// Truncate, and the thread engine's flush, are blocking calls. On the
// package's files they run on a pool worker like the thread engine's
// transfers (on either engine), and the cursor learns of a truncate when its
// completion runs on the loop thread (`truncated`). Files made through
// AsyncFile's own entry points keep them done during the call, as that API
// has always behaved.
//
// Lifetime: the backend is reference counted. AsyncFile holds one reference
// and every submitted operation one more, so a backend closed with
// operations still in flight (close timeout, a dropped file) stays valid
// until their completions have run. A file freed on its loop's thread, or
// taken apart by the collector, closes without waiting for them
// (close_dropped): the last of them closes the descriptor.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/cursor.h"
#include "core/open_mode.h"
#include "core/shared_fd.h"
#include "loop/last_loop_cache.h"
#include "loop/loop_port.h"
#include "loop/pending_op.h"
#include "loop/runtime.h"

namespace corvane {

class IOBackend final : public OpFile {
public:
    // Takes over the descriptor (closed with the file when `opened.owns`).
    // One fstat(2) and one fcntl(F_GETFL), kept for opened().
    IOBackend(Engine engine, const OpenedFd &opened);
    ~IOBackend();
    IOBackend(const IOBackend &) = delete;
    IOBackend &operator=(const IOBackend &) = delete;

    // --- Python-visible operations; new reference or null with an error set.
    PyObject *read(int64_t size);
    PyObject *read_at(int64_t offset, int64_t size);
    PyObject *readinto(PyObject *target);
    // `positional_append_ok`: a positional write on an append-mode file is
    // allowed (the kernel appends it); write_at refuses it.
    PyObject *write(Py_buffer *view, int64_t offset, bool positional_append_ok = false);
    // A write at the descriptor's own offset, as write(2) makes it: on an
    // O_APPEND descriptor the kernel appends and leaves that offset at the
    // end of this record, which is the only way to learn where the record
    // went while others append too. The cached position and size are left
    // alone (the caller keeps its own position).
    PyObject *write_at_fd_offset(Py_buffer *view);
    PyObject *seek(int64_t offset, int32_t whence);
    PyObject *tell();
    PyObject *truncate(int64_t size);
    PyObject *flush();
    PyObject *close();
    int fileno() const { return fd_.fd(); }
    void _close_impl() { close_descriptor(true); }
    // The file object is being freed (its last reference went, or the
    // collector took it apart): the same close, except that on the loop's
    // own thread it does not wait (see close_descriptor).
    void close_dropped();
    // What the descriptor's close(2) reported, once (see SharedFd): `close`
    // itself never fails, so the package asks after awaiting it.
    int close_error() { return fd_.take_close_error(); }
    // Positional operations that do not look at the cached size (a read
    // reaches data appended by others; a short result means end of file)
    // and syncs that never run on the calling thread.
    PyObject *pread(int64_t offset, int64_t size);
    PyObject *preadinto(int64_t offset, PyObject *target);
    PyObject *sync(bool datasync);

    // What the open learned of the descriptor, for the package:
    // (st_mode, st_blksize, status flags, position). The position is the
    // end for an append-mode file (the descriptor's offset is moved there,
    // as Python's own append-mode files do), else the descriptor's offset,
    // -1 where it cannot seek; asked of the kernel once, on the first call.
    PyObject *opened();
    // The errno of the fstat(2) made at construction (0: it succeeded).
    int stat_error() const { return stat_error_; }

    // --- Completion side (op_ended on any thread; io_error and truncated on
    // the loop thread, see OpFile).
    void op_ended() final { fd_.end_op(); }
    int io_fd() const final { return fd_.io_fd(); }
    PyObject *io_error(int err, int opcode) const final;
    void truncated(int64_t size) final { cursor_.truncated(size); }

    // --- Lifetime.
    void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() final;                 // interpreter lock held
    void release_without_python() final;  // gate closed, no interpreter lock

    // --- Cycle collection (AsyncFile's traverse and clear slots).
    int traverse(visitproc visit, void *arg);
    void clear_references();

private:
    // The engine's part of binding: the loop's ring, or started workers.
    // Runs under bind_mutex once the loop, create_future and port are
    // stored; returns 0, or an errno that fails the binding (its cause).
    int prepare_engine();
    // Hands a counted, retained record to the engine.
    void submit_io(PendingOp *op);

    // The start every asynchronous operation shares (interpreter lock held):
    // checks that the caller runs on the file's loop (binding it on first
    // use), then creates the future; with `closed_message`, a closed file
    // fails that future at once with closed_class(closed_message). Sets
    // `ready` when the result is final as it is: null with an error set, or
    // an already resolved future. Otherwise the caller goes on.
    PyObject *begin(bool &ready, PyObject *closed_class = nullptr,
                    const char *closed_message = nullptr);
    // `begin` for flush, with the closed file's error in the file's form.
    PyObject *begin_flush(bool &ready);
    // The two halves of `begin`, for `write`, whose own checks come between.
    // `bind_here` returns true when the caller may go on; otherwise `result`
    // is what the operation returns.
    bool bind_here(PyObject *&result);
    PyObject *new_future(bool &ready, PyObject *closed_class, const char *closed_message);

    // Record creation (the operation is counted on the port) and launch
    // (in flight, one backend reference for the record, handed to the engine).
    PendingOp *new_op(PyObject *future, ResultKind kind, uint64_t size);
    void launch(PendingOp *op, int opcode, int64_t offset);
    // The same, run on a pool worker whatever the engine (blocking calls the
    // ring does not take: ftruncate, the thread engine's flush).
    void launch_on_pool(PendingOp *op, int opcode, int64_t offset);
    // Hands a launched record to a pool worker (the pool started if it is
    // not running), which makes its system calls and posts the outcome.
    void submit_to_pool(PendingOp *op);
    // Failure before launch: drops the record and gives its count back.
    void discard(PendingOp *op);
    // A transfer's last steps: the aligned copy O_DIRECT may need, then the
    // launch at the record's offset. Returns `future`, or null with an error
    // set (the record and `future` released).
    PyObject *submit(PendingOp *op, PyObject *future, int opcode);

    SharedFd fd_;
    Cursor cursor_;

    // The two writes: at `offset` (or the cursor's position, offset < 0) with
    // its range reserved, or `at_fd_offset`, where the kernel places it.
    PyObject *start_write(Py_buffer *view, int64_t offset, bool positional_append_ok,
                          bool at_fd_offset);
    // First binding, or binding again: after a fork, or to a new loop once
    // the old one is closed and nothing is in flight. Returns 0 or an errno
    // (ENXIO when no loop runs).
    int bind(PyObject *running);
    void drop_binding();
    PyObject *binding_failed(int err);
    bool stale() const;  // bound in another process generation
    // Whether this thread may reap the loop's ring (it runs the loop, or no
    // thread does).
    bool reaps_here();
    // Whether this thread runs the file's loop. False when unknown: the
    // collector has cleared the binding's references.
    bool on_loop_thread();
    // Marks the file closed and closes an owned descriptor, or leaves that
    // to the last operation in flight. With `may_wait`, first waits (at most
    // close_timeout_ms) for the operations in flight.
    void close_descriptor(bool may_wait);
    // An O_DIRECT descriptor: transfers need aligned memory.
    bool direct_io() const { return direct_io_; }
    // Routes an O_DIRECT transfer whose memory, offset or length the device
    // cannot take through an aligned pool buffer. False with MemoryError set.
    bool prepare_direct(PendingOp *op, bool is_read);
    // A read the page cache can answer completes right here, without the
    // engine: preadv2 with RWF_NOWAIT never waits for the device (it says
    // EAGAIN instead). Returns the bytes read, or -1 for the engine.
    int64_t read_now(char *buf, int64_t length, int64_t offset);
    // The same for a write the page cache takes at once (pwritev2 with
    // RWF_NOWAIT refuses what would wait for block allocation, writeback
    // throttling or a lock). Returns the bytes written, or -1.
    int64_t write_now(const char *buf, int64_t length, int64_t offset);
    // Resolves a future with a result found during the call (one in so many
    // on the loop's next turn, see LoopPort::resolve); steals `value`.
    PyObject *finish_now(PyObject *future, PyObject *value);
    // A long read of a regular file asks for no more than the file holds
    // now, so that its result comes back whole: a result cut short has to
    // be copied into a shorter bytes object (see completion.h). A file that
    // shrinks meanwhile still cuts it short, which is rare. Returns the
    // length to read (0 at or past the end).
    int64_t within_file(int64_t offset, int64_t length);
    PyObject *start_read(PyObject *future, int64_t offset, int64_t length);
    PyObject *start_read_into(PyObject *future, Py_buffer &view, PyObject *owner,
                              int64_t offset, int64_t length);

    const Engine engine_;
    std::atomic<long> refs_{1};
    uint32_t close_timeout_ms_;
    // The pool's size when it has to be started for this file.
    uint32_t worker_count_;
    // From the descriptor's status flags, read once at construction.
    bool direct_io_ = false;
    bool kernel_append_ = false;
    // A regular file read through the page cache: try reads without the
    // engine first (see read_now).
    bool nowait_reads_ = false;
    bool nowait_writes_ = false;
    bool sized_reads_ = false;  // a regular file read through the page cache
    bool python_errors_ = false;
    // What construction asked of the kernel (see opened()).
    int stat_error_ = 0;
    uint32_t st_mode_ = 0;
    int64_t st_blksize_ = 0;
    int status_flags_ = -1;
    bool position_known_ = false;
    int64_t opened_position_ = -1;

    std::mutex bind_mutex_;
    std::atomic<bool> bound_{false};
    uint64_t generation_ = 0;
    PyObject *loop_ = nullptr;           // strong
    PyObject *create_future_ = nullptr;  // strong
    PortRef port_ref_;
    LoopPort *port_ = nullptr;
};

}  // namespace corvane
