"""One self-contained HTML page of a packing run: `cpair report OUTDIR -o report.html`.

The page needs nothing beside itself: the 3D viewer (3Dmol.js, npm package 3dmol, embedded), the
packed structure, the input's side chains and the run's numbers are inside the file, so it opens
from disk with no network. Its data come from the run folder's summary.json, its packed
structure and the input structure the summary names. The same folder gives the same file.
"""

import gzip
import html
import json
import math
import os
import sys

from . import summary as _summary

VIEWER_SCRIPT = "3Dmol-min.js"
VIEWER_MISSING = ("the 3D viewer 3Dmol.js is missing: cpair report embeds the npm package 3dmol "
                  "(scripts/deps.sh installs it; then build again)")

CHANGED_DEGREES = 40.0
"""A packed side chain differs from the input's when chi1 or chi2 differ by more than this."""

# Torsions whose atoms are symmetric under a 180-degree turn: differences taken modulo 180.
SYMMETRIC = {("PHE", 2), ("TYR", 2), ("ASP", 2), ("GLU", 3)}

BACKBONE = {"N", "C", "O", "OXT", "H", "H1", "H2", "H3", "HA", "HA2", "HA3", "1HA", "2HA", "3HA"}

# A heavy-atom contact closer than this share of the two van der Waals radii is a clash; polar
# pairs (N, O) closer than POLAR_CLASH, which no hydrogen bond reaches.
CLASH_SHARE = 0.75
POLAR_CLASH = 2.5
RADII = {"C": 1.7, "N": 1.55, "O": 1.52, "S": 1.8, "SE": 1.9}
MATRIX_MIN = 0.005
"""Pairs weaker than this (kcal/mol) are left out of the matrix: they show as 0.00."""
METALS = {"ZN", "FE", "MG", "CA", "MN", "CU", "CO", "NI", "NA", "K", "CD", "HG"}

ONE_LETTER = {"ALA": "A", "ARG": "R", "ASN": "N", "ASP": "D", "CYS": "C", "GLN": "Q",
              "GLU": "E", "GLY": "G", "HIS": "H", "HID": "H", "HIE": "H", "HIP": "H",
              "ILE": "I", "LEU": "L", "LYS": "K", "MET": "M", "MSE": "M", "PHE": "F",
              "PRO": "P", "SER": "S", "THR": "T", "TRP": "W", "TYR": "Y", "VAL": "V",
              "CYX": "C", "CYM": "C", "LYN": "K", "ASH": "D", "GLH": "E"}


class ReportError(Exception):
    """The run folder cannot give a report; the message says why, in one line."""


def read_summary(folder):
    """The run folder's summary.json (cpair.summary.read_summary); ReportError otherwise."""
    try:
        return _summary.read_summary(folder)
    except _summary.SummaryError as error:
        raise ReportError(str(error)) from None


def _read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", errors="replace") as stream:
        return stream.read()


def _format_of(path):
    name = path[:-3] if path.endswith(".gz") else path
    return "cif" if name.lower().endswith((".cif", ".mmcif")) else "pdb"


def _pdb_atoms(text):
    """(chain, number, insertion, residue, atom name, element, x, y, z, hetero) per ATOM/HETATM
    record of the first model."""
    atoms = []
    for line in text.splitlines():
        record = line[:6]
        if record.startswith("ENDMDL"):
            break
        if record not in ("ATOM  ", "HETATM") or len(line) < 54:
            continue
        try:
            x, y, z = float(line[30:38]), float(line[38:46]), float(line[46:54])
        except ValueError:
            continue
        name = line[12:16].strip()
        element = line[76:78].strip().upper() if len(line) >= 78 else ""
        if not element:
            element = "".join(c for c in name if c.isalpha())[:1].upper()
        atoms.append((line[21].strip(), line[22:26].strip(), line[26].strip(),
                      line[17:20].strip(), name, element, x, y, z, record == "HETATM"))
    return atoms


