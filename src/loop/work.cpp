#include "loop/work.h"

#include "core/config.h"
#include "core/thread_pool.h"
#include "loop/runtime.h"
#include "py/errors.h"
#include "py/py_cache.h"

namespace corvane {

namespace {

// Loop thread, interpreter lock held: what a worker posted.
void complete_posted(void *ctx, int64_t outcome, bool deliver) {
    auto *work = static_cast<Work *>(ctx);
    if (deliver)
        finish(work, outcome, false);
    else
        drop(work);
}

// Pool worker, no interpreter lock.
void run_work(void *ctx) {
    auto *work = static_cast<Work *>(ctx);
    int64_t outcome = work->run_on_worker();
    work->share->post(Posted{complete_posted, work, outcome});
}

// Process exit with the Python gate closed: the work never ran.
void discard_work(void *ctx) { abandon(static_cast<Work *>(ctx)); }

}  // namespace

void Work::on_ring_result(LoopPort *, int32_t res, bool found_inline) {
    finish(this, res, found_inline);
}

void Work::on_ring_drop(int32_t) { drop(this); }

void finish(Work *work, int64_t outcome, bool found_inline) {
    if (work->go_again(outcome))
        return;
    bool exception = false;
    PyObject *value = work->build_result(outcome, exception);
    if (!value) {
        // Building the result failed: that failure resolves the future.
        value = take_raised_exception();
        exception = true;
    }
    PyObject *future = std::exchange(work->future, nullptr);
    PortShare share = std::move(work->share);
    work->dispose();
    if (value)
        share->resolve(future, value, exception, found_inline);
    else
        Py_DECREF(future);
    // `share` goes here: the count and the port reference, after the result.
}

void drop(Work *work) {
    Py_CLEAR(work->future);
    PortShare share = std::move(work->share);
    work->dispose();
}

void abandon(Work *work) {
    work->future = nullptr;  // leaked: Python is gone
    work->share.abandon();
    work->abandon();
}

void hand_to_pool(Work *work, uint32_t workers) {
    GlobalThreadPool &pool = Runtime::get().pool();
    pool.ensure_started(workers ? workers : config::effective_worker_count());
    pool.submit(PoolTask{run_work, discard_work, work});
}

}  // namespace corvane
