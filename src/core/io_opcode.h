// The operations the engines carry out and the limits of one kernel call,
// shared by the ring (which turns them into submission entries) and the
// worker pool's transfers.
#pragma once

#include <cstdint>

namespace corvane {

// What an operation asks of the engine. The values are io_uring's opcodes
// where one exists; both engines use them.
enum IoOpcode : int {
    kOpFsync = 3,
    kOpOpenat = 18,
    kOpRead = 22,
    kOpWrite = 23,
    kOpDatasync = 1003,
    // The thread engine's flush: an fsync whose failure the module API words
    // as the flush's own ("fsync failed").
    kOpFlush = 1004,
    // ftruncate(2) to the record's `offset`, always on a pool worker.
    kOpFtruncate = 1005,
};

// Operations that move no bytes: their outcome is 0 or minus an errno.
inline bool is_sync_opcode(int opcode) {
    return opcode == kOpFsync || opcode == kOpDatasync || opcode == kOpFlush ||
           opcode == kOpFtruncate;
}

// Linux moves at most this many bytes in one read or write call; longer
// transfers are continued by the engines.
constexpr uint64_t kMaxTransferChunk = 0x7ffff000;
// A transfer's `offset` for "at the descriptor's offset, moving it" (write(2)
// rather than pwrite(2)); io_uring reads an offset of -1 the same way.
constexpr int64_t kAtFdOffset = -1;

}  // namespace corvane
