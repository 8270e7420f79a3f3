"""The `rwrimpute` command line: a thin shell over `impute_cells`, the demo and the plots."""

from __future__ import annotations

import argparse
import os
import sys
from typing import List, Optional

PROG = "rwrimpute"
INTERRUPTED = 130  # the shells' status for a command stopped by Ctrl-C (128 + SIGINT)


class _Parser(argparse.ArgumentParser):
    """Reports a usage error as one line, like every other error of the command."""

    def error(self, message):
        raise _UsageError(message)


class _UsageError(Exception):
    pass


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


def _version() -> str:
    from . import __version__
    return f"{PROG} {__version__}"


def _parser() -> argparse.ArgumentParser:
    fmt = argparse.RawDescriptionHelpFormatter
    parser = _Parser(prog=PROG, formatter_class=fmt,
                     description="Imputes single-cell chromosome contact maps by random walk "
                                 "with restart.",
                     epilog="example:\n  rwrimpute impute cells.scool -o imputed.scool "
                            "--dist 2000000")
    parser.add_argument("--version", action="version", version=_version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    imp = commands.add_parser(
        "impute", help="impute every cell of the sources into one .scool or .cool",
        formatter_class=fmt,
        description="Imputes every chromosome of every cell of the sources: .scool (all its "
                    "cells), .cool or .mcool::/resolutions/R (one cell), 4DN .pairs or "
                    ".pairs.gz (one cell, needs --resolution).",
        epilog="examples:\n"
               "  rwrimpute impute cells.scool -o imputed.scool --dist 2000000\n"
               "  rwrimpute impute a.pairs.gz b.pairs.gz --resolution 100000 -o ab.scool\n"
               "  rwrimpute impute cells.scool -o imputed.scool --scheduler tcp://host:8786")
    imp.add_argument("sources", nargs="+", metavar="SOURCE", help="input files")
    imp.add_argument("-o", "--output", required=True, metavar="DEST",
                     help="the .scool (any number of cells) or .cool (one cell) to write")
    imp.add_argument("--resolution", type=_positive_int, metavar="BP",
                     help="bin size in base pairs for .pairs sources and plain .mcool files")
    imp.add_argument("--chromsizes", metavar="FILE",
                     help="NAME<TAB>LENGTH per line; takes precedence over #chromsize lines")
    imp.add_argument("--chroms", metavar="1,2,X", help="only these chromosomes")
    imp.add_argument("--pad", type=int, default=1, metavar="N",
                     help="smoothing half-width in units of --std; 0: no smoothing (1)")
    imp.add_argument("--std", type=float, default=1.0, metavar="X",
                     help="smoothing standard deviation in bins (1.0)")
    imp.add_argument("--rp", type=float, default=0.5, metavar="X",
                     help="restart probability (0.5)")
    imp.add_argument("--tol", type=float, default=0.01, metavar="X",
                     help="convergence tolerance (0.01)")
    imp.add_argument("--dist", type=int, metavar="BP",
                     help="keep contacts within this many base pairs of the diagonal "
                          "(default: whole chromosomes)")
    imp.add_argument("--band-factor", type=int, default=0, metavar="K",
                     help="walk on a band of K x dist only (0: the whole matrix)")
    imp.add_argument("--processes", type=_positive_int, metavar="P",
                     help="worker processes (default: jobs on threads of this process, or, "
                          "when every job is small or there are at least as many cells as "
                          "CPUs, one writer process per CPU computing whole cells)")
    imp.add_argument("--threads", type=_positive_int, metavar="T",
                     help="native threads per process (default: the CPUs this process may "
                          "use, divided by P)")
    imp.add_argument("--scheduler", metavar="ADDRESS",
                     help="run the jobs on the Dask cluster of this scheduler")
    imp.add_argument("--resume", action="store_true",
                     help="keep what an interrupted run of the same command finished")
    imp.add_argument("--quiet", action="store_true", help="no progress bar, no summary")

    demo = commands.add_parser(
        "demo", formatter_class=fmt,
        help="impute the built-in synthetic cell and draw it",
        description="Imputes the built-in synthetic cell into DIR/demo.cool and draws raw and "
                    "imputed maps side by side into DIR/demo.png.",
        epilog="example:\n  rwrimpute demo --out demo --cells 8")
    demo.add_argument("--out", default=".", metavar="DIR",
                      help="where to write (default: the current directory; made if missing)")
    demo.add_argument("--cells", type=int, default=0, metavar="N",
                      help="also write N raw synthetic cells to DIR/demo_cells.scool")

    plot = commands.add_parser(
        "plot", formatter_class=fmt, help="draw one cell's map",
        description="Draws a heatmap of one chromosome (or region) of a cooler, beside its raw "
                    "map when --raw is given.",
        epilog="example:\n  rwrimpute plot imputed.scool::/cells/cell1 --chrom chr1 "
               "--raw cells.scool::/cells/cell1 -o cell1.png")
    plot.add_argument("cool", metavar="COOL",
                      help="a .cool, .mcool::/resolutions/R or .scool::/cells/NAME")
    plot.add_argument("--chrom", required=True, metavar="CHROM", help="the chromosome")
    plot.add_argument("--region", metavar="START-END", help="a region in base pairs")
    plot.add_argument("--raw", metavar="COOL", help="the raw map to show beside it")
    plot.add_argument("-o", "--output", required=True, metavar="PNG", help="the PNG to write")
    return parser


def _impute(args) -> int:
    from ._worker import drop_helper_ahead, start_helper_ahead
    start_helper_ahead()  # its imports beside this process's
    executor, client = None, None
    try:
        from . import runner
        from .runner import impute_cells
        runner._MAIN_GUARDED = True  # its processes never run this command again
        if args.scheduler:
            from .errors import require
            distributed = require("distributed", "dask")
            client = distributed.Client(args.scheduler)
            executor = client.get_executor()
        summary = impute_cells(
            args.sources, args.output, resolution=args.resolution,
            chromsizes=args.chromsizes,
            chroms=args.chroms.split(",") if args.chroms else None, pad=args.pad,
            std=args.std, rp=args.rp, tol=args.tol, dist=args.dist,
            band_factor=args.band_factor, processes=args.processes, threads=args.threads,
            executor=executor, progress=False if args.quiet else None, resume=args.resume)
    finally:
        drop_helper_ahead()  # one the run did not take
        if client is not None:
            client.close()
    if not args.quiet:
        print(f"{args.output}: {summary['cells']} cell(s), {summary['chromosomes']} "
              f"chromosome(s), {summary['pixels']} pixels in {summary['seconds']:.1f} s")
    return 0


def _demo(args) -> int:
    from .demo import run_demo
    for path in run_demo(args.out, cells=args.cells):
        print(path)
    return 0


def _plot(args) -> int:
    from .plot import parse_region, plot_cooler
    region = parse_region(args.region) if args.region else None
    print(plot_cooler(args.cool, args.chrom, args.output, region=region, raw=args.raw))
    return 0


def _fail(message: str) -> int:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line with `argv` (default: sys.argv[1:]); returns the exit status:
    0 done, 1 some cells failed (listed on stderr), 2 an error (one line on stderr), 130
    interrupted (Ctrl-C)."""
    from .errors import CellsFailedError
    args = None
    try:
        args = _parser().parse_args(argv)
        return {"impute": _impute, "demo": _demo, "plot": _plot}[args.command](args)
    except _UsageError as e:
        return _fail(str(e))
    except CellsFailedError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except (ValueError, TypeError, OSError, ImportError) as e:
        return _fail(" ".join(str(e).split()) or type(e).__name__)
    except KeyboardInterrupt:
        message = "interrupted"
        if args is not None and args.command == "impute":
            from .writers import partial_dir
            kept = partial_dir(args.output)
            if os.path.isdir(kept):
                message += (f"; what was finished is kept in {kept}: run the same command "
                            "with --resume to compute only the rest")
        print(f"{PROG}: {message}", file=sys.stderr)
        return INTERRUPTED


if __name__ == "__main__":
    raise SystemExit(main())
