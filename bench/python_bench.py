"""cpair.pair_energies against the C++ path it wraps, 1000 x 1000, one run (bench/python-run).

    python_bench.py CPP_BENCH RESULTS REPETITIONS
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy

import cpair


def main(cpp, results, repetitions):
    with tempfile.TemporaryDirectory(prefix="cpair-python-bench-") as folder:
        subprocess.run([cpp, "make", folder], check=True)
        first = os.path.join(folder, "ARG53_1000.pdb")
        second = os.path.join(folder, "LYS46_1000.pdb")
        cpp_times, python_times = [], []
        for _ in range(repetitions):
            seconds, cells, corner = subprocess.run(
                [cpp, "time", first, second], check=True, capture_output=True,
                text=True).stdout.split()
            cpp_times.append(float(seconds))
            start = time.perf_counter()
            table = cpair.pair_energies(first, second)
            python_times.append(time.perf_counter() - start)
            assert table.total.size == int(cells) and table.total[0, 0] == float(corner)
            assert isinstance(table.total, numpy.ndarray)
    best_cpp, best_python = min(cpp_times), min(python_times)
    ratio = best_python / best_cpp
    line = ("| ARG53 x LYS46 | 1000x1000 | %.3f | %.3f | %.3f (%s) |"
            % (best_cpp, best_python, ratio, "met" if ratio <= 1.10 else "not met"))
    text = ("# Python binding\n\n"
            "`bench/python-run`: best of %d interleaved repetitions in one run; C++: "
            "ConformerPairEnergyCalculator reading both files and computeEnergies() "
            "(timed inside the process); Python: cpair.pair_energies on the same files, "
            "returning numpy arrays (Release build).\n\n"
            "| case | shape | C++ s | Python s | Python/C++ (target <= 1.10) |\n"
            "|---|---|---|---|---|\n%s\n" % (repetitions, line))
    with open(results, "w") as out:
        out.write(text)
    print(line)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
