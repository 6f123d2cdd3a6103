#include "loop/loop_port.h"

#include "core/config.h"
#include "core/ring.h"
#include "loop/completion.h"
#include "loop/pending_op.h"
#include "loop/port_registry.h"
#include "loop/relay.h"
#include "loop/ring_dispatch.h"
#include "loop/runtime.h"
#include "py/py_cache.h"
#include "py/python_gate.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace corvane {

namespace {

// The callable the loop runs: one small object holding a reference on its
// port, so a port is never freed while the loop can still call into it.
struct DrainCallObject {
    PyObject_HEAD
    LoopPort *port;
};

PyTypeObject *drain_call_type = nullptr;

PyObject *drain_call_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "drain takes no arguments");
        return nullptr;
    }
    reinterpret_cast<DrainCallObject *>(self)->port->drain();
    Py_RETURN_NONE;
}

void drain_call_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    reinterpret_cast<DrainCallObject *>(self)->port->release();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

PyType_Slot drain_call_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(drain_call_call)},
    {Py_tp_dealloc, reinterpret_cast<void *>(drain_call_dealloc)},
    {0, nullptr},
};

PyType_Spec drain_call_spec = {"_corvane._Drain", sizeof(DrainCallObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               drain_call_slots};

void wake(int fd) {
    uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;
}

void clear_wake(int fd) {
    uint64_t count;
    ssize_t r = ::read(fd, &count, sizeof count);
    (void)r;
}

}  // namespace

bool init_drain_call_type() {
    if (drain_call_type)
        return true;
    drain_call_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&drain_call_spec));
    return drain_call_type != nullptr;
}

LoopPort::LoopPort(PyObject *loop, PortRegistry *registry)
    : registry_(registry), loop_key_(loop), generation_(Runtime::generation()) {
    PyObject *name = py_cache.name_call_soon_threadsafe;
    call_soon_threadsafe_ = name ? PyObject_GetAttr(loop, name) : nullptr;
    if (!call_soon_threadsafe_) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    loop_ = Py_NewRef(loop);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int err = errno;
    try {
        if (wake_fd_ == -1)
            throw std::system_error(err, std::generic_category(), "eventfd");
        watch(wake_fd_);
    } catch (...) {
        // Nothing holds the port yet (a failed watch made no callable that
        // lives on), so it is taken apart here.
        if (wake_fd_ != -1)
            ::close(wake_fd_);
        Py_CLEAR(loop_);
        Py_CLEAR(call_soon_threadsafe_);
        throw;
    }
    Runtime::track_fd(wake_fd_);
    registry_->enter(this);
}

// Runs once nothing holds the port: the loop lists none of our descriptors
// any more (a registered reader holds a reference), and nothing of ours is
// in flight (every operation holds one too).
LoopPort::~LoopPort() {
    registry_->leave(this);
    if (relay_)
        relay_->stop();
    finish_posted(false);
    ring_.reset();
    finish_put_off(false);
    Runtime::untrack_fd(wake_fd_);
    ::close(wake_fd_);
    Py_CLEAR(call_soon_threadsafe_);
    Py_CLEAR(loop_);
}

