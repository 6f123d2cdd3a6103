// IOUringBackend: reads, writes, syncs and flush go through the io_uring ring
// of the loop the file is bound to (its port's ring); truncate runs on a pool
// worker (the liburing this builds with has no ftruncate entry); seek and
// tell are bookkeeping on the calling thread.
#pragma once

#include "core/open_mode.h"
#include "file/io_backend.h"

#include <string>

namespace corvane {

class IOUringBackend final : public IOBackendBase {
public:
    IOUringBackend(const std::string &path, const std::string &mode);
    IOUringBackend(int fd, const std::string &mode, bool owns_fd);
    explicit IOUringBackend(OpenedFd opened);

    PyObject *flush() override;

protected:
    int prepare_engine() override;
    void submit_io(PendingOp *op) override;
};

}  // namespace corvane
