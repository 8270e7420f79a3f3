"""Checks of a built wheel, run by noxfile.py (sessions audit and sdist) with the files to check
given on the command line."""

import pathlib
import zipfile

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("rwrimpute wheel")
    group.addoption("--wheel", type=pathlib.Path, help="the wheel built from the repository")
    group.addoption("--rebuilt-wheel", type=pathlib.Path,
                    help="the wheel built again from the unpacked sdist")
    group.addoption("--rebuilt-build-dir", type=pathlib.Path,
                    help="the CMake build tree of that second build")
    group.addoption("--source-root", type=pathlib.Path,
                    help="the repository the first wheel was built from")


def _option(config, name):
    value = config.getoption(name)
    if value is None:
        pytest.fail("--%s is required (noxfile.py passes it)" % name.replace("_", "-"))
    return value


@pytest.fixture(scope="session")
def wheel_path(pytestconfig):
    return _option(pytestconfig, "wheel")


@pytest.fixture(scope="session")
def wheel(wheel_path):
    with zipfile.ZipFile(wheel_path) as z:
        yield z


@pytest.fixture(scope="session")
def rebuilt_wheel(pytestconfig):
    with zipfile.ZipFile(_option(pytestconfig, "rebuilt_wheel")) as z:
        yield z


@pytest.fixture(scope="session")
def rebuilt_build_dir(pytestconfig):
    return _option(pytestconfig, "rebuilt_build_dir")


@pytest.fixture(scope="session")
def source_root(pytestconfig):
    return _option(pytestconfig, "source_root").resolve()
