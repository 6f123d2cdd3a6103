// The record of one in-flight file operation: the kind of Work (work.h) a
// transfer or a sync is. Created on the loop thread with the interpreter
// lock, handed to an engine (the loop's ring, or the pool through
// `hand_to_pool`, where `run_on_worker` makes the system calls), finished
// exactly once, then recycled on the finishing thread (a per-thread free
// list: records are made and let go of at the rate of transfers).
//
// Ownership: besides its future and port share (Work), the record owns what
// its buffer alternative holds (a result bytes object, or the caller's
// buffer export and its exporter), the shorter result a worker copies into
// (see completion.h), and, once launched, one reference on its file, which
// keeps the file and its descriptor valid however late the completion comes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <variant>

#include "core/buffer_pool.h"
#include "core/io_opcode.h"
#include "loop/work.h"

namespace corvane {

class LoopPort;

// What an operation's record needs of the open file it works on (the file
// backends implement it). The record holds one reference on it.
class OpFile {
public:
    // Any thread: the operation no longer uses the descriptor.
    virtual void op_ended() = 0;
    // The descriptor transfers go to.
    virtual int io_fd() const = 0;
    // Drops the record's reference: with the interpreter lock held, or once
    // Python is gone (the gate closed), without it.
    virtual void release() = 0;
    virtual void release_without_python() = 0;
    // Loop thread, interpreter lock held: the exception for a failed
    // operation (`opcode`), in the form the file reports in. New reference,
    // or null with an error set.
    virtual PyObject *io_error(int err, int opcode) const = 0;
    // Loop thread: a truncate to `size` has succeeded.
    virtual void truncated(int64_t size) = 0;

protected:
    ~OpFile() = default;
};

enum class ResultKind : uint8_t { data, count, none };

// Whose memory a transfer reads into or writes from.
struct NoBuffer {};
// read, read_at, pread: a new bytes object the kernel fills in place; it
// becomes the result (cut to the length transferred).
struct ResultBytes {
    PyObject *bytes;
};
// readinto/preadinto (a writable view) and write (a read-only export): the
// caller's own memory, exported by `owner` until the operation ends, so the
// data is never copied.
struct CallerBuffer {
    Py_buffer view;
    PyObject *owner;
};
using OpBuffer = std::variant<NoBuffer, ResultBytes, CallerBuffer>;

struct PendingOp final : Work {
    PendingOp() = default;
    PendingOp(PendingOp &&) = default;
    PendingOp &operator=(PendingOp &&) = default;
    ~PendingOp() = default;

    // The hooks (completion.cpp, ring_dispatch.cpp).
    int64_t run_on_worker() override;
    void on_ring_result(LoopPort *port, int32_t res, bool found_inline) override;
    void on_ring_drop(int32_t res) override;
    bool go_again(int64_t outcome) override;
    PyObject *build_result(int64_t outcome, bool &exception) override;
    void dispose() override;
    void abandon() override;

    OpFile *backend = nullptr;  // one reference once launched
    OpBuffer buffer;
    // O_DIRECT with memory, offset or length the device cannot take: the
    // kernel transfers through this aligned pool buffer instead, copied
    // around the transfer. A read may cover a wider, aligned range: the
    // caller's bytes start `bounce_skip` bytes into it, `bounce_want` long.
    PoolBuffer *bounce = nullptr;
    uint64_t bounce_skip = 0;
    uint64_t bounce_want = 0;
    // A large read result that still has to be copied (out of the aligned
    // buffer, or into a shorter bytes object) is copied by a pool worker,
    // not on the loop thread: `shorter` is the strong reference to the
    // object it is copied into, and `placed` says the caller's bytes are
    // where they belong, so that finishing copies nothing more.
    PyObject *shorter = nullptr;
    const char *copy_from = nullptr;
    char *copy_to = nullptr;
    uint64_t copy_length = 0;  // the caller's bytes, once the read is done
    bool placed = false;
    ResultKind kind = ResultKind::none;
    uint64_t size = 0;  // bytes to transfer

    // The length the caller asked for (the engine may move a wider range).
    uint64_t wanted() const { return bounce ? bounce_want : size; }

    // Engine bookkeeping for one transfer, possibly in several calls.
    int opcode = 0;
    int64_t offset = 0;  // file offset of byte 0 of the transfer
                         // (kAtFdOffset: the descriptor's own offset)
    uint64_t done = 0;   // bytes moved by earlier calls
    uint32_t chunk = 0;  // length of the call in progress

    // The memory the kernel reads into or writes from.
    char *data() const;
    // The caller's (or the result's) memory, whatever the kernel uses.
    char *target() const;
};

// Per-thread free list of at most 64 idle records. A taken record is in its
// default state; `recycle_op` takes a record whose future, share and file
// reference are already let go of.
PendingOp *take_op();
void recycle_op(PendingOp *op);

}  // namespace corvane
