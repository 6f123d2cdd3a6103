#include "loop/completion.h"

#include "core/buffer_pool.h"
#include "core/eintr.h"
#include "loop/loop_port.h"
#include "loop/runtime.h"
#include "py/errors.h"
#include "py/py_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <system_error>
#include <utility>

namespace corvane {

namespace {

std::atomic<uint64_t> largest_loop_copy{0};

// The future's value for `outcome`; sets `exception` for a failure.
PyObject *build_outcome(PendingOp *op, int64_t outcome, bool &exception) {
    exception = outcome < 0;
    if (exception)
        return op->backend->io_error(int(-outcome), op->opcode);
    if (op->opcode == kOpFtruncate)
        op->backend->truncated(op->offset);
    switch (op->kind) {
        case ResultKind::count:
            return PyLong_FromLongLong(outcome);
        case ResultKind::none:
            return Py_NewRef(Py_None);
        case ResultKind::data:
            break;
    }
    auto *result = std::get_if<ResultBytes>(&op->buffer);
    if (!result)
        return PyLong_FromLongLong(outcome);  // read into the caller's buffer
    PyObject *bytes = std::exchange(result->bytes, nullptr);
    if (op->placed || uint64_t(outcome) >= op->wanted())
        return bytes;
    note_loop_copy(uint64_t(outcome));
    PyObject *shorter = PyBytes_FromStringAndSize(PyBytes_AsString(bytes), outcome);
    Py_DECREF(bytes);
    return shorter;
}

// The caller's share of a read's outcome: through an aligned buffer, the
// bytes from `bounce_skip` on, at most `bounce_want`.
uint64_t callers_share(const PendingOp *op, int64_t outcome) {
    if (!op->bounce)
        return uint64_t(outcome);
    uint64_t got = uint64_t(outcome) > op->bounce_skip ? uint64_t(outcome) - op->bounce_skip : 0;
    return std::min(got, op->bounce_want);
}

// A read that went through an aligned buffer lands in its target (result
// bytes or the caller's export, both owned by the record); the outcome
// becomes the caller's share of what was read.
int64_t unbounce(PendingOp *op, int64_t outcome) {
    if (!op->bounce || op->placed || op->opcode != kOpRead || outcome < 0)
        return outcome;
    uint64_t got = callers_share(op, outcome);
    note_loop_copy(got);
    std::memcpy(op->target(), op->bounce->data + op->bounce_skip, size_t(got));
    return int64_t(got);
}

// Loop thread: hands a large copy of a read's bytes to a pool worker (see
// completion.h). False when the copy is small (or the pool cannot take it):
// the caller copies in place.
bool place_off_loop(PendingOp *op, int64_t outcome) {
    if (op->placed || op->kind != ResultKind::data || op->opcode != kOpRead || outcome <= 0)
        return false;
    uint64_t got = callers_share(op, outcome);
    auto *result = std::get_if<ResultBytes>(&op->buffer);
    bool shorten = result && got < op->wanted();
    if (got <= kLoopCopyLimit || !(op->bounce || shorten))
        return false;
    if (shorten) {
        op->shorter = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(got));
        if (!op->shorter) {
            PyErr_Clear();  // copying in place fails the same way, and reports it
            return false;
        }
    }
    // Where from and where to, found here: a worker calls nothing of Python.
    op->copy_from = op->bounce ? op->bounce->data + op->bounce_skip : op->target();
    op->copy_to = op->shorter ? PyBytes_AsString(op->shorter) : op->target();
    op->copy_length = got;
    try {
        hand_to_pool(op);
    } catch (const std::system_error &) {
        // No worker to be had: the copy is made here after all.
        Py_CLEAR(op->shorter);
        op->copy_from = nullptr;
        op->copy_to = nullptr;
        op->copy_length = 0;
        return false;
    }
    return true;
}

// One call per operation, except that a transfer longer than the kernel
// moves in one call is continued until complete, end of file or error.
// Positional, except a write at kAtFdOffset: write(2) at the descriptor's
// offset, which it moves.
// The calls that move no bytes (syncs, the flush's fsync, ftruncate to the
// record's offset) are one call each.
// Returns the bytes moved (0 for those), or minus the errno when the first
// call failed.
int64_t transfer(PendingOp *op, int fd) {
    if (is_sync_opcode(op->opcode)) {
        int r = retry_on_eintr([&] {
            switch (op->opcode) {
                case kOpDatasync:
                    return fdatasync(fd);
                case kOpFtruncate:
                    return ftruncate(fd, off_t(op->offset));
                default:
                    return fsync(fd);
            }
        });
        return r == 0 ? 0 : -int64_t(errno);
    }
    char *buf = op->data();
    const bool is_write = op->opcode == kOpWrite;
    uint64_t done = op->done;  // what an earlier attempt already moved
    while (done < op->size) {
        size_t chunk = size_t(std::min(op->size - done, kMaxTransferChunk));
        ssize_t r;
        if (op->offset == kAtFdOffset) {
            // only writes are made this way
            r = retry_on_eintr([&] { return write(fd, buf + done, chunk); });
        } else {
            off_t at = off_t(op->offset + int64_t(done));
            r = retry_on_eintr([&] {
                return is_write ? pwrite(fd, buf + done, chunk, at) : pread(fd, buf + done, chunk, at);
            });
        }
        if (r < 0)
            return done == 0 ? -int64_t(errno) : int64_t(done);
        done += uint64_t(r);
        if (size_t(r) < chunk)
            break;
    }
    return int64_t(done);
}

struct ReleaseBuffer {
    void operator()(NoBuffer &) const {}
    void operator()(ResultBytes &b) const { Py_CLEAR(b.bytes); }
    void operator()(CallerBuffer &b) const {
        if (b.view.buf)
            PyBuffer_Release(&b.view);
        b.view = Py_buffer{};
        Py_CLEAR(b.owner);
    }
};

void release_bounce(PendingOp *op) {
    if (op->bounce)
        Runtime::get().buffers().release(std::exchange(op->bounce, nullptr));
}

}  // namespace

