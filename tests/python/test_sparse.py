"""SciPy sparse matrices and matrix-free operators as A: agreement with SciPy, no copy of a CSR
matrix the solver can read in place, and failures that leave nothing behind."""

import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import gpugmres
from hooks import live_bytes
from systems import convection_diffusion, demo_system, relative_residual


def split_unsorted(A):
    """A as CSR with every entry split in two halves and each row's columns in descending order:
    repeats and unsorted indices, kept as they are (no canonical form)."""
    C = sp.csr_matrix(A)
    indptr, indices, data = [0], [], []
    for i in range(C.shape[0]):
        cols = C.indices[C.indptr[i]:C.indptr[i + 1]][::-1]
        vals = C.data[C.indptr[i]:C.indptr[i + 1]][::-1]
        indices += [c for c in cols for _ in range(2)]
        data += [v / 2 for v in vals for _ in range(2)]
        indptr.append(len(indices))
    M = sp.csr_matrix((np.array(data), np.array(indices, dtype=np.int32), np.array(indptr, dtype=np.int32)),
                      shape=C.shape)
    assert not M.has_sorted_indices and not M.has_canonical_format
    return M


def csr64(A):
    """CSR with int64 row pointers and column indices (csr_array keeps the width it is given)."""
    C = sp.csr_array(A)
    M = sp.csr_array((C.data, C.indices.astype(np.int64), C.indptr.astype(np.int64)), shape=C.shape)
    assert M.indices.dtype == np.int64 and M.indptr.dtype == np.int64
    return M


def linear_operator(A):
    return sla.LinearOperator(A.shape, matvec=lambda x: A @ x, dtype=np.float64)


class DuckOperator:
    """A matrix-free operator that is not SciPy's: shape and matvec only."""

    def __init__(self, A, answer=None):
        self.shape = A.shape
        self.A = A
        self.answer = answer

    def matvec(self, x):
        return self.A @ x if self.answer is None else self.answer(self.A, x)


FORMS = [
    # name, the form given to both solvers, the operator kind reported
    ("csr_matrix", sp.csr_matrix, "csr"),
    ("coo_array", sp.coo_array, "csr"),
    ("csc_matrix", sp.csc_matrix, "csr"),
    ("csr_array int64", csr64, "csr"),
    ("csr repeats unsorted", split_unsorted, "csr"),
    ("LinearOperator", lambda A: linear_operator(sp.csr_matrix(A)), "callback"),
]

SYSTEMS = [
    # family, system arguments, rtol, restart, maxiter
    ("convection-diffusion", (15, 0.5), 1e-8, 30, 20),
    ("demo", (80, 2), 1e-10, 10, 20),
    ("convection-diffusion", (20, 0.5), 1e-8, 10, 2),  # the cycles run out on both sides
]


@pytest.mark.parametrize("family,args,rtol,restart,maxiter", SYSTEMS, ids=[f"{s[0]} {s[1]}" for s in SYSTEMS])
@pytest.mark.parametrize("name,form,kind", FORMS, ids=[f[0] for f in FORMS])
def test_agrees_with_scipy(name, form, kind, family, args, rtol, restart, maxiter):
    A, b = demo_system(*args) if family == "demo" else convection_diffusion(*args)
    op = form(A)
    ours = []
    x, report = gpugmres.solve(op, b, rtol=rtol, restart=restart, maxiter=maxiter, callback=ours.append,
                               callback_type="pr_norm")
    theirs = []
    xs, info_s = sla.gmres(op, b, rtol=rtol, atol=0.0, restart=restart, maxiter=maxiter, callback=theirs.append,
                           callback_type="pr_norm")

    assert report.operator == kind
    assert report.converged == (info_s == 0)
    first = min(len(ours), len(theirs), restart)
    np.testing.assert_allclose(ours[:first], theirs[:first], rtol=1e-6)
    assert report.true_residual == pytest.approx(relative_residual(A, b, x), rel=1e-6, abs=1e-14)
    if report.converged:
        assert relative_residual(A, b, x) < rtol and relative_residual(A, b, xs) < rtol
    bound = max(10 * rtol, 1e-12) * np.linalg.cond(A)
    assert np.linalg.norm(x - xs) <= bound * np.linalg.norm(xs)


def with_spare_room(A):
    """CSR whose data and indices run past the entries in use (indptr[-1])."""
    M = sp.csr_matrix(A)
    M.data = np.append(M.data, [np.nan, np.nan])
    M.indices = np.append(M.indices, np.array([-1, 99], dtype=M.indices.dtype))
    return M


