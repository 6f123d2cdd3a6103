#include "uring/ring_registry.h"

#include "completion/python_gate.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace corvane {

namespace {

using RingMap = std::unordered_map<uintptr_t, std::shared_ptr<UringInstance>>;

struct RingTable {
    std::mutex mutex;
    RingMap rings;
};

// Never destroyed: rings are stopped by cleanup or by the module's exit
// hook while Python still runs; anything created later is left to the OS.
RingTable &registry() {
    static RingTable *t = new RingTable();
    return *t;
}

RingTable &all_rings() {
    static RingTable *t = new RingTable();
    return *t;
}


bool loop_is_closed(PyObject *loop) {
    if (!loop)
        return true;
    PyObject *r = PyObject_CallMethod(loop, "is_closed", nullptr);
    if (!r)
        PyErr_Clear();
    bool closed = r == Py_True;
    Py_XDECREF(r);
    return closed;
}

// Rings of closed loops that no open file uses any more are stopped and
// dropped when another loop needs a ring, so that running loops one after
// another does not accumulate completion threads and descriptors.
// Interpreter lock held on entry and exit (released while joining); no
// table mutex held.
void sweep_closed_loop_rings() {
    RingTable &reg = registry();
    RingTable &all = all_rings();
    std::vector<std::pair<uintptr_t, std::shared_ptr<UringInstance>>> candidates;
    {
        std::lock_guard guard(reg.mutex);
        std::lock_guard all_guard(all.mutex);
        for (auto &[key, ring] : reg.rings) {
            auto in_all = all.rings.find(key);
            // Held by the two tables only: no bound file.
            if (ring && in_all != all.rings.end() && in_all->second == ring &&
                ring.use_count() == 2)
                candidates.emplace_back(key, ring);
        }
    }
    std::vector<std::shared_ptr<UringInstance>> stopped;
    for (auto &[key, ring] : candidates) {
        if (!loop_is_closed(ring->loop))
            continue;
        std::lock_guard guard(reg.mutex);
        std::lock_guard all_guard(all.mutex);
        auto it = reg.rings.find(key);
        auto in_all = all.rings.find(key);
        if (it == reg.rings.end() || it->second != ring || in_all == all.rings.end() ||
            in_all->second != ring || ring.use_count() != 3)
            continue;
        reg.rings.erase(it);
        all.rings.erase(in_all);
        stopped.push_back(ring);
    }
    candidates.clear();
    if (stopped.empty())
        return;
    {
        GilRelease release;
        for (auto &ring : stopped)
            ring->stop_ring();
    }
}

}  // namespace

std::shared_ptr<UringInstance> acquire_ring(PyObject *loop, uint32_t depth, bool sqpoll) {
    auto key = reinterpret_cast<uintptr_t>(loop);
    RingTable &reg = registry();
    {
        std::lock_guard guard(reg.mutex);
        auto it = reg.rings.find(key);
        if (it != reg.rings.end() && it->second && it->second->alive.load())
            return it->second;
    }
    sweep_closed_loop_rings();
    std::shared_ptr<UringInstance> stale, replaced;  // released after the mutexes
    std::lock_guard guard(reg.mutex);
    auto it = reg.rings.find(key);
    if (it != reg.rings.end()) {
        if (it->second && it->second->alive.load())
            return it->second;
        stale = std::move(it->second);
        reg.rings.erase(it);
    }
    auto ring = UringInstance::create(loop, depth, sqpoll);
    if (!ring)
        return nullptr;
    reg.rings[key] = ring;
    RingTable &all = all_rings();
    {
        std::lock_guard all_guard(all.mutex);
        replaced = std::move(all.rings[key]);
        all.rings[key] = ring;
    }
    return ring;
}

std::vector<std::shared_ptr<UringInstance>> take_all_rings() {
    std::vector<std::shared_ptr<UringInstance>> out;
    RingMap all_taken;
    {
        RingTable &reg = registry();
        std::lock_guard guard(reg.mutex);
        for (auto &[key, ring] : reg.rings)
            if (ring)
                out.push_back(ring);
        reg.rings.clear();
        RingTable &all = all_rings();
        std::lock_guard all_guard(all.mutex);
        all_taken.swap(all.rings);
    }
    // Rings only AllRings still held (replaced in the registry) need a stop too.
    for (auto &[key, ring] : all_taken) {
        bool listed = false;
        for (auto &r : out)
            listed |= (r == ring);
        if (ring && !listed && ring->alive.load())
            out.push_back(ring);
    }
    return out;
}

}  // namespace corvane
