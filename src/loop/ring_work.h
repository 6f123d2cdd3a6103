// What the loop's ring carries: every entry's user data points to a
// RingWork, whose two functions say what its result means. An operation
// record (PendingOp) is one; an open that goes through the ring is another.
//
// Both run on the loop thread holding the interpreter lock (`drop` also on
// whichever thread holds it once the loop is closed, when nothing else
// touches the ring). `done` may submit further entries to the port's ring.
#pragma once

#include <cstdint>

namespace corvane {

class LoopPort;

struct RingWork {
    // The kernel's result: finish the work (`found_inline`: reaped right
    // after the caller's own submit).
    void (*done)(RingWork *self, LoopPort *port, int32_t res, bool found_inline) = nullptr;
    // The loop is gone: let go of the work without resolving anything.
    void (*drop)(RingWork *self, int32_t res) = nullptr;
};

}  // namespace corvane
