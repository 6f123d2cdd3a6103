// Finishing a file operation (the PendingOp kind of Work): one outcome, one
// path, on the loop thread.
//
// The outcome is what the kernel reports: a byte count, or minus an errno.
// Whoever learns it first ends the operation's use of the descriptor
// (`end_work`: the worker after its system calls, or the ring's result on
// the loop thread); then `finish` (work.h), on the loop thread holding the
// interpreter lock, turns the outcome into the future's result or exception
// (`build_result`, built in one place), lets the record's buffers go before
// the result can reach the awaiting coroutine (it must find its buffer free,
// e.g. resizable, once it resumes), and resolves the future through the
// loop's port.
//
// A read's bytes normally land where they belong: the kernel fills the
// result object or the caller's buffer. Two cases still copy: a bytes result
// that came back shorter than asked (the limited API cannot shrink a bytes
// object in place, so its prefix moves to a new, shorter one) and a read
// through the aligned O_DIRECT buffer. Up to kLoopCopyLimit bytes are copied
// right there; a larger copy would hold the loop about a millisecond per
// MiB, so `go_again` allocates the target (cheap: the memory is not touched)
// and hands the record to a pool worker, whose `run_on_worker` copies and
// whose outcome finishes the operation. The operation stays counted
// meanwhile; it no longer uses the descriptor.
//
// When the loop is gone, `drop` lets the record go without resolving
// anything; once Python itself is gone, `abandon` frees native memory only.
// Every path recycles the record and releases its file reference.
#pragma once

#include <cstdint>

#include "loop/pending_op.h"

namespace corvane {

// The most a completion (or a whole-file read) copies on the loop thread.
constexpr uint64_t kLoopCopyLimit = 256 * 1024;

// Any thread: the operation no longer uses its descriptor.
void end_work(PendingOp *op);

// Releases what the record's buffer alternative holds; interpreter lock held.
void release_op_buffers(PendingOp *op);

// Test hook: records a copy of `n` bytes made on the loop thread; `take`
// returns the largest since the last call and starts again from 0.
void note_loop_copy(uint64_t n);
uint64_t take_largest_loop_copy();

}  // namespace corvane
