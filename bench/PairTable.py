#!/usr/bin/env python3
"""Prints one table of every benchmark pair: ours, the other, and ours / other in time.

usage: PairTable.py Pairs.tsv RESULTS_DIR

RESULTS_DIR holds one Google Benchmark JSON file per program, named <program>.json. Runs with
real time (the "/real_time" ones) are compared in real time, the others in CPU time; with
repetitions, their medians. A pair whose
runs are missing (a skipped or failed benchmark) is listed as such, never left out.
"""

import json
import os
import sys

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(results_dir, program):
    path = os.path.join(results_dir, program + ".json")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs, medians = {}, {}
    for run in data.get("benchmarks", []):
        if run.get("error_occurred"):
            continue
        name = run.get("run_name", run["name"])
        key = "real_time" if "/real_time" in name else "cpu_time"
        value = run[key] * UNITS[run.get("time_unit", "ns")]
        if run.get("run_type", "iteration") == "iteration":
            runs[name] = value
        elif run.get("aggregate_name") == "median":
            medians[name] = value
    # With repetitions, the median of each stands for it.
    runs.update(medians)
    return runs


def pairs_of(runs, ours, other):
    """(suffix, our ns, other ns) for every argument set both were run with."""
    found = []
    for name, ours_ns in runs.items():
        if name == ours or name.startswith(ours + "/"):
            suffix = name[len(ours):]
            if other + suffix in runs:
                found.append((suffix, ours_ns, runs[other + suffix]))
    # Arguments in their natural order: /64 before /4096 before /1048576.
    def order(item):
        return [int(part) if part.isdigit() else part for part in item[0].replace(":", "/").split("/")]
    return sorted(found, key=order)


def format_ns(value):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value:.3g} ns"


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    table, results_dir = argv
    cache = {}
    lines = []
    with open(table, encoding="utf-8") as f:
        for row in f:
            if not row.strip() or row.startswith("#"):
                continue
            program, ours, other, kind = row.rstrip("\n").split("\t")
            if program not in cache:
                cache[program] = load(results_dir, program)
            runs = cache[program]
            found = pairs_of(runs, ours, other) if runs is not None else []
            if not found:
                lines.append((program, ours, other, kind, "-", "-", "not run"))
            for suffix, ours_ns, other_ns in found:
                lines.append((program, ours + suffix, other + suffix, kind, format_ns(ours_ns),
                              format_ns(other_ns), f"{ours_ns / other_ns:.2f}"))
    headers = ("program", "ours", "other", "kind", "ours time", "other time", "ours/other")
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(headers)]
    for line in [headers] + lines:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
