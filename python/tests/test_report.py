"""The report page of a packing run: what it holds, that it needs nothing else, and that it shows
the molecule and a position's details in a real browser (headless Chromium, network off)."""

import json
import os
import re
import shutil
import subprocess

import pytest

import cpair
from conftest import BPTI, run_cpair

CHROMIUM = shutil.which("chromium")
# Where the browser's screenshots are kept (CI keeps the build folder's files as artefacts).
SCREENSHOTS = os.path.join(os.environ.get("CPAIR_BUILD_PYTHON", "."), "report-screenshots")


@pytest.fixture(scope="module")
def design_run(tmp_path_factory):
    """A small design of bpti: two positions with every amino acid, the rest repacked."""
    folder = tmp_path_factory.mktemp("design") / "bpti-design"
    run_cpair("pack", BPTI, "-o", folder, "--design", "I:53=ALLAA,I:15=POLAR")
    return folder


def _report(folder, tmp_path, name="report.html"):
    page = tmp_path / name
    run_cpair("report", folder, "-o", page)
    return page.read_text()


def _embedded(page):
    match = re.search(r"<script type='application/json' id='cpair-data'>(.*?)</script>", page,
                      re.S)
    return json.loads(match.group(1).replace("<\\/", "</"))


def _text_summary(folder):
    """The totals and the position lines of summary.txt, the text that people read."""
    totals, positions = {}, {}
    in_table = False
    with open(os.path.join(folder, "summary.txt")) as summary:
        for line in summary:
            words = line.split()
            if words and words[0] == "position":
                in_table = True
            elif in_table and words:
                positions[words[0]] = words
            elif len(words) >= 3 and words[0] != "#":
                try:
                    totals[" ".join(words[:2])] = float(words[2])
                except ValueError:
                    pass
    return totals, positions


def test_summary_data_agree_with_the_summary(cli_pack):
    totals, lines = _text_summary(cli_pack)
    summary = cpair.read_summary(cli_pack)
    assert summary["totals"]["total"] == pytest.approx(totals["total energy"], abs=1e-4)
    assert [p["position"] for p in summary["positions"]] == list(lines)
    for p in summary["positions"]:
        words = lines[p["position"]]
        assert (p["residue"], p["rotamer"]) == (words[1], words[2])
        assert p["unary"]["total"] == pytest.approx(float(words[9]), abs=1e-4)
        assert p["pairs"] == pytest.approx(float(words[10]), abs=1e-4)
    # The pair list is the pair energy, counted once per pair, and each position's pair sum.
    pair_sum = sum(q["energy"]["total"] for q in summary["pairs"])
    assert pair_sum == pytest.approx(summary["totals"]["pair"]["total"], abs=1e-2)
    for index, p in enumerate(summary["positions"]):
        own = sum(q["energy"]["total"] for q in summary["pairs"] if index in (q["first"], q["second"]))
        assert own == pytest.approx(p["pairs"], abs=1e-2)


def test_page_is_self_contained_and_the_same_for_the_same_run(cli_pack, tmp_path):
    page = _report(cli_pack, tmp_path)
    assert page == _report(cli_pack, tmp_path, "again.html")
    # Nothing is fetched: no script, style or image from elsewhere.
    assert not re.search(r"<(script|link|img|iframe)[^>]+(src|href)=", page)
    assert "$3Dmol" in page and len(page) < 5_000_000
    data = _embedded(page)
    assert len(data["positions"]) == 40 and data["packed"]["format"] == "pdb"
    assert data["packed"]["text"] == (cli_pack / "packed.pdb").read_text()
    # The table has a row per position, and changed side chains are the input's shown in grey.
    assert page.count("<tr data-position='") == 40
    changed = [r for r in data["positions"] if r["changed"]]
    assert changed and len(changed) < 40
    grey = {(line[21], line[22:26].strip()) for line in data["input"]["text"].splitlines()
            if line.startswith("ATOM")}
    assert grey == {(r["chain"], r["number"]) for r in changed}


def test_design_page_aligns_native_and_designed_sequences(design_run, tmp_path):
    page = _report(design_run, tmp_path)
    data = _embedded(page)
    designed = {r["position"]: r for r in data["positions"] if r["designed"]}
    assert set(designed) == {"I:15", "I:53"}
    native, chosen, marks = re.search(
        r"<pre class='alignment'>native   (\S+)\ndesigned (\S+)\n {9}(.*?)</pre>", page).groups()
    assert len(native) == len(chosen) == len(data["positions"])
    from cpair.reporting import ONE_LETTER
    for k, row in enumerate(data["positions"]):
        assert native[k] == ONE_LETTER[row["input_residue"]]
        assert chosen[k] == ONE_LETTER[row["residue"]]
    assert native[[r["position"] for r in data["positions"]].index("I:53")] == "R"
    assert [k for k, m in enumerate(marks) if m == "*"] == \
        [k for k in range(len(native)) if native[k] != chosen[k]]


def test_python_report_of_a_run_and_of_its_folder_are_the_same(tmp_path):
    folder = tmp_path / "run"
    run = cpair.pack(BPTI, positions="I:53,I:50,I:15", output=folder)
    cpair.report(run, tmp_path / "from-run.html")
    cpair.report(folder, tmp_path / "from-folder.html")
    # The same page, but that the run knows its stage times and the folder does not keep them.
    from_run, from_folder = (_embedded((tmp_path / name).read_text())
                             for name in ("from-run.html", "from-folder.html"))
    assert [s["stage"] for s in from_run.pop("stage_times")] == [s for s, _ in run.stage_times]
    assert from_folder.pop("stage_times") == []
    assert from_run == from_folder
    # In a notebook: the same page inside a frame of its own.
    import html
    inline = run._repr_html_()
    frame = re.fullmatch(r'<iframe [^>]*srcdoc="([^"]*)"></iframe>', inline, re.S)
    assert frame and _embedded(html.unescape(frame.group(1)))["positions"] == from_run["positions"]


