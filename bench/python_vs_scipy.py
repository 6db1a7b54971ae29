#!/usr/bin/env python3
"""gpugmres.gmres against scipy.sparse.linalg.gmres, the same call side by side.

Cases (each with SciPy's defaults: rtol 1e-5, atol 0, restart 20, maxiter 10n, x0 = 0):
  six-step dense     30 I + 0.14 U(-1, 1) of order 2000 (a fixed seed), six steps in both, as a
                     C-ordered array (NumPy's default), and as a Fortran-ordered one
  convdiff k P       the convection-diffusion family (tests/python/systems.py: -Δu + β(u_x + u_y)
                     on a k x k grid, cell Péclet number P, b = A·1) as a C-ordered dense array,
                     and as a CSR matrix
  helmholtz m κh ε   complex: gmres-bench's helmholtz family, the 2-D Helmholtz equation with a
                     complex shift (the shifted Laplacian), -Δu - κ²(1 + iε)u = f on the unit
                     square, 5-point stencil on an m x m interior grid with Dirichlet boundaries,
                     times h²: 4 - (κh)²(1 + iε) on the diagonal, -1 towards the four neighbours,
                     in CSR (complex128), b = A·1

Timing: rounds of one call of each library, alternating which goes first; the table gives the
median time of each and the median of the per-round ratios ours/SciPy (this machine's speed
drifts by tens of percent over minutes, ratios within a round far less). Every case checks first
that both libraries give the same info, the same number of steps and the same x to rounding.

Run with the module installed (pip install .) and SciPy in the same Python, e.g.
  OPENBLAS_NUM_THREADS=1 build/pyenv/bin/python bench/python_vs_scipy.py
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import gpugmres

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from systems import convection_diffusion  # noqa: E402


def six_step(n=2000, seed=1):
    rng = np.random.default_rng(seed)
    A = 30.0 * np.eye(n) + 0.14 * rng.uniform(-1, 1, (n, n))
    return A, rng.uniform(-1, 1, n)


def helmholtz(m, kh, eps):
    """The shifted-Laplacian case above (κh held fixed, as gmres-bench's family does); CSR
    complex128, columns ascending, and b = A·1."""
    T = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    I = sp.identity(m)
    A = (sp.kron(I, T) + sp.kron(T, I)).astype(np.complex128) - kh**2 * (1 + 1j * eps) * sp.identity(m * m)
    A = sp.csr_matrix(A)
    A.sort_indices()
    return A, A @ np.ones(m * m, dtype=np.complex128)


def steps_of(solver, A, b):
    seen = []
    x, info = solver(A, b, callback=seen.append, callback_type="pr_norm")
    return x, info, len(seen)


def check(name, A, b, tolerance=1e-10):
    x, info, steps = steps_of(gpugmres.gmres, A, b)
    xs, info_s, steps_s = steps_of(sla.gmres, A, b)
    err = np.abs(x - xs).max() / np.abs(xs).max()
    if info != info_s or steps != steps_s or err > tolerance:
        raise SystemExit(f"{name}: the libraries disagree: info {info} / {info_s}, steps {steps} / {steps_s}, "
                         f"x differs by {err:.1e}")
    return steps


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def measure(A, b, rounds):
    ours, theirs, ratios = [], [], []
    gpugmres.gmres(A, b)  # warm: the device's block cache, the libraries' buffers
    sla.gmres(A, b)
    for r in range(rounds):
        if r % 2:
            t_s = timed(lambda: sla.gmres(A, b))
            t_o = timed(lambda: gpugmres.gmres(A, b))
        else:
            t_o = timed(lambda: gpugmres.gmres(A, b))
            t_s = timed(lambda: sla.gmres(A, b))
        ours.append(t_o)
        theirs.append(t_s)
        ratios.append(t_o / t_s)
    return statistics.median(ours), statistics.median(theirs), statistics.median(ratios)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=21, help="rounds per case (default 21)")
    parser.add_argument("--family", default="20:0.5,30:0.5,40:0.5,20:20,30:20,40:20",
                        help="convection-diffusion cases as k:P,... (default %(default)s)")
    parser.add_argument("--helmholtz", default="100:0.5:0.5,316:0.5:0.5",
                        help="complex shifted-Laplacian cases in CSR as m:kappa*h:eps,... ('' for none; "
                             "default %(default)s)")
    parser.add_argument("--skip-six-step", action="store_true")
    parser.add_argument("--skip-family", action="store_true", help="no convection-diffusion cases")
    args = parser.parse_args()

    import scipy

    threads = os.environ.get("OPENBLAS_NUM_THREADS", "(unset)")
    print(f"# device: {gpugmres.device_info()}; OPENBLAS_NUM_THREADS={threads}; numpy {np.__version__}, "
          f"scipy {scipy.__version__}")
    print(f"{'case':34s} {'n':>6s} {'steps':>5s} {'ours ms':>9s} {'SciPy ms':>9s} {'ours/SciPy':>10s}")
    cases = []
    if not args.skip_six_step:
        A, b = six_step()
        cases.append(("six-step dense, C order", A, b))
        cases.append(("six-step dense, Fortran order", np.asfortranarray(A), b))
    for item in ([] if args.skip_family else args.family.split(",")):
        k, peclet = item.split(":")
        A, b = convection_diffusion(int(k), float(peclet))
        cases.append((f"convdiff k={k} P={peclet}, dense C", A, b))
        cases.append((f"convdiff k={k} P={peclet}, CSR", sp.csr_matrix(A), b))
    for item in filter(None, args.helmholtz.split(",")):
        m, kh, eps = item.split(":")
        A, b = helmholtz(int(m), float(kh), float(eps))
        cases.append((f"helmholtz m={m} κh={kh} ε={eps}, CSR", A, b))
    for name, A, b in cases:
        # Complex runs of hundreds of steps over many restarts: the two libraries' roundings
        # part further than in the real cases; the same steps and x to 1e-8 still say the same solve.
        steps = check(name, A, b, 1e-8 if np.iscomplexobj(b) else 1e-10)
        t_o, t_s, ratio = measure(A, b, args.rounds)
        print(f"{name:34s} {A.shape[0]:6d} {steps:5d} {1e3 * t_o:9.2f} {1e3 * t_s:9.2f} {ratio:10.2f}", flush=True)


if __name__ == "__main__":
    main()
