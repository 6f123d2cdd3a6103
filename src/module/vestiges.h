// What the module's Python surface keeps for programs written against the
// cross-platform module it replaces, and that this engine has no use for.
// They stay exactly as such programs see them (names, keys, ranges, texts),
// and live here, at the binding edge, so that nothing below it carries them.
//
// | Vestige                                  | Kept as                                   |
// |------------------------------------------|-------------------------------------------|
// | configure keys buffer_size,              | validated and stored here (StoredOnly),   |
// |   handle_pool_max_per_key,               |   returned by get_config, read by nothing |
// |   handle_pool_max_total, iocp_batch_size,|   (completions reach the loop through its |
// |   adaptive_batch,                        |   port: no batch size to adapt; no handle |
// |   adaptive_target_latency_us             |   cache; transfers need no staging size)  |
// | set_handle_pool_limits,                  | converts its arguments, does nothing;     |
// |   get_handle_pool_limits,                |   the fixed pair (64, 2048); does nothing |
// |   drain_handle_pool                      |                                           |
// | set_worker_count                         | range check only: io_worker_count sizes   |
// |                                          |   the pool                                |
// | debug_batcher_outstanding ("batcher")    | the running loop's port's in-flight count |
// | "iocp", "windows" in get_backend_info's  | docstring text only                       |
// |   docstring; configure's docstring with  |                                           |
// |   its Windows and enable_debug_log lines |                                           |
// | description "... (Linux 5.1+)"           | the text as it was; the engine needs 5.6  |
// |                                          |   (IORING_OP_READ/WRITE/OPENAT), which the |
// |                                          |   probe checks                            |
//
// Threads: everything here runs on Python threads holding the interpreter
// lock, which also guards the StoredOnly record (no lock of its own; a fork
// child's only thread holds the interpreter lock).
#pragma once

#include <cstdint>

namespace corvane::vestiges {

// The configure keys nothing reads, with their defaults.
struct StoredOnly {
    uint64_t buffer_size = 65536;
    uint64_t handle_pool_max_per_key = 64;
    uint64_t handle_pool_max_total = 2048;
    uint32_t iocp_batch_size = 64;
    bool adaptive_batch = true;
    uint32_t adaptive_target_latency_us = 1000;
};

// Interpreter lock held.
StoredOnly &stored_only();

constexpr uint64_t kHandlePoolMaxPerKey = 64;
constexpr uint64_t kHandlePoolMaxTotal = 2048;

constexpr const char *kUringDescription = "io_uring - native async I/O (Linux 5.1+)";
constexpr const char *kThreadPoolDescription =
    "Thread pool - fallback mode (io_uring not available)";

constexpr const char *kConfigureDoc =
    "Configure corvane with a dictionary of options.\n\nOptions:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n\n"
    "Example:\n"
    "    >>> corvane.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n";

constexpr const char *kBackendInfoDoc =
    "Get current backend information.\n\nReturns:\n    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n\n"
    "Example:\n"
    "    >>> info = corvane.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, "
    "'description': '...'}\n";

}  // namespace corvane::vestiges
