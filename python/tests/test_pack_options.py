"""Every option of the packing option table, set away from its default through the command
line and through cpair.pack, gives the same run: both front ends read the one table."""

import filecmp
import os
import re
import subprocess

import pytest

import cpair

from conftest import BPTI

# A TYR (hydroxyl rotamers), an ASN (flips) and three charged residues: small and fast.
POSITIONS = "I:15,I:21,I:43,I:50,I:53"
# Lysozyme with its waters, around HIS 15: for the options bpti has nothing to act on.
LYSOZYME = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "structures",
                        "1dpx.pdb")
PROBLEMS = {"bpti": (BPTI, POSITIONS), "lysozyme": (LYSOZYME, "A:7,A:13,A:14,A:15")}


def _factors(folder):
    path = folder / "factors.txt"
    path.write_text("ARG 0\nASN 0\nASP 0\nLYS 0\nTYR 0\n")  # no rotamer term at all
    return str(path)


# Per option of the table: its value for cpair.pack (a callable takes the scratch folder) and
# whether the run shows it (a small problem is solved long before any time limit).
CASES = {
    "format": ("mmcif", True),
    "hydrogens": ("all", True),
    "max": (2, True),
    "expand": (10.0, True),
    "expand_sd": ("all", True),
    "expand_sd_exposed": (0.2, True),  # with expand_sd graded, the default
    "hydroxyl_rotamers": (True, True),
    "refine_clashes": ("2", False),  # no clash among these positions of bpti
    "refine_clashes_with": ("all", False),  # nor between them
    "flips": ("on", True),
    "use_input_rotamers": (True, True),
    "baseline": (True, True),
    "unary_window": (2.0, True),
    "pair_window": (2.0, True),
    "pair_threshold": (0.5, True),
    "solver_time": (100.0, False),
    "write_tables": (True, True),
    "write_conformers": (True, True),
    "write_problem": (True, True),
    "library": ("bbind", True),
    "hip_only": (True, True),
    "no_waters": (True, True),
    "rotamer_weight": (1.5, True),
    "rotamer_cap": (2.0, True),
    "rotamer_factors": (_factors, True),
    "reference_energies": ("builtin", True),
    "solvation_weight": (1.0, True),
    "hbond_weight": (0.5, True),
    "repulsion": ("lj", True),
    "repulsion_onset": (0.7, True),
    "repulsion_cap": (2.0, True),
    "es_screening": (0.5, True),
    "ionic_groups": ("neutral", True),
    "terms": (["vdw", "es"], True),
}


def _command_line(name, value):
    """The value as `cpair pack` takes it."""
    flag = "--" + name.replace("_", "-")
    if value is True:
        return [flag]
    if isinstance(value, list):
        return [flag, ",".join(value)]
    return [flag, str(value)]


def _problem(name):
    return "lysozyme" if name in ("hip_only", "no_waters") else "bpti"


def _value(name, folder):
    value = CASES[name][0]
    return value(folder) if callable(value) else value


