"""The `rwrimpute` command line end to end: every kind of source into a .scool or .cool, the
demo and the plots, --help and --version, and the one-line errors with their exit codes."""

import importlib.util
import os
import shutil
import struct
import subprocess
import sys

import pytest

pytest.importorskip("cooler")

from cellfiles import (CHROMSIZES, assert_imputed, expected_maps, random_pairs,  # noqa: E402
                       source_maps, write_pairs)
from rwrimpute import cli, runner  # noqa: E402
from rwrimpute.demo import write_cell_cool, write_cells_scool  # noqa: E402

RES = 100  # 235, 160 and 91 bins


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    records = {name: random_pairs(seed=k) for k, name in enumerate(("p1", "p2"))}
    files = {
        "pairs": write_pairs(d / "p1.pairs", records["p1"]),
        "pairs.gz": write_pairs(d / "p2.pairs.gz", records["p2"]),
        "cool": write_cell_cool(str(d / "c.cool"), CHROMSIZES, RES, seed=7),
        "scool": write_cells_scool(str(d / "s.scool"), 2, CHROMSIZES, RES),
    }
    return d, files, records


def test_every_kind_of_source_into_one_scool(tmp_path, capsys, inputs):
    _, files, records = inputs
    dest = tmp_path / "all.scool"
    status, out, err = run(["impute", files["pairs"], files["pairs.gz"], files["cool"],
                            files["scool"], "--resolution", RES, "--dist", 550,
                            "--rp", 0.4, "-o", dest], capsys)
    assert status == 0, err
    assert "5 cell(s)" in out and str(dest) in out
    import cooler
    assert sorted(cooler.fileops.list_scool_cells(str(dest))) == [
        "/cells/c", "/cells/cell1", "/cells/cell2", "/cells/p1", "/cells/p2"]
    for name in ("p1", "p2"):
        assert_imputed(f"{dest}::/cells/{name}", expected_maps(records[name], resolution=RES),
                       dist_bins=5,
                       rp=0.4)
    assert_imputed(f"{dest}::/cells/c", source_maps(files["cool"]), dist_bins=5, rp=0.4)
    for cell in ("cell1", "cell2"):
        assert_imputed(f"{dest}::/cells/{cell}", source_maps(f"{files['scool']}::/cells/{cell}"),
                       dist_bins=5, rp=0.4)


def test_one_pairs_file_into_a_cool_with_options(tmp_path, capsys, inputs):
    d, files, records = inputs
    sizes = tmp_path / "sizes.tsv"
    sizes.write_text("chrX\t9050\nchr2\t16000\nchr1\t23500\n")
    dest = tmp_path / "one.cool"
    status, _, err = run(["impute", files["pairs.gz"], "--resolution", RES,
                          "--chromsizes", sizes, "--chroms", "chr2,chrX", "--pad", 2,
                          "--std", 0.5, "--tol", 0.001, "--dist", 300, "--band-factor", 2,
                          "--processes", 1, "--threads", 2, "--quiet", "-o", dest], capsys)
    assert status == 0, err
    assert err == ""
    maps = expected_maps(records["p2"], resolution=RES)
    assert_imputed(str(dest), {c: maps[c] for c in ("chrX", "chr2")}, dist_bins=3, pad=2,
                   std=0.5, tol=0.001, band_factor=2)
    import cooler
    assert cooler.Cooler(str(dest)).chromnames == ["chrX", "chr2", "chr1"]


