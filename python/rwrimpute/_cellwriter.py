"""A helper process that writes finished cells as `.cool` files, so that the compression and
the pixel tables of the output are made beside the imputation instead of in its process.

    python -m rwrimpute._cellwriter SETTINGS

SETTINGS is a pickle of {"bins": DataFrame, "metadata": dict}. Each line on stdin is a JSON list
[out_path, [[result_file, bin_offset], ...]]; each cell is written under out_path + ".tmp"
and renamed, then "ok PIXELS" (or "error MESSAGE") is printed on a line of its own.
"""

from __future__ import annotations

import json
import os
import pickle
import sys


def main(settings_path: str) -> int:
    from .writers import exit_with_parent, write_cell_cool
    exit_with_parent()
    # cooler looks for dask DataFrames among the pixels it is given by importing
    # dask.dataframe, seconds of CPU time when dask is installed; this process never passes
    # one, so the import fails at once instead.
    sys.modules.setdefault("dask.dataframe", None)  # type: ignore[arg-type]
    import cooler.create  # noqa: F401 - imported before the first cell arrives
    with open(settings_path, "rb") as f:
        settings = pickle.load(f)
    for line in sys.stdin:
        out, parts = json.loads(line)
        try:
            reply = f"ok {write_cell_cool(out, settings['bins'], parts, settings['metadata'])}"
        except Exception as e:  # reported to the run, which lists the cell as failed
            reply = "error " + " ".join(f"{type(e).__name__}: {e}".split())
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()
    os._exit(0)  # nothing left to clean up; the interpreter's own teardown takes a while


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1]))
