"""What the module accepts, what it converts, and what it rejects."""

import tracemalloc

import numpy as np
import pytest

import gpugmres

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
    ("strings", (np.array([["a", "b"], ["c", "d"]]), np.ones(2), {}), TypeError, "real numbers"),
    ("numeric strings", ([["1", "0"], ["0", "1"]], np.ones(2), {}), TypeError, "real numbers"),
    ("string b", (A0, "abcd", {}), TypeError, "real numbers"),
    ("complex A", (A0 + 1j, B0, {}), TypeError, "complex"),
    ("objects", (np.array([[object(), 1], [2, 3]], dtype=object), np.ones(2), {}), TypeError, "real numbers"),
    ("restart=0", (A0, B0, {"restart": 0}), ValueError, "restart"),
    ("restart>n", (A0, B0, {"restart": N + 1}), ValueError, "restart"),
    ("restart huge", (A0, B0, {"restart": 2**70}), ValueError, "restart"),
    ("restart float", (A0, B0, {"restart": 2.5}), TypeError, "restart must be an integer"),
    ("rtol=0", (A0, B0, {"rtol": 0.0}), ValueError, "tolerance"),
    ("rtol<0", (A0, B0, {"rtol": -1e-8}), ValueError, "tolerance"),
    ("rtol=nan", (A0, B0, {"rtol": np.nan}), ValueError, "tolerance"),
    ("rtol=inf", (A0, B0, {"rtol": np.inf}), ValueError, "tolerance"),
    ("rtol text", (A0, B0, {"rtol": "small"}), TypeError, "rtol"),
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


def test_column_major_view_with_larger_leading_dimension_is_read_in_place():
    rng = np.random.default_rng(3)
    big = np.asfortranarray(rng.uniform(-1, 1, (9, 7)) + 20 * np.eye(9, 7))
    A = big[1:7, 1:7]  # ld 9, unit row stride
    b = rng.uniform(-1, 1, 6)
    assert not A.flags.f_contiguous and not A.flags.c_contiguous
    x, info = gpugmres.gmres(A, b, rtol=1e-13)
    assert info == 0
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-11)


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


def test_fortran_float64_matrix_is_not_copied_and_others_are_converted_once():
    n = 300
    rng = np.random.default_rng(5)
    F = np.asfortranarray(rng.uniform(-1, 1, (n, n)) + n * np.eye(n))
    C = np.ascontiguousarray(F)
    b = np.ones(n)
    matrix = n * n * 8
    assert peak_bytes(lambda: gpugmres.gmres(F, b)) < matrix // 4
    assert matrix <= peak_bytes(lambda: gpugmres.gmres(C, b)) < 2 * matrix
    # a view with a unit row stride is read in place too
    wide = np.asfortranarray(np.zeros((n + 3, n)))
    wide[:n] = F
    assert peak_bytes(lambda: gpugmres.gmres(wide[:n], b)) < matrix // 4
