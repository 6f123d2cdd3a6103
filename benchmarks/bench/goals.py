"""The goals corvane is held to; each passes, misses or cannot be told (n/a).

Goals come in sections (SECTIONS, in report order). Ratios are medians on
the default loop unless a goal names another. Beside the fixed list, the
corvane libraries of every case (its `subjects`: `_corvane` on each engine,
or the package in the package cases) should be ahead of every peer on both
loops, on the case's figure unless the case opts out and on the extra
figures it marks, such as CPU per write; the report shows those as one
table (the entries with `peer`).
"""
from .loops import LOOPS
from .peers import CORVANE, ENGINE, PACKAGE, PEERS
from .results import lookup

SECTIONS = ("Page-cached files", "Device-bound reads", "Fairness and loop stalls",
            "The corvane package", "Ahead of every peer")


def check(rows, cases, cfg):
    R = lookup(rows)
    present = {c.id for c in cases}
    out = []

    def med(case, lib, loop="asyncio", extra=None):
        r = R.get((case, lib, loop))
        if not r:
            return None
        if extra:
            e = (r.get("extras") or {}).get(extra)
            return e["median"] if e else None
        return r["median"]

    def ratio_goal(section, label, case, lib, ref_lib, ref_loop, goal, loop="asyncio"):
        if case not in present:
            return
        a, b = med(case, lib, loop), med(case, ref_lib, ref_loop)
        entry = {"section": section, "goal": label, "case": case, "need": goal}
        if a is None or not b:
            out.append({**entry, "status": "n/a", "value": None})
            return
        r = a / b
        out.append({**entry, "status": "pass" if r >= goal else "MISS", "value": r})

    def bound_goal(section, label, case, lib, goal, at_most, extra=None):
        if case not in present:
            return
        v = med(case, lib, extra=extra)
        entry = {"section": section, "goal": label, "case": case, "need": goal,
                 "at_most": at_most, "absolute": True}
        if v is None:
            out.append({**entry, "status": "n/a", "value": None})
            return
        ok = v <= goal if at_most else v >= goal
        out.append({**entry, "status": "pass" if ok else "MISS", "value": v})

    # page-cached files: the inline fast path, against the synchronous loop
    # and the thread pools
    sec = SECTIONS[0]
    ratio_goal(sec, "io_uring inline fast path: 4 KiB reads c=1 vs sync loop",
               "rand_read_4k_c1", "corvane-uring", "sync", "-", 0.7)
    ratio_goal(sec, "io_uring 4 KiB reads c=64 vs sync loop",
               "rand_read_4k_c64", "corvane-uring", "sync", "-", 0.5)
    for c in (1, 64):
        ratio_goal(sec, f"io_uring 4 KiB reads c={c} vs aiofiles", f"rand_read_4k_c{c}",
                   "corvane-uring", "aiofiles", "asyncio", 30)
    for case, what in (("seq_read_1m", "read"), ("seq_readinto_1m", "readinto")):
        ratio_goal(sec, f"io_uring 1 MiB sequential {what} vs sync loop", case,
                   "corvane-uring", "sync", "-", 0.9)
    for c in (1, 64):
        ratio_goal(sec, f"io_uring small-file open+read+close c={c} vs aiofiles",
                   f"small_files_c{c}", "corvane-uring", "aiofiles", "asyncio", 5)
    for c, need in ((1, 4), (64, 12)):
        ratio_goal(sec, f"thread engine 4 KiB reads c={c} vs aiofiles", f"rand_read_4k_c{c}",
                   "corvane-thread", "aiofiles", "asyncio", need)

    # the device: io_uring close to what fio gets from io_uring; the thread
    # engine against blocking reads on as many threads as it has workers
    sec = SECTIONS[1]
    for kind, what in (("read", "buffered"), ("direct", "O_DIRECT")):
        for c in cfg["device_depths"]:
            ratio_goal(sec, f"io_uring {what} 4 KiB reads c={c} vs fio io_uring",
                       f"dev_{kind}_4k_c{c}", "corvane-uring", "fio-uring", "-", 0.8)
    for c in cfg["device_depths"]:
        threads = min(c, cfg["thread_workers"])
        ratio_goal(sec, f"thread engine O_DIRECT 4 KiB reads c={c} vs fio psync, "
                        f"{threads} thread{'s' if threads > 1 else ''}",
                   f"dev_direct_4k_c{c}", "corvane-thread", "fio-psync-workers", "-", 0.6)

    # every task gets its turn; the loop keeps running during huge transfers
    sec = SECTIONS[2]
    fair = f"fair_read_4k_c{cfg['fair_tasks']}"
    for engine in ("corvane-uring", "corvane-thread"):
        bound_goal(sec, f"{engine} fairness: busiest task / average", fair, engine, 2.0, True)
        bound_goal(sec, f"{engine} fairness: least busy task / average", fair, engine, 0.5,
                   False, extra="least_over_avg")
    for engine in ("corvane-uring", "corvane-thread"):
        for case in cases:
            if case.group == "stall":
                bound_goal(sec, f"{engine} longest loop stall (ms): {case.id}", case.id,
                           engine, 10, True)

    # the package, on each engine: iteration against the built-in file and
    # aiofiles, positional reads against the native call they wrap
    sec = SECTIONS[3]
    for lib, native in zip(PACKAGE, CORVANE):
        eng = ENGINE[lib]
        ratio_goal(sec, f"package ({eng}) async for line vs sync for line", "pkg_lines_utf8",
                   lib, "sync", "-", 0.5)
        ratio_goal(sec, f"package ({eng}) async for line vs aiofiles", "pkg_lines_utf8",
                   lib, "aiofiles", "asyncio", 10)
        ratio_goal(sec, f"package ({eng}) 4 KiB read_at c=1 vs native read_at",
                   "pkg_read_at_4k_c1", lib, native, "asyncio", 0.8)
        for case, what in (("pkg_read_1m_seek", "seek(0) + read()"),
                           ("pkg_read_1m_open", "open + read() + close")):
            ratio_goal(sec, f"package ({eng}) 1 MiB {what} vs sync", case, lib, "sync", "-",
                       0.9)

    out += peer_goals(cases, med)
    return out


def peer_goals(cases, med):
    """Each subject of each case ahead of the best peer, on both loops."""
    out = []
    for case in cases:
        figures = [(None, case.lower_is_better, "")] if case.peer_goal else []
        figures += [(e.key, e.lower_is_better, e.label)
                    for e in case.extras if e.compare_with_peers]
        for extra, lower, label in figures:
            for lib in case.subjects:
                for loop in LOOPS:
                    a = med(case.id, lib, loop, extra)
                    peers = [(p, med(case.id, p, loop, extra)) for p in PEERS]
                    peers = [(p, v) for p, v in peers if v is not None]
                    if a is None or not peers:
                        continue
                    best, bv = (min if lower else max)(peers, key=lambda x: x[1])
                    ahead = a < bv if lower else a > bv
                    tag = f" [{label}]" if label else ""
                    out.append({"section": SECTIONS[-1], "peer": True,
                                "goal": f"{lib} ahead of every peer: {case.id}{tag} ({loop})",
                                "case": case.id, "figure": label, "lib": lib,
                                "engine": ENGINE[lib], "loop": loop,
                                "status": "pass" if ahead else "MISS",
                                "value": (a / bv) if bv else None, "need": 1.0,
                                "best_peer": best, "at_most": lower})
    return out
