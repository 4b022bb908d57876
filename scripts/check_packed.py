#!/usr/bin/env python3
"""Checks that a packed.pdb of `cpair pack` is its input with new side chains.

    check_packed.py INPUT.pdb OUTDIR [--model N]

Every line of INPUT that is not a record (ATOM, HETATM, ANISOU, SIGATM, SIGUIJ) of a packed
residue (the positions of OUTDIR's summary) must be in OUTDIR/packed.pdb byte for byte and in
the same order (of a file with several models, those of the model packed; CONECT records that
name a removed atom excepted). The records of a packed residue: one location, no atom name
twice, the side chain at occupancy 1.00 and B-factor 0.00. Prints one line per fault and a
closing 'N passed, N failed' line; exit status 1 on any fault.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recovery  # noqa: E402  (the reader of the run's summary.json)

ATOM_RECORDS = ("ATOM  ", "HETATM", "ANISOU", "SIGATM", "SIGUIJ")
BACKBONE = {"N", "CA", "C", "O", "OXT", "H", "HN", "H1", "H2", "H3", "1H", "2H", "3H", "HA",
            "HA2", "HA3", "1HA", "2HA", "OT1", "OT2", "OC1", "OC2", "HT1", "HT2", "HT3"}


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1").splitlines(keepends=True)


def label(line):
    chain = line[21:22].strip()
    return "%s:%s%s" % (chain if chain else "_", line[22:26].strip(), line[26:27].strip())


def packed_positions(outdir):
    """The packed positions of the run folder, as label() writes them."""
    return {recovery.SUMMARY.command_label(p) for p in recovery.read_summary(outdir)["positions"]}


def in_model(lines, model):
    """The lines of the model (all lines outside MODEL/ENDMDL, those of MODEL `model`)."""
    models = [int(l[5:].split()[0]) for l in lines if l.startswith("MODEL")]
    if len(models) < 2:
        return lines
    chosen = models[0] if model is None else model
    kept, current = [], None
    for line in lines:
        if line.startswith("MODEL"):
            current = int(line[5:].split()[0])
        inside = current is not None
        if not inside or current == chosen:
            kept.append(line)
        if line.startswith("ENDMDL"):
            current = None
    return kept


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("outdir")
    parser.add_argument("--model", type=int)
    args = parser.parse_args()
    positions = packed_positions(args.outdir)
    source = in_model(lines_of(args.input), args.model)
    packed = lines_of(args.outdir + "/packed.pdb")
    faults = []

    def unpacked(lines):
        # MASTER's coordinate and CONECT counts follow the records written.
        return [l[:50] + l[55:60] + l[65:] if l.startswith("MASTER") else l for l in lines
                if not (l.startswith(ATOM_RECORDS) and label(l) in positions)
                and not l.startswith("CONECT")]

    expected = unpacked(source)
    written = unpacked(packed)
    if expected != written:
        for k, (a, b) in enumerate(zip(expected, written)):
            if a != b:
                faults.append("record %d differs: %r written as %r" % (k + 1, a, b))
                break
        else:
            faults.append("%d records of unpacked residues read, %d written"
                          % (len(expected), len(written)))
    source_conect = [l for l in source if l.startswith("CONECT")]
    written_conect = set(l for l in packed if l.startswith("CONECT"))
    serials = set(l[6:11].strip() for l in packed if l.startswith(("ATOM  ", "HETATM")))
    for line in source_conect:
        fields = [line[k:k + 5].strip() for k in range(6, len(line.rstrip("\r\n")), 5)]
        if all(f in serials for f in fields if f) and line not in written_conect:
            faults.append("CONECT record lost: %r" % line)

    for master in (l for l in packed if l.startswith("MASTER")):
        counted = sum(1 for l in packed if l.startswith(("ATOM  ", "HETATM")))
        given = sum(1 for l in source if l.startswith(("ATOM  ", "HETATM")))
        if int(master[50:55]) - int(next(m for m in source if m.startswith("MASTER"))[50:55]) \
                != counted - given:
            faults.append("MASTER's coordinate count not moved with the records: %r" % master)

    residues = {}
    for line in packed:
        if line.startswith(("ATOM  ", "HETATM")) and label(line) in positions:
            residues.setdefault(label(line), []).append(line)
    for position in sorted(positions):
        records = residues.get(position, [])
        if not records:
            faults.append("%s: no records" % position)
            continue
        names = [l[12:16].strip() for l in records]
        if len(set(names)) != len(names):
            faults.append("%s: an atom name twice: %s" % (position, names))
        for line in records:
            name = line[12:16].strip()
            if line[16] != " ":
                faults.append("%s: alternate location in %r" % (position, line))
            if name not in BACKBONE and (line[54:60] != "  1.00" or line[60:66] != "  0.00"):
                faults.append("%s: side-chain occupancy or B-factor in %r" % (position, line))

    for fault in faults:
        print("%s: %s" % (args.input, fault))
    if not faults:
        print("%s: %d records of unpacked residues as read, %d packed residues"
              % (args.input, len(expected), len(positions)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
