#!/usr/bin/env python3
"""Native sequence recovery of design, measured on structures the energies were not fitted on.

    scripts/design_recovery.py [--cpair build/tools/cpair] [--rounds 0] [--whole-rounds 4]
                               [--positions 16] [--batches 4] [--jobs 4] [--threads 3]
                               [--flat] [--start FILE] [--half-only] [--fit-batches B]
                               [--average N] [--shrink S] [--cross-validate] [--out DIR]
                               [--markdown FILE] [-- PACK OPTIONS...]

The set is the recovery set of scripts/recovery_set.py (the structures of ../shared/structures,
BALL's bpti and chain A of 1A1F), split by name in sorted order: the first, third, ... form the
fitting half, the others the held-out half. In every structure `--positions` evenly spaced
residues of the first chain (two at each end skipped) are redesigned at once with all twenty
amino acids, as scripts/fit_reference_energies.py does.

Without --rounds the builtin reference energies are measured on both halves (and on every
site set of each half, see --batches). With --rounds N the reference energies by burial are
also fitted from zero (or --start) on the fitting half alone and measured on both halves (and
on every site set of each half: the fitting half's are the fit's own sites unless
--fit-batches differs), then fitted on the whole set (--whole-rounds more rounds from the
fitting half's table; not with --half-only), whose table (for
pack/src/energy/residueTypeTerms.cpp) is printed and written to OUT/energies-all.txt. The fit
designs `--batches` (or `--fit-batches`) sets of sites per structure (the measured sites and
the same spacing shifted by 1/B, 2/B, ... of a step), so it sees B times as many positions as
the measurement; each round moves both columns by the usual composition scheme, over the sites
weighted by their burial share t (exposed 1 - t, buried t, as cpair pack interpolates them):

    E_exposed[aa] += k ln(designed / native fraction among exposed weight),
    E_buried[aa]  += k ln(designed / native fraction among buried weight),

pseudocount 0.5 per type, the step clipped to +-1 kcal/mol, each column shifted to mean 0
(--flat: one column over all sites, the same energy at every burial). The fitted table is the
last round's, or the mean of the last N rounds' with --average N; --shrink S pulls each burial
class's native shares towards those of all sites by S sites' worth.

--cross-validate chooses fit settings without the held-out half: it runs the fitting half
alone, split in two folds as the halves are split, fits on each fold (--rounds rounds) and
measures on the other fold's --batches site sets, and prints that table only.

Per energy table and half: recovery (designed type = native type; the histidine states count as
HIS) and the composition's half L1 distance, 0.5 * sum |designed share - native share|, also
over the exposed (t < 0.5) and buried sites apart; for the held-out half also recovery per
native type and the confusion table. Exit status 1 when a run fails.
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


# Residue names cpair pack counts as amino acids besides the twenty.
AMINO_ACID_VARIANTS = {"HID", "HIE", "HIP", "CYX", "CYM", "ASH", "GLH", "LYN"}
# The burial share's neighbour counts, as pack/include/residueTypeTerms.h has them.
EXPOSED_NEIGHBOURS = 10.0
BURIED_NEIGHBOURS = 24.0


def virtual_beta(atoms):
    """The CB an ideal side chain would have on the backbone N, CA, C (CA without N or C)."""
    if "CA" not in atoms:
        return None
    ca = atoms["CA"]
    if "N" not in atoms or "C" not in atoms:
        return ca
    b = [ca[i] - atoms["N"][i] for i in range(3)]
    c = [atoms["C"][i] - ca[i] for i in range(3)]
    a = (b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0])
    return tuple(-0.58273431 * a[i] + 0.56802827 * b[i] - 0.54067466 * c[i] + ca[i]
                 for i in range(3))


def burial_shares(residues):
    """{key: burial share} of every amino acid: its virtual-CB neighbours within 10 A, 0 at 10
    or fewer, 1 from 24, linear between."""
    centres = {key: virtual_beta(atoms) for key, (name, atoms) in residues.items()
               if name in TYPES or name in AMINO_ACID_VARIANTS}
    centres = {key: centre for key, centre in centres.items() if centre is not None}
    shares = {}
    for key, (x, y, z) in centres.items():
        count = sum(1 for (u, v, w) in centres.values()
                    if (x - u) ** 2 + (y - v) ** 2 + (z - w) ** 2 <= 100.0) - 1
        share = (count - EXPOSED_NEIGHBOURS) / (BURIED_NEIGHBOURS - EXPOSED_NEIGHBOURS)
        shares[key] = min(1.0, max(0.0, share))
    return shares


def design_sites(path, count, shift=0.0):
    """[(label, native type, burial share)]: `count` evenly spaced amino acids of the first
    chain, two at each end skipped (as fit_reference_energies.py picks them; a blank chain id is
    written "_"), the first `shift` steps (0 to 1) in."""
    residues = fitting.recovery.read_pdb(path)
    shares = burial_shares(residues)
    keys = [key for key, (name, atoms) in residues.items() if name in TYPES and "CA" in atoms]
    chain = keys[0][0]
    keys = [key for key in keys if key[0] == chain and not key[2]][2:-2]
    step = len(keys) / count
    chosen = [keys[int((i + shift) * step)] for i in range(min(count, len(keys)))]
    return [("%s:%s" % (key[0] or "_", key[1]), residues[key][0], shares.get(key, 0.0))
            for key in chosen]


def split(entries):
    """(fitting half, held-out half) of [(id, path)], alternately in sorted order of the ids."""
    ordered = sorted(entries)
    return ordered[0::2], ordered[1::2]


def design(arguments, entry, sites, energies, out):
    """The designed type per site of one structure."""
    name, path = entry
    command = [arguments.cpair, "pack", path, "-o", os.path.join(out, name), "--threads",
               str(arguments.threads), "--reference-energies", energies]
    for label, _, _ in sites:
        command += ["--design", "%s=%s" % (label, "+".join(TYPES))]
    run = subprocess.run(command + arguments.options, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("%s: %s" % (name, run.stderr.strip()[-300:]))
    chosen = {fitting.recovery.SUMMARY.command_label(p):
              fitting.HISTIDINE_STATES.get(p["residue"], p["residue"])
              for p in fitting.recovery.read_summary(os.path.join(out, name))["positions"]}
    return [chosen[label] for label, _, _ in sites]


def run_designs(arguments, entries, sites, energies, out):
    """{id: [designed type per site]} for the structures of `entries` with `energies` (a file or
    "builtin")."""
    return run_batches(arguments, entries, [sites], energies, [out])[0]


def run_batches(arguments, entries, batches, energies, outs):
    """run_designs() for each {id: sites} of `batches` into the folder of `outs` at its index,
    all structures of all batches in one pool (a round waits for its slowest design once, not
    once per batch)."""
    tasks = [(batch, entry) for batch in range(len(batches)) for entry in entries]
    with ThreadPoolExecutor(max_workers=arguments.jobs) as pool:
        designed = list(pool.map(lambda task: design(
            arguments, task[1], batches[task[0]][task[1][0]], energies, outs[task[0]]), tasks))
    results = [{} for _ in batches]
    for (batch, entry), types in zip(tasks, designed):
        results[batch][entry[0]] = types
    return results


def half_l1(pairs):
    """0.5 * sum over types |designed - native count| / count of (native, designed) pairs."""
    if not pairs:
        return 0.0
    return 0.5 * sum(abs(sum(1 for _, c in pairs if c == aa) - sum(1 for n, _ in pairs if n == aa))
                     for aa in TYPES) / len(pairs)


def measure(entries, sites, designed):
    """Recovery, half L1 distance of composition (all, exposed and buried sites), and the
    (native, designed) pairs."""
    triples = [(native, chosen, share) for name, _ in entries
               for (_, native, share), chosen in zip(sites[name], designed[name])]
    pairs = [(native, chosen) for native, chosen, _ in triples]
    same = sum(1 for native, chosen in pairs if native == chosen)
    return {"recovery": same / len(pairs), "same": same, "count": len(pairs),
            "distance": half_l1(pairs),
            "exposed": half_l1([(n, c) for n, c, t in triples if t < 0.5]),
            "buried": half_l1([(n, c) for n, c, t in triples if t >= 0.5]),
            "pairs": pairs}


def weighted_fractions(types, weights):
    """Share of each type among `types` weighted by `weights`, pseudocount 0.5 per type."""
    total = sum(weights) + fitting.PSEUDOCOUNT * len(TYPES)
    return {aa: (sum(w for t, w in zip(types, weights) if t == aa) + fitting.PSEUDOCOUNT) / total
            for aa in TYPES}


def fitting_sites(arguments, entries, batches):
    """Per batch, {id: sites}: the measured sites and the shifted ones, `batches` sets."""
    return [{name: design_sites(path, arguments.positions, batch / batches)
             for name, path in entries} for batch in range(batches)]


def read_energies(path):
    """{type: (exposed, buried)} of a file of lines 'RES ENERGY' or 'RES EXPOSED BURIED'."""
    energies = {aa: (0.0, 0.0) for aa in TYPES}
    with open(path) as text:
        for line in text:
            fields = line.split("#")[0].split()
            if fields:
                values = [float(field) for field in fields[1:]]
                energies[fields[0]] = (values[0], values[-1])
    return energies


def measure_batches(arguments, entries, energies, out):
    """measure() over every batch of sites of fitting_sites(), with the energies file
    `energies`."""
    sites, designed = {}, {}
    batches = fitting_sites(arguments, entries, arguments.batches)
    outs = [os.path.join(out, str(batch)) for batch in range(len(batches))]
    for batch_sites, chosen in zip(batches, run_batches(arguments, entries, batches, energies,
                                                         outs)):
        for name, _ in entries:
            sites.setdefault(name, []).extend(batch_sites[name])
            designed.setdefault(name, []).extend(chosen[name])
    return measure(entries, sites, designed)


def composition_targets(native, classes, shrink):
    """Per burial class, the native share of each type among its weight, shrunk towards the
    share over all sites by `shrink` sites' worth (a class sees fewer sites than the whole, so
    its rarer types are known less well)."""
    pooled = weighted_fractions(native, [1.0] * len(native))
    targets = []
    for weights in classes:
        own = weighted_fractions(native, weights)
        total = sum(weights) + fitting.PSEUDOCOUNT * len(TYPES)
        targets.append({aa: (own[aa] * total + shrink * pooled[aa]) / (total + shrink)
                        for aa in TYPES})
    return targets


def fit(arguments, entries, out, label, start, rounds):
    """Reference energies by burial fitted on `entries` in `rounds` rounds from `start`
    ({type: (exposed, buried)}): {type: (exposed, buried)}, the mean of the tables after the
    last `--average` updates (each round's designs move the table by a discrete count, so the
    last table alone carries that round's chance)."""
    batches = fitting_sites(arguments, entries, arguments.fit_batches or arguments.batches)
    native = [aa for sites in batches for name, _ in entries for _, aa, _ in sites[name]]
    shares = [t for sites in batches for name, _ in entries for _, _, t in sites[name]]
    # --flat: one energy per type whatever the burial (both columns the same).
    classes = (([1.0] * len(shares), [1.0] * len(shares)) if arguments.flat
               else ([1.0 - t for t in shares], shares))
    targets = composition_targets(native, classes, arguments.shrink)
    energies = dict(start)
    history = []
    for round_number in range(rounds):
        path = write_energies(out, "%s-%d" % (label, round_number), energies)
        chosen = []
        outs = [os.path.join(out, "%s-%d-%d" % (label, round_number, batch))
                for batch in range(len(batches))]
        for designed in run_batches(arguments, entries, batches, path, outs):
            chosen += [aa for name, _ in entries for aa in designed[name]]
        columns = []
        for column, weights in enumerate(classes):
            got = weighted_fractions(chosen, weights)
            moved = {aa: energies[aa][column] + max(-1.0, min(1.0, arguments.step * math.log(
                got[aa] / targets[column][aa]))) for aa in TYPES}
            mean = sum(moved.values()) / len(TYPES)
            columns.append({aa: value - mean for aa, value in moved.items()})
        energies = {aa: (columns[0][aa], columns[1][aa]) for aa in TYPES}
        history.append(energies)
        same = sum(1 for a, b in zip(native, chosen) if a == b)
        print("fit %s round %d: %d sites, recovery %.3f, half L1 %.3f before the update" % (
            label, round_number, len(native), same / len(native),
            half_l1(list(zip(native, chosen)))), file=sys.stderr)
    last = history[-max(1, min(arguments.average, len(history))):] if history else [energies]
    return {aa: tuple(sum(table[aa][column] for table in last) / len(last) for column in (0, 1))
            for aa in TYPES}


def write_energies(out, name, energies):
    """A file of lines 'RES EXPOSED BURIED' for --reference-energies."""
    path = os.path.join(out, "energies-%s.txt" % name)
    with open(path, "w") as text:
        for aa in TYPES:
            text.write("%s %.4f %.4f\n" % (aa, energies[aa][0], energies[aa][1]))
    return path


def cross_validate(arguments, entries, out):
    """The fit judged within `entries` alone: split in two folds as split() does, each fold's
    fit from zero (or --start) measured on the other fold's --batches site sets. The markdown
    table, per fold and both folds pooled."""
    start = (read_energies(arguments.start) if arguments.start
             else {aa: (0.0, 0.0) for aa in TYPES})
    folds = split(entries)
    results = []
    for number, (fitted_on, measured_on) in enumerate([folds, folds[::-1]]):
        fold_out = os.path.join(out, "fold-%d" % number)
        os.makedirs(fold_out, exist_ok=True)
        fitted = fit(arguments, fitted_on, fold_out, "fold", start, arguments.rounds)
        path = write_energies(fold_out, "fitted", fitted)
        results.append(("%s -> %s" % (",".join(name for name, _ in fitted_on),
                                      ",".join(name for name, _ in measured_on)),
                        measure_batches(arguments, measured_on, path,
                                        os.path.join(fold_out, "measured"))))
    pooled = [pair for _, result in results for pair in result["pairs"]]
    same = sum(1 for native, chosen in pooled if native == chosen)
    lines = ["| fitted on -> measured on | sites | recovery | composition half L1 "
             "| exposed / buried half L1 |", "|---|---|---|---|---|"]
    for label, result in results:
        lines.append("| %s | %d | %.3f (%d) | %.3f | %.3f / %.3f |" % (
            label, result["count"], result["recovery"], result["same"], result["distance"],
            result["exposed"], result["buried"]))
    lines.append("| both folds | %d | %.3f (%d) | %.3f (mean of the folds %.3f) | |" % (
        len(pooled), same / len(pooled), same, half_l1(pooled),
        sum(result["distance"] for _, result in results) / len(results)))
    return "\n".join(lines) + "\n"


def tables(results, held_out_pairs, names):
    """The markdown tables: recovery and composition per energy table and half, recovery per
    native type on the held-out half, its confusion table."""
    lines = ["Fitting half: %s. Held-out half: %s." % (", ".join(names[0]), ", ".join(names[1])),
             "", "| reference energies | half | positions | recovery | composition half L1 "
             "| exposed / buried half L1 |", "|---|---|---|---|---|---|"]
    for energies_label, half_label, result in results:
        lines.append("| %s | %s | %d | %.3f (%d) | %.3f | %.3f / %.3f |" % (
            energies_label, half_label, result["count"], result["recovery"], result["same"],
            result["distance"], result["exposed"], result["buried"]))
    lines += ["", "Held-out half, the last row above, per native type:", "",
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


def fit_settings(arguments):
    """The fit's settings in one line, for the tables."""
    return "%d rounds, step %.2f, %d site sets, mean of the last %d, shrink %g%s" % (
        arguments.rounds, arguments.step, arguments.fit_batches or arguments.batches,
        arguments.average, arguments.shrink, ", flat" if arguments.flat else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpair", default=os.path.join(ROOT, "build", "tools", "cpair"))
    parser.add_argument("--structures",
                        default=os.path.join(os.path.dirname(ROOT), "shared", "structures"))
    parser.add_argument("--rounds", type=int, default=0, help="fitting rounds (0: measure only)")
    parser.add_argument("--step", type=float, default=0.4, help="k of the fit, kcal/mol")
    parser.add_argument("--positions", type=int, default=16, help="designed per structure")
    parser.add_argument("--batches", type=int, default=4,
                        help="sets of sites per structure measured on each half (and designed "
                        "by the fit, without --fit-batches)")
    parser.add_argument("--jobs", type=int, default=4, help="structures designed at once")
    parser.add_argument("--start", help="a reference energy file the fit on the fitting half "
                        "starts from (default: zero)")
    parser.add_argument("--whole-rounds", type=int, default=4,
                        help="rounds of the fit on the whole set, from the fitting half's table")
    parser.add_argument("--half-only", action="store_true",
                        help="leave out the fit on the whole set")
    parser.add_argument("--flat", action="store_true",
                        help="fit one reference energy per type, the same at every burial")
    parser.add_argument("--fit-batches", type=int,
                        help="sets of sites per structure the fit designs (default: --batches)")
    parser.add_argument("--average", type=int, default=1,
                        help="the fitted table is the mean of the tables after the last N "
                        "rounds")
    parser.add_argument("--shrink", type=float, default=0.0,
                        help="each burial class's target composition shrunk towards that of "
                        "all sites by this many sites' worth")
    parser.add_argument("--cross-validate", action="store_true",
                        help="run only the fitting half: fit on each of its two folds, measure "
                        "on the other")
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
    if arguments.cross_validate:
        try:
            text = "options: %s; fit: %s\n\n%s" % (
                " ".join(arguments.options) or "(defaults)", fit_settings(arguments),
                cross_validate(arguments, halves[0], out))
        except RuntimeError as error:
            print("ERROR: %s" % error, file=sys.stderr)
            return 1
        sys.stdout.write(text)
        if arguments.markdown:
            with open(arguments.markdown, "w") as target:
                target.write(text)
        return 0
    try:
        builtin = run_designs(arguments, entries, sites, "builtin", os.path.join(out, "builtin"))
        results = [("builtin", "fitting", measure(halves[0], sites, builtin)),
                   ("builtin", "held out", measure(halves[1], sites, builtin))]
        held_out_pairs = results[-1][2]["pairs"]
        if arguments.rounds == 0 and arguments.batches > 1:
            results.append(("builtin", "fitting, %d site sets" % arguments.batches,
                            measure_batches(arguments, halves[0], "builtin",
                                            os.path.join(out, "builtin-fitting-batches"))))
            results.append(("builtin", "held out, %d site sets" % arguments.batches,
                            measure_batches(arguments, halves[1], "builtin",
                                            os.path.join(out, "builtin-batches"))))
            held_out_pairs = results[-1][2]["pairs"]
        if arguments.rounds > 0:
            zero = {aa: (0.0, 0.0) for aa in TYPES}
            fitted = fit(arguments, halves[0], out, "half",
                         read_energies(arguments.start) if arguments.start else zero,
                         arguments.rounds)
            path = write_energies(out, "half", fitted)
            designed = run_designs(arguments, entries, sites, path, os.path.join(out, "half"))
            results += [("fitted on the fitting half", "fitting",
                         measure(halves[0], sites, designed)),
                        ("fitted on the fitting half", "held out",
                         measure(halves[1], sites, designed))]
            held_out_pairs = results[-1][2]["pairs"]
            if arguments.batches > 1:
                results.append(("fitted on the fitting half", "fitting, %d site sets"
                                % arguments.batches,
                                measure_batches(arguments, halves[0], path,
                                                os.path.join(out, "half-fitting-batches"))))
                results.append(("fitted on the fitting half", "held out, %d site sets"
                                % arguments.batches,
                                measure_batches(arguments, halves[1], path,
                                                os.path.join(out, "half-batches"))))
                held_out_pairs = results[-1][2]["pairs"]
            if not arguments.half_only:
                whole = fit(arguments, entries, out, "all", fitted,
                            arguments.whole_rounds)
                write_energies(out, "all", whole)
                print("fitted on the whole set, for pack/src/energy/residueTypeTerms.cpp "
                      "(exposed, buried):", file=sys.stderr)
                print(", ".join('{"%s", %.2f, %.2f}' % (aa, whole[aa][0], whole[aa][1])
                                for aa in TYPES), file=sys.stderr)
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
