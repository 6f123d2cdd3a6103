#include "loop/relay.h"

#include "py/py_cache.h"
#include "py/python_gate.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>

namespace corvane {

Relay::Relay(PyObject *schedule, PyObject *drain_call, int wake_fd)
    : schedule_(Py_NewRef(schedule)), drain_call_(Py_NewRef(drain_call)), wake_fd_(wake_fd) {
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    // stop() ran (the port stops its relay before it can be freed); only
    // the references are left when Python is already gone.
    if (thread_.joinable())
        thread_.detach();
}

void Relay::add_fd(int fd) {
    extra_fd_.store(fd);
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);  // re-poll with the new set
    (void)r;
}

void Relay::drained() {
    {
        std::lock_guard guard(mutex_);
        drained_ = true;
    }
    cv_.notify_one();
}

void Relay::run() {
    mark_native_thread();
    pthread_setname_np(pthread_self(), "corvane-relay");
    for (;;) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {extra_fd_.load(), POLLIN, 0}};
        int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
        {
            std::lock_guard guard(mutex_);
            if (stopping_)
                return;
        }
        if (n <= 0)
            continue;
        {
            GilFromNative gil;
            if (!gil.ok())
                return;
            PyObject *r = call1(schedule_, drain_call_);
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();  // a closed loop: it will never drain; wait for stop
        }
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return drained_ || stopping_; });
        drained_ = false;
        if (stopping_)
            return;
    }
}

void Relay::stop() {
    {
        std::lock_guard guard(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    cv_.notify_one();
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd_, &one, sizeof one);
    (void)r;
    {
        GilRelease release;  // the relay may be waiting for the interpreter lock
        thread_.join();
    }
    Py_CLEAR(schedule_);
    Py_CLEAR(drain_call_);
}

}  // namespace corvane
