"""Compiled core of gpugmres: restarted GMRES on a CUDA device or the host device."""

from typing import Any, Callable, Optional

import numpy as np
from numpy.typing import NDArray

class DeviceError(RuntimeError):
    """A device call failed: the message names the entry point and its status."""

class DeviceMemoryError(DeviceError, MemoryError):
    """Memory the device cannot give, naming the bytes."""

class SolveOptions:
    """The options of one solve, SciPy's keywords resolved by the Python half."""

    restart: int
    rtol: float
    atol: float
    max_cycles: int
    max_steps: int
    start_mb: bool
    settings: dict[str, str]
    device: str
    precond: str
    amg: dict[str, str]
    def __init__(self) -> None: ...

def solve(
    A: NDArray[np.float64],
    b: NDArray[np.float64],
    x: NDArray[np.float64],
    options: SolveOptions,
    step_callback: Optional[Callable[[float], Any]],
    cycle_callback: Optional[Callable[[NDArray[np.float64]], Any]],
    psolve: Optional[Callable[[NDArray[np.float64]], NDArray[np.float64]]],
) -> dict[str, Any]:
    """Solves A x = b into x (float64; A in C or Fortran order, read in place; b and x contiguous) with the
    callbacks and M^-1 given (each None or callable); returns the report as a dict."""

def solve_csr(
    rows: int,
    cols: int,
    indptr: NDArray[np.int32] | NDArray[np.int64],
    indices: NDArray[np.int32] | NDArray[np.int64],
    data: NDArray[np.float64],
    b: NDArray[np.float64],
    x: NDArray[np.float64],
    options: SolveOptions,
    step_callback: Optional[Callable[[float], Any]],
    cycle_callback: Optional[Callable[[NDArray[np.float64]], Any]],
    psolve: Optional[Callable[[NDArray[np.float64]], NDArray[np.float64]]],
) -> dict[str, Any]:
    """Solves A x = b into x for A in CSR form (indptr and indices int32 or int64, data float64, all
    contiguous and read in place); returns the report as a dict."""

def solve_callback(
    n: int,
    matvec: Callable[[NDArray[np.float64]], NDArray[np.float64]],
    b: NDArray[np.float64],
    x: NDArray[np.float64],
    options: SolveOptions,
    step_callback: Optional[Callable[[float], Any]],
    cycle_callback: Optional[Callable[[NDArray[np.float64]], Any]],
    psolve: Optional[Callable[[NDArray[np.float64]], NDArray[np.float64]]],
) -> dict[str, Any]:
    """Solves A x = b into x for A given by matvec(x) -> A x (n float64 values, called with a fresh
    array); returns the report as a dict."""

def solve_complex(
    A: NDArray[np.complex128],
    b: NDArray[np.complex128],
    x: NDArray[np.complex128],
    options: SolveOptions,
    step_callback: Optional[Callable[[float], Any]],
    cycle_callback: Optional[Callable[[NDArray[np.complex128]], Any]],
    psolve: Optional[Callable[[NDArray[np.complex128]], NDArray[np.complex128]]],
) -> dict[str, Any]:
    """solve for complex128 A, b and x."""

def solve_csr_complex(
    rows: int,
    cols: int,
    indptr: NDArray[np.int32] | NDArray[np.int64],
    indices: NDArray[np.int32] | NDArray[np.int64],
    data: NDArray[np.complex128],
    b: NDArray[np.complex128],
    x: NDArray[np.complex128],
    options: SolveOptions,
    step_callback: Optional[Callable[[float], Any]],
    cycle_callback: Optional[Callable[[NDArray[np.complex128]], Any]],
    psolve: Optional[Callable[[NDArray[np.complex128]], NDArray[np.complex128]]],
) -> dict[str, Any]:
    """solve_csr for complex128 data, b and x."""

def solve_callback_complex(
    n: int,
    matvec: Callable[[NDArray[np.complex128]], NDArray[np.complex128]],
    b: NDArray[np.complex128],
    x: NDArray[np.complex128],
    options: SolveOptions,
    step_callback: Optional[Callable[[float], Any]],
    cycle_callback: Optional[Callable[[NDArray[np.complex128]], Any]],
    psolve: Optional[Callable[[NDArray[np.complex128]], NDArray[np.complex128]]],
) -> dict[str, Any]:
    """solve_callback for complex128 b and x (matvec and psolve called with complex128 arrays)."""

def preconditioners() -> list[tuple[str, str, bool, bool]]:
    """The preconditioners built from A's entries, by name: (name, help, dense A, sparse A) each."""

def amg_options() -> list[tuple[str, str, str, str, str]]:
    """The options of precond="amg" (amg={...}), by key: (key, type of the value ("int", "float" or
    "str"), default as text, gmres-solve's option, help) each."""

def device_info() -> str:
    """The device in use and why, choosing automatically when nothing was chosen yet."""
