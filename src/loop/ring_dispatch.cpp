#include "loop/ring_dispatch.h"

#include "loop/completion.h"
#include "loop/loop_port.h"

#include <algorithm>

namespace corvane {

PendingSubmission next_call(PendingOp *op, int fd) {
    bool sync = is_sync_opcode(op->opcode);
    op->chunk = sync ? 0 : uint32_t(std::min(op->size - op->done, kMaxTransferChunk));
    return PendingSubmission{ring_record(op),
                             op->opcode,
                             fd,
                             reinterpret_cast<uint64_t>(op->data() + op->done),
                             op->chunk,
                             sync                           ? 0u
                             : op->offset == kAtFdOffset ? uint64_t(kAtFdOffset)
                                                         : uint64_t(op->offset) + op->done};
}

// A transfer cut short at the kernel's per-call limit continues on the
// port's ring; otherwise the record is finished.
void PendingOp::on_ring_result(LoopPort *port, int32_t res, bool found_inline) {
    PendingOp *op = this;
    int64_t outcome = res;
    if (!is_sync_opcode(op->opcode)) {
        if (res > 0) {
            op->done += uint64_t(res);
            // A call cut at the kernel's per-call limit: continue the
            // transfer (the same observable result as the thread engine).
            if (uint32_t(res) == op->chunk && op->done < op->size) {
                int err = 0;
                if (Ring *ring = port->ring(err)) {
                    ring->submit(next_call(op, op->backend->io_fd()));
                    return;
                }
            }
        }
        // End of file, or a failure after some bytes moved: report the bytes.
        if (res >= 0 || op->done > 0)
            outcome = int64_t(op->done);
    }
    end_work(op);
    finish(op, outcome, found_inline);
}

void PendingOp::on_ring_drop(int32_t) {
    end_work(this);
    drop(this);
}

}  // namespace corvane
