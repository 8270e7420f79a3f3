"""The wheel's compiled module, and what the dynamic linker sees of a shared object (read with
binutils' readelf)."""

import subprocess
import tempfile

MODULE = "rwrimpute/_native.abi3.so"  # the one compiled file of the wheel


def readelf(data, *flags):
    """readelf's wide output for the ELF file whose bytes are `data`."""
    with tempfile.NamedTemporaryFile(suffix=".so") as f:
        f.write(data)
        f.flush()
        return subprocess.run(["readelf", "-W", *flags, f.name], check=True,
                              capture_output=True, text=True).stdout


def dynamic_symbols(data):
    """(exported, undefined): sorted names of the defined global or weak symbols of default
    visibility and of the undefined ones, with their version suffixes."""
    exported, undefined = [], []
    for line in readelf(data, "--dyn-syms").splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].rstrip(":").isdigit():
            continue
        if f[6] == "UND":
            undefined.append(f[7])
        elif f[4] in ("GLOBAL", "WEAK") and f[5] == "DEFAULT":
            exported.append(f[7])
    return sorted(exported), sorted(undefined)


def needed_libraries(data):
    """The DT_NEEDED entries, in order."""
    return [line.split("[")[1].rstrip("]") for line in readelf(data, "-d").splitlines()
            if "(NEEDED)" in line]
