#!/usr/bin/env python3
"""PyAMG beside amg-bench: the same systems (written by `amg-bench --dump DIR`), the same
tolerance, restart and x0 = 0; PyAMG's own GMRES acceleration, in its right-preconditioned
(flexible) form so that the stop is on the true residual ||b - A x|| as ours; set-up and solve
timed apart.

    amg-bench --family wind --sizes 1e4 --dump /tmp/sys
    python bench/pyamg_peer.py /tmp/sys/wind_10000 [--method sa,rs] [--tol 1e-7] [--restart 30]

One tab-separated row per system and method: steps (preconditioner applications), the true
relative residual, set-up and solve seconds, levels, operator and grid complexity.
"""
import argparse
import time

import numpy as np
import pyamg
import scipy.sparse as sp


def load(base):
    rowptr = np.fromfile(base + ".rowptr", dtype=np.int64)
    col = np.fromfile(base + ".col", dtype=np.int32)
    val = np.fromfile(base + ".val", dtype=np.float64)
    b = np.fromfile(base + ".b", dtype=np.float64)
    n = len(rowptr) - 1
    return sp.csr_matrix((val, col, rowptr), shape=(n, n)), b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("systems", nargs="+")
    ap.add_argument("--method", default="sa,rs")
    ap.add_argument("--tol", type=float, default=1e-7)
    ap.add_argument("--restart", type=int, default=30)
    ap.add_argument("--maxiter", type=int, default=3000)
    a = ap.parse_args()
    print("system\tmethod\tsteps\tresidual\tsetup_s\tsolve_s\ttotal_s\tlevels\top_cx\tgrid_cx")
    for base in a.systems:
        A, b = load(base)
        for method in a.method.split(","):
            t0 = time.perf_counter()
            if method == "sa":
                ml = pyamg.smoothed_aggregation_solver(A, max_coarse=400)
            else:
                ml = pyamg.ruge_stuben_solver(A, max_coarse=400)
            t1 = time.perf_counter()
            residuals = []
            x, _ = pyamg.krylov.fgmres(A, b, x0=np.zeros_like(b), tol=a.tol, restart=a.restart,
                                       maxiter=max(1, a.maxiter // a.restart), M=ml.aspreconditioner(),
                                       residuals=residuals)
            t2 = time.perf_counter()
            rel = np.linalg.norm(b - A @ x) / np.linalg.norm(b)
            print(f"{base.split('/')[-1]}\t{method}\t{len(residuals) - 1}\t{rel:.2e}\t{t1 - t0:.3f}\t{t2 - t1:.3f}"
                  f"\t{t2 - t0:.3f}\t{len(ml.levels)}\t{ml.operator_complexity():.2f}\t{ml.grid_complexity():.2f}",
                  flush=True)


if __name__ == "__main__":
    main()
