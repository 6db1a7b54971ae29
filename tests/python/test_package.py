"""What the package shows its users: the public names, and no testing hook in the module as
shipped. scripts/test installs the shipped build apart (pip install . --target) and runs this file
against it with GPUGMRES_SHIPPED=1; against the test build only the public namespace is checked."""

import os
import pathlib

import pytest

import gpugmres
from gpugmres import _core

PUBLIC = {"gmres", "solve", "device_info", "DeviceError", "DeviceMemoryError", "SolveReport"}
CORE = {"solve", "solve_csr", "solve_callback", "solve_complex", "solve_csr_complex", "solve_callback_complex",
        "device_info", "preconditioners", "amg_options", "SolveOptions",
        "DeviceError", "DeviceMemoryError"}
# What the testing hooks are called, in the module's namespace and in its compiled text.
HOOK_WORDS = ("_testing", "live_bytes", "fail_call", "clear_fault", "testing hook")

shipped = pytest.mark.skipif(os.environ.get("GPUGMRES_SHIPPED") != "1",
                             reason="checks the shipped build: scripts/test runs it with GPUGMRES_SHIPPED=1")


def test_the_public_names_are_the_documented_ones():
    assert set(gpugmres.__all__) == PUBLIC
    public = {n for n in dir(gpugmres) if not n.startswith("_")}
    assert not {n for n in public if any(w.strip("_") in n for w in HOOK_WORDS)}
    assert PUBLIC <= public


@shipped
def test_the_shipped_module_has_no_testing_hooks():
    names = {n for n in dir(_core) if not n.startswith("__")}
    assert names == CORE
    assert not hasattr(_core, "_testing")
    binary = pathlib.Path(_core.__file__).read_bytes()
    assert [w for w in HOOK_WORDS if w.encode() in binary] == []


@shipped
def test_the_shipped_package_holds_only_its_files():
    root = pathlib.Path(gpugmres.__file__).parent
    files = sorted(p.name for p in root.iterdir() if p.name != "__pycache__")
    assert files[:1] == ["__init__.py"] and files[2:] == ["_core.pyi", "py.typed"]
    assert files[1].startswith("_core.") and files[1].endswith(".so")
    assert "_testing" not in (root / "_core.pyi").read_text()
