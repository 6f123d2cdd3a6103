#include "uring/ring_dispatch.h"

#include "backend/io_backend.h"

#include <algorithm>

namespace corvane {

PendingSubmission next_call(PendingOp *op, int fd) {
    bool sync = is_sync_opcode(op->opcode);
    op->chunk = sync ? 0 : uint32_t(std::min(op->size - op->done, kMaxTransferChunk));
    return PendingSubmission{reinterpret_cast<uint64_t>(op),
                             op->opcode,
                             fd,
                             reinterpret_cast<uint64_t>(op->data() + op->done),
                             op->chunk,
                             sync ? 0u : uint64_t(op->offset) + op->done};
}

void dispatch_ring_result(UringInstance *ring, PendingOp *op, int32_t res, Delivery how) {
    if (is_sync_opcode(op->opcode)) {
        finish(op, res, how);
        return;
    }
    if (res > 0) {
        op->done += uint64_t(res);
        // A call cut at the kernel's per-call limit: continue the transfer
        // (the same observable result as the thread engine).
        if (ring && uint32_t(res) == op->chunk && op->done < op->size) {
            ring->submit(next_call(op, op->backend->io_fd()));
            return;
        }
        finish(op, int64_t(op->done), how);
        return;
    }
    // End of file, or a failure after some bytes moved: report the bytes.
    finish(op, (res < 0 && op->done == 0) ? res : int64_t(op->done), how);
}

}  // namespace corvane
