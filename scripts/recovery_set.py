#!/usr/bin/env python3
"""Packs a set of crystal structures with `cpair pack` and measures side-chain recovery.

    scripts/recovery_set.py [--cpair build/tools/cpair] [--out DIR] [--jobs 4] [--only ID,...]
                            [-- PACK OPTIONS...]

The set: the thirteen structures of ../shared/structures (beside the project's folder; another
folder with --structures) and BALL's structures/bpti.pdb and the protein chain A of 1A1F.pdb.
Each is packed with the options after `--` (none: the defaults) into OUT/ID, then compared with
its own file by scripts/recovery.py's measure over the packed positions. Prints one markdown
row per structure (chi1, chi1+2, buried and exposed chi1, wall time, solver status) and the
pooled figures (weighted by side chains). Exit status 1 when a structure fails to pack.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recovery  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BALL_DATA = os.environ.get("BALL_DATA_PATH", "/usr/share/BALL-1.5")


def structure_set(folder, scratch):
    """[(id, path)] of the set; 1A1F's chain A written to `scratch`."""
    entries = []
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if name.endswith(".pdb"):
                entries.append((name[:-4], os.path.join(folder, name)))
    entries.append(("bpti", os.path.join(BALL_DATA, "structures", "bpti.pdb")))
    chain = os.path.join(scratch, "1a1f-A.pdb")
    with open(os.path.join(BALL_DATA, "structures", "1A1F.pdb")) as source, \
            open(chain, "w") as target:
        for line in source:
            if line.startswith(("ATOM", "TER")) and len(line) > 21 and line[21] == "A":
                target.write(line)
    entries.append(("1a1f-A", chain))
    return entries


def pack(cpair, structure_id, path, out, options, threads):
    folder = os.path.join(out, structure_id)
    command = [cpair, "pack", path, "-o", folder, "--threads", str(threads)] + options
    start = time.monotonic()
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    result = {"id": structure_id, "seconds": seconds, "status": run.returncode}
    if run.returncode != 0:
        errors = [line for line in run.stderr.splitlines() if line.startswith("ERROR")]
        result["error"] = errors[-1] if errors else run.stderr.strip()[-200:]
        return result
    reference = recovery.read_pdb(path)
    packed = recovery.read_pdb(os.path.join(folder, "packed.pdb"))
    summary = recovery.read_summary(folder)
    wanted = {recovery.SUMMARY.position_key(p) for p in summary["positions"]}
    result["counts"] = recovery.recovery(reference, packed, wanted)
    result["proven"] = summary["solver"]["proven_optimal"]
    return result


def fraction(pair):
    return "%.3f" % (pair[0] / pair[1]) if pair[1] else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpair", default=os.path.join(ROOT, "build", "tools", "cpair"))
    parser.add_argument("--structures",
                        default=os.path.join(os.path.dirname(ROOT), "shared", "structures"))
    parser.add_argument("--out", help="run folders (default: a temporary folder)")
    parser.add_argument("--jobs", type=int, default=4, help="structures packed at once")
    parser.add_argument("--only", help="comma-separated IDs")
    parser.add_argument("options", nargs="*", help="cpair pack options (after --)")
    arguments = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="cpair-recovery-")
    out = arguments.out or scratch
    entries = structure_set(arguments.structures, scratch)
    if arguments.only:
        wanted = set(arguments.only.split(","))
        entries = [entry for entry in entries if entry[0] in wanted]
    threads = max(1, (os.cpu_count() or 1) // max(1, arguments.jobs))
    with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        results = list(pool.map(
            lambda entry: pack(arguments.cpair, entry[0], entry[1], out, arguments.options,
                               threads), entries))

    labels = ("chi1", "chi1+2", "buried chi1", "exposed chi1")
    pooled = {label: [0, 0] for label in labels}
    print("options: %s" % (" ".join(arguments.options) or "(defaults)"))
    print("| structure | n1 | chi1 | chi1+2 | buried chi1 | exposed chi1 | s | solver |")
    print("|---|---|---|---|---|---|---|---|")
    failed = False
    for result in results:
        if result["status"] != 0:
            failed = True
            print("| %s | - | - | - | - | - | %.1f | failed: %s |" % (
                result["id"], result["seconds"], result["error"]))
            continue
        counts = result["counts"]
        for label in labels:
            pooled[label][0] += counts[label][0]
            pooled[label][1] += counts[label][1]
        print("| %s | %d | %s | %s | %s | %s | %.1f | %s |" % (
            result["id"], counts["chi1"][1], fraction(counts["chi1"]), fraction(counts["chi1+2"]),
            fraction(counts["buried chi1"]), fraction(counts["exposed chi1"]), result["seconds"],
            "optimal" if result["proven"] else "not proven"))
    print("| pooled | %d | %s | %s | %s | %s | %.1f | |" % (
        pooled["chi1"][1], fraction(pooled["chi1"]), fraction(pooled["chi1+2"]),
        fraction(pooled["buried chi1"]), fraction(pooled["exposed chi1"]),
        sum(result["seconds"] for result in results)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
