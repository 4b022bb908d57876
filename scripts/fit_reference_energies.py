#!/usr/bin/env python3
"""Fits the reference energies of design so that a redesign gives roughly native composition.

    scripts/fit_reference_energies.py [--cpair build/tools/cpair] [--rounds 5] [--positions 16]
                                      [--jobs 5] [--threads 3] [-- PACK OPTIONS...]

For a few structures of ../shared/structures (another folder with --structures) and BALL's
bpti, evenly spaced positions (skipping two residues at each chain end) are redesigned at once
with all twenty amino acids, the rest of the protein fixed. Each round runs every structure with
the current energies and updates them by the usual composition scheme

    E_ref[aa] += k ln(designed_fraction[aa] / native_fraction[aa]),

fractions over all designed positions with a pseudocount of 0.5 per type, the step clipped to
+-1 kcal/mol, and the energies shifted to mean 0. Prints the composition and energies of every
round and the table for pack/src/energy/residueTypeTerms.cpp.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recovery  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BALL_DATA = os.environ.get("BALL_DATA_PATH", "/usr/share/BALL-1.5")
TYPES = ["ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE",
         "LEU", "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL"]
# One chain each, of different folds and sizes.
TRAINING = ["1a7g", "1a8o", "1brf", "1dpx", "4cup", "5eep", "1fx2", "5dt0"]
PSEUDOCOUNT = 0.5
# A designed histidine is named for its protonation state in the summary.
HISTIDINE_STATES = {"HID": "HIS", "HIE": "HIS", "HIP": "HIS"}


def design_positions(path, count):
    """[(label, native type)]: `count` evenly spaced amino acids of the first chain."""
    residues = recovery.read_pdb(path)
    keys = [key for key, (name, atoms) in residues.items()
            if name in TYPES and "CA" in atoms and key[0]]
    chain = keys[0][0]
    keys = [key for key in keys if key[0] == chain and not key[2]][2:-2]
    step = len(keys) / count
    chosen = [keys[int(i * step)] for i in range(min(count, len(keys)))]
    return [("%s:%s" % (key[0], key[1]), residues[key][0]) for key in chosen]


def design(cpair, structure_id, path, positions, energies_file, out, options, threads):
    folder = os.path.join(out, structure_id)
    command = [cpair, "pack", path, "-o", folder, "--threads", str(threads),
               "--reference-energies", energies_file]
    for label, _ in positions:
        command += ["--design", "%s=%s" % (label, "+".join(TYPES))]
    run = subprocess.run(command + options, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    if run.returncode != 0:
        raise RuntimeError("%s: %s" % (structure_id, run.stderr.strip()[-300:]))
    chosen = {recovery.SUMMARY.command_label(p): HISTIDINE_STATES.get(p["residue"], p["residue"])
              for p in recovery.read_summary(folder)["positions"]}
    return [chosen[label] for label, _ in positions]


def fractions(types):
    total = len(types) + PSEUDOCOUNT * len(TYPES)
    return {aa: (types.count(aa) + PSEUDOCOUNT) / total for aa in TYPES}


def show(title, native, designed, energies):
    print("\n" + title)
    print("| type | native | designed | E_ref |")
    print("|---|---|---|---|")
    for aa in TYPES:
        print("| %s | %d | %d | %.2f |" % (aa, native.count(aa), designed.count(aa), energies[aa]))
    same = sum(1 for a, b in zip(native, designed) if a == b)
    print("sequence recovery %d/%d = %.3f" % (same, len(native), same / len(native)))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpair", default=os.path.join(ROOT, "build", "tools", "cpair"))
    parser.add_argument("--structures",
                        default=os.path.join(os.path.dirname(ROOT), "shared", "structures"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--positions", type=int, default=16, help="designed per structure")
    parser.add_argument("--step", type=float, default=0.6, help="k, kcal/mol")
    parser.add_argument("--jobs", type=int, default=5, help="structures designed at once")
    parser.add_argument("--threads", type=int, default=3, help="workers per structure")
    parser.add_argument("--out", help="run folders (default: a temporary folder)")
    parser.add_argument("options", nargs="*", help="cpair pack options (after --)")
    arguments = parser.parse_args()

    out = arguments.out or tempfile.mkdtemp(prefix="cpair-reference-")
    os.makedirs(out, exist_ok=True)
    entries = [(name, os.path.join(arguments.structures, name + ".pdb")) for name in TRAINING
               if os.path.exists(os.path.join(arguments.structures, name + ".pdb"))]
    entries.append(("bpti", os.path.join(BALL_DATA, "structures", "bpti.pdb")))
    sites = {name: design_positions(path, arguments.positions) for name, path in entries}
    native = [aa for name, _ in entries for _, aa in sites[name]]
    target = fractions(native)
    print("options: %s" % " ".join(arguments.options))
    print("structures: %s; %d designed positions" % (
        ", ".join(name for name, _ in entries), len(native)))

    energies = {aa: 0.0 for aa in TYPES}
    for round_number in range(arguments.rounds + 1):
        energies_file = os.path.join(out, "energies-%d.txt" % round_number)
        with open(energies_file, "w") as text:
            for aa in TYPES:
                text.write("%s %.4f\n" % (aa, energies[aa]))
        with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
            designed_lists = list(pool.map(
                lambda entry: design(arguments.cpair, entry[0], entry[1], sites[entry[0]],
                                     energies_file, os.path.join(out, str(round_number)),
                                     arguments.options, arguments.threads), entries))
        designed = [aa for types in designed_lists for aa in types]
        show("round %d" % round_number, native, designed, energies)
        if round_number == arguments.rounds:
            break
        got = fractions(designed)
        for aa in TYPES:
            change = arguments.step * math.log(got[aa] / target[aa])
            energies[aa] += max(-1.0, min(1.0, change))
        mean = sum(energies.values()) / len(TYPES)
        energies = {aa: value - mean for aa, value in energies.items()}

    print("\nfor pack/src/energy/residueTypeTerms.cpp (the energies of the last round):")
    print(", ".join('{"%s", %.2f}' % (aa, energies[aa]) for aa in TYPES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
