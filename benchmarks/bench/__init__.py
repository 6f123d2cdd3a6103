"""The benchmark harness behind benchmarks/run.py.

    settings.py   sizes, budgets and repetitions of the full and the smoke run
    case.py       what a case is: its measurement, libraries, ratios, extra figures
    cases/        one module per case family; cases/__init__.py lists them and the groups
    peers/        one adapter module per library; peers/__init__.py lists the libraries
    files.py      the test files the cases share, made once per run
    loops.py      a fresh event loop for each measurement
    cpu.py        system-wide and process CPU time over a timed part
    fio.py        fio, as the device reference and as the kernel-level reference section
    schedule.py   interleaved, shuffled repetitions of every case for every library
    stats.py      median, min and max of repeated measurements
    results.py    result rows: medians, ratios and extra figures per (case, library, loop)
    goals.py      the goals corvane is held to
    machine.py    the machine header of the report
    report/       results.md and the charts

The harness runs on the main thread of the runner; the libraries' own
threads never call into it.
"""
