#!/usr/bin/python3
"""Plots what `velkarin_bench --json FILE` wrote: wall time against thresholds taken, log-log.

    tools/plot_bench.py BENCH.json OUT.png

One mark per workload and program (engine and reference), labelled with the workload's name,
over faint diagonals of constant time per threshold. Needs Debian's python3-matplotlib
(`apt-get install python3-matplotlib`); run it with /usr/bin/python3, which has it.
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print("usage: plot_bench.py BENCH.json OUT.png", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        bench = json.load(f)
    if bench.get("mode") == "reader":
        print(f"plot_bench.py: {argv[1]} holds the --reader rows, which have no thresholds to plot",
              file=sys.stderr)
        return 1
    records = bench["records"]
    if not records:
        print(f"plot_bench.py: {argv[1]} holds no records", file=sys.stderr)
        return 1

    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
    series = [
        ("reference", "reference_median_ns", "s", "tab:red"),
        ("engine", "engine_median_ns", "o", "tab:blue"),
    ]
    times = []
    for label, key, marker, color in series:
        points = [(r["thresholds_taken"], r[key] / 1e9, r["workload"]) for r in records
                  if r[key] is not None]
        if not points:
            continue
        ax.scatter([p[0] for p in points], [p[1] for p in points], marker=marker, color=color,
                   label=label, zorder=3)
        for x, y, name in points:
            ax.annotate(name, (x, y), textcoords="offset points", xytext=(6, 4), fontsize=8,
                        color=color)
        times += [p[1] for p in points]

    ax.set_xscale("log")
    ax.set_yscale("log")
    lo_x = min(r["thresholds_taken"] for r in records) / 2
    hi_x = max(r["thresholds_taken"] for r in records) * 2
    ax.set_xlim(lo_x, hi_x)
    ax.set_ylim(min(times) / 3, max(times) * 3)
    # Time per threshold taken: a diagonal of slope 1 for each power of ten of nanoseconds.
    for ns in (0.1, 1, 10, 100, 1000):
        ax.plot([lo_x, hi_x], [lo_x * ns / 1e9, hi_x * ns / 1e9], color="0.85", linewidth=0.8,
                zorder=1)
        ax.annotate(f"{ns:g} ns/threshold", (hi_x, hi_x * ns / 1e9), textcoords="offset points",
                    xytext=(-4, 2), ha="right", fontsize=7, color="0.6", annotation_clip=True)

    cores = records[0].get("cores")
    ax.set_title(f"velkarin_60: whole program, median of {bench['repeats']} run(s), "
                 f"{cores} cores, seed {bench['seed']}", fontsize=10)
    ax.set_xlabel("thresholds taken")
    ax.set_ylabel("wall time (s)")
    ax.grid(True, which="major", color="0.92", zorder=0)
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(argv[2], metadata={"Software": None})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
