import numpy as np
import pytest

import gpugmres
import hooks


@pytest.fixture
def host_device():
    """The host device's hooks, with no fault left behind; skipped where a GPU is in use."""
    if not gpugmres.device_info().startswith("host"):
        pytest.skip("the host device's hooks need the host device in use")
    testing = hooks.require()
    yield testing
    testing.clear_fault()


@pytest.fixture
def small_system():
    rng = np.random.default_rng(7)
    n = 12
    A = np.asfortranarray(rng.uniform(-1, 1, (n, n)) + 10 * np.eye(n))
    b = rng.uniform(-1, 1, n)
    return A, b
