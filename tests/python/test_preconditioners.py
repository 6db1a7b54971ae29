"""Preconditioners from Python, applied on the right: SciPy's M (any object with matvec), and
Jacobi, ILU(0) and AMG built from A's entries (precond=, AMG's options in amg=)."""

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import gpugmres
from hooks import live_bytes
from systems import convection_diffusion, relative_residual


def spilu_operator(A):
    ilu = sla.spilu(sp.csc_matrix(A), drop_tol=1e-4, fill_factor=5)
    return sla.LinearOperator(A.shape, matvec=ilu.solve, dtype=np.float64)


@pytest.mark.parametrize("x0", [None, "Mb"])
def test_spilu_as_m_converges_in_fewer_steps_and_agrees_with_scipy(x0):
    A, b = convection_diffusion(20, 0.8)
    S = sp.csr_matrix(A)
    M = spilu_operator(A)
    x, report = gpugmres.solve(S, b, x0, rtol=1e-10, M=M)
    _, plain = gpugmres.solve(S, b, rtol=1e-10)
    xs, info_s = sla.gmres(S, b, x0, rtol=1e-10, M=M)
    assert report.converged and info_s == 0
    assert report.preconditioner == "callback" and report.preconditioner_applies >= report.steps
    assert report.steps < plain.steps / 3
    # the true residual, not a preconditioned one, is what was tested
    assert relative_residual(A, b, x) <= 1e-10
    assert report.true_residual == pytest.approx(relative_residual(A, b, x), rel=1e-6)
    exact = np.linalg.solve(A, b)
    np.testing.assert_allclose(x, exact, rtol=1e-7)
    np.testing.assert_allclose(x, xs, rtol=1e-7)


def test_m_as_a_matrix_and_as_a_sparse_matrix():
    A, b = convection_diffusion(10, 0.4)
    inverse_diagonal = np.diag(1 / np.diag(A))
    for M in (inverse_diagonal, sp.csr_matrix(inverse_diagonal)):
        x, report = gpugmres.solve(A, b, rtol=1e-10, M=M)
        assert report.converged and report.preconditioner == "callback"
        assert relative_residual(A, b, x) <= 1e-10


class Stop(Exception):
    pass


class FailingM:
    """An M of the right shape (not SciPy's: shape and matvec only, so that its answer reaches
    the module unchecked) whose matvec answers with answer(v, call)."""

    def __init__(self, A, answer):
        self.shape = A.shape
        self.answer = answer
        self.calls = 0

    def matvec(self, v):
        self.calls += 1
        return self.answer(v, self.calls)


STOP = Stop("from M")


def stop_at(k):
    def answer(v, call):
        if call == k:
            raise STOP
        return v

    return answer


M_FAILURES = [
    # name, M.matvec's answer, exception, words of the message
    ("raises at once", stop_at(1), Stop, "from M"),
    ("raises at the fourth call", stop_at(4), Stop, "from M"),
    ("NaN", lambda v, call: np.where(np.arange(len(v)) == 3, np.nan, v), ValueError, "non-finite value in row 3"),
    ("infinity at the third call", lambda v, call: np.full(len(v), np.inf) if call == 3 else v, ValueError,
     r"non-finite value in row 0 \(inf\)"),
    ("wrong shape", lambda v, call: v[:-1], ValueError, r"M.matvec\(v\) must return shape"),
    ("complex", lambda v, call: v * 1j, TypeError, "complex"),
]


@pytest.mark.parametrize("name,answer,error,words", M_FAILURES, ids=[f[0] for f in M_FAILURES])
def test_failing_m_leaves_nothing_behind(name, answer, error, words):
    A, b = convection_diffusion(6, 0.3)
    x0 = np.linspace(-1, 1, len(b))
    keep = x0.copy()
    with pytest.raises(error, match=words) as caught:
        gpugmres.gmres(sp.csr_matrix(A), b, x0, rtol=1e-12, M=FailingM(A, answer))
    if error is Stop:
        assert caught.value is STOP
    np.testing.assert_array_equal(x0, keep)
    assert live_bytes() == 0
    assert gpugmres.gmres(A, b, x0, rtol=1e-12)[1] == 0


SPARSE_FAMILY = [
    # k, Péclet number: the convection-diffusion family in CSR, n = k^2. (At P = 20 central
    # differences leave the matrix far from diagonally dominant, and ILU(0) takes more steps than
    # no preconditioner: 2487 against 462 at k = 24.)
    (12, 0.5),
    (30, 0.3),
    (20, 2.0),
    (24, 5.0),
]


