#include "loop/port_registry.h"

#include "loop/runtime.h"
#include "py/errors.h"
#include "py/py_cache.h"


#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace corvane {

void PortRegistry::enter(LoopPort *port) {
    std::lock_guard guard(mutex_);
    live_[port->loop_key()] = port;
}

void PortRegistry::leave(LoopPort *port) {
    std::lock_guard guard(mutex_);
    auto it = live_.find(port->loop_key());
    if (it != live_.end() && it->second == port)
        live_.erase(it);
}

PortRef PortRegistry::get(PyObject *loop) {
    {
        std::lock_guard guard(mutex_);
        auto it = live_.find(loop);
        if (it != live_.end() && it->second->try_retain())
            return PortRef::adopt(it->second);
    }
    sweep_closed_loops();
    PortRef fresh = PortRef::adopt(new LoopPort(loop, this));
    std::lock_guard guard(mutex_);
    owned_.push_back(fresh);
    return fresh;
}

std::vector<PortRef> PortRegistry::live_refs() {
    std::vector<PortRef> refs;
    std::lock_guard guard(mutex_);
    for (auto &[loop, port] : live_)
        if (port->try_retain())
            refs.push_back(PortRef::adopt(port));
    return refs;
}

void PortRegistry::sweep_closed_loops() {
    std::vector<PortRef> closed;
    for (PortRef &port : live_refs()) {
        if (!port->serves_closed_loop())
            continue;
        // Nothing can await a closed loop's futures: what still waits for
        // it is let go of, which also releases the files it held.
        port->drop_pending();
        port->shutdown(false);
        closed.push_back(port);
    }
    if (closed.empty())
        return;
    std::vector<PortRef> dropped;
    {
        std::lock_guard guard(mutex_);
        for (auto it = owned_.begin(); it != owned_.end();) {
            bool is_closed = false;
            for (PortRef &c : closed)
                is_closed |= c.get() == it->get();
            if (is_closed) {
                dropped.push_back(std::move(*it));
                it = owned_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // `dropped` and `closed` release here, outside the mutex.
}

void PortRegistry::clear() {
    std::vector<PortRef> taken;
    {
        std::lock_guard guard(mutex_);
        taken.swap(owned_);
    }
}

void PortRegistry::shutdown_all() {
    for (PortRef &port : live_refs())
        port->shutdown(true);
}

LoopWork start_loop_work() {
    if (!Runtime::get().accepting())
        throw std::runtime_error(
            "corvane: the interpreter is shutting down; no new file operations are accepted");
    cached_or_throw(py_cache.get_running_loop, "asyncio.get_running_loop");
    nanobind::object loop = nanobind::steal(PyObject_CallNoArgs(py_cache.get_running_loop));
    if (!loop.is_valid())
        throw nanobind::python_error();
    nanobind::object future = nanobind::steal(call_method0(loop.ptr(), py_cache.name_create_future));
    if (!future.is_valid())
        throw nanobind::python_error();
    PortRef port;
    try {
        port = Runtime::get().ports().get(loop.ptr());
    } catch (const std::system_error &e) {
        // A system call of the port's set-up failed (its eventfd, with no
        // descriptor free): raised as Python raises a failed call, and
        // nothing is kept, so the next call starts afresh.
        int err = e.code().value() ? e.code().value() : EIO;
        raise_os_error(err);
    }
    return LoopWork{std::move(future), PortShare(std::move(port))};
}

}  // namespace corvane
