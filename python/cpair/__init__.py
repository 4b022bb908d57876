"""cpair: side-chain pair energies, pair energy tables and side-chain packing on BALL.

The functions wrap the cpair libraries (not the command line): conformer sets built from
BALL's rotamer libraries, the AMBER van der Waals and electrostatic pair energies of two sets
as numpy arrays (the numbers `cpair table` writes), pair energy table files of either layout,
and whole packing runs. Options take the command line's names with '_' for '-'
(``cutoff=8``, ``dielectric="constant"``); a wrong name or value raises ValueError naming it,
and a failure of the libraries raises one of the exceptions below with their message.

Exceptions: ``Error`` (a RuntimeError) and its kinds ``TableError`` (conformer and table
files), ``EnergyError`` (force-field parameters) and ``PackError`` (structures, packing runs).
"""

import math
import numbers
import os
import tempfile

from . import _cpair
from ._cpair import ConformerSet, EnergyError, Error, PackError, PairTable, TableError

Error.__doc__ = "A failure of the cpair libraries, with their message."
TableError.__doc__ = "A conformer file or a table file that cannot be read, used or written."
EnergyError.__doc__ = "An atom without force-field parameters, an unusable parameter file."
PackError.__doc__ = "A structure or packing request that does not fit, a run that failed."

__all__ = [
    "ConformerSet", "EnergyError", "Error", "PackError", "PackRun", "PairTable", "TableError",
    "conformers", "pair_energies", "read_table", "write_table", "pack", "plot_table", "plot_run",
    "PACK_OPTIONS",
]

ENERGY_OPTIONS = tuple(name.replace("-", "_") for name in _cpair.energy_option_names())
"""The physics options every energy function takes, besides ``es_weight`` and ``option``."""


def _path(value, what):
    """The file name `value` (str or path-like) as text; ValueError naming `what` otherwise."""
    if isinstance(value, (str, os.PathLike)):
        path = os.fspath(value)
        if isinstance(path, str) and path:
            return path
    raise ValueError("%s: %r is not a file name" % (what, value))


# A factor on an energy term of larger size takes close contacts beyond single precision.
_LARGEST_WEIGHT = 1e6


def _number(name, value, minimum=None, above=None, largest=None):
    """`value` as a finite float within the bounds (its size at most `largest`); ValueError
    naming `name` otherwise."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise ValueError("%s: %r is not a finite number" % (name, value))
    if minimum is not None and value < minimum:
        raise ValueError("%s: %r is below %s" % (name, value, minimum))
    if above is not None and value <= above:
        raise ValueError("%s: %r is not above %s" % (name, value, above))
    if largest is not None and abs(value) > largest:
        raise ValueError("%s: %r is larger in size than %g" % (name, value, largest))
    return float(value)


def _weight(name, value):
    """A factor on an energy term: a finite number of size at most 1e6."""
    return _number(name, value, largest=_LARGEST_WEIGHT)


_LARGEST_COUNT = 2**32 - 1


def _count(name, value):
    """`value` as a whole number from 1 to 2**32 - 1 (what the libraries count in), None as 0
    (all); ValueError otherwise."""
    if value is None:
        return 0
    if (isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1
            or value > _LARGEST_COUNT):
        raise ValueError("%s: %r is not a whole number from 1 to %d" % (name, value, _LARGEST_COUNT))
    return int(value)


def _choice(name, value, choices):
    """`value` when it is one of `choices`; ValueError listing them otherwise."""
    if value not in choices:
        raise ValueError("%s: %r is not one of %s" % (name, value, ", ".join(choices)))
    return value


def _energy_arguments(options):
    """Splits the physics options off `options` (a dict it empties of them): the named options
    as (name, text) pairs, the KEY=VALUE settings and the electrostatics weight."""
    named = []
    for name in ENERGY_OPTIONS:
        if name in options:
            value = options.pop(name)
            if isinstance(value, bool) or not isinstance(value, (str, os.PathLike, numbers.Real)):
                raise ValueError("%s: %r is neither a number nor a name" % (name, value))
            named.append((name, os.fspath(value) if isinstance(value, os.PathLike) else str(value)))
    settings = options.pop("option", None) or []
    if isinstance(settings, dict):
        settings = ["%s=%s" % (key, value) for key, value in settings.items()]
    elif isinstance(settings, str):
        settings = [settings]
    settings = [str(setting) for setting in settings]
    es_weight = _weight("es_weight", options.pop("es_weight", 1.0))
    _cpair.check_energy_options(named, settings)
    return named, settings, es_weight


def _refuse_unknown(options, known):
    """Raises ValueError naming the first of `options` (none of them known) and the known ones."""
    if options:
        name = sorted(options)[0]
        raise ValueError("unknown option %r (options: %s)" % (name, ", ".join(sorted(known))))


def _write_atomically(path, write):
    """Calls write(temporary) for a temporary file beside `path`, then renames it over `path`:
    the file is written completely or not at all (also on KeyboardInterrupt)."""
    path = _path(path, "output")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError("cannot write '%s': the folder '%s' does not exist"
                                % (path, folder))
    descriptor, temporary = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".",
                                             dir=folder)
    os.close(descriptor)
    try:
        write(temporary)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def _umask():
    """The process's file mode creation mask."""
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _write_text(path, text):
    """Writes `text` to `path`, completely or not at all."""
    def write(temporary):
        with open(temporary, "w") as out:
            out.write(text)
    _write_atomically(path, write)


