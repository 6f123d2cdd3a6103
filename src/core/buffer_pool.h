// Transfer buffers of power-of-two capacity (at least 4096 bytes, aligned to
// 4096 so that O_DIRECT transfers can use them), lent first from a
// per-thread cache of up to 8 buffers (no lock), then from capped shared
// buckets keyed by capacity. The runtime owns the shared part.
//
// Threads: `mutex_` guards the buckets and counters; it is a leaf lock held
// only for map and list operations, with or without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace corvane {

struct PoolBuffer {
    char *data = nullptr;
    uint64_t capacity = 0;
};

uint64_t buffer_class(uint64_t n);

class BufferPool {
public:
    explicit BufferPool(uint64_t max_cached);

    // Throws std::bad_alloc when no memory can be had.
    PoolBuffer *acquire(uint64_t n);
    void release(PoolBuffer *buffer);
    void drain();
    void set_max_cached(uint64_t max_cached);

    static void free_buffer(PoolBuffer *buffer);

private:
    std::mutex mutex_;
    std::map<uint64_t, std::vector<PoolBuffer *>> buckets_;
    uint64_t cached_count_ = 0;
    uint64_t max_cached_ = 512;
};


}  // namespace corvane
