#!/usr/bin/env python3
"""Writes bench/RESULTS.md from Google Benchmark's JSON output.

usage: report.py RESULTS.json RESULTS.md "bench/run ARGS" "the benchmark command"

Each figure pairs this library's side with its peer's (or the physical
limit's), both from the same run; every time is the median of the
repetitions (a single run where a benchmark ran once)."""

import json
import os
import platform
import sys
from datetime import datetime, timezone

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians, singles = {}, {}
    for entry in data["benchmarks"]:
        name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            if entry.get("aggregate_name") == "median":
                medians[name] = entry
        elif entry.get("error_occurred"):
            raise SystemExit(f"benchmark {name} failed: {entry.get('error_message')}")
        else:
            singles.setdefault(name, entry)
    table = dict(singles)
    table.update(medians)
    return data.get("context", {}), table


class Results:
    def __init__(self, table):
        self.table = table

    def find(self, name):
        if name in self.table:
            return self.table[name]
        for key, entry in self.table.items():
            if key.startswith(name + "/"):
                return entry
        return None

    def ns(self, name):
        entry = self.find(name)
        if entry is None:
            return None
        return entry["real_time"] * UNITS[entry["time_unit"]]

    def counter(self, name, key):
        entry = self.find(name)
        return None if entry is None else entry.get(key)


def time_text(ns):
    if ns is None:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def ratio_text(value):
    if value is None:
        return "n/a"
    if value >= 100:
        return f"{value:,.0f}"
    return f"{value:.3g}"


def ratio(numerator, denominator):
    if numerator is None or denominator is None or denominator == 0:
        return None
    return numerator / denominator


def status(value, target, at_least):
    if value is None:
        return "not measured"
    met = value >= target if at_least else value <= target
    return "met" if met else "**missed**"


def answer_text(value):
    return "n/a" if value is None else str(int(round(value)))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


POSES = ["far", "nearmiss", "touching", "overlapping"]
POSE_TEXT = {"far": "far apart", "nearmiss": "near miss", "touching": "touching",
             "overlapping": "overlapping"}


