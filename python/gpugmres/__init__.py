"""Restarted GMRES on a GPU through cuBLAS and cuSPARSE, or on an emulated device on the CPU.

``gmres(A, b)`` is a drop-in for ``scipy.sparse.linalg.gmres``: the same signature, defaults,
stopping rule and ``(x, info)``; ``solve(A, b)`` takes the same arguments and returns
``(x, report)`` with what the solve did. ``device_info()`` names the device in use.

A may be a dense array (float64 or complex128 in C or Fortran order is read in place, never
copied), a SciPy sparse matrix or array of any format (converted once to CSR and applied with the
sparse library's product; a float64 or complex128 CSR matrix with int32 or int64 indices is read
in place), or a matrix-free operator: any object with ``shape`` and ``matvec``, such as SciPy's
``LinearOperator``, whose ``matvec`` is called on the host once per product with a fresh copy of
the vector. SciPy is not needed for dense input and is never imported here. The values are real
(float64, float32, integers or bools) or complex (complex128, complex64): a solve computes in
float64, or in complex128 when A, b or M is complex, and x comes back in SciPy's type (complex
when A or b is, float32 or complex64 when both are single precision). A preconditioner is SciPy's
M (called back on the host), or
``precond="jacobi"``, ``"ilu0"`` or ``"amg"`` (algebraic multigrid, its options in ``amg={...}``),
built from A's entries and applied on the device; either is applied on the right, so the residual
tested is always the true one.

The device ("cuda" when a CUDA runtime, cuBLAS and a GPU are found, "host" otherwise: the same
device calls emulated on the CPU over OpenBLAS) is chosen once per process, by the first solve
or ``device_info()`` call.

Thread safety: the GIL is released while a solve runs. The device layer holds one process-wide
lock for the whole of each solve, so solves started from several threads at once are safe and
run one after the other.

Errors: inputs of the wrong shape or size, values that are NaN or infinite, a broken sparse
structure (a column out of range, decreasing row pointers), an operator's or preconditioner's
answer of the wrong shape or with a non-finite value, and bad settings raise ``ValueError``;
inputs that do not hold numbers (strings, arbitrary objects) and a complex answer of a real
operator raise ``TypeError``; an invalid operation, division by zero or overflow inside the solve raises
``FloatingPointError``; memory the device cannot give raises ``gpugmres.DeviceMemoryError`` (a
``MemoryError`` and a ``DeviceError``) naming the bytes, before anything is allocated when the
solve's need is known to exceed what is free; another failed device call raises
``gpugmres.DeviceError`` (a ``RuntimeError``) naming the entry point and its status. An exception
raised by the callback, an operator's ``matvec`` or ``M.matvec`` ends the solve and passes
through unchanged. After any error x0 is unchanged and no device memory is left behind.
"""

from __future__ import annotations

import functools
import operator
import sys
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional, Tuple

import numpy as np

from . import _core
from ._core import DeviceError, DeviceMemoryError

__all__ = ["gmres", "solve", "device_info", "DeviceError", "DeviceMemoryError", "SolveReport"]
__version__ = "0.1.0"

DeviceError.__module__ = __name__
DeviceError.__doc__ = (
    "A device call failed: the message names the entry point and its status "
    '(for example "cublasDgemv_v2 failed with CUBLAS_STATUS_EXECUTION_FAILED (13)").'
)
DeviceMemoryError.__module__ = __name__
DeviceMemoryError.__doc__ = (
    "Memory the device cannot give, naming the bytes: a DeviceError and a MemoryError. On the host "
    'device it is host memory (for example "host device: GMRES needs 33587200 bytes (32.0 MiB) of '
    'host memory ...", raised before anything is allocated).'
)

_INT_LIMIT = 2**31


