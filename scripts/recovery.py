#!/usr/bin/env python3
"""Side-chain recovery of a packed structure against a reference (crystal) structure.

    scripts/recovery.py REFERENCE.pdb PACKED.pdb [--summary OUTDIR] [--tolerance 40]
                        [--per-residue] [--per-type] [--burial]

For every residue found in both files (same chain, number, insertion code and residue name)
the chi angles are computed from the standard chi atoms. A chi counts as recovered when it
lies within the tolerance (degrees) of the reference's; chi2 of PHE, TYR and ASP and chi3 of
GLU are compared modulo 180 (their two terminal atoms are interchangeable). Reported:

    chi1    residues whose chi1 is recovered, of the residues with a chi1
    chi1+2  residues whose chi1 and chi2 are both recovered, of the residues with a chi2

With --summary only the positions of a 'cpair pack' run are counted (the packed ones; the run
folder, or its summary.txt, whose summary.json lists them). --burial splits both into buried and exposed residues: buried when at least 20 CB atoms
(CA of glycine) of the reference lie within 10 A of the residue's CB, a neighbour count as
packers use it. Plain Python 3, standard library only; `recovery()` is the same measure for
other scripts, and `ceiling()` the share that the best conformer of each position's sets
(written with `cpair pack --write-conformers`) would recover.
"""

import argparse
import math
import os
import sys

# Standard chi atom definitions (IUPAC-IUB; as in Dunbrack's rotamer libraries).
CHI_ATOMS = {
    "ARG": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD"), ("CB", "CG", "CD", "NE"),
            ("CG", "CD", "NE", "CZ")],
    "ASN": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "OD1")],
    "ASP": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "OD1")],
    "CYS": [("N", "CA", "CB", "SG")],
    "GLN": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD"), ("CB", "CG", "CD", "OE1")],
    "GLU": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD"), ("CB", "CG", "CD", "OE1")],
    "HIS": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "ND1")],
    "ILE": [("N", "CA", "CB", "CG1"), ("CA", "CB", "CG1", "CD1")],
    "LEU": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD1")],
    "LYS": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD"), ("CB", "CG", "CD", "CE"),
            ("CG", "CD", "CE", "NZ")],
    "MET": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "SD"), ("CB", "CG", "SD", "CE")],
    "PHE": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD1")],
    "PRO": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD")],
    "SER": [("N", "CA", "CB", "OG")],
    "THR": [("N", "CA", "CB", "OG1")],
    "TRP": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD1")],
    "TYR": [("N", "CA", "CB", "CG"), ("CA", "CB", "CG", "CD1")],
    "VAL": [("N", "CA", "CB", "CG1")],
}

# Chi angles (0-based) defined only modulo 180 by symmetry.
SYMMETRIC = {("PHE", 1), ("TYR", 1), ("ASP", 1), ("GLU", 2)}

# Other spellings of atom names that some files use.
ALIASES = {("ILE", "CD1"): ["CD"]}


def read_pdb(path):
    """{(chain, number, insertion): (residue name, {atom name: (x, y, z)})}; first altloc."""
    residues = {}
    with open(path, encoding="latin-1") as pdb:
        for line in pdb:
            if not line.startswith(("ATOM", "HETATM")) or len(line) < 54:
                continue
            altloc = line[16]
            if altloc not in (" ", "A", "1"):
                continue
            name = line[12:16].strip()
            residue_name = line[17:20].strip()
            key = (line[21].strip(), line[22:26].strip(), line[26].strip())
            position = (float(line[30:38]), float(line[38:46]), float(line[46:54]))
            entry = residues.setdefault(key, (residue_name, {}))
            if entry[0] == residue_name:
                entry[1].setdefault(name, position)
    return residues


def dihedral(a, b, c, d):
    """The torsion angle a-b-c-d in degrees, in (-180, 180]."""
    def sub(u, v):
        return (u[0] - v[0], u[1] - v[1], u[2] - v[2])

    def cross(u, v):
        return (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])

    def dot(u, v):
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]

    b1, b2, b3 = sub(b, a), sub(c, b), sub(d, c)
    n1, n2 = cross(b1, b2), cross(b2, b3)
    length = math.sqrt(dot(b2, b2))
    y = dot(cross(n1, n2), b2) / length
    return math.degrees(math.atan2(y, dot(n1, n2)))


