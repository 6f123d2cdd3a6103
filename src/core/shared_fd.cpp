#include "core/shared_fd.h"

#include "py/python_gate.h"

#include <unistd.h>

#include <cerrno>

namespace corvane {

void SharedFd::adopt(int fd, bool owns) {
    fd_ = io_fd_ = fd;
    owns_ = owns;
    open_.store(true);
}

void SharedFd::end_op() {
    if (in_flight_.fetch_sub(1) == 1 && closing_.load())
        close_deferred();
    completions_.release();
}

bool SharedFd::close(std::chrono::milliseconds timeout, bool may_wait) {
    bool expected = true;
    if (!open_.compare_exchange_strong(expected, false))
        return false;
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + timeout;
    // Every completion releases the semaphore whether or not anybody waits,
    // so units left by earlier completions only make the loop re-check.
    while (may_wait && in_flight_.load() > 0) {
        auto now = clock::now();
        if (now >= deadline)
            break;
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (remaining.count() == 0)
            break;
        GilRelease release;
        (void)completions_.try_acquire_for(remaining);
    }
    if (owns_ && fd_ != -1) {
        fd_to_close_.store(io_fd_);
        fd_ = -1;
        closing_.store(true);
        if (in_flight_.load() == 0)
            close_deferred();
    }
    return true;
}

void SharedFd::close_deferred() {
    int f = fd_to_close_.exchange(-1);
    // EINTR is no failure: Linux has released the descriptor all the same.
    if (f >= 0 && ::close(f) != 0 && errno != EINTR)
        close_error_.store(errno);
}

}  // namespace corvane
