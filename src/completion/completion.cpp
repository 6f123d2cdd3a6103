#include "completion/completion.h"

#include "backend/io_backend.h"
#include "completion/loop_batcher.h"
#include "python/py_cache.h"
#include "python/python_gate.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace corvane {

namespace {

// The exception that building a result raised, as the value to deliver, so
// that a failure there still resolves the future.
PyObject *take_raised_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (!value)
        value = PyObject_CallNoArgs(PyExc_RuntimeError);
    return value;
}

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
    if (uint64_t(outcome) >= op->wanted())
        return bytes;
    PyObject *shorter = PyBytes_FromStringAndSize(PyBytes_AsString(bytes), outcome);
    Py_DECREF(bytes);
    return shorter;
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

void release_op_buffers(PendingOp *op) {
    std::visit(ReleaseBuffer{}, op->buffer);
    op->buffer = NoBuffer{};
    release_bounce(op);
}

void abandon_op(PendingOp *op) {
    IOBackendBase *backend = op->backend;
    release_bounce(op);
    recycle_op(op);  // the Python references are left alone
    backend->release_without_python();
}

void finish(PendingOp *op, int64_t outcome, Delivery how) {
    IOBackendBase *backend = op->backend;
    backend->op_ended();
    // A read that went through an aligned buffer lands in its target now
    // (the target, result bytes or the caller's export, belongs to the
    // record); the outcome becomes the caller's share of what was read.
    if (op->bounce && op->opcode == kOpRead && outcome >= 0) {
        uint64_t got = uint64_t(outcome) > op->bounce_skip ? uint64_t(outcome) - op->bounce_skip : 0;
        got = std::min(got, op->bounce_want);
        std::memcpy(op->target(), op->bounce->data + op->bounce_skip, size_t(got));
        outcome = int64_t(got);
    }
    std::optional<GilFromNative> gil;
    if (how == Delivery::batched) {
        gil.emplace();
        if (!gil->ok()) {
            abandon_op(op);
            return;
        }
    }
    bool exception;
    PyObject *value = build_outcome(op, outcome, exception);
    if (!value) {
        value = take_raised_exception();
        exception = true;
    }
    PyObject *future = std::exchange(op->future, nullptr);
    LoopBatcher *batcher = op->batcher;
    release_op_buffers(op);
    recycle_op(op);
    batcher->deliver(future, value, exception, how);
    backend->release();
}

}  // namespace corvane
