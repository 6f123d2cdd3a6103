"""results.md: machine header, one section per group, the fio reference, goals, errors."""
from ..cases import GROUPS
from ..goals import SECTIONS
from ..loops import LOOPS
from ..peers import ASYNC_LIBS, PACKAGE
from ..results import LIB_ORDER, lookup
from ..settings import MiB, size_text
from .fmt import fmt, fmt_ratio, loop_tag


def _header(L, machine, cfg, wall, smoke):
    v = machine["versions"]
    fs = machine.get("workdir_fs", {})
    sqpoll = v.get("caio_sqpoll")
    caio = f"caio {v.get('caio')}, default context {v.get('caio_default_context')}"
    if sqpoll is not None:
        caio += f", SQPOLL {'on' if sqpoll else 'off'}"
    L += [
        "# corvane benchmark results" + (" (smoke run)" if smoke else ""),
        "",
        f"- date: {machine['date']}",
        f"- CPU: {machine['cpu']}, {machine['cores']} cores ({machine['usable_cores']} usable)",
        f"- kernel: {machine['kernel']}, Python {machine['python']}",
        f"- corvane engine the kernel allows: {machine['corvane_backend'].get('backend')}; "
        f"corvane-thread and corvane-pkg-thread forced onto the thread engine "
        f"({cfg.get('thread_workers')} worker threads)",
        f"- peers: aiofiles {v.get('aiofiles')}, aiofile {v.get('aiofile')} ({caio}), "
        f"anyio {v.get('anyio')}, uvloop {v.get('uvloop')}",
        f"- files in {machine.get('workdir')}: {fs.get('type')} on {fs.get('source')} "
        f"(mounted at {fs.get('mount')})",
        f"- data file {cfg['file_size'] // MiB} MiB (page-cached), "
        f"{cfg['reps']} repetitions per figure, random reads {cfg['rand_budget_s']} s "
        f"per repetition, {cfg['write_ops']} random writes per repetition on a "
        f"{cfg['scratch_size'] // MiB} MiB scratch file, {cfg['small_files']} small files, "
        f"sequential writes of {cfg['seqwrite_size'] // MiB} MiB",
        f"- wall time of the run: {wall:.0f} s; load average (1, 5, 15 min) at start "
        f"{machine.get('load_average_at_start')}, at end {machine.get('load_average_at_end')}"
        " (other work on the machine skews the figures)",
        "",
        "Figures are the median of the repetitions with min and max.",
        "",
    ]


def _columns(rows):
    """The (lib, loop) columns of an overview, in library order."""
    present = {(r["lib"], r["loop"]) for r in rows}
    return [(lib, loop) for lib in LIB_ORDER
            for loop in (LOOPS if lib in ASYNC_LIBS else ["-"]) if (lib, loop) in present]


def _group(L, gid, cases, R, cfg, machine):
    group = GROUPS[gid]
    rows = [r for r in R.values() if r["group"] == gid]
    fs = machine.get("workdir_fs", {})
    L += [f"## {group.title}", "",
          group.intro.format(**cfg, device_size_text=size_text(cfg["device_size"]),
                             workdir_fs=f"{fs.get('type')} on {fs.get('source')}"), ""]

    cols = _columns(rows)
    L += ["### Overview (medians)", "",
          "| case | unit | " + " | ".join(
              f"{lib} ({loop_tag(loop)})" if loop != "-" else lib for lib, loop in cols) + " |",
          "|" + "---|" * (2 + len(cols))]
    for case in cases:
        cells = [fmt(R[(case.id, lib, loop)]["median"]) if (case.id, lib, loop) in R else "-"
                 for lib, loop in cols]
        L.append(f"| {case.id} | {case.unit} | " + " | ".join(cells) + " |")
    L.append("")

    for case in cases:
        ratio_heads = [b.label for b in case.baselines]
        extra_heads = [e.label for e in case.extras]
        better = " (lower is better)" if case.lower_is_better else ""
        L += [f"### {case.title} — `{case.id}` ({case.unit}){better}", "",
              f"| library | loop | median {case.unit} | min | max | "
              + "".join(f"{h} | " for h in ratio_heads + extra_heads) + "note |",
              "|---|---|---:|---:|---:|" + "---:|" * (len(ratio_heads) + len(extra_heads))
              + "---|"]
        for lib in LIB_ORDER:
            for loop in (LOOPS if lib in ASYNC_LIBS else ["-"]):
                r = R.get((case.id, lib, loop))
                if not r:
                    continue
                cells = [fmt_ratio(r["ratios"].get(b.label)) for b in case.baselines]
                cells += [fmt((r["extras"].get(e.key) or {}).get("median")) for e in case.extras]
                L.append(f"| {lib} | {loop} | {fmt(r['median'])} | {fmt(r['min'])} | "
                         f"{fmt(r['max'])} | " + "".join(f"{c} | " for c in cells)
                         + f"{r.get('note') or ''} |")
        for lib, why in case.absent.items():
            L.append(f"\n{lib}: not measured; {why}.")
        L.append("")


