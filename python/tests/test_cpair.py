"""The Python module against the command line of the same build: the same conformer sets, the
same table numbers and bytes, the same packing solution; its errors and its pictures."""

import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy
import pytest

import cpair
from conftest import BPTI, run_cpair


def test_module_is_the_build_trees():
    build = os.environ["CPAIR_BUILD_PYTHON"]
    assert os.path.commonpath([os.path.realpath(cpair.__file__), os.path.realpath(build)]) == \
        os.path.realpath(build)


def test_conformer_set_is_the_file_cpair_conformers_writes(sets, tmp_path):
    arg_file, _ = sets
    arg = cpair.conformers(BPTI, "I:53", library="bbind")
    assert (arg.residue_name, len(arg), arg.labels[:2]) == ("ARG", 81, ["ARG_1", "ARG_2"])
    assert arg.coordinates.shape == (81, len(arg.atom_names), 3)
    assert arg.chi.shape == (81, 4)
    # Most probable first, as the library gives them.
    assert numpy.all(numpy.diff(arg.probabilities) <= 0)
    arg.write_pdb(tmp_path / "arg.pdb")
    assert (tmp_path / "arg.pdb").read_text() == arg_file.read_text()

    # The coordinates are those of the file's ATOM records (to its 0.001 A).
    atoms = [line for line in arg.pdb.splitlines() if line.startswith(("ATOM", "HETATM"))]
    conformer = int(atoms[len(arg.atom_names)][22:26]) - 1
    record = atoms[len(arg.atom_names)]
    written = [float(record[30:38]), float(record[38:46]), float(record[46:54])]
    assert conformer == 1 and record[12:16].strip() == arg.atom_names[0]
    numpy.testing.assert_allclose(arg.coordinates[1, 0], written, atol=6e-4)

    # Design: another side chain on the same backbone.
    lys = cpair.conformers(BPTI, "I:53", max=3, as_type="lys")
    assert (lys.residue_name, len(lys), lys.library) == ("LYS", 3, "bbdep")


def _parse(text):
    """A table file split at white space, independently of the module: labels and numbers."""
    lines = text.splitlines()
    header = lines[0].split()
    rows = [line.split() for line in lines[1:]]
    numbers = numpy.array([[float(v) for v in row[1:]] for row in rows])
    return header, [row[0] for row in rows], numbers


@pytest.mark.parametrize("options, flags", [
    ({}, []),
    ({"cutoff": 8, "dielectric": "constant", "es_weight": 0.5},
     ["--cutoff", "8", "--dielectric", "constant", "--es-weight", "0.5"]),
    ({"vdw_method": "softened", "softening_limit": 5, "radius_scaling": 0.9,
      "option": {"distance_dependent_dielectric": "false"}},
     ["--vdw-method", "softened", "--softening-limit", "5", "--radius-scaling", "0.9",
      "--option", "distance_dependent_dielectric=false"]),
])
def test_pair_energies_are_the_numbers_of_cpair_table(sets, tmp_path, options, flags):
    arg, asp = sets
    energies = cpair.pair_energies(arg, asp, **options)
    assert energies.shape == (81, 5) and energies.total.dtype == numpy.float64
    assert energies.rows[:2] == ["ARG_1", "ARG_2"] and energies.columns[0] == "ASP_1"
    for components, extra in ((False, []), (True, ["--components"])):
        table = tmp_path / ("cli-%d.txt" % components)
        run_cpair("table", arg, asp, "-o", table, *flags, *extra)
        text = table.read_text()
        header, rows, numbers = _parse(text)
        assert rows == energies.rows
        if components:
            assert header[:2] == ["ASP_1_vdW", "ASP_1_ES"]
            numpy.testing.assert_allclose(numbers[:, 0::2], energies.vdw, rtol=0, atol=5.01e-5)
            numpy.testing.assert_allclose(numbers[:, 1::2], energies.es, rtol=0, atol=5.01e-5)
        else:
            numpy.testing.assert_allclose(numbers, energies.total, rtol=0, atol=5.01e-5)
        # Cell by cell to the last digit: the module writes the same bytes.
        mine = tmp_path / "mine.txt"
        cpair.write_table(mine, energies, components=components)
        assert mine.read_text() == text
    # Conformer sets are scored as the files they write.
    from_sets = cpair.pair_energies(cpair.conformers(BPTI, "I:53", library="bbind"),
                                    cpair.conformers(BPTI, "I:50", library="bbind", max=5),
                                    **options)
    numpy.testing.assert_array_equal(from_sets.total, energies.total)


