"""What the report says about the machine, the libraries and where the files were."""
import datetime
import os
import platform
from importlib.metadata import version as dist_version

from .files import filesystem_of


def info(workdir):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = {}
    for mod in ("aiofiles", "aiofile", "caio", "anyio", "uvloop", "matplotlib"):
        try:
            versions[mod] = dist_version(mod)
        except Exception:
            versions[mod] = None
    try:
        import caio
        versions["caio_default_context"] = caio.AsyncioContext.__module__
        if caio.AsyncioContext.__module__.endswith("linux_uring_asyncio"):
            from caio import linux_uring
            versions["caio_sqpoll"] = bool(linux_uring.SQPOLL_ALLOWED)
    except Exception:
        pass
    import _corvane
    mount, fstype, source = filesystem_of(workdir)
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)),
        "kernel": platform.release(),
        "python": platform.python_version(),
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %Z"),
        "load_average_at_start": [round(x, 2) for x in os.getloadavg()],
        "corvane_backend": _corvane.get_backend_info(),
        "versions": versions,
        "workdir": workdir,
        "workdir_fs": {"mount": mount, "type": fstype, "source": source},
    }
