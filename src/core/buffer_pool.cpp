/*
 * Hands out transfer buffers and takes them back, trying the calling thread's cache before the
 * locked shared buckets and, last, the allocator. A buffer released on another thread than the one
 * that acquired it can join that thread's cache. The shared limit does not count thread caches,
 * and drain does not empty them.
 */
#include "core/buffer_pool.h"

#include <bit>
#include <cstdlib>
#include <new>

namespace corvane {

namespace {

// Per-thread cache; its buffers are freed when the thread ends.
struct ThreadBufferCache {
    std::vector<PoolBuffer *> buffers;
    ~ThreadBufferCache() {
        for (PoolBuffer *b : buffers)
            BufferPool::free_buffer(b);
    }
};

thread_local ThreadBufferCache tl_cache;
constexpr size_t kThreadCacheMax = 8;

}  // namespace

uint64_t buffer_class(uint64_t n) {
    if (n <= 4096)
        return 4096;
    // 5000 becomes 8192; the result stays a multiple of 4096, matching the alignment that acquire
    // asks for.
    return std::bit_ceil(n);
}

BufferPool::BufferPool(uint64_t max_cached) : max_cached_(max_cached) {}

void BufferPool::free_buffer(PoolBuffer *buffer) {
    std::free(buffer->data);
    delete buffer;
}

PoolBuffer *BufferPool::acquire(uint64_t n) {
    auto &cache = tl_cache.buffers;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        // First fit, not best fit: a cached 65536-byte buffer can serve a 100-byte request.
        if ((*it)->capacity >= n) {
            PoolBuffer *b = *it;
            cache.erase(it);
            return b;
        }
    }
    std::lock_guard guard(mutex_);
    auto bucket = buckets_.lower_bound(n);
    // One bucket is tried: if the 8192 bucket exists but is empty, a request for 5000 allocates
    // even when larger buckets hold buffers.
    if (bucket != buckets_.end() && !bucket->second.empty()) {
        PoolBuffer *b = bucket->second.back();
        bucket->second.pop_back();
        --cached_count_;
        return b;
    }
    uint64_t cap = buffer_class(n);
    auto *b = new PoolBuffer;
    b->data = static_cast<char *>(std::aligned_alloc(4096, cap));
    if (!b->data) {
        delete b;
        throw std::bad_alloc();
    }
    b->capacity = cap;
    return b;
}

void BufferPool::release(PoolBuffer *buffer) {
    auto &cache = tl_cache.buffers;
    if (cache.size() < kThreadCacheMax) {
        cache.push_back(buffer);
        return;
    }
    std::lock_guard guard(mutex_);
    if (cached_count_ < max_cached_) {
        buckets_[buffer->capacity].push_back(buffer);
        ++cached_count_;
        return;
    }
    free_buffer(buffer);
}

void BufferPool::drain() {
    std::lock_guard guard(mutex_);
    for (auto &[cap, list] : buckets_)
        for (PoolBuffer *b : list)
            free_buffer(b);
    buckets_.clear();
    cached_count_ = 0;
}

void BufferPool::set_max_cached(uint64_t max_cached) {
    std::lock_guard guard(mutex_);
    // A lower limit frees nothing at once; it only affects later releases.
    max_cached_ = max_cached;
}
}  // namespace corvane