def test_read_table_round_trip_in_both_layouts(sets, tmp_path):
    arg, asp = sets
    for flags in ([], ["--components", "--es-weight", "0.3"]):
        table = tmp_path / "table.txt"
        run_cpair("table", asp, arg, "-o", table, *flags)
        read = cpair.read_table(table)
        assert read.components == bool(flags)
        assert (read.shape, read.column_name, read.columns[-1]) == ((5, 81), "ARG", "ARG_81")
        if read.components:
            numpy.testing.assert_allclose(read.total, read.vdw + read.es)
        again = tmp_path / "again.txt"
        cpair.write_table(again, read)
        assert again.read_bytes() == table.read_bytes()

    # A table built from arrays: the format's rounding, signs and widening fields.
    built = cpair.PairTable(["PHE_1", "PHE_2"], ["LEU_1", "LEU_2"], "LEU",
                            total=numpy.array([[-1.23456, -0.00001], [1234567.5, 12.5]]))
    cpair.write_table(tmp_path / "built.txt", built)
    assert (tmp_path / "built.txt").read_text() == (
        "\tLEU_1_Total\t\tLEU_2_Total\t\n"
        "PHE_1     -1.2346     -0.0000\n"
        "PHE_2 1234567.5000     12.5000\n")


@pytest.mark.parametrize("text, message", [
    ("\tASP_1_Total\t\tASP_3_Total\t\nARG_1 1.0 2.0\n", "line 1: label 'ASP_3_Total'"),
    ("\tASP_1_vdW\t\tASP_1_ES\t\nARG_1 1.0\n", "line 2: 2 fields"),
    ("\tASP_1_Total\t\nARG_1 1.0\nARG_2 x\n", "line 3: 'x' is not a number"),
    ("ATOM      1  N   ARG I  53\n", "line 1: 'ATOM' is not a label"),
])
def test_read_table_names_the_line_of_a_file_that_is_no_table(tmp_path, text, message):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(cpair.TableError, match=re.escape(message)):
        cpair.read_table(path)


