/*
 * Publishes the native filesystem calls to Python on the module it is given. The DirStream class
 * goes in first, then the functions, and last whatever register_fs_tree adds. The Python
 * signatures are written by hand with nb::sig, so they must be kept in step with the C++
 * parameters and the argument names beside them. Docstrings of calls that follow the usual OSError
 * convention get a common closing note through doc; the others spell out their own rules.
 * Registration can run again for a second module object, which reuses the class but binds the
 * functions anew.
 */
#include "fs/bindings.h"

#include "fs/dir_stream.h"
#include "fs/fs_calls.h"
#include "fs/tree_calls.h"
#include "fs/whole_file.h"

#include <nanobind/stl/optional.h>

namespace nb = nanobind;
using namespace nb::literals;

namespace corvane {

namespace {

// The leading blank line makes the note a paragraph of its own after the text it is appended to.
constexpr const char *kPathNote =
    "\n\nRuns on a worker thread; returns a future of the running loop. `path` is bytes "
    "(os.fsencode of the caller's path); a failure is the OSError the os function of the "
    "same name raises, naming `filename`.";

// Returns a new string by value. The callers below keep it in a function-level static, so the text
// is built once and the pointer from c_str() stays valid after registration.
std::string doc(const char *what) { return std::string(what) + kPathNote; }

}  // namespace

void register_fs(nb::module_ &m) {
    // A second module object (the first one dropped from sys.modules and
    // imported again) shares the class already registered with nanobind.
    if (nb::handle existing = nb::type<DirStream>(); existing.is_valid()) {
        // Only the attribute is set: the methods belong to the class itself, so both module
        // objects hand out the same type and isinstance agrees between them.
        m.attr("DirStream") = existing;
    } else {
        // No constructor is bound, so Python code gets a stream only from fs_scandir. The class
        // must be registered before such a result is built: the cast there would fail otherwise,
        // and that failure is reported as MemoryError. The Python object owns the DirStream, whose
        // destructor closes it, so a stream dropped without close() does not keep its descriptor.
        nb::class_<DirStream>(m, "DirStream",
                              "A directory being listed in batches (made by fs_scandir).")
            .def("next", &DirStream::next,
                 "Future of (batch, done): the next batch of at most 512 entries, read on a "
                 "worker thread; ([], True) once the stream is finished or closed. One read at "
                 "a time (RuntimeError otherwise).")
            .def("close", &DirStream::close,
                 "Closes the directory now, or as soon as the read in flight is done.")
            .def_prop_ro("closed", &DirStream::closed, "Whether the stream is closed.");
    }

    static const std::string stat_doc = doc(
        "fs_stat(path, dir_fd, follow_symlinks, filename): os.stat / os.lstat (`path` may be "
        "a descriptor). The result is an os.stat_result.");
    // The .none() on `dir_fd` lets Python pass None for it. nb::sig changes only the signature
    // that is displayed, not how arguments are converted or matched.
    m.def("fs_stat", &fs_stat, "path"_a, "dir_fd"_a.none(), "follow_symlinks"_a, "filename"_a,
          nb::sig("def fs_stat(path: bytes | int, dir_fd: int | None, follow_symlinks: bool, "
                  "filename: object) -> object"),
          stat_doc.c_str());
    static const std::string statvfs_doc = doc(
        "fs_statvfs(path, filename): os.statvfs (`path` may be a descriptor). The result is "
        "an os.statvfs_result.");
    m.def("fs_statvfs", &fs_statvfs, "path"_a, "filename"_a,
          nb::sig("def fs_statvfs(path: bytes | int, filename: object) -> object"),
          statvfs_doc.c_str());
    // Uses its own text because the common note promises an OSError, while this call answers False
    // instead; for the same reason it takes no `filename`.
    m.def("fs_access", &fs_access, "path"_a, "mode"_a, "dir_fd"_a.none(), "effective_ids"_a,
          "follow_symlinks"_a,
          nb::sig("def fs_access(path: bytes, mode: int, dir_fd: int | None, "
                  "effective_ids: bool, follow_symlinks: bool) -> object"),
          "os.access on a worker thread: a future of True or False (a refusal or a failure "
          "is False, never an exception).");
    static const std::string readlink_doc = doc(
        "fs_readlink(path, dir_fd, as_str, filename): os.readlink. The target is str "
        "(decoded like os.fsdecode) when `as_str`, else bytes.");
    m.def("fs_readlink", &fs_readlink, "path"_a, "dir_fd"_a.none(), "as_str"_a, "filename"_a,
          nb::sig("def fs_readlink(path: bytes, dir_fd: int | None, as_str: bool, "
                  "filename: object) -> object"),
          readlink_doc.c_str());
    static const std::string unlink_doc = doc(
        "fs_unlink(path, dir_fd, directory, filename): os.unlink, or os.rmdir when "
        "`directory`. The result is None.");
    // `directory` has to match what the path names: on Linux unlink refuses a directory and rmdir
    // refuses anything else, so a wrong flag gives an error rather than a removal.
    m.def("fs_unlink", &fs_unlink, "path"_a, "dir_fd"_a.none(), "directory"_a, "filename"_a,
          nb::sig("def fs_unlink(path: bytes, dir_fd: int | None, directory: bool, "
                  "filename: object) -> object"),
          unlink_doc.c_str());
    static const std::string mkdir_doc =
        doc("fs_mkdir(path, mode, dir_fd, filename): os.mkdir. The result is None.");
    m.def("fs_mkdir", &fs_mkdir, "path"_a, "mode"_a, "dir_fd"_a.none(), "filename"_a,
          nb::sig("def fs_mkdir(path: bytes, mode: int, dir_fd: int | None, "
                  "filename: object) -> object"),
          mkdir_doc.c_str());
    static const std::string rename_doc = doc(
        "fs_rename(src, dst, src_dir_fd, dst_dir_fd, filename, filename2): os.rename and "
        "os.replace (one call on Linux). The result is None; a failure names both paths.");
    // The two directory descriptors are independent, so either path can be relative to its own
    // directory while the other gets None.
    m.def("fs_rename", &fs_rename, "src"_a, "dst"_a, "src_dir_fd"_a.none(), "dst_dir_fd"_a.none(),
          "filename"_a, "filename2"_a,
          nb::sig("def fs_rename(src: bytes, dst: bytes, src_dir_fd: int | None, "
                  "dst_dir_fd: int | None, filename: object, filename2: object) -> object"),
          rename_doc.c_str());
    static const std::string link_doc = doc(
        "fs_link(src, dst, src_dir_fd, dst_dir_fd, follow_symlinks, filename, filename2): "
        "os.link. The result is None; a failure names both paths.");
    m.def("fs_link", &fs_link, "src"_a, "dst"_a, "src_dir_fd"_a.none(), "dst_dir_fd"_a.none(),
          "follow_symlinks"_a, "filename"_a, "filename2"_a,
          nb::sig("def fs_link(src: bytes, dst: bytes, src_dir_fd: int | None, "
                  "dst_dir_fd: int | None, follow_symlinks: bool, filename: object, "
                  "filename2: object) -> object"),
          link_doc.c_str());
    static const std::string symlink_doc = doc(
        "fs_symlink(src, dst, dir_fd, filename, filename2): os.symlink, a link `dst` "
        "pointing to `src`. The result is None; a failure names both paths.");
    // There is one `dir_fd` because only `dst` is looked up; `src` is stored in the link as text
    // and need not exist.
    m.def("fs_symlink", &fs_symlink, "src"_a, "dst"_a, "dir_fd"_a.none(), "filename"_a,
          "filename2"_a,
          nb::sig("def fs_symlink(src: bytes, dst: bytes, dir_fd: int | None, "
                  "filename: object, filename2: object) -> object"),
          symlink_doc.c_str());
    static const std::string touch_doc = doc(
        "fs_touch(path, mode, exist_ok, filename): pathlib's touch: an existing file gets its "
        "times set to now (when `exist_ok`), else the file is created with `mode` "
        "(O_EXCL unless `exist_ok`). The result is None.");
    m.def("fs_touch", &fs_touch, "path"_a, "mode"_a, "exist_ok"_a, "filename"_a,
          nb::sig("def fs_touch(path: bytes, mode: int, exist_ok: bool, filename: object) "
                  "-> object"),
          touch_doc.c_str());
    // None and 0 are different offsets: with 0 the data comes from the start of the file and
    // in_fd's position stays where it was.
    m.def("fs_sendfile", &fs_sendfile, "out_fd"_a, "in_fd"_a, "offset"_a.none(), "count"_a,
          nb::sig("def fs_sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) "
                  "-> object"),
          "os.sendfile on a worker thread: a future of the number of bytes sent. `offset` None "
          "sends from in_fd's position and advances it. Failures are OSError without a "
          "filename, as os.sendfile raises them.");
    // The errno comes back inside the result, so a caller has to check it before using the path;
    // awaiting the future without an exception does not mean the walk succeeded.
    m.def("fs_realpath", &fs_realpath, "path"_a, "strict"_a,
          nb::sig("def fs_realpath(path: bytes, strict: bool) -> object"),
          "The symbolic-link walk of posixpath.realpath on a worker thread, on bytes: a future "
          "of (path, errno, failed_path). errno 0: `path` is the resolved path (still relative "
          "when the input was; abspath is the caller's). Otherwise the lstat, stat or readlink "
          "of `failed_path` failed with errno.");
    // A full batch does not tell whether more follows. With 1000 entries the first batch has 512
    // and done is False, and next() then gives 488 and True. With exactly 512 the first batch is
    // also full with done False, and next() gives an empty list and True. A descriptor's duplicate
    // shares its offset with the caller's, so the listing starts at the current position and
    // closing the stream rewinds both.
    static const std::string scandir_doc = doc(
        "fs_scandir(path, as_str, names_only, filename): opens a directory (`path` bytes, or a "
        "descriptor listed through a duplicate) and reads its first batch. The result is "
        "(DirStream, batch, done): a batch is a list of at most 512 names (`names_only`) or "
        "(name, d_type, inode) tuples, names str when `as_str` else bytes, '.' and '..' left "
        "out.");
    // `filename` may be None here, in which case the task is left without a name to report.
    m.def("fs_scandir", &fs_scandir, "path"_a, "as_str"_a, "names_only"_a, "filename"_a.none(),
          nb::sig("def fs_scandir(path: bytes | int, as_str: bool, names_only: bool, "
                  "filename: object) -> object"),
          scandir_doc.c_str());
    static const std::string read_doc = doc(
        "fs_read_file(path, filename): the whole file's bytes in one await (open, read to the "
        "end, close in one worker task; no file object).");
    m.def("fs_read_file", &fs_read_file, "path"_a, "filename"_a,
          nb::sig("def fs_read_file(path: bytes, filename: object) -> object"), read_doc.c_str());
    static const std::string write_doc = doc(
        "fs_write_file(path, data, filename): creates or truncates the file (mode 0o666 less "
        "the umask) and writes all of `data`, a C-contiguous buffer kept exported until the "
        "write is done. The result is len(data) in bytes.");
    // `data` is taken as a plain object and used through the buffer protocol. While the export
    // lasts, a bytearray passed here cannot be resized: Python raises BufferError.
    m.def("fs_write_file", &fs_write_file, "path"_a, "data"_a, "filename"_a,
          nb::sig("def fs_write_file(path: bytes, data: object, filename: object) -> object"),
          write_doc.c_str());
    // Takes a name for each side instead of one `filename`, since the error depends on which step
    // failed; the common note would not fit.
    m.def("fs_copy_file", &fs_copy_file, "src"_a, "dst"_a, "src_name"_a, "dst_name"_a,
          nb::sig("def fs_copy_file(src: bytes, dst: bytes, src_name: object, "
                  "dst_name: object) -> object"),
          "Copies the contents of `src` to `dst` (created or truncated, mode 0o666 less the "
          "umask) on a worker thread with copy_file_range, falling back to sendfile and then "
          "read/write. A future of None. An OSError names `src_name` when opening the source "
          "failed (IsADirectoryError for a directory), `dst_name` when opening the "
          "destination failed, and both when the copy itself failed.");
    // Gets the same module object, so its additions are also repeated for a second one.
    register_fs_tree(m);
}

}  // namespace corvane
