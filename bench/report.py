#!/usr/bin/env python3
"""Writes bench/RESULTS.md from Google Benchmark's JSON output.

usage: report.py RESULTS.json RESULTS.md "bench/run ARGS" "the benchmark command"
                 [FRAGMENT.md ...]

Fragments (markdown sections written by the bench's Python scripts) are
appended after the figures, each as it stands; a missing one is skipped.
Next to RESULTS.md it draws speedup.png: speed-up over FCL by depth for each
pose, a call from bytes and a call on prepared trees.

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


# Every target judged so far: "met", "**missed**" or "not measured".
VERDICTS = []


def status(value, target, at_least):
    if value is None:
        verdict = "not measured"
    else:
        met = value >= target if at_least else value <= target
        verdict = "met" if met else "**missed**"
    VERDICTS.append(verdict)
    return verdict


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
             "overlapping": "deep overlap"}
# Every content the clearance benchmarks build, with its depths.
CONTENTS = (("shell", range(6, 11)), ("ball", (6, 8, 10)), ("box", range(6, 9)))
CLOSE_POSES = ("nearmiss", "touching")


def speed_target(depth, pose):
    """The targets for a call from bytes: (threshold, text). A floor of 3 in
    every scene; near contact at depths 6-8 and deep overlap, more."""
    if depth <= 8 and pose in CLOSE_POSES:
        return 20, "≥ 20"
    if pose == "overlapping":
        return 10, "≥ 10"
    return 3, "≥ 3"


def prepared_target(depth):
    return (20, "≥ 20") if depth <= 8 else (5, "≥ 5")


def answers_text(r, ours, theirs):
    return (f"{answer_text(r.counter(ours, 'answer'))} / "
            f"{answer_text(r.counter(theirs, 'answer'))}")


def clearance_sections(r, table, add):
    add("### 1. Clearance 0: `KORVizCheckClearance` from stream bytes vs `fcl::collide`")
    add("")
    add("Speed-up = FCL's time / this library's time, FCL on trees built before the"
        " timing, this library from the stream bytes on every call. Deep overlap: the"
        " second copy half way to its first contact, which puts the centers of the"
        " spheres about one radius (0.8) apart. Allocations: calls of `operator new` per"
        " call, next to the time.")
    add("")
    add("| content | depth | pose | speed-up vs FCL | target | stands | time | allocations |"
        " answer here / FCL |")
    add("|---|---|---|---|---|---|---|---|---|")
    allocations = set()
    for shape, depths in CONTENTS:
        for depth in depths:
            for pose in POSES:
                base = f"clearance0/{shape}/d{depth}/{pose}"
                if r.find(base + "/korviz") is None:
                    continue
                speed = ratio(r.ns(base + "/fcl"), r.ns(base + "/korviz"))
                threshold, text = speed_target(depth, pose)
                allocs = r.counter(base + "/korviz", "allocs")
                if allocs is not None:
                    allocations.add(round(allocs, 3))
                add(f"| {shape} | {depth} | {POSE_TEXT[pose]} | {ratio_text(speed)} | {text} |"
                    f" {status(speed, threshold, True)} | {time_text(r.ns(base + '/korviz'))} |"
                    f" {ratio_text(allocs)} |"
                    f" {answers_text(r, base + '/korviz', base + '/fcl')} |")
    add("")
    if allocations:
        constant = len(allocations) == 1
        VERDICTS.append("met" if constant else "**missed**")
        add(f"Allocations per call across every content, depth and pose: "
            f"{', '.join(ratio_text(a) for a in sorted(allocations))}; target: one constant,"
            f" independent of what the query visits: {'met' if constant else '**missed**'}.")
        add("")

    add("### 2. Prepared trees (directory built once, many poses) vs `fcl::collide`")
    add("")
    add("Both trees prepared once before the timing; each call checks one pose"
        " (`CheckClearance`), or 64 poses at once (`CheckClearanceMany`, time per pose)."
        " Preparing: building both trees' directories from the streams, once.")
    add("")
    add("| content | depth | pose | speed-up vs FCL | target | stands | speed-up, 64 poses a call |"
        " time per pose | allocations | preparing both | answer here / FCL |")
    add("|---|---|---|---|---|---|---|---|---|---|---|")
    measured = False
    for shape, depths in CONTENTS:
        for depth in depths:
            for pose in POSES:
                base = f"prepared/{shape}/d{depth}/{pose}"
                if r.find(base + "/korviz") is None:
                    continue
                measured = True
                fcl = r.ns(f"clearance0/{shape}/d{depth}/{pose}/fcl")
                speed = ratio(fcl, r.ns(base + "/korviz"))
                many = r.ns(base + "/many")
                batch = r.counter(base + "/many", "batch")
                per_pose = None if many is None or not batch else many / batch
                threshold, text = prepared_target(depth)
                add(f"| {shape} | {depth} | {POSE_TEXT[pose]} | {ratio_text(speed)} | {text} |"
                    f" {status(speed, threshold, True)} |"
                    f" {ratio_text(ratio(fcl, per_pose))} | {time_text(r.ns(base + '/korviz'))} |"
                    f" {ratio_text(r.counter(base + '/korviz', 'allocs'))} |"
                    f" {time_text(r.ns(f'prepare/{shape}/d{depth}/both/korviz'))} |"
                    f" {answers_text(r, base + '/korviz', f'clearance0/{shape}/d{depth}/{pose}/fcl')} |")
    if not measured:
        add("| — | — | — | not measured (this build has no prepared trees) | | | | | | | |")
    add("")
    if measured:
        add("Near contact, a call on prepared trees against the same call from the stream"
            " bytes, same run (prepared trees keep the box of the cells below each node,"
            " which a call from bytes cannot afford to build):")
        add("")
        add("| content | depth | pose | speed-up vs the call from bytes | target | stands |")
        add("|---|---|---|---|---|---|")
        for shape, depths in CONTENTS:
            for depth in depths:
                if depth < 8:
                    continue
                for pose in CLOSE_POSES:
                    prepared = f"prepared/{shape}/d{depth}/{pose}/korviz"
                    from_bytes = f"clearance0/{shape}/d{depth}/{pose}/korviz"
                    if r.find(prepared) is None or r.find(from_bytes) is None:
                        continue
                    speed = ratio(r.ns(from_bytes), r.ns(prepared))
                    add(f"| {shape} | {depth} | {POSE_TEXT[pose]} | {ratio_text(speed)} | ≥ 2 |"
                        f" {status(speed, 2, True)} |")
        add("")

    add("### 3. Plane and box queries on a prepared tree vs `fcl::collide` with"
        " `fcl::Plane` / `fcl::Box`")
    add("")
    add("Plane with normal (0.3, -0.2, 1) normalised: through the content (at 0.1 from the"
        " center), 2 cell edges beyond its reach, far (at 3). Box: an axis-aligned cube of"
        " edge 0.2 at the center (inside), across the surface on the x axis (cut), 2 and 3"
        " cell edges beyond it (little2, little), far (at x = 3). Tolerance 0.")
    add("")
    add("| content | depth | query | case | speed-up vs FCL | target | stands | time |"
        " allocations | answer here / FCL |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    measured = False
    for figure, query, cases in (("pplane", "plane", ("cut", "little", "lot")),
                                 ("pbox", "box", ("inside", "cut", "little2", "little", "lot"))):
        for shape, depths in CONTENTS:
            for depth in depths:
                for case in cases:
                    base = f"{figure}/{shape}/d{depth}/{case}"
                    if r.find(base + "/korviz") is None:
                        continue
                    measured = True
                    speed = ratio(r.ns(base + "/fcl"), r.ns(base + "/korviz"))
                    add(f"| {shape} | {depth} | {query} | {case} | {ratio_text(speed)} | ≥ 5 |"
                        f" {status(speed, 5, True)} | {time_text(r.ns(base + '/korviz'))} |"
                        f" {ratio_text(r.counter(base + '/korviz', 'allocs'))} |"
                        f" {answers_text(r, base + '/korviz', base + '/fcl')} |")
    if not measured:
        add("| — | — | — | — | not measured (this build has no prepared trees) | | | | | |")
    add("")

    add("### 4. Eight threads against the machine's own reference")
    add("")
    add("`KORVizCheckClearance` from bytes, shell at depth 8, touching, every thread on the"
        " same buffers. Reference: the same thread counts each running a popcount pass over"
        " a stream (no allocation, read-only sharing), in the same run: what this machine"
        " gave at the time. Target: at eight threads, throughput per thread at least 0.9 of"
        " the reference's per thread.")
    add("")
    add("| threads | throughput / one thread | per thread | reference per thread |"
        " per thread / reference's | target | stands |")
    add("|---|---|---|---|---|---|---|")
    single = r.counter("threads/shell/d8/touching/t1", "items_per_second")
    reference_single = r.counter("threads/shell/d8/popcount/t1", "items_per_second")
    prefix = "threads/shell/d8/touching/t"
    counts = sorted({int(key[len(prefix):].split("/")[0]) for key in table
                     if key.startswith(prefix)})
    for threads in counts:
        speed = ratio(r.counter(f"{prefix}{threads}", "items_per_second"), single)
        per = None if speed is None else speed / threads
        reference = ratio(r.counter(f"threads/shell/d8/popcount/t{threads}", "items_per_second"),
                          reference_single)
        reference_per = None if reference is None else reference / threads
        relative = ratio(per, reference_per)
        target = "≥ 0.9" if threads == 8 else "—"
        stands = status(relative, 0.9, True) if threads == 8 else "—"
        add(f"| {threads} | {ratio_text(speed)} | {ratio_text(per)} | {ratio_text(reference_per)} |"
            f" {ratio_text(relative)} | {target} | {stands} |")
    add("")

    add("### 5. The limit: a depth-10 call from bytes vs counting the directory plus its pair tests")
    add("")
    add("Counting: one popcount pass over the levels of both streams that have a next level"
        " (all but the last, the largest), which is what a rank directory over them costs."
        " Pair tests: the same query on prepared trees, whose directory is already built."
        " Target: a call from bytes costs about their sum (ratio ≤ 1.5).")
    add("")
    add("| content | pose | call from bytes | popcount pass (inner levels) | call on prepared trees |"
        " bytes / (pass + prepared) | target | stands |")
    add("|---|---|---|---|---|---|---|---|")
    for shape in ("shell", "ball"):
        passing = r.ns(f"limit/{shape}/d10/inner/popcount")
        for pose in POSES:
            call = r.ns(f"clearance0/{shape}/d10/{pose}/korviz")
            if call is None:
                continue
            prepared = r.ns(f"prepared/{shape}/d10/{pose}/korviz")
            total = None if passing is None or prepared is None else passing + prepared
            value = ratio(call, total)
            add(f"| {shape} | {POSE_TEXT[pose]} | {time_text(call)} | {time_text(passing)} |"
                f" {time_text(prepared)} | {ratio_text(value)} | ≤ 1.5 |"
                f" {status(value, 1.5, False)} |")
    add("")


def proximity_sections(r, add):
    add("### 6. Sound clearance vs `fcl::distance < c` (c = 2 cell edges)")
    add("")
    add("Sound clearance on prepared trees: answers 1 whenever two occupied cells come"
        " within c, with the exact test at leaf pairs. FCL: `fcl::distance` on the same"
        " trees and pose, compared with c.")
    add("")
    add("| content | depth | pose | speed-up vs FCL | target | stands | time | answer here / FCL |")
    add("|---|---|---|---|---|---|---|---|")
    measured = False
    for shape, depths in CONTENTS:
        for depth in depths:
            for pose in POSES:
                base = f"clearanceC/{shape}/d{depth}/{pose}"
                if r.find(base + "/sound") is None:
                    continue
                measured = True
                speed = ratio(r.ns(base + "/fcl_distance"), r.ns(base + "/sound"))
                target, stands = ("≥ 1000", status(speed, 1000, True)) if depth <= 8 else ("—", "—")
                add(f"| {shape} | {depth} | {POSE_TEXT[pose]} | {ratio_text(speed)} | {target} |"
                    f" {stands} | {time_text(r.ns(base + '/sound'))} |"
                    f" {answers_text(r, base + '/sound', base + '/fcl_distance')} |")
    if not measured:
        add("| — | — | — | not measured (this build has no sound clearance) | | | | |")
    add("")

    add("### 7. Distance vs `fcl::distance`")
    add("")
    add("| content | depth | pose | speed-up vs FCL | target | stands | distance here | FCL's |"
        " tolerance | within it |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    measured = False
    for shape, depths in CONTENTS:
        for depth in depths:
            for pose in POSES:
                base = f"distance/{shape}/d{depth}/{pose}/korviz"
                if r.find(base) is None:
                    continue
                measured = True
                fcl_name = f"clearanceC/{shape}/d{depth}/{pose}/fcl_distance"
                speed = ratio(r.ns(fcl_name), r.ns(base))
                ours = r.counter(base, "distance")
                theirs = r.counter(fcl_name, "distance")
                tolerance = r.counter(base, "tolerance")
                within = "n/a"
                if None not in (ours, theirs, tolerance):
                    # FCL's octree distance reports -1 for overlapping trees, this one 0.
                    theirs_clamped = max(theirs, 0.0)
                    within = "yes" if abs(ours - theirs_clamped) <= tolerance * 1.0001 else "**no**"
                target, stands = ("≥ 100", status(speed, 100, True)) if depth <= 8 else ("—", "—")
                add(f"| {shape} | {depth} | {POSE_TEXT[pose]} | {ratio_text(speed)} | {target} |"
                    f" {stands} | {number_text(ours)} | {number_text(theirs)} |"
                    f" {number_text(tolerance)} | {within} |")
    if not measured:
        add("| — | — | — | not measured (this build has no distance query) | | | | | | |")
    add("")

    add("### 8. The cost of tightness: sound and tight clearance at c = 0 vs the sphere test"
        " and vs `fcl::collide`")
    add("")
    add("Both on the same prepared trees and poses; ratio = sound and tight time / sphere"
        " test time (no target: the price of never answering 1 for cells that do not touch)."
        " Speed-up vs FCL = figure 1's `fcl::collide` time / the sound and tight time.")
    add("")
    add("| content | depth | pose | sound and tight | sphere test | ratio | speed-up vs FCL |"
        " target | stands | answers (sound / sphere) |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    measured = False
    for shape, depths in CONTENTS:
        for depth in depths:
            for pose in POSES:
                tight = f"tight/{shape}/d{depth}/{pose}/sound"
                sphere = f"prepared/{shape}/d{depth}/{pose}/korviz"
                if r.find(tight) is None:
                    continue
                measured = True
                speed = ratio(r.ns(f"clearance0/{shape}/d{depth}/{pose}/fcl"), r.ns(tight))
                add(f"| {shape} | {depth} | {POSE_TEXT[pose]} | {time_text(r.ns(tight))} |"
                    f" {time_text(r.ns(sphere))} | {ratio_text(ratio(r.ns(tight), r.ns(sphere)))} |"
                    f" {ratio_text(speed)} | ≥ 10 | {status(speed, 10, True)} |"
                    f" {answers_text(r, tight, sphere)} |")
    if not measured:
        add("| — | — | — | not measured (this build has no sound clearance) | | | | | | |")
    add("")

    add("### 9. Tightness over random rigid poses near contact")
    add("")
    add("Random rotation and direction, offset within ±3 cell edges of the first contact"
        " (shell). \"Only here 1\": poses answered 1 where FCL's exact `collide` (c = 0) or"
        " `fcl::distance < c` (c = 2 cell edges) says the trees are clear. \"Only FCL 1\""
        " would break soundness. Goal: sound and tight ≤ 1 % only here 1.")
    add("")
    add("| depth | poses | clearance | test | only here 1 | fraction | goal | stands | only FCL 1 |")
    add("|---|---|---|---|---|---|---|---|---|")
    for depth in (6, 8, 10):
        name = f"agreement/shell/d{depth}/sweep/check"
        poses = r.counter(name, "poses")
        if poses is None:
            continue
        for clearance, key in (("0", "collide"), ("2 edges", "within")):
            for test, prefix, goal in (("sphere test", key, None),
                                       ("sound and tight", "tight_" + key, 0.01)):
                only = r.counter(name, f"{prefix}_only_korviz")
                fcl_only = r.counter(name, f"{prefix}_only_fcl")
                if only is None:
                    add(f"| {depth} | {answer_text(poses)} | {clearance} | {test} | not measured |"
                        f" | | | |")
                    continue
                fraction = only / poses if poses else None
                goal_text = "≤ 1 %" if goal else "—"
                stands = status(fraction, goal, False) if goal else "—"
                if goal and fcl_only:
                    stands = "**unsound**"
                add(f"| {depth} | {answer_text(poses)} | {clearance} | {test} | {answer_text(only)} |"
                    f" {percent_text(fraction)} | {goal_text} | {stands} | {answer_text(fcl_only)} |")
    add("")
    add("### 10. Path check vs `fcl::collide` sampled at one-cell steps")
    add("")
    add("The second copy moved straight from its far pose to its touching pose (a contact at"
        " the end) or to its near-miss pose (clear all along). Here: one"
        " `KORVizPreparedTree::CheckPath` over the two keyframes, clearance 0, tolerance a"
        " tenth of a cell edge, least distance off. FCL: `fcl::collide` at poses one cell"
        " edge apart along the same line (the coarsest step that cannot pass a one-cell wall"
        " met head on), stopping at the first collision. Target: ≥ 10.")
    add("")
    add("| content | depth | path | speed-up vs FCL | target | stands | time | distance queries |"
        " FCL samples | answer here / FCL |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    for shape, depths in CONTENTS:
        for depth in depths:
            for case, text in (("to-touching", "to touching"), ("to-near-miss", "to near miss")):
                base = f"path/{shape}/d{depth}/{case}"
                if r.find(base + "/korviz") is None:
                    continue
                speed = ratio(r.ns(base + "/fcl"), r.ns(base + "/korviz"))
                add(f"| {shape} | {depth} | {text} | {ratio_text(speed)} | ≥ 10 |"
                    f" {status(speed, 10, True)} | {time_text(r.ns(base + '/korviz'))} |"
                    f" {answer_text(r.counter(base + '/korviz', 'steps'))} |"
                    f" {answer_text(r.counter(base + '/fcl', 'samples'))} |"
                    f" {answers_text(r, base + '/korviz', base + '/fcl')} |")
    add("")

    add("### 11. `korviz render` of the full box vs one walk over its cells")
    add("")
    add("The root cube with every cell occupied (a billion cells at depth 10), drawn 512"
        " pixels square by the ray caster (`korviz::io::RenderPicture`: rays through the"
        " hierarchy, the framing from a branch and bound over it) from the corner (iso) and"
        " from above (z), on every core and on one thread, against one walk over all its"
        " cells, the one `korviz info --extents` makes (`ComputeExtents` over a `TreeWalk`),"
        " on the same prepared tree. Target: < 1/3.")
    add("")
    add("| content | depth | view | threads | render / walk | target | stands | render | walk |")
    add("|---|---|---|---|---|---|---|---|---|")
    for depth in (10, 7):
        for view in ("iso", "z"):
            base = f"render/fullbox/d{depth}/{view}"
            if r.find(base + "/walk") is None:
                continue
            for side, threads in (("korviz", "all"), ("korviz1", "1")):
                value = ratio(r.ns(base + "/" + side), r.ns(base + "/walk"))
                add(f"| full box | {depth} | {view} | {threads} | {ratio_text(value)} | < 1/3 |"
                    f" {status(value, 1 / 3, False)} | {time_text(r.ns(base + '/' + side))} |"
                    f" {time_text(r.ns(base + '/walk'))} |")
    add("")

    add("### 12. `CheckClearanceMany` on 64 poses vs 64 `CheckClearance` calls")
    add("")
    add("Both trees prepared; the second tree at 64 poses, clearance 0. Path: straight along"
        " the pose direction at one-cell steps, from 32 cell edges beyond the first contact"
        " to 31 inside it (fixed rotation; poses 0 to 31 clear, 32 to 63 in contact). Random:"
        " each pose its own random rotation, offset within 3 cell edges of the first contact."
        " Ratio = 64 single calls / one batch call (time per pose). Target: path ≥ 3, random"
        " no slower (≥ 0.97: within this machine's run-to-run noise).")
    add("")
    add("| content | depth | poses | single / batch | target | stands | batch, per pose |"
        " single, per pose | answers 1 (batch / single) |")
    add("|---|---|---|---|---|---|---|---|---|")
    for shape in ("shell", "ball", "box"):
        for depth in range(6, 11):
            for case, target in (("path", 3.0), ("random", 0.97)):
                base = f"batch/{shape}/d{depth}/{case}"
                if r.find(base + "/many") is None:
                    continue
                many, single = r.ns(base + "/many"), r.ns(base + "/single")
                value = ratio(single, many)
                add(f"| {shape} | {depth} | {case} | {ratio_text(value)} | ≥ {target:g} |"
                    f" {status(value, target, True)} |"
                    f" {time_text(None if many is None else many / 64)} |"
                    f" {time_text(None if single is None else single / 64)} |"
                    f" {answer_text(r.counter(base + '/many', 'ones'))} /"
                    f" {answer_text(r.counter(base + '/single', 'ones'))} |")
    add("")


def number_text(value):
    return "n/a" if value is None else f"{value:.6g}"


def percent_text(value):
    return "n/a" if value is None else f"{100 * value:.1f} %"


def draw_speedups(r, path):
    """Speed-up over fcl::collide by depth, one panel per content, one colour per
    pose; solid: a call from bytes, dashed: a call on prepared trees."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("report.py: matplotlib is missing (python3-matplotlib); no plot", file=sys.stderr)
        return False
    figure, axes = plt.subplots(1, len(CONTENTS), figsize=(4.2 * len(CONTENTS), 4.2),
                                sharey=True)
    colours = {"far": "tab:gray", "nearmiss": "tab:blue", "touching": "tab:orange",
               "overlapping": "tab:red"}
    drawn = False
    for axis, (shape, depths) in zip(axes, CONTENTS):
        for pose in POSES:
            for figure_name, style, label in (("clearance0", "-", "from bytes"),
                                              ("prepared", "--", "prepared")):
                xs, ys = [], []
                for depth in depths:
                    fcl = r.ns(f"clearance0/{shape}/d{depth}/{pose}/fcl")
                    ours = r.ns(f"{figure_name}/{shape}/d{depth}/{pose}/korviz")
                    value = ratio(fcl, ours)
                    if value is not None:
                        xs.append(depth)
                        ys.append(value)
                if xs:
                    drawn = True
                    axis.plot(xs, ys, style, marker="o", color=colours[pose],
                              label=f"{POSE_TEXT[pose]}, {label}")
        for level, text in ((1, "1×"), (10, "10×"), (20, "20×")):
            axis.axhline(level, color="black", linewidth=0.6, linestyle=":")
            axis.text(min(depths), level, text, fontsize=7, va="bottom")
        axis.set_title(shape)
        axis.set_xlabel("depth")
        axis.set_xticks(list(depths))
        axis.set_yscale("log")
        axis.grid(True, which="major", alpha=0.3)
    axes[0].set_ylabel("speed-up over fcl::collide (FCL time / this library's)")
    handles, labels = axes[0].get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=4, fontsize=8)
    figure.suptitle("Clearance 0: speed-up over FCL by depth (solid: from bytes; dashed:"
                    " prepared trees)", fontsize=10)
    figure.tight_layout(rect=(0, 0.12, 1, 0.95))
    if drawn:
        figure.savefig(path, dpi=110)
    plt.close(figure)
    return drawn


