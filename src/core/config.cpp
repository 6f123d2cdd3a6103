#include "core/config.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace corvane::config {

namespace {

// A plain mutex, not a reader-writer lock: readers copy one field, and a
// fork child must be able to release the lock the forking thread held
// (glibc's rwlock remembers its writer by thread id, which differs there).
struct RuntimeConfig {
    std::mutex lock;
    ConfigValues values;
};

RuntimeConfig &record() {
    static RuntimeConfig instance;
    return instance;
}

template <typename T>
T read_field(T ConfigValues::*field) {
    RuntimeConfig &r = record();
    std::lock_guard guard(r.lock);
    return r.values.*field;
}

}  // namespace

ConfigValues snapshot() {
    RuntimeConfig &r = record();
    std::lock_guard guard(r.lock);
    return r.values;
}

uint32_t io_worker_count() { return read_field(&ConfigValues::io_worker_count); }
uint64_t buffer_pool_max() { return read_field(&ConfigValues::buffer_pool_max); }
uint32_t close_timeout_ms() { return read_field(&ConfigValues::close_timeout_ms); }
uint32_t io_uring_queue_depth() { return read_field(&ConfigValues::io_uring_queue_depth); }
bool io_uring_sqpoll() { return read_field(&ConfigValues::io_uring_sqpoll); }

uint32_t worker_count_for(uint32_t configured, unsigned hardware_threads) {
    if (configured != 0)
        return configured;
    unsigned hw = hardware_threads == 0 ? 1 : hardware_threads;
    return std::min<uint32_t>(2 * hw, 16);
}

uint32_t effective_worker_count() {
    // Asked once: the C++ library reads /sys/devices/system/cpu/online (an
    // open, fstat, read and close) on every call, and every new file and
    // every open asks.
    static const unsigned hardware_threads = std::thread::hardware_concurrency();
    return worker_count_for(io_worker_count(), hardware_threads);
}

void store(const ConfigValues &values) {
    RuntimeConfig &r = record();
    std::lock_guard guard(r.lock);
    r.values = values;
}

void lock_for_fork() { record().lock.lock(); }
void unlock_after_fork() { record().lock.unlock(); }

}  // namespace corvane::config
