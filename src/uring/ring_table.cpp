/*
 * Maps each event loop to one shared ring, creating it on demand and replacing it once it is no
 * longer alive. A lookup that finds no live ring first sweeps out idle rings of closed loops, then
 * looks again before creating one. Handles are reference counted, so a ring taken out of the table
 * lives on while a file still holds it.
 */
#include "uring/ring_table.h"

#include "python/py_cache.h"
#include "python/python_gate.h"

#include <system_error>

namespace corvane {

RingRef RingTable::acquire(PyObject *loop, uint32_t depth, bool sqpoll, int &err) {
    {
        std::lock_guard guard(mutex_);
        auto it = rings_.find(loop);
        if (it != rings_.end() && it->second->alive()) {
            // Counted under `mutex_`, so a sweep that rechecks `idle()` under the same mutex
            // cannot drop a ring just handed out.
            it->second->attach_file();
            return it->second;
        }
    }
    sweep_closed_loops();
    RingRef stale;  // released after the mutex
    // The sweep locks `mutex_` itself and may release the interpreter lock, so another thread can
    // have added a ring for this loop; hence the second lookup.
    std::lock_guard guard(mutex_);
    auto it = rings_.find(loop);
    if (it != rings_.end()) {
        if (it->second->alive()) {
            it->second->attach_file();
            return it->second;
        }
        stale = std::move(it->second);
        rings_.erase(it);
    }
    // `adopt` takes over the reference `create` starts with; storing the handle in the table below
    // adds a second.
    RingRef ring = RingRef::adopt(UringInstance::create(loop, depth, sqpoll, err));
    if (!ring)
        return ring;
    try {
        ring->start_thread();
    } catch (const std::system_error &e) {
        err = e.code().value();
        ring->stop_ring();
        return RingRef();
    }
    ring->attach_file();
    rings_[loop] = ring;
    return ring;
}

void RingTable::sweep_closed_loops() {
    std::vector<RingRef> candidates;
    {
        std::lock_guard guard(mutex_);
        for (auto &[loop, ring] : rings_)
            if (ring->idle())
                candidates.push_back(ring);
    }
    std::vector<RingRef> stopped;
    // The closed check runs without `mutex_`, so the table may change after the snapshot; each
    // candidate is looked up again before it is erased.
    for (RingRef &ring : candidates) {
        if (!loop_is_closed(ring->loop()))
            continue;
        std::lock_guard guard(mutex_);
        auto it = rings_.find(ring->loop());
        // Still the same ring, and still unused.
        if (it == rings_.end() || !(it->second == ring) || !ring->idle())
            continue;
        rings_.erase(it);
        stopped.push_back(ring);
    }
    if (stopped.empty())
        return;
    // `stop_ring` joins the completion thread, which may need the interpreter lock to deliver
    // results, and takes that lock itself to drop the loop reference.
    GilRelease release;
    for (RingRef &ring : stopped)
        ring->stop_ring();
}

std::vector<RingRef> RingTable::take_all() {
    std::vector<RingRef> out;
    std::lock_guard guard(mutex_);
    // Moving leaves empty handles in the map, which nobody sees because `clear` runs under the
    // same lock.
    for (auto &[loop, ring] : rings_)
        out.push_back(std::move(ring));
    rings_.clear();
    return out;
}

}  // namespace corvane