@pytest.mark.parametrize("call, error, message", [
    (lambda a, b: cpair.pair_energies(a, b, cutof=8), ValueError, "unknown option 'cutof'"),
    (lambda a, b: cpair.pair_energies(a, b, cutoff="near"), ValueError, "cutoff: 'near'"),
    (lambda a, b: cpair.pair_energies(a, b, radius_scaling=-1), ValueError, "radius_scaling: '-1'"),
    (lambda a, b: cpair.pair_energies(a, b, dielectric="vacuum"), ValueError,
     "'vacuum' is not one of"),
    (lambda a, b: cpair.pair_energies(a, b, option=["no_equals"]), ValueError,
     "'no_equals' is not KEY=VALUE"),
    (lambda a, b: cpair.pair_energies(a, "/no/such.pdb"), cpair.Error, "/no/such.pdb"),
    (lambda a, b: cpair.pair_energies(a, b, ff_params="/no/such.ini"), cpair.Error, "/no/such.ini"),
    (lambda a, b: cpair.conformers(BPTI, "53"), ValueError, "'53'"),
    (lambda a, b: cpair.conformers(BPTI, "I:53", library="dunbrack"), ValueError, "'dunbrack'"),
    (lambda a, b: cpair.conformers(BPTI, "I:99"), cpair.PackError, "has no residue I:99"),
    (lambda a, b: cpair.pack(BPTI, positions=["I:99"]), cpair.PackError, "I:99"),
    (lambda a, b: cpair.pack(BPTI, design={"I:53": ["XYZ"]}), ValueError, "in 'I:53=XYZ'"),
    (lambda a, b: cpair.pack(BPTI, terms=["es"]), ValueError, "vdw is always part"),
    (lambda a, b: cpair.pack(BPTI, solver_time=0), ValueError, "solver_time"),
    (lambda a, b: cpair.pack(BPTI, threads=1.5), ValueError, "threads"),
    (lambda a, b: cpair.pack("/no/such.pdb"), cpair.PackError, "'/no/such.pdb' does not exist"),
    # A missing conformer file is a conformer file's failure.
    (lambda a, b: cpair.pair_energies(a, "/no/such.pdb"), cpair.TableError,
     "conformer file '/no/such.pdb' does not exist"),
    # Values no component takes are wrong values, found before any file is read.
    (lambda a, b: cpair.pair_energies(a, b, option={"vdw_method": "7"}), ValueError,
     "option 'vdw_method' has value '7'"),
    (lambda a, b: cpair.pack(BPTI, option={"vdw_method": "7"}), ValueError,
     "option 'vdw_method' has value '7'"),
    (lambda a, b: cpair.pack(BPTI, option={"hbond_well_depth": "1e30"}), ValueError,
     "hbond_well_depth"),
    # Numbers the libraries cannot count in, or that take energies beyond single precision.
    (lambda a, b: cpair.pack(BPTI, threads=2**40), ValueError, "threads: 1099511627776"),
    (lambda a, b: cpair.conformers(BPTI, "I:53", max=2**40), ValueError, "max: 1099511627776"),
    (lambda a, b: cpair.pair_energies(a, b, radius_scaling=1000), ValueError, "at most 2"),
    (lambda a, b: cpair.pair_energies(a, b, es_weight=1e30), ValueError, "es_weight"),
    (lambda a, b: cpair.pack(BPTI, hbond_weight=1e30), ValueError, "hbond_weight"),
    (lambda a, b: cpair.pack(BPTI, expand=float("nan")), ValueError, "expand: nan"),
])
def test_errors_raise_the_right_exception_naming_what_is_wrong(sets, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(*sets)


def test_pack_gives_the_solution_and_total_of_cpair_pack(cli_pack, tmp_path):
    summary = cpair.read_summary(cli_pack)
    notes = []
    run = cpair.pack(BPTI, output=tmp_path / "run", progress=notes.append, threads=2)
    assert run.proven_optimal
    assert {p.position: (p.residue, p.rotamer) for p in run.positions} == \
        {p["position"]: (p["residue"], p["rotamer"]) for p in summary["positions"]}
    assert run.total == pytest.approx(summary["totals"]["total"], abs=1e-4)
    assert notes and {report.stage for report in notes} >= {"energies"}
    run.write(tmp_path / "packed.pdb")
    assert (tmp_path / "packed.pdb").read_text() == (tmp_path / "run" / "packed.pdb").read_text()

    # The energies handed out are those the solution was chosen with.
    choice = run.choice
    unary = sum(costs[c] for costs, c in zip(run.unary_costs, choice))
    assert unary == pytest.approx(run.unary + run.rotamer + run.reference, abs=1e-6)
    per_position = numpy.zeros(len(choice))
    pairs = 0.0
    for (p, q), block in run.pair_blocks.items():
        assert p < q and block.shape == (len(run.values[p]), len(run.values[q]))
        energy = float(block[choice[p], choice[q]])
        pairs += energy
        per_position[[p, q]] += energy
    # The blocks hold single precision; the solution's energy is scored again in double.
    assert pairs == pytest.approx(run.pairs, abs=1e-4)
    numpy.testing.assert_allclose([p.pairs for p in run.positions], per_position, atol=1e-4)
    assert [run.values[p][c] for p, c in enumerate(choice)] == \
        ["%s_%s" % (p.residue, p.rotamer) for p in run.positions]


@pytest.mark.parametrize("write_problem", [False, True])
def test_pack_writes_the_problem_only_when_asked(tmp_path, write_problem):
    cpair.pack(BPTI, positions=["I:50", "I:53"], max=3, output=tmp_path / "run",
               write_problem=write_problem)
    assert (tmp_path / "run" / "problem.cfn").exists() == write_problem
    assert (tmp_path / "run" / "summary.txt").exists()


@pytest.mark.parametrize("stage", ["conformers", "energies"])
def test_pack_stops_for_a_failing_progress_callback_and_leaves_no_file(tmp_path, stage):
    # The first report comes before the run folder is made, the energies' after.
    stages = []
    def fail(report):
        stages.append(report.stage)
        if report.stage == stage:
            raise LookupError("enough")
    with pytest.raises(LookupError, match="enough"):
        cpair.pack(BPTI, output=tmp_path / "run", positions="I:50,I:53", progress=fail)
    assert stages[-1] == stage
    assert not os.path.exists(tmp_path / "run" / "packed.pdb")
    assert os.path.exists(tmp_path / "run") == (stage == "energies")
    if stage == "energies":
        assert [name for name in os.listdir(tmp_path / "run") if name.startswith(".")] == []


def test_pack_shares_the_run_folder_rules_of_the_command_line(tmp_path):
    out = tmp_path / "run"
    (out / "tables").mkdir(parents=True)
    (out / "tables" / "my_analysis.txt").write_text("mine\n")
    cpair.pack(BPTI, output=out, positions="I:50,I:53", threads=1, write_conformers=True)
    cpair.pack(BPTI, output=out, positions="I:50,I:53", threads=1)
    assert (out / "tables" / "my_analysis.txt").read_text() == "mine\n"
    assert not (out / "conformers").exists()
    # A structure where the run would write is refused before anything is computed.
    cpair.pack(BPTI, output=out, positions="I:50,I:53", threads=1, write_conformers=True)
    before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    with pytest.raises(cpair.PackError, match="is a file this run reads"):
        cpair.pack(str(out / "conformers" / "I_50_ASP.pdb"), output=out, threads=1)
    assert {p: p.read_bytes() for p in out.rglob("*") if p.is_file()} == before


def test_ctrl_c_during_pack_is_a_keyboard_interrupt_with_nothing_half_written(tmp_path):
    # In a process of its own: SIGINT from a timer while the run is inside the library, set
    # off once the energies have begun so that it lands mid-run however fast the run is.
    script = textwrap.dedent("""
        import os, signal, sys, threading
        import cpair
        timers = []
        def progress(report):
            if report.stage == "energies" and not timers:
                timers.append(threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)))
                timers[0].start()
        try:
            cpair.pack(sys.argv[1], output=sys.argv[2], expand=10, threads=1, progress=progress)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    out = tmp_path / "run"
    run = subprocess.run([sys.executable, "-c", script, BPTI, str(out)], capture_output=True,
                         text=True, timeout=120)
    assert run.stdout.strip() == "interrupted", run.stderr
    left = os.listdir(out) if out.exists() else []
    assert "packed.pdb" not in left and [n for n in left if n.startswith(".")] == []


def _png_size(path):
    with open(path, "rb") as picture:
        head = picture.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def test_pictures_are_pngs_of_the_asked_size(sets, cli_pack, tmp_path):
    arg, asp = sets
    table = tmp_path / "table.txt"
    run_cpair("table", arg, asp, "-o", table, "--components")
    cpair.plot_table(cpair.pair_energies(arg, asp), tmp_path / "total.png", size=(640, 480))
    assert _png_size(tmp_path / "total.png") == (640, 480)
    cpair.plot_run(cli_pack, tmp_path / "run.png", size=(800, 300))
    assert _png_size(tmp_path / "run.png") == (800, 300)
    # The command line: a components table (three panels) and a run folder, default sizes.
    run_cpair("plot", table, "-o", tmp_path / "components.png")
    assert _png_size(tmp_path / "components.png") == (2100, 750)
    run_cpair("plot", cli_pack, "-o", tmp_path / "energies.png")
    assert _png_size(tmp_path / "energies.png") == (1200, 500)
    failed = run_cpair("plot", arg, "-o", tmp_path / "x.png", check=False)
    assert failed.returncode == 1 and "ERROR:" in failed.stderr and "line 1" in failed.stderr
    assert not (tmp_path / "x.png").exists()


def test_summary_holds_the_pair_sums_the_run_pictures(cli_pack):
    summary = cpair.read_summary(cli_pack)
    sums = [p["pairs"] for p in summary["positions"]]
    assert sum(sums) == pytest.approx(2 * summary["totals"]["pair"]["total"], abs=2e-3)
    assert [p[3] for p in cpair.plotting.read_run(cli_pack)] == sums


def test_missing_matplotlib_names_the_debian_package(sets):
    script = ("import sys; sys.modules['matplotlib'] = None; import cpair\n"
              "try:\n    cpair.plot_table(sys.argv[1])\n"
              "except ImportError as error:\n    print(error)")
    run = subprocess.run([sys.executable, "-c", script, str(sets[0])], capture_output=True,
                         text=True)
    assert "python3-matplotlib" in run.stdout, run.stderr


def test_readme_example_runs_as_written(tmp_path):
    readme = open(os.environ["CPAIR_README"]).read()
    section = readme[readme.index("## Python"):]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    run = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert os.path.isfile(tmp_path / "arg53-asp50.png")