def atom(atoms, residue_name, name):
    if name in atoms:
        return atoms[name]
    for alias in ALIASES.get((residue_name, name), []):
        if alias in atoms:
            return atoms[alias]
    return None


def chis(residue_name, atoms):
    """The chi angles of a residue, stopping at the first one whose atoms are missing."""
    angles = []
    for torsion in CHI_ATOMS.get(residue_name, []):
        points = [atom(atoms, residue_name, name) for name in torsion]
        if any(point is None for point in points):
            break
        angles.append(dihedral(*points))
    return angles


def difference(a, b, period=360.0):
    d = abs(a - b) % period
    return min(d, period - d)


def load_summary_reader():
    """The package's reader of summary.json (python/cpair/summary.py), loaded by its path so
    that the scripts run without a build of the module."""
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "python", "cpair", "summary.py")
    found = importlib.util.spec_from_file_location("cpair_summary", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


SUMMARY = load_summary_reader()


def read_summary(path):
    """The summary.json of a run folder, given the folder or a file in it (its summary.txt)."""
    folder = path if os.path.isdir(path) else os.path.dirname(path) or "."
    return SUMMARY.read_summary(folder)


def summary_positions(path):
    """The (chain, number, insertion) keys of the positions of a cpair pack run (the folder or
    its summary.txt)."""
    return {SUMMARY.position_key(p) for p in read_summary(path)["positions"]}


BURIED_NEIGHBOURS = 20
NEIGHBOUR_RADIUS = 10.0


def neighbour_counts(residues):
    """Per residue key, the CB atoms (CA of GLY) of other residues within 10 A of its own."""
    centres = {}
    for key, (name, atoms) in residues.items():
        centre = atoms.get("CB") or atoms.get("CA")
        if centre is not None:
            centres[key] = centre
    counts = {}
    items = list(centres.items())
    limit = NEIGHBOUR_RADIUS * NEIGHBOUR_RADIUS
    for key, (x, y, z) in items:
        counts[key] = sum(1 for other, (u, v, w) in items if other != key
                          and (x - u) ** 2 + (y - v) ** 2 + (z - w) ** 2 <= limit)
    return counts


def recovery(reference, packed, wanted=None, tolerance=40.0, listing=None):
    """Counts of recovered chi angles: {"chi1": [hit, n], "chi1+2": [...], "buried chi1": ...,
    "exposed chi1": ..., "buried chi1+2": ..., "exposed chi1+2": ..., "types": {name: [chi1
    hit, chi1 n, chi1+2 hit, chi1+2 n]}}. `reference` and `packed` as read_pdb gives them;
    `listing` receives one line per residue when given."""
    counts = {label: [0, 0] for label in ("chi1", "chi1+2", "buried chi1", "exposed chi1",
                                          "buried chi1+2", "exposed chi1+2")}
    counts["types"] = {}
    neighbours = neighbour_counts(reference)

    def order(key):
        number = int(key[1]) if key[1].lstrip("-").isdigit() else 0
        return (key[0], number, key[2])

    def count(label, hit):
        counts[label][1] += 1
        counts[label][0] += 1 if hit else 0

    for key in sorted(reference, key=order):
        name, atoms = reference[key]
        if name not in CHI_ATOMS or key not in packed or packed[key][0] != name:
            continue
        if wanted is not None and key not in wanted:
            continue
        expected, found = chis(name, atoms), chis(name, packed[key][1])
        n = min(len(expected), len(found))
        if n == 0:
            continue
        hits = [difference(expected[t], found[t], 180.0 if (name, t) in SYMMETRIC else 360.0)
                <= tolerance for t in range(n)]
        burial = "buried" if neighbours.get(key, 0) >= BURIED_NEIGHBOURS else "exposed"
        stats = counts["types"].setdefault(name, [0, 0, 0, 0])
        count("chi1", hits[0])
        count(burial + " chi1", hits[0])
        stats[1] += 1
        stats[0] += 1 if hits[0] else 0
        if n >= 2:
            both = hits[0] and hits[1]
            count("chi1+2", both)
            count(burial + " chi1+2", both)
            stats[3] += 1
            stats[2] += 1 if both else 0
        if listing is not None:
            listing.append("%s:%s%s %s  reference %s  packed %s  %s  %s" % (
                key[0], key[1], key[2], name,
                " ".join("%7.1f" % a for a in expected[:n]),
                " ".join("%7.1f" % a for a in found[:n]),
                "".join("+" if hit else "-" for hit in hits), burial))
    return counts


def conformer_files(folder):
    """{(chain, number, insertion): [paths]} of the conformer sets that `cpair pack
    --write-conformers` wrote to FOLDER (C_N_RES.pdb, one file per residue type)."""
    files = {}
    for name in sorted(os.listdir(folder)):
        parts = name[:-4].split("_") if name.endswith(".pdb") else []
        if len(parts) < 3:
            continue
        # A blank chain is written as an empty name: "__11_VAL.pdb".
        chain, number = "_".join(parts[:-2]).strip("_"), parts[-2]
        insertion = ""
        if number and number[-1].isalpha():
            number, insertion = number[:-1], number[-1]
        files.setdefault((chain, number, insertion), []).append(os.path.join(folder, name))
    return files


def ceiling(reference, folder, wanted=None, tolerance=40.0):
    """The library's ceiling: of the positions with conformer sets in FOLDER, those where some
    conformer recovers chi1 (chi1 and chi2): {"chi1": [hit, n], "chi1+2": [hit, n]}."""
    counts = {"chi1": [0, 0], "chi1+2": [0, 0]}
    for key, paths in conformer_files(folder).items():
        if key not in reference or (wanted is not None and key not in wanted):
            continue
        name, atoms = reference[key]
        expected = chis(name, atoms)
        if not expected:
            continue
        best = [False, False]
        for path in paths:
            for _, (conformer_name, conformer_atoms) in read_pdb(path).items():
                found = chis(name, conformer_atoms)
                n = min(len(expected), len(found))
                hits = [difference(expected[t], found[t],
                                   180.0 if (name, t) in SYMMETRIC else 360.0) <= tolerance
                        for t in range(n)]
                if hits and hits[0]:
                    best[0] = True
                    if n >= 2 and hits[1]:
                        best[1] = True
        counts["chi1"][1] += 1
        counts["chi1"][0] += 1 if best[0] else 0
        if len(expected) >= 2:
            counts["chi1+2"][1] += 1
            counts["chi1+2"][0] += 1 if best[1] else 0
    return counts


def share(pair):
    return "%d/%d = %.1f%%" % (pair[0], pair[1], 100.0 * pair[0] / pair[1] if pair[1] else 0.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("reference")
    parser.add_argument("packed")
    parser.add_argument("--summary", help="count only the positions of this cpair pack run (its "
                        "folder or summary.txt)")
    parser.add_argument("--tolerance", type=float, default=40.0, help="degrees (default 40)")
    parser.add_argument("--per-residue", action="store_true", help="list every residue")
    parser.add_argument("--per-type", action="store_true", help="recovery per residue type")
    parser.add_argument("--burial", action="store_true",
                        help="also recovery of buried and exposed residues")
    arguments = parser.parse_args()

    reference = read_pdb(arguments.reference)
    packed = read_pdb(arguments.packed)
    wanted = summary_positions(arguments.summary) if arguments.summary else None
    listing = [] if arguments.per_residue else None
    counts = recovery(reference, packed, wanted, arguments.tolerance, listing)
    for line in listing or []:
        print(line)
    if arguments.per_type:
        for name in sorted(counts["types"]):
            s = counts["types"][name]
            print("%s  chi1 %d/%d  chi1+2 %d/%d" % (name, s[0], s[1], s[2], s[3]))
    print("chi1 %s" % share(counts["chi1"]))
    print("chi1+2 %s" % share(counts["chi1+2"]))
    if arguments.burial:
        for label in ("buried chi1", "buried chi1+2", "exposed chi1", "exposed chi1+2"):
            print("%s %s" % (label, share(counts[label])))
    return 0 if counts["chi1"][1] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
