#include "completion/loop_batcher.h"

#include "completion/batch_flusher.h"
#include "completion/py_cache.h"
#include "module/runtime_config.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <unordered_set>

namespace corvane {

namespace {

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The callable handed to call_soon_threadsafe: one small object per
// scheduled drain, holding a reference on its batcher, so that a batcher
// can never be freed while the loop still has a drain of it queued, and a
// drain dropped unrun by a closed loop still gives its reference back.
struct DrainCallObject {
    PyObject_HEAD
    LoopBatcher *batcher;
};

PyTypeObject *drain_call_type = nullptr;

PyObject *drain_call_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "drain takes no arguments");
        return nullptr;
    }
    auto *d = reinterpret_cast<DrainCallObject *>(self);
    if (d->batcher)
        d->batcher->drain();
    Py_RETURN_NONE;
}

void drain_call_dealloc(PyObject *self) {
    auto *d = reinterpret_cast<DrainCallObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    if (d->batcher)
        d->batcher->release();
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyType_Slot drain_call_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(drain_call_call)},
    {Py_tp_dealloc, reinterpret_cast<void *>(drain_call_dealloc)},
    {0, nullptr},
};

PyType_Spec drain_call_spec = {
    "_corvane._DrainCall", sizeof(DrainCallObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, drain_call_slots};

// Registry of batchers by loop identity. Leaf mutex.
struct BatcherRegistry {
    std::mutex mutex;
    std::vector<std::pair<PyObject *, BatcherRef>> entries;
};

BatcherRegistry &registry() {
    // Never destroyed: at exit without cleanup the batchers stay alive.
    static BatcherRegistry *r = new BatcherRegistry();
    return *r;
}

// Every live batcher, registered or not (a file bound before cleanup keeps
// its batcher), for the exit hook. Leaf mutex; a batcher enters in its
// constructor and leaves in its destructor.
struct LiveBatchers {
    std::mutex mutex;
    std::unordered_set<LoopBatcher *> set;
};

LiveBatchers &live_batchers() {
    static LiveBatchers *l = new LiveBatchers();
    return *l;
}

}  // namespace

bool init_drain_call_type() {
    if (drain_call_type)
        return true;
    drain_call_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&drain_call_spec));
    return drain_call_type != nullptr;
}

LoopBatcher::LoopBatcher(PyObject *loop) {
    max_batch_ = config::iocp_batch_size();
    current_batch_ = max_batch_;
    PyObject *name = py_cache.name_call_soon_threadsafe;
    call_soon_threadsafe_ = name ? PyObject_GetAttr(loop, name) : nullptr;
    if (!call_soon_threadsafe_) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    adaptive_ = config::adaptive_batch();
    target_latency_us_ = config::adaptive_target_latency_us();
    LiveBatchers &live = live_batchers();
    std::lock_guard guard(live.mutex);
    live.set.insert(this);
}

LoopBatcher::~LoopBatcher() {
    LiveBatchers &live = live_batchers();
    std::lock_guard guard(live.mutex);
    live.set.erase(this);
}

bool LoopBatcher::try_retain() noexcept {
    long n = refs_.load();
    while (n > 0)
        if (refs_.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

void LoopBatcher::kill() {
    PyObject *cst;
    {
        std::lock_guard guard(mutex_);
        dead_ = true;
        cst = call_soon_threadsafe_;
        call_soon_threadsafe_ = nullptr;
    }
    release_deliveries(take_batch());
    Py_XDECREF(cst);
}

void kill_all_batchers() {
    std::vector<LoopBatcher *> batchers;
    {
        LiveBatchers &live = live_batchers();
        std::lock_guard guard(live.mutex);
        for (LoopBatcher *b : live.set)
            if (b->try_retain())
                batchers.push_back(b);
    }
    for (LoopBatcher *b : batchers) {
        b->kill();
        b->release();
    }
}

void LoopBatcher::destroy_python() {
    release_deliveries(take_batch());
    Py_CLEAR(call_soon_threadsafe_);
}

void LoopBatcher::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        destroy_python();
        delete this;
    }
}

