// From ring results to records: the submission entry of a record's next
// call, and the routing of a result back to it.
#pragma once

#include "completion/completion.h"
#include "uring/uring_instance.h"

namespace corvane {

// The entry for the next call of `op`'s transfer (at most one kernel
// per-call limit), on descriptor `fd`.
PendingSubmission next_call(PendingOp *op, int fd);

// Routes one ring result to its record: continues a transfer cut short at
// the kernel's per-call limit on `ring` (null: no continuation, e.g. while
// the ring is being stopped), otherwise finishes the record. `how` says who
// is calling: the loop thread holding the interpreter lock (direct), or any
// other thread (batched).
void dispatch_ring_result(UringInstance *ring, PendingOp *op, int32_t res, Delivery how);

}  // namespace corvane