def _model(value):
    """The MODEL serial to read, None as the first (-1)."""
    if value is None:
        return -1
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 0:
        raise ValueError("model: %r is not a MODEL serial" % (value,))
    return int(value)


def conformers(structure, residue, library="bbdep", max=None, as_type=None, model=None):
    """The side-chain rotamers of one residue of a structure, as `cpair conformers` builds them.

    structure: a PDB file; residue: "CHAIN:NUM" (e.g. "I:53", "A:27B"); library: "bbdep" (at
    the residue's phi/psi, as cpair pack takes them) or "bbind" (backbone-independent, the
    default of `cpair conformers`); max: keep the N most probable
    (None: all); as_type: replace the side chain by this amino acid first (design).

    Returns a ConformerSet: ``residue_name``, ``labels`` (NAME_ID, as a table labels them),
    ``atom_names``, ``coordinates`` (conformers x atoms x 3 array, Angstrom), ``chi``
    (conformers x torsions, degrees), ``probabilities``, ``pdb`` (the conformer file's text),
    ``notes`` (what reading the structure found) and ``write_pdb(path)``. Hydrogens come from
    BALL's fragment database. model: the MODEL serial to read (None: the first); structures
    may be PDB or mmCIF, gzip-compressed or not, as `cpair conformers` reads them.
    """
    structure = _path(structure, "structure")
    _choice("library", library, _cpair.rotamer_libraries())
    if as_type is not None:
        if not isinstance(as_type, str) or as_type.upper() not in _cpair.amino_acids():
            raise ValueError("as_type: %r is not an amino acid (three-letter code)" % (as_type,))
        as_type = as_type.upper()
    if not isinstance(residue, str):
        raise ValueError("residue: %r is not CHAIN:NUM" % (residue,))
    return _cpair.conformers(structure, residue, library, _count("max", max), as_type or "",
                             _model(model))


def _write_pdb(self, path):
    """Writes the conformer set as `cpair conformers` writes it (completely or not at all)."""
    _write_text(path, self.pdb)


ConformerSet.write_pdb = _write_pdb


def pair_energies(first, second, **options):
    """The side-chain pair energies of every conformer of `first` (rows) with every conformer
    of `second` (columns), kcal/mol: the numbers `cpair table` writes for the same files.

    first, second: conformer files (PDB, one residue per conformer) or ConformerSets (scored as
    the files they write). Options, as `cpair table` names them: es_weight (factor on the
    electrostatics), vdw_method ("plain" or "softened"), softening_limit, cutoff (Angstrom, 0:
    none), radius_scaling, dielectric ("distance" or "constant"), ff_params, atom_types,
    charges, and option (a dict of library keys, or "KEY=VALUE" texts).

    Returns a PairTable: ``rows`` and ``columns`` (conformer labels), ``column_name``,
    ``total``, ``vdw`` and ``es`` (the weighted electrostatics) as (rows, columns) arrays.
    """
    options = dict(options)
    named, settings, es_weight = _energy_arguments(options)
    _refuse_unknown(options, ENERGY_OPTIONS + ("es_weight", "option"))
    with tempfile.TemporaryDirectory(prefix="cpair-") as folder:
        paths = []
        for which, value in (("first", first), ("second", second)):
            if isinstance(value, ConformerSet):
                path = os.path.join(folder, which + ".pdb")
                with open(path, "w") as out:
                    out.write(value.pdb)
                paths.append(path)
            else:
                paths.append(_path(value, which))
        return _cpair.pair_energies(paths[0], paths[1], named, settings, es_weight)