def _fio(L, fio):
    if fio.get("jobs"):
        L += [f"## fio reference ({fio.get('version')}, same files, page cache)", "",
              "| job | unit | median | min | max |", "|---|---|---:|---:|---:|"]
        for j in fio["jobs"]:
            L.append(f"| {j['title']} | {j['unit']} | {fmt(j['median'])} | {fmt(j['min'])} | "
                     f"{fmt(j['max'])} |")
        L.append("")
    elif not fio.get("available") and not fio.get("skipped"):
        L += ["fio is not installed: no kernel-level reference in this run.", ""]


def _goal_cells(t):
    if t.get("absolute"):
        op = "<=" if t.get("at_most") else ">="
        return fmt(t["value"]), f"{op} {fmt(t['need'])}"
    return fmt_ratio(t["value"]), f">= {fmt_ratio(t['need'])}"


def _tally(targets):
    counts = {}
    for t in targets:
        counts[t["status"]] = counts.get(t["status"], 0) + 1
    return ", ".join(f"{counts[s]} {s}" for s in ("pass", "MISS", "n/a") if s in counts)


def _fixed_goals(L, section, targets):
    L += [f"### {section} ({_tally(targets)})", "",
          "| goal | measured | needed | status |", "|---|---:|---:|---|"]
    for t in targets:
        measured, needed = _goal_cells(t)
        L.append(f"| {t['goal']} | {measured} | {needed} | {t['status']} |")
    L.append("")


def _peer_goals(L, section, targets):
    """One row per case (and marked extra figure), one column per engine and loop."""
    cols = [(eng, loop) for eng in ("io_uring", "thread") for loop in LOOPS
            if any(t["engine"] == eng and t["loop"] == loop for t in targets)]
    rows, cells = [], {}
    for t in targets:
        key = (t["case"], t["figure"], t["lib"] in PACKAGE)
        if key not in cells:
            rows.append(key)
            cells[key] = {}
        ratio = fmt_ratio(t["value"])
        peer = t["best_peer"]
        cells[key][(t["engine"], t["loop"])] = (
            f"{ratio} ({peer})" if t["status"] == "pass" else f"**MISS** {ratio} ({peer})")
    L += [f"### {section} ({_tally(targets)})", "",
          "Each cell is corvane's median over the best peer's on the same loop, with that "
          "peer: above 1.00x is ahead, or below 1.00x for figures where lower is better "
          "(marked). `_corvane` on each engine; the package (corvane.open) where the case "
          "says so.", "",
          "| case | " + " | ".join(f"{eng} ({loop_tag(loop)})" for eng, loop in cols) + " |",
          "|---|" + "---:|" * len(cols)]
    lower = {(t["case"], t["figure"]) for t in targets if t.get("at_most")}
    for case, figure, package in rows:
        label = f"`{case}`" + (" (package)" if package else "")
        if figure:
            label += f" [{figure}]"
        if (case, figure) in lower:
            label += " (lower is better)"
        L.append(f"| {label} | " + " | ".join(
            cells[(case, figure, package)].get(col, "-") for col in cols) + " |")
    L.append("")


def _goals(L, targets):
    L += ["## Goals for corvane (default loop unless stated)", "",
          f"{len(targets)} goals: {_tally(targets)}.", ""]
    sections = list(SECTIONS) + sorted({t.get("section", "Other") for t in targets}
                                       - set(SECTIONS))
    for section in sections:
        picked = [t for t in targets if t.get("section", "Other") == section]
        if not picked:
            continue
        if all(t.get("peer") for t in picked):
            _peer_goals(L, section, picked)
        else:
            _fixed_goals(L, section, picked)


def write(path, machine, cfg, cases, rows, fio, targets, errors, wall, smoke):
    R = lookup(rows)
    L = []
    _header(L, machine, cfg, wall, smoke)
    for gid in GROUPS:
        group_cases = [c for c in cases if c.group == gid]
        if any(r["group"] == gid for r in rows):
            _group(L, gid, group_cases, R, cfg, machine)
    _fio(L, fio)
    _goals(L, targets)
    if errors:
        L += ["## Errors", ""]
        for e in errors:
            L.append(f"- {e['case']} / {e['lib']} / {e['loop']}: {e['error'].splitlines()[0]}")
        L.append("")
    text = "\n".join(L)
    with open(path, "w") as f:
        f.write(text)
    return text
