"""One bar chart per group: a panel per case, a bar per library and loop.

Blue is the default loop, orange uvloop, green a reference without a loop
(the synchronous loop, fio); whiskers are min and max; a panel uses a log
scale where its values span more than a factor of 20. Works from result rows
alone, so `run.py --replot` can redraw a saved results.json.
"""
import os

from ..cases import GROUPS
from ..loops import LOOPS
from ..results import LIB_ORDER, lookup
from .fmt import fmt

COLORS = {"asyncio": "#4C72B0", "uvloop": "#DD8452", "-": "#55A868"}


def chart_name(group):
    g = GROUPS.get(group)
    return g.chart if g else f"results-{group}.png"


def write_all(out_dir, rows, machine, smoke):
    """Writes every group's chart; returns the paths."""
    paths = []
    groups = []
    for r in rows:
        g = r.get("group", "cached")         # results saved before groups existed
        if g not in groups:
            groups.append(g)
    for g in groups:
        path = os.path.join(out_dir, chart_name(g))
        write(path, [r for r in rows if r.get("group", "cached") == g], machine, smoke,
              None if g == "cached" else GROUPS[g].title if g in GROUPS else g)
        paths.append(path)
    return paths


def write(path, rows, machine, smoke, group_title=None):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch
    from matplotlib.ticker import NullFormatter

    R = lookup(rows)
    first = {}                                   # case -> its first row, in row order
    for r in rows:
        first.setdefault(r["case"], r)
    cases = list(first.items())
    ncols = min(3, len(cases))
    nrows = (len(cases) + ncols - 1) // ncols
    width, height = max(6 * ncols, 12), 5.2 * nrows + 0.6     # 0.6 in for title and legend
    fig, axes = plt.subplots(nrows, ncols, figsize=(width, height), squeeze=False)
    axes = axes.ravel()
    bar_h = 0.38
    for ax, (case, head) in zip(axes, cases):
        labels = []
        y = 0
        for lib in LIB_ORDER:
            present = [(lp, R.get((case, lib, lp))) for lp in LOOPS + ["-"]]
            present = [(lp, r) for lp, r in present if r]
            if not present:
                continue
            for k, (lp, r) in enumerate(present):
                yy = y + (k - (len(present) - 1) / 2) * bar_h
                err = [[r["median"] - r["min"]], [r["max"] - r["median"]]]
                ax.barh(yy, r["median"], height=bar_h, color=COLORS[lp],
                        xerr=err, capsize=2, error_kw={"elinewidth": 0.8})
                ax.text(max(r["max"], r["median"]), yy, "  " + fmt(r["median"]), va="center",
                        fontsize=7)                  # right of the whisker
            labels.append((y, lib))
            y += 1
        ax.set_yticks([p for p, _ in labels])
        ax.set_yticklabels([n for _, n in labels], fontsize=9)
        ax.invert_yaxis()
        vals = [r[k] for (c, _, _), r in R.items() if c == case for k in ("min", "max")]
        use_log = bool(vals) and min(vals) > 0 and max(vals) / min(vals) > 20
        ax.set_title(head["title"], fontsize=10)
        if use_log:                                      # values spanning decades
            ax.set_xscale("log")
            ax.xaxis.set_minor_formatter(NullFormatter())
            lo, hi = ax.get_xlim()
            ax.set_xlim(lo, hi * 3)                      # room for the value labels
        else:
            ax.set_xlim(0, max(vals) * 1.25 if vals and max(vals) > 0 else 1)
        better = "; lower is better" if head.get("lower_is_better") else ""
        ax.set_xlabel(head["unit"] + (" (log scale" if use_log else " (linear scale")
                      + f"; whiskers: min-max{better})", fontsize=8)
        ax.grid(axis="x", which="both", alpha=0.25)
    for ax in axes[len(cases):]:
        ax.axis("off")
    refs = {r["lib"] for r in rows if r["loop"] == "-"}
    handles = [Patch(color=COLORS["asyncio"], label="default asyncio loop"),
               Patch(color=COLORS["uvloop"], label="uvloop")]
    if refs:
        handles.append(Patch(color=COLORS["-"], label="synchronous loop (no event loop)"
                             if refs == {"sync"} else "reference without an event loop"))
    fig.legend(handles=handles, loc="upper right", ncol=3, fontsize=9)
    what = f"corvane vs peers{': ' + group_title if group_title else ''}"
    fig.suptitle(f"{what}{' (smoke run)' if smoke else ''}\n{machine['cpu']}, "
                 f"{machine['cores']} cores, Linux {machine['kernel']}, "
                 f"Python {machine['python']}", fontsize=11, x=0.01, ha="left")
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.7 / height))
    fig.savefig(path, dpi=110)
    plt.close(fig)
