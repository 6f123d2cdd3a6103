"""Interleaved repetitions: every case for every library, in a shuffled order.

Each repetition runs every selected case once for every (library, loop) it
measures, in an order shuffled per case (with a fixed seed), so drift on the
machine spreads over all libraries instead of landing on one (a group may
run fewer repetitions: settings group_reps). A measurement
that fails is recorded once and its (case, library, loop) is not retried.
"""
import gc
import random
import time
import traceback

from .loops import LOOPS, run_on_loop
from .peers import ASYNC_LIBS, LIBRARIES, REFERENCES, adapter


def run_async(case, lib, loop, cfg, files):
    """One measurement of an asyncio library on a new loop. A library tied to
    a corvane engine gets it for the files opened meanwhile; a file keeps the
    engine it was opened on, and every measurement opens its own."""
    engine = LIBRARIES[lib].engine
    if engine is None:
        return run_on_loop(loop, case.measure, adapter(lib), cfg, files)
    import _corvane
    _corvane._force_engine(engine)
    try:
        return run_on_loop(loop, case.measure, adapter(lib), cfg, files)
    finally:
        _corvane._force_engine(None)


def configs(case, libs):
    """The (library, loop) pairs of `case` among the selected `libs`."""
    out = [(lib, loop) for lib in ASYNC_LIBS if lib in libs and lib in case.libs
           for loop in LOOPS]
    out += [(ref, "-") for ref in REFERENCES if ref in libs and ref in case.references]
    return out


def measure(case, lib, loop, cfg, files):
    if lib in REFERENCES:
        gc.collect()
        return case.references[lib](cfg, files)
    return run_async(case, lib, loop, cfg, files)


def run(cases, libs, cfg, files, errors, log):
    """samples[(case id, lib, loop)] = {"values", "infos", "note"}; failures go to `errors`."""
    samples = {}
    order_rng = random.Random(7)
    for rep in range(cfg["reps"]):
        t_rep = time.perf_counter()
        for case in cases:
            if rep >= cfg["group_reps"].get(case.group, cfg["reps"]):
                continue
            order = configs(case, libs)
            order_rng.shuffle(order)
            for lib, loop in order:
                slot = samples.setdefault((case.id, lib, loop),
                                          {"values": [], "infos": [], "note": None})
                if slot.get("failed"):
                    continue
                try:
                    value, info = measure(case, lib, loop, cfg, files)
                except Exception as e:
                    slot["failed"] = True
                    msg = f"{type(e).__name__}: {e}"
                    errors.append({"case": case.id, "lib": lib, "loop": loop, "error": msg,
                                   "trace": traceback.format_exc()})
                    log(f"  ERROR {case.id} {lib} {loop}: {msg}")
                    continue
                slot["values"].append(value)
                slot["infos"].append(info)
                if info.get("note"):
                    slot["note"] = info["note"]
        log(f"repetition {rep + 1}/{cfg['reps']} done ({time.perf_counter() - t_rep:.1f} s)")
    return samples
