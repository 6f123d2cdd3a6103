/*
 * Turns a finished operation record into a resolved future. finish() moves bounced data to its
 * target, builds the value, releases the buffers and recycles the record before it hands future
 * and value to the port; post_completion() queues that work on the port, whose callback either
 * finishes or drops the record. finish(), drop_op() and abandon_op() each recycle the record and
 * give back one backend reference, so a record must reach just one of them, once.
 */
#include "completion/completion.h"

#include "backend/io_backend.h"
#include "completion/buffer_pool.h"
#include "completion/loop_port.h"
#include "python/py_cache.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvane {

namespace {

// The future's value for `outcome`; sets `exception` for a failure.
PyObject *build_outcome(PendingOp *op, int64_t outcome, bool &exception) {
    exception = outcome < 0;
    if (exception)
        return build_io_exception(int(-outcome));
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
    // A full read hands over the bytes object without a copy. A short one is copied into an object
    // of the right length: 30 bytes read of 100 wanted give a new 30-byte object, or null with a
    // Python error set if that allocation fails.
    if (uint64_t(outcome) >= op->wanted())
        return bytes;
    PyObject *shorter = PyBytes_FromStringAndSize(PyBytes_AsString(bytes), outcome);
    Py_DECREF(bytes);
    return shorter;
}

// A read that went through an aligned buffer lands in its target (result
// bytes or the caller's export, both owned by the record); the outcome
// becomes the caller's share of what was read.
int64_t unbounce(PendingOp *op, int64_t outcome) {
    if (!op->bounce || op->opcode != kOpRead || outcome < 0)
        return outcome;
    // The bytes before `bounce_skip` were read only for alignment. With a skip of 512 and 1000
    // wanted, an outcome of 4096 leaves 3584, capped to 1000, while an outcome of 300 ends before
    // the wanted range and gives 0.
    uint64_t got = uint64_t(outcome) > op->bounce_skip ? uint64_t(outcome) - op->bounce_skip : 0;
    got = std::min(got, op->bounce_want);
    std::memcpy(op->target(), op->bounce->data + op->bounce_skip, size_t(got));
    return int64_t(got);
}

struct ReleaseBuffer {
    void operator()(NoBuffer &) const {}
    void operator()(ResultBytes &b) const { Py_CLEAR(b.bytes); }
    void operator()(CallerBuffer &b) const {
        if (b.view.buf)
            PyBuffer_Release(&b.view);
        // Zeroing the view keeps a second visit from releasing the same export again.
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
    release_bounce(op);
}

void finish(PendingOp *op, int64_t outcome, bool found_inline) {
    IOBackendBase *backend = op->backend;
    LoopPort *port = op->port;
    bool exception;
    PyObject *value = build_outcome(op, unbounce(op, outcome), exception);
    if (!value) {
        // Building the result failed: that failure resolves the future.
        value = take_raised_exception();
        exception = true;
    }
    // Everything needed later is taken out of the record first, since recycle_op() may let another
    // operation use it.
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
    // This has to precede the post: once posted, the callback may recycle the record at any
    // moment.
    end_work(op);
    op->port->post(Posted{complete_posted, op, outcome});
}

void drop_op(PendingOp *op) {
    IOBackendBase *backend = op->backend;
    op->port->outstanding.fetch_sub(1);
    release_op_buffers(op);
    Py_CLEAR(op->future);
    recycle_op(op);
    backend->release();
}

void abandon_op(PendingOp *op) {
    IOBackendBase *backend = op->backend;
    release_bounce(op);
    recycle_op(op);  // the Python references are left alone
    backend->release_without_python();
}

}  // namespace corvane