@dataclass(frozen=True)
class SolveReport:
    """What one solve did.

    steps: Arnoldi steps taken over all cycles. cycles: restart cycles begun. converged: the
    true residual of the returned x met the tolerance, ||b - A x|| <= max(atol, rtol ||b||).
    info: what :func:`gmres` returns with x (0 when converged, else maxiter). stop: why the
    solve ended, "converged", "max cycles", "max steps" (maxiter counted steps), "singular
    triangle" (A, or A M, is singular on the Krylov space: x is the best iterate of the steps
    that were well defined) or
    "uncertified" (the true residual met the tolerance only within its own rounding); reason:
    the same for people ("" when converged). products: products with A. refused: convergence
    claims of the residual estimate that the true residual refused. estimates: the relative
    residual estimate after every step (what a "pr_norm" callback receives when there is no
    preconditioner).
    initial_residual: ||b - A x0|| / ||b||. cycle_residuals: the true relative residual after
    each cycle. true_residual: ||b - A x|| / ||b|| for the returned x. residual_bound: a bound
    on the rounding error of true_residual (nan for a matrix-free operator); a claim stands only
    when true_residual plus residual_bound meets the tolerance, and stop "uncertified" says it
    did not. restart: the restart
    length used. ortho: "dcgs2", "mgs" or "cgs2". operator: how A was applied, "dense" (a dense matrix),
    "csr" (a sparse matrix in CSR form) or "callback" (a matrix-free operator's matvec).
    preconditioner: "none", "jacobi", "ilu0", "amg" (precond) or "callback" (M.matvec);
    preconditioner_applies: its applications (one per step, one per update, and x0 = M b; one
    more per step with a "pr_norm" or "legacy" callback).
    launches, round_trips, uploads, downloads, bytes_up, bytes_down: the device calls of the
    solve (routine launches, results read back to the host, transfers and the bytes they moved).
    scalar: what the solve computed in, "float64" or "complex128" (x is then returned in
    SciPy's type).
    """

    steps: int
    cycles: int
    converged: bool
    info: int
    stop: str
    reason: str
    products: int
    refused: int
    estimates: Tuple[float, ...]
    initial_residual: float
    cycle_residuals: Tuple[float, ...]
    true_residual: float
    residual_bound: float
    restart: int
    ortho: str
    operator: str
    preconditioner: str
    preconditioner_applies: int
    launches: int
    round_trips: int
    uploads: int
    downloads: int
    bytes_up: int
    bytes_down: int
    scalar: str

    def __repr__(self) -> str:
        return (
            f"SolveReport(converged={self.converged}, info={self.info}, stop={self.stop!r}, "
            f"steps={self.steps}, cycles={self.cycles}, restart={self.restart}, ortho={self.ortho!r}, "
            f"operator={self.operator!r}, preconditioner={self.preconditioner!r}, "
            f"true_residual={self.true_residual:.3e}, "
            f"initial_residual={self.initial_residual:.3e}, products={self.products}, "
            f"preconditioner_applies={self.preconditioner_applies}, "
            f"refused={self.refused}, estimates=<{len(self.estimates)} values>, "
            f"cycle_residuals=<{len(self.cycle_residuals)} values>, launches={self.launches}, "
            f"round_trips={self.round_trips}, uploads={self.uploads}, downloads={self.downloads}, "
            f"bytes_up={self.bytes_up}, bytes_down={self.bytes_down}, scalar={self.scalar!r})"
        )


_REAL = np.dtype(np.float64)
_COMPLEX = np.dtype(np.complex128)
_SINGLE = (np.dtype(np.float32), np.dtype(np.complex64))


def _numeric(value: Any, name: str) -> np.ndarray:
    """value as an ndarray of real or complex numbers (no copy when it already is one)."""
    arr = np.asarray(value)
    kind = arr.dtype.kind
    if kind in "biufc":
        return arr
    if kind == "O":
        try:
            return arr.astype(np.float64)
        except (TypeError, ValueError):
            pass
        try:
            return arr.astype(np.complex128)
        except (TypeError, ValueError) as e:
            raise TypeError(f"{name} must hold real or complex numbers: {e}") from None
    raise TypeError(f"{name} must hold real or complex numbers, not {arr.dtype} values")


def _is_complex(dtype: Any) -> bool:
    return dtype is not None and np.dtype(dtype).kind == "c"


def _readable_in_place(arr: np.ndarray, dtype: np.dtype) -> bool:
    """Whether the solver can read arr as it is: aligned native values of dtype (float64 or
    complex128) whose rows or columns are each contiguous (C or Fortran order, or a view with a
    larger leading dimension)."""
    if arr.dtype != dtype or not arr.flags.aligned:
        return False
    n = arr.shape[0]
    if n <= 1:
        return True
    size = dtype.itemsize
    s0, s1 = arr.strides
    return (s0 == size and s1 >= size * n and s1 % size == 0) or (s1 == size and s0 >= size * n and s0 % size == 0)


