/*
 * Keeps a process-wide generation number and a set of descriptors to close in a fork child. An
 * owner untracks a descriptor before closing it, as Ring does; otherwise a child could close a
 * reused number.
 */
#include "core/process.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace corvane::process {

namespace {

// Starts at 1, leaving 0 for an object never stamped, which Ring's destructor tests for.
std::atomic<uint64_t> current_generation{1};

struct TrackedFds {
    std::mutex mutex;
    std::unordered_set<int> fds;
};
TrackedFds &tracked_fds() {
    static TrackedFds *t = new TrackedFds();  // never freed: used at exit
    return *t;
}

}  // namespace

uint64_t generation() noexcept { return current_generation.load(std::memory_order_relaxed); }

void track_fd(int fd) {
    TrackedFds &t = tracked_fds();
    std::lock_guard guard(t.mutex);
    t.fds.insert(fd);
}

void untrack_fd(int fd) {
    TrackedFds &t = tracked_fds();
    std::lock_guard guard(t.mutex);
    t.fds.erase(fd);
}

void lock_for_fork() { tracked_fds().mutex.lock(); }

void unlock_in_parent() { tracked_fds().mutex.unlock(); }

void start_child_generation() {
    current_generation.fetch_add(1);
    // No lock is taken here: this thread already holds the mutex from lock_for_fork.
    TrackedFds &t = tracked_fds();
    for (int fd : t.fds)
        ::close(fd);
    t.fds.clear();
    t.mutex.unlock();
}

}  // namespace corvane::process
