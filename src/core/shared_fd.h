// The descriptor of one open file, shared by the file and its operations in
// flight.
//
// The file reads as closed as soon as `close` runs (`fd()` is -1 for an owned
// descriptor and new operations are refused), but the descriptor itself
// stays open for the operations already handed to an engine, and the last of
// them closes it: a late read or write can never land in a file that reused
// the number.
//
// What close(2) reports (EBADF for a descriptor closed underneath, a
// network file system's late write error) is kept until `take_close_error`
// hands it out, once; the close itself is never retried.
//
// Threads: `begin_op`, `close` and `take_close_error` run on Python threads
// holding the interpreter lock (`close` releases it while it waits);
// `end_op` runs on whichever thread finishes an operation, before that
// thread takes the interpreter lock: it touches only atomics and one
// semaphore release (and, for the last operation of a closed file, the
// close itself, whose errno it stores in an atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <semaphore>

namespace corvane {

class SharedFd {
public:
    // Construction only.
    void adopt(int fd, bool owns);

    int fd() const { return fd_; }        // what fileno() reports
    int io_fd() const { return io_fd_; }  // valid while operations are in flight
    bool is_open() const { return open_.load(); }
    bool is_closed() const { return !open_.load() || fd_ == -1; }
    int64_t in_flight() const { return in_flight_.load(); }

    void begin_op() { in_flight_.fetch_add(1); }
    void end_op();

    // Closes once (false when already closed): waits up to `timeout` for the
    // operations in flight with the interpreter lock released (not at all
    // when `may_wait` is false), then closes an owned descriptor, or leaves
    // that to the last operation still in flight.
    bool close(std::chrono::milliseconds timeout, bool may_wait);

    // The errno of the descriptor's close(2), once; 0 when the close
    // succeeded, has not happened yet (operations still in flight) or its
    // error was already taken.
    int take_close_error() { return close_error_.exchange(0); }

    // Fork child: the parent's operations in flight never finish here, so
    // nothing may wait for them and the descriptor is the child's to close.
    void forget_in_flight() { in_flight_.store(0); }

private:
    void close_deferred();

    int fd_ = -1;
    int io_fd_ = -1;
    bool owns_ = true;
    std::atomic<bool> open_{false};
    std::atomic<int64_t> in_flight_{0};
    std::counting_semaphore<> completions_{0};
    std::atomic<bool> closing_{false};
    std::atomic<int> fd_to_close_{-1};
    std::atomic<int> close_error_{0};
};

}  // namespace corvane
