/*
 * Turns the kernel's stat and statvfs structures into instances of the os module's own result
 * types, so Python code gets the very classes os.stat and os.statvfs return. A builder fetches its
 * type through a cached slot, allocates an empty struct sequence and fills it by position. Values
 * are created in batches, and one flag gathers whether a creation failed; it decides at the end
 * between returning the object and dropping it. The cached slots have no lock of their own and
 * rely on the caller holding the interpreter lock.
 */
#include "fs/stat_results.h"

#include <climits>

namespace corvane {

namespace {

// The os module's structure types, looked up on first use and kept for the
// life of the process (the os module never goes away before we do).
PyTypeObject *os_type(const char *name, PyTypeObject *&slot) {
    if (slot)
        return slot;
    PyObject *os = PyImport_ImportModule("os");
    if (!os)
        return nullptr;
    PyObject *type = PyObject_GetAttrString(os, name);
    Py_DECREF(os);
    if (!type)
        return nullptr;
    if (!PyType_Check(type)) {
        Py_DECREF(type);
        PyErr_Format(PyExc_TypeError, "os.%s is not a type", name);
        return nullptr;
    }
    // The slot keeps the strong reference from the attribute lookup, so callers borrow the pointer
    // and must not release it. A failed lookup leaves the slot null and the next call tries again.
    slot = reinterpret_cast<PyTypeObject *>(type);
    return slot;
}

PyTypeObject *stat_result_type = nullptr;
PyTypeObject *statvfs_result_type = nullptr;

// uid_t and gid_t: -1 stays -1, like the os module's conversion.
PyObject *from_id(unsigned long id, bool minus_one) {
    // The caller compares in the narrow type: a 32-bit uid_t(-1) arrives here as 4294967295, which
    // no longer equals -1 once widened to a 64-bit unsigned long.
    return minus_one ? PyLong_FromLong(-1) : PyLong_FromUnsignedLong(id);
}

PyObject *from_dev(dev_t dev) {
    return dev == dev_t(-1) ? PyLong_FromLong(-1) : PyLong_FromUnsignedLongLong(dev);
}

// Sets the int seconds at `s_index`, float seconds at `f_index` and integer
// nanoseconds at `ns_index`, as the os module's fill_time does.
bool fill_time(PyObject *v, int s_index, int f_index, int ns_index, time_t sec,
               unsigned long nsec) {
    PyObject *s = PyLong_FromLongLong(sec);
    PyObject *billion = PyLong_FromLong(1000000000);
    PyObject *frac = PyLong_FromUnsignedLong(nsec);
    // Python integers, so seconds times a billion cannot overflow. With sec 2 and nsec 500000000,
    // total is 2500000000 and the float is 2.5.
    PyObject *s_in_ns = s && billion ? PyNumber_Multiply(s, billion) : nullptr;
    PyObject *total = s_in_ns && frac ? PyNumber_Add(s_in_ns, frac) : nullptr;
    PyObject *f = total ? PyFloat_FromDouble(double(sec) + double(nsec) * 1e-9) : nullptr;
    Py_XDECREF(billion);
    Py_XDECREF(frac);
    Py_XDECREF(s_in_ns);
    // f exists only if every value before it does, so this one test covers all the failures above.
    if (!f) {
        Py_XDECREF(s);
        Py_XDECREF(total);
        return false;
    }
    // SetItem steals the reference: from here v owns all three.
    PyStructSequence_SetItem(v, s_index, s);
    PyStructSequence_SetItem(v, f_index, f);
    PyStructSequence_SetItem(v, ns_index, total);
    return true;
}

}  // namespace

PyObject *make_stat_result(const struct stat &st) {
    PyTypeObject *type = os_type("stat_result", stat_result_type);
    if (!type)
        return nullptr;
    PyObject *v = PyStructSequence_New(type);
    if (!v)
        return nullptr;
    PyObject *items[] = {
        PyLong_FromLong(long(st.st_mode)),
        PyLong_FromUnsignedLongLong(st.st_ino),
        from_dev(st.st_dev),
        PyLong_FromLong(long(st.st_nlink)),
        from_id(st.st_uid, st.st_uid == uid_t(-1)),
        from_id(st.st_gid, st.st_gid == gid_t(-1)),
        PyLong_FromLongLong(st.st_size),
    };
    bool ok = true;
    for (int i = 0; i < 7; ++i) {
        ok = ok && items[i];
        // Values made after a failed one are stored too, so that dropping v at the end releases
        // them.
        if (items[i])
            PyStructSequence_SetItem(v, i, items[i]);
    }
    // Fields 7-9 are the int times, 10-12 the float times, 13-15 the
    // nanoseconds; then st_blksize, st_blocks, st_rdev.
    ok = ok && fill_time(v, 7, 10, 13, st.st_atim.tv_sec, st.st_atim.tv_nsec);
    ok = ok && fill_time(v, 8, 11, 14, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    ok = ok && fill_time(v, 9, 12, 15, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    // Nothing more is created once a step has failed, which leaves the first error pending.
    PyObject *tail[] = {ok ? PyLong_FromLong(long(st.st_blksize)) : nullptr,
                        ok ? PyLong_FromLong(long(st.st_blocks)) : nullptr,
                        ok ? from_dev(st.st_rdev) : nullptr};
    for (int i = 0; i < 3; ++i) {
        ok = ok && tail[i];
        if (tail[i])
            PyStructSequence_SetItem(v, 16 + i, tail[i]);
    }
    if (!ok) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

PyObject *make_statvfs_result(const struct statvfs &st) {
    PyTypeObject *type = os_type("statvfs_result", statvfs_result_type);
    if (!type)
        return nullptr;
    PyObject *v = PyStructSequence_New(type);
    if (!v)
        return nullptr;
    PyObject *items[] = {
        PyLong_FromLong(long(st.f_bsize)),
        PyLong_FromLong(long(st.f_frsize)),
        PyLong_FromLongLong((long long)st.f_blocks),
        PyLong_FromLongLong((long long)st.f_bfree),
        PyLong_FromLongLong((long long)st.f_bavail),
        PyLong_FromLongLong((long long)st.f_files),
        PyLong_FromLongLong((long long)st.f_ffree),
        PyLong_FromLongLong((long long)st.f_favail),
        PyLong_FromLong(long(st.f_flag)),
        PyLong_FromLong(long(st.f_namemax)),
        PyLong_FromUnsignedLong(st.f_fsid),
    };
    bool ok = true;
    // The index is the field's position in os.statvfs_result, so the order of the array above
    // matters.
    for (int i = 0; i < 11; ++i) {
        ok = ok && items[i];
        if (items[i])
            PyStructSequence_SetItem(v, i, items[i]);
    }
    if (!ok) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

}  // namespace corvane