@pytest.mark.parametrize(
    "form",
    [
        lambda A: sp.csr_matrix(A.astype(np.int64)),                # integer values
        lambda A: sp.dok_array(A.astype(np.float32)),               # float32, dictionary of keys
        lambda A: sp.lil_matrix(A.astype(np.int32)),
        lambda A: sp.bsr_array(A, blocksize=(2, 2)),
        lambda A: sp.dia_matrix(A),
        lambda A: sp.csr_matrix(A)[:, :],                          # a slice: a new CSR
        with_spare_room,
        lambda A: DuckOperator(A.astype(np.int32)),                 # an integer product
        lambda A: DuckOperator(A, lambda A, x: (A @ x).reshape(-1, 1)),  # a column
        lambda A: DuckOperator(A, lambda A, x: list(A @ x)),        # a list
    ],
    ids=["csr int64", "dok float32", "lil int32", "bsr", "dia", "csr slice", "csr spare room", "duck int32",
         "duck column", "duck list"],
)
def test_forms_are_converted(form):
    A = np.array([[4, 1, 0, 0], [1, 5, 2, 0], [0, 2, 6, 1], [3, 0, 1, 7]])
    b = np.array([1.0, -2.0, 3.0, 0.5])
    x, report = gpugmres.solve(form(A), b, rtol=1e-13)
    assert report.converged and x.dtype == np.float64
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-12)


def test_matvec_gets_a_fresh_copy_each_call():
    A, b = convection_diffusion(8, 0.2)
    seen = []

    def matvec(x):
        seen.append((x, x.copy()))
        return A @ x

    x, report = gpugmres.solve(DuckOperator(A, lambda A, v: matvec(v)), b, rtol=1e-10)
    assert report.converged and report.products == len(seen)
    # A view of the solver's memory would have changed under later products, or been freed.
    assert all(v.dtype == np.float64 and v.flags.writeable and v.shape == (len(b),) for v, _ in seen)
    assert all(np.array_equal(v, kept) for v, kept in seen)
    assert len({id(v) for v, _ in seen}) == len(seen)