@pytest.mark.parametrize("k,peclet", SPARSE_FAMILY, ids=[f"k={k} P={p}" for k, p in SPARSE_FAMILY])
def test_preconditioners_give_the_same_x_and_ilu0_fewer_steps(k, peclet):
    A, b = convection_diffusion(k, peclet)
    S = sp.csr_matrix(A)
    exact = np.linalg.solve(A, b)
    rtol = 1e-10
    reports = {}
    for precond in (None, "jacobi", "ilu0"):
        x, report = gpugmres.solve(S, b, rtol=rtol, restart=30, precond=precond)
        assert report.converged, precond
        assert report.preconditioner == (precond or "none")
        assert report.preconditioner_applies >= (report.steps if precond else 0)
        assert relative_residual(A, b, x) <= rtol
        np.testing.assert_allclose(x, exact, rtol=0, atol=1e-7 * np.abs(exact).max())
        reports[precond] = report
    assert reports["ilu0"].steps < reports[None].steps
    # Jacobi on a dense A, in C order, solves alike
    x, report = gpugmres.solve(A, b, rtol=rtol, restart=30, precond="jacobi")
    assert report.converged and report.operator == "dense" and report.preconditioner == "jacobi"
    np.testing.assert_allclose(x, exact, rtol=0, atol=1e-7 * np.abs(exact).max())


def test_jacobi_evens_out_rows_of_different_scales():
    A, b = convection_diffusion(10, 0.5)
    scale = 10.0 ** (np.arange(len(b)) % 7 - 3)  # rows over seven orders of magnitude
    A, b = A * scale[:, None], b * scale
    _, plain = gpugmres.solve(sp.csr_matrix(A), b, rtol=1e-10, restart=50)
    x, jacobi = gpugmres.solve(sp.csr_matrix(A), b, rtol=1e-10, restart=50, precond="jacobi")
    assert jacobi.converged and jacobi.steps < plain.steps
    assert relative_residual(A, b, x) <= 1e-10


def test_start_from_m_b_with_a_built_preconditioner():
    A, b = convection_diffusion(10, 0.5)
    A = A + np.diag(np.linspace(0, 3, len(b)))  # a diagonal that is not constant
    x, report = gpugmres.solve(sp.csr_matrix(A), b, "Mb", rtol=1e-10, precond="jacobi")
    assert report.converged
    assert report.initial_residual == pytest.approx(relative_residual(A, b, b / np.diag(A)), rel=1e-12)


def ilu0_zero_pivot():
    # Nonsingular (det 1), with a unit diagonal for Jacobi; ILU(0)'s second pivot is
    # 1 - (1/1)*1 = 0.
    return sp.csr_matrix(np.array([[1.0, 1, 1], [1, 1, 0], [0, 1, 1]]))


ANTIDIAGONAL = sp.csr_matrix(np.array([[0.0, 1, 0], [1, 0, 0], [0, 0, 2]]))

REFUSALS = [
    # name, A, precond, words of the message
    ("ilu0 zero pivot", ilu0_zero_pivot(), "ilu0", "ILU\\(0\\): a zero pivot in row 1"),
    ("ilu0 missing diagonal", ANTIDIAGONAL, "ilu0", "ILU\\(0\\): no diagonal entry in row 0"),
    ("amg missing diagonal", ANTIDIAGONAL, "amg", "AMG: the diagonal entry is zero or missing in row 0"),
    ("jacobi missing diagonal", ANTIDIAGONAL, "jacobi", "Jacobi: the diagonal entry of row 0 is zero or missing"),
    ("jacobi zero diagonal, dense", ANTIDIAGONAL.toarray(), "jacobi", "Jacobi: the diagonal entry of row 0 is zero"),
    ("ilu0 for a dense A", np.eye(3), "ilu0", "needs a sparse matrix: A is dense"),
    ("amg for a dense A", np.eye(3), "amg", "needs a sparse matrix: A is dense"),
    ("precond for a matrix-free A", sla.aslinearoperator(np.eye(3)), "jacobi", "a matrix-free A has none"),
]


