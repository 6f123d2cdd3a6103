/*
 * Computes byte ranges from a position and a cached size, reading and updating both within one
 * locked step so that two callers cannot be given the same sequential bytes. Reads and writes at
 * an explicit offset leave the position alone.
 */
#include "core/cursor.h"

#include <algorithm>

namespace corvane {

namespace {

int64_t capped(int64_t available, int64_t n) {
    // Zero or less means the start lies at or past the end, as after a seek beyond it.
    if (available <= 0)
        return 0;
    return n < 0 ? available : std::min(n, available);
}

}  // namespace

void Cursor::init(int64_t size, bool append) {
    size_ = size;
    append_ = append;
    position_ = append ? size : 0;
}

Range Cursor::reserve_read(int64_t n) {
    std::lock_guard guard(mutex_);
    Range r{position_, capped(size_ - position_, n)};
    position_ += r.length;
    return r;
}

int64_t Cursor::length_at(int64_t offset, int64_t n) {
    std::lock_guard guard(mutex_);
    return capped(size_ - offset, n);
}

bool Cursor::reserve_write(int64_t length, int64_t offset, int64_t &start) {
    std::lock_guard guard(mutex_);
    // In append mode with size 100 and position 20, 10 bytes start at 100, and both position and
    // size become 110.
    int64_t s = offset >= 0 ? offset : (append_ ? size_ : position_);
    int64_t end;
    if (__builtin_add_overflow(s, length, &end))
        return false;
    start = s;
    if (offset < 0)
        position_ = end;
    if (end > size_)
        size_ = end;
    return true;
}

SeekResult Cursor::seek(int64_t offset, int whence, int64_t end, bool end_is_exact,
                        int64_t &position) {
    if (whence < 0 || whence > 2)
        return SeekResult::bad_whence;
    std::lock_guard guard(mutex_);
    int64_t size = size_;
    int64_t base = whence == 0 ? 0 : position_;
    if (whence == 2) {
        // The end is where the file really ends, or further when this file's
        // own writes still in flight reach past it: never inside data that
        // exists, so a seek to the end cannot overwrite another writer's.
        if (end >= 0)
            size = end_is_exact ? end : std::max(size_, end);
        // With cached size 100 and `end` 80, the base is 100, or 80 when exact; a negative `end`
        // keeps the cached 100.
        base = size;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target))
        return SeekResult::overflow;
    if (target < 0)
        return SeekResult::negative;
    size_ = size;
    position_ = target;
    position = target;
    return SeekResult::ok;
}

int64_t Cursor::tell() {
    std::lock_guard guard(mutex_);
    return position_;
}

void Cursor::truncated(int64_t size) {
    std::lock_guard guard(mutex_);
    size_ = size;
    // Growing the file leaves the position; shrinking pulls it back to the new end if it lay
    // beyond.
    if (size < position_)
        position_ = size;
}

}  // namespace corvane