void LoopBatcher::abandon() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pending_.clear();
        call_soon_threadsafe_ = nullptr;
        delete this;
    }
}

bool LoopBatcher::enqueue(PyObject *callable, PyObject *argument, bool last) {
    if (!callable || !argument) {
        Py_XDECREF(callable);
        Py_XDECREF(argument);
        return last;
    }
    int64_t now = monotonic_ns();
    bool full;
    bool arm = false;
    {
        std::unique_lock guard(mutex_);
        if (dead_) {
            // Interpreter exit: nobody will drain this batcher any more.
            guard.unlock();
            Py_DECREF(callable);
            Py_DECREF(argument);
            return false;
        }
        if (sample_count_ == 0) {
            gap_samples_[0] = 1000;
            sample_next_ = 1;
            sample_count_ = 1;
        } else {
            int64_t gap = (now - last_enqueue_ns_) / 1000;
            uint64_t g = gap < 0 ? 0 : std::min<uint64_t>(uint64_t(gap), 1000000);
            gap_samples_[sample_next_] = g;
            sample_next_ = (sample_next_ + 1) % 128;
            if (sample_count_ < 128)
                ++sample_count_;
        }
        last_enqueue_ns_ = now;
        batch_open_ = true;
        pending_.emplace_back(callable, argument);
        if (++enqueues_since_adapt_ == 16) {
            enqueues_since_adapt_ = 0;
            adapt();
        }
        uint64_t threshold = adaptive_ ? current_batch_ : max_batch_;
        full = pending_.size() >= threshold;
        // A batch that is not handed over now must not wait longer than the
        // latency target: the flusher schedules it if nothing else does.
        if (!full && !last && !scheduled_ && !timer_armed_) {
            timer_armed_ = true;
            batch_open_ns_ = now;
            arm = true;
        }
    }
    if (arm) {
        retain();
        BatchFlusher::arm(BatcherRef::adopt(this), now + int64_t(target_latency_us_) * 1000);
    }
    return full || last;
}

void LoopBatcher::adapt() {
    if (!adaptive_)
        return;
    uint64_t n = sample_count_;
    if (n < 4)
        return;
    uint64_t copy[128];
    std::copy(gap_samples_, gap_samples_ + n, copy);
    uint64_t m;
    if (n % 2 == 1) {
        std::nth_element(copy, copy + n / 2, copy + n);
        m = copy[n / 2];
    } else {
        std::nth_element(copy, copy + n / 2, copy + n);
        uint64_t upper = copy[n / 2];
        uint64_t lower = *std::max_element(copy, copy + n / 2);
        m = (lower + upper) / 2;
    }
    if (m == 0)
        m = 1;
    double batch = std::round(double(target_latency_us_) / double(m));
    uint64_t b = batch < 1 ? 1 : uint64_t(batch);
    current_batch_ = std::min(b, max_batch_);
}

void LoopBatcher::schedule() {
    {
        std::lock_guard guard(mutex_);
        if (pending_.empty() || scheduled_ || dead_)
            return;
        scheduled_ = true;
    }
    PyObject *result = nullptr;
    if (drain_call_type && call_soon_threadsafe_) {
        auto *call = PyObject_New(DrainCallObject, drain_call_type);
        if (call) {
            retain();
            call->batcher = this;
            result = PyObject_CallOneArg(call_soon_threadsafe_, reinterpret_cast<PyObject *>(call));
            Py_DECREF(call);
        }
    } else {
        PyErr_SetString(PyExc_RuntimeError, "corvane: batcher has no loop to schedule on");
    }
    if (result) {
        Py_DECREF(result);
        return;
    }
    if (loop_is_closed()) {
        // The futures of a closed loop can never be resolved: drop what
        // waits (releasing, for example, files opened for it) instead of
        // reporting the same failure for every later completion.
        PyErr_Clear();
        release_deliveries(take_batch());
        return;
    }
    PyErr_Print();
    std::lock_guard guard(mutex_);
    scheduled_ = false;
}

