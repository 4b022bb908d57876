#!/usr/bin/env python3
"""Writes the recovery tables of README.md ("How well it packs"): packs the structure set of
scripts/recovery_set.py with the defaults, the most-probable-rotamer baseline and each term of
the default packing energy left out in turn, and prints markdown.

    scripts/recovery_tables.py [--cpair build/tools/cpair] [--out DIR] [--jobs 3]

Tables: per structure and pooled (weighted by side chains) baseline, defaults and the
library's ceiling (a conformer of the position's sets within 40 degrees), chi1, chi1+2 and
chi1 of buried and exposed residues; then the ablation (pooled figures and the set's wall
time for each run). Exit status 1 when a structure fails to pack.
"""

import argparse
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recovery  # noqa: E402
import recovery_set  # noqa: E402

# (label, options): the default packing energy, then each of its terms left out in turn.
ABLATION = [
    ("defaults", []),
    ("linear repulsion left out (plain 12-6: `--repulsion lj`)", ["--repulsion", "lj"]),
    ("screening left out (`--es-screening 1`)", ["--es-screening", "1"]),
    ("electrostatics left out (`--es-weight 0`)", ["--es-weight", "0"]),
    ("rotamer term left out (`--rotamer-weight 0`)", ["--rotamer-weight", "0"]),
    ("histidine states left out (`--hip-only`)", ["--hip-only"]),
    ("waters left out (`--no-waters`)", ["--no-waters"]),
    ("hydrogen bonds left out (`--hbond-weight 0`)", ["--hbond-weight", "0"]),
    ("expanded rotamers left out (`--expand-sd none`)", ["--expand-sd", "none"]),
    ("clash refinement left out (`--refine-clashes 0`)", ["--refine-clashes", "0"]),
    ("the table's energy alone (`--terms vdw,es`)", ["--terms", "vdw,es"]),
]

# Terms and choices that are not in the default: each added to it.
ADDITIONS = [
    ("`--expand-sd buried` (expansion at buried positions only)", ["--expand-sd", "buried"]),
    ("`--expand-sd all`", ["--expand-sd", "all"]),
    ("`--refine-clashes-with all` (refinement for every clash)",
     ["--refine-clashes-with", "all"]),
    ("`--hydroxyl-rotamers`", ["--hydroxyl-rotamers"]),
    ("`--flips on`", ["--flips", "on"]),
    ("`--solvation-weight 0.25`", ["--solvation-weight", "0.25"]),
    ("`--ionic-groups neutral`", ["--ionic-groups", "neutral"]),
]

LABELS = ("chi1", "chi1+2", "buried chi1", "exposed chi1")


def run_set(cpair, entries, out, options, jobs):
    """Per structure the result of recovery_set.pack, and the set's wall time."""
    threads = max(1, (os.cpu_count() or 1) // max(1, jobs))
    start = time.monotonic()
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(
            lambda entry: recovery_set.pack(cpair, entry[0], entry[1], out, options, threads),
            entries))
    for result in results:
        if result["status"] != 0:
            raise RuntimeError("%s: %s" % (result["id"], result["error"]))
    return results, time.monotonic() - start


def pooled(results):
    counts = {label: [0, 0] for label in LABELS}
    for result in results:
        for label in LABELS:
            for k in (0, 1):
                counts[label][k] += result["counts"][label][k]
    return counts


def fraction(pair):
    return "%.3f" % (pair[0] / pair[1]) if pair[1] else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpair", default=os.path.join(recovery_set.ROOT, "build", "tools", "cpair"))
    parser.add_argument("--structures", default=os.path.join(
        os.path.dirname(recovery_set.ROOT), "shared", "structures"))
    parser.add_argument("--out", help="run folders (default: a temporary folder)")
    parser.add_argument("--jobs", type=int, default=3, help="structures packed at once")
    arguments = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="cpair-tables-")
    out = arguments.out or scratch
    entries = recovery_set.structure_set(arguments.structures, scratch)

    def folder(name):
        path = os.path.join(out, name)
        os.makedirs(path, exist_ok=True)
        return path

    try:
        baseline, _ = run_set(arguments.cpair, entries, folder("baseline"), ["--baseline"],
                              arguments.jobs)
        # The conformer sets of the defaults, for the ceiling (writing them costs time).
        run_set(arguments.cpair, entries, folder("ceiling"), ["--write-conformers"],
                arguments.jobs)
        runs = []
        for label, options in ABLATION + ADDITIONS:
            results, seconds = run_set(arguments.cpair, entries, folder("run%d" % len(runs)),
                                       options, arguments.jobs)
            runs.append((label, results, seconds))
    except RuntimeError as error:
        print("failed: %s" % error, file=sys.stderr)
        return 1

    defaults = runs[0][1]
    ceilings = []
    for (structure_id, path), result in zip(entries, defaults):
        conformers = os.path.join(out, "ceiling", structure_id, "conformers")
        wanted = recovery.summary_positions(os.path.join(out, "ceiling", structure_id))
        ceilings.append(recovery.ceiling(recovery.read_pdb(path), conformers, wanted))

    print("| structure | side chains | baseline chi1 / chi1+2 | defaults chi1 / chi1+2 "
          "| ceiling chi1 / chi1+2 | defaults buried / exposed chi1 | s |")
    print("|---|---|---|---|---|---|---|")
    total_ceiling = {"chi1": [0, 0], "chi1+2": [0, 0]}
    for base, result, limit in zip(baseline, defaults, ceilings):
        for label in total_ceiling:
            for k in (0, 1):
                total_ceiling[label][k] += limit[label][k]
        b, c = base["counts"], result["counts"]
        print("| %s | %d | %s / %s | %s / %s | %s / %s | %s / %s | %.1f |" % (
            result["id"], c["chi1"][1], fraction(b["chi1"]), fraction(b["chi1+2"]),
            fraction(c["chi1"]), fraction(c["chi1+2"]), fraction(limit["chi1"]),
            fraction(limit["chi1+2"]), fraction(c["buried chi1"]), fraction(c["exposed chi1"]),
            result["seconds"]))
    b, c = pooled(baseline), pooled(defaults)
    print("| pooled | %d | %s / %s | %s / %s | %s / %s | %s / %s | |" % (
        c["chi1"][1], fraction(b["chi1"]), fraction(b["chi1+2"]), fraction(c["chi1"]),
        fraction(c["chi1+2"]), fraction(total_ceiling["chi1"]), fraction(total_ceiling["chi1+2"]),
        fraction(c["buried chi1"]), fraction(c["exposed chi1"])))
    print()
    print("| run | pooled chi1 | pooled chi1+2 | buried / exposed chi1 | set time s |")
    print("|---|---|---|---|---|")
    b = pooled(baseline)
    print("| most probable rotamer (`--baseline`) | %s | %s | %s / %s | |" % (
        fraction(b["chi1"]), fraction(b["chi1+2"]), fraction(b["buried chi1"]),
        fraction(b["exposed chi1"])))
    for label, results, seconds in runs:
        if label == ADDITIONS[0][0]:
            print("| *added to the defaults:* | | | | |")
        c = pooled(results)
        print("| %s | %s | %s | %s / %s | %.1f |" % (
            label, fraction(c["chi1"]), fraction(c["chi1+2"]), fraction(c["buried chi1"]),
            fraction(c["exposed chi1"]), seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