bool LoopPort::try_retain() noexcept {
    long n = refs_.load();
    while (n > 0)
        if (refs_.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

void LoopPort::release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void LoopPort::abandon() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Python is gone (or this is a parent's port in a fork child): nothing
    // here may be touched beyond dropping the native memory we own.
    (void)relay_.release();
    (void)ring_.release();
    loop_ = nullptr;
    call_soon_threadsafe_ = nullptr;
    deferred_.clear();
    inbox_.clear();
}

PyObject *LoopPort::new_drain_call() {
    if (!drain_call_type) {
        PyErr_SetString(PyExc_RuntimeError, "corvane: drain type is missing");
        return nullptr;
    }
    auto *call = PyObject_New(DrainCallObject, drain_call_type);
    if (!call)
        return nullptr;
    retain();
    call->port = this;
    return reinterpret_cast<PyObject *>(call);
}

void LoopPort::watch(int fd) {
    if (!reader_watch_ && !relay_) {
        // First descriptor: decide how the loop learns about completions.
        PyObject *call = new_drain_call();
        if (!call)
            throw std::runtime_error("corvane: cannot make the drain callable");
        PyObject *r = PyObject_CallMethod(loop_, "add_reader", "iO", fd, call);
        if (r) {
            Py_DECREF(r);
            Py_DECREF(call);
            reader_watch_ = true;
            return;
        }
        // A loop that cannot watch descriptors: a thread watches for it.
        PyErr_Clear();
        try {
            relay_ = std::make_unique<Relay>(call_soon_threadsafe_, call, wake_fd_);
        } catch (...) {
            Py_DECREF(call);
            throw;
        }
        Py_DECREF(call);
        if (fd != wake_fd_)
            relay_->add_fd(fd);
        return;
    }
    if (relay_) {
        relay_->add_fd(fd);
        return;
    }
    PyObject *call = new_drain_call();
    if (!call)
        throw std::runtime_error("corvane: cannot make the drain callable");
    PyObject *r = PyObject_CallMethod(loop_, "add_reader", "iO", fd, call);
    Py_DECREF(call);
    if (!r)
        throw std::runtime_error("corvane: the loop refused to watch the ring");
    Py_DECREF(r);
}

Ring *LoopPort::ring(int &err) {
    if (ring_)
        return ring_.get();
    Ring *r = Ring::create(config::io_uring_queue_depth(), config::io_uring_sqpoll(), err);
    if (!r)
        return nullptr;
    ring_.reset(r);
    try {
        watch(r->fd());
    } catch (const std::exception &) {
        PyErr_Clear();
        ring_.reset();
        err = EINVAL;
        return nullptr;
    }
    return r;
}

void LoopPort::post(const Posted &p) {
    bool was_empty;
    {
        std::lock_guard guard(inbox_mutex_);
        was_empty = inbox_.empty();
        inbox_.push_back(p);
    }
    // One wake-up per batch: the drain takes everything queued until then.
    if (was_empty)
        wake(wake_fd_);
}

void LoopPort::submit_to_ring(const PendingSubmission &s, bool batchable) {
    if (batchable && ring_->in_flight() > 0) {
        ring_->submit(s, false);
        submissions_held_ = true;
        schedule_drain_soon();
        return;
    }
    ring_->submit(s);
    ring_->reap(32, [this](uint64_t record, int32_t res) {
        dispatch_ring_result(this, record, res, true);
    });
}

void LoopPort::resolve(PyObject *future, PyObject *value, bool exception, bool found_inline) {
    if (found_inline && ++found_inline_ % kYieldEvery == 0) {
        deferred_.push_back({future, value, exception});
        schedule_drain_soon();
        return;
    }
    resolve_future(future, value, exception);
    Py_DECREF(future);
    Py_DECREF(value);
}

void LoopPort::schedule_drain_soon() {
    if (drain_scheduled_)
        return;
    PyObject *call = new_drain_call();
    PyObject *r = call ? PyObject_CallMethod(loop_, "call_soon", "O", call) : nullptr;
    Py_XDECREF(call);
    if (r) {
        Py_DECREF(r);
        drain_scheduled_ = true;
        return;
    }
    // The loop refused: do now what was put off rather than never.
    PyErr_Clear();
    flush_held();
    finish_put_off(true);
}

void LoopPort::flush_held() {
    if (submissions_held_ && ring_) {
        submissions_held_ = false;
        ring_->flush();
    }
}

void LoopPort::finish_put_off(bool deliver) {
    std::vector<Resolution> taken;
    taken.swap(deferred_);
    for (Resolution &d : taken) {
        if (deliver)
            resolve_future(d.future, d.value, d.exception);
        Py_DECREF(d.future);
        Py_DECREF(d.value);
    }
}

void LoopPort::finish_posted(bool deliver) {
    std::vector<Posted> taken;
    {
        std::lock_guard guard(inbox_mutex_);
        taken.swap(inbox_);
    }
    for (const Posted &p : taken)
        p.complete(p.ctx, p.outcome, deliver);
}

void LoopPort::drain() {
    if (dead_)
        return;
    drain_scheduled_ = false;
    flush_held();
    finish_put_off(true);
    clear_wake(wake_fd_);
    finish_posted(true);
    if (ring_)
        ring_->reap(256, [this](uint64_t record, int32_t res) {
            dispatch_ring_result(this, record, res, false);
        });
    if (relay_)
        relay_->drained();
}

void LoopPort::wait_and_drain(int timeout_ms) {
    if (!ring_)
        return;
    flush_held();
    {
        GilRelease release;
        ring_->wait(timeout_ms);
    }
    // A closed loop's futures cannot be resolved (nor awaited): let go.
    if (serves_closed_loop())
        drop_pending();
    else
        drain();
}

bool LoopPort::serves_closed_loop() { return !loop_ || loop_is_closed(loop_); }

void LoopPort::drop_pending() {
    flush_held();
    finish_posted(false);
    if (ring_)
        ring_->reap(UINT32_MAX, [](uint64_t record, int32_t res) {
            drop_ring_result(record, res);
        });
    finish_put_off(false);
}

void LoopPort::shutdown(bool at_exit) {
    if (relay_)
        relay_->stop();  // may drop a reference; the caller holds its own
    if (!at_exit)
        return;
    dead_ = true;
    // Nothing will drain this loop again: what is still in the kernel is
    // cancelled and given a short time to come back, so that its records
    // (and the buffers and files they hold) are let go of before Python ends.
    if (ring_ && ring_->in_flight() > 0) {
        flush_held();
        ring_->cancel_all([](uint64_t record, int32_t res) { drop_ring_result(record, res); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (ring_->in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
            {
                GilRelease release;
                ring_->wait(50);
            }
            ring_->reap(UINT32_MAX, [](uint64_t record, int32_t res) { drop_ring_result(record, res); });
        }
    }
    drop_pending();
    Py_CLEAR(call_soon_threadsafe_);
    Py_CLEAR(loop_);
}

}  // namespace corvane
