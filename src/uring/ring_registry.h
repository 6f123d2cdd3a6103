// Rings by event loop. The RingRegistry hands out the live ring of a loop
// (creating one when there is none); AllRings keeps every ring creation
// produced, keyed the same way.
//
// Locks: registry mutex before the AllRings mutex; ring creation happens
// under the registry mutex. Both are released before any ring is stopped.
//
// Rings of closed loops that no open file uses any more are stopped and
// dropped the next time another loop acquires a ring.
#pragma once

#include "uring/uring_instance.h"

#include <memory>
#include <vector>

namespace corvane {

// Interpreter lock held (the new ring takes a loop reference).
std::shared_ptr<UringInstance> acquire_ring(PyObject *loop, uint32_t depth, bool sqpoll);

// Empties both tables and returns the rings that were registered, for the
// caller to stop (cleanup, at-exit teardown).
std::vector<std::shared_ptr<UringInstance>> take_all_rings();

}  // namespace corvane