def _cif_atoms(text):
    """The same from the atom_site loop of an mmCIF file (author chain and numbering)."""
    lines = text.splitlines()
    atoms = []
    k = 0
    while k < len(lines):
        if lines[k].strip() == "loop_" and k + 1 < len(lines) \
                and lines[k + 1].strip().startswith("_atom_site."):
            tags = []
            k += 1
            while k < len(lines) and lines[k].strip().startswith("_atom_site."):
                tags.append(lines[k].strip().split()[0][len("_atom_site."):])
                k += 1
            column = {tag: n for n, tag in enumerate(tags)}

            def value(fields, *names):
                for name in names:
                    if name in column and column[name] < len(fields):
                        text = fields[column[name]]
                        return "" if text in ("?", ".") else text.strip("'\"")
                return ""

            first_model = None
            while k < len(lines) and not lines[k].startswith(("loop_", "_", "#", "data_")):
                fields = lines[k].split()
                k += 1
                if len(fields) < len(tags):
                    continue
                model = value(fields, "pdbx_PDB_model_num")
                first_model = model if first_model is None else first_model
                if model != first_model:
                    continue
                try:
                    x, y, z = (float(value(fields, "Cartn_" + axis)) for axis in "xyz")
                except ValueError:
                    continue
                atoms.append((value(fields, "auth_asym_id", "label_asym_id"),
                              value(fields, "auth_seq_id", "label_seq_id"),
                              value(fields, "pdbx_PDB_ins_code"),
                              value(fields, "auth_comp_id", "label_comp_id"),
                              value(fields, "auth_atom_id", "label_atom_id"),
                              value(fields, "type_symbol").upper(), x, y, z,
                              value(fields, "group_PDB") == "HETATM"))
            return atoms
        k += 1
    return atoms


def _atoms(text, structure_format):
    return _cif_atoms(text) if structure_format == "cif" else _pdb_atoms(text)


def _key(chain, number, insertion):
    return (chain, str(number), insertion)


def _difference(a, b, period):
    d = abs(a - b) % period
    return min(d, period - d)


def _changed(position):
    """Whether the packed side chain differs from the input's: another residue type, or chi1 or
    chi2 more than CHANGED_DEGREES away."""
    packed, native = position["residue"], position["input_residue"]
    if ONE_LETTER.get(packed, packed) != ONE_LETTER.get(native, native):
        return True
    chi, own = position.get("chi") or [], position.get("input_chi") or []
    for t in range(min(2, len(chi), len(own))):
        if chi[t] is None or own[t] is None:
            continue
        period = 180.0 if (packed[:3], t + 1) in SYMMETRIC else 360.0
        if _difference(chi[t], own[t], period) > CHANGED_DEGREES:
            return True
    return False


def _clashes(atoms, packed_keys):
    """Heavy-atom contacts of packed side chains closer than a clash, each once:
    [(position label key, atom, other residue text, other atom, distance, start, end)]."""
    heavy = [a for a in atoms if a[5] not in ("H", "D") and a[3] != "HOH"]
    cell = 4.0
    grid = {}
    for n, a in enumerate(heavy):
        grid.setdefault((int(math.floor(a[6] / cell)), int(math.floor(a[7] / cell)),
                         int(math.floor(a[8] / cell))), []).append(n)
    order = {}
    for a in atoms:
        order.setdefault(_key(a[0], a[1], a[2]), len(order))
    found = []
    seen = set()
    for n, a in enumerate(heavy):
        key = _key(a[0], a[1], a[2])
        if key not in packed_keys or a[4] in BACKBONE or a[4] == "CA":
            continue
        gx, gy, gz = (int(math.floor(v / cell)) for v in a[6:9])
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for m in grid.get((gx + dx, gy + dy, gz + dz), ()):
                        b = heavy[m]
                        other = _key(b[0], b[1], b[2])
                        if other == key or (min(n, m), max(n, m)) in seen:
                            continue
                        if a[5] in METALS or b[5] in METALS or b[3] in METALS:
                            continue
                        if a[4] == "SG" and b[4] == "SG":
                            continue  # a disulfide
                        if a[4] == "CD" and a[3] == "PRO" and b[4] in ("C", "CA", "O") \
                                and order.get(other) == order[key] - 1:
                            continue  # proline's ring closes on its N, two bonds from C(i-1)
                        d = math.dist(a[6:9], b[6:9])
                        polar = a[5] in ("N", "O") and b[5] in ("N", "O")
                        limit = POLAR_CLASH if polar else \
                            CLASH_SHARE * (RADII.get(a[5], 1.8) + RADII.get(b[5], 1.8))
                        if d < limit:
                            seen.add((min(n, m), max(n, m)))
                            found.append({
                                "atom": a[4], "other": "%s %s:%s%s %s" % (b[3], b[0] or "_",
                                                                        b[1], b[2], b[4]),
                                "distance": round(d, 2),
                                "start": [round(v, 3) for v in a[6:9]],
                                "end": [round(v, 3) for v in b[6:9]],
                                "position": "%s:%s%s" % (a[0] or "_", a[1], a[2])})
    found.sort(key=lambda c: (c["distance"], c["position"], c["atom"], c["other"]))
    return found


def _centres(atoms, keys):
    """Per residue key, the centre of its side-chain heavy atoms (CA for glycine)."""
    sums = {}
    for a in atoms:
        key = _key(a[0], a[1], a[2])
        if key not in keys or a[5] in ("H", "D") or (a[4] in BACKBONE):
            continue
        weight = 0.01 if a[4] == "CA" else 1.0
        s = sums.setdefault(key, [0.0, 0.0, 0.0, 0.0])
        s[0] += weight * a[6]
        s[1] += weight * a[7]
        s[2] += weight * a[8]
        s[3] += weight
    return {key: [round(s[0] / s[3], 3), round(s[1] / s[3], 3), round(s[2] / s[3], 3)]
            for key, s in sums.items() if s[3] > 0}