def read_table(path):
    """Reads a pair energy table file of either layout (totals, or vdW and ES columns).

    Returns a PairTable: ``rows`` (the row labels), ``columns`` (NAME_k, as the header numbers
    them), ``column_name``, ``components`` (the file's layout), ``total`` (in the components
    layout vdW + ES) and, in the components layout, ``vdw`` and ``es``, as float64 arrays of
    shape (rows, columns). Raises TableError naming the line when the file is no table.
    """
    return _cpair.read_table(_path(path, "table"))


def write_table(path, table, components=None):
    """Writes `table` (a PairTable, e.g. from pair_energies or read_table, or one built with
    ``PairTable(rows, columns, column_name, total=..., vdw=..., es=...)``) in the exact format
    of `cpair table`: the totals layout, or with ``components=True`` the vdW and ES layout
    (default: the layout the table was read in, totals for computed tables). Written completely
    or not at all.
    """
    if not isinstance(table, PairTable):
        raise ValueError("table: %r is not a PairTable" % (table,))
    if components is None:
        components = table.components
    if components and table.vdw is None:
        raise ValueError("components: the table holds totals only")
    _write_atomically(path, lambda temporary: _cpair.write_table(table, bool(components),
                                                                 temporary))


class PackRun:
    """The result of pack(): the solution and the energies of the problem.

    ``positions``: per packed position a PositionChoice (``position`` "I:53", ``residue``,
    ``rotamer`` (its number in the position's conformer set), ``library``, ``probability``,
    ``chi`` (degrees), ``unary`` (energy with the fixed part) and ``pairs`` (its pair energies
    with the other chosen conformers, summed), kcal/mol); ``total`` = ``unary`` + ``pairs``, with
    ``rotamer`` and ``reference`` (the chosen conformers' rotamer terms and reference energies,
    not part of total); ``proven_optimal``, ``solver_status``, ``stage_times``, ``notes`` (the
    run's messages), ``output`` (the run folder, None when it was a temporary one) and
    ``packed_file`` (the packed structure's name in it: packed.pdb or packed.cif).

    The energies, for solving the problem another way (None with baseline): ``values`` (per
    position the names of its conformers, "ARG_3"), ``unary_costs`` (per position an array of
    its conformers' costs: energy with the fixed part + rotamer term + reference energy),
    ``pair_blocks`` (a dict (p, q) -> array of values(p) x values(q) pair energies, for the
    position pairs within reach, p < q) and ``choice`` (the solution's value index per position).
    """

    def __init__(self, result, notes, packed, output, summary=None):
        self._result = result
        self.notes = list(notes)
        self.output = output
        self._packed = packed
        self._summary = summary
        for name in ("packed_file", "positions", "energies_computed", "total", "unary", "pairs",
                     "rotamer", "reference", "proven_optimal", "lower_bound", "solver_status",
                     "stage_times", "values", "unary_costs", "pair_blocks", "choice"):
            setattr(self, name, getattr(result, name))

    def write(self, path):
        """Writes the packed structure as the run folder's packed.pdb (packed.cif) holds it."""
        _write_text(path, self._packed)

    def report_html(self):
        """The run's report page (see report()) as one HTML text."""
        from . import reporting as _report
        if self._summary is None:
            raise ValueError("this run has no summary data to report")
        return _report.run_report(self._summary, self._packed, self.output,
                                  list(self.stage_times))

    def _repr_html_(self):
        """The report page, inline in a notebook (in a frame, so that its script and style
        stay its own)."""
        import html as _html
        return ("<iframe style='width:100%%;height:900px;border:1px solid #ccc' srcdoc=\"%s\">"
                "</iframe>" % _html.escape(self.report_html(), quote=True))

    def __repr__(self):
        return "PackRun(%d positions, total %.4f kcal/mol%s)" % (
            len(self.positions), self.total, "" if self.proven_optimal else ", not proven optimal")