@pytest.mark.parametrize("make, message", [
    (lambda folder: None, "has no summary.json"),
    (lambda folder: (folder / "summary.json").write_text("{}"), "is not the summary"),
    (lambda folder: (folder / "summary.json").write_text("{"), "cannot read"),
])
def test_folder_that_is_no_run_is_one_line_error(tmp_path, make, message):
    folder = tmp_path / "folder"
    folder.mkdir()
    make(folder)
    run = run_cpair("report", folder, "-o", tmp_path / "r.html", check=False)
    assert run.returncode == 1 and message in run.stderr
    assert len(run.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "r.html").exists()


def test_missing_viewer_names_the_npm_package(cli_pack, tmp_path):
    environment = dict(os.environ, CPAIR_3DMOL_SCRIPT=str(tmp_path / "absent.js"))
    run = subprocess.run([os.environ["CPAIR_CLI"], "report", str(cli_pack), "-o",
                          str(tmp_path / "r.html")], capture_output=True, text=True,
                         env=environment)
    assert run.returncode == 1 and "npm package 3dmol" in run.stderr
    assert not (tmp_path / "r.html").exists()


def _chromium(url, *arguments):
    """Runs headless Chromium on `url` with the network off; (stdout, console lines)."""
    run = subprocess.run(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu",
         "--enable-unsafe-swiftshader", "--use-angle=swiftshader", "--window-size=1280,1000",
         "--virtual-time-budget=8000", "--host-resolver-rules=MAP * ~NOTFOUND",
         "--enable-logging=stderr", "--v=0", "--user-data-dir=" + os.path.dirname(url[7:]) + "/profile",
         *arguments, url], capture_output=True, text=True, timeout=120)
    # The page's own console lines; swiftshader's performance notes are the driver's.
    console = [line for line in run.stderr.splitlines()
               if "CONSOLE" in line and "GL Driver Message" not in line]
    return run.stdout, console


@pytest.mark.skipif(CHROMIUM is None, reason="needs chromium (Debian package chromium)")
@pytest.mark.parametrize("case", ["bpti", "design"])
def test_page_shows_the_molecule_in_a_browser(cli_pack, design_run, tmp_path, case):
    import matplotlib.image
    import numpy
    folder = cli_pack if case == "bpti" else design_run
    page = tmp_path / ("%s.html" % case)
    run_cpair("report", folder, "-o", page)
    os.makedirs(SCREENSHOTS, exist_ok=True)
    picture = os.path.join(SCREENSHOTS, "%s.png" % case)
    _, console = _chromium("file://%s" % page, "--screenshot=%s" % picture)
    assert console == []
    pixels = matplotlib.image.imread(picture)[..., :3]
    # The viewer's box (below the header): a real share of it is not the white page.
    top = pixels[300:900, 20:740]
    drawn = numpy.mean(numpy.any(top < 0.95, axis=-1))
    assert drawn > 0.03, "the viewer drew %.4f of its pixels" % drawn


@pytest.mark.skipif(CHROMIUM is None, reason="needs chromium (Debian package chromium)")
def test_position_anchor_opens_its_details(cli_pack, tmp_path):
    page = tmp_path / "bpti.html"
    run_cpair("report", cli_pack, "-o", page)
    dom, console = _chromium("file://%s#I:53" % page, "--dump-dom")
    assert console == []
    assert 'data-ready="yes"' in dom and 'data-selected="I:53"' in dom
    details = re.search(r'<section id="details">(.*?)</section>', dom, re.S).group(1)
    assert "<h2>I:53 ARG</h2>" in details and "kcal/mol" in details
    assert re.search(r'<tr data-position="I:53" class="[^"]*selected', dom)


def test_pack_report_is_a_file_of_the_run(tmp_path):
    folder = tmp_path / "run"
    run = run_cpair("pack", BPTI, "-o", folder, "--positions", "I:53,I:50", "--report")
    assert "report.html" in run.stderr
    page = (folder / "report.html").read_text()
    data = _embedded(page)
    assert [s["stage"] for s in data["stage_times"]][:2] == ["reading", "conformers"]
    assert [r["position"] for r in data["positions"]] == ["I:50", "I:53"]
    # The page belongs to the run: the next run without --report does not leave it behind.
    run_cpair("pack", BPTI, "-o", folder, "--positions", "I:53")
    assert not (folder / "report.html").exists()
    # A foreign page of that name is not replaced: refused before the run.
    (folder / "report.html").write_text("mine")
    refused = run_cpair("pack", BPTI, "-o", folder, "--report", check=False)
    assert refused.returncode == 1 and "report.html" in refused.stderr
    assert (folder / "report.html").read_text() == "mine"


def test_pack_report_without_the_viewer_fails_before_the_run(tmp_path):
    environment = dict(os.environ, CPAIR_3DMOL_SCRIPT=str(tmp_path / "absent.js"))
    run = subprocess.run([os.environ["CPAIR_CLI"], "pack", BPTI, "-o", str(tmp_path / "run"),
                          "--report"], capture_output=True, text=True, env=environment)
    assert run.returncode == 1 and "npm package 3dmol" in run.stderr
    assert len(run.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "run").exists()


def test_a_position_given_one_other_type_counts_as_designed(tmp_path):
    folder = tmp_path / "run"
    run_cpair("pack", BPTI, "-o", folder, "--positions", "I:50", "--design", "I:53=LYS")
    data = _embedded(_report(folder, tmp_path))
    assert {r["position"]: r["designed"] for r in data["positions"]} == {"I:50": False,
                                                                         "I:53": True}
