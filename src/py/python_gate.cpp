/*
 * Counts the native threads inside the gate and keeps the open flag, so that close can wait until
 * those threads have left.
 */
#include "py/python_gate.h"

#include <atomic>
#include <thread>

namespace corvane {

namespace {
std::atomic<bool> open_{true};
std::atomic<long> users_{0};
thread_local bool tl_native = false;
}  // namespace

bool PythonGate::enter() noexcept {
    // Counted before the flag is read: in the other order, close could see zero users while this
    // thread still went in.
    users_.fetch_add(1);
    if (open_.load())
        return true;
    users_.fetch_sub(1);
    return false;
}

void PythonGate::leave() noexcept { users_.fetch_sub(1); }

bool PythonGate::is_open() noexcept { return open_.load(); }

void PythonGate::close() noexcept {
    if (!open_.exchange(false))
        return;
    // Threads inside may be waiting for the interpreter lock we hold.
    GilRelease release;
    while (users_.load() != 0)
        std::this_thread::yield();
}

void PythonGate::reset_after_fork() noexcept {
    users_.store(0);
    open_.store(true);
}

void mark_native_thread() noexcept { tl_native = true; }
bool on_native_thread() noexcept { return tl_native; }

}  // namespace corvane
