#!/usr/bin/python3
"""Plots what `velkarin_bench --json FILE` wrote, or prints its Markdown tables again.

    tools/plot_bench.py BENCH.json OUT.png
    tools/plot_bench.py --tables BENCH.json...

The first form plots wall time against thresholds taken, log-log: one mark per workload and
program (engine and reference), labelled with the workload's name, over faint diagonals of
constant time per threshold. The reading rows (`velkarin_bench --reader`) have no thresholds and
are not plotted. The rows of `velkarin_bench --threads` are plotted apart: for each workload, the
ratio of the default run's time to the one-thread run's, on a log scale, against its one-thread
time. It needs Debian's python3-matplotlib (`apt-get install python3-matplotlib`); run
it with /usr/bin/python3, which has it.

The second form prints, for each file in turn, the table that the harness printed for that run,
with the same columns and the same figures, so that the tables of the README can be made again
from the JSON. It needs no matplotlib.

The JSON, in every mode of the harness:

    {"mode": "comparison" | "scaling" | "reader" | "threads" | "tiny" | "many", "commit": C, "compiler": CC,
     "cpu": CPU, "cores": N, "seed": S, "repeats": R,
     "records": [
      {"workload": NAME, "n": N, "f": F, "thresholds_taken": T or null, "text_bytes": B or null,
       "cores": C, "programs": [{"name": NAME, "min_ns": NS, "median_ns": NS, "max_ns": NS,
                                 "peak_kib": KIB}, ...]}, ...]}

Each program's times are the least, the median and the greatest of its counted runs, which come
after one warm-up run that is not counted.

In the threads mode the programs are the engine with --threads=1, named "engine --threads=1",
and the engine with no options, named "engine"; each carries "threads": N as well, the cores for
the second.

The tiny mode (`velkarin_bench --tiny`) has "runs_in_a_row": K after "repeats": each counted
sample is K runs in a row of one program, and its times are the means of a run in a sample. Its
programs are "reference", "engine --threads=1" and "engine"; with --baseline, also "baseline",
another build run with no options, whose path is the top-level "baseline".
"""

import decimal
import json
import sys

USAGE = "usage: plot_bench.py BENCH.json OUT.png\n       plot_bench.py --tables BENCH.json..."


class BenchError(Exception):
    pass


def load(path):
    with open(path, encoding="utf-8") as f:
        bench = json.load(f)
    if not isinstance(bench, dict) or "mode" not in bench or "records" not in bench:
        raise BenchError(f"{path} is not the JSON of velkarin_bench --json (no mode or records)")
    for r in bench["records"]:
        if "programs" not in r:
            raise BenchError(f"{path}: a record of {r.get('workload')} has no programs")
    return bench


def timing(record, name):
    """The {"median_ns", "peak_kib"} of the program called `name`, or None."""
    for p in record["programs"]:
        if p["name"] == name:
            return p
    return None


def needed(record, name):
    t = timing(record, name)
    if t is None:
        raise BenchError(f"the record of {record['workload']} has no timing of the {name}")
    return t


# The harness's formatting, figure for figure: Python's % formatting rounds as printf does.

def three_digits(v):
    return ("%.2f" if v < 10.0 else "%.1f" if v < 100.0 else "%.0f") % v


def format_time(ns):
    t = float(ns)
    if t < 1e3:
        return f"{ns} ns"
    if t < 1e6:
        return three_digits(t / 1e3) + " µs"
    if t < 1e9:
        return three_digits(t / 1e6) + " ms"
    return three_digits(t / 1e9) + " s"


def format_ratio(r):
    return three_digits(r) + "×"


def format_mib(kib):
    return "%.1f" % (kib / 1024.0)


def format_count(v):
    return f"{v:,}"


def format_taken(taken):
    return "–" if taken is None else format_count(taken)


def format_ns_per(ns, count):
    if count is None or count <= 0:
        return "–"
    return "%.1f" % (ns / count)


def time_ratio(a, b):
    return format_ratio(a["median_ns"] / max(b["median_ns"], 1))


