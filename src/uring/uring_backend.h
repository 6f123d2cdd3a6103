// IOUringBackend: reads, writes and syncs go through the io_uring ring of
// the loop the file is bound to; seek, tell and truncate run on the calling
// thread.
//
// The ring handle is taken at binding and kept until the file is closed
// with nothing in flight (or destroyed). Should the ring be stopped
// (cleanup) while the file stays open, the next operation moves to the
// loop's fresh ring instead of submitting to a ring nobody harvests.
#pragma once

#include "backend/io_backend.h"
#include "backend/open_mode.h"
#include "uring/uring_instance.h"

#include <string>

namespace corvane {

class IOUringBackend final : public IOBackendBase {
public:
    IOUringBackend(const std::string &path, const std::string &mode);
    IOUringBackend(int fd, const std::string &mode, bool owns_fd);
    explicit IOUringBackend(OpenedFd opened);
    ~IOUringBackend() override;

    PyObject *flush() override;

protected:
    int prepare_engine() override;
    void submit_io(PendingOp *op) override;
    void release_engine() override;
    void forget_engine() override;

private:
    RingRef ring_;
};

}  // namespace corvane
