"""Shared pieces of the Python tests: the tool of the same build, BALL's bpti, conformer sets
and tables written by the command line once per session."""

import os
import subprocess

import pytest

BPTI = os.environ.get("CPAIR_TEST_BPTI", "/usr/share/BALL-1.5/structures/bpti.pdb")


def run_cpair(*arguments, check=True):
    """Runs the cpair tool of this build; returns the completed process."""
    run = subprocess.run([os.environ["CPAIR_CLI"], *map(str, arguments)], capture_output=True,
                         text=True)
    if check and run.returncode != 0:
        raise AssertionError("cpair %s failed (%d): %s" % (" ".join(map(str, arguments)),
                                                           run.returncode, run.stderr))
    return run


@pytest.fixture(scope="session")
def sets(tmp_path_factory):
    """ARG I:53 (all 81 rotamers) and ASP I:50 (the first 5) of bpti, as cpair conformers
    writes them (backbone-independent library, its default)."""
    folder = tmp_path_factory.mktemp("sets")
    arg, asp = folder / "arg53.pdb", folder / "asp50.pdb"
    run_cpair("conformers", BPTI, "--residue", "I:53", "-o", arg)
    run_cpair("conformers", BPTI, "--residue", "I:50", "--max", "5", "-o", asp)
    return arg, asp


@pytest.fixture(scope="session")
def cli_pack(tmp_path_factory):
    """A cpair pack run of the whole of bpti with the defaults: its folder."""
    folder = tmp_path_factory.mktemp("pack") / "bpti"
    run_cpair("pack", BPTI, "-o", folder)
    return folder
