// The record of one in-flight operation. Created on the loop thread with the
// interpreter lock, handed to an engine, completed exactly once by one of the
// backend's completion operations, then recycled on the completing thread.
//
// Ownership: the record holds strong references to its future, set_result,
// owner and result bytes, and one reference on its backend (released last
// by the completion), which keeps the backend, its batcher and its
// descriptor valid however late the completion comes.
#pragma once

#include <Python.h>

#include <cstdint>

#include "completion/buffer_pool.h"

namespace corvane {

class IOBackendBase;
class LoopBatcher;

enum class ResultKind : uint8_t { data = 0, count = 1, none = 2 };

// Linux moves at most this many bytes in one read or write call; longer
// transfers are continued by the engines.
constexpr uint64_t kMaxTransferChunk = 0x7ffff000;

struct PendingOp {
    IOBackendBase *backend = nullptr;
    LoopBatcher *batcher = nullptr;
    PyObject *future = nullptr;
    PyObject *set_result = nullptr;
    PoolBuffer *transfer_buffer = nullptr;
    char *heap_buffer = nullptr;
    uint64_t size = 0;
    ResultKind kind = ResultKind::data;
    PyObject *owner = nullptr;
    Py_buffer view{};
    bool has_view = false;
    bool owns_view = false;
    PyObject *result_bytes = nullptr;

    // Engine bookkeeping for one transfer, possibly in several calls.
    int opcode = 0;
    int64_t offset = 0;    // file offset of byte 0 of the transfer
    uint64_t done = 0;     // bytes moved by earlier calls
    uint32_t chunk = 0;    // length of the call in progress

    char *data() const;
    void reset();
};

// Per-thread free list of at most 64 idle records.
PendingOp *take_op();
void recycle_op(PendingOp *op);

}  // namespace corvane
