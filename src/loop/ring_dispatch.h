// From ring results to work: the submission entry of a record's next call,
// and the routing of a result back to the Work its entry carries (its
// `on_ring_result`, or `on_ring_drop` once the loop is gone). Loop thread,
// interpreter lock held (see work.h for a closed loop).
#pragma once

#include "core/ring.h"
#include "loop/pending_op.h"

namespace corvane {

class LoopPort;

// The entry for the next call of `op`'s transfer (at most one kernel
// per-call limit), on descriptor `fd`.
PendingSubmission next_call(PendingOp *op, int fd);

// Routes one ring result to the work its entry carries.
inline void dispatch_ring_result(LoopPort *port, uint64_t record, int32_t res, bool found_inline) {
    reinterpret_cast<Work *>(record)->on_ring_result(port, res, found_inline);
}

// The loop is gone: the work lets go without resolving anything.
inline void drop_ring_result(uint64_t record, int32_t res) {
    reinterpret_cast<Work *>(record)->on_ring_drop(res);
}

// An entry's user data: the Work it belongs to.
inline uint64_t ring_record(Work *work) { return reinterpret_cast<uint64_t>(work); }

}  // namespace corvane