def _default(option):
    """The default of a packing option as Python gives it; None where it is no value."""
    text, kind = option["default"], option["kind"]
    if kind == "flag":
        return text == "true"
    if not text:
        return None
    if kind == "number":
        return float(text)
    if kind == "count":
        return int(text)
    return text


_PACK_TABLE = {option["name"].replace("-", "_"): option for option in _cpair.pack_options()}

PACK_OPTIONS = {name: _default(option) for name, option in _PACK_TABLE.items()}
"""The options of `cpair pack` that are settings of the run, by keyword, with their defaults
(None: no value, e.g. ``format``: the input's, ``max``: all, ``solver_time``: no limit)."""

# The keywords of pack() that the table has not: they are no plain setting of a run.
_PACK_SPECIAL = ("threads", "report")


def _option_text(name, option, value):
    """A packing option's value as the command line writes it; the library checks the rest
    (bounds, choices, files). ValueError naming `name` for a value of the wrong type."""
    kind = option["kind"]
    if kind == "flag":
        return "true" if _bool(name, value) else "false"
    if kind == "count":
        if isinstance(value, bool) or not isinstance(value, numbers.Integral):
            raise ValueError("%s: %r is not a whole number" % (name, value))
        return str(int(value))
    if kind == "number":
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise ValueError("%s: %r is not a number" % (name, value))
        try:
            return repr(float(value))
        except OverflowError:
            raise ValueError("%s: %r is not a finite number" % (name, value)) from None
    if kind == "list":
        if isinstance(value, str):
            return value
        if isinstance(value, (list, tuple)) and all(isinstance(v, str) for v in value):
            return ",".join(value)
        raise ValueError("%s: %r is not a list of %s" % (name, value, ", ".join(option["choices"])))
    if kind == "text":
        return _path(value, name)
    if not isinstance(value, str):
        raise ValueError("%s: %r is not one of %s" % (name, value, ", ".join(option["choices"])))
    return value


def _labels(name, value):
    """Residue groups from a list or a comma-separated text; None as none."""
    if value is None:
        return []
    if isinstance(value, str):
        value = [part for part in value.split(",") if part]
    if not isinstance(value, (list, tuple)) or not all(isinstance(v, str) for v in value):
        raise ValueError("%s: %r is not a list of residues (CHAIN:NUM, ranges, chains)"
                         % (name, value))
    return list(value)


def _design(value):
    """Design positions as "CHAIN:NUM=RES+RES" texts, from a dict {"I:53": ["ARG", "LYS"]}
    (or {"I:53": "ARG+LYS"}) or a comma-separated text; the library reads them."""
    if value is None:
        return []
    if isinstance(value, str):
        return [part for part in value.split(",") if part]
    if not isinstance(value, dict):
        raise ValueError("design: %r is not a dict of positions and residue types" % (value,))
    design = []
    for label, types in value.items():
        if not isinstance(types, str):
            if not all(isinstance(residue_type, str) for residue_type in types):
                raise ValueError("design: %r at %s is not a list of residue types" % (types, label))
            types = "+".join(types)
        design.append("%s=%s" % (label, types))
    return design


def _bool(name, value):
    """`value` when it is True or False; ValueError naming `name` otherwise."""
    if not isinstance(value, bool):
        raise ValueError("%s: %r is not True or False" % (name, value))
    return value