def main():
    json_path, out_path, run_command, bench_command = sys.argv[1:5]
    context, table = load(json_path)
    r = Results(table)
    lines = []
    add = lines.append

    add("# Benchmark results")
    add("")
    measured = context.get("date") or datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    add(f"Measured {measured} by `{run_command.strip()}`"
        " (commands at the end). Every figure is a ratio of medians of repeated runs of"
        " both sides, measured side by side in one run over the same voxel content;"
        " absolute times follow as context. Where a target is missed, bench/PROFILE.md shows"
        " where the time goes. Other work on the machine during the run shifts the"
        " absolute times and the thread scaling; the reference columns show how much.")
    add("")
    add("Content: the root cube [-1, 1]^3 split to depth D (cells of edge 2^(1-D), on"
        " OctoMap's grid), a sphere shell of radius 0.8 one cell thick (\"shell\"), a solid"
        " sphere of radius 0.8 (\"ball\"), a solid box of 1.2 x 1.0 x 0.8 (\"box\"). The second"
        " tree is the same content rotated by 0.6 rad about (1, 2, 3) and moved along"
        " (1, 0.3, -0.2): far (4 beyond FCL's first contact), near miss (1.5 cell edges"
        " beyond it), touching (a quarter edge inside it), overlapping (half way to the"
        " center). Both libraries get the same single-precision placement numbers. FCL"
        " 0.7 `fcl::OcTree<double>` over an `octomap::OcTree` holding exactly the same"
        " cells (checked cell by cell before timing; solid content pruned).")
    add("")

    add("## Ratios against the targets")
    add("")
    add("### 1. Clearance 0: `KORVizCheckClearance` from stream bytes vs `fcl::collide`")
    add("")
    add("Speed-up = FCL's time / this library's time. Limit = this library's time / one"
        " popcount pass over the masks of both streams.")
    add("")
    add("| depth | pose | speed-up vs FCL | target | stands | time / popcount pass |"
        " target | stands | answer here / FCL |")
    add("|---|---|---|---|---|---|---|---|---|")
    for depth in (6, 8, 10):
        for pose in POSES:
            base = f"clearance0/shell/d{depth}/{pose}"
            speed = ratio(r.ns(base + "/fcl"), r.ns(base + "/korviz"))
            limit = ratio(r.ns(base + "/korviz"), r.ns(base + "/popcount"))
            speed_target = "≥ 20" if depth < 10 else "—"
            speed_stands = status(speed, 20, True) if depth < 10 else "—"
            limit_target = "≤ 3" if depth == 10 else "—"
            limit_stands = status(limit, 3, False) if depth == 10 else "—"
            answers = (f"{answer_text(r.counter(base + '/korviz', 'answer'))} / "
                       f"{answer_text(r.counter(base + '/fcl', 'answer'))}")
            add(f"| {depth} | {POSE_TEXT[pose]} | {ratio_text(speed)} | {speed_target} |"
                f" {speed_stands} | {ratio_text(limit)} | {limit_target} | {limit_stands} |"
                f" {answers} |")
    add("")
    add("Answers over random poses around the first contact (random rotation and"
        " direction, offset within ±3 cell edges of the contact): \"only here 1\" is the"
        " conservative direction (bounding spheres). At clearance 0 \"only FCL 1\" would be"
        " a fault; at clearance c the tolerance enters the sphere test in quadrature"
        " (3 (c² + H²) against the squared center distance), so there a cell pair closer"
        " than c may be rejected by design.")
    add("")
    add("| depth | poses | clearance 0: same | only here 1 | only FCL 1 |"
        " clearance 2 edges vs `fcl::distance`: same | only here 1 | only FCL 1 |")
    add("|---|---|---|---|---|---|---|---|")
    for depth in (6, 8, 10):
        name = f"agreement/shell/d{depth}/sweep/check"
        values = [r.counter(name, key) for key in (
            "poses", "collide_same", "collide_only_korviz", "collide_only_fcl",
            "within_same", "within_only_korviz", "within_only_fcl")]
        add(f"| {depth} | " + " | ".join(answer_text(v) for v in values) + " |")
    add("")

    add("### 2. Clearance c = 2 cell edges vs `fcl::distance` compared with c")
    add("")
    add("| depth | pose | speed-up | target | stands | answer here / FCL |")
    add("|---|---|---|---|---|---|")
    for depth in (6, 8, 10):
        for pose in POSES:
            base = f"clearanceC/shell/d{depth}/{pose}"
            speed = ratio(r.ns(base + "/fcl_distance"), r.ns(base + "/korviz"))
            answers = (f"{answer_text(r.counter(base + '/korviz', 'answer'))} / "
                       f"{answer_text(r.counter(base + '/fcl_distance', 'answer'))}")
            add(f"| {depth} | {POSE_TEXT[pose]} | {ratio_text(speed)} | ≥ 1000 |"
                f" {status(speed, 1000, True)} | {answers} |")
    add("")

    add("### 3. Truncation to half the stream size vs `memcpy` of the result's size")
    add("")
    add("| content | result bytes | time / memcpy | target | stands |")
    add("|---|---|---|---|---|")
    base = "truncate/shell/d10/half"
    value = ratio(r.ns(base + "/korviz"), r.ns(base + "/memcpy"))
    add(f"| shell, depth 10 | {answer_text(r.counter(base + '/korviz', 'bytes'))} |"
        f" {ratio_text(value)} | ≤ 1.2 | {status(value, 1.2, False)} |")
    add("")

    add("### 4. Expanding the root of a large tree vs one popcount pass over its masks")
    add("")
    add("| content | masks | time / popcount pass | target | stands |")
    add("|---|---|---|---|---|")
    for label, base in (("shell, depth 10", "expand/shell/d10/root"),
                        ("shell, depth 11", "expand/shell/d11/root"),
                        ("ball, depth 8", "expand/ball/d8/root")):
        value = ratio(r.ns(base + "/korviz"), r.ns(base + "/popcount"))
        add(f"| {label} | {answer_text(r.counter(base + '/korviz', 'masks'))} |"
            f" {ratio_text(value)} | ≤ 1.5 | {status(value, 1.5, False)} |")
    add("")

    add("### 5. Concurrent `KORVizCheckClearance` throughput (shell, depth 8, touching)")
    add("")
    add("Reference: the same thread counts running one popcount pass over a stream each"
        " (no allocation, read-only sharing), in the same run: the scaling this machine"
        " gave at the time, with whatever else was running on it.")
    add("")
    add("| threads | throughput / one thread | per thread | target (per thread) | stands |"
        " reference per thread |")
    add("|---|---|---|---|---|---|")
    single = r.counter("threads/shell/d8/touching/t1", "items_per_second")
    reference_single = r.counter("threads/shell/d8/popcount/t1", "items_per_second")
    prefix = "threads/shell/d8/touching/t"
    thread_counts = sorted({int(key[len(prefix):].split("/")[0]) for key in table
                            if key.startswith(prefix)})
    for threads in thread_counts:
        rate = r.counter(f"threads/shell/d8/touching/t{threads}", "items_per_second")
        speed = ratio(rate, single)
        per = None if speed is None else speed / threads
        reference = ratio(r.counter(f"threads/shell/d8/popcount/t{threads}", "items_per_second"),
                          reference_single)
        reference_per = None if reference is None else reference / threads
        add(f"| {threads} | {ratio_text(speed)} | {ratio_text(per)} | ≥ 0.9 |"
            f" {status(per, 0.9, True)} | {ratio_text(reference_per)} |")
    add("")

    add("### 6. Storage: stream bytes vs OctoMap's `writeBinary`, and bytes to a queryable tree")
    add("")
    add("| content | bytes here | bytes OctoMap | here / OctoMap | target | stands |"
        " readBinary / reading here | target | stands |")
    add("|---|---|---|---|---|---|---|---|---|")
    for label, base, surface in (("shell, depth 8", "storage/shell/d8/read", True),
                                 ("shell, depth 10", "storage/shell/d10/read", True),
                                 ("ball, depth 7 (solid)", "storage/ball/d7/read", False)):
        ours = r.counter(base + "/korviz", "bytes")
        theirs = r.counter(base + "/octomap", "bytes")
        size = ratio(ours, theirs)
        speed = ratio(r.ns(base + "/octomap"), r.ns(base + "/korviz"))
        size_target = "≤ 0.5" if surface else "— (surface only)"
        size_stands = status(size, 0.5, False) if surface else "—"
        add(f"| {label} | {answer_text(ours)} | {answer_text(theirs)} | {ratio_text(size)} |"
            f" {size_target} | {size_stands} | {ratio_text(speed)} | ≥ 1000 |"
            f" {status(speed, 1000, True)} |")
    add("")

    add("### 7. Plane query vs `fcl::collide` with an `fcl::Plane`")
    add("")
    add("Plane with normal (0.3, -0.2, 1) normalised: cutting the shell (at 0.1 from the"
        " center), missing it by 2 cell edges, missing it by a lot (at 3).")
    add("")
    add("| depth | plane | speed-up | target | stands | answer here / FCL |")
    add("|---|---|---|---|---|---|")
    for depth in (8, 10):
        for case, text in (("cut", "cuts"), ("little", "misses by a little"),
                           ("lot", "misses by a lot")):
            base = f"plane/shell/d{depth}/{case}"
            speed = ratio(r.ns(base + "/fcl"), r.ns(base + "/korviz"))
            answers = (f"{answer_text(r.counter(base + '/korviz', 'answer'))} / "
                       f"{answer_text(r.counter(base + '/fcl', 'answer'))}")
            add(f"| {depth} | {text} | {ratio_text(speed)} | ≥ 1000 |"
                f" {status(speed, 1000, True)} | {answers} |")
    add("")

    add("## Clearance check per call (clearance 0)")
    add("")
    add("Iterators per call: both roots and every child iterator the tree query built,"
        " counted on the same query outside the timing. Allocations per call: calls of"
        " the global `operator new` during the timed calls.")
    add("")
    add("| content | depth | pose | time per call | iterators per call |"
        " allocations per call | masks in both streams | answer here / FCL |")
    add("|---|---|---|---|---|---|---|---|")
    for shape, depths in (("shell", range(6, 11)), ("box", range(6, 9))):
        for depth in depths:
            for pose in POSES:
                base = f"clearance0/{shape}/d{depth}/{pose}"
                ours = base + "/korviz"
                if r.find(ours) is None:
                    continue
                answers = (f"{answer_text(r.counter(ours, 'answer'))} / "
                           f"{answer_text(r.counter(base + '/fcl', 'answer'))}")
                add(f"| {shape} | {depth} | {POSE_TEXT[pose]} | {time_text(r.ns(ours))} |"
                    f" {answer_text(r.counter(ours, 'iterators'))} |"
                    f" {ratio_text(r.counter(ours, 'allocs'))} |"
                    f" {answer_text(r.counter(ours, 'masks'))} | {answers} |")
    add("")

    add("## Absolute figures")
    add("")
    add(f"Machine: {cpu_model()}, {os.cpu_count()} logical cores"
        f" (Google Benchmark: {context.get('num_cpus', '?')} CPUs at"
        f" {context.get('mhz_per_cpu', '?')} MHz), {platform.system()} {platform.release()};"
        " project built in Release (Debian's Google Benchmark reports its own library as"
        f" a {context.get('library_build_type', '?')} build; that touches only the harness).")
    add("")
    add("| benchmark | median real time | iterations per repetition |")
    add("|---|---|---|")
    for name in table:
        entry = table[name]
        add(f"| `{name}` | {time_text(r.ns(name))} | {entry.get('iterations', '?')} |")
    add("")

    add("## Commands")
    add("")
    add("```")
    add(run_command.strip())
    add(f"# ran: {bench_command}")
    add("```")
    add("")
    with open(out_path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
