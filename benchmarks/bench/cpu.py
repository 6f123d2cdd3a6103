"""CPU time spent over a timed part.

System-wide time comes from the `cpu` line of /proc/stat, so it includes
what a library spends outside the calling thread: its worker threads, io_uring
workers and polling threads, kernel threads. It also includes anything else
running on the machine, which is why the process's own CPU time (all of its
threads) is taken beside it. /proc/stat counts in clock ticks (usually 10 ms
per CPU), so the timed part should last a good fraction of a second.
"""
import os
import time

_TICK = os.sysconf("SC_CLK_TCK")


def _system_busy():
    with open("/proc/stat") as f:
        fields = f.readline().split()
    # user nice system idle iowait irq softirq steal guest guest_nice;
    # guest time is already inside user, steal is not ours, iowait is idle.
    user, nice, system, _idle, _iowait, irq, softirq = (int(v) for v in fields[1:8])
    return (user + nice + system + irq + softirq) / _TICK


class CpuMeter:
    """start() and stop() around the timed part; then the seconds of CPU
    spent machine-wide (`system`) and by this process (`process`)."""

    def start(self):
        self._sys0 = _system_busy()
        self._proc0 = time.process_time()
        return self

    def stop(self):
        self.system = _system_busy() - self._sys0
        self.process = time.process_time() - self._proc0
        return self

    def per_op_us(self, ops):
        """(machine-wide, process) CPU microseconds per operation."""
        ops = max(ops, 1)
        return self.system / ops * 1e6, self.process / ops * 1e6
