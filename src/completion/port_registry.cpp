/*
 * Finds or makes the port that serves an event loop, and shuts ports down when their loop has
 * closed or everything stops. Two collections share one mutex: `live_` maps a loop to a bare
 * pointer, while `owned_` holds references that keep the ports made by get alive. Ports are built
 * and shut down with the mutex free, on references gathered first.
 */
#include "completion/port_registry.h"

namespace corvane {

void PortRegistry::enter(LoopPort *port) {
    std::lock_guard guard(mutex_);
    live_[port->loop_key()] = port;
}

void PortRegistry::leave(LoopPort *port) {
    std::lock_guard guard(mutex_);
    auto it = live_.find(port->loop_key());
    // A newer port may have taken over this loop's entry through enter; that one must stay.
    if (it != live_.end() && it->second == port)
        live_.erase(it);
}

PortRef PortRegistry::get(PyObject *loop) {
    {
        std::lock_guard guard(mutex_);
        auto it = live_.find(loop);
        // The map's pointer holds no reference, so one must be won under the mutex; a refusal
        // leads to a new port below.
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
        // After the swap the references are released once the guard has ended, not under the
        // mutex.
        taken.swap(owned_);
    }
}

void PortRegistry::shutdown_all() {
    for (PortRef &port : live_refs())
        port->shutdown(true);
}

}  // namespace corvane
