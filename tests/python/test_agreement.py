"""The same SciPy calls through scipy.sparse.linalg.gmres and gpugmres.gmres: the same info, the
same callback calls with the same values, and the same x to rounding."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import gpugmres
from systems import convection_diffusion, demo_system, relative_residual


def build(family, args):
    return demo_system(*args) if family == "demo" else convection_diffusion(*args)


CALLS = [
    # name, family, system arguments, keywords given to both (callback: whether one is passed)
    ("defaults", "demo", (120, 3), {}),
    ("defaults, b a column", "convection-diffusion", (8, 0.3), {"b column": True}),
    ("atol=0. as SciPy's users pass it", "demo", (50, 2), {"atol": 0.0, "rtol": 1e-10}),
    ("pr_norm per step", "convection-diffusion", (15, 0.5), {"rtol": 1e-8, "restart": 30, "callback_type": "pr_norm"}),
    ("x per restart", "convection-diffusion", (15, 0.5), {"rtol": 1e-8, "restart": 10, "callback_type": "x"}),
    ("legacy by default: maxiter counts steps", "convection-diffusion", (20, 0.5),
     {"restart": 10, "maxiter": 25, "callback": True}),
    ("legacy named, converging", "demo", (80, 4), {"rtol": 1e-9, "restart": 7, "callback_type": "legacy"}),
    ("x0='Mb'", "demo", (60, 5), {"x0": "Mb", "rtol": 1e-9}),
    ("x0 given", "convection-diffusion", (10, 0.7), {"x0": "ones/3", "rtol": 1e-9, "callback_type": "pr_norm"}),
    ("maxiter=None: GMRES(3) in 55 cycles", "convection-diffusion", (16, 0.2),
     {"restart": 3, "rtol": 1e-8, "callback_type": "x"}),
    ("restart above n", "demo", (10, 1), {"restart": 50, "callback_type": "pr_norm"}),
    ("atol alone (rtol=0)", "convection-diffusion", (14, 0.4), {"rtol": 0.0, "atol": 1e-6, "callback_type": "pr_norm"}),
    ("atol above rtol*||b||", "convection-diffusion", (14, 0.4), {"rtol": 1e-12, "atol": 1e-3, "restart": 8}),
    ("maxiter runs out", "convection-diffusion", (20, 0.5), {"rtol": 1e-8, "restart": 10, "maxiter": 2,
                                                              "callback_type": "pr_norm"}),
    ("maxiter runs out, x per restart", "convection-diffusion", (30, 0.5), {"restart": 20, "maxiter": 5,
                                                                              "rtol": 1e-8, "callback_type": "x"}),
]


def run(solver, A, b, keywords):
    """solver(A, b, **keywords) with its callback calls recorded (SciPy's x is copied: it hands
    over the array it goes on updating)."""
    kw = dict(keywords)
    if kw.pop("b column", False):
        b = b.reshape(-1, 1)
    if isinstance(kw.get("x0"), str) and kw["x0"] == "ones/3":
        kw["x0"] = np.full(len(b), 1 / 3)
    seen = []
    if kw.pop("callback", False) or "callback_type" in kw:
        kw["callback"] = lambda arg: seen.append(np.array(arg, copy=True))
    with warnings.catch_warnings():
        # SciPy warns that a callback without callback_type will change meaning one day.
        warnings.simplefilter("ignore", DeprecationWarning)
        x, info = solver(A, b, **kw)
    return x, info, seen


@pytest.mark.parametrize("name,family,args,keywords", CALLS, ids=[c[0] for c in CALLS])
def test_scipy_call_gives_scipys_answer(name, family, args, keywords):
    A, b = build(family, args)
    x, info, ours = run(gpugmres.gmres, A, b, keywords)
    xs, info_s, theirs = run(sla.gmres, A, b, keywords)

    assert info == info_s
    assert len(ours) == len(theirs)
    if keywords.get("callback_type") == "x":
        for mine, scipy in zip(ours, theirs):
            np.testing.assert_allclose(mine, scipy, rtol=1e-10, atol=1e-12 * np.abs(scipy).max())
    elif ours:
        np.testing.assert_allclose(ours, theirs, rtol=1e-6)
    assert x.shape == xs.shape == (len(b),) and x.dtype == xs.dtype == np.float64
    # the same steps in another summation order: x to rounding
    np.testing.assert_allclose(x, xs, rtol=1e-10, atol=1e-12 * np.abs(xs).max())
    bound = max(keywords.get("atol", 0.0), keywords.get("rtol", 1e-5) * np.linalg.norm(b))
    if info == 0:
        assert np.linalg.norm(b - A @ x) <= bound
    else:
        assert np.linalg.norm(b - A @ x) > bound


def test_infinite_atol_returns_x0_at_once():
    A, b = demo_system(30, 5)
    calls = []
    for x0 in (None, np.linspace(-1.0, 1.0, 30)):
        for rtol in (1e-5, 0.0):
            x, info = gpugmres.gmres(A, b, x0=x0, rtol=rtol, atol=np.inf, callback=calls.append,
                                     callback_type="pr_norm")
            xs, info_s = sla.gmres(A, b, x0=x0, rtol=rtol, atol=np.inf)
            assert info == info_s == 0
            np.testing.assert_array_equal(x, xs)
            np.testing.assert_array_equal(x, np.zeros(30) if x0 is None else x0)
    assert calls == []
    assert gpugmres.solve(A, b, atol=np.inf)[1].steps == 0


def test_singular_systems_return_the_last_well_defined_x():
    systems = [
        # A, b: a zero on the diagonal of the small triangle at the first step and at the second
        (np.zeros((3, 3)), np.array([1.0, 2.0, 3.0])),
        (np.array([[1.0, 0, 0], [1, 0, 0], [0, 0, 3]]), np.array([1.0, 0, 0])),  # x = e_0 / 2
        (np.diag([1.0, 1.0], 1), np.array([0.0, 0, 1])),  # nilpotent: no step reduces the residual
    ]
    for A, b in systems:
        x, report = gpugmres.solve(A, b)
        xs, info_s = sla.gmres(A, b)
        assert report.info == info_s == 30 and not report.converged
        assert report.stop == "singular triangle" and "singular triangle: R[" in report.reason
        np.testing.assert_allclose(x, xs, atol=1e-15)
    assert gpugmres.gmres(*systems[1])[0].tolist() == [0.5, 0, 0]


def test_a_singular_preconditioner_gives_scipys_best_reachable_x():
    # SciPy's defective-preconditioner case: the range of A M misses e_2; x solves M A x = M b.
    M = np.diag([1.0, 1.0, 0.0])
    A, b, x0 = np.diag([2.0, 3.0, 4.0]), np.array([0.0, 1, 1]), np.array([1.0, 0, 0])
    x, report = gpugmres.solve(A, b, x0, M=M, rtol=1e-15, atol=0)
    xs, info_s = sla.gmres(A, b, x0, M=M, rtol=1e-15, atol=0)
    assert report.info == info_s == 30 and report.stop == "singular triangle"
    np.testing.assert_allclose(x, [0, 1 / 3, 0], atol=1e-15)
    np.testing.assert_allclose(x, xs, atol=1e-15)
    assert report.true_residual == pytest.approx(np.sqrt(0.5))


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csr"])
def test_a_pivot_lost_to_rounding_is_no_singular_matrix(sparse):
    # The first entry swamps every Hessenberg column; the pivot it leaves at the second step is
    # rounding beside its column. The solve restarts from there and converges.
    A = np.diag([2.0**63 - 1, 5, 6])
    x, report = gpugmres.solve(sp.csr_matrix(A) if sparse else A, np.array([1, 1.5, 2]), rtol=1e-12)
    assert report.info == 0 and report.stop == "converged"
    np.testing.assert_allclose(x, [2.0**-63, 0.3, 1 / 3], rtol=1e-15)


def test_pr_norm_with_m_is_scipys_preconditioned_residual():
    # SciPy's own case: one step of the 1-D Laplacian, M = 1e-3 I gives 1e-3 times the value.
    A = sp.csr_array(sp.diags([1.0, -2.0, 1.0], [-1, 0, 1], shape=(6, 6)))
    b = np.ones(6)
    for M, value in ((None, 0.81649658092772603), (1e-3 * np.eye(6), 1e-3 * 0.81649658092772603)):
        for kind in ("pr_norm", "legacy"):
            seen = []
            gpugmres.gmres(A, b, np.zeros(6), rtol=1e-16, maxiter=1, M=M, callback=seen.append, callback_type=kind)
            np.testing.assert_allclose(seen[:1], [value], rtol=1e-10)
    # A general M: with 'legacy', maxiter counts steps, so the last value reported is that of the
    # returned x, inside a cycle and after a restart.
    A, b = convection_diffusion(6, 0.7)
    d = np.linspace(0.1, 3.0, len(b))
    for M, precond in ((np.diag(d), None), (None, "jacobi")):
        m = np.diag(d) if M is not None else np.diag(1 / np.diag(A))
        for steps in (1, 4, 7):
            seen = []
            x, report = gpugmres.solve(A, b, M=M, precond=precond, restart=5, maxiter=steps, callback=seen.append,
                                       callback_type="legacy")
            assert report.steps == len(seen) == steps
            # (the default dcgs2 has applied A*M^-1 to the next vector already when a cycle is cut short)
            ahead = 1 if steps % 5 != 0 else 0
            assert report.preconditioner_applies == 2 * steps + report.cycles + ahead
            expected = np.linalg.norm(m @ (b - A @ x)) / np.linalg.norm(b)
            assert seen[-1] == pytest.approx(expected, rel=1e-10)


def test_float32_comes_back_float32_computed_in_double():
    A, b = convection_diffusion(10, 0.3)
    A32, b32 = A.astype(np.float32), b.astype(np.float32)
    seen = []
    x32, report = gpugmres.solve(A32, b32, rtol=1e-12, restart=40, callback=seen.append, callback_type="x")
    x64, _ = gpugmres.solve(A32.astype(np.float64), b32.astype(np.float64), rtol=1e-12, restart=40)
    assert x32.dtype == np.float32 and report.converged
    assert all(v.dtype == np.float32 for v in seen) and len(seen) == report.cycles
    # the double solution rounded once: a tolerance no single-precision solve would meet
    np.testing.assert_array_equal(x32, x64.astype(np.float32))
    # float32 with float64 (or integers) is float64, as in SciPy
    for other in (b32.astype(np.float64), b32.astype(np.int64)):
        assert gpugmres.gmres(A32, other)[0].dtype == sla.gmres(A32, other)[0].dtype == np.float64


def test_report_matches_callback_and_residual():
    A, b = convection_diffusion(12, 0.4)
    seen = []
    x, report = gpugmres.solve(A, b, rtol=1e-9, restart=15, callback=seen.append, callback_type="pr_norm")
    assert report.converged and report.info == 0 and report.stop == "converged" and report.reason == ""
    assert report.steps == len(seen) and report.estimates == tuple(seen)
    assert report.restart == 15 and report.ortho == "dcgs2" and report.operator == "dense"
    assert report.preconditioner == "none" and report.preconditioner_applies == 0
    assert report.cycles == len(report.cycle_residuals) >= report.steps / 15
    assert report.initial_residual == pytest.approx(1.0)
    assert report.true_residual == pytest.approx(relative_residual(A, b, x), rel=1e-6, abs=1e-14)
    assert report.true_residual < 1e-9
    assert report.products >= report.steps
    assert report.uploads >= 3 and report.bytes_up >= A.nbytes + 2 * b.nbytes
    assert report.downloads >= 1 and report.bytes_down >= b.nbytes
    assert report.launches > report.steps and report.round_trips > 0
    with pytest.raises(AttributeError):
        report.steps = 0
    assert "converged=True" in repr(report) and "steps=%d" % report.steps in repr(report)
    assert "operator='dense'" in repr(report)


def test_report_says_why_an_unconverged_solve_ended():
    A, b = convection_diffusion(20, 0.5)
    _, cycles = gpugmres.solve(A, b, rtol=1e-8, restart=10, maxiter=2)
    assert (cycles.info, cycles.stop, cycles.cycles) == (2, "max cycles", 2)
    assert cycles.reason.startswith("the 2 cycles ran out at a relative residual of ")
    _, steps = gpugmres.solve(A, b, rtol=1e-8, restart=10, maxiter=15, callback=lambda e: None)
    assert (steps.info, steps.stop, steps.steps, steps.cycles) == (15, "max steps", 15, 2)


def test_start_vector_is_used_and_kept():
    A, b = demo_system(40, 9)
    exact = np.linalg.solve(A, b)
    x0 = exact + 1e-3
    keep = x0.copy()
    x, report = gpugmres.solve(A, b, x0, rtol=1e-10)
    assert report.converged
    np.testing.assert_array_equal(x0, keep)
    assert report.initial_residual == pytest.approx(relative_residual(A, b, x0), rel=1e-9)
    np.testing.assert_allclose(x, exact, rtol=1e-8)


@pytest.mark.parametrize("family,args,restart", [("demo", (150, 5), 20), ("convection-diffusion", (15, 0.8), 25)])
def test_orthogonalizations_agree(family, args, restart):
    A, b = build(family, args)
    x_mgs, r_mgs = gpugmres.solve(A, b, rtol=1e-12, restart=restart, ortho="mgs")
    x_cgs2, r_cgs2 = gpugmres.solve(A, b, rtol=1e-12, restart=restart, ortho="cgs2")
    assert r_mgs.converged and r_cgs2.converged
    assert (r_mgs.ortho, r_cgs2.ortho) == ("mgs", "cgs2")
    assert r_mgs.steps == r_cgs2.steps
    np.testing.assert_allclose(x_cgs2, x_mgs, rtol=0, atol=1e-12 * np.linalg.norm(x_mgs, np.inf))


@pytest.mark.parametrize(
    "b,x0,expected",
    [
        ([0.0, 0.0, 0.0], None, [0.0, 0.0, 0.0]),   # zero right-hand side
        ([0.0, 0.0, 0.0], [1.0, 2.0, 3.0], [0.0, 0.0, 0.0]),  # ... whatever the start
        ([2.0, 4.0, 8.0], [0.5, 1.0, 2.0], [0.5, 1.0, 2.0]),  # the start already solves it
    ],
    ids=["zero b", "zero b, start given", "exact start"],
)
def test_solved_at_the_start_takes_no_step(b, x0, expected):
    A = np.diag([4.0, 4.0, 4.0])
    calls = []
    x, report = gpugmres.solve(A, b, x0, callback=calls.append, callback_type="pr_norm")
    assert report.converged and report.steps == 0 and calls == []
    np.testing.assert_array_equal(x, expected)
    xs, info_s = sla.gmres(A, np.array(b), None if x0 is None else np.array(x0))
    assert info_s == 0
    np.testing.assert_allclose(x, xs, atol=1e-15)