def main():
    json_path, out_path, run_command, bench_command = sys.argv[1:5]
    fragments = sys.argv[5:]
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
        " beyond it), touching (a quarter edge inside it), deep overlap (half way to the"
        " first contact, which puts the centers about one radius apart). Both libraries"
        " get the same single-precision placement numbers. FCL 0.7 `fcl::OcTree<double>`"
        " over an `octomap::OcTree` holding exactly the same cells (solid content pruned,"
        " as OctoMap users keep it; checked cell by cell before timing up to depth 8; the"
        " depth-10 ball, some 290 million cells, is built pruned from the stream and checked"
        " on its cell count, its leaves and 20,000 random cells against the shape).")
    add("")

    add("## Ratios against the targets")
    add("")
    summary_at = len(lines)
    add("")
    add("")
    first_verdict = len(VERDICTS)
    clearance_sections(r, table, add)
    proximity_sections(r, add)
    verdicts = VERDICTS[first_verdict:]
    lines[summary_at] = (
        f"Rows with a target: {verdicts.count('met')} met, {verdicts.count('**missed**')}"
        f" missed, {verdicts.count('not measured')} not measured in this run.")
    add("## Earlier figures")
    add("")
    add("### E1. `KORVizCheckClearance` at c = 2 cell edges vs `fcl::distance` compared with c")
    add("")
    add("| content | depth | pose | speed-up | answer here / FCL |")
    add("|---|---|---|---|---|")
    for shape, depths in CONTENTS:
        for depth in depths:
            for pose in POSES:
                base = f"clearanceC/{shape}/d{depth}/{pose}"
                if r.find(base + "/korviz") is None:
                    continue
                speed = ratio(r.ns(base + "/fcl_distance"), r.ns(base + "/korviz"))
                add(f"| {shape} | {depth} | {POSE_TEXT[pose]} | {ratio_text(speed)} |"
                    f" {answers_text(r, base + '/korviz', base + '/fcl_distance')} |")
    add("")
    add("Context, no target: the entry point's test at c > 0 takes the tolerance in"
        " quadrature (figure 9), so it answers a different question; figure 6's sound"
        " clearance is the one that `fcl::distance < c` is compared with.")
    add("")

    add("### E2. Truncation to half the stream size vs `memcpy` of the result's size")
    add("")
    add("| content | result bytes | time / memcpy | target | stands |")
    add("|---|---|---|---|---|")
    base = "truncate/shell/d10/half"
    value = ratio(r.ns(base + "/korviz"), r.ns(base + "/memcpy"))
    add(f"| shell, depth 10 | {answer_text(r.counter(base + '/korviz', 'bytes'))} |"
        f" {ratio_text(value)} | ≤ 1.2 | {status(value, 1.2, False)} |")
    add("")

    add("### E3. Expanding the root of a large tree vs one popcount pass over its masks")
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

    add("### E4. Storage: stream bytes vs OctoMap's `writeBinary`, and bytes to a queryable tree")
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

    add("### E5. Plane query on a fresh root iterator vs `fcl::collide` with an `fcl::Plane`")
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
    for shape, depths in CONTENTS:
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

    for fragment in fragments:
        if os.path.exists(fragment):
            with open(fragment) as f:
                add(f.read().rstrip())
            add("")
    plot = os.path.join(os.path.dirname(os.path.abspath(out_path)), "speedup.png")
    drawn = draw_speedups(r, plot)
    if drawn:
        print(f"wrote {plot}")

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
