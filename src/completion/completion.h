// Finishing an operation: one outcome, one path.
//
// The outcome is what the kernel reports: a byte count, or minus an errno.
// finish() turns it into the future's result or exception (built in one
// place), lets the record's buffers go before the result can reach the loop
// (an awaiting coroutine must find its buffer free, e.g. resizable, once it
// resumes), and hands the resolution to the loop's batcher:
//
// - Delivery::direct: the caller is the loop's own thread and holds the
//   interpreter lock (a completion reaped during the submit); the future is
//   resolved at once.
// - Delivery::batched: any other thread, without the interpreter lock; the
//   in-flight bookkeeping is done first, then the interpreter lock is taken
//   through the Python gate and the resolution queued for the loop's next
//   batch. If the gate is shut (interpreter exit) the record is abandoned:
//   native memory freed, Python objects left alone.
//
// Either way the record is recycled and its backend reference released.
#pragma once

#include <cstdint>

#include "completion/pending_op.h"

namespace corvane {

enum class Delivery { direct, batched };

void finish(PendingOp *op, int64_t outcome, Delivery how);

// Ends a record whose future can never be resolved because Python is gone.
void abandon_op(PendingOp *op);

// Releases what the record's buffer alternative holds; interpreter lock held.
void release_op_buffers(PendingOp *op);

}  // namespace corvane
