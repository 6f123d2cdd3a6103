// Finishing an operation: one outcome, one path, on the loop thread.
//
// The outcome is what the kernel reports: a byte count, or minus an errno.
// Whoever learns it first ends the operation's use of the descriptor
// (`end_work`); then `finish`, on the loop thread holding the interpreter
// lock, turns the outcome into the future's result or exception (built in
// one place), lets the record's buffers go before the result can reach the
// awaiting coroutine (it must find its buffer free, e.g. resizable, once it
// resumes), and resolves the future through the loop's port. A worker that
// finished a transfer hands it over with `post_completion`, which touches no
// Python object.
//
// A read's bytes normally land where they belong: the kernel fills the
// result object or the caller's buffer. Two cases still copy: a bytes result
// that came back shorter than asked (the limited API cannot shrink a bytes
// object in place, so its prefix moves to a new, shorter one) and a read
// through the aligned O_DIRECT buffer. Up to kLoopCopyLimit bytes are copied
// right there; a larger copy would hold the loop about a millisecond per
// MiB, so `finish` allocates the target (cheap: the memory is not touched)
// and hands the copy to a pool worker, whose posted completion finishes the
// operation. The operation stays counted meanwhile; it no longer uses the
// descriptor.
//
// When the loop is gone, `drop_op` lets the record go without resolving
// anything; once Python itself is gone, `abandon_op` frees native memory
// only. Every path recycles the record and releases its backend reference.
#pragma once

#include <cstdint>

#include "loop/pending_op.h"

namespace corvane {

// The most a completion (or a whole-file read) copies on the loop thread.
constexpr uint64_t kLoopCopyLimit = 256 * 1024;

// Any thread: the operation no longer uses its descriptor.
void end_work(PendingOp *op);

// Loop thread, interpreter lock held. `found_inline`: the completion was
// found during the caller's own submit (see LoopPort::resolve).
void finish(PendingOp *op, int64_t outcome, bool found_inline);

// Any thread, no interpreter lock: ends the work and queues the outcome on
// the operation's port, to be finished on the loop thread.
void post_completion(PendingOp *op, int64_t outcome);

// Interpreter lock held: the loop is gone; releases without resolving.
void drop_op(PendingOp *op);

// Python is gone: frees native memory, leaves the Python objects alone.
void abandon_op(PendingOp *op);

// Releases what the record's buffer alternative holds; interpreter lock held.
void release_op_buffers(PendingOp *op);

// Test hook: records a copy of `n` bytes made on the loop thread; `take`
// returns the largest since the last call and starts again from 0.
void note_loop_copy(uint64_t n);
uint64_t take_largest_loop_copy();

}  // namespace corvane
