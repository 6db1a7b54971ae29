"""What the module accepts, what it converts, and what it rejects."""

import tracemalloc

import numpy as np
import pytest

import gpugmres
from hooks import live_bytes

N = 4
A0 = np.asfortranarray(np.eye(N) * 4 + 0.5)
B0 = np.arange(1.0, N + 1)


def with_value(array, index, value):
    out = np.array(array, dtype=float)
    out[index] = value
    return out


BAD = [
    # (A, b, keyword arguments), exception, words of the message
    ("non-square", (np.ones((3, 4)), np.ones(3), {}), ValueError, "square"),
    ("b too short", (A0, np.ones(N - 1), {}), ValueError, "b must hold 4 values"),
    ("b a matrix", (A0, np.ones((N, 2)), {}), ValueError, "b must be a vector"),
    ("x0 too long", (A0, B0, {"x0": np.ones(N + 1)}), ValueError, "x0 must hold 4 values"),
    ("NaN in A", (with_value(A0, (2, 1), np.nan), B0, {}), ValueError, r"A contains NaN at \(2, 1\)"),
    ("inf in b", (A0, with_value(B0, 3, -np.inf), {}), ValueError, "b contains an infinity at index 3"),
    ("NaN in x0", (A0, B0, {"x0": with_value(np.zeros(N), 0, np.nan)}), ValueError, "x0 contains NaN"),
    ("3-D A", (np.ones((2, 2, 2)), np.ones(2), {}), ValueError, "2-D"),
    ("1-D A", (np.ones(4), np.ones(4), {}), ValueError, "2-D"),
    ("empty A", (np.zeros((0, 0)), np.zeros(0), {}), ValueError, "empty"),
    ("empty b", (A0, [], {}), ValueError, "b must hold 4 values"),
    ("ragged A", ([[1.0, 2.0], [3.0]], [1.0, 2.0], {}), ValueError, "inhomogeneous"),
    ("strings", (np.array([["a", "b"], ["c", "d"]]), np.ones(2), {}), TypeError, "real or complex numbers"),
    ("numeric strings", ([["1", "0"], ["0", "1"]], np.ones(2), {}), TypeError, "real or complex numbers"),
    ("string b", (A0, "abcd", {}), TypeError, "real or complex numbers"),
    ("objects", (np.array([[object(), 1], [2, 3]], dtype=object), np.ones(2), {}), TypeError,
     "real or complex numbers"),
    ("restart=0", (A0, B0, {"restart": 0}), ValueError, "restart"),
    ("restart huge", (A0, B0, {"restart": 2**70}), ValueError, "restart"),
    ("restart float", (A0, B0, {"restart": 2.5}), TypeError, "restart must be an integer"),
    ("rtol=0", (A0, B0, {"rtol": 0.0}), ValueError, "tolerance"),
    ("rtol<0", (A0, B0, {"rtol": -1e-8}), ValueError, "tolerance"),
    ("rtol=nan", (A0, B0, {"rtol": np.nan}), ValueError, "tolerance"),
    ("rtol=inf", (A0, B0, {"rtol": np.inf}), ValueError, "tolerance"),
    ("rtol text", (A0, B0, {"rtol": "small"}), TypeError, "rtol"),
    ("atol<0", (A0, B0, {"atol": -1e-9}), ValueError, "absolute tolerance"),
    ("atol=nan", (A0, B0, {"atol": np.nan}), ValueError, "absolute tolerance"),
    ("atol=None", (A0, B0, {"atol": None}), ValueError, "atol must be a real, non-negative number"),
    ("atol legacy", (A0, B0, {"atol": "legacy"}), ValueError, "atol must be a real, non-negative number"),
    ("rtol=0 and atol=0", (A0, B0, {"rtol": 0.0, "atol": 0.0}), ValueError, "absolute tolerance greater than 0"),
    ("callback_type unknown", (A0, B0, {"callback_type": "steps"}), ValueError, "Unknown callback_type"),
    ("x0 another string", (A0, B0, {"x0": "b"}), ValueError, "'Mb'"),
    ("M of another shape", (A0, B0, {"M": np.eye(N + 1)}), ValueError, r"M must have the shape of A, \(4, 4\)"),
    ("M a string", (A0, B0, {"M": "ilu"}), TypeError, "M must be a LinearOperator"),
    ("precond unknown", (A0, B0, {"precond": "ilu1"}), ValueError, "precond: unknown 'ilu1'"),
    ("precond not a string", (A0, B0, {"precond": 1}), TypeError, "precond must be None or a string"),
    ("precond and M", (A0, B0, {"precond": "jacobi", "M": np.eye(N)}), ValueError, "not both"),
    ("maxiter=0", (A0, B0, {"maxiter": 0}), ValueError, "maxiter"),
    ("maxiter<0", (A0, B0, {"maxiter": -3}), ValueError, "maxiter"),
    ("ortho=x", (A0, B0, {"ortho": "x"}), ValueError, "orthogonalization"),
    ("device=gpu", (A0, B0, {"device": "gpu"}), ValueError, "device"),
    ("callback not callable", (A0, B0, {"callback": 3}), TypeError, "callable"),
]


