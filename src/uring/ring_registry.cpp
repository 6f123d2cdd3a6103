#include "uring/ring_registry.h"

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

}  // namespace

std::shared_ptr<UringInstance> acquire_ring(PyObject *loop, uint32_t depth, bool sqpoll) {
    auto key = reinterpret_cast<uintptr_t>(loop);
    RingTable &reg = registry();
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
