#!/usr/bin/env python3
"""Native sequence recovery of design, measured on structures the energies were not fitted on.

    scripts/design_recovery.py [--cpair build/tools/cpair] [--rounds 0] [--positions 16]
                               [--jobs 5] [--threads 3] [--markdown FILE] [-- PACK OPTIONS...]

The set is the recovery set of scripts/recovery_set.py (the structures of ../shared/structures,
BALL's bpti and chain A of 1A1F), split by name in sorted order: the first, third, ... form the
fitting half, the others the held-out half. In every structure `--positions` evenly spaced
residues of the first chain (two at each end skipped) are redesigned at once with all twenty
amino acids, as scripts/fit_reference_energies.py does.

Without --rounds the builtin reference energies are measured on both halves. With --rounds N
the reference energies are also fitted from zero on the fitting half alone (N rounds of the
composition scheme of fit_reference_energies.py) and measured on both halves, then fitted on
the whole set, whose table (for pack/src/energy/residueTypeTerms.cpp) is printed. Per energy
table and half: recovery (designed type = native type; the histidine states count as HIS) and the
composition's half L1 distance, 0.5 * sum |designed share - native share|; for the held-out
half also recovery per native type and the confusion table. Exit status 1 when a run fails.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fit_reference_energies as fitting  # noqa: E402
import recovery_set  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TYPES = fitting.TYPES
ONE_LETTER = dict(zip(TYPES, "ARNDCQEGHILKMFPSTWYV"))


def design_sites(path, count):
    """[(label, native type)]: `count` evenly spaced amino acids of the first chain, two at each
    end skipped (as fit_reference_energies.py picks them; a blank chain id is written "_")."""
    residues = fitting.recovery.read_pdb(path)
    keys = [key for key, (name, atoms) in residues.items() if name in TYPES and "CA" in atoms]
    chain = keys[0][0]
    keys = [key for key in keys if key[0] == chain and not key[2]][2:-2]
    step = len(keys) / count
    chosen = [keys[int(i * step)] for i in range(min(count, len(keys)))]
    return [("%s:%s" % (key[0] or "_", key[1]), residues[key][0]) for key in chosen]


def split(entries):
    """(fitting half, held-out half) of [(id, path)], alternately in sorted order of the ids."""
    ordered = sorted(entries)
    return ordered[0::2], ordered[1::2]


def design(arguments, entry, sites, energies, out):
    """The designed type per site of one structure."""
    name, path = entry
    command = [arguments.cpair, "pack", path, "-o", os.path.join(out, name), "--threads",
               str(arguments.threads), "--reference-energies", energies]
    for label, _ in sites:
        command += ["--design", "%s=%s" % (label, "+".join(TYPES))]
    run = subprocess.run(command + arguments.options, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s: %s" % (name, run.stderr.strip()[-300:]))
    chosen = {fitting.recovery.SUMMARY.command_label(p):
              fitting.HISTIDINE_STATES.get(p["residue"], p["residue"])
              for p in fitting.recovery.read_summary(os.path.join(out, name))["positions"]}
    return [chosen[label] for label, _ in sites]


def run_designs(arguments, entries, sites, energies, out):
    """{id: [designed type per site]} for the structures of `entries` with `energies` (a file or
    "builtin")."""
    with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        designed = list(pool.map(
            lambda entry: design(arguments, entry, sites[entry[0]], energies, out), entries))
    return {entry[0]: types for entry, types in zip(entries, designed)}


def measure(entries, sites, designed):
    """Recovery, half L1 distance of composition, and the (native, designed) pairs."""
    pairs = [(native, chosen) for name, _ in entries
             for (_, native), chosen in zip(sites[name], designed[name])]
    same = sum(1 for native, chosen in pairs if native == chosen)
    distance = 0.5 * sum(abs(sum(1 for _, c in pairs if c == aa) - sum(1 for n, _ in pairs if n == aa))
                         for aa in TYPES) / len(pairs)
    return {"recovery": same / len(pairs), "same": same, "count": len(pairs),
            "distance": distance, "pairs": pairs}


def fit(arguments, entries, sites, out, label):
    """Reference energies fitted from zero on `entries`: {type: kcal/mol}."""
    native = [aa for name, _ in entries for _, aa in sites[name]]
    target = fitting.fractions(native)
    energies = {aa: 0.0 for aa in TYPES}
    for round_number in range(arguments.rounds):
        path = write_energies(out, "%s-%d" % (label, round_number), energies)
        designed = run_designs(arguments, entries, sites, path,
                               os.path.join(out, "%s-%d" % (label, round_number)))
        chosen = [aa for name, _ in entries for aa in designed[name]]
        got = fitting.fractions(chosen)
        for aa in TYPES:
            change = arguments.step * math.log(got[aa] / target[aa])
            energies[aa] += max(-1.0, min(1.0, change))
        mean = sum(energies.values()) / len(TYPES)
        energies = {aa: value - mean for aa, value in energies.items()}
        same = sum(1 for a, b in zip(native, chosen) if a == b)
        print("fit %s round %d: recovery %.3f before the update" % (label, round_number,
                                                                     same / len(native)),
              file=sys.stderr)
    return energies


def write_energies(out, name, energies):
    path = os.path.join(out, "energies-%s.txt" % name)
    with open(path, "w") as text:
        for aa in TYPES:
            text.write("%s %.4f\n" % (aa, energies[aa]))
    return path


def tables(results, held_out_pairs, names):
    """The markdown tables: recovery and composition per energy table and half, recovery per
    native type on the held-out half, its confusion table."""
    lines = ["Fitting half: %s. Held-out half: %s." % (", ".join(names[0]), ", ".join(names[1])),
             "", "| reference energies | half | positions | recovery | composition half L1 |",
             "|---|---|---|---|---|"]
    for energies_label, half_label, result in results:
        lines.append("| %s | %s | %d | %.3f (%d) | %.3f |" % (
            energies_label, half_label, result["count"], result["recovery"], result["same"],
            result["distance"]))
    lines += ["", "Held-out half, the last energies above, per native type:", "",
              "| type | native | designed | recovered |", "|---|---|---|---|"]
    for aa in TYPES:
        native = sum(1 for n, _ in held_out_pairs if n == aa)
        designed = sum(1 for _, c in held_out_pairs if c == aa)
        same = sum(1 for n, c in held_out_pairs if n == aa and c == aa)
        lines.append("| %s | %d | %d | %s |" % (aa, native, designed,
                                                "%d (%.2f)" % (same, same / native) if native else "-"))
    lines += ["", "Confusion (rows native, columns designed; one-letter codes):", "",
              "| | " + " | ".join(ONE_LETTER[aa] for aa in TYPES) + " |",
              "|---" * (len(TYPES) + 1) + "|"]
    for n_aa in TYPES:
        counts = [sum(1 for n, c in held_out_pairs if n == n_aa and c == c_aa) for c_aa in TYPES]
        if sum(counts):
            lines.append("| %s | " % ONE_LETTER[n_aa]
                         + " | ".join(str(c) if c else "" for c in counts) + " |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpair", default=os.path.join(ROOT, "build", "tools", "cpair"))
    parser.add_argument("--structures",
                        default=os.path.join(os.path.dirname(ROOT), "shared", "structures"))
    parser.add_argument("--rounds", type=int, default=0, help="fitting rounds (0: measure only)")
    parser.add_argument("--step", type=float, default=0.4, help="k of the fit, kcal/mol")
    parser.add_argument("--positions", type=int, default=16, help="designed per structure")
    parser.add_argument("--jobs", type=int, default=5, help="structures designed at once")
    parser.add_argument("--threads", type=int, default=3, help="workers per structure")
    parser.add_argument("--out", help="run folders (default: a temporary folder)")
    parser.add_argument("--markdown", help="write the tables to this file too")
    parser.add_argument("options", nargs="*", help="cpair pack options (after --)")
    arguments = parser.parse_args()

    out = arguments.out or tempfile.mkdtemp(prefix="cpair-design-")
    os.makedirs(out, exist_ok=True)
    entries = recovery_set.structure_set(arguments.structures, out)
    sites = {name: design_sites(path, arguments.positions) for name, path in entries}
    halves = split(entries)
    names = ([name for name, _ in halves[0]], [name for name, _ in halves[1]])
    try:
        builtin = run_designs(arguments, entries, sites, "builtin", os.path.join(out, "builtin"))
        results = [("builtin", "fitting", measure(halves[0], sites, builtin)),
                   ("builtin", "held out", measure(halves[1], sites, builtin))]
        held_out_pairs = results[-1][2]["pairs"]
        if arguments.rounds > 0:
            fitted = fit(arguments, halves[0], sites, out, "half")
            path = write_energies(out, "half", fitted)
            designed = run_designs(arguments, entries, sites, path, os.path.join(out, "half"))
            results += [("fitted on the fitting half", "fitting",
                         measure(halves[0], sites, designed)),
                        ("fitted on the fitting half", "held out",
                         measure(halves[1], sites, designed))]
            held_out_pairs = results[-1][2]["pairs"]
            whole = fit(arguments, entries, sites, out, "all")
            print("fitted on the whole set, for pack/src/energy/residueTypeTerms.cpp:", file=sys.stderr)
            print(", ".join('{"%s", %.2f}' % (aa, whole[aa]) for aa in TYPES), file=sys.stderr)
    except RuntimeError as error:
        print("ERROR: %s" % error, file=sys.stderr)
        return 1
    text = "options: %s\n\n%s" % (" ".join(arguments.options) or "(defaults)",
                                  tables(results, held_out_pairs, names))
    sys.stdout.write(text)
    if arguments.markdown:
        with open(arguments.markdown, "w") as target:
            target.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
