/*
 * Keeps idle operation records in per-thread lists for reuse without locking, and finds the memory
 * a transfer uses.
 */
#include "loop/pending_op.h"

#include <vector>

namespace corvane {

namespace {

struct OpFreeList {
    std::vector<PendingOp *> ops;
    // Runs at thread exit and frees the records still idle there.
    ~OpFreeList() {
        for (PendingOp *op : ops)
            delete op;
    }
};

thread_local OpFreeList tl_free_ops;
constexpr size_t kFreeListMax = 64;

struct TargetOf {
    char *operator()(const NoBuffer &) const { return nullptr; }
    char *operator()(const ResultBytes &b) const { return PyBytes_AsString(b.bytes); }
    char *operator()(const CallerBuffer &b) const { return static_cast<char *>(b.view.buf); }
};

}  // namespace

char *PendingOp::target() const { return std::visit(TargetOf{}, buffer); }

// A bounce buffer takes precedence, so the kernel never sees the caller's memory while one is set.
char *PendingOp::data() const { return bounce ? bounce->data : target(); }

PendingOp *take_op() {
    auto &ops = tl_free_ops.ops;
    if (ops.empty())
        return new PendingOp();
    PendingOp *op = ops.back();
    ops.pop_back();
    return op;
}

// The reset overwrites raw pointers such as `shorter` without dropping references, so any still
// held would leak.
void recycle_op(PendingOp *op) {
    *op = PendingOp{};  // the share and future are already empty: nothing to release
    auto &ops = tl_free_ops.ops;
    if (ops.size() < kFreeListMax)
        ops.push_back(op);
    else
        delete op;
}

}  // namespace corvane
