/*
 * Gathers the results of one loop's operations and resolves them together in drain(). deliver()
 * counts an operation out, then resolves directly or goes through enqueue(), which reports whether
 * schedule() must now pass a drain object to the loop; otherwise a flusher deadline covers the
 * batch. The queue and its flags change under `mutex_`, and a batch is swapped out with
 * take_batch() before its Python references are touched, because releasing them can run Python
 * code.
 */
#include "completion/loop_batcher.h"

#include "completion/batch_flusher.h"
#include "completion/batcher_registry.h"
#include "module/runtime_config.h"
#include "python/py_cache.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

namespace corvane {

namespace {

// Gap samples and flusher deadlines both use this clock, which does not jump when the wall clock
// is set.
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
    if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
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
    // An instance of a heap type holds a reference on its type, so the type is read before the
    // object is freed and released last.
    PyTypeObject *tp = Py_TYPE(self);
    if (d->batcher)
        d->batcher->release();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

PyType_Slot drain_call_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(drain_call_call)},
    {Py_tp_dealloc, reinterpret_cast<void *>(drain_call_dealloc)},
    {0, nullptr},
};

PyType_Spec drain_call_spec = {"_corvane._DrainCall", sizeof(DrainCallObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               drain_call_slots};

}  // namespace

bool init_drain_call_type() {
    if (drain_call_type)
        return true;
    drain_call_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&drain_call_spec));
    return drain_call_type != nullptr;
}

LoopBatcher::LoopBatcher(PyObject *loop, BatcherRegistry *registry)
    : registry_(registry), loop_key_(loop) {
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
    // Registration comes last: the destructor does not run for a constructor that throws, so an
    // earlier entry would stay in the registry pointing at freed memory.
    registry_->enter(this);
}

LoopBatcher::~LoopBatcher() { registry_->leave(this); }

bool LoopBatcher::try_retain() noexcept {
    long n = refs_.load();
    // A plain increment could bring a count of zero back to one while the object is being
    // destroyed. A failed exchange reloads `n`, so the loop ends once the count reaches zero.
    while (n > 0)
        if (refs_.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

void LoopBatcher::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    release_all(take_batch());
    Py_CLEAR(call_soon_threadsafe_);
    delete this;
}

void LoopBatcher::abandon() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // The entries are bare pointers, so clearing the vector leaves the Python reference counts
    // alone.
    pending_.clear();
    call_soon_threadsafe_ = nullptr;
    delete this;
}

void LoopBatcher::kill() {
    PyObject *cst;
    {
        std::lock_guard guard(mutex_);
        // Set before the batch is taken, so that no later enqueue() can add to a queue nobody will
        // empty.
        dead_ = true;
        cst = call_soon_threadsafe_;
        call_soon_threadsafe_ = nullptr;
    }
    release_all(take_batch());
    Py_XDECREF(cst);
}

void LoopBatcher::deliver(PyObject *future, PyObject *value, bool exception, Delivery how) {
    // fetch_sub returns the old value: 3 means two operations remain, 1 means this was the last.
    bool last = outstanding.fetch_sub(1) == 1;
    if (!future || !value) {
        Py_XDECREF(future);
        Py_XDECREF(value);
        if (last && has_open_batch())
            schedule();
        return;
    }
    if (how == Delivery::direct) {
        resolve_future(future, value, exception);
        Py_DECREF(future);
        Py_DECREF(value);
        // Resolutions queued by other threads must not wait for a batch
        // that no longer fills.
        if (last && has_open_batch())
            schedule();
        return;
    }
    if (enqueue(Resolution{future, value, exception}, last))
        schedule();
}

bool LoopBatcher::enqueue(Resolution r, bool last) {
    int64_t now = monotonic_ns();
    bool full;
    bool arm = false;
    {
        std::unique_lock guard(mutex_);
        if (dead_) {
            // Interpreter exit: nobody will drain this batcher any more.
            guard.unlock();
            // The mutex is already unlocked here because dropping these references can run Python
            // code.
            Py_DECREF(r.future);
            Py_DECREF(r.value);
            return false;
        }
        // The first completion has no predecessor to measure from, so the history starts with an
        // assumed gap of 1000 microseconds.
        if (sample_count_ == 0) {
            gap_samples_[0] = 1000;
            sample_next_ = 1;
            sample_count_ = 1;
        } else {
            int64_t gap = (now - last_enqueue_ns_) / 1000;
            // `now` was read before the mutex was taken, so another thread may have stored a later
            // time; such a negative gap counts as 0. The cap of one second limits what an idle
            // pause contributes.
            uint64_t g = gap < 0 ? 0 : std::min<uint64_t>(uint64_t(gap), 1000000);
            gap_samples_[sample_next_] = g;
            // The samples form a ring: after slot 127 comes slot 0, and the oldest sample is
            // overwritten.
            sample_next_ = (sample_next_ + 1) % 128;
            if (sample_count_ < 128)
                ++sample_count_;
        }
        last_enqueue_ns_ = now;
        batch_open_ = true;
        pending_.push_back(r);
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
            arm = true;
        }
    }
    if (arm) {
        // The deadline owns a reference of its own, taken here and adopted by the handle. The
        // latency is in microseconds and the deadline in nanoseconds, so a target of 500 adds
        // 500000.
        retain();
        Runtime::get().flusher().arm(BatcherRef::adopt(this),
                                     now + int64_t(target_latency_us_) * 1000);
    }
    return full || last;
}

