"""Complex systems from Python, as SciPy's gmres takes them: complex64 and complex128 arrays,
sparse matrices and LinearOperators, a real A with a complex b and the other way round, a complex
M, and the type of x by SciPy's rule."""

import tracemalloc
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import gpugmres
from hooks import live_bytes
from systems import convection_diffusion, relative_residual, shifted_laplacian

# A non-Hermitian complex system that needs a few restarts of GMRES(20): about 140 steps.
A_SPARSE, B = shifted_laplacian(12, 0.3 - 0.4j)
A_DENSE = A_SPARSE.toarray()
EXACT = np.linalg.solve(A_DENSE, B)

FORMS = {
    "dense C order": lambda: np.ascontiguousarray(A_DENSE),
    "dense Fortran order": lambda: np.asfortranarray(A_DENSE),
    "csr": lambda: A_SPARSE,
    "csc array": lambda: sp.csc_array(A_SPARSE),
    "LinearOperator": lambda: sla.aslinearoperator(A_SPARSE),
}


@pytest.mark.parametrize("form", FORMS)
def test_agrees_with_scipy(form):
    A = FORMS[form]()
    seen, seen_scipy = [], []
    x, report = gpugmres.solve(A, B, rtol=1e-10, callback=seen.append, callback_type="pr_norm")
    xs, info = sla.gmres(A, B, rtol=1e-10, callback=seen_scipy.append, callback_type="pr_norm")
    assert report.converged and info == 0 and x.dtype == xs.dtype == np.complex128 and report.scalar == "complex128"
    assert report.operator == {"LinearOperator": "callback"}.get(form, "csr" if "cs" in form else "dense")
    assert relative_residual(A_DENSE, B, x) <= 1e-10
    assert report.true_residual == pytest.approx(relative_residual(A_DENSE, B, x), rel=1e-6)
    np.testing.assert_allclose(x, EXACT, rtol=1e-8)
    np.testing.assert_allclose(x, xs, rtol=1e-8)
    # the same Krylov spaces: the same steps and residual estimates as SciPy's
    assert len(seen) == len(seen_scipy)
    np.testing.assert_allclose(seen, seen_scipy, rtol=1e-6)


@pytest.mark.parametrize("ortho", ["dcgs2", "mgs", "cgs2"])
def test_a_real_system_solved_as_complex_gives_the_real_answer(ortho):
    A, b = convection_diffusion(8, 0.4)
    x, report = gpugmres.solve(A, b, rtol=1e-10, ortho=ortho)
    z, zreport = gpugmres.solve(A.astype(np.complex128), b, rtol=1e-10, ortho=ortho)
    assert z.dtype == np.complex128 and zreport.steps == report.steps
    assert (report.scalar, zreport.scalar) == ("float64", "complex128")
    np.testing.assert_allclose(z.real, x, rtol=1e-12)
    assert np.all(z.imag == 0)


def test_real_a_with_complex_b_and_complex_a_with_real_b():
    A, b = convection_diffusion(8, 0.4)
    c = b * (0.5 - 2j) + 1j * np.linspace(0, 1, len(b))
    for AA in (A, sp.csr_matrix(A), sla.aslinearoperator(A)):
        x, info = gpugmres.gmres(AA, c, rtol=1e-11)
        assert info == 0 and x.dtype == np.complex128
        np.testing.assert_allclose(x, np.linalg.solve(A, c), rtol=1e-9)
    x, info = gpugmres.gmres(A_SPARSE, B.real.copy(), rtol=1e-11)
    assert info == 0 and x.dtype == np.complex128
    np.testing.assert_allclose(x, np.linalg.solve(A_DENSE, B.real), rtol=1e-9)


# SciPy's type of x: from A's and b's, never x0's.
DTYPES = [np.float32, np.float64, np.complex64, np.complex128, np.int64]


