// IOUringBackend: reads, writes and syncs go through the io_uring ring of
// the loop the file is bound to (its port's ring); seek, tell and truncate
// run on the calling thread.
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