def _input_side_chains(atoms, keys, structure_format):
    """The input's records of the side chains at `keys`, as a small PDB text for the viewer."""
    lines = []
    serial = 0
    for a in atoms:
        if _key(a[0], a[1], a[2]) not in keys or a[4] in BACKBONE or a[5] in ("H", "D"):
            continue
        serial += 1
        name = a[4] if len(a[4]) == 4 else " " + a[4]
        lines.append("ATOM  %5d %-4s %3s %1s%4s%1s   %8.3f%8.3f%8.3f  1.00  0.00          %2s"
                     % (serial % 100000, name[:4], a[3][:3], (a[0] or " ")[:1],
                        str(a[1])[-4:], (a[2] or " ")[:1], a[6], a[7], a[8], a[5][:2]))
    return "\n".join(lines) + "\nEND\n"


def _viewer_script():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.environ.get("CPAIR_3DMOL_SCRIPT") or os.path.join(here, VIEWER_SCRIPT)
    try:
        with open(path, encoding="utf-8") as stream:
            return stream.read()
    except OSError:
        raise ReportError(VIEWER_MISSING) from None


def _energy(position):
    if position.get("unary") is None:
        return None
    return round(position["unary"]["total"] + position["pairs"], 4)


def report_data(summary, packed_text, packed_format, input_text=None, input_format="pdb",
                stage_times=None):
    """The numbers the page shows, as one dict (also embedded in the page as JSON).
    stage_times: [(stage, seconds)] when known; the run folder does not keep them, so that two
    runs of one problem write the same files."""
    positions = summary["positions"]
    keys = {_key(p["chain"], p["number"], p["insertion"]) for p in positions}
    packed_atoms = _atoms(packed_text, packed_format)
    input_atoms = _atoms(input_text, input_format) if input_text else []
    centres = _centres(packed_atoms, keys)
    rows = []
    changed_keys = set()
    for index, p in enumerate(positions):
        key = _key(p["chain"], p["number"], p["insertion"])
        changed = _changed(p) if input_text is not None else None
        if changed:
            changed_keys.add(key)
        rows.append({
            "index": index, "position": p["position"], "chain": p["chain"],
            "number": p["number"], "insertion": p["insertion"],
            "input_residue": p["input_residue"], "residue": p["residue"],
            "rotamer": p["rotamer"], "from": p["from"], "probability": p["probability"],
            "chi": p["chi"], "input_chi": p["input_chi"], "changed": changed,
            # Designed: more than one type allowed, or one other than its own (I:53=LYS).
            "designed": len(p.get("types", [])) > 1 or any(
                ONE_LETTER.get(t, t) != ONE_LETTER.get(p["input_residue"], p["input_residue"])
                for t in p.get("types", [])),
            "unary": None if p["unary"] is None else p["unary"]["total"],
            "pairs": p["pairs"], "energy": _energy(p), "rotamer_term": p["rotamer_term"],
            "centre": centres.get(key)})
    pairs = [{"first": q["first"], "second": q["second"], "energy": q["energy"]["total"]}
             for q in summary.get("pairs", [])]
    return {
        "heading": summary["heading"], "structure": summary["structure"],
        "packed_file": summary["packed_file"], "weights": summary.get("weights", {}),
        "totals": summary.get("totals"), "solver": summary.get("solver", {}),
        "stage_times": [{"stage": stage, "seconds": round(seconds, 2)}
                        for stage, seconds in (stage_times or [])],
        "conformers": summary.get("conformers"),
        "positions": rows, "pairs": pairs,
        "clashes": _clashes(packed_atoms, keys),
        "packed": {"text": packed_text, "format": packed_format},
        "input": None if input_text is None else {
            "text": _input_side_chains(input_atoms, changed_keys, input_format),
            "format": "pdb"},
    }


def _number(value, digits=2):
    return "-" if value is None else ("%.*f" % (digits, value))


def _angles(values):
    if not values:
        return "-"
    return " ".join("-" if v is None else "%.0f" % v for v in values)


def _colour(value, limit):
    """A diverging scale centred on 0: blue below, white at 0, red above."""
    if value is None:
        return "#cccccc"
    t = max(-1.0, min(1.0, value / limit))
    if t < 0:
        r, g, b = 1 + t * (1 - 0.19), 1 + t * (1 - 0.39), 1 + t * (1 - 0.85)
    else:
        r, g, b = 1 - t * (1 - 0.84), 1 - t * (1 - 0.15), 1 - t * (1 - 0.16)
    return "#%02x%02x%02x" % (round(r * 255), round(g * 255), round(b * 255))


