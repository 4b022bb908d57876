#!/usr/bin/env python3
"""Every position of a structure redesigned at once with all twenty amino acids, measured.

    scripts/full_redesign.py STRUCTURE... [--cpair build/tools/cpair] [--threads 15]
                             [--out DIR] [--markdown FILE] [-- PACK OPTIONS...]

STRUCTURE is a PDB file or bpti (BALL's). One structure at a time (the run's energies use
--threads workers; the search is one toulbar2 process): wall time and peak memory of the whole
`cpair pack ... --design all=ALLAA` process tree (GNU time), native sequence recovery over the
designed positions (a designed HID, HIE or HIP counts as HIS; disulfide cysteines keep their
side chains and are not designed), the composition's half L1 distance, the network pruning
leaves, and whether the solver proved the optimum (else its gap). Exit status 1 when a run
fails.
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import design_recovery  # noqa: E402
import fit_reference_energies as fitting  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def redesign(arguments, path, out):
    """The measured figures of one full redesign."""
    name = os.path.splitext(os.path.basename(path))[0]
    folder = os.path.join(out, name)
    command = ["/usr/bin/time", "-f", "TIME %e %M", arguments.cpair, "pack", path, "-o", folder,
               "--threads", str(arguments.threads), "--design", "all=ALLAA"] + arguments.options
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s: %s" % (name, run.stderr.strip()[-300:]))
    seconds, kilobytes = [line.split()[1:] for line in run.stderr.splitlines()
                          if line.startswith("TIME ")][-1]
    stages = [line[len("pack: times: "):] for line in run.stderr.splitlines()
              if line.startswith("pack: times: ")]
    summary = fitting.recovery.read_summary(folder)
    pairs = [(p["input_residue"], fitting.HISTIDINE_STATES.get(p["residue"], p["residue"]))
             for p in summary["positions"] if len(p["types"]) > 1]
    pairs = [(fitting.HISTIDINE_STATES.get(n, n), c) for n, c in pairs]
    same = sum(1 for native, chosen in pairs if native == chosen)
    return {"name": name, "seconds": float(seconds), "megabytes": float(kilobytes) / 1024.0,
            "positions": len(pairs), "recovery": same / len(pairs) if pairs else 0.0,
            "distance": design_recovery.half_l1(pairs), "solver": summary["solver"]["status"],
            "pruning": summary["solver"].get("pruning", ""),
            "stages": stages[-1] if stages else "", "conformers": summary.get("conformers"),
            "optimal": summary["solver"]["proven_optimal"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("structures", nargs="+", help="PDB files, or bpti")
    parser.add_argument("--cpair", default=os.path.join(ROOT, "build", "tools", "cpair"))
    parser.add_argument("--threads", type=int, default=15, help="workers of the run")
    parser.add_argument("--out", help="run folders (default: a temporary folder)")
    parser.add_argument("--markdown", help="write the table to this file too")
    arguments, options = parser.parse_known_args()
    arguments.options = [option for option in options if option != "--"]
    out = arguments.out or tempfile.mkdtemp(prefix="cpair-full-design-")
    os.makedirs(out, exist_ok=True)
    lines = ["options: %s" % (" ".join(arguments.options) or "(defaults)"), "",
             "| structure | designed positions | s | peak MB | recovery | composition half L1 "
             "| solver |", "|---|---|---|---|---|---|---|"]
    notes = []
    try:
        for structure in arguments.structures:
            path = (os.path.join(fitting.BALL_DATA, "structures", "bpti.pdb")
                    if structure == "bpti" else structure)
            result = redesign(arguments, path, out)
            lines.append("| %s | %d | %.1f | %.0f | %.3f | %.3f | %s |" % (
                result["name"], result["positions"], result["seconds"], result["megabytes"],
                result["recovery"], result["distance"],
                "optimal" if result["optimal"] else result["solver"]))
            notes.append("%s: %s conformers; %s; %s" % (result["name"], result["conformers"],
                                                       result["stages"], result["pruning"]))
    except RuntimeError as error:
        print("ERROR: %s" % error, file=sys.stderr)
        return 1
    text = "\n".join(lines + [""] + notes) + "\n"
    sys.stdout.write(text)
    if arguments.markdown:
        with open(arguments.markdown, "w") as target:
            target.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