def _square(shape: Tuple[int, ...]) -> int:
    """The order of a matrix of this shape; ValueError unless it is square and non-empty."""
    if len(shape) != 2:
        raise ValueError(f"A must be a 2-D array, not {len(shape)}-D with shape {shape}")
    if shape[0] != shape[1]:
        raise ValueError(f"A must be square, not {shape[0]} x {shape[1]}")
    if shape[0] == 0:
        raise ValueError("A is empty (0 x 0)")
    return shape[0]


def _matrix(arr: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """A dense A as the solve of scalar dtype reads it: in place when it can be, else one
    conversion, keeping the layout the values already have (C stays C, Fortran stays Fortran; a
    strided view becomes contiguous). A real A in a complex solve is converted to complex128."""
    _square(arr.shape)
    if _readable_in_place(arr, dtype):
        return arr
    out = np.array(arr, dtype=dtype, order="K")
    return out if _readable_in_place(out, dtype) else np.asfortranarray(out)


def _is_sparse(A: Any) -> bool:
    """Whether A is a SciPy sparse matrix or array. A program that made one has imported
    scipy.sparse, so it is asked only when already loaded: SciPy stays optional."""
    sparse = sys.modules.get("scipy.sparse")
    return sparse is not None and not isinstance(A, np.ndarray) and sparse.issparse(A)


def _is_operator(A: Any) -> bool:
    """Whether A is a matrix-free operator: an object with ``shape`` and ``matvec``."""
    return not isinstance(A, np.ndarray) and hasattr(A, "shape") and callable(getattr(A, "matvec", None))


_INDEX_TYPES = (np.dtype(np.int32), np.dtype(np.int64))


def _in_place(arr: np.ndarray, dtypes: Tuple[np.dtype, ...]) -> bool:
    return arr.dtype in dtypes and arr.flags.c_contiguous and arr.flags.aligned


def _numeric_dtype(dtype: Any, name: str) -> np.dtype:
    """dtype, or TypeError unless it holds numbers (bool, integers, floating point, complex)."""
    dtype = np.dtype(dtype)
    if dtype.kind not in "biufc":
        raise TypeError(f"{name} must hold real or complex numbers, not {dtype} values")
    return dtype


# The compiled solves by the scalar they compute in, and by A's kind.
_SOLVES = {
    _REAL: {"dense": "solve", "csr": "solve_csr", "callback": "solve_callback"},
    _COMPLEX: {"dense": "solve_complex", "csr": "solve_csr_complex", "callback": "solve_callback_complex"},
}


def _core_solve(dtype: np.dtype, kind: str) -> Callable[..., dict]:
    return getattr(_core, _SOLVES[dtype][kind])


def _csr(A: Any, dtype: np.dtype) -> Callable[..., dict]:
    """A SciPy sparse A as CSR of dtype (float64 or complex128): the compiled solve bound to its
    arrays.

    A CSR matrix of that dtype whose indptr and indices are contiguous int32 or int64 is passed
    on without a copy; any other format or type is converted once (a real A in a complex solve:
    its values only). Duplicate and unsorted column indices are kept (the product sums repeats);
    the structure and values are checked by the compiled side before any device work.
    """
    n = A.shape[0]
    C = A.tocsr()
    indptr, indices, data = C.indptr, C.indices, C.data
    if not _in_place(indptr, _INDEX_TYPES):
        indptr = np.ascontiguousarray(indptr, dtype=np.int64)
    if not _in_place(indices, _INDEX_TYPES):
        indices = np.ascontiguousarray(indices, dtype=np.int64)
    if not _in_place(data, (dtype,)):
        data = np.ascontiguousarray(data, dtype=dtype)
    # The entries in use are the first indptr[n]; spare room after them is left out (a view).
    if len(indptr) == n + 1 and 0 <= indptr[n] < len(data) and len(indices) == len(data):
        indices, data = indices[: indptr[n]], data[: indptr[n]]
    return functools.partial(_core_solve(dtype, "csr"), n, n, indptr, indices, data)


def _product(
    matvec: Callable[[np.ndarray], Any], n: int, dtype: np.dtype, name: str, owner: str
) -> Callable[[np.ndarray], np.ndarray]:
    """matvec with its answer checked and converted for the compiled side: n values of dtype
    (float64 or complex128). A complex answer in a real solve is a TypeError: nothing of it is
    dropped."""

    def product(x: np.ndarray) -> np.ndarray:
        y = _numeric(matvec(x), name)
        if y.shape not in ((n,), (n, 1)):
            raise ValueError(f"{name} must return shape ({n},) or ({n}, 1), not {y.shape}")
        if y.dtype.kind == "c" and dtype.kind != "c":
            raise TypeError(
                f"{name} returned complex values ({y.dtype}) in a real solve: give {owner} a complex dtype, "
                f"or a complex b"
            )
        return np.ascontiguousarray(y.reshape(n), dtype=dtype)

    return product


@dataclass
class _Operand:
    """A as the solve takes it: its order, kind ("dense", "csr" or "callback"), dtype (None when
    a matrix-free A does not say), and how to bind the compiled solve of a scalar to it."""

    n: int
    kind: str
    dtype: Optional[np.dtype]
    bind: Callable[[np.dtype], Callable[..., dict]]


def _operand(A: Any) -> _Operand:
    if _is_sparse(A):
        n = _square(tuple(A.shape))
        dtype = _numeric_dtype(A.dtype, "A")
        return _Operand(n, "csr", dtype, lambda dt: _csr(A, dt))
    if _is_operator(A):
        try:
            shape = tuple(operator.index(d) for d in A.shape)
        except TypeError:
            raise TypeError(f"A.shape must be a pair of integers, not {A.shape!r}") from None
        n = _square(shape)
        dtype = getattr(A, "dtype", None)
        dtype = None if dtype is None else _numeric_dtype(dtype, "A")
        return _Operand(
            n,
            "callback",
            dtype,
            lambda dt: functools.partial(_core_solve(dt, "callback"), n, _product(A.matvec, n, dt, "A.matvec(x)", "A")),
        )
    arr = _numeric(A, "A")
    n = _square(arr.shape)
    return _Operand(n, "dense", arr.dtype, lambda dt: functools.partial(_core_solve(dt, "dense"), _matrix(arr, dt)))


def _preconditioner_dtype(M: Any, n: int) -> Optional[np.dtype]:
    """SciPy's M checked for its shape: its dtype (None when it does not say)."""
    try:
        shape = tuple(operator.index(d) for d in M.shape)
    except (AttributeError, TypeError):
        raise TypeError(f"M must be a LinearOperator, a matrix or an object with shape and matvec, not "
                        f"{type(M).__name__}") from None
    if shape != (n, n):
        raise ValueError(f"M must have the shape of A, ({n}, {n}), not {shape}")
    dtype = getattr(M, "dtype", None)
    return None if dtype is None else _numeric_dtype(dtype, "M")


def _preconditioner(M: Any, n: int, dtype: np.dtype) -> Callable[[np.ndarray], np.ndarray]:
    """SciPy's M (an approximation of A^-1): an object with matvec, such as a LinearOperator, or
    a dense or sparse matrix; its product checked like A's."""
    if callable(getattr(M, "matvec", None)):
        return _product(M.matvec, n, dtype, "M.matvec(v)", "M")
    if _is_sparse(M):
        return _product(lambda v: M @ v, n, dtype, "M @ v", "M")
    Md = _numeric(M, "M")
    return _product(lambda v: Md @ v, n, dtype, "M @ v", "M")


def _vector(v: Any, name: str, n: int, dtype: np.dtype, copy: bool) -> np.ndarray:
    """v as n contiguous values of dtype. A complex v in a real solve loses its imaginary part
    with NumPy's ComplexWarning, as SciPy does (only x0 can be: a complex b makes the solve
    complex)."""
    arr = _numeric(v, name)
    if arr.ndim == 2 and arr.shape[1] == 1:
        arr = arr[:, 0]
    if arr.ndim != 1:
        raise ValueError(f"{name} must be a vector of {n} values, not an array of shape {arr.shape}")
    if arr.shape[0] != n:
        raise ValueError(f"{name} must hold {n} values (the order of A), not {arr.shape[0]}")
    if copy:
        return np.array(arr, dtype=dtype, order="C", copy=True)
    return np.ascontiguousarray(arr, dtype=dtype)


def _result_dtype(a_dtype: Optional[np.dtype], b_dtype: np.dtype) -> np.dtype:
    """SciPy's type of x: complex when A or b is, single precision (float32, complex64) when
    both are, double otherwise (integers and bools count as double; a matrix-free A that gives
    no dtype as float64)."""
    single = a_dtype in _SINGLE and b_dtype in _SINGLE
    if _is_complex(a_dtype) or _is_complex(b_dtype):
        return np.dtype(np.complex64 if single else np.complex128)
    return np.dtype(np.float32 if single else np.float64)


def _as_result(x: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """x (float64 or complex128) as SciPy's type of x: a real dtype takes the real part."""
    return (x.real if dtype.kind != "c" else x).astype(dtype)


def _int(value: Any, name: str) -> int:
    try:
        i = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not -_INT_LIMIT <= i < _INT_LIMIT:
        raise ValueError(f"{name}: {i} is out of range")
    return i


_CALLBACK_TYPES = ("x", "pr_norm", "legacy")


def _number(value: Any, name: str) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None


def _names(names: Any) -> str:
    """'a, b or c'"""
    names = list(names)
    return ", ".join(names[:-1]) + " or " + names[-1] if len(names) > 1 else "".join(names)


def _amg_options(amg: Any) -> dict:
    """amg={...} as the compiled side takes it: each value as text, after the type its key takes
    (int, float or str); the compiled side checks the values' rules and names the key."""
    if not isinstance(amg, Mapping):
        raise TypeError(f"amg must be a dict of AMG options, not {type(amg).__name__}")
    kinds = {key: kind for key, kind, _, _, _ in _core.amg_options()}
    text = {}
    for key, value in amg.items():
        kind = kinds.get(key) if isinstance(key, str) else None
        if kind is None:
            raise ValueError(f"amg: unknown option {key!r} (expected {_names(kinds)})")
        name = f"amg[{key!r}]"
        if kind == "int":
            try:
                text[key] = str(operator.index(value))
            except TypeError:
                raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
        elif kind == "float":
            text[key] = repr(_number(value, name))
        elif isinstance(value, str):
            text[key] = value
        else:
            raise TypeError(f"{name} must be a string, not {type(value).__name__}")
    return text


def solve(
    A: Any,
    b: Any,
    x0: Any = None,
    *,
    rtol: float = 1e-5,
    atol: float = 0.0,
    restart: Optional[int] = None,
    maxiter: Optional[int] = None,
    M: Any = None,
    callback: Optional[Callable[[Any], Any]] = None,
    callback_type: Optional[str] = None,
    precond: Optional[str] = None,
    amg: Optional[Mapping[str, Any]] = None,
    ortho: str = "dcgs2",
    device: str = "auto",
) -> Tuple[np.ndarray, SolveReport]:
    """Solve A x = b with restarted GMRES; return ``(x, report)``.

    Takes the same arguments as :func:`gmres` (see there), A dense, sparse or matrix-free, and
    returns the solution with a :class:`SolveReport` of what the solve did (``info`` is what
    :func:`gmres` returns, ``stop`` and ``reason`` say why the solve ended, ``operator`` which
    kind of A it applied), the device call budget included. Raises the same errors as
    :func:`gmres`.
    """
    if callback_type is not None and callback_type not in _CALLBACK_TYPES:
        raise ValueError(f"Unknown callback_type: {callback_type!r} (expected 'x', 'pr_norm' or 'legacy')")
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable")
    # SciPy's default is "legacy", and without a callback maxiter counts cycles whatever the type.
    kind = None if callback is None else (callback_type or "legacy")

    a = _operand(A)
    n = a.n
    b_array = _numeric(b, "b")
    m_dtype = None if M is None else _preconditioner_dtype(M, n)
    # SciPy's type of x, from A's and b's; the solve computes in complex128 when it is complex or
    # M is (a real system with a complex M: x is the real part of the complex solution, whose
    # residual is at most the complex one's), in float64 otherwise.
    out_dtype = _result_dtype(a.dtype, b_array.dtype)
    dtype = _COMPLEX if _is_complex(out_dtype) or _is_complex(m_dtype) else _REAL
    bf = _vector(b_array, "b", n, dtype, copy=False)

    options = _core.SolveOptions()
    if isinstance(x0, str):
        if x0 != "Mb":
            raise ValueError(f"x0 must be an array or 'Mb' (start from M b), not {x0!r}")
        options.start_mb = True
        x = np.zeros(n, dtype=dtype)
    else:
        x = np.zeros(n, dtype=dtype) if x0 is None else _vector(x0, "x0", n, dtype, copy=True)

    # restart None means 20; above n it is n.
    options.restart = min(20 if restart is None else _int(restart, "restart"), n)
    iterations = 10 * n if maxiter is None else _int(maxiter, "maxiter")
    iterations = min(iterations, _INT_LIMIT - 1)
    options.max_cycles = iterations
    options.max_steps = iterations if kind == "legacy" else 0
    options.rtol = _number(rtol, "rtol")
    if atol is None or isinstance(atol, str):
        # SciPy's answer to its old atol=None and atol="legacy"
        raise ValueError(f"atol must be a real, non-negative number, not {atol!r}")
    options.atol = _number(atol, "atol")
    if not isinstance(ortho, str):
        raise TypeError(f"ortho must be a string, not {type(ortho).__name__}")
    if not isinstance(device, str):
        raise TypeError(f"device must be a string, not {type(device).__name__}")
    options.settings = {"ortho": ortho}
    options.device = device
    if precond is not None:
        if not isinstance(precond, str):
            raise TypeError(f"precond must be None or a string, not {type(precond).__name__}")
        names = ["auto"] + [name for name, _, _, _ in _core.preconditioners()]
        if precond not in names:
            listed = ", ".join(repr(name) for name in names[:-1]) + " or " + repr(names[-1])
            raise ValueError(f"precond: unknown {precond!r} (expected None, {listed})")
        if M is not None and precond != "none":
            raise ValueError("precond and M: give one preconditioner, not both")
        options.precond = precond
    if amg is not None:
        if precond != "amg":
            raise ValueError(f'amg: AMG options need precond="amg", not precond={precond!r}')
        options.amg = _amg_options(amg)
    step_callback = cycle_callback = None
    if kind == "x":
        cycle_callback = callback if out_dtype == dtype else (lambda xk: callback(_as_result(xk, out_dtype)))
    elif kind is not None:
        step_callback = callback
    psolve = None if M is None else _preconditioner(M, n, dtype)

    figures = a.bind(dtype)(bf, x, options, step_callback, cycle_callback, psolve)
    figures["estimates"] = tuple(figures["estimates"])
    figures["cycle_residuals"] = tuple(figures["cycle_residuals"])
    figures["info"] = 0 if figures["converged"] else iterations
    figures["scalar"] = dtype.name
    if out_dtype != dtype:
        x = _as_result(x, out_dtype)
    return x, SolveReport(**figures)


def gmres(
    A: Any,
    b: Any,
    x0: Any = None,
    *,
    rtol: float = 1e-5,
    atol: float = 0.0,
    restart: Optional[int] = None,
    maxiter: Optional[int] = None,
    M: Any = None,
    callback: Optional[Callable[[Any], Any]] = None,
    callback_type: Optional[str] = None,
    precond: Optional[str] = None,
    amg: Optional[Mapping[str, Any]] = None,
    ortho: str = "dcgs2",
    device: str = "auto",
) -> Tuple[np.ndarray, int]:
    """Solve A x = b with restarted GMRES on the device; return ``(x, info)``.

    The signature, defaults and meanings of ``scipy.sparse.linalg.gmres`` (SciPy 1.17), with
    the extras ``precond``, ``amg``, ``ortho`` and ``device`` keyword-only.

    Parameters
    ----------
    A : array_like, sparse matrix or LinearOperator, shape (n, n)
        A square matrix of real or complex numbers, one of:

        - dense: a float64 (complex128) array in C or Fortran order (or a view whose rows or
          columns are contiguous) is read in place, with no conversion copy; any other
          array-like is converted once to float64 (complex128), keeping its order.
        - sparse: a SciPy sparse matrix or array of any format, converted once to CSR float64
          or complex128 (``A.tocsr()``); a CSR matrix of that type with contiguous int32 or
          int64 ``indptr`` and ``indices`` is read in place. Duplicate and unsorted column
          indices are fine (repeats are summed). Integer and bool values become float64.
        - matrix-free: any object with ``shape`` and ``matvec`` (SciPy's ``LinearOperator``).
          ``A.matvec(x)`` is called once per product with a fresh float64 (complex128) array of
          n values and must return n values, shape (n,) or (n, 1). Its ``dtype`` says whether
          A is complex (no ``dtype``: real); a real A's answer with complex values raises
          ``TypeError``.

        The solve is complex (complex128) when A, b or M is complex: a real A is then
        converted once to complex128 (a dense A's copy takes twice its memory; a sparse A's
        values only), and a real M or A.matvec is called with complex vectors.
    b : array_like, shape (n,) or (n, 1)
        The right-hand side.
    x0 : array_like, shape (n,), or 'Mb', optional
        The starting guess (zeros by default); ``'Mb'`` starts from ``M @ b`` (``b`` itself
        without ``M``). It is never modified.
    rtol, atol : float
        Converged when ``norm(b - A @ x) <= max(rtol * norm(b), atol)`` for the returned x (the
        true residual, computed on the device). Defaults 1e-5 and 0. Both >= 0; ``rtol=0`` needs
        ``atol > 0``. ``atol=np.inf`` is met by any x: x0 comes back at once with info 0. NaN
        raises ``ValueError``.
    restart : int, optional
        Basis vectors per cycle (the Krylov space's dimension before a restart); None means 20,
        and a value above n is taken as n.
    maxiter : int, optional
        The most restart cycles (iterations); None means 10 n. With ``callback_type='legacy'``
        (the default when a callback is given) it counts Arnoldi steps (inner iterations)
        instead, as in SciPy.
    M : LinearOperator, array or sparse matrix, optional
        An approximation of A^-1 (SciPy's M: ``M.matvec(v)`` approximates ``A^-1 v``, e.g. a
        ``LinearOperator`` over ``scipy.sparse.linalg.spilu(A).solve``), called on the host with
        a fresh float64 (complex128) copy of v and its answer checked like ``A.matvec``'s. A
        complex M with real A and b makes the solve complex and x its solution's real part
        (whose residual is at most the complex one's; SciPy drops M's imaginary part instead). SciPy applies M on
        the left and minimises the preconditioned residual; here M is applied on the right
        (GMRES on A M, x = M u), so the residual minimised, estimated and tested is the true
        one, ``b - A x``, throughout (the ``'pr_norm'`` callback still receives SciPy's value).
    callback : callable, optional
        Called as ``callback(arg)``, where arg depends on ``callback_type``. An exception it
        raises ends the solve and passes through unchanged.
    precond : {None, "none", "auto", "jacobi", "ilu0", "amg"}, optional
        A preconditioner built from A's entries and applied on the device, on the right like M
        (``"none"`` is None; ``"auto"`` chooses by gmres-solve's ``--precond auto`` rule among
        those that can be built from A and may change to the next at a restart where the true
        residual stalls, AMG left out for a complex A):
        ``"jacobi"`` the inverse of A's diagonal (dense or sparse A), ``"ilu0"`` the incomplete
        LU factorization without fill, ``"amg"`` algebraic multigrid (a smoothed-aggregation
        hierarchy set up on the host, one V-cycle per application; sparse A only, as ilu0: a
        dense A raises ValueError; real A only: a complex solve raises ValueError naming it). A
        zero or missing diagonal entry, or a zero or tiny ILU(0) pivot, raises ValueError
        naming the row before any device work. None (the default, as in SciPy) applies none;
        any other than "none" cannot be combined with M.
    amg : dict, optional
        The options of ``precond="amg"``, by key; those not given keep their defaults. The keys
        are gmres-solve's ``--amg-*`` options under Python's names:

        - ``levels`` (int, default 10; ``--amg-levels``): the most levels of the hierarchy, >= 1
          (1: A itself is solved by dense LU).
        - ``coarsest`` (int, default 400; ``--amg-coarsest``): a level of at most this many rows
          is not coarsened further and is solved by dense LU on the host, >= 1.
        - ``strength`` (float, default 0.08; ``--amg-strength``): the strength threshold on the
          finest level, halved on each coarser one, in [0, 1).
        - ``smoother`` (str, default "ilu0"; ``--amg-smoother``): "ilu0" (each level's ILU(0)),
          "l1-jacobi" or "jacobi" (damped by Gershgorin's bound).
        - ``sweeps`` (int, default 1; ``--amg-sweeps``): smoothing sweeps before and after each
          coarse correction, >= 1.
        - ``ilu_sweeps`` (int, default 0; ``--amg-ilu-sweeps``): with the "ilu0" smoother, 0
          solves its triangles exactly, k > 0 by k Jacobi sweeps each.

        An unknown key or a bad value raises ValueError naming it (a value of the wrong type
        TypeError); giving ``amg`` with a precond other than "amg" raises ValueError.
    callback_type : {'x', 'pr_norm', 'legacy'}, optional
        - ``'x'``: the current iterate (a fresh array of x's type), after every restart cycle.
        - ``'pr_norm'``: the relative residual ``norm(b - A @ x_j) / norm(b)`` of every Arnoldi
          step's iterate x_j (a float: the estimate ``|g_{j+1}| / norm(b)``). With M (or
          precond) it is SciPy's preconditioned residual ``norm(M @ (b - A @ x_j)) / norm(b)``,
          computed with one more application of M per step.
        - ``'legacy'`` (the default when a callback is given): as ``'pr_norm'``, and
          ``maxiter`` counts Arnoldi steps instead of cycles.
    ortho : {"dcgs2", "mgs", "cgs2"}
        Classical Gram-Schmidt twice with the second pass delayed into the next step (the
        default: one device round trip per step), modified Gram-Schmidt, or classical
        Gram-Schmidt applied twice (three round trips per step).
    device : {"auto", "host", "cuda"}
        The device. It is chosen once per process: asking for a different one than the device
        already in use raises ValueError; "auto" takes whichever is in use. "cuda" raises
        DeviceError when no usable GPU is there.

    Returns
    -------
    x : ndarray, shape (n,)
        The solution, in SciPy's type: complex when A or b is complex, single precision
        (float32, complex64) when A and b both are, double otherwise; always computed in double
        (float64 or complex128). x0's type does not count: a complex x0 in a real solve loses
        its imaginary part, with NumPy's ComplexWarning, as in SciPy.
        When A (or A M) is singular on the Krylov space (a zero on the diagonal of the small
        triangle, to working precision), the least-squares best of the steps that were well
        defined, with info > 0 (``solve()``'s report says so).
    info : int
        0 when converged; otherwise ``maxiter`` (10 n when it was None), as SciPy returns it.

    Raises
    ------
    ValueError
        Sizes that disagree, arrays that are not 2-D (A) or 1-D (b, x0), empty arrays, NaN or
        infinite values (in a complex value: either part), a sparse A with a column out of
        range or decreasing row pointers, an ``A.matvec`` or ``M.matvec`` answer of the wrong
        shape or with a NaN or infinite value (naming the row), bad settings (restart < 1,
        negative tolerances or both 0, maxiter < 1, an unknown callback_type, precond, ortho or
        device, x0 a string other than 'Mb', precond with M, "ilu0" or "amg" for a dense A,
        "amg" for a complex solve, precond for a matrix-free A, an unknown key or a bad value
        in amg, amg without precond="amg"), a preconditioner that cannot be built from A
        (naming the row), or a device other than the one in use.
    TypeError
        Inputs that do not hold numbers (strings or objects, in A, M or in what ``A.matvec``
        returns), complex values returned by a real ``A.matvec`` or ``M.matvec``, or settings of
        the wrong type.
    FloatingPointError
        An invalid operation, division by zero or overflow inside the solve.
    DeviceMemoryError
        The device cannot hold the solve (a ``MemoryError`` naming the bytes, raised before
        anything is allocated when the need is known to exceed what is free).
    DeviceError
        A device call failed (a RuntimeError naming the entry point and status).

    Notes
    -----
    The GIL is released during the solve; the callback, ``A.matvec`` and ``M.matvec`` take it
    back for their calls. Solves from several threads at once are safe: the device layer's
    process-wide lock makes them run one after the other.
    """
    x, report = solve(
        A,
        b,
        x0,
        rtol=rtol,
        atol=atol,
        restart=restart,
        maxiter=maxiter,
        M=M,
        callback=callback,
        callback_type=callback_type,
        precond=precond,
        amg=amg,
        ortho=ortho,
        device=device,
    )
    return x, report.info


def device_info() -> str:
    """The device in use and why, e.g. ``"host (libcudart.so.13: cannot open shared object file ...)"``.

    Chooses the device automatically when no solve has chosen it yet.
    """
    return _core.device_info()
