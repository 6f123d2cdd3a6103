// ThreadIOBackend: each read or write is a positional system call on a
// worker of the process-wide GlobalThreadPool; flush and truncate run on the
// calling thread.
#pragma once

#include "backend/io_backend.h"
#include "backend/open_mode.h"

#include <string>

namespace corvane {

class ThreadIOBackend final : public IOBackendBase {
public:
    // Both raise (nanobind::python_error / value_error) on failure.
    ThreadIOBackend(const std::string &path, const std::string &mode);
    ThreadIOBackend(int fd, const std::string &mode, bool owns_fd);
    explicit ThreadIOBackend(OpenedFd opened);

    PyObject *flush() override;

    static LastLoopCache &cache();

protected:
    LastLoopCache &last_loop_cache() override { return cache(); }
    bool prepare_engine() override;
    void submit_io(PendingOp *op) override;

private:
    uint32_t worker_count_;
};

}  // namespace corvane