def _limit(values):
    """Half the width of a colour scale: the 95th percentile of the sizes, at least 1."""
    sizes = sorted(abs(v) for v in values if v is not None)
    if not sizes:
        return 1.0
    return max(1.0, round(sizes[min(len(sizes) - 1, int(0.95 * len(sizes)))], 1))


def _header(data):
    totals = data["totals"]
    rows = [("structure", data["structure"]), ("positions", str(len(data["positions"]))),
            ("conformers", str(data["conformers"])),
            ("solver", data["solver"].get("status", "")),
            ("pruning", data["solver"].get("pruning", ""))]
    if data["weights"]:
        rows.append(("weights", ", ".join("%s %g" % item for item in data["weights"].items())))
    rows.append(("stages", ", ".join("%s %.2f s" % (s["stage"], s["seconds"])
                                     for s in data["stage_times"])
                 or "not kept in the run folder (cpair pack prints them; --report shows them)"))
    parts = ["<dl class='facts'>"]
    for name, value in rows:
        if value:
            parts.append("<dt>%s</dt><dd>%s</dd>" % (name, html.escape(value)))
    parts.append("</dl>")
    if totals:
        parts.append("<table class='totals'><thead><tr><th>kcal/mol</th><th>vdW</th><th>ES</th>"
                     "<th>solvation</th><th>H-bonds</th><th>sum</th></tr></thead><tbody>")
        for label in ("unary", "pair"):
            t = totals[label]
            parts.append("<tr><th>%s</th>%s</tr>" % (label, "".join(
                "<td>%.2f</td>" % t[k] for k in ("vdw", "es", "solvation", "hbond", "total"))))
        parts.append("</tbody></table><p class='total'>total energy <b>%.4f</b> kcal/mol; "
                     "rotamer term %.4f, reference energy %.4f</p>"
                     % (totals["total"], totals["rotamer"], totals["reference"]))
    else:
        parts.append("<p class='total'>energies not computed (baseline run)</p>")
    return "\n".join(parts)


def _table(data):
    columns = [("position", "text"), ("input", "text"), ("packed", "text"),
               ("rotamer", "number"), ("P", "number"), ("chi packed", "text"),
               ("chi input", "text"), ("changed", "text"), ("unary", "number"),
               ("pairs", "number"), ("rotamer term", "number")]
    parts = ["<table id='positions' class='sortable'><thead><tr>"]
    for n, (name, kind) in enumerate(columns):
        parts.append("<th data-column='%d' data-kind='%s'>%s</th>" % (n, kind, name))
    parts.append("</tr></thead><tbody>")
    for row in data["positions"]:
        changed = "-" if row["changed"] is None else ("yes" if row["changed"] else "no")
        cells = [
            (row["position"], row["index"]), (row["input_residue"], row["input_residue"]),
            (row["residue"], row["residue"]), (row["rotamer"], row["rotamer"]),
            ("%.4f" % row["probability"], row["probability"]),
            (_angles(row["chi"]), ""), (_angles(row["input_chi"]), ""), (changed, changed),
            (_number(row["unary"]), row["unary"]), (_number(row["pairs"]), row["pairs"]),
            (_number(row["rotamer_term"]), row["rotamer_term"])]
        classes = " ".join(c for c, on in (("changed", row["changed"]),
                                           ("designed", row["residue"] != row["input_residue"]
                                            and row["designed"])) if on)
        parts.append("<tr data-position='%s' class='%s'>%s</tr>" % (
            html.escape(row["position"], quote=True), classes, "".join(
                "<td data-value='%s'>%s</td>" % (html.escape(str("" if v is None else v),
                                                             quote=True), html.escape(str(t)))
                for t, v in cells)))
    parts.append("</tbody></table>")
    return "".join(parts)


def _design(data):
    rows = data["positions"]
    if not any(r["designed"] for r in rows):
        return ""
    native = "".join(ONE_LETTER.get(r["input_residue"], "X") for r in rows)
    designed = "".join(ONE_LETTER.get(r["residue"], "X") for r in rows)
    marks = "".join(" " if a == b else "*" for a, b in zip(native, designed))
    same = sum(a == b for a, b in zip(native, designed))
    designed_rows = [r for r in rows if r["designed"]]
    kept = sum(ONE_LETTER.get(r["residue"]) == ONE_LETTER.get(r["input_residue"])
               for r in designed_rows)
    counts = {}
    for r in designed_rows:
        counts.setdefault(ONE_LETTER.get(r["input_residue"], "X"), [0, 0])[0] += 1
        counts.setdefault(ONE_LETTER.get(r["residue"], "X"), [0, 0])[1] += 1
    parts = ["<section id='design'><h2>Design</h2>",
             "<p>%d of %d designed positions kept their native residue; %d of %d positions "
             "in all.</p>" % (kept, len(designed_rows), same, len(rows)),
             "<pre class='alignment'>native   %s\ndesigned %s\n         %s</pre>"
             % (html.escape(native), html.escape(designed), marks),
             "<table class='composition'><thead><tr><th>residue</th><th>native</th>"
             "<th>designed</th></tr></thead><tbody>"]
    for letter in sorted(counts):
        parts.append("<tr><td>%s</td><td>%d</td><td>%d</td></tr>" % (
            html.escape(letter), counts[letter][0], counts[letter][1]))
    parts.append("</tbody></table></section>")
    return "".join(parts)