@pytest.mark.parametrize("x0_dtype", [None, np.complex128, np.float32], ids=["no x0", "x0 complex128", "x0 float32"])
@pytest.mark.parametrize("b_dtype", DTYPES, ids=lambda t: np.dtype(t).name)
@pytest.mark.parametrize("a_dtype", DTYPES, ids=lambda t: np.dtype(t).name)
def test_type_of_x_is_scipys(a_dtype, b_dtype, x0_dtype):
    A = (np.diag([4.0, 5, 6, 7]) + np.eye(4, k=1)).astype(a_dtype)
    b = np.arange(1, 5).astype(b_dtype)
    x0 = None if x0_dtype is None else np.full(4, 0.5).astype(x0_dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        expected = sla.gmres(A, b, x0)[0]
        for AA in (A, sp.csr_array(A), sla.aslinearoperator(A)):
            x, info = gpugmres.gmres(AA, b, x0)
            assert info == 0 and x.dtype == expected.dtype
            single = expected.dtype in (np.float32, np.complex64)
            np.testing.assert_allclose(x, expected, rtol=1e-4 if single else 1e-8)


def test_complex64_is_computed_in_complex128():
    A, b = A_DENSE.astype(np.complex64), B.astype(np.complex64)
    seen = []
    x, report = gpugmres.solve(A, b, rtol=1e-10, callback=seen.append, callback_type="x")
    z, _ = gpugmres.solve(A.astype(np.complex128), b.astype(np.complex128), rtol=1e-10)
    assert x.dtype == np.complex64 and report.converged
    assert len(seen) == report.cycles and all(v.dtype == np.complex64 for v in seen)
    # the complex128 solution rounded once: no single-precision solve would meet this
    np.testing.assert_array_equal(x, z.astype(np.complex64))


def test_complex_x0_in_a_real_solve_loses_its_imaginary_part_as_in_scipy():
    A, b = convection_diffusion(6, 0.3)
    x0 = np.full(len(b), 0.5 + 3j)
    with pytest.warns(np.exceptions.ComplexWarning):
        x, info = gpugmres.gmres(A, b, x0, rtol=1e-10)
    assert info == 0 and x.dtype == np.float64 and x0[0] == 0.5 + 3j
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-8)


def scaled_rows(A):
    """A with its rows scaled by complex factors of magnitudes 1 .. 20: a diagonal that Jacobi
    can do something about."""
    n = A.shape[0]
    return (sp.diags(np.linspace(1, 20, n) * np.exp(1j * np.linspace(0, 3, n))) @ A).tocsr()


def test_complex_m():
    A = scaled_rows(A_SPARSE)
    b = A @ EXACT
    d = 1 / A.diagonal()
    _, plain = gpugmres.solve(A, b, rtol=1e-10)
    for M in (np.diag(d), sp.diags(d).tocsr(), sla.LinearOperator(A.shape, matvec=lambda v: d * v, dtype=complex)):
        x, report = gpugmres.solve(A, b, rtol=1e-10, M=M)
        assert report.converged and report.preconditioner == "callback"
        assert relative_residual(A, b, x) <= 1e-10
    # Jacobi's M as the device builds it takes the same steps
    _, jacobi = gpugmres.solve(A, b, rtol=1e-10, precond="jacobi")
    assert jacobi.steps == report.steps < plain.steps


def test_complex_m_with_a_real_system_gives_a_real_x():
    # SciPy drops M's imaginary part here (a ComplexWarning); the solve runs in complex with M as
    # given, and x is the real part of its answer, whose residual is no larger.
    A, b = convection_diffusion(8, 0.4)
    M = np.diag((1 + 0.5j) / np.diag(A))
    x, report = gpugmres.solve(A, b, rtol=1e-10, M=M)
    assert x.dtype == np.float64 and report.converged and report.scalar == "complex128"
    assert relative_residual(A, b, x) <= 1e-10


@pytest.mark.parametrize("precond,used", [("jacobi", "jacobi"), ("ilu0", "ilu0"), ("auto", "ilu0")])
@pytest.mark.parametrize("ortho", ["dcgs2", "mgs", "cgs2"])
def test_preconditioners_built_from_complex_entries(precond, used, ortho):
    A, b = shifted_laplacian(20, 0.5 - 0.5j)
    A = scaled_rows(A)
    _, plain = gpugmres.solve(A, b, rtol=1e-9, ortho=ortho)
    x, report = gpugmres.solve(A, b, rtol=1e-9, precond=precond, ortho=ortho)
    assert report.converged and report.preconditioner == used
    assert report.steps < plain.steps
    assert relative_residual(A, b, x) <= 1e-9


def test_precond_none_and_auto_for_a_dense_complex_a():
    A = scaled_rows(A_SPARSE).toarray()
    _, plain = gpugmres.solve(A, B, rtol=1e-9)
    _, none = gpugmres.solve(A, B, rtol=1e-9, precond="none")
    x, chosen = gpugmres.solve(A, B, rtol=1e-9, precond="auto")
    assert none.preconditioner == "none" and none.steps == plain.steps
    # auto's rule for dense storage: none (the sparse rule is tested above)
    assert chosen.converged and chosen.preconditioner == "none" and chosen.steps == plain.steps
    assert relative_residual(A, B, x) <= 1e-9