def _start(folder, extra, problem="bpti"):
    structure, positions = PROBLEMS[problem]
    return subprocess.Popen([os.environ["CPAIR_CLI"], "pack", structure, "-o", str(folder),
                             "--positions", positions, "--threads", "1", *extra],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


@pytest.fixture(scope="module")
def cli_runs(tmp_path_factory):
    """The command line's run folder per option (and per problem with the defaults), all run
    at once."""
    scratch = tmp_path_factory.mktemp("pack-options")
    runs = {problem: (scratch / problem, [], problem) for problem in PROBLEMS}
    for name in CASES:
        runs[name] = (scratch / name, _command_line(name, _value(name, scratch)), _problem(name))
    started = {name: _start(folder, extra, problem)
               for name, (folder, extra, problem) in runs.items()}
    for name, process in started.items():
        _, err = process.communicate()
        assert process.returncode == 0, "%s: %s" % (name, err)
    return scratch, {name: folder for name, (folder, _, _) in runs.items()}


def _files(folder):
    """The run folder's files by relative path, but the solver's log (it has times) and the
    manifest (file times)."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, folder)
            if relative not in ("toulbar2.log", ".cpair-manifest"):
                found[relative] = path
    return found


def test_every_table_option_has_a_case():
    assert set(CASES) == set(cpair.PACK_OPTIONS)


@pytest.mark.parametrize("name", sorted(CASES))
def test_option_gives_the_same_run_through_both_front_ends(cli_runs, tmp_path, name):
    scratch, folders = cli_runs
    value, shows = CASES[name]
    value = _value(name, scratch)
    assert value != cpair.PACK_OPTIONS[name]
    out = tmp_path / "run"
    structure, positions = PROBLEMS[_problem(name)]
    run = cpair.pack(structure, positions=positions, output=out, threads=1, **{name: value})
    cli = folders[name]

    with open(cli / "summary.txt") as ours, open(out / "summary.txt") as theirs:
        assert ours.readline() == theirs.readline()  # the heading: what the run was
    assert cpair.read_summary(out) == cpair.read_summary(cli)
    cli_files, python_files = _files(cli), _files(out)
    assert sorted(python_files) == sorted(cli_files)
    for relative, path in cli_files.items():
        assert filecmp.cmp(path, python_files[relative], shallow=False), relative
    assert run.packed_file in python_files

    # The option reached the run: it differs from the defaults' (where bpti can show it).
    default = _files(folders[_problem(name)])
    same_as_default = sorted(default) == sorted(cli_files) and all(
        filecmp.cmp(path, cli_files[relative], shallow=False)
        for relative, path in default.items())
    assert same_as_default != shows


@pytest.mark.parametrize("options, message", [
    ({"expand_sd": "some"}, "expand_sd: 'some' is not one of all, buried, graded, none"),
    ({"format": "xyz"}, "format: 'xyz' is not one of mmcif, pdb"),
    ({"repulsion_onset": 2.0}, "repulsion_onset: 2.0 is above 0.99"),
    ({"max": 0}, "max: 0 is not a whole number"),
    ({"write_tables": "yes"}, "write_tables: 'yes' is not True or False"),
    ({"terms": ["vdw", "solvent"]}, "terms: 'solvent' is not one of"),
    ({"rotamer_factors": "/no/such/factors.txt"}, "rotamer_factors: "),
    ({"expand_sdd": "all"}, "unknown option 'expand_sdd'"),
])
def test_a_wrong_option_or_value_is_a_value_error_naming_it(options, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        cpair.pack(BPTI, positions=POSITIONS, **options)


@pytest.mark.parametrize("text, energies", [
    ("ARG 1.5\nLYS -0.75\n", {"ARG": 1.5, "LYS": -0.75}),
    # Exposed and buried: bpti's ARG 53 lies between (burial share 1/7), so both columns count.
    ("ARG 1.5 4\nLYS -0.75 2\n", {"ARG": (1.5, 4.0), "LYS": (-0.75, 2.0)}),
])
def test_reference_energies_as_a_dict_are_those_of_the_file(tmp_path, text, energies):
    path = tmp_path / "reference.txt"
    path.write_text(text)
    cli = tmp_path / "cli"
    process = _start(cli, ["--reference-energies", str(path)])
    _, err = process.communicate()
    assert process.returncode == 0, err
    run = cpair.pack(BPTI, positions=POSITIONS, threads=1, reference_energies=energies)
    assert run.reference == pytest.approx(cpair.read_summary(cli)["totals"]["reference"], abs=1e-4)
    assert run.reference != 0


def test_report_writes_the_page_into_the_run_folder(tmp_path):
    cpair.pack(BPTI, positions=POSITIONS, output=tmp_path / "run", threads=1, report=True)
    assert "<html" in (tmp_path / "run" / "report.html").read_text().lower()


def test_every_option_of_cpair_pack_is_a_keyword_of_cpair_pack():
    """Each option `cpair pack --help` lists is taken (a wrong value of it is refused as that,
    not as an unknown name)."""
    listed = subprocess.run([os.environ["CPAIR_CLI"], "pack", "--help"], capture_output=True,
                            text=True, check=True).stdout
    names = re.findall(r"^\s+(?:-\w,\s*)?--([a-z][a-z-]*)", listed, re.MULTILINE)
    assert "expand-sd" in names and "output" in names
    for name in sorted(set(names) - {"help", "version"}):
        keyword = name.replace("-", "_")
        wrong = "no_equals" if keyword == "option" else object()
        given = {"positions": POSITIONS, keyword: wrong}
        with pytest.raises(ValueError) as error:
            cpair.pack(BPTI, **given)
        assert "unknown option" not in str(error.value), name
        assert keyword in str(error.value) or keyword == "option", (name, str(error.value))
