"""The goals corvane is held to; each passes, misses or cannot be told (n/a).

Ratios are medians on the default loop unless a goal names another. Beside
the fixed list, corvane on each engine should be ahead of every peer in every
case on both loops (on the case's figure unless the case opts out, and on
the extra figures a case marks, such as CPU per write).
"""
from .loops import LOOPS
from .peers import CORVANE, PEERS
from .results import lookup


def check(rows, cases, cfg):
    R = lookup(rows)
    out = []

    def med(case, lib, loop="asyncio", extra=None):
        r = R.get((case, lib, loop))
        if not r:
            return None
        if extra:
            e = (r.get("extras") or {}).get(extra)
            return e["median"] if e else None
        return r["median"]

    def ratio_goal(label, case, lib, ref_lib, ref_loop, goal, loop="asyncio"):
        a, b = med(case, lib, loop), med(case, ref_lib, ref_loop)
        if a is None or not b:
            out.append({"goal": label, "status": "n/a", "value": None, "need": goal})
            return
        r = a / b
        out.append({"goal": label, "status": "pass" if r >= goal else "MISS",
                    "value": r, "need": goal})

    def bound_goal(label, case, lib, goal, at_most, extra=None):
        v = med(case, lib, extra=extra)
        if v is None:
            out.append({"goal": label, "status": "n/a", "value": None, "need": goal,
                        "at_most": at_most, "absolute": True})
            return
        ok = v <= goal if at_most else v >= goal
        out.append({"goal": label, "status": "pass" if ok else "MISS", "value": v,
                    "need": goal, "at_most": at_most, "absolute": True})

    # page-cached files
    for c in (1, 64):
        case = f"rand_read_4k_c{c}"
        ratio_goal(f"io_uring 4 KiB random reads c={c} vs sync loop", case,
                   "corvane-uring", "sync", "-", 0.5)
        ratio_goal(f"io_uring 4 KiB random reads c={c} vs aiofiles", case,
                   "corvane-uring", "aiofiles", "asyncio", 30)
    for case, what in (("seq_read_1m", "read"), ("seq_readinto_1m", "readinto")):
        ratio_goal(f"io_uring 1 MiB sequential {what} vs sync loop", case,
                   "corvane-uring", "sync", "-", 0.9)
    for c in (1, 64):
        ratio_goal(f"io_uring small-file open+read+close c={c} vs aiofiles",
                   f"small_files_c{c}", "corvane-uring", "aiofiles", "asyncio", 5)
    ratio_goal("thread engine 4 KiB random reads c=1 vs aiofiles", "rand_read_4k_c1",
               "corvane-thread", "aiofiles", "asyncio", 2)
    ratio_goal("thread engine 4 KiB random reads c=64 vs aiofiles", "rand_read_4k_c64",
               "corvane-thread", "aiofiles", "asyncio", 3)

    # the device: O_DIRECT reads on io_uring close to what fio gets from it
    for c in cfg["device_depths"]:
        ratio_goal(f"io_uring O_DIRECT 4 KiB reads c={c} vs fio io_uring", f"dev_direct_4k_c{c}",
                   "corvane-uring", "fio-uring", "-", 0.8)

    # every task gets its turn; the loop keeps running during huge transfers
    for engine in CORVANE:
        fair = f"fair_read_4k_c{cfg['fair_tasks']}"
        bound_goal(f"{engine} fairness: busiest task / average", fair, engine, 1.5, True)
        bound_goal(f"{engine} fairness: least busy task / average", fair, engine, 0.5, False,
                   extra="least_over_avg")
        for case in cases:
            if case.group == "stall":
                bound_goal(f"{engine} longest loop stall (ms): {case.id}", case.id, engine,
                           10, True)

    # ahead of every peer, every case, both loops
    for engine in CORVANE:
        for case in cases:
            figures = [(None, case.lower_is_better, "")] if case.peer_goal else []
            figures += [(e.key, e.lower_is_better, f" [{e.label}]")
                        for e in case.extras if e.compare_with_peers]
            for extra, lower, tag in figures:
                for loop in LOOPS:
                    a = med(case.id, engine, loop, extra)
                    peers = [(p, med(case.id, p, loop, extra)) for p in PEERS]
                    peers = [(p, v) for p, v in peers if v is not None]
                    if a is None or not peers:
                        continue
                    pick = min if lower else max
                    best, bv = pick(peers, key=lambda x: x[1])
                    ahead = a < bv if lower else a > bv
                    out.append({"goal": f"{engine} ahead of every peer: {case.id}{tag} ({loop})",
                                "status": "pass" if ahead else "MISS",
                                "value": (a / bv) if bv else None, "need": 1.0,
                                "best_peer": best, "at_most": lower})
    return out
