"""Pictures of pair energy tables and packing runs (matplotlib, Debian python3-matplotlib).

`cpair plot TABLE -o table.png` and `cpair plot OUTDIR -o energies.png` run main() below.
"""

import os
import sys

try:
    import numpy
except ImportError as error:
    raise ImportError("numpy is missing: cpair's Python module needs it (Debian package "
                      "python3-numpy)") from error

MATPLOTLIB_MISSING = ("matplotlib is missing: cpair draws its pictures with it (Debian package "
                      "python3-matplotlib)")

CLASH_COLOUR = "#ff00ff"
"""Cells above the colour scale (clashes) are drawn in this colour."""


def _pyplot():
    """matplotlib's pyplot on the file-only Agg back end; ImportError naming the package."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import pyplot
    except ImportError as error:
        raise ImportError(MATPLOTLIB_MISSING) from error
    return pyplot


def _limit(values, clip, clash):
    """The half-width of the colour scale of `values`, centred on 0: the larger size of the
    low and the high percentile of `clip`, taken over the values up to `clash` kcal/mol, so
    that clashes (which can be 10^7 kcal/mol and more than a few percent of a table) do not
    set the scale."""
    finite = values[numpy.isfinite(values) & (values <= clash)]
    if finite.size == 0:
        return 1.0
    low, high = numpy.percentile(finite, clip)
    limit = max(abs(float(low)), abs(float(high)))
    return limit if limit > 0 else 1.0


def _ticks(labels, max_labels):
    """Positions and labels of the ticks: every label, or every k-th when there are many."""
    step = max(1, -(-len(labels) // max_labels))
    positions = list(range(0, len(labels), step))
    return positions, [labels[k] for k in positions]


def _save(figure, output, dpi):
    """Writes the figure as PNG, completely or not at all."""
    from . import _write_atomically
    _write_atomically(output, lambda temporary: figure.savefig(temporary, dpi=dpi, format="png"))


def plot_table(table, output=None, size=None, dpi=100, clip=(2.0, 98.0), clash=100.0,
               max_labels=40, title=None):
    """Draws a pair energy table as a heatmap: rows and columns labelled by conformer (every
    k-th when there are more than `max_labels`), a diverging colour scale centred on 0 and
    clipped at the larger size of the `clip` percentiles of the values up to `clash` kcal/mol,
    so that clashes do not stretch it (cells above the scale are magenta, below it dark blue),
    a colour bar in kcal/mol. A table of the components
    layout (or a computed one) shows vdW, ES and their total side by side.

    table: a PairTable or a table file. output: PNG file to write (completely or not at all),
    or None. size: (width, height) of the picture in pixels (default 900 x 750, three panels
    2100 x 750). Returns the matplotlib Figure.
    """
    pyplot = _pyplot()
    from matplotlib.colors import Normalize
    from . import PairTable, read_table
    name = None
    if not isinstance(table, PairTable):
        name = os.path.basename(os.fspath(table))
        table = read_table(table)
    panels = [("total", table.total)]
    if table.vdw is not None:
        panels = [("vdW", table.vdw), ("ES", table.es), ("total", table.total)]
    width, height = size or ((2100, 750) if len(panels) == 3 else (900, 750))
    figure, axes = pyplot.subplots(1, len(panels), figsize=(width / dpi, height / dpi), dpi=dpi,
                                   squeeze=False, constrained_layout=True)
    colours = pyplot.get_cmap("RdBu_r").copy()
    colours.set_over(CLASH_COLOUR)
    colours.set_under("#08306b")
    rows, columns = _ticks(table.rows, max_labels), _ticks(table.columns, max_labels)
    for axis, (label, values) in zip(axes[0], panels):
        limit = _limit(numpy.asarray(values), clip, clash)
        image = axis.imshow(values, cmap=colours, norm=Normalize(-limit, limit),
                            aspect="auto", interpolation="nearest")
        axis.set_yticks(rows[0], rows[1], fontsize=7)
        axis.set_xticks(columns[0], columns[1], fontsize=7, rotation=90)
        axis.set_title(label)
        bar = figure.colorbar(image, ax=axis, extend="both")
        bar.set_label("kcal/mol")
    figure.suptitle(title or "%s%d x %d conformer pairs" % (
        name + ": " if name else "", len(table.rows), len(table.columns)))
    if output is not None:
        _save(figure, output, dpi)
    return figure


def read_run(folder):
    """The positions of a `cpair pack` run folder (its summary.json): a list of (position,
    residue, unary, pairs) with energies in kcal/mol. Raises ValueError for a run without
    energies."""
    from .summary import read_summary
    summary = read_summary(folder)
    positions = []
    for position in summary["positions"]:
        if position["unary"] is None:
            raise ValueError("'%s' holds no energies (a baseline run)" % folder)
        positions.append((position["position"], position["residue"],
                          position["unary"]["total"], position["pairs"]))
    if not positions:
        raise ValueError("'%s' lists no position" % folder)
    return positions


def plot_run(folder, output=None, size=(1200, 500), dpi=100, max_labels=60, title=None):
    """Draws a packing run as bars along the sequence: per position its unary energy (with the
    fixed part of the protein) and the sum of its pair energies with the other chosen
    conformers, kcal/mol, from the run folder's summary.json.

    folder: a `cpair pack` output folder. output: PNG file to write (completely or not at
    all), or None. size: (width, height) in pixels. Returns the matplotlib Figure.
    """
    pyplot = _pyplot()
    positions = read_run(folder)
    width, height = size
    figure, axis = pyplot.subplots(figsize=(width / dpi, height / dpi), dpi=dpi,
                                   constrained_layout=True)
    x = numpy.arange(len(positions))
    axis.bar(x - 0.2, [p[2] for p in positions], 0.4, label="unary (with the fixed part)",
             color="#4c72b0")
    axis.bar(x + 0.2, [p[3] for p in positions], 0.4, label="pairs (with the other positions)",
             color="#dd8452")
    axis.axhline(0.0, color="black", linewidth=0.5)
    ticks, labels = _ticks(["%s %s" % (p[0], p[1]) for p in positions], max_labels)
    axis.set_xticks(ticks, labels, rotation=90, fontsize=7)
    axis.set_ylabel("kcal/mol")
    axis.legend()
    name = os.path.basename(os.path.normpath(os.fspath(folder)))
    axis.set_title(title or "%s: %d positions" % (name, len(positions)))
    if output is not None:
        _save(figure, output, dpi)
    return figure


def main(arguments=None):
    """`cpair plot INPUT -o PNG`: a table file's heatmap, or a run folder's bar chart."""
    arguments = sys.argv[1:] if arguments is None else arguments
    if len(arguments) != 3 or arguments[1] != "-o":
        print("ERROR: usage: cpair plot TABLE|OUTDIR -o PNG", file=sys.stderr)
        return 2
    source, output = arguments[0], arguments[2]
    try:
        if os.path.isdir(source):
            plot_run(source, output)
        else:
            plot_table(source, output)
    except (ImportError, ValueError, OSError, RuntimeError) as error:
        print("ERROR: %s" % error, file=sys.stderr)
        return 1
    return 0
