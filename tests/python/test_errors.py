"""Failures inside a solve: what is raised, and that nothing is left behind."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import gpugmres
from hooks import live_bytes
from hooks import require as require_hooks
from systems import demo_system


class Stop(Exception):
    pass


@pytest.mark.parametrize("raise_at", [1, 3])
def test_callback_exception_passes_through_unchanged(small_system, raise_at):
    A, b = small_system
    error = Stop("from the callback")
    calls = []

    def callback(estimate):
        calls.append(estimate)
        if len(calls) == raise_at:
            raise error

    x0 = np.linspace(-1, 1, len(b))
    keep = x0.copy()
    with pytest.raises(Stop) as caught:
        gpugmres.gmres(A, b, x0, rtol=1e-14, callback=callback)
    assert caught.value is error
    assert len(calls) == raise_at
    np.testing.assert_array_equal(x0, keep)
    assert live_bytes() == 0
    x, info = gpugmres.gmres(A, b, x0, rtol=1e-12)
    assert info == 0
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-10)


@pytest.mark.parametrize(
    "entry,nth,code,message",
    [
        ("cudaMalloc", 2, 2, r"^host device: cudaMalloc could not allocate \d+ bytes of host memory$"),
        ("cublasSetVector", 1, 11, r"cublasSetVector failed with CUBLAS_STATUS_MAPPING_ERROR \(11\)"),
        ("cublasDgemv_v2", 4, 13, r"cublasDgemv_v2 failed with CUBLAS_STATUS_EXECUTION_FAILED \(13\)"),
        ("cublasDdot_v2", 5, 14, r"cublasDdot_v2 failed with CUBLAS_STATUS_INTERNAL_ERROR \(14\)"),
    ],
)
def test_device_failure_raises_device_error(host_device, small_system, entry, nth, code, message):
    A, b = small_system
    x0 = np.full(len(b), 0.25)
    host_device.fail_call(entry, nth, code)
    with pytest.raises(gpugmres.DeviceError, match=message) as caught:
        gpugmres.solve(A, b, x0, ortho="mgs")  # the nth call counted in modified Gram-Schmidt's order
    assert isinstance(caught.value, RuntimeError)
    # an allocation that fails is a MemoryError too
    assert isinstance(caught.value, MemoryError) == (entry == "cudaMalloc")
    np.testing.assert_array_equal(x0, 0.25)
    assert host_device.live_bytes() == 0
    assert gpugmres.gmres(A, b, x0)[1] == 0


def test_overflow_raises_floating_point_error(small_system):
    n = 3
    # x = 1e600: modified Gram-Schmidt meets it normalising the Arnoldi vector; the default dcgs2
    # finds the space exhausted and meets it in the update's x, whose residual is then invalid
    with pytest.raises(FloatingPointError, match="overflow"):
        gpugmres.gmres(np.diag(np.full(n, 1e-300)), np.full(n, 1e300), ortho="mgs")
    assert live_bytes() == 0
    with pytest.raises(FloatingPointError):
        gpugmres.gmres(np.diag(np.full(n, 1e-300)), np.full(n, 1e300))
    assert live_bytes() == 0
    A, b = small_system
    assert gpugmres.gmres(A, b)[1] == 0


def test_device_is_chosen_once_per_process():
    # A fresh process, so that the choice is not already made by the other tests.
    script = textwrap.dedent(
        """
        import numpy as np, gpugmres
        A, b = np.eye(3) * 2, np.ones(3)
        try:
            gpugmres.gmres(A, b, device="cuda")
            print("cuda in use")
            raise SystemExit(0)
        except gpugmres.DeviceError as e:
            print("DeviceError:", e)
        x, info = gpugmres.gmres(A, b, device="host")
        print("host solve:", info, np.allclose(x, 0.5, rtol=1e-14))
        gpugmres.gmres(A, b, device="auto")
        print("auto solve")
        try:
            gpugmres.gmres(A, b, device="cuda")
        except ValueError as e:
            print("ValueError:", e)
        print("info:", gpugmres.device_info())
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True).stdout
    if out.startswith("cuda in use"):
        pytest.skip("a GPU is there")
    lines = out.splitlines()
    assert lines[0].startswith("DeviceError: the CUDA device is not available")
    assert lines[1] == "host solve: 0 True"
    assert lines[2] == "auto solve"
    assert lines[3].startswith('ValueError: device="cuda": the host device is already in use')
    assert "only once per process" in lines[3]
    assert lines[4] == "info: host (host device selected)"


def test_device_info_names_the_device():
    info = gpugmres.device_info()
    kind, _, reason = info.partition(" ")
    assert kind in ("host", "cuda")
    assert reason.startswith("(") and reason.endswith(")") and len(reason) > 2
    A, b = demo_system(10, 1)
    gpugmres.gmres(A, b)
    assert gpugmres.device_info() == info


def test_memory_beyond_the_address_space_limit_raises_memory_error_before_allocating():
    require_hooks()
    # A fresh process under an address-space limit (ulimit -v) with room for the caller's arrays
    # but not for the device's copy of A.
    script = textwrap.dedent(
        """
        import resource, numpy as np, gpugmres
        from gpugmres import _core
        gpugmres.gmres(np.eye(2) * 2, np.ones(2), device="host")  # the device chosen, libraries loaded
        n = 3000
        A = np.asfortranarray(np.eye(n) * 4.0)
        b, x0 = np.ones(n), np.full(n, 0.5)
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 40 * 2**20, hard))
        try:
            gpugmres.gmres(A, b, x0)
            print("solved")
        except MemoryError as e:
            print(type(e).__name__, isinstance(e, gpugmres.DeviceError), _core._testing.live_bytes())
            print(e)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(np.all(x0 == 0.5), gpugmres.gmres(A, b, x0)[1])
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "DeviceMemoryError True 0"
    assert lines[1].startswith("host device: GMRES needs ") and " of host memory (A 72000000 bytes" in lines[1]
    assert "the host has " in lines[1] and "free" in lines[1]
    assert lines[2] == "True 0"
