// The process generation and the descriptors our own machinery opened.
//
// Generations: a fork child starts a new generation. Objects made in an
// older one (a ring, a port, a binding made by the parent) see the change
// through `generation()` and leave what they hold of the parent alone: its
// threads do not exist in the child and its rings are not mapped there.
//
// Tracked descriptors (rings, eventfds) are closed by a fork child, which
// has no use for them.
//
// Threads: any thread. Locks: the tracked set's mutex is a leaf; the forking
// thread holds it across fork() (`lock_for_fork`), so the child's only
// thread can take it again (`start_child_generation` releases it).
#pragma once

#include <cstdint>

namespace corvane::process {

uint64_t generation() noexcept;

void track_fd(int fd);
void untrack_fd(int fd);

// Fork handlers' part, called by the runtime's handlers.
void lock_for_fork();
void unlock_in_parent();
// The child's only thread: a new generation; closes the tracked descriptors
// and releases the lock held across fork().
void start_child_generation();

}  // namespace corvane::process