@pytest.mark.parametrize("name,A,precond,words", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_preconditioner_that_cannot_be_built_is_refused_before_device_work(name, A, precond, words):
    x0 = np.array([0.25, -1.0, 2.0])
    with pytest.raises(ValueError, match=words):
        gpugmres.gmres(A, np.ones(3), x0, precond=precond)
    np.testing.assert_array_equal(x0, [0.25, -1.0, 2.0])
    assert live_bytes() == 0
    # without the preconditioner the system solves
    x, info = gpugmres.gmres(A, np.ones(3), x0, rtol=1e-12)
    assert info == 0


def poisson_2d(k):
    """The 5-point Laplacian on a k x k grid (Dirichlet boundaries), CSR."""
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    I = sp.identity(k)
    return (sp.kron(I, T) + sp.kron(T, I)).tocsr()


def test_amg_options_change_the_hierarchy_and_the_solution_agrees_with_scipy():
    A = poisson_2d(32)  # n = 1024: above the default coarsest size, so the default has coarse levels
    b = np.sin(np.arange(A.shape[0]) * 0.1) + 1
    xs, info = sla.gmres(A, b, rtol=1e-12, restart=200, maxiter=50)
    assert info == 0
    rtol = 1e-10
    steps = {}
    for name, amg in [
        ("default", None),
        ("empty", {}),
        # one level: A itself by dense LU, an exact inverse, so one step
        ("one level", {"levels": 1}),
        ("l1-jacobi twice", {"smoother": "l1-jacobi", "sweeps": 2, "coarsest": 50}),
        # ILU(0)'s triangles by one Jacobi sweep each: a weaker smoother, more steps
        ("ilu0 by sweeps", {"ilu_sweeps": 1, "strength": 0.25, "levels": np.int64(3)}),
    ]:
        x, report = gpugmres.solve(A, b, rtol=rtol, restart=30, precond="amg", amg=amg)
        assert report.converged and report.preconditioner == "amg", name
        assert relative_residual(A, b, x) <= rtol, name
        np.testing.assert_allclose(x, xs, rtol=0, atol=1e-8 * np.abs(xs).max(), err_msg=name)
        steps[name] = report.steps
    assert steps["empty"] == steps["default"] > 1
    assert steps["one level"] == 1
    assert steps["l1-jacobi twice"] != steps["default"]
    assert steps["ilu0 by sweeps"] > steps["default"]
    assert live_bytes() == 0


AMG_ERRORS = [
    # name, keywords of the solve, exception, words of the message
    ("unknown key", {"amg": {"levels": 2, "level": 2}}, ValueError,
     r"amg: unknown option 'level' \(expected levels, coarsest, strength, smoother, sweeps or ilu_sweeps\)"),
    ("key not a string", {"amg": {1: 2}}, ValueError, "amg: unknown option 1 "),
    ("levels 0", {"amg": {"levels": 0}}, ValueError, r"amg\['levels'\]: AMG: max levels must be at least 1, not 0"),
    ("levels out of range", {"amg": {"levels": 2**40}}, ValueError,
     r"amg\['levels'\]: \"1099511627776\" is not an integer in range"),
    ("coarsest 0", {"amg": {"coarsest": 0}}, ValueError, r"amg\['coarsest'\]: .*at least 1, not 0"),
    ("strength 1", {"amg": {"strength": 1}}, ValueError, r"amg\['strength'\]: .*must be in \[0, 1\), not 1"),
    ("strength NaN", {"amg": {"strength": np.nan}}, ValueError, r"amg\['strength'\]: .*not nan"),
    ("strength negative", {"amg": {"strength": -0.1}}, ValueError, r"amg\['strength'\]: .*not -0.1"),
    ("unknown smoother", {"amg": {"smoother": "gauss-seidel"}}, ValueError,
     r"amg\['smoother'\]: AMG smoother: 'gauss-seidel' is not one of l1-jacobi, jacobi, ilu0"),
    ("sweeps 0", {"amg": {"sweeps": 0}}, ValueError, r"amg\['sweeps'\]: AMG: sweeps must be at least 1, not 0"),
    ("ilu_sweeps negative", {"amg": {"ilu_sweeps": -1}}, ValueError, r"amg\['ilu_sweeps'\]: .*at least 0, not -1"),
    # the first bad key is named, whatever comes after it
    ("a good key, then a bad one", {"amg": {"coarsest": 20, "sweeps": -2}}, ValueError, r"amg\['sweeps'\]"),
    ("levels a float", {"amg": {"levels": 2.5}}, TypeError, r"amg\['levels'\] must be an integer, not float"),
    ("smoother not a string", {"amg": {"smoother": 1}}, TypeError, r"amg\['smoother'\] must be a string"),
    ("not a dict", {"amg": [("levels", 2)]}, TypeError, "amg must be a dict of AMG options, not list"),
    ("without precond", {"precond": None, "amg": {"levels": 2}}, ValueError,
     r'amg: AMG options need precond="amg", not precond=None'),
    ("empty, without precond", {"precond": None, "amg": {}}, ValueError, "not precond=None"),
    ("with ilu0", {"precond": "ilu0", "amg": {"levels": 2}}, ValueError, "not precond='ilu0'"),
    ("with M", {"precond": None, "M": sp.identity(9), "amg": {"levels": 2}}, ValueError,
     'AMG options need precond="amg"'),
]


@pytest.mark.parametrize("name,keywords,error,words", AMG_ERRORS, ids=[e[0] for e in AMG_ERRORS])
def test_amg_options_refused_with_what_was_wrong(name, keywords, error, words):
    A = poisson_2d(3)
    x0 = np.linspace(-1, 1, 9)
    keep = x0.copy()
    with pytest.raises(error, match=words):
        gpugmres.gmres(A, np.ones(9), x0, **{"precond": "amg", **keywords})
    np.testing.assert_array_equal(x0, keep)
    assert live_bytes() == 0


@pytest.mark.parametrize("k,chosen", [(12, "ilu0"), (50, "amg")], ids=["n=144", "n=2500"])
def test_auto_chooses_by_the_registrys_rule(k, chosen):
    # a 2-D stencil without a dominant diagonal: ILU(0) below 2000 rows, AMG from there
    A, b = convection_diffusion(k, 0.5)
    S = sp.csr_matrix(A)
    x, report = gpugmres.solve(S, b, rtol=1e-10, restart=30, precond="auto")
    _, named = gpugmres.solve(S, b, rtol=1e-10, restart=30, precond=chosen)
    assert report.converged and report.preconditioner == chosen and report.steps == named.steps
    assert relative_residual(A, b, x) <= 1e-10