ERRORS = [
    (["impute", "{d}/missing.cool", "-o", "{o}"], "missing.cool: no such file"),
    (["impute", "{d}/fake.cool", "-o", "{o}"], "fake.cool: not a cooler"),
    (["impute", "{d}/fake.scool", "-o", "{o}"], "fake.scool: not a single-cell cooler"),
    # Its last cell is not a cooler: found while the first is imputed, by its writer or here.
    (["impute", "{d}/badcell.scool", "-o", "{o}"], "badcell.scool: not a single-cell cooler"),
    (["impute", "{d}/badcell.scool", "-o", "{o}", "--threads", "2"],
     "badcell.scool: not a single-cell cooler"),
    (["impute", "{d}/bad.pairs", "--resolution", "100", "-o", "{o}"],
     "bad.pairs:7: position is not an integer"),
    (["impute", "{scool}", "--chroms", "chr1,chrY", "-o", "{o}"], "unknown chromosome 'chrY'"),
    (["impute", "{scool}", "--dist", "99", "-o", "{o}"], "below one bin (100 bp)"),
    (["impute", "{d}/cells.scool", "-o", "{d}/./cells.scool"], "the destination is also a source"),
    (["impute", "{pairs}", "-o", "{o}"], "needs a resolution"),
    (["impute", "{scool}", "-o", "{d}/x.cool"], "a .cool destination holds one cell"),
    (["impute", "{scool}", "{scool}", "-o", "{o}"], "duplicate cell names"),
    (["impute", "{scool}", "-o", "{o}", "--threads", "0"], "expected a positive number"),
    (["impute", "{scool}"], "the following arguments are required: -o/--output"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    pytest.param(["plot", "{cool}", "--chrom", "chr7", "-o", "{d}/x.png"],
                 "unknown chromosome 'chr7'", marks=pytest.mark.skipif(
                     importlib.util.find_spec("matplotlib") is None, reason="needs matplotlib")),
    (["plot", "{cool}", "--chrom", "chr1", "--region", "5-2", "-o", "{d}/x.png"],
     "expected 0 <= START < END"),
]


@pytest.mark.parametrize("argv, words", ERRORS)
def test_errors_are_one_line_with_status_2_and_leave_no_file(tmp_path, capsys, inputs, argv,
                                                              words):
    d, files, _ = inputs
    (tmp_path / "fake.cool").write_text("text")
    (tmp_path / "fake.scool").write_text("text")
    import h5py
    shutil.copyfile(files["scool"], tmp_path / "cells.scool")
    shutil.copyfile(files["scool"], tmp_path / "badcell.scool")
    with h5py.File(tmp_path / "badcell.scool", "r+") as f:
        del f["cells/cell2"].attrs["format"]
    with open(tmp_path / "bad.pairs", "w") as f:
        f.write("## pairs format v1.0\n#chromsize: chr1 5000\n#columns: readID chrom1 pos1 "
                "chrom2 pos2\nr1\tchr1\t5\tchr1\t9\nr2\tchr1\t5\tchr1\t9\n\nr3\tchr1\tx\tchr1\t9\n")
    before = set(os.listdir(tmp_path))
    fill = {"d": tmp_path, "o": tmp_path / "out.scool", "scool": files["scool"],
            "cool": files["cool"], "pairs": files["pairs"]}
    status, out, err = run([a.format(**fill) for a in argv], capsys)
    assert status == 2
    assert err.startswith("rwrimpute: error: ") and err.count("\n") == 1, err
    assert words in err
    assert "Traceback" not in err
    assert set(os.listdir(tmp_path)) == before


def test_failed_cells_are_listed_with_status_1(tmp_path, capsys, inputs, monkeypatch):
    _, files, _ = inputs
    need = runner.estimate_job_bytes(235, 0, 235, 0)  # chr1 has 235 bins, the others fewer
    monkeypatch.setattr(runner, "available_memory", lambda: int(0.95 * need))
    monkeypatch.setattr(runner._LocalExecutor, "PROCESS_BYTES", 0)
    status, _, err = run(["impute", files["scool"], "-o", tmp_path / "out.scool",
                          "--processes", "1"], capsys)
    assert status == 1
    assert "cell 'cell1', chromosome 'chr1': needs about" in err
    assert "cell 'cell2', chromosome 'chr1': needs about" in err
    assert "Traceback" not in err
    assert not (tmp_path / "out.scool").exists()


@pytest.mark.parametrize("where", ["opening the sources", "after a cell was written"])
def test_ctrl_c_stops_with_status_130_and_says_how_to_resume(tmp_path, capsys, monkeypatch,
                                                             inputs, where):
    import glob
    import time
    from rwrimpute import writers
    _, files, _ = inputs
    dest = tmp_path / "out.scool"
    kept = tmp_path / ".out.scool.partial"
    real_close = writers.CellWriters.close
    interrupted = []

    def interrupt(*args, **kwargs):
        interrupted.append(where)
        raise KeyboardInterrupt

    def close_once_a_cell_is_written(self):
        if not interrupted:
            deadline = time.monotonic() + 60
            while not glob.glob(str(kept / "cell-*.cool")) and time.monotonic() < deadline:
                time.sleep(0.01)
            interrupt()
        return real_close(self)

    with monkeypatch.context() as m:
        if where == "opening the sources":
            m.setattr(runner, "open_cells", interrupt)
        else:
            m.setattr(writers.CellWriters, "close", close_once_a_cell_is_written)
        status, _, err = run(["impute", files["scool"], "-o", dest, "--quiet"], capsys)
    assert interrupted and status == 130
    if where == "opening the sources":
        assert err == "rwrimpute: interrupted\n"
        assert not kept.exists()
        return
    assert err == (f"rwrimpute: interrupted; what was finished is kept in {kept}: run the same "
                   "command with --resume to compute only the rest\n")
    assert glob.glob(str(kept / "cell-*.cool")) and not dest.exists()
    status, _, err = run(["impute", files["scool"], "-o", dest, "--quiet", "--resume"], capsys)
    assert status == 0, err
    for cell in ("cell1", "cell2"):
        assert_imputed(f"{dest}::/cells/{cell}", source_maps(f"{files['scool']}::/cells/{cell}"))
    assert not kept.exists()


@pytest.mark.parametrize("argv, status", [
    (["impute", "{scool}", "-o", "{o}", "--quiet"], 0),
    (["impute", "{d}/missing.scool", "-o", "{o}"], 2),  # the run stops before it begins
    (["impute", "{scool}", "-o", "{o}", "--scheduler", "tcp://x:1"], 2),  # no run at all
])
def test_the_writer_helper_started_ahead_is_the_runs_and_never_outlives_it(
        tmp_path, capsys, monkeypatch, inputs, argv, status):
    from rwrimpute import _worker
    monkeypatch.setitem(sys.modules, "distributed", None)
    started = []
    real = _worker.start_helper

    def start():
        started.append(real())
        return started[-1]

    monkeypatch.setattr(_worker, "start_helper", start)  # ahead, by the command line
    monkeypatch.setattr(runner, "start_helper", start)  # by a run that found none
    d, files, _ = inputs
    fill = {"d": tmp_path, "o": tmp_path / "out.scool", "scool": files["scool"]}
    got, _, err = run([a.format(**fill) for a in argv], capsys)
    assert got == status, err
    assert len(started) == 1 and _worker._ahead == []
    assert started[0].wait(timeout=60) == (0 if status == 0 else -9)


@pytest.mark.parametrize("module, extra, argv", [
    ("matplotlib", "plot", ["plot", "{cool}", "--chrom", "chr1", "-o", "{d}/x.png"]),
    ("matplotlib", "plot", ["demo", "--out", "{d}"]),
    ("distributed", "dask", ["impute", "{cool}", "-o", "{d}/x.cool", "--scheduler", "tcp://x:1"]),
])
def test_a_missing_extra_is_named(tmp_path, capsys, monkeypatch, inputs, module, extra, argv):
    monkeypatch.setitem(sys.modules, module, None)  # import fails as if not installed
    _, files, _ = inputs
    status, _, err = run([a.format(d=tmp_path, cool=files["cool"]) for a in argv], capsys)
    assert status == 2
    assert err == (f"rwrimpute: error: {module} is needed for this; install it with: "
                   f"pip install 'rwrimpute[{extra}]'\n")
    assert os.listdir(tmp_path) == []


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def test_demo_writes_a_float_cooler_and_a_picture(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    out_dir = tmp_path / "new" / "dir"
    status, out, err = run(["demo", "--out", out_dir, "--cells", "2"], capsys)
    assert status == 0, err
    cool, png, cells = (out_dir / "demo.cool", out_dir / "demo.png",
                        out_dir / "demo_cells.scool")
    assert out.split() == [str(cool), str(png), str(cells)]
    width, height = png_size(png)
    assert width >= 800 and height >= 400
    import cooler
    clr = cooler.Cooler(str(cool))
    assert clr.pixels()[:]["count"].dtype.kind == "f"
    assert clr.info["metadata"]["rwrimpute"]["output_dist_bins"] == 100
    assert len(cooler.fileops.list_scool_cells(str(cells))) == 2
    assert sorted(os.listdir(out_dir)) == ["demo.cool", "demo.png", "demo_cells.scool"]


def test_plot_a_region_beside_its_raw_map(tmp_path, capsys, inputs):
    pytest.importorskip("matplotlib")
    _, files, _ = inputs
    imputed = tmp_path / "c.imputed.cool"
    assert run(["impute", files["cool"], "-o", imputed, "--quiet"], capsys)[0] == 0
    png = tmp_path / "c.png"
    status, out, err = run(["plot", imputed, "--chrom", "chr1", "--region", "2,000-20,000",
                            "--raw", files["cool"], "-o", png], capsys)
    assert status == 0, err
    assert out.strip() == str(png)
    width, height = png_size(png)
    assert width >= 800 and height >= 400


@pytest.mark.parametrize("command", [[], ["impute"], ["demo"], ["plot"]])
def test_help_lists_every_option(capsys, command):
    with pytest.raises(SystemExit) as info:
        cli.main(command + ["--help"])
    assert info.value.code == 0
    text = capsys.readouterr().out
    parser = cli._parser()
    if command:
        parser = parser._subparsers._group_actions[0].choices[command[0]]
    for action in parser._actions:
        for option in action.option_strings:
            assert option in text
    assert "example" in text


def test_the_installed_command_and_python_m(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    from rwrimpute import __version__
    proc = subprocess.run([sys.executable, "-m", "rwrimpute", "--version"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip() == f"rwrimpute {__version__}"
    proc = subprocess.run([sys.executable, "-m", "rwrimpute", "impute", str(tmp_path / "x.cool"),
                           "-o", str(tmp_path / "y.cool")], env=env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 2
    assert proc.stderr == f"rwrimpute: error: {tmp_path / 'x.cool'}: no such file\n"
