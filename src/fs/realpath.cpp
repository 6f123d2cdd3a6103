// posixpath.realpath's walk over symbolic links, on bytes, in one worker
// task: the same lstat and readlink calls, in the same order, with the same
// answer for loops and missing components, so the package's resolve() can
// give pathlib's result without a worker round trip per path component.
// What stays in Python: abspath of the result (the current directory) and
// turning a failure into the OSError naming the path that failed.
#include "fs/fs_calls.h"

#include "core/eintr.h"
#include "fs/fs_task.h"
#include "fs/path_arg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace nb = nanobind;

namespace corvane {

namespace {

bool ends_with_sep(const std::string &s) { return !s.empty() && s.back() == '/'; }

// posixpath.join(a, b)
std::string join(const std::string &a, const std::string &b) {
    if (!b.empty() && b.front() == '/')
        return b;
    if (a.empty() || ends_with_sep(a))
        return a + b;
    return a + "/" + b;
}

// posixpath.split(p)
std::pair<std::string, std::string> split(const std::string &p) {
    size_t cut = p.rfind('/');
    size_t i = cut == std::string::npos ? 0 : cut + 1;
    std::string head = p.substr(0, i), tail = p.substr(i);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        while (ends_with_sep(head))
            head.pop_back();
    return {head, tail};
}

std::string read_link(const std::string &path, int &err) {
    std::string target(4096, '\0');
    for (;;) {
        ssize_t n = retry_on_eintr([&] { return ::readlink(path.c_str(), target.data(), target.size()); });
        if (n < 0) {
            err = errno;
            return {};
        }
        if (size_t(n) < target.size()) {
            target.resize(size_t(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

struct RealpathTask : FsTask {
    std::string path;
    bool strict = false;
    std::string resolved;
    int failure = 0;          // errno of the call that failed
    std::string failed_path;  // the path it was given
    // A link seen before: its resolution, or nothing while being resolved.
    std::map<std::string, std::optional<std::string>> seen;

    bool fail(const std::string &at) {
        failure = errno;
        failed_path = at;
        return false;
    }

    // posixpath._joinrealpath: false when a call failed (`failure` set);
    // `ok` false when a symlink loop stopped the walk (non-strict).
    bool join_real(std::string base, std::string rest, std::string &out, bool &ok) {
        if (!rest.empty() && rest.front() == '/') {
            rest.erase(0, 1);
            base = "/";
        }
        while (!rest.empty()) {
            size_t cut = rest.find('/');
            std::string name = rest.substr(0, cut);
            rest = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
            if (name.empty() || name == ".")
                continue;
            if (name == "..") {
                if (!base.empty()) {
                    auto [head, tail] = split(base);
                    base = tail == ".." ? join(join(head, ".."), "..") : head;
                } else {
                    base = "..";
                }
                continue;
            }
            std::string next = join(base, name);
            struct stat st {};
            bool is_link = false;
            if (retry_on_eintr([&] { return ::lstat(next.c_str(), &st); }) != 0) {
                if (strict)
                    return fail(next);
            } else {
                is_link = S_ISLNK(st.st_mode);
            }
            if (!is_link) {
                base = std::move(next);
                continue;
            }
            if (auto found = seen.find(next); found != seen.end()) {
                if (found->second) {
                    base = *found->second;
                    continue;
                }
                // A loop: strict mode reports the stat's ELOOP.
                if (strict) {
                    if (retry_on_eintr([&] { return ::stat(next.c_str(), &st); }) != 0)
                        return fail(next);
                    errno = ELOOP;
                    return fail(next);
                }
                out = join(next, rest);
                ok = false;
                return true;
            }
            seen[next] = std::nullopt;
            int err = 0;
            std::string target = read_link(next, err);
            if (err) {
                errno = err;
                return fail(next);
            }
            std::string sub;
            bool sub_ok = true;
            if (!join_real(base, target, sub, sub_ok))
                return false;
            base = std::move(sub);
            if (!sub_ok) {
                out = join(base, rest);
                ok = false;
                return true;
            }
            seen[next] = base;
        }
        out = std::move(base);
        ok = true;
        return true;
    }

    void run() override {
        bool ok = true;
        join_real(std::string(), path, resolved, ok);
        seen.clear();
    }
    PyObject *result() override {
        PyObject *path = PyBytes_FromStringAndSize(resolved.data(), Py_ssize_t(resolved.size()));
        PyObject *failed =
            PyBytes_FromStringAndSize(failed_path.data(), Py_ssize_t(failed_path.size()));
        if (!path || !failed) {
            Py_XDECREF(path);
            Py_XDECREF(failed);
            return nullptr;
        }
        return Py_BuildValue("(NiN)", path, failure, failed);
    }
};

}  // namespace

nb::object fs_realpath(nb::handle path, bool strict) {
    auto task = std::make_unique<RealpathTask>();
    task->path = native_path(path, false).bytes;
    task->strict = strict;
    return submit_fs_task(std::move(task));
}

}  // namespace corvane