def pack(structure, positions=None, design=None, output=None, progress=None, fixed=None,
         resfile=None, model=None, **options):
    """Packs the side chains of a protein (or designs its sequence) as `cpair pack` does.

    structure: a PDB or mmCIF file. positions: the residues to pack as `cpair pack --positions`
    takes them, ["I:53", "A:10-20", "B"] or "I:53,I:50" (None: every residue with rotamers).
    fixed: residues never packed, the same way. design: residue types allowed at positions,
    {"I:53": ["ARG", "LYS"], "I:10-20": "POLAR"} or "I:53=ARG+LYS,I:50=KRE". resfile: a
    Rosetta-style resfile deciding every position instead. model: the MODEL serial to pack
    (None: the first). output: the run folder to write
    (unary.txt, packed.pdb, summary.txt ...); None: a temporary one, removed afterwards.
    progress: called with a Progress (``stage``, ``done``, ``total``, ``detail``) a few times a
    second; an exception it raises stops the run and is raised by pack().

    Options: every option of `cpair pack`, '-' written '_', with its default (PACK_OPTIONS lists
    them): flags as True/False (``write_tables=True``), numbers as numbers, choices and files as
    text, lists (``terms``) as a list or a comma-separated text; None is the default. Besides:
    reference_energies may be a dict RES -> kcal/mol or RES -> (exposed, buried) kcal/mol, threads
    (worker processes; None: one per core), report (True: the run folder gets report.html, as with ``--report``), and the
    physics options of pair_energies (es_weight, cutoff, ..., option).

    Ctrl-C stops the run: KeyboardInterrupt, and no file is left half-written. Returns a
    PackRun.
    """
    options = dict(options)
    named, settings, es_weight = _energy_arguments(options)
    _refuse_unknown({k: v for k, v in options.items()
                     if k not in _PACK_TABLE and k not in _PACK_SPECIAL},
                    tuple(_PACK_TABLE) + _PACK_SPECIAL + ENERGY_OPTIONS + ("es_weight", "option"))
    if progress is not None and not callable(progress):
        raise ValueError("progress: %r is not callable" % (progress,))
    threads = _count("threads", options.pop("threads", None))
    report_page = _bool("report", options.pop("report", False))
    if report_page and output is None:
        raise ValueError("report: the page goes to the run folder; give output")
    fields = {
        "structure": _path(structure, "structure"),
        "positions": _labels("positions", positions),
        "design": _design(design),
        "fixed": _labels("fixed", fixed),
        "model": _model(model),
        "resfile": "" if resfile is None else _path(resfile, "resfile"),
        "threads": threads,
    }
    with tempfile.TemporaryDirectory(prefix="cpair-pack-") as scratch:
        given = []
        for name, value in options.items():
            if value is None:
                continue  # the default
            if name == "reference_energies" and isinstance(value, dict):
                # Written as the file the command line would read.
                path = os.path.join(scratch, "reference-energies.txt")
                with open(path, "w") as out:
                    for residue, energy in value.items():
                        columns = energy if isinstance(energy, (tuple, list)) else [energy]
                        out.write("%s %s\n" % (residue, " ".join(_option_text(
                            name, {"kind": "number"}, column) for column in columns)))
                value = path
            given.append((name, _option_text(name, _PACK_TABLE[name], value)))
        folder = os.path.join(scratch, "run") if output is None else _path(output, "output")
        fields["output"] = folder

        from . import reporting as _report

        def write_report(staged, times):
            _report.write_report(staged, os.path.join(staged, "report.html"), list(times))

        result, notes = _cpair.pack(fields, given, named, settings, es_weight, progress,
                                    write_report if report_page else None)
        with open(os.path.join(folder, result.packed_file)) as packed:
            text = packed.read()
        summary = _report.read_summary(folder)
    return PackRun(result, notes, text, None if output is None else folder, summary)


def read_summary(folder):
    """The summary.json of a `cpair pack` run folder as a dict: the run's heading, weights,
    totals term by term, the solver's status, per position its input and chosen residue,
    rotamer, chi angles and energies, and the pair energies of the solution. ValueError when
    the folder holds none."""
    from . import summary as _summary
    return _summary.read_summary(_path(folder, "folder"))


def report(run, path):
    """Writes the report page of `run` (a PackRun, or a `cpair pack` run folder) to `path`: one
    HTML file that opens from disk with no network (3D view, positions, energies, a design's
    sequence), as `cpair report` writes it."""
    from . import reporting as _report
    target = _path(path, "path")
    try:
        text = run.report_html() if isinstance(run, PackRun) \
            else _report.folder_report(_path(run, "run"))
    except _report.ReportError as error:
        raise ValueError(str(error)) from None
    _write_text(target, text)


def plot_table(table, output=None, **style):
    """Draws a pair energy table as a heatmap; see cpair.plotting.plot_table."""
    from . import plotting
    return plotting.plot_table(table, output, **style)


def plot_run(folder, output=None, **style):
    """Draws a packing run's energies per position; see cpair.plotting.plot_run."""
    from . import plotting
    return plotting.plot_run(folder, output, **style)
