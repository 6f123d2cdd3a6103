// From ring results to records: the submission entry of a record's next
// call, and the routing of a result back to it.
#pragma once

#include "completion/pending_op.h"
#include "uring/ring.h"

namespace corvane {

class LoopPort;

// The entry for the next call of `op`'s transfer (at most one kernel
// per-call limit), on descriptor `fd`.
PendingSubmission next_call(PendingOp *op, int fd);

// Loop thread, interpreter lock held: routes one ring result to its record.
// A transfer cut short at the kernel's per-call limit continues on the
// port's ring; otherwise the record is finished.
void dispatch_ring_result(LoopPort *port, PendingOp *op, int32_t res, bool found_inline);

// The loop is gone: ends the record without resolving anything.
void drop_ring_result(PendingOp *op, int32_t res);

}  // namespace corvane
