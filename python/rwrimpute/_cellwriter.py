"""A helper process that writes finished cells as `.cool` files, so that the compression and
the pixel tables of the output are made beside the imputation instead of in its process.

    python -m rwrimpute._cellwriter SETTINGS

SETTINGS is a pickle of {"bins": DataFrame, "metadata": dict}. Each line on stdin is a JSON list
[out_path, [[result_file, bin_offset], ...]]; each cell is written under out_path + ".tmp"
and renamed, then "ok" (or "error MESSAGE") is printed on a line of its own.
"""

from __future__ import annotations

import json
import os
import pickle
import sys


def main(settings_path: str) -> int:
    from .writers import exit_with_parent, write_cell_cool
    exit_with_parent()
    with open(settings_path, "rb") as f:
        settings = pickle.load(f)
    for line in sys.stdin:
        out, parts = json.loads(line)
        try:
            write_cell_cool(out, settings["bins"], parts, settings["metadata"])
            reply = "ok"
        except Exception as e:  # reported to the run, which lists the cell as failed
            reply = "error " + " ".join(f"{type(e).__name__}: {e}".split())
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1]))
