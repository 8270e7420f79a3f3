"""The exceptions of the Python layer."""

from __future__ import annotations


class InputError(ValueError):
    """An input file is missing, is not what its name says, or holds a malformed record."""


class MissingExtraError(ImportError):
    """An optional dependency is not installed; the message names the extra that provides it."""


class DestinationBusyError(OSError):
    """Another run is writing the same destination at this moment."""


class CellsFailedError(RuntimeError):
    """Some cells of a run failed; `failures` lists (cell, chromosome, message) triples."""

    def __init__(self, failures, partial_dir=None):
        self.failures = list(failures)
        self.partial_dir = partial_dir
        lines = [f"{len(self.failures)} job(s) failed:"]
        lines += [f"  cell {cell!r}, chromosome {chrom!r}: {message}"
                  for cell, chrom, message in self.failures]
        if partial_dir is not None:
            lines.append(f"finished chromosomes are kept in {partial_dir}; "
                         "run again with resume to compute only the rest")
        super().__init__("\n".join(lines))


def require(module: str, extra: str):
    """Imports an optional dependency, or raises MissingExtraError naming its extra."""
    from importlib import import_module
    try:
        return import_module(module)
    except ImportError as e:
        raise MissingExtraError(
            f"{module} is needed for this; install it with: pip install 'rwrimpute[{extra}]'"
        ) from e
