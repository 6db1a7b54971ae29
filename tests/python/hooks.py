"""The host device's testing hooks, for the tests: gpugmres._core._testing, which only the test
build of the module has (CMake's GG_PYTHON_TEST_HOOKS, on in scripts/test). Against a module
without them the tests that need them are skipped, or fail when GPUGMRES_REQUIRE_TEST_HOOKS=1
(scripts/test sets it, so that a test build that lost its hooks cannot pass quietly)."""

import os

import pytest

import gpugmres
from gpugmres import _core


def require():
    """The hooks; skips (or fails, see above) when the module was built without them."""
    testing = getattr(_core, "_testing", None)
    if testing is None:
        message = "gpugmres._core was built without its testing hooks (GG_PYTHON_TEST_HOOKS=OFF)"
        if os.environ.get("GPUGMRES_REQUIRE_TEST_HOOKS") == "1":
            pytest.fail(message)
        pytest.skip(message)
    return testing


def live_bytes():
    """Bytes the host device holds now; 0 where a GPU is in use (its memory is not watched)."""
    return require().live_bytes() if gpugmres.device_info().startswith("host") else 0
