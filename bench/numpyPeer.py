#!/usr/bin/python3
"""The numpy peer of the table benchmark: the same two terms over the same side-chain atoms as
`cpair table` with its defaults, written as one would in numpy, all atom pairs of a table row
at once (vectorised over every column conformer and every atom pair).

    numpyPeer.py INPUT ROWS OUTPUT

INPUT (written by cpair_bench): "rows columns atoms_a atoms_b cutoff", then for each side its
atoms' charge, R* and epsilon, then its conformers' positions, one atom per line. Computes the
first ROWS rows against every column and writes "seconds pairs" to OUTPUT, then the van der
Waals and electrostatic energy of every pair of the first two rows. The timer covers the
computation only, not Python's start-up or reading the input.

AMBER Lennard-Jones eps_ij ((R_ij/r)^12 - 2 (R_ij/r)^6), R_ij = R*_i + R*_j,
eps_ij = sqrt(eps_i eps_j); Coulomb 332.0637 q_i q_j / (4 r^2); atom pairs beyond the cutoff left
out, atoms closer than 0.01 A taken as 0.01 A apart (as the library does).
"""
import sys
import time

import numpy as np


def main():
    source, rows_wanted, output = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(source) as f:
        n_rows, n_columns, na, nb, cutoff = f.readline().split()
        n_rows, n_columns, na, nb, cutoff = int(n_rows), int(n_columns), int(na), int(nb), float(cutoff)
        numbers = np.array(f.read().split(), dtype=np.float64)
    at = 0
    a_parameters = numbers[at:at + 3 * na].reshape(na, 3); at += 3 * na
    a_xyz = numbers[at:at + 3 * na * n_rows].reshape(n_rows, na, 3); at += 3 * na * n_rows
    b_parameters = numbers[at:at + 3 * nb].reshape(nb, 3); at += 3 * nb
    b_xyz = numbers[at:at + 3 * nb * n_columns].reshape(n_columns, nb, 3)

    rows = min(rows_wanted, n_rows)
    started = time.perf_counter()
    r_ij2 = (a_parameters[:, 1][:, None] + b_parameters[:, 1][None, :]) ** 2
    eps_ij = np.sqrt(a_parameters[:, 2][:, None] * b_parameters[:, 2][None, :])
    qq_ij = 332.0637 / 4.0 * a_parameters[:, 0][:, None] * b_parameters[:, 0][None, :]
    vdw = np.empty((rows, n_columns))
    es = np.empty((rows, n_columns))
    for r in range(rows):
        d = a_xyz[r][None, :, None, :] - b_xyz[:, None, :, :]  # columns x na x nb x 3
        r2 = np.maximum(np.einsum("cijk,cijk->cij", d, d), 0.01 ** 2)
        inside = r2 <= cutoff * cutoff
        s6 = (r_ij2[None] / r2) ** 3
        vdw[r] = np.where(inside, eps_ij[None] * s6 * (s6 - 2.0), 0.0).sum(axis=(1, 2))
        es[r] = np.where(inside, qq_ij[None] / r2, 0.0).sum(axis=(1, 2))
    seconds = time.perf_counter() - started

    with open(output, "w") as f:
        f.write("%.6f %d\n" % (seconds, rows * n_columns))
        for r in range(min(rows, 2)):
            for c in range(n_columns):
                f.write("%.10g %.10g\n" % (vdw[r, c], es[r, c]))


if __name__ == "__main__":
    main()
