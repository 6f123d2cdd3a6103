"""Run a Python program with the io_uring system calls refused.

Usage: python tests/noring.py [python args...]

Installs a seccomp filter that fails io_uring_setup, io_uring_enter and
io_uring_register with EPERM (as container runtimes do), then replaces the
process with `sys.executable` and the given arguments. Everything started
from it inherits the filter, so corvane falls back to its thread engine on a
kernel that has io_uring.
"""
import ctypes
import errno
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06

ARCHES = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
IO_URING_SYSCALLS = (425, 426, 427)  # setup, enter, register (same numbers on both)


def _insn(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def install_filter():
    arch = ARCHES[platform.machine()]
    n = len(IO_URING_SYSCALLS)
    prog = [
        _insn(BPF_LD_W_ABS, 0, 0, 4),  # seccomp_data.arch
        _insn(BPF_JEQ_K, 1, 0, arch),
        _insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        _insn(BPF_LD_W_ABS, 0, 0, 0),  # seccomp_data.nr
    ]
    for i, nr in enumerate(IO_URING_SYSCALLS):
        # jump to the deny instruction at the end when equal
        prog.append(_insn(BPF_JEQ_K, n - i, 0, nr))
    prog.append(_insn(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW))
    prog.append(_insn(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | errno.EPERM))
    code = b"".join(prog)
    buf = ctypes.create_string_buffer(code, len(code))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(len(prog), ctypes.cast(buf, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                           ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS failed")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP failed")


if __name__ == "__main__":
    install_filter()
    os.environ["CORVANE_NO_IO_URING"] = "1"
    os.execv(sys.executable, [sys.executable] + sys.argv[1:])
