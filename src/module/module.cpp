// The module's entry: start-up sequence and the binding table.
#include "file/async_file.h"
#include "file/open_async.h"
#include "fs/bindings.h"
#include "loop/completion.h"
#include "loop/loop_port.h"
#include "loop/runtime.h"
#include "module/controls.h"
#include "module/runtime_config.h"
#include "module/vestiges.h"
#include "py/py_cache.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/pair.h>

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace corvane {
namespace {

// A backend operation returns a new reference, or null with an error set.
nb::object result_of(PyObject *r) {
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// A simple buffer view of `data`, released on scope exit.
struct BufferView {
    Py_buffer view{};
    explicit BufferView(nb::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
            throw nb::python_error();
    }
    ~BufferView() { PyBuffer_Release(&view); }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;
};

void check_non_negative(int64_t value, const char *message) {
    if (value < 0)
        throw nb::value_error(message);
}

// offset + length must stay a valid file offset.
void check_end(int64_t offset, Py_ssize_t length) {
    if (offset > INT64_MAX - int64_t(length)) {
        PyErr_SetString(PyExc_OverflowError, "offset + buffer size exceeds INT64_MAX");
        throw nb::python_error();
    }
}

// Cycle collection: a file references its loop (through its binding), and
// the loop's tasks often reference the file.
int async_file_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self))
        return 0;
    return nb::inst_ptr<PyAsyncFile>(self)->backend()->traverse(visit, arg);
}

int async_file_clear(PyObject *self) {
    if (nb::inst_ready(self))
        nb::inst_ptr<PyAsyncFile>(self)->backend()->clear_references();
    return 0;
}

PyType_Slot async_file_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(async_file_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(async_file_clear)},
    {0, nullptr},
};

// The object parameters take anything, None included: their checks happen
// in the operation (buffer request, offset test), so the rendered
// signatures say `object`.
void register_async_file(nb::module_ &m) {
    nb::class_<PyAsyncFile>(m, "AsyncFile", nb::type_slots(async_file_slots))
        .def(nb::init<const std::string &, const std::string &>(), "path"_a, "mode"_a = "rb")
        .def(nb::init<int, const std::string &, bool>(), "fd"_a, "mode"_a = "rb",
             "owns_fd"_a = false)
        .def(
            "read",
            [](PyAsyncFile &f, int64_t size) { return result_of(f.backend()->read(size)); },
            "size"_a = -1)
        .def(
            "read_at",
            [](PyAsyncFile &f, int64_t offset, int64_t size) {
                return result_of(f.backend()->read_at(offset, size));
            },
            "offset"_a, "size"_a = -1)
        .def(
            "write",
            [](PyAsyncFile &f, nb::handle data) {
                BufferView v(data);
                return result_of(f.backend()->write(&v.view, -1));
            },
            nb::arg().none(), nb::sig("def write(self, arg: object, /) -> object"))
        .def(
            "write_at",
            [](PyAsyncFile &f, int64_t offset, nb::handle data) {
                check_non_negative(offset, "offset must be non-negative");
                BufferView v(data);
                check_end(offset, v.view.len);
                return result_of(f.backend()->write(&v.view, offset));
            },
            "offset"_a, "data"_a.none(),
            nb::sig("def write_at(self, offset: int, data: object) -> object"))
        .def(
            "seek",
            [](PyAsyncFile &f, int64_t offset, int32_t whence) {
                return result_of(f.backend()->seek(offset, whence));
            },
            "offset"_a, "whence"_a = 0)
        .def("flush", [](PyAsyncFile &f) { return result_of(f.backend()->flush()); })
        .def("close", [](PyAsyncFile &f) { return result_of(f.backend()->close()); })
        .def("tell", [](PyAsyncFile &f) { return result_of(f.backend()->tell()); })
        .def(
            "truncate",
            [](PyAsyncFile &f, int64_t size) { return result_of(f.backend()->truncate(size)); },
            "size"_a)
        .def(
            "readinto",
            [](PyAsyncFile &f, nb::handle buf) {
                return result_of(f.backend()->readinto(buf.ptr()));
            },
            "buf"_a.none(), nb::sig("def readinto(self, buf: object) -> object"))
        .def("fileno", [](PyAsyncFile &f) { return f.backend()->fileno(); })
        // Additions for the corvane package: positional transfers that do not
        // stop at the cached size, and syncs that never run on the loop.
        .def(
            "pread",
            [](PyAsyncFile &f, int64_t offset, int64_t size) {
                check_non_negative(offset, "offset must be non-negative");
                check_non_negative(size, "size must be non-negative");
                return result_of(f.backend()->pread(offset, size));
            },
            "offset"_a, "size"_a)
        .def(
            "preadinto",
            [](PyAsyncFile &f, int64_t offset, nb::handle buf) {
                check_non_negative(offset, "offset must be non-negative");
                return result_of(f.backend()->preadinto(offset, buf.ptr()));
            },
            "offset"_a, "buf"_a.none(),
            nb::sig("def preadinto(self, offset: int, buf: object) -> object"))
        .def(
            "pwrite",
            [](PyAsyncFile &f, int64_t offset, nb::handle data) {
                check_non_negative(offset, "offset must be non-negative");
                BufferView v(data);
                check_end(offset, v.view.len);
                return result_of(f.backend()->write(&v.view, offset, true));
            },
            "offset"_a, "data"_a.none(),
            nb::sig("def pwrite(self, offset: int, data: object) -> object"))
        .def(
            "write_at_fd_offset",
            [](PyAsyncFile &f, nb::handle data) {
                BufferView v(data);
                return result_of(f.backend()->write_at_fd_offset(&v.view));
            },
            "data"_a.none(), nb::sig("def write_at_fd_offset(self, data: object) -> object"))
        .def("fsync", [](PyAsyncFile &f) { return result_of(f.backend()->sync(false)); })
        .def("datasync", [](PyAsyncFile &f) { return result_of(f.backend()->sync(true)); })
        .def("_close_impl", [](PyAsyncFile &f) { f.backend()->_close_impl(); })
        // For the package's finalizers, which must not hold the loop: the
        // close of a file being freed (see close_dropped).
        .def("_close_dropped", [](PyAsyncFile &f) { f.backend()->close_dropped(); })
        // close() never reports close(2)'s failure; the package raises it
        // as Python's files do.
        .def("close_error", [](PyAsyncFile &f) { return f.backend()->close_error(); })
        // What the open learned of the descriptor, so that the package asks
        // the kernel nothing more: (st_mode, st_blksize, status flags,
        // position).
        .def(
            "_opened", [](PyAsyncFile &f) { return result_of(f.backend()->opened()); },
            nb::sig("def _opened(self) -> tuple[int, int, int, int]"));
}

}  // namespace
}  // namespace corvane

