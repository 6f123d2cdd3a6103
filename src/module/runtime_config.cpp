/*
 * Turns a Python dict of options into two records, the engine's values and the keys kept for the
 * module API, and turns them back into a dict. configure works on copies: it converts the keys
 * that are present, checks the merged result, and only then stores both records and hands the new
 * cap to the runtime's buffer pool. A throw before the stores leaves the live records as they
 * were. reset_config stores and pushes in the same order, starting from default-built records.
 */
#include "module/runtime_config.h"

#include "core/buffer_pool.h"
#include "core/config.h"
#include "loop/runtime.h"
#include "module/vestiges.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace corvane::config {

namespace {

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
    // Floats are turned away first, so a float subclass that defines __index__ fails too. A bool
    // is an int subclass and passes: True becomes 1.
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        conversion_failed(key);
    PyObject *as_int = PyNumber_Index(value.ptr());
    if (!as_int) {
        PyErr_Clear();  // the value's own __index__ error is not passed on
        conversion_failed(key);
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(as_int);
    Py_DECREF(as_int);
    // On error the conversion returns the largest unsigned long long, which is also a legal input,
    // so only the error indicator tells them apart. Both -1 and 2**64 end here.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        conversion_failed(key);
    }
    // Needed for fields narrower than 64 bits: 4294967296 for a uint32_t field gets this far and
    // fails here instead of wrapping to 0 in the cast.
    if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        conversion_failed(key);
    return static_cast<T>(v);
}

// Compares identity with the two bool singletons, so 1, 0 and None fail instead of being judged by
// truth value.
bool to_bool(nb::handle value, const char *key) {
    if (value.ptr() == Py_True)
        return true;
    if (value.ptr() == Py_False)
        return false;
    conversion_failed(key);
}

// The record configure works on: what the engine reads, and the keys kept
// for the module API only.
struct Candidate {
    ConfigValues engine;
    vestiges::StoredOnly kept;
};

// Judges the merged record, so a new value is also checked against those kept from before. With
// handle_pool_max_total at its default 2048, setting only handle_pool_max_per_key to 4096 fails,
// while setting both to 4096 passes.
bool whole_record_valid(const Candidate &r) {
    const ConfigValues &c = r.engine;
    const vestiges::StoredOnly &k = r.kept;
    return c.io_worker_count <= 128 && c.buffer_pool_max != 0 && k.buffer_size != 0 &&
           c.close_timeout_ms >= 1 && c.close_timeout_ms <= 30000 &&
           k.handle_pool_max_per_key != 0 && k.handle_pool_max_total != 0 &&
           k.handle_pool_max_total >= k.handle_pool_max_per_key && k.iocp_batch_size >= 1 &&
           k.iocp_batch_size <= 256 && c.io_uring_queue_depth >= 1 &&
           c.io_uring_queue_depth <= 4096 && k.adaptive_target_latency_us >= 1 &&
           k.adaptive_target_latency_us <= 10000;
}

// Takes the cap from buffer_pool_max(), not from an argument, so callers store the record first.
void push_buffer_pool_cap() { Runtime::get().buffers().set_max_cached(buffer_pool_max()); }

}  // namespace