def peak_bytes(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


N_BIG = 300
Z_BIG = np.asfortranarray(np.random.default_rng(5).uniform(-1, 1, (N_BIG, N_BIG)) * (1 - 0.5j) + N_BIG * np.eye(N_BIG))
Z_BYTES = N_BIG * N_BIG * 16


def padded_rows(A):
    """A as a C-order view whose rows are contiguous with a larger leading dimension."""
    big = np.zeros((A.shape[0], A.shape[1] + 3), dtype=A.dtype)
    big[:, : A.shape[1]] = A
    return big[:, : A.shape[1]]


@pytest.mark.parametrize(
    "make",
    [lambda: Z_BIG, lambda: np.ascontiguousarray(Z_BIG), lambda: padded_rows(Z_BIG)],
    ids=["Fortran order", "C order", "C view, rows padded"],
)
def test_complex128_matrix_is_read_in_place(make):
    A, b = make(), np.ones(N_BIG, dtype=np.complex128)
    x, report = gpugmres.solve(A, b, rtol=1e-12)
    assert peak_bytes(lambda: gpugmres.solve(A, b, rtol=1e-12)) < Z_BYTES // 4
    assert Z_BYTES <= report.bytes_up < Z_BYTES + 100 * N_BIG * 16
    np.testing.assert_allclose(x, np.linalg.solve(Z_BIG, b), rtol=1e-10)


def test_a_real_matrix_in_a_complex_solve_is_converted_once():
    A = np.ascontiguousarray(Z_BIG.real)
    b = np.full(N_BIG, 1 - 1j)
    assert Z_BYTES <= peak_bytes(lambda: gpugmres.gmres(A, b)) < 1.5 * Z_BYTES
    x, info = gpugmres.gmres(A, b, rtol=1e-12)
    assert info == 0
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-10)


def with_value(array, index, value):
    out = np.array(array, dtype=np.complex128)
    out[index] = value
    return out


BAD = [
    # name, (A, b, keywords), exception, words of the message
    ("NaN imaginary part in A", (with_value(A_DENSE, (3, 2), complex(1, np.nan)), B, {}), ValueError,
     r"A contains NaN at \(3, 2\)"),
    ("infinite real part in A, C order", (np.ascontiguousarray(with_value(A_DENSE, (5, 1), complex(np.inf, 1))), B, {}),
     ValueError, r"A contains an infinity at \(5, 1\)"),
    ("infinite imaginary part in b", (A_DENSE, with_value(B, 7, complex(0, -np.inf)), {}), ValueError,
     "b contains an infinity at index 7"),
    ("NaN in x0", (A_SPARSE, B, {"x0": with_value(np.zeros(len(B)), 4, complex(np.nan, 0))}), ValueError,
     "x0 contains NaN at index 4"),
    ("NaN in sparse data", (sp.csr_matrix(with_value(A_DENSE, (2, 2), complex(2, np.nan))), B, {}), ValueError,
     "row 2, column 2 holds NaN"),
    ("NaN imaginary part from A.matvec",
     (sla.LinearOperator(A_DENSE.shape, matvec=lambda x: with_value(A_SPARSE @ x, 6, complex(1, np.nan)),
                         dtype=complex), B, {}), ValueError, "non-finite value in row 6"),
    ("infinity from a complex M.matvec",
     (A_SPARSE, B, {"M": sla.LinearOperator(A_DENSE.shape, matvec=lambda v: with_value(v, 9, complex(np.inf, 0)),
                                            dtype=complex)}), ValueError, "non-finite value in row 9"),
    ("amg", (A_SPARSE, B, {"precond": "amg"}), ValueError, "amg: no complex form"),
    ("auto for a matrix-free A", (sla.aslinearoperator(A_SPARSE), B, {"precond": "auto"}), ValueError,
     "a matrix-free A has none"),
    ("ilu0 of a dense A", (A_DENSE, B, {"precond": "ilu0"}), ValueError, "needs a sparse matrix"),
    ("complex answer from a duck A in a real solve",
     (type("Duck", (), {"shape": (4, 4), "matvec": lambda self, x: x * 1j})(), np.ones(4), {"x0": np.zeros(4)}),
     TypeError,
     r"A.matvec\(x\) returned complex values"),
]


@pytest.mark.parametrize("name,call,error,words", BAD, ids=[c[0] for c in BAD])
def test_refusals_leave_nothing_behind(name, call, error, words):
    A, b, keywords = call
    x0 = keywords.pop("x0", np.full(len(b), 0.25 - 0.5j))
    keep = x0.copy()
    with pytest.raises(error, match=words):
        gpugmres.gmres(A, b, x0, **keywords)
    np.testing.assert_array_equal(x0, keep)
    assert live_bytes() == 0
