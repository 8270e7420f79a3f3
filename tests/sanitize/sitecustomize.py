"""Imported at start-up of every interpreter of the sanitized test run (it is on PYTHONPATH):
removes the development install's import redirect, which would otherwise send `rwrimpute` to
the uninstrumented build before PYTHONPATH is searched."""

import sys

sys.meta_path[:] = [f for f in sys.meta_path
                    if type(f).__name__ != "ScikitBuildRedirectingFinder"]
