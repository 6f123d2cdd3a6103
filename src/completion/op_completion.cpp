// Creation and completion of operation records, shared by both engines.
#include "backend/io_backend.h"
#include "completion/py_cache.h"
#include "completion/python_gate.h"

#include <cstdlib>
#include <new>

namespace corvane {

namespace {

// Takes a record and counts it in the batcher's `outstanding`, so a caller that gives up
// afterwards must count it out again. The bound set_result is looked up here and kept in the
// record for the successful completion.
PendingOp *begin_op(IOBackendBase *backend, LoopBatcher *batcher, PyObject *future) {
    PendingOp *op = take_op();
    op->backend = backend;
    op->batcher = batcher;
    if (batcher)
        batcher->outstanding.fetch_add(1);
    op->future = Py_NewRef(future);
    op->set_result = PyObject_GetAttr(future, py_cache.name_set_result);
    if (!op->set_result)
        PyErr_Clear();  // reported when the completion finds it missing
    return op;
}

}  // namespace

PendingOp *IOBackendBase::new_buffer_op(uint64_t size, PyObject *future, int32_t kind) {
    // Allocate first so that a failure leaves nothing counted.
    PoolBuffer *transfer = nullptr;
    char *heap = nullptr;
    // Exactly one of the two buffers gets set: with a `buffer_size_` of 4096, a request for 4096
    // bytes uses the pool and one for 4097 uses malloc. Null is returned with a Python error set
    // when either fails.
    if (size > buffer_size_) {
        heap = static_cast<char *>(std::malloc(size));
        if (!heap) {
            PyErr_NoMemory();
            return nullptr;
        }
    } else {
        try {
            transfer = acquire_buffer(size);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    PendingOp *op = begin_op(this, batcher_, future);
    op->size = size;
    op->kind = static_cast<ResultKind>(uint8_t(kind));
    op->heap_buffer = heap;
    op->transfer_buffer = transfer;
    return op;
}

PendingOp *IOBackendBase::new_view_op(PyObject *owner, const Py_buffer &view, uint64_t size,
                                      PyObject *future) {
    PendingOp *op = begin_op(this, batcher_, future);
    op->size = size;
    op->owner = Py_NewRef(owner);
    op->view = view;  // the record owns the view from here on
    op->has_view = true;
    // With `has_view` set, build_result() returns the byte count for this kind, because the data
    // is already in the caller's memory.
    op->kind = ResultKind::data;
    return op;
}

PendingOp *IOBackendBase::new_bytes_op(uint64_t size, PyObject *future) {
    // A null source gives uninitialised bytes for the read to fill; the object stays private to
    // the record until build_result() hands it over. It is allocated before begin_op() so that a
    // failure leaves nothing counted.
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
    if (!bytes)
        return nullptr;
    PendingOp *op = begin_op(this, batcher_, future);
    op->size = size;
    op->result_bytes = bytes;
    op->kind = ResultKind::data;
    return op;
}

PendingOp *IOBackendBase::new_write_op(const Py_buffer &view, PyObject *future) {
    PendingOp *op = begin_op(this, batcher_, future);
    op->kind = ResultKind::count;
    op->size = uint64_t(view.len);
    op->owns_view = true;
    PyObject *exporter = view.obj;
    // The record takes an export of its own from the underlying object instead of adopting `view`,
    // which stays with the caller.
    if (!exporter || PyObject_GetBuffer(exporter, &op->view, PyBUF_SIMPLE) != 0) {
        if (!exporter && !PyErr_Occurred())
            PyErr_SetString(PyExc_BufferError, "write() needs an object exporting a buffer");
        // Undoes begin_op(): the operation will never complete, so nothing else would count it
        // out.
        if (batcher_)
            batcher_->outstanding.fetch_sub(1);
        // There is no export to give back, so the view is emptied before release_op_resources()
        // looks at it.
        op->view = Py_buffer{};
        op->owns_view = false;
        release_op_resources(op);
        recycle_op(op);
        return nullptr;
    }
    op->owner = Py_NewRef(exporter);
    return op;
}

PyObject *IOBackendBase::build_result(PendingOp *op, int64_t n) {
    switch (op->kind) {
        case ResultKind::count:
            return PyLong_FromLongLong(n);
        case ResultKind::none:
            Py_RETURN_NONE;
        case ResultKind::data:
            break;
    }
    if (op->has_view)
        return PyLong_FromLongLong(n);
    if (op->result_bytes) {
        PyObject *b = op->result_bytes;
        // Cleared so that release_op_resources() does not drop the reference handed out here.
        op->result_bytes = nullptr;
        // A short read is copied into an object of its real length: 1000 bytes read of 4096 give a
        // 1000-byte result, and the large object is released.
        if (uint64_t(n) < op->size) {
            PyObject *shorter = PyBytes_FromStringAndSize(PyBytes_AS_STRING(b), n);
            Py_DECREF(b);
            return shorter;
        }
        return b;
    }
    // Pool and heap data are copied into the result, which is why the buffer can be released right
    // after this call.
    return PyBytes_FromStringAndSize(op->data(), n);
}

// Needs the interpreter lock, since it drops Python references. The pointers are cleared as they
// are released, so a repeated call finds nothing left to free.
void IOBackendBase::release_op_resources(PendingOp *op) {
    Py_CLEAR(op->future);
    Py_CLEAR(op->set_result);
    Py_CLEAR(op->result_bytes);
    if ((op->has_view || op->owns_view) && op->view.buf)
        PyBuffer_Release(&op->view);
    op->view = Py_buffer{};
    Py_CLEAR(op->owner);
    if (op->transfer_buffer)
        release_buffer(op->transfer_buffer);
    else if (op->heap_buffer)
        std::free(op->heap_buffer);
    op->transfer_buffer = nullptr;
    op->heap_buffer = nullptr;
}

void IOBackendBase::abandon_op(PendingOp *op) {
    // Python is gone: free native memory, leak the Python objects.
    if (op->transfer_buffer)
        release_buffer(op->transfer_buffer);
    else if (op->heap_buffer)
        std::free(op->heap_buffer);
    op->reset();
    recycle_op(op);
    release_without_python();
}

void IOBackendBase::complete_op(PendingOp *op, int64_t n) {
    // Reported before waiting for the interpreter lock, and therefore also when that lock can no
    // longer be had and the record is abandoned.
    op_finished();
    GilFromNative gil;
    if (!gil.ok()) {
        abandon_op(op);
        return;
    }
    PyObject *result = build_result(op, n);
    // The error is reported here, so none stays set while the cleanup and delivery below run.
    if (!result)
        PyErr_WriteUnraisable(op->future);
    // Moved out of the record, because release_op_resources() would otherwise drop the callable
    // before it is delivered.
    PyObject *set_result = op->set_result;
    op->set_result = nullptr;
    LoopBatcher *batcher = op->batcher;
    // The caller's buffer is let go before the result can reach the loop:
    // scheduling may let the loop thread run, and an awaiting coroutine
    // must find its buffer free (resizable) once it resumes.
    release_op_resources(op);
    recycle_op(op);
    if (batcher) {
        batcher->deliver(set_result, result);
    } else {
        Py_XDECREF(set_result);
        Py_XDECREF(result);
    }
    // Gives back the operation's reference on the backend, so no member may be used after it.
    release();
}

void IOBackendBase::fail_op(PendingOp *op, uint32_t err) {
    op_finished();
    GilFromNative gil;
    if (!gil.ok()) {
        abandon_op(op);
        return;
    }
    PyObject *exc = build_exception(errno_exception_class(err), int(err), "I/O operation failed");
    if (!exc)
        PyErr_WriteUnraisable(op->future);
    // Looked up while the record still holds the future; release_op_resources() clears it.
    PyObject *set_exception = PyObject_GetAttr(op->future, py_cache.name_set_exception);
    if (!set_exception)
        PyErr_Clear();
    LoopBatcher *batcher = op->batcher;
    release_op_resources(op);  // before delivery, as in complete_op
    recycle_op(op);
    if (batcher) {
        batcher->deliver(set_exception, exc);
    } else {
        Py_XDECREF(set_exception);
        Py_XDECREF(exc);
    }
    release();
}

// Completes on the calling thread, which must already hold the interpreter lock, and calls the
// future's method itself instead of queuing it. `raw` is a byte count or minus an errno: -2
// becomes error 2, and 0 is a successful result.
void IOBackendBase::complete_op_direct(PendingOp *op, int64_t raw) {
    op_finished();
    PyObject *callable;
    PyObject *value;
    if (raw < 0) {
        uint32_t err = uint32_t(-raw);
        value = build_exception(errno_exception_class(err), int(err), "I/O operation failed");
        if (!value)
            PyErr_WriteUnraisable(op->future);
        callable = PyObject_GetAttr(op->future, py_cache.name_set_exception);
        if (!callable)
            PyErr_Clear();
        Py_CLEAR(op->future);
        Py_CLEAR(op->set_result);
    } else {
        value = build_result(op, raw);
        if (!value)
            PyErr_WriteUnraisable(op->future);
        // The record's reference passes to the local, which is dropped after the call.
        callable = op->set_result;
        op->set_result = nullptr;
        Py_CLEAR(op->future);
    }
    LoopBatcher *batcher = op->batcher;
    release_op_resources(op);  // the buffer is free before the future resolves
    recycle_op(op);
    if (batcher) {
        // With no operation left in flight, no later completion would fill a batch that other
        // threads have begun, so it is handed over now.
        if (batcher->outstanding.fetch_sub(1) == 1 && batcher->has_open_batch())
            batcher->schedule();
    }
    // Only locals are used from here on: the record is recycled, and the call can run Python code
    // that starts new operations.
    if (callable && value)
        call_delivery(callable, value);
    Py_XDECREF(callable);
    Py_XDECREF(value);
    release();
}

// Takes a positive errno, unlike complete_op_direct(), and relies on the caller's interpreter lock
// in the same way.
void IOBackendBase::fail_op_direct(PendingOp *op, uint32_t err) {
    op_finished();
    if (op->batcher)
        op->batcher->outstanding.fetch_sub(1);
    PyObject *exc = build_exception(errno_exception_class(err), int(err), "I/O operation failed");
    if (!exc)
        PyErr_WriteUnraisable(op->future);
    PyObject *set_exception = PyObject_GetAttr(op->future, py_cache.name_set_exception);
    if (!set_exception)
        PyErr_Clear();
    // The buffers are let go before the exception reaches the future, as on the other completion
    // paths.
    release_op_resources(op);
    recycle_op(op);
    if (set_exception && exc)
        call_delivery(set_exception, exc);
    Py_XDECREF(set_exception);
    Py_XDECREF(exc);
    release();
}

}  // namespace corvane