def _matrix(data):
    rows = data["positions"]
    pairs = data["pairs"]
    if not pairs:
        return ""
    used = sorted({q["first"] for q in pairs} | {q["second"] for q in pairs})
    order = {p: n for n, p in enumerate(used)}
    size = max(3, min(14, 640 // max(1, len(used))))
    margin = 60
    width = margin + size * len(used)
    limit = _limit([q["energy"] for q in pairs])
    parts = ["<svg id='matrix-svg' xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' "
             "viewBox='0 0 %d %d'>" % (width, width, width, width),
             "<rect x='%d' y='%d' width='%d' height='%d' fill='#f4f4f4'/>"
             % (margin, margin, size * len(used), size * len(used))]
    step = max(1, -(-len(used) * 11 // (size * len(used))))
    for p in used[::step]:
        n = order[p]
        label = html.escape(rows[p]["position"])
        parts.append("<text x='%d' y='%d' class='tick' text-anchor='end'>%s</text>"
                     % (margin - 3, margin + n * size + size, label))
        parts.append("<text class='tick' transform='translate(%d,%d) rotate(-90)'>%s</text>"
                     % (margin + n * size + size, margin - 3, label))
    for q in pairs:
        if abs(q["energy"]) < MATRIX_MIN:
            continue
        a, b = order[q["first"]], order[q["second"]]
        colour = _colour(q["energy"], limit)
        # Compact cells (a 400-residue run has thousands): the page's script names them.
        for x, y, p, o in ((a, b, q["first"], q["second"]), (b, a, q["second"], q["first"])):
            parts.append("<rect class='cell' x='%d' y='%d' width='%d' height='%d' fill='%s' "
                         "data-position='%s' data-other='%s' data-energy='%.2f'/>" % (
                             margin + x * size, margin + y * size, size, size, colour,
                             html.escape(rows[p]["position"], quote=True),
                             html.escape(rows[o]["position"], quote=True), q["energy"]))
    parts.append("</svg>")
    return ("<section id='matrix'><h2>Pair energies of the solution</h2><p>kcal/mol, scale "
            "&plusmn;%g, pairs of at least %g kcal/mol; click a cell to open its position. "
            "<span id='matrix-cell'></span></p>%s</section>"
            % (limit, MATRIX_MIN, "".join(parts)))


def _legend(limit):
    return ("<svg class='legend' width='220' height='34' xmlns='http://www.w3.org/2000/svg'>"
            "<defs><linearGradient id='scale'><stop offset='0' stop-color='%s'/>"
            "<stop offset='0.5' stop-color='#ffffff'/><stop offset='1' stop-color='%s'/>"
            "</linearGradient></defs><rect x='10' y='2' width='200' height='12' "
            "fill='url(#scale)' stroke='#999'/><text x='10' y='28' class='tick'>-%g</text>"
            "<text x='110' y='28' class='tick' text-anchor='middle'>0 kcal/mol</text>"
            "<text x='210' y='28' class='tick' text-anchor='end'>+%g</text></svg>"
            % (_colour(-limit, limit), _colour(limit, limit), limit, limit))


STYLE = """
body{font-family:system-ui,sans-serif;margin:0 1.5em 2em;color:#222}
h1{font-size:1.3em;margin:.8em 0 .3em}h2{font-size:1.1em}
.facts{display:grid;grid-template-columns:max-content auto;gap:.1em 1em;font-size:.9em}
.facts dt{font-weight:600}.facts dd{margin:0}
table{border-collapse:collapse;font-size:.85em}td,th{padding:.15em .5em;border-bottom:1px solid #ddd}
#positions tbody tr{cursor:pointer}#positions tbody tr:hover{background:#eef}
#positions tr.changed td:nth-child(8){color:#b00;font-weight:600}
#positions tr.selected{background:#ffd}#positions th{cursor:pointer;position:sticky;top:0;background:#fff}
.layout{display:flex;gap:1.5em;flex-wrap:wrap}
section.view{max-width:730px}
#viewer{width:720px;height:540px;position:relative;border:1px solid #ccc}
#details{min-width:280px;max-width:420px;font-size:.9em}
.tick{font-size:9px;fill:#444}.cell{cursor:pointer}.alignment{font-size:.9em}
.note{color:#666;font-size:.85em}
"""

SCRIPT = r"""
(function () {
  'use strict';
  const data = JSON.parse(document.getElementById('cpair-data').textContent);
  const rows = data.positions;
  const byName = new Map(rows.map(r => [r.position, r]));
  const energyLimit = DATA_LIMIT;
  const PAIR_LINE_MIN = 0.1; // kcal/mol
  function colour(value, limit) {
    if (value === null || value === undefined) return '#cccccc';
    const t = Math.max(-1, Math.min(1, value / limit));
    const mix = t < 0 ? [1 + t * 0.81, 1 + t * 0.61, 1 + t * 0.15]
                      : [1 - t * 0.16, 1 - t * 0.85, 1 - t * 0.84];
    return '#' + mix.map(v => Math.round(v * 255).toString(16).padStart(2, '0')).join('');
  }
  function sameResidue(atom, row) {
    return (atom.chain || '').trim() === row.chain && String(atom.resi) === String(row.number)
      && ((atom.icode || '').trim() === row.insertion);
  }
  const sideChain = a => !['N', 'C', 'O', 'OXT'].includes(a.atom);
  let viewer = null;
  let pairShapes = [];
  try {
    viewer = $3Dmol.createViewer(document.getElementById('viewer'),
                                 {backgroundColor: 'white', antialias: true});
  } catch (error) {
    document.getElementById('viewer').textContent = 'The 3D view needs WebGL: ' + error;
  }
  if (viewer) {
    const packed = viewer.addModel(data.packed.text, data.packed.format);
    packed.setStyle({}, {cartoon: {color: '#c8c8d8', opacity: 0.85}});
    packed.setStyle({hetflag: true}, {stick: {radius: 0.18, colorscheme: 'greenCarbon'}});
    packed.setStyle({hetflag: true, elem: ['Zn', 'Fe', 'Mg', 'Ca', 'Mn', 'Cu', 'Co', 'Ni', 'Na', 'K', 'Cd', 'Hg', 'ZN', 'FE', 'MG', 'CA', 'MN', 'CU', 'CO', 'NI', 'NA', 'CD', 'HG']},
                    {sphere: {radius: 0.7}});
    packed.setStyle({resn: 'HOH'}, {});
    packed.setStyle({predicate: a => !a.hetflag && /^(DA|DC|DG|DT|DU|A|C|G|U)$/.test(a.resn)},
                    {stick: {radius: 0.15, color: '#8a6'}});
    for (const row of rows) {
      packed.setStyle({predicate: a => sameResidue(a, row) && sideChain(a) && a.elem !== 'H'},
                      {stick: {radius: 0.2, color: colour(row.energy, energyLimit)}}, true);
    }
    if (data.input) {
      const input = viewer.addModel(data.input.text, 'pdb');
      input.setStyle({}, {stick: {radius: 0.07, color: '#777777'}});
    }
    for (const clash of data.clashes) {
      viewer.addCylinder({start: {x: clash.start[0], y: clash.start[1], z: clash.start[2]},
                          end: {x: clash.end[0], y: clash.end[1], z: clash.end[2]},
                          radius: 0.08, color: '#ff00ff', dashed: true});
    }
    viewer.zoomTo();
    viewer.render();
  }
  document.getElementById('waters').addEventListener('change', function () {
    if (!viewer) return;
    viewer.getModel(0).setStyle({resn: 'HOH'}, this.checked ? {sphere: {radius: 0.3, color: '#6af'}} : {});
    viewer.render();
  });

  function select(name, scroll) {
    const row = byName.get(name);
    const details = document.getElementById('details');
    document.querySelectorAll('#positions tr.selected').forEach(tr => tr.classList.remove('selected'));
    if (!row) {
      details.innerHTML = '<p class="note">No position ' + name.replace(/[<>&]/g, '') + ' in this run.</p>';
      return;
    }
    document.body.dataset.selected = row.position;
    const tr = document.querySelector('#positions tr[data-position="' + CSS.escape(row.position) + '"]');
    if (tr) { tr.classList.add('selected'); if (scroll) tr.scrollIntoView({block: 'nearest'}); }
    const partners = data.pairs.filter(q => q.first === row.index || q.second === row.index)
      .map(q => ({other: rows[q.first === row.index ? q.second : q.first], energy: q.energy}))
      .sort((a, b) => a.energy - b.energy);
    // Lines only to the partners that matter; the table lists them all.
    const drawn = partners.filter(p => Math.abs(p.energy) >= PAIR_LINE_MIN);
    const fmt = v => v === null || v === undefined ? '-' : v.toFixed(2);
    const chis = v => (v && v.length) ? v.map(x => x === null ? '-' : x.toFixed(0)).join(' ') : '-';
    let text = '<h2>' + row.position + ' ' + row.residue + '</h2><dl class="facts">'
      + '<dt>input</dt><dd>' + row.input_residue + ' (chi ' + chis(row.input_chi) + ')</dd>'
      + '<dt>packed</dt><dd>' + row.residue + ' rotamer ' + row.rotamer + ' from ' + row.from
      + ', P ' + row.probability.toFixed(4) + ' (chi ' + chis(row.chi) + ')</dd>'
      + '<dt>changed</dt><dd>' + (row.changed === null ? '-' : row.changed ? 'yes' : 'no') + '</dd>'
      + '<dt>unary</dt><dd>' + fmt(row.unary) + ' kcal/mol</dd>'
      + '<dt>pairs</dt><dd>' + fmt(row.pairs) + ' kcal/mol</dd>'
      + '<dt>rotamer term</dt><dd>' + fmt(row.rotamer_term) + '</dd></dl>';
    if (partners.length) {
      text += '<table class="partners"><thead><tr><th>with</th><th>kcal/mol</th></tr></thead><tbody>'
        + partners.map(p => '<tr data-position="' + p.other.position + '"><td>' + p.other.position
                       + ' ' + p.other.residue + '</td><td>' + p.energy.toFixed(2) + '</td></tr>').join('')
        + '</tbody></table>';
    }
    const clashes = data.clashes.filter(c => c.position === row.position);
    if (clashes.length) {
      text += '<p>Clashes: ' + clashes.map(c => c.atom + ' - ' + c.other + ' ' + c.distance.toFixed(2) + ' &Aring;').join('; ') + '</p>';
    }
    details.innerHTML = text;
    details.querySelectorAll('tr[data-position]').forEach(tr =>
      tr.addEventListener('click', () => go(tr.dataset.position)));
    if (viewer) {
      for (const shape of pairShapes) viewer.removeShape(shape);
      pairShapes = [];
      const pairLimit = Math.max(1, ...drawn.map(p => Math.abs(p.energy)));
      for (const p of drawn) {
        if (!row.centre || !p.other.centre) continue;
        pairShapes.push(viewer.addCylinder({
          start: {x: row.centre[0], y: row.centre[1], z: row.centre[2]},
          end: {x: p.other.centre[0], y: p.other.centre[1], z: p.other.centre[2]},
          radius: 0.1, color: colour(p.energy, pairLimit), fromCap: 1, toCap: 1}));
      }
      const near = [row].concat(drawn.map(p => p.other));
      viewer.zoomTo({predicate: a => near.some(r => sameResidue(a, r))}, 400);
      viewer.zoom(0.7, 400);
      viewer.render();
    }
  }
  function go(name) {
    if (location.hash !== '#' + name) history.replaceState(null, '', '#' + name);
    select(name, true);
  }
  document.querySelectorAll('#positions tbody tr').forEach(tr =>
    tr.addEventListener('click', () => go(tr.dataset.position)));
  document.querySelectorAll('#matrix-svg .cell').forEach(cell => {
    cell.addEventListener('click', () => go(cell.dataset.position));
    cell.addEventListener('mouseenter', () => {
      document.getElementById('matrix-cell').textContent =
        cell.dataset.position + ' - ' + cell.dataset.other + ': ' + cell.dataset.energy + ' kcal/mol';
    });
  });
  document.querySelectorAll('#positions th').forEach(th => th.addEventListener('click', function () {
    const column = Number(this.dataset.column);
    const numeric = this.dataset.kind === 'number';
    const body = document.querySelector('#positions tbody');
    const ascending = this.dataset.order !== 'ascending';
    this.dataset.order = ascending ? 'ascending' : 'descending';
    const key = tr => tr.children[column].dataset.value;
    const sorted = Array.from(body.children).sort((a, b) => {
      const x = key(a), y = key(b);
      const c = numeric ? (x === '' ? Infinity : Number(x)) - (y === '' ? Infinity : Number(y))
                        : x.localeCompare(y);
      return ascending ? c : -c;
    });
    sorted.forEach(tr => body.appendChild(tr));
  }));
  window.addEventListener('hashchange', () => select(decodeURIComponent(location.hash.slice(1)), true));
  if (location.hash.length > 1) select(decodeURIComponent(location.hash.slice(1)), false);
  document.body.dataset.ready = 'yes';
})();
"""


def _script_text(text):
    """Text that may stand inside a <script> element."""
    return text.replace("</", "<\\/")


def build_report(data, viewer_script):
    """The page of `data` (report_data) as one HTML text."""
    energies = [r["energy"] for r in data["positions"]]
    limit = _limit(energies)
    title = os.path.basename(data["structure"]) or data["structure"]
    changed = [r for r in data["positions"] if r["changed"]]
    view_note = ("%d of %d side chains differ from the input (chi1 or chi2 beyond %g degrees, "
                 "or another residue type): the input's in thin grey. " % (
                     len(changed), len(data["positions"]), CHANGED_DEGREES)
                 if data["input"] is not None else
                 "The input structure '%s' was not found: its side chains are not shown. "
                 % data["structure"])
    view_note += ("%d clashes left (heavy atoms closer than %g of their radii, polar pairs "
                  "closer than %g &Aring;), dashed in magenta." % (
                      len(data["clashes"]), CLASH_SHARE, POLAR_CLASH))
    embedded = json.dumps(data, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    parts = [
        "<!DOCTYPE html>\n<html lang='en'><head><meta charset='utf-8'>",
        "<title>cpair report: %s</title><style>%s</style></head><body>"
        % (html.escape(title), STYLE),
        "<header><h1>cpair pack: %s</h1><p class='note'>%s</p>%s</header>"
        % (html.escape(title), html.escape(data["heading"]), _header(data)),
        "<div class='layout'><section class='view'><div id='viewer'></div>%s"
        "<label><input type='checkbox' id='waters'> waters</label>"
        "<p class='note'>Side chains coloured by their energy (unary + pairs). %s</p></section>"
        % (_legend(limit), view_note),
        "<section id='details'><p class='note'>Click a position in the table or the matrix, "
        "or open this page as report.html#I:53.</p></section></div>",
        _design(data),
        "<section><h2>Positions</h2>%s</section>" % _table(data),
        _matrix(data),
        "<script>%s</script>" % _script_text(viewer_script),
        "<script type='application/json' id='cpair-data'>%s</script>" % _script_text(embedded),
        "<script>%s</script>" % _script_text(SCRIPT.replace("DATA_LIMIT", repr(limit))),
        "</body></html>\n",
    ]
    return "\n".join(parts)


def _input_structure(summary, folder):
    """(text, format) of the input structure, or (None, None) when it is not where the run
    found it (relative names are tried from the current folder and beside the run folder)."""
    path = summary["structure"]
    candidates = [path]
    if not os.path.isabs(path):
        candidates.append(os.path.join(os.path.dirname(os.path.abspath(folder)), path))
    for candidate in candidates:
        if os.path.isfile(candidate):
            try:
                return _read_text(candidate), _format_of(candidate)
            except OSError:
                return None, None
    return None, None


def run_report(summary, packed_text, folder=None, stage_times=None):
    """The page of a run from its summary and packed structure text."""
    input_text, input_format = _input_structure(summary, folder or ".")
    data = report_data(summary, packed_text, _format_of(summary["packed_file"]), input_text,
                       input_format or "pdb", stage_times)
    return build_report(data, _viewer_script())


def folder_report(folder, stage_times=None):
    """The page of the run folder `folder` as one HTML text."""
    summary = read_summary(folder)
    packed_path = os.path.join(folder, summary["packed_file"])
    try:
        packed_text = _read_text(packed_path)
    except OSError as error:
        raise ReportError("cannot read the packed structure '%s': %s"
                          % (packed_path, error.strerror or error)) from None
    return run_report(summary, packed_text, folder, stage_times)


def write_report(folder, output, stage_times=None):
    """Writes the page of the run folder `folder` to `output`, completely or not at all."""
    from . import _write_text
    _write_text(output, folder_report(folder, stage_times))


def _stage_times(text):
    """"reading=0.02,conformers=0.19" as [(stage, seconds)]."""
    times = []
    for part in filter(None, text.split(",")):
        stage, _, seconds = part.partition("=")
        times.append((stage, float(seconds)))
    return times


def main(arguments):
    """`cpair report OUTDIR -o HTML [--stage-times S=SECONDS,...]` (the tool has parsed them;
    `cpair pack --report` passes the times of the run it just made), or `--check`: whether a
    page can be made (the viewer's script is there)."""
    if arguments == ["--check"]:
        # `cpair pack --report` asks before its run whether the page can be made.
        try:
            _viewer_script()
        except ReportError as error:
            print("ERROR: %s" % error, file=sys.stderr)
            return 1
        return 0
    stage_times = None
    if len(arguments) == 5 and arguments[3] == "--stage-times":
        stage_times = _stage_times(arguments[4])
        arguments = arguments[:3]
    if len(arguments) != 3 or arguments[1] != "-o":
        print("ERROR: cpair report: usage: OUTDIR -o HTML", file=sys.stderr)
        return 2
    try:
        write_report(arguments[0], arguments[2], stage_times)
    except ReportError as error:
        print("ERROR: %s" % error, file=sys.stderr)
        return 1
    except OSError as error:
        print("ERROR: cannot write '%s': %s" % (arguments[2], error.strerror or error),
              file=sys.stderr)
        return 1
    return 0
