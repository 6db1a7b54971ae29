"""Test systems shared by the Python tests."""

import numpy as np


def demo_system(n, seed):
    """The window's family: 30 on the diagonal, (r3 - r4)/100 off it, b = (300 + r1 - r2)/100,
    every r a uniform integer in 0..99."""
    rng = np.random.default_rng(seed)
    r = lambda *shape: rng.integers(0, 100, size=shape)  # noqa: E731
    A = (r(n, n) - r(n, n)) / 100.0
    np.fill_diagonal(A, 30.0)
    b = (300.0 + r(n) - r(n)) / 100.0
    return A, b


def convection_diffusion(k, peclet):
    """-Δu + β(u_x + u_y) on the unit square by central differences on a k x k interior grid
    (h = 1/(k+1), Dirichlet boundaries), times h²: 4 on the diagonal, -1 + P towards the east and
    north neighbours, -1 - P towards the west and south ones, P = βh/2. Dense, with b = A·1."""
    n = k * k
    A = np.zeros((n, n))
    for j in range(k):
        for i in range(k):
            p = i + k * j
            A[p, p] = 4.0
            if i + 1 < k:
                A[p, p + 1] = -1.0 + peclet
            if j + 1 < k:
                A[p, p + k] = -1.0 + peclet
            if i > 0:
                A[p, p - 1] = -1.0 - peclet
            if j > 0:
                A[p, p - k] = -1.0 - peclet
    return A, A @ np.ones(n)


def relative_residual(A, b, x):
    return np.linalg.norm(b - A @ x) / np.linalg.norm(b)


def shifted_laplacian(k, shift):
    """The 2-D Helmholtz model problem with a complex shift: the 5-point Laplacian on a k x k
    interior grid (Dirichlet boundaries) times h², minus shift on the diagonal, as a SciPy CSR
    matrix (complex symmetric, not Hermitian), with b = A·(1 + i·j/n)."""
    import scipy.sparse as sp

    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    I = sp.identity(k)
    A = (sp.kron(I, T) + sp.kron(T, I) - shift * sp.identity(k * k)).tocsr().astype(np.complex128)
    n = k * k
    return A, A @ (1 + 1j * np.arange(n) / n)
