// ThreadIOBackend: each read, write, sync, flush or truncate is one system
// call (positional for transfers) on a worker of the runtime's
// GlobalThreadPool.
#pragma once

#include "core/open_mode.h"
#include "file/io_backend.h"

#include <string>

namespace corvane {

class ThreadIOBackend final : public IOBackendBase {
public:
    // Both raise (nanobind::python_error / value_error) on failure.
    ThreadIOBackend(const std::string &path, const std::string &mode);
    ThreadIOBackend(int fd, const std::string &mode, bool owns_fd);
    explicit ThreadIOBackend(OpenedFd opened);

    PyObject *flush() override;

protected:
    int prepare_engine() override;
    void submit_io(PendingOp *op) override;

private:
    uint32_t worker_count_;
};

}  // namespace corvane
