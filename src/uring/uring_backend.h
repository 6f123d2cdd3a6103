// IOUringBackend: reads, writes and fsyncs go through the io_uring ring of
// the loop the file is bound to; seek, tell and truncate run on the calling
// thread.
//
// The ring handle is taken at binding and dropped by _close_impl. Should
// the ring be stopped (cleanup) while the file stays open, the next
// operation rebinds to the loop's fresh ring instead of submitting to a
// ring nobody harvests.
#pragma once

#include "backend/io_backend.h"
#include "backend/open_mode.h"
#include "uring/uring_instance.h"

#include <memory>
#include <string>

namespace corvane {

class IOUringBackend final : public IOBackendBase {
public:
    IOUringBackend(const std::string &path, const std::string &mode);
    IOUringBackend(int fd, const std::string &mode, bool owns_fd);
    explicit IOUringBackend(OpenedFd opened);
    ~IOUringBackend() override;

    PyObject *flush() override;

    static LastLoopCache &cache();
    UringInstance *ring() const { return ring_handle_.get(); }

protected:
    LastLoopCache &last_loop_cache() override { return cache(); }
    bool prepare_engine() override;
    void submit_io(PendingOp *op) override;
    void release_engine() override;

private:
    std::shared_ptr<UringInstance> ring_handle_;
};

// Opens `path` through the calling thread's 8-entry open ring, falling back
// to open(2); runs without the interpreter lock. Returns the descriptor or
// -1 with errno.
int open_through_ring(const std::string &path, int flags, int perm = kNewFileMode);

}  // namespace corvane
