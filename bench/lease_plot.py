#!/usr/bin/env python3
"""Table and plot of two lease_bench runs (JSON output, before and after a change).

Usage: lease_plot.py BEFORE.json AFTER.json OUT.png
Prints the Markdown table of bench/README.md (median per size, cost per lease, ratios to
the read + write + fsync floor of the same run, the answer tree's bytes per lease) and
draws cost per lease against the lease count for list, refresh, expiry pass, removal and
the answer tree alone beside the floor with gnuplot.
"""
import json
import subprocess
import sys
import tempfile

ROWS = [
    ("list v2 \"all\"", "BM_ListAllV2"),
    ("refresh", "BM_Refresh"),
    ("expiry pass", "BM_PruneExpired"),
    ("removal of 10, exported pass", "BM_RemoveDevices"),
    ("removal of 10, delete_devices pass", "BM_RemoveDevicesOnePass"),
    ("read + write + fsync (floor)", "BM_SequentialReadWrite"),
    ("answer written by JsonCpp", "BM_WriteJsonCpp"),
    ("answer written by the host", "BM_WriteHost"),
    ("answer tree alone (built and torn down)", "BM_AnswerTree"),
]
# The lines of the plot: the passes, the floor and the answer tree.
PLOTTED = [ROWS[i] for i in (0, 1, 2, 3, 4, 5, 8)]
SIZES = [1000, 10000, 100000]


def medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    out = {}
    for r in runs:
        if r.get("aggregate_name", "median") != "median" and "aggregate_name" in r:
            continue
        name = r["run_name"].split("/")
        if len(name) < 2 or not name[1].isdigit():
            continue
        ms = r["real_time"] if r["time_unit"] == "ms" else r["real_time"] / 1e6
        out[(name[0], int(name[1]))] = ms
        if "tree_B" in r:
            out[("tree_B", int(name[1]))] = r["tree_B"]
        if "peak_MiB" in r:
            out[("peak", int(name[1]))] = r["peak_MiB"]
            out[("idle", int(name[1]))] = r["idle_MiB"]
    return out


def per(ns):
    return f"{ns / 1000:.2f} µs" if ns >= 1000 else f"{ns:.0f} ns"


def main():
    before, after, png = medians(sys.argv[1]), medians(sys.argv[2]), sys.argv[3]
    print("| benchmark | before, 100,000 | after, 1,000 | after, 10,000 | after, 100,000 |"
          " after per lease 100k / 1k | before / floor | after / floor |")
    print("|---|---|---|---|---|---|---|---|")
    for label, key in ROWS:
        a = [after.get((key, n)) for n in SIZES]
        b = before.get((key, 100000))
        fa, fb = after.get(("BM_SequentialReadWrite", 100000)), before.get(
            ("BM_SequentialReadWrite", 100000))
        cell = lambda v, n: "—" if v is None else f"{v:.3g} ms ({per(v / n * 1e6)})"
        flat = "—" if None in (a[0], a[2]) else f"{(a[2] / 1e5) / (a[0] / 1e3):.2f}"
        rb = "—" if b is None else f"{b / fb:.1f}x"
        ra = "—" if a[2] is None else f"{a[2] / fa:.1f}x"
        print(f"| {label} | {cell(b, 100000)} | {cell(a[0], 1000)} | {cell(a[1], 10000)} |"
              f" {cell(a[2], 100000)} | {flat} | {rb} | {ra} |")
    for n in (1000, 100000):
        print(f"\npeak RSS of one list at {n}: before {before.get(('peak', n), 0):.1f} MiB, "
              f"after {after.get(('peak', n), 0):.1f} MiB (an idle process: "
              f"{after.get(('idle', n), 0):.1f} MiB)")
    for n in SIZES:
        if ("tree_B", n) in after:
            print(f"\nanswer tree at {n}: {after[('tree_B', n)]:.0f} bytes per lease "
                  f"({after[('tree_B', n)] * n / 2**20:.1f} MiB)")
    with tempfile.NamedTemporaryFile("w", suffix=".dat", delete=False) as dat:
        for n in SIZES:
            vals = []
            for _, key in PLOTTED:
                for run in (before, after):
                    v = run.get((key, n))
                    vals.append("NaN" if v is None else f"{v / n * 1e6:.1f}")
            dat.write(f"{n} " + " ".join(vals) + "\n")
    plots = []
    for i, (label, _) in enumerate(PLOTTED):
        col_b, col_a = 2 + 2 * i, 3 + 2 * i
        title = label.replace('"', '')
        plots.append(f"'{dat.name}' using 1:{col_b} with linespoints dt 2 lc {i + 1} "
                     f"title '{title}, before'")
        plots.append(f"'{dat.name}' using 1:{col_a} with linespoints lw 2 lc {i + 1} "
                     f"title '{title}, after'")
    script = (f"set terminal pngcairo noenhanced size 1000,700\nset output '{png}'\n"
              "set logscale xy\nset xrange [700:150000]\n"
              "set xlabel 'leases'\nset ylabel 'ns per lease (wall clock)'\n"
              "set key below\nset grid\n"
              "set title 'lease passes: cost per lease against the lease count'\n"
              "plot " + ", ".join(plots) + "\n")
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
