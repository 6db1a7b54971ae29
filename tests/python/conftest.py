import numpy as np
import pytest

import gpugmres
from gpugmres import _core


@pytest.fixture
def host_device():
    """The host device's hooks, with no fault left behind; skipped where a GPU is in use."""
    if not gpugmres.device_info().startswith("host"):
        pytest.skip("the host device's hooks need the host device in use")
    yield _core
    _core._host_clear_fault()


@pytest.fixture
def small_system():
    rng = np.random.default_rng(7)
    n = 12
    A = np.asfortranarray(rng.uniform(-1, 1, (n, n)) + 10 * np.eye(n))
    b = rng.uniform(-1, 1, n)
    return A, b
