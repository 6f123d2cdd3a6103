// Opening a path through a small io_uring ring of the calling thread (one
// per thread, made on its first open): setting a ring up and down costs far
// more than the open itself, and the threads that open (pool workers, the
// threads constructing files) live long. Runs without the interpreter lock.
#pragma once

#include <string>

namespace corvane {

// Returns the descriptor, or -1 with errno set. A FIFO is opened with
// open(2), which waits for the other end as Python's open does (the ring
// would try without blocking and return at once); so is anything the ring
// cannot do. A signal can interrupt that wait: EINTR is left to the caller
// (a worker retries, a Python thread runs the signal handlers first).
int open_through_ring(const std::string &path, int flags, int perm);

}  // namespace corvane