// Sets the threshold to the number of completions expected within the target latency, judged by
// the median gap. Gaps of 10, 20, 30 and 40 have a median of 25, so a target of 1000 gives a
// threshold of 40, or `max_batch_` if that is smaller.
void LoopBatcher::adapt() {
    if (!adaptive_)
        return;
    uint64_t n = sample_count_;
    if (n < 4)
        return;
    uint64_t copy[128];
    std::copy(gap_samples_, gap_samples_ + n, copy);
    // Nothing before the middle slot is larger than it afterwards, so for an even count the
    // largest of the lower half is the other middle value.
    std::nth_element(copy, copy + n / 2, copy + n);
    uint64_t m = copy[n / 2];
    if (n % 2 == 0)
        m = (*std::max_element(copy, copy + n / 2) + m) / 2;
    if (m == 0)
        m = 1;
    double batch = std::round(double(target_latency_us_) / double(m));
    // When gaps are much longer than the target the quotient rounds to 0; a threshold of 1 then
    // hands over each completion at once.
    uint64_t b = batch < 1 ? 1 : uint64_t(batch);
    current_batch_ = std::min(b, max_batch_);
}

void LoopBatcher::schedule() {
    {
        std::lock_guard guard(mutex_);
        if (pending_.empty() || scheduled_ || dead_)
            return;
        // Claimed under the mutex before Python is called, so that a concurrent caller returns
        // instead of queuing a second drain.
        scheduled_ = true;
    }
    PyObject *result = nullptr;
    if (drain_call_type && call_soon_threadsafe_) {
        auto *call = PyObject_New(DrainCallObject, drain_call_type);
        if (call) {
            // This reference belongs to the drain object, whose deallocation gives it back, also
            // when the call below fails.
            retain();
            call->batcher = this;
            result = call1(call_soon_threadsafe_, reinterpret_cast<PyObject *>(call));
            Py_DECREF(call);
        }
    } else {
        PyErr_SetString(PyExc_RuntimeError, "corvane: batcher has no loop to schedule on");
    }
    if (result) {
        Py_DECREF(result);
        return;
    }
    if (loop_is_closed_keeping_error()) {
        // The futures of a closed loop can never be resolved: drop what
        // waits (releasing, for example, files opened for it) instead of
        // reporting the same failure for every later completion.
        PyErr_Clear();
        release_all(take_batch());
        return;
    }
    // The loop is still open, so the batch stays queued, and clearing the flag lets a later
    // delivery or deadline try again.
    PyErr_Print();
    std::lock_guard guard(mutex_);
    scheduled_ = false;
}

bool LoopBatcher::serves_closed_loop() {
    if (!call_soon_threadsafe_)
        return true;
    // The stored callable is normally a bound method, which leads back to its loop. One without
    // `__self__` counts as serving an open loop.
    PyObject *loop = PyObject_GetAttrString(call_soon_threadsafe_, "__self__");
    if (!loop) {
        PyErr_Clear();
        return false;
    }
    bool closed = loop_is_closed(loop);
    Py_DECREF(loop);
    return closed;
}

bool LoopBatcher::loop_is_closed_keeping_error() {
    PyObject *type, *value, *tb;
    // Asking the loop runs Python code, which must not start with an error set, so the error is
    // put aside and restored afterwards.
    PyErr_Fetch(&type, &value, &tb);
    bool closed = call_soon_threadsafe_ && serves_closed_loop();
    PyErr_Restore(type, value, tb);
    return closed;
}

bool LoopBatcher::has_open_batch() {
    std::lock_guard guard(mutex_);
    return batch_open_ && !pending_.empty();
}

LoopBatcher::Resolutions LoopBatcher::take_batch() {
    Resolutions taken;
    std::lock_guard guard(mutex_);
    // The flags are reset in the same locked step as the swap, so a resolution queued right after
    // it starts a new batch that can be scheduled again. The references now belong to the caller.
    taken.swap(pending_);
    scheduled_ = false;
    batch_open_ = false;
    return taken;
}

void LoopBatcher::release_all(Resolutions resolutions) {
    for (Resolution &r : resolutions) {
        Py_DECREF(r.future);
        Py_DECREF(r.value);
    }
}

void LoopBatcher::drain() {
    // The queue is emptied before any future is resolved, so completions arriving meanwhile go
    // into the next batch.
    for (Resolution &r : take_batch()) {
        resolve_future(r.future, r.value, r.exception);
        Py_DECREF(r.future);
        Py_DECREF(r.value);
    }
}

bool LoopBatcher::flush_due() {
    std::lock_guard guard(mutex_);
    timer_armed_ = false;
    return !pending_.empty() && !scheduled_;
}

}  // namespace corvane