// Keys not looked up below are ignored without an error.
void configure(nb::dict options) {
    Candidate r{snapshot(), vestiges::stored_only()};
    ConfigValues &c = r.engine;
    vestiges::StoredOnly &k = r.kept;
    auto get = [&](const char *key) -> PyObject * {
        // Borrowed; a key's absence keeps the snapshot's value.
        PyObject *v = PyDict_GetItemString(options.ptr(), key);
        return v;
    };
    if (PyObject *v = get("handle_pool_max_per_key"))
        k.handle_pool_max_per_key = to_unsigned<uint64_t>(v, "handle_pool_max_per_key");
    if (PyObject *v = get("handle_pool_max_total"))
        k.handle_pool_max_total = to_unsigned<uint64_t>(v, "handle_pool_max_total");
    if (PyObject *v = get("io_worker_count")) {
        c.io_worker_count = to_unsigned<uint32_t>(v, "io_worker_count");
        // Checked at once to give a ValueError that names the key; keys without such a check get
        // the general message below.
        if (c.io_worker_count > 128)
            throw nb::value_error("io_worker_count must be 0-128");
    }
    if (PyObject *v = get("buffer_pool_max"))
        c.buffer_pool_max = to_unsigned<uint64_t>(v, "buffer_pool_max");
    if (PyObject *v = get("buffer_size"))
        k.buffer_size = to_unsigned<uint64_t>(v, "buffer_size");
    if (PyObject *v = get("close_timeout_ms"))
        c.close_timeout_ms = to_unsigned<uint32_t>(v, "close_timeout_ms");
    if (PyObject *v = get("io_uring_queue_depth"))
        c.io_uring_queue_depth = to_unsigned<uint32_t>(v, "io_uring_queue_depth");
    if (PyObject *v = get("iocp_batch_size")) {
        k.iocp_batch_size = to_unsigned<uint32_t>(v, "iocp_batch_size");
        if (k.iocp_batch_size == 0 || k.iocp_batch_size > 256)
            throw nb::value_error("iocp_batch_size must be 1-256");
    }
    if (PyObject *v = get("io_uring_sqpoll"))
        c.io_uring_sqpoll = to_bool(v, "io_uring_sqpoll");
    if (PyObject *v = get("adaptive_batch"))
        k.adaptive_batch = to_bool(v, "adaptive_batch");
    if (PyObject *v = get("adaptive_target_latency_us")) {
        k.adaptive_target_latency_us = to_unsigned<uint32_t>(v, "adaptive_target_latency_us");
        if (k.adaptive_target_latency_us == 0 || k.adaptive_target_latency_us > 10000)
            throw nb::value_error("adaptive_target_latency_us must be 1-10000");
    }
    // Catches what the conversions let through, such as a buffer_size of 0 or a close_timeout_ms
    // of 30001. nanobind turns std::invalid_argument into a ValueError.
    if (!whole_record_valid(r))
        throw std::invalid_argument("Invalid configuration");
    store(c);
    vestiges::stored_only() = k;
    push_buffer_pool_cap();
}

nb::dict get_config() {
    ConfigValues c = snapshot();
    const vestiges::StoredOnly &k = vestiges::stored_only();
    nb::dict d;
    d["handle_pool_max_per_key"] = k.handle_pool_max_per_key;
    d["handle_pool_max_total"] = k.handle_pool_max_total;
    d["io_worker_count"] = c.io_worker_count;
    d["buffer_pool_max"] = c.buffer_pool_max;
    d["buffer_size"] = k.buffer_size;
    d["close_timeout_ms"] = c.close_timeout_ms;
    d["iocp_batch_size"] = k.iocp_batch_size;
    d["io_uring_queue_depth"] = c.io_uring_queue_depth;
    d["io_uring_sqpoll"] = c.io_uring_sqpoll;
    d["adaptive_batch"] = k.adaptive_batch;
    d["adaptive_target_latency_us"] = k.adaptive_target_latency_us;
    return d;
}

void reset_config() {
    store(ConfigValues{});
    vestiges::stored_only() = vestiges::StoredOnly{};
    push_buffer_pool_cap();
}

// Range-checked only: the pool follows io_worker_count.
void set_worker_count(uint32_t count) {
    if (count > 128)
        throw std::runtime_error("worker count must be 0 (auto) or 1-128");
}

}  // namespace corvane::config

namespace corvane::vestiges {

StoredOnly &stored_only() {
    // Built with the member defaults on the first call. Returned by reference, so assigning to the
    // result in configure and reset_config replaces the record itself.
    static StoredOnly record;
    return record;
}

}  // namespace corvane::vestiges
