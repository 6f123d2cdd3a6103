// Directory listings read in batches off the loop.
//
// `fs_scandir` opens the directory and reads its first batch in one worker
// task; the future's result is (stream, batch, done). Each `stream.next()`
// reads the next batch on a worker: a future of (batch, done). A batch holds
// at most kDirBatch entries ("." and ".." left out), so the loop builds a
// few hundred small objects per turn however large the directory, and keeps
// serving other tasks while a huge one is listed. The descriptor is closed
// on the worker as soon as the end is reached, by `close()`, or when the
// stream goes.
//
// A batch is a list of names (`names_only`) or of (name, d_type, inode)
// tuples; names are str (decoded like os.fsdecode) when `as_str`, else bytes.
//
// Ownership and threads: the Python object `DirStream` and the read in
// flight share the native state (`DirState`), which owns the descriptor:
// closing the stream while a read is in flight closes the descriptor once
// that read is done. Only one read may be in flight at a time; the stream's
// methods run on the loop thread holding the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>

namespace corvane {

constexpr size_t kDirBatch = 512;

struct DirState;

class DirStream {
public:
    explicit DirStream(std::shared_ptr<DirState> state);
    ~DirStream();
    DirStream(const DirStream &) = delete;
    DirStream &operator=(const DirStream &) = delete;

    // Future of (batch, done). RuntimeError when a read is already in flight;
    // a closed or finished stream gives ([], True).
    nanobind::object next();
    // Closes the descriptor now, or when the read in flight is done.
    void close();
    bool closed() const;

private:
    std::shared_ptr<DirState> state_;
};

// `path` is bytes, or a descriptor (int) listed through a duplicate of it
// and left at the start of the directory afterwards, as os.listdir and
// os.scandir leave it.
nanobind::object fs_scandir(nanobind::handle path, bool as_str, bool names_only,
                            nanobind::handle filename);

}  // namespace corvane