def rate_text(f):
    """f as the harness writes it, as std::to_chars does: the shortest digits that read back as
    the same double, fixed or scientific (an exponent of two digits at least), whichever is
    shorter, fixed on a tie."""
    sign, digits, exponent = decimal.Decimal(repr(float(f))).normalize().as_tuple()
    digits = "".join(map(str, digits))
    point = len(digits) + exponent  # the digits stand for 0.DIGITS * 10^point
    if exponent >= 0:
        fixed = digits + "0" * exponent
    elif point > 0:
        fixed = digits[:point] + "." + digits[point:]
    else:
        fixed = "0." + "0" * -point + digits
    e = point - 1
    scientific = (digits[0] + ("." + digits[1:] if len(digits) > 1 else "") +
                  ("e-" if e < 0 else "e+") + "%02d" % abs(e))
    text = fixed if len(fixed) <= len(scientific) else scientific
    return ("-" if sign else "") + text


def markdown_table(header, rows):
    """The harness's table: padded, the first column left aligned, the others right aligned."""
    width = [max([3, len(h)] + [len(row[c]) for row in rows]) for c, h in enumerate(header)]

    def line(row):
        cells = [(cell.ljust(width[c]) if c == 0 else cell.rjust(width[c]))
                 for c, cell in enumerate(row)]
        return "| " + " | ".join(cells) + " |"

    rule = "|" + "|".join((" :" + "-" * (w - 1) + " ") if c == 0 else (" " + "-" * (w - 1) + ": ")
                          for c, w in enumerate(width)) + "|"
    return "\n".join([line(header), rule] + [line(row) for row in rows])


def comparison_table(records):
    header = ["workload", "n", "f", "thresholds taken", "reference time", "engine time",
              "ratio (reference/engine)", "reference peak MiB", "engine peak MiB", "memory ratio"]
    rows = []
    for r in records:
        ref = needed(r, "reference")
        engine = needed(r, "engine")
        rows.append([r["workload"], format_count(r["n"]), rate_text(r["f"]),
                     format_taken(r["thresholds_taken"]), format_time(ref["median_ns"]),
                     format_time(engine["median_ns"]), time_ratio(ref, engine),
                     format_mib(ref["peak_kib"]), format_mib(engine["peak_kib"]),
                     format_ratio(ref["peak_kib"] / max(engine["peak_kib"], 1))])
    return markdown_table(header, rows)


def scaling_table(records):
    # The reference's columns are there when it was run (--scaling --with-reference).
    with_reference = any(timing(r, "reference") is not None for r in records)
    header = ["workload", "n", "f", "thresholds taken", "engine time", "engine ns/threshold",
              "engine peak MiB"]
    if with_reference:
        header += ["reference time", "reference ns/threshold", "ratio (reference/engine)"]
    rows = []
    for r in records:
        engine = needed(r, "engine")
        taken = r["thresholds_taken"]
        row = [r["workload"], format_count(r["n"]), rate_text(r["f"]), format_taken(taken),
               format_time(engine["median_ns"]), format_ns_per(engine["median_ns"], taken),
               format_mib(engine["peak_kib"])]
        if with_reference:
            ref = needed(r, "reference")
            row += [format_time(ref["median_ns"]), format_ns_per(ref["median_ns"], taken),
                    time_ratio(ref, engine)]
        rows.append(row)
    return markdown_table(header, rows)