@pytest.mark.parametrize("entry", ["gmres", "solve"])
@pytest.mark.parametrize("case,call,error,words", BAD, ids=[c[0] for c in BAD])
def test_bad_input_raises(entry, case, call, error, words):
    A, b, kwargs = call
    with pytest.raises(error, match=words):
        getattr(gpugmres, entry)(A, b, **kwargs)


def expected(A, b):
    return np.linalg.solve(np.asarray(A, dtype=float), np.ravel(np.asarray(b, dtype=float)))


@pytest.mark.parametrize(
    "A,b",
    [
        (A0.tolist(), B0.tolist()),                       # nested lists
        (np.ascontiguousarray(A0), B0.reshape(N, 1)),     # C order, b as a column
        (A0.astype(np.float32), B0.astype(np.int64)),     # other number types
        (np.eye(N, dtype=np.int32) * 3 + 1, B0[::-1]),    # integers, b a reversed view
        (np.array([[5.0]]), [2.0]),                       # order 1
    ],
    ids=["lists", "C order", "float32", "int32", "order 1"],
)
def test_array_likes_are_converted(A, b):
    x, info = gpugmres.gmres(A, b, rtol=1e-12)
    assert info == 0 and x.dtype == np.float64 and x.shape == (len(expected(A, b)),)
    np.testing.assert_allclose(x, expected(A, b), rtol=1e-10)


@pytest.mark.parametrize("order", ["F", "C"])
def test_view_with_larger_leading_dimension_is_solved(order):
    rng = np.random.default_rng(3)
    big = np.array(rng.uniform(-1, 1, (9, 9)) + 20 * np.eye(9), order=order)
    A = big[1:7, 1:7]  # ld 9, a unit row (F) or column (C) stride
    b = rng.uniform(-1, 1, 6)
    assert not A.flags.f_contiguous and not A.flags.c_contiguous
    x, info = gpugmres.gmres(A, b, rtol=1e-13)
    assert info == 0
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-11)


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("value,words", [(np.nan, "NaN"), (-np.inf, "an infinity")])
def test_non_finite_value_far_into_a_large_matrix_is_named(order, value, words):
    # A's values are checked block by block on their way to the device: the last block's too.
    n = 700
    A = np.array(np.eye(n) * 4.0, order=order)
    A[n - 2, n - 5] = value
    x0 = np.full(n, 0.5)
    with pytest.raises(ValueError, match=rf"A contains {words} at \({n - 2}, {n - 5}\)"):
        gpugmres.gmres(A, np.ones(n), x0)
    np.testing.assert_array_equal(x0, 0.5)
    assert live_bytes() == 0


def test_readonly_inputs_are_accepted():
    A = A0.copy(order="F")
    A.flags.writeable = False
    b = B0.copy()
    b.flags.writeable = False
    x, info = gpugmres.gmres(A, b, rtol=1e-12)
    assert info == 0
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-10)


def peak_bytes(call):
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


N_BIG = 300
F_BIG = np.asfortranarray(np.random.default_rng(5).uniform(-1, 1, (N_BIG, N_BIG)) + N_BIG * np.eye(N_BIG))
MATRIX_BYTES = N_BIG * N_BIG * 8


def padded(order):
    """F_BIG in a larger array of `order`, as a view whose rows (C) or columns (F) are contiguous
    with a larger leading dimension."""
    if order == "C":
        big = np.zeros((N_BIG, N_BIG + 3))
        big[:, :N_BIG] = F_BIG
        return big[:, :N_BIG]
    big = np.zeros((N_BIG + 3, N_BIG), order="F")
    big[:N_BIG] = F_BIG
    return big[:N_BIG]


@pytest.mark.parametrize(
    "make",
    [lambda: F_BIG, lambda: np.ascontiguousarray(F_BIG), lambda: padded("C"), lambda: padded("F")],
    ids=["Fortran order", "C order", "C view, rows padded", "Fortran view, columns padded"],
)
def test_float64_matrix_is_read_in_place(make):
    A, b = make(), np.ones(N_BIG)
    x_ref, _ = gpugmres.solve(F_BIG, b, rtol=1e-12)
    x, report = gpugmres.solve(A, b, rtol=1e-12)
    # x and the report are all the module allocates: no copy of A
    assert peak_bytes(lambda: gpugmres.solve(A, b, rtol=1e-12)) < MATRIX_BYTES // 4
    # the device's own copy is the one upload of A's values
    assert MATRIX_BYTES <= report.bytes_up < MATRIX_BYTES + 100 * N_BIG * 8
    np.testing.assert_allclose(x, x_ref, rtol=1e-11)


def test_other_number_types_are_converted_once():
    for A in (F_BIG.astype(np.float32), np.ascontiguousarray(F_BIG).astype(np.float32)):
        assert MATRIX_BYTES <= peak_bytes(lambda: gpugmres.gmres(A, np.ones(N_BIG))) < 2 * MATRIX_BYTES