NB_MODULE(_corvane, m) {
    using namespace corvane;
    m.attr("__doc__") = "Cross-platform async file I/O module";
    try {
        cache_python_objects();
    } catch (const std::exception &e) {
        std::printf("Warning: Failed to cache globals: %s\n", e.what());
        std::fflush(stdout);
    }
    if (!init_drain_call_type())
        throw nb::python_error();

    m.def("cleanup", &cleanup, "Perform native cleanup (safe to call from Python atexit)");
    // A second module object (the first one dropped from sys.modules and
    // imported again) shares the class already registered with nanobind.
    if (nb::handle existing = nb::type<PyAsyncFile>(); existing.is_valid())
        m.attr("AsyncFile") = existing;
    else
        register_async_file(m);
    m.def("open_async", &open_async, "path"_a, "mode"_a = "rb",
          "Open a file asynchronously: the OS open runs on the C++ thread pool, resolving to a "
          "ready-to-use AsyncFile.");
    m.def("open_file", &open_file, "path"_a, "flags"_a, "perm"_a = 0666,
          nb::sig("def open_file(path: str | bytes, flags: int, perm: int = 438) -> object"),
          "Open a file off the loop with open(2) flags and permission bits; the future "
          "resolves to an AsyncFile owning the descriptor, or to the OSError of the open.");
    m.def("open_fd", &open_fd, "fd"_a, "appending"_a, "owns_fd"_a,
          nb::sig("def open_fd(fd: int, appending: bool, owns_fd: bool) -> AsyncFile"),
          "Wrap a descriptor for the corvane package: its failures are Python's own "
          "OSError(errno, strerror); owns_fd closes it with the file.");
    register_fs(m);
    m.def("debug_batcher_outstanding", &debug_batcher_outstanding,
          "Current loop's in-flight op accounting (test/debug aid)");
    m.def(
        "set_handle_pool_limits", [](uint64_t, uint64_t) {}, "max_per_key"_a, "max_total"_a,
        "Set handle pool max_per_key and max_total");
    m.def(
        "drain_handle_pool", [] {},
        "Drain all cached handles from the pool (useful between benchmark rounds)");
    m.def("drain_buffer_pool", &drain_buffer_pool,
          "Drain all cached I/O buffers from the buffer pool");
    m.def(
        "get_handle_pool_limits",
        [] { return nb::make_tuple(vestiges::kHandlePoolMaxPerKey, vestiges::kHandlePoolMaxTotal); },
        "Get current handle pool limits as (max_per_key, max_total)");
    m.def("set_worker_count", &config::set_worker_count, "count"_a,
          "Set global IO worker count (cross-platform)");
    m.def("configure", &config::configure, "options"_a, vestiges::kConfigureDoc);
    m.def("get_config", &config::get_config, "Get current configuration as a dictionary");
    m.def("reset_config", &config::reset_config, "Reset configuration to defaults");
    m.def("get_backend_info", &get_backend_info, vestiges::kBackendInfoDoc);
    // Test-only: which engine new files get ("io_uring", "thread_pool" or
    // None for the probe's choice), so one process can test both.
    m.def("_force_engine", &force_engine, "engine"_a.none(),
          nb::sig("def _force_engine(engine: str | None) -> None"));
    // Test-only: the largest copy a read made on the loop thread since the
    // last call (reads hand larger ones to a worker).
    m.def("_largest_loop_copy", &take_largest_loop_copy);
    m.def("_engine", &engine_name,
          "The engine files opened now get: \"io_uring\" or \"thread_pool\".");

    Runtime::install_fork_handlers();
    // A fork child inherits objects that only the stacks of the parent's
    // other threads referenced (a file a loop thread was using): they can
    // never be freed there, and nanobind's exit-time report of them would be
    // noise in every such child.
    static std::once_flag quiet_children;
    std::call_once(quiet_children,
                   [] { pthread_atfork(nullptr, nullptr, [] { nb::set_leak_warnings(false); }); });

    // Native threads must be stopped, and kept away from the interpreter,
    // before it is finalised, whether or not the program calls cleanup().
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&exit_hook));
}
