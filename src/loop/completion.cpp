#include "loop/completion.h"

#include "core/buffer_pool.h"
#include "core/config.h"
#include "core/thread_pool.h"
#include "loop/loop_port.h"
#include "loop/runtime.h"
#include "py/errors.h"
#include "py/py_cache.h"

#include <algorithm>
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

// Loop thread: the worker's copy is done; the record finishes with its
// bytes in place (or is let go of when the loop is gone).
void copied(void *ctx, int64_t got, bool deliver) {
    auto *op = static_cast<PendingOp *>(ctx);
    if (op->shorter) {
        auto &result = std::get<ResultBytes>(op->buffer);
        Py_XDECREF(result.bytes);
        result.bytes = std::exchange(op->shorter, nullptr);
    }
    op->placed = true;
    if (deliver)
        finish(op, got, false);
    else
        drop_op(op);
}

// Pool worker, no interpreter lock: the copy `place_off_loop` set up. Every
// memory it touches belongs to the record (the aligned buffer, the new
// bytes object nobody else sees yet, the result object or the caller's
// export the record holds), so nothing else moves it meanwhile.
void run_copy(void *ctx) {
    auto *op = static_cast<PendingOp *>(ctx);
    std::memcpy(op->copy_to, op->copy_from, size_t(op->copy_length));
    op->port->post(Posted{copied, op, int64_t(op->copy_length)});
}

void discard_copy(void *ctx) { abandon_op(static_cast<PendingOp *>(ctx)); }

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
    GlobalThreadPool &pool = Runtime::get().pool();
    try {
        pool.ensure_started(config::effective_worker_count());
    } catch (const std::system_error &) {
        return false;
    }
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
    pool.submit(PoolTask{run_copy, discard_copy, op});
    return true;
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

void complete_posted(void *ctx, int64_t outcome, bool deliver) {
    auto *op = static_cast<PendingOp *>(ctx);
    if (deliver)
        finish(op, outcome, false);
    else
        drop_op(op);
}

}  // namespace

void end_work(PendingOp *op) { op->backend->op_ended(); }

void release_op_buffers(PendingOp *op) {
    std::visit(ReleaseBuffer{}, op->buffer);
    op->buffer = NoBuffer{};
    Py_CLEAR(op->shorter);
    release_bounce(op);
}

void finish(PendingOp *op, int64_t outcome, bool found_inline) {
    if (place_off_loop(op, outcome))
        return;  // finished again once a worker has copied the bytes
    OpFile *backend = op->backend;
    LoopPort *port = op->port;
    bool exception;
    PyObject *value = build_outcome(op, unbounce(op, outcome), exception);
    if (!value) {
        // Building the result failed: that failure resolves the future.
        value = take_raised_exception();
        exception = true;
    }
    PyObject *future = std::exchange(op->future, nullptr);
    release_op_buffers(op);
    recycle_op(op);
    port->outstanding.fetch_sub(1);
    if (value)
        port->resolve(future, value, exception, found_inline);
    else
        Py_DECREF(future);
    backend->release();
}

void post_completion(PendingOp *op, int64_t outcome) {
    end_work(op);
    op->port->post(Posted{complete_posted, op, outcome});
}

void drop_op(PendingOp *op) {
    OpFile *backend = op->backend;
    op->port->outstanding.fetch_sub(1);
    release_op_buffers(op);
    Py_CLEAR(op->future);
    recycle_op(op);
    backend->release();
}

void abandon_op(PendingOp *op) {
    OpFile *backend = op->backend;
    release_bounce(op);
    recycle_op(op);  // the Python references are left alone
    backend->release_without_python();
}

void note_loop_copy(uint64_t n) {
    uint64_t seen = largest_loop_copy.load(std::memory_order_relaxed);
    while (n > seen && !largest_loop_copy.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
}

uint64_t take_largest_loop_copy() { return largest_loop_copy.exchange(0); }

}  // namespace corvane
