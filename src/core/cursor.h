// The file position and the cached size of one file, and the rules by which
// sequential operations reserve their byte range at call time: calls made
// one after another get consecutive, non-overlapping ranges in call order,
// whatever order the engine completes them in. A reservation is final: a
// transfer that later moves fewer bytes, or fails, leaves it in place.
//
// Reads through the cached size never look past it (the size taken at open,
// then moved only by this file's own writes and truncates, and by a seek to
// the end, which looks at the real file). No range ever passes the largest
// file offset: a write that would is refused and changes nothing.
//
// Threads: Python threads with the interpreter lock. `mutex_` is a leaf held
// only for the arithmetic, never across a system call.
#pragma once

#include <cstdint>
#include <mutex>

namespace corvane {

struct Range {
    int64_t offset;
    int64_t length;  // 0: nothing to transfer
};

enum class SeekResult { ok, bad_whence, negative, overflow };

class Cursor {
public:
    // Construction only.
    void init(int64_t size, bool append);

    bool append() const { return append_; }

    // read(n) / readinto: up to `n` bytes (all remaining when n < 0) from the
    // position, capped at the cached size; the position moves past them.
    Range reserve_read(int64_t n);
    // read_at: the length available at `offset` (n < 0: all of it); no change.
    int64_t length_at(int64_t offset, int64_t n);
    // write: where `length` bytes go: at `offset` when it is not negative,
    // else at the position (the cached end in append mode), which then moves
    // past them; the cached size grows to cover them. False when the range
    // would pass the largest file offset; nothing changes then.
    bool reserve_write(int64_t length, int64_t offset, int64_t &start);
    // seek: whence 0, 1 or 2 (2: from `end`, the larger of the cached size and
    // the file's size on disk, which also becomes the cached size; with
    // `end_is_exact` the size on disk is taken as it is, e.g. after another
    // writer truncated the file). Nothing changes on failure.
    SeekResult seek(int64_t offset, int whence, int64_t end, bool end_is_exact,
                    int64_t &position);
    int64_t tell();
    // After a successful truncate to `size`.
    void truncated(int64_t size);

private:
    std::mutex mutex_;
    int64_t position_ = 0;
    int64_t size_ = 0;
    bool append_ = false;
};

}  // namespace corvane