void end_work(PendingOp *op) { op->backend->op_ended(); }

void release_op_buffers(PendingOp *op) {
    std::visit(ReleaseBuffer{}, op->buffer);
    op->buffer = NoBuffer{};
    Py_CLEAR(op->shorter);
    release_bounce(op);
}

// Pool worker, no interpreter lock: the thread engine's system calls, or
// the copy `place_off_loop` set up. Every memory the copy touches belongs to
// the record (the aligned buffer, the new bytes object nobody else sees yet,
// the result object or the caller's export the record holds), so nothing
// else moves it meanwhile.
int64_t PendingOp::run_on_worker() {
    if (copy_to && !placed) {
        std::memcpy(copy_to, copy_from, size_t(copy_length));
        return int64_t(copy_length);
    }
    int64_t outcome = transfer(this, backend->io_fd());
    end_work(this);
    return outcome;
}

bool PendingOp::go_again(int64_t outcome) {
    if (copy_to && !placed) {
        // Back from the worker's copy: the bytes are in place.
        if (shorter) {
            auto &result = std::get<ResultBytes>(buffer);
            Py_XDECREF(result.bytes);
            result.bytes = std::exchange(shorter, nullptr);
        }
        placed = true;
        return false;
    }
    return place_off_loop(this, outcome);
}

PyObject *PendingOp::build_result(int64_t outcome, bool &exception) {
    return build_outcome(this, unbounce(this, outcome), exception);
}

void PendingOp::dispose() {
    OpFile *file = backend;
    release_op_buffers(this);
    recycle_op(this);
    if (file)
        file->release();
}

void PendingOp::abandon() {
    OpFile *file = backend;
    release_bounce(this);
    recycle_op(this);  // the Python references are left alone
    if (file)
        file->release_without_python();
}

void note_loop_copy(uint64_t n) {
    uint64_t seen = largest_loop_copy.load(std::memory_order_relaxed);
    while (n > seen && !largest_loop_copy.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

uint64_t take_largest_loop_copy() { return largest_loop_copy.exchange(0); }

}  // namespace corvane
