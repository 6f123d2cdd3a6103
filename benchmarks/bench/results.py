"""Result rows: one per (case, library, loop) with its summary, ratios and extras.

Rows are what results.json holds and what the report and the charts read;
each carries its case's title, unit, group and direction so a saved file can
be redrawn without the case modules.
"""
from .loops import LOOPS
from .peers import ASYNC_LIBS, REFERENCES
from .stats import median, summary

LIB_ORDER = ASYNC_LIBS + REFERENCES


def build_rows(cases, samples):
    rows = []
    for case in cases:
        def med(lib, loop):
            s = samples.get((case.id, lib, loop))
            return median(s["values"]) if s else None

        for lib in LIB_ORDER:
            for loop in (LOOPS if lib in ASYNC_LIBS else ["-"]):
                s = samples.get((case.id, lib, loop))
                if not s or not s["values"]:
                    continue
                st = summary(s["values"])
                ratios = {}
                for b in case.baselines:
                    base = b.lib_for(lib)
                    ref = base and med(base, (loop if loop != "-" else "asyncio")
                                       if b.same_loop else "-")
                    ratios[b.label] = st["median"] / ref if ref else None
                extras = {}
                for e in case.extras:
                    vals = [i[e.key] for i in s["infos"] if i.get(e.key) is not None]
                    extras[e.key] = summary(vals) if vals else None
                rows.append({
                    "case": case.id, "title": case.title, "unit": case.unit,
                    "group": case.group, "lower_is_better": case.lower_is_better,
                    "lib": lib, "loop": loop, "samples": s["values"], **st,
                    "ratios": ratios, "extras": extras, "note": s.get("note"),
                    "infos": s.get("infos"),
                })
    return rows


def lookup(rows):
    return {(r["case"], r["lib"], r["loop"]): r for r in rows}