def reading_table(records):
    header = ["workload", "n", "f", "text MiB", "plain loop", "reader", "reader on from_chars",
              "program", "program, 1 thread", "reader/plain", "from_chars/fast path",
              "program/plain", "1 thread/plain", "plain peak", "reader peak", "program peak",
              "1 thread peak"]
    rows = []
    for r in records:
        plain = needed(r, "plain loop")
        reader = needed(r, "reader")
        from_chars = needed(r, "reader on from_chars")
        program = needed(r, "program")
        one = needed(r, "program on 1 thread")
        if r["text_bytes"] is None:
            raise BenchError(f"the reading record of {r['workload']} has no text_bytes")
        rows.append([r["workload"], format_count(r["n"]), rate_text(r["f"]),
                     format_mib(r["text_bytes"] // 1024), format_time(plain["median_ns"]),
                     format_time(reader["median_ns"]), format_time(from_chars["median_ns"]),
                     format_time(program["median_ns"]), format_time(one["median_ns"]),
                     time_ratio(reader, plain), time_ratio(from_chars, reader),
                     time_ratio(program, plain), time_ratio(one, plain),
                     format_mib(plain["peak_kib"]), format_mib(reader["peak_kib"]),
                     format_mib(program["peak_kib"]), format_mib(one["peak_kib"])])
    return markdown_table(header, rows)


def thread_programs(record):
    """The record's programs run with --threads=N, each with its N."""
    programs = [p for p in record["programs"] if p.get("threads") is not None]
    if not programs:
        raise BenchError(f"the record of {record['workload']} has no program with threads")
    return programs


def default_and_one(record):
    """The record's runs of the engine with no options and on one thread."""
    programs = {p["name"]: p for p in thread_programs(record)}
    one, default = programs.get("engine --threads=1"), programs.get("engine")
    if one is None or default is None:
        raise BenchError(f"the record of {record['workload']} has no timing on 1 thread")
    return default, one


def threads_table(records):
    header = ["workload", "n", "f", "thresholds taken", "1 thread", "default",
              "default / 1 thread", "1 thread peak MiB", "default peak MiB"]
    rows = []
    worst = None
    for r in records:
        default, one = default_and_one(r)
        ratio = default["median_ns"] / max(one["median_ns"], 1)
        if worst is None or ratio > worst[0]:
            worst = (ratio, f"{r['workload']} (n = {r['n']}, f = {rate_text(r['f'])})")
        rows.append([r["workload"], format_count(r["n"]), rate_text(r["f"]),
                     format_taken(r["thresholds_taken"]), format_time(one["median_ns"]),
                     format_time(default["median_ns"]), f"{ratio:.2f}",
                     format_mib(one["peak_kib"]), format_mib(default["peak_kib"])])
    table = markdown_table(header, rows)
    if worst is not None:
        table += f"\n\nWorst ratio: {worst[0]:.2f}, on {worst[1]}."
    return table


def tiny_table(records):
    # The baseline's columns are there when one was run (--tiny --baseline).
    with_baseline = any(timing(r, "baseline") is not None for r in records)
    header = ["test", "n", "f", "thresholds taken", "reference", "engine, 1 thread", "engine",
              "engine / reference", "engine / 1 thread", "engine peak MiB"]
    if with_baseline:
        header += ["baseline", "engine / baseline", "baseline peak MiB"]
    rows = []
    for r in records:
        ref = needed(r, "reference")
        one = needed(r, "engine --threads=1")
        engine = needed(r, "engine")
        row = [r["workload"], format_count(r["n"]), rate_text(r["f"]),
               format_taken(r["thresholds_taken"]), format_time(ref["median_ns"]),
               format_time(one["median_ns"]), format_time(engine["median_ns"]),
               time_ratio(engine, ref), time_ratio(engine, one), format_mib(engine["peak_kib"])]
        if with_baseline:
            base = needed(r, "baseline")
            row += [format_time(base["median_ns"]), time_ratio(engine, base),
                    format_mib(base["peak_kib"])]
        rows.append(row)
    return markdown_table(header, rows)


def per_threshold(ns, taken):
    return "-" if not taken else f"{ns / taken:.3f}"


def many_table(records):
    # The baseline's columns are there when one was run (--many --baseline).
    with_baseline = any(timing(r, "baseline --threads=1") is not None for r in records)
    header = ["workload", "n", "f", "thresholds taken", "1 thread", "ns / threshold", "default",
              "ns / threshold, default", "default / 1 thread"]
    if with_baseline:
        header += ["baseline, 1 thread", "1 thread / baseline"]
    # Runs of the baseline with no options came later: their columns, where the JSON has them.
    with_baseline_default = any(timing(r, "baseline") is not None for r in records)
    if with_baseline_default:
        header += ["baseline, default", "default / baseline default"]
    rows = []
    for r in records:
        default, one = default_and_one(r)
        taken = r["thresholds_taken"]
        row = [r["workload"], format_count(r["n"]), rate_text(r["f"]), format_taken(taken),
               format_time(one["median_ns"]), per_threshold(one["median_ns"], taken),
               format_time(default["median_ns"]), per_threshold(default["median_ns"], taken),
               f"{default['median_ns'] / max(one['median_ns'], 1):.2f}"]
        if with_baseline:
            base = needed(r, "baseline --threads=1")
            row += [format_time(base["median_ns"]),
                    f"{one['median_ns'] / max(base['median_ns'], 1):.2f}"]
        if with_baseline_default:
            base = needed(r, "baseline")
            row += [format_time(base["median_ns"]),
                    f"{default['median_ns'] / max(base['median_ns'], 1):.2f}"]
        rows.append(row)
    return markdown_table(header, rows)


TABLES = {"comparison": comparison_table, "scaling": scaling_table, "reader": reading_table,
          "threads": threads_table, "tiny": tiny_table, "many": many_table}


def print_tables(paths):
    tables = []
    for path in paths:
        bench = load(path)
        make = TABLES.get(bench["mode"])
        if make is None:
            raise BenchError(f"{path}: unknown mode {bench['mode']!r}")
        table = make(bench["records"])
        if "commit" in bench:
            table = (f"Commit {bench['commit']}, built with {bench['compiler']}, on {bench['cpu']} "
                     f"({bench['cores']} cores).\n\n") + table
        tables.append(table)
    print("\n\n".join(tables))


# Known programs keep their marks; any other gets the next of these.
MARKS = {"reference": ("s", "tab:red"), "engine": ("o", "tab:blue")}
OTHER_MARKS = [("^", "tab:green"), ("D", "tab:purple"), ("v", "tab:orange"), ("P", "tab:brown")]


def plot(path, out):
    import matplotlib

    matplotlib.use("Agg")  # files only, no display
    import matplotlib.pyplot as plt

    bench = load(path)
    if bench["mode"] == "threads":
        plot_threads(bench, path, out, plt)
        return
    records = [r for r in bench["records"] if r["thresholds_taken"] is not None]
    if not records:
        what = ("the --reader rows, which have no thresholds to plot"
                if bench["mode"] == "reader" and bench["records"] else "no records with thresholds")
        raise BenchError(f"{path} holds {what}")

    names = []  # the programs, in the order the records first name them
    for r in records:
        for p in r["programs"]:
            if p["name"] not in names:
                names.append(p["name"])
    # The reference first, as the harness runs it, then the engine, then the rest.
    names.sort(key=lambda name: list(MARKS).index(name) if name in MARKS else len(MARKS))

    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
    times = []
    others = iter(OTHER_MARKS)
    for name in names:
        marker, color = MARKS[name] if name in MARKS else next(others, ("x", "0.3"))
        points = [(r["thresholds_taken"], t["median_ns"] / 1e9, r["workload"]) for r in records
                  if (t := timing(r, name)) is not None]
        ax.scatter([p[0] for p in points], [p[1] for p in points], marker=marker, color=color,
                   label=name, zorder=3)
        for x, y, workload in points:
            ax.annotate(workload, (x, y), textcoords="offset points", xytext=(6, 4), fontsize=8,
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
    fig.savefig(out, metadata={"Software": None})


def plot_threads(bench, path, out, plt):
    """Per workload, the default's time over the one thread's, against the one thread's time."""
    records = bench["records"]
    if not records:
        raise BenchError(f"{path} holds no records")
    fig, ax = plt.subplots(figsize=(8, 5.5), dpi=110)
    for r in records:
        default, one = default_and_one(r)
        x = one["median_ns"] / 1e9
        y = default["median_ns"] / max(one["median_ns"], 1)
        ax.plot([x], [y], marker="o", color="tab:blue", zorder=3)
        ax.annotate(r["workload"], (x, y), textcoords="offset points", xytext=(4, 2), fontsize=7)
    ax.axhline(1.0, color="0.5", linewidth=0.8, zorder=2)
    ax.set_xscale("log")
    ax.set_yscale("log")
    cores = records[0].get("cores")
    ax.set_title(f"velkarin_60 with no options against --threads=1: median of "
                 f"{bench['repeats']} run(s), {cores} cores, seed {bench['seed']}", fontsize=10)
    ax.set_xlabel("time on one thread (s)")
    ax.set_ylabel("default time / one-thread time")
    ax.grid(True, which="major", color="0.92", zorder=0)
    fig.tight_layout()
    fig.savefig(out, metadata={"Software": None})


def main(argv):
    try:
        if len(argv) >= 3 and argv[1] == "--tables":
            print_tables(argv[2:])
        elif len(argv) == 3 and not argv[1].startswith("-"):
            plot(argv[1], argv[2])
        else:
            print(USAGE, file=sys.stderr)
            return 2
    except KeyError as e:
        print(f"plot_bench.py: the JSON lacks the field {e}", file=sys.stderr)
        return 1
    except (OSError, ValueError, BenchError) as e:
        print(f"plot_bench.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
