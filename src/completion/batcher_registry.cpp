/*
 * Keeps a table for finding batchers and a list for owning them. The table holds bare pointers
 * that batchers add and remove through enter() and leave(), so get() must win a reference with
 * try_retain() before it uses one. References leaving the list move into locals declared outside
 * the locked scope, because a last release runs the destructor, whose leave() takes the same
 * mutex.
 */
#include "completion/batcher_registry.h"

namespace corvane {

void BatcherRegistry::enter(LoopBatcher *batcher) {
    std::lock_guard guard(mutex_);
    live_[batcher->loop_key()] = batcher;
}

void BatcherRegistry::leave(LoopBatcher *batcher) {
    std::lock_guard guard(mutex_);
    auto it = live_.find(batcher->loop_key());
    // A newer batcher may have taken over this key while this one was being destroyed, and its
    // entry must stay.
    if (it != live_.end() && it->second == batcher)
        live_.erase(it);
}

BatcherRef BatcherRegistry::get(PyObject *loop) {
    {
        std::lock_guard guard(mutex_);
        auto it = live_.find(loop);
        if (it != live_.end() && it->second->try_retain())
            return BatcherRef::adopt(it->second);
    }
    sweep_closed_loops();
    BatcherRef fresh = BatcherRef::adopt(new LoopBatcher(loop, this));
    BatcherRef found;  // released after the mutex
    {
        std::lock_guard guard(mutex_);
        auto it = live_.find(loop);
        // The constructor has already entered `fresh`, so this normally finds `fresh` itself.
        // Another entry that can be retained was made by a second thread meanwhile, and it is used
        // instead.
        if (it != live_.end() && it->second != fresh.get() && it->second->try_retain()) {
            found = BatcherRef::adopt(it->second);
        } else {
            live_[loop] = fresh.get();
            owned_.push_back(fresh);
        }
    }
    return found ? found : fresh;
}

void BatcherRegistry::sweep_closed_loops() {
    std::vector<BatcherRef> candidates;
    {
        std::lock_guard guard(mutex_);
        for (BatcherRef &ref : owned_)
            if (!ref->in_use())
                candidates.push_back(ref);
    }
    std::vector<BatcherRef> dropped;
    for (BatcherRef &ref : candidates) {
        // This asks Python, so it runs unlocked, and `owned_` has to be searched again afterwards
        // because it may have changed.
        if (!ref->serves_closed_loop())
            continue;
        std::lock_guard guard(mutex_);
        for (auto it = owned_.begin(); it != owned_.end(); ++it) {
            if (it->get() == ref.get()) {
                dropped.push_back(std::move(*it));
                owned_.erase(it);
                break;
            }
        }
    }
    // `dropped` and `candidates` release here, outside the mutex.
}

void BatcherRegistry::clear() {
    std::vector<BatcherRef> taken;
    {
        std::lock_guard guard(mutex_);
        taken.swap(owned_);
    }
}

void BatcherRegistry::kill_all() {
    std::vector<BatcherRef> batchers;
    {
        std::lock_guard guard(mutex_);
        for (auto &[loop, batcher] : live_)
            if (batcher->try_retain())
                batchers.push_back(BatcherRef::adopt(batcher));
    }
    for (BatcherRef &b : batchers)
        b->kill();
}

}  // namespace corvane
