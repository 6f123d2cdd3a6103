// Process-wide tuning values the engine reads when it creates its objects
// (a change reaches only objects created afterwards). The binding layer
// validates and stores them (module/runtime_config.cpp), together with the
// keys the module accepts but the engine has no use for (module/vestiges.h).
//
// Threads: readers take the record's lock for one field at a time from any
// thread; `store` takes it to store a whole validated record (the binding's
// configure/reset_config, Python threads holding the interpreter lock, which
// keeps two writers from interleaving). The lock is a leaf: nothing else is
// locked while it is held, and it is never held while Python code runs.
#pragma once

#include <cstdint>

namespace corvane {

struct ConfigValues {
    uint32_t io_worker_count = 0;
    uint64_t buffer_pool_max = 512;
    uint32_t close_timeout_ms = 4000;
    uint32_t io_uring_queue_depth = 256;
    bool io_uring_sqpoll = false;
};

namespace config {

ConfigValues snapshot();

uint32_t io_worker_count();
uint64_t buffer_pool_max();
uint32_t close_timeout_ms();
uint32_t io_uring_queue_depth();
bool io_uring_sqpoll();

// Worker count rule: io_worker_count when non-zero, else twice the hardware
// threads (1 when the system reports none), capped at 16.
uint32_t worker_count_for(uint32_t io_worker_count, unsigned hardware_threads);
uint32_t effective_worker_count();

// Stores a whole record, validated by the caller.
void store(const ConfigValues &values);

// Fork: the forking thread holds the record's lock across fork(), so that no
// other thread can hold it in the child.
void lock_for_fork();
void unlock_after_fork();

}  // namespace config
}  // namespace corvane
