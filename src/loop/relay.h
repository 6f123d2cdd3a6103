// Watches a port's descriptors for a loop that cannot watch them itself (it
// has no add_reader): when one is readable, the relay thread schedules the
// port's drain with the loop's call_soon_threadsafe, then waits until the
// drain has run before it looks again (the descriptors stay readable until
// then).
//
// Ownership: the port owns its relay. The relay holds the drain callable,
// which holds a reference on the port, so the port lives while the relay
// runs; `stop` ends that (the caller holds its own port reference).
//
// Threads: the relay thread takes the interpreter lock through the Python
// gate, only to schedule. `add_fd` and `drained` run on the loop thread;
// `stop` on a Python thread holding the interpreter lock (released while it
// joins). `mutex_` is a leaf.
#pragma once

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane {

class Relay {
public:
    // `schedule` (a bound call_soon_threadsafe) and `drain_call` are
    // borrowed: the relay takes its own references. Throws std::system_error.
    Relay(PyObject *schedule, PyObject *drain_call, int wake_fd);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    void add_fd(int fd);
    void drained();
    void stop();

private:
    void run();

    PyObject *schedule_;
    PyObject *drain_call_;
    int wake_fd_;
    std::atomic<int> extra_fd_{-1};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool drained_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane
