// From ring results to records: the submission entry of a record's next
// call, and the routing of a result back to it.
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
    auto *work = reinterpret_cast<RingWork *>(record);
    work->done(work, port, res, found_inline);
}

inline void drop_ring_result(uint64_t record, int32_t res) {
    auto *work = reinterpret_cast<RingWork *>(record);
    work->drop(work, res);
}

}  // namespace corvane