def peak_bytes(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def banded(n, width, index):
    """A diagonally dominant CSR matrix with `width` entries per row, index arrays of `index`."""
    rng = np.random.default_rng(4)
    offsets = np.arange(width) - width // 2
    rows = np.repeat(np.arange(n), width)
    cols = (rows + np.tile(offsets, n)) % n
    vals = np.where(cols == rows, 2.0 * width, rng.uniform(-1, 1, rows.size))
    order = np.lexsort((cols, rows))
    indptr = np.arange(0, rows.size + 1, width, dtype=index)
    return sp.csr_array((vals[order], cols[order].astype(index), indptr), shape=(n, n))


@pytest.mark.parametrize("index", [np.int32, np.int64])
def test_csr_float64_is_not_copied_and_others_are_converted_once(index):
    n = 20000
    A = banded(n, 21, index)
    assert A.indices.dtype == index and A.indptr.dtype == index
    b = np.ones(n)
    matrix = A.data.nbytes + A.indices.nbytes + A.indptr.nbytes
    solve = lambda M: gpugmres.solve(M, b, rtol=1e-10, restart=10)  # noqa: E731
    assert solve(A)[1].converged
    # x and the report are all the module allocates: a small fraction of the matrix
    assert peak_bytes(lambda: solve(A)) < matrix // 10
    C = sp.csc_array(A)
    assert A.data.nbytes <= peak_bytes(lambda: solve(C)) < 2 * matrix


class Stop(Exception):
    pass


def raise_on_call(k):
    error = Stop(f"from matvec call {k}")
    calls = []

    def answer(A, x):
        calls.append(1)
        if len(calls) == k:
            raise error
        return A @ x

    return answer, error


def bad_value(row, call, value):
    """An answer with `value` in `row` at the call-th product, right before that."""
    calls = []

    def answer(A, x):
        calls.append(1)
        y = A @ x
        if len(calls) == call:
            y[row] = value
        return y

    return answer


def bad_csr(data, indices, indptr):
    return lambda A: sp.csr_matrix((np.array(data), np.array(indices, dtype=np.int32),
                                    np.array(indptr, dtype=np.int32)), shape=A.shape)


N = 6
EYE = [0, 1, 2, 3, 4, 5]
ROWS = [0, 1, 2, 3, 4, 5, 6]

FAILURES = [
    # name, the bad A made from a good one, exception, words of the message
    ("LinearOperator wrong shape",
     lambda A: sla.LinearOperator(A.shape, matvec=lambda x: (A @ x)[:-1], dtype=np.float64), ValueError, "shape"),
    ("duck wrong shape", lambda A: DuckOperator(A, lambda A, x: np.ones((N, 2))), ValueError,
     r"must return shape \(6,\) or \(6, 1\), not \(6, 2\)"),
    ("duck row", lambda A: DuckOperator(A, lambda A, x: (A @ x)[None, :]), ValueError, r"not \(1, 6\)"),
    ("LinearOperator NaN, first product",
     lambda A: sla.LinearOperator(A.shape, matvec=lambda x: np.full(N, np.nan), dtype=np.float64), ValueError,
     "non-finite value in row 0"),
    ("duck infinity, third product", lambda A: DuckOperator(A, bad_value(4, 3, -np.inf)), ValueError,
     r"non-finite value in row 4 \(-inf\)"),
    ("duck complex", lambda A: DuckOperator(A, lambda A, x: (A @ x) * 1j), TypeError, "complex"),
    ("duck strings", lambda A: DuckOperator(A, lambda A, x: ["a"] * N), TypeError, "real or complex numbers"),
    ("CSR NaN", bad_csr([1.0, 1.0, np.nan, 1.0, 1.0, 1.0], EYE, ROWS), ValueError, "row 2, column 2 holds NaN"),
    ("CSR column out of range", bad_csr([1.0] * 6, [0, 1, 2, 9, 4, 5], ROWS), ValueError,
     r"row 3 has column 9, outside 0 \.\. 5"),
    ("CSR negative column", bad_csr([1.0] * 6, [0, -1, 2, 3, 4, 5], ROWS), ValueError, "row 1 has column -1"),
    ("CSR decreasing row pointer", bad_csr([1.0] * 6, EYE, [0, 1, 3, 2, 4, 5, 6]), ValueError,
     r"row pointer decreases at row 2 \(3 then 2\)"),
]


@pytest.mark.parametrize("name,make,error,words", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_leaves_nothing_behind(name, make, error, words):
    A = np.diag(np.arange(2.0, 2.0 + N)) + np.diag(np.full(N - 1, 0.5), 1)
    b = np.linspace(1, 2, N)
    x0 = np.linspace(-1, 1, N)
    keep = x0.copy()
    with pytest.raises(error, match=words):
        gpugmres.solve(make(A), b, x0, rtol=1e-12)
    np.testing.assert_array_equal(x0, keep)
    assert live_bytes() == 0
    x, info = gpugmres.gmres(sp.csr_matrix(A), b, x0, rtol=1e-12)
    assert info == 0
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-10)


@pytest.mark.parametrize("raise_at", [1, 4])
@pytest.mark.parametrize("scipy_operator", [True, False], ids=["LinearOperator", "duck"])
def test_matvec_exception_passes_through_unchanged(scipy_operator, raise_at):
    A, b = demo_system(20, 3)
    answer, error = raise_on_call(raise_at)
    op = (sla.LinearOperator(A.shape, matvec=lambda x: answer(A, x), dtype=np.float64) if scipy_operator
          else DuckOperator(A, answer))
    x0 = np.full(len(b), 0.5)
    with pytest.raises(Stop) as caught:
        gpugmres.gmres(op, b, x0, rtol=1e-14)
    assert caught.value is error
    np.testing.assert_array_equal(x0, 0.5)
    assert live_bytes() == 0
    assert gpugmres.gmres(linear_operator(A), b, x0, rtol=1e-12)[1] == 0


BAD = [
    # A, exception, words of the message
    ("sparse non-square", sp.csr_matrix(np.ones((3, 4))), ValueError, "square"),
    ("sparse empty", sp.csr_matrix((0, 0)), ValueError, "empty"),
    ("sparse 1-D", sp.coo_array(np.ones(3)), ValueError, "2-D"),
    ("operator non-square", sla.LinearOperator((3, 4), matvec=lambda x: x[:3], dtype=float), ValueError, "square"),
    ("operator empty", sla.LinearOperator((0, 0), matvec=lambda x: x, dtype=float), ValueError, "empty"),
]


@pytest.mark.parametrize("name,A,error,words", BAD, ids=[c[0] for c in BAD])
def test_bad_operator_raises(name, A, error, words):
    with pytest.raises(error, match=words):
        gpugmres.gmres(A, np.ones(3))
    assert live_bytes() == 0


def test_scipy_is_not_imported():
    script = textwrap.dedent(
        """
        import sys
        import numpy as np, gpugmres

        class Diagonal:
            shape = (3, 3)
            def matvec(self, x):
                return 2.0 * x

        x, info = gpugmres.gmres(np.eye(3) * 2, np.ones(3))
        y, report = gpugmres.solve(Diagonal(), np.ones(3))
        print(info, report.operator, np.allclose(x, 0.5), np.allclose(y, 0.5), "scipy" in sys.modules)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    assert out.stdout.split() == ["0", "callback", "True", "True", "False"]
