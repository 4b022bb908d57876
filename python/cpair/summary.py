"""The machine-readable summary of a `cpair pack` run folder, summary.json: the one reader.

It needs nothing but Python's standard library, so that the project's scripts load this file
by its path and run without a build of the module; the package offers it as
cpair.read_summary.
"""

import json
import os


class SummaryError(ValueError):
    """The folder holds no readable summary of a cpair pack run; the message says why."""


def read_summary(folder):
    """The run folder's summary.json as a dict (its keys in the README, "Looking at a run")."""
    folder = os.fspath(folder)
    path = os.path.join(folder, "summary.json")
    try:
        with open(path, encoding="utf-8") as stream:
            summary = json.load(stream)
    except FileNotFoundError:
        raise SummaryError("'%s' has no summary.json: it is not the output folder of a cpair "
                           "pack run (or one written by an older cpair)" % folder) from None
    except (OSError, ValueError) as error:
        raise SummaryError("cannot read '%s': %s" % (path, error)) from None
    if not isinstance(summary, dict) or summary.get("format") != "cpair pack summary":
        raise SummaryError("'%s' is not the summary of a cpair pack run" % path)
    return summary


def position_key(position):
    """(chain, number, insertion) of a position of the summary, as PDB files write them."""
    return position["chain"], str(position["number"]), position["insertion"]


def command_label(position):
    """The position as command lines write it: a blank chain as "_" ("_:15")."""
    return "%s:%s%s" % (position["chain"] or "_", position["number"], position["insertion"])
