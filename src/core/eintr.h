// Blocking system calls made on the module's own threads (pool workers, the
// relay) retry when a signal interrupts them. No Python handler ever runs on
// these threads (the interpreter runs handlers on the main thread, after the
// C-level handler, on whatever thread it ran, has noted the signal), so an
// EINTR there means nothing to the program: Python's own calls retry the
// same way (PEP 475). A signal that lands on a worker blocked in a FIFO open
// or a slow read must not turn into a failed operation.
//
// Never used for close(2): Linux releases the descriptor even when close
// reports EINTR, and a retry could close a number reused meanwhile.
#pragma once

#include <fcntl.h>

#include <cerrno>

namespace corvane {

// `call()` until it returns something other than -1 with errno EINTR; for
// calls that report failure as -1 and errno.
template <typename Call>
auto retry_on_eintr(Call &&call) {
    for (;;) {
        auto r = call();
        if (!(r == -1 && errno == EINTR))
            return r;
    }
}

// open(2) made on one of the module's own threads (a worker opening for a
// file, a filesystem call), retried as above: -1 and errno on failure.
inline int open_retrying(const char *path, int flags, int mode = 0) {
    return retry_on_eintr([&] { return ::open(path, flags, mode); });
}

}  // namespace corvane
