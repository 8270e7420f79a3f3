"""The wheel built again from the unpacked sdist alone, in a directory of its own, against the
one built from the repository. -ffile-prefix-map makes the source paths the compiler embeds
relative, so the two must be identical file for file and byte for byte."""

import pytest

from wheeltools import MODULE, dynamic_symbols, needed_libraries


def test_the_sdist_build_uses_nothing_of_the_repository(rebuilt_build_dir, source_root):
    needle = str(source_root) + "/"
    for name in ("CMakeCache.txt", "build.ninja"):
        assert needle not in (rebuilt_build_dir / name).read_text(), name


def test_same_files_and_metadata(wheel, rebuilt_wheel):
    names = wheel.namelist()
    print("files: " + ", ".join(names))
    assert rebuilt_wheel.namelist() == names
    differ = [n for n in names if n != MODULE and wheel.read(n) != rebuilt_wheel.read(n)]
    assert differ == []


@pytest.mark.parametrize("what, facts", [
    ("exported and undefined symbols", dynamic_symbols),
    ("needed libraries", needed_libraries),
])
def test_same_linkage(wheel, rebuilt_wheel, what, facts):
    assert facts(rebuilt_wheel.read(MODULE)) == facts(wheel.read(MODULE)), what


def test_module_is_byte_identical(wheel, rebuilt_wheel, source_root):
    a, b = wheel.read(MODULE), rebuilt_wheel.read(MODULE)
    if a != b:
        differing = sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b))
        root = str(source_root).encode() + b"/"
        pytest.fail("%s: %d and %d bytes, %d of them differ; the repository's path occurs %d "
                    "times in the first" % (MODULE, len(a), len(b), differing, a.count(root)))
    print("%s: %d bytes, identical in both builds" % (MODULE, len(a)))