bool LoopBatcher::serves_closed_loop() {
    if (!call_soon_threadsafe_)
        return true;
    PyObject *loop = PyObject_GetAttrString(call_soon_threadsafe_, "__self__");
    if (!loop) {
        PyErr_Clear();
        return false;
    }
    PyObject *r = PyObject_CallMethod(loop, "is_closed", nullptr);
    Py_DECREF(loop);
    if (!r)
        PyErr_Clear();
    bool closed = r == Py_True;
    Py_XDECREF(r);
    return closed;
}

bool LoopBatcher::loop_is_closed() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    bool closed = call_soon_threadsafe_ && serves_closed_loop();
    PyErr_Restore(type, value, tb);
    return closed;
}

bool LoopBatcher::has_open_batch() {
    std::lock_guard guard(mutex_);
    return batch_open_ && !pending_.empty();
}

LoopBatcher::Deliveries LoopBatcher::take_batch() {
    Deliveries taken;
    std::lock_guard guard(mutex_);
    taken.swap(pending_);
    scheduled_ = false;
    batch_open_ = false;
    return taken;
}

void LoopBatcher::release_deliveries(Deliveries deliveries) {
    for (auto &[c, a] : deliveries) {
        Py_XDECREF(c);
        Py_XDECREF(a);
    }
}

void LoopBatcher::drain() {
    Deliveries taken = take_batch();
    for (auto &[callable, argument] : taken) {
        call_delivery(callable, argument);
        Py_DECREF(callable);
        Py_DECREF(argument);
    }
}

void LoopBatcher::deliver(PyObject *callable, PyObject *argument) {
    bool last = outstanding.fetch_sub(1) == 1;
    if (enqueue(callable, argument, last))
        schedule();
}

bool LoopBatcher::flush_due() {
    std::lock_guard guard(mutex_);
    timer_armed_ = false;
    return !pending_.empty() && !scheduled_;
}

namespace {

// A process that runs event loops one after another must not keep every
// loop it ever served. When a new loop gets its batcher, the batchers of
// closed loops that nothing but the registry still uses are dropped (which
// also releases those loops). Interpreter lock held, registry mutex not.
void sweep_closed_loop_batchers() {
    BatcherRegistry &reg = registry();
    std::vector<std::pair<PyObject *, BatcherRef>> candidates;
    {
        std::lock_guard guard(reg.mutex);
        for (auto &[key, ref] : reg.entries)
            if (ref->use_count() == 1)
                candidates.emplace_back(key, ref);
    }
    std::vector<BatcherRef> dropped;
    for (auto &[key, ref] : candidates) {
        if (!ref->serves_closed_loop())
            continue;
        std::lock_guard guard(reg.mutex);
        for (auto it = reg.entries.begin(); it != reg.entries.end(); ++it) {
            // Still unused apart from the registry and this sweep.
            if (it->first == key && it->second.get() == ref.get() && ref->use_count() == 2) {
                dropped.push_back(std::move(it->second));
                reg.entries.erase(it);
                break;
            }
        }
    }
    // `dropped` and `candidates` release here, outside the registry mutex.
}

}  // namespace

BatcherRef get_loop_batcher(PyObject *loop) {
    BatcherRegistry &reg = registry();
    {
        std::lock_guard guard(reg.mutex);
        for (auto &[key, ref] : reg.entries)
            if (key == loop)
                return ref;
    }
    sweep_closed_loop_batchers();
    BatcherRef fresh = BatcherRef::adopt(new LoopBatcher(loop));
    {
        std::lock_guard guard(reg.mutex);
        for (auto &[key, ref] : reg.entries)
            if (key == loop)
                return ref;  // `fresh` is released after the mutex.
        reg.entries.emplace_back(loop, fresh);
    }
    return fresh;
}

void clear_loop_batchers() {
    std::vector<std::pair<PyObject *, BatcherRef>> taken;
    {
        BatcherRegistry &reg = registry();
        std::lock_guard guard(reg.mutex);
        taken.swap(reg.entries);
    }
    // Released here, outside the registry mutex, with the interpreter lock.
}

}  // namespace corvane
