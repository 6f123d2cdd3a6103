#include "module/runtime_config.h"

#include "completion/buffer_pool.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <mutex>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace nb = nanobind;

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

// A value of the wrong type or range for its field: RuntimeError, naming
// the key.
[[noreturn]] void conversion_failed(const char *key) {
    throw std::runtime_error(std::string("configure: cannot convert the value of '") + key +
                             "'");
}

// Converts an unsigned field: int (or subclass) or an object with __index__;
// anything else, negative or too large fails.
template <typename T>
T to_unsigned(nb::handle value, const char *key) {
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        conversion_failed(key);
    PyObject *as_int = PyNumber_Index(value.ptr());
    if (!as_int) {
        PyErr_Clear();  // the value's own __index__ error is not passed on
        conversion_failed(key);
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(as_int);
    Py_DECREF(as_int);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        conversion_failed(key);
    }
    if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        conversion_failed(key);
    return static_cast<T>(v);
}

bool to_bool(nb::handle value, const char *key) {
    if (value.ptr() == Py_True)
        return true;
    if (value.ptr() == Py_False)
        return false;
    conversion_failed(key);
}

bool whole_record_valid(const ConfigValues &c) {
    return c.io_worker_count <= 128 && c.buffer_pool_max != 0 && c.buffer_size != 0 &&
           c.close_timeout_ms >= 1 && c.close_timeout_ms <= 30000 &&
           c.handle_pool_max_per_key != 0 && c.handle_pool_max_total != 0 &&
           c.handle_pool_max_total >= c.handle_pool_max_per_key && c.iocp_batch_size >= 1 &&
           c.iocp_batch_size <= 256 && c.io_uring_queue_depth >= 1 &&
           c.io_uring_queue_depth <= 4096 && c.adaptive_target_latency_us >= 1 &&
           c.adaptive_target_latency_us <= 10000;
}

void push_buffer_pool_cap() { Runtime::get().buffers().set_max_cached(buffer_pool_max()); }

}  // namespace

ConfigValues snapshot() {
    RuntimeConfig &r = record();
    std::lock_guard guard(r.lock);
    return r.values;
}

uint32_t io_worker_count() { return read_field(&ConfigValues::io_worker_count); }
uint64_t buffer_pool_max() { return read_field(&ConfigValues::buffer_pool_max); }
uint64_t buffer_size() { return read_field(&ConfigValues::buffer_size); }
uint32_t close_timeout_ms() { return read_field(&ConfigValues::close_timeout_ms); }
uint32_t iocp_batch_size() { return read_field(&ConfigValues::iocp_batch_size); }
uint32_t io_uring_queue_depth() { return read_field(&ConfigValues::io_uring_queue_depth); }
bool io_uring_sqpoll() { return read_field(&ConfigValues::io_uring_sqpoll); }
bool adaptive_batch() { return read_field(&ConfigValues::adaptive_batch); }
uint32_t adaptive_target_latency_us() {
    return read_field(&ConfigValues::adaptive_target_latency_us);
}

uint32_t worker_count_for(uint32_t configured, unsigned hardware_threads) {
    if (configured != 0)
        return configured;
    unsigned hw = hardware_threads == 0 ? 1 : hardware_threads;
    return std::min<uint32_t>(2 * hw, 16);
}

uint32_t effective_worker_count() {
    return worker_count_for(io_worker_count(), std::thread::hardware_concurrency());
}

void configure(nb::dict options) {
    ConfigValues c = snapshot();
    auto get = [&](const char *key) -> PyObject * {
        // Borrowed; a key's absence keeps the snapshot's value.
        PyObject *v = PyDict_GetItemString(options.ptr(), key);
        return v;
    };
    if (PyObject *v = get("handle_pool_max_per_key"))
        c.handle_pool_max_per_key = to_unsigned<uint64_t>(v, "handle_pool_max_per_key");
    if (PyObject *v = get("handle_pool_max_total"))
        c.handle_pool_max_total = to_unsigned<uint64_t>(v, "handle_pool_max_total");
    if (PyObject *v = get("io_worker_count")) {
        c.io_worker_count = to_unsigned<uint32_t>(v, "io_worker_count");
        if (c.io_worker_count > 128)
            throw nb::value_error("io_worker_count must be 0-128");
    }
    if (PyObject *v = get("buffer_pool_max"))
        c.buffer_pool_max = to_unsigned<uint64_t>(v, "buffer_pool_max");
    if (PyObject *v = get("buffer_size"))
        c.buffer_size = to_unsigned<uint64_t>(v, "buffer_size");
    if (PyObject *v = get("close_timeout_ms"))
        c.close_timeout_ms = to_unsigned<uint32_t>(v, "close_timeout_ms");
    if (PyObject *v = get("io_uring_queue_depth"))
        c.io_uring_queue_depth = to_unsigned<uint32_t>(v, "io_uring_queue_depth");
    if (PyObject *v = get("iocp_batch_size")) {
        c.iocp_batch_size = to_unsigned<uint32_t>(v, "iocp_batch_size");
        if (c.iocp_batch_size == 0 || c.iocp_batch_size > 256)
            throw nb::value_error("iocp_batch_size must be 1-256");
    }
    if (PyObject *v = get("io_uring_sqpoll"))
        c.io_uring_sqpoll = to_bool(v, "io_uring_sqpoll");
    if (PyObject *v = get("adaptive_batch"))
        c.adaptive_batch = to_bool(v, "adaptive_batch");
    if (PyObject *v = get("adaptive_target_latency_us")) {
        c.adaptive_target_latency_us = to_unsigned<uint32_t>(v, "adaptive_target_latency_us");
        if (c.adaptive_target_latency_us == 0 || c.adaptive_target_latency_us > 10000)
            throw nb::value_error("adaptive_target_latency_us must be 1-10000");
    }
    if (!whole_record_valid(c))
        throw std::invalid_argument("Invalid configuration");
    {
        RuntimeConfig &r = record();
        std::lock_guard guard(r.lock);
        r.values = c;
    }
    push_buffer_pool_cap();
}

nb::dict get_config() {
    ConfigValues c = snapshot();
    nb::dict d;
    d["handle_pool_max_per_key"] = c.handle_pool_max_per_key;
    d["handle_pool_max_total"] = c.handle_pool_max_total;
    d["io_worker_count"] = c.io_worker_count;
    d["buffer_pool_max"] = c.buffer_pool_max;
    d["buffer_size"] = c.buffer_size;
    d["close_timeout_ms"] = c.close_timeout_ms;
    d["iocp_batch_size"] = c.iocp_batch_size;
    d["io_uring_queue_depth"] = c.io_uring_queue_depth;
    d["io_uring_sqpoll"] = c.io_uring_sqpoll;
    d["adaptive_batch"] = c.adaptive_batch;
    d["adaptive_target_latency_us"] = c.adaptive_target_latency_us;
    return d;
}

void reset_config() {
    {
        RuntimeConfig &r = record();
        std::lock_guard guard(r.lock);
        r.values = ConfigValues{};
    }
    push_buffer_pool_cap();
}

// Range-checked only: the pool follows io_worker_count.
void set_worker_count(uint32_t count) {
    if (count > 128)
        throw std::runtime_error("worker count must be 0 (auto) or 1-128");
}

void lock_for_fork() { record().lock.lock(); }
void unlock_after_fork() { record().lock.unlock(); }

}  // namespace corvane::config
