/*
 * Lends operation records from a per-thread free list, refilled by recycle_op on whichever thread
 * calls it, and picks the memory a record transfers through.
 */
#include "completion/pending_op.h"

#include <vector>

namespace corvane {

namespace {

struct OpFreeList {
    std::vector<PendingOp *> ops;
    ~OpFreeList() {
        for (PendingOp *op : ops)
            delete op;
    }
};

thread_local OpFreeList tl_free_ops;
constexpr size_t kFreeListMax = 64;

}  // namespace

char *PendingOp::data() const {
    // A flagged view with a null buf falls through to the next source.
    if ((has_view || owns_view) && view.buf)
        return static_cast<char *>(view.buf);
    if (result_bytes)
        return PyBytes_AS_STRING(result_bytes);
    if (transfer_buffer)
        return transfer_buffer->data;
    return heap_buffer;
}

void PendingOp::reset() { *this = PendingOp{}; }

PendingOp *take_op() {
    auto &ops = tl_free_ops.ops;
    if (ops.empty())
        return new PendingOp();
    PendingOp *op = ops.back();
    ops.pop_back();
    // Wiped on reuse, not on recycling: an idle record keeps its old pointers, and the reset
    // releases no reference.
    op->reset();
    return op;
}

void recycle_op(PendingOp *op) {
    auto &ops = tl_free_ops.ops;
    if (ops.size() < kFreeListMax)
        ops.push_back(op);
    else
        delete op;
}

}  // namespace corvane
