#!/usr/bin/env python3
"""GMRES(30) with hypre's BoomerAMG through PETSc (petsc4py) on systems written by
`amg-bench --dump DIR`: the CPU library peer of our amg. Run with Debian's python3 and its
petsc4py (scripts/bootstrap --peers), one thread.

    PETSC_DIR=/usr/lib/petscdir/petsc3.18/x86_64-linux-gnu-real \\
        /usr/bin/python3 bench/boomeramg_peer.py DIR/wind_261121 [--tol 1e-7] [--restart 30] [--maxiter 3000]

Two rows a system:
- right: BoomerAMG as a right preconditioner, the stop on the true residual ||b - A x|| / ||b||
  (PETSc's unpreconditioned norm), as ours;
- left: PETSc's default side, left, which stops on the preconditioned residual; its true residual
  is given beside it.
Each: steps, the true relative residual, set-up (KSPSetUp: BoomerAMG's hierarchy) and solve seconds
apart, x0 = 0. BoomerAMG runs with PETSc's default options for it.
"""
import argparse
import time

import numpy as np
from petsc4py import PETSc


def load(base):
    rowptr = np.fromfile(base + ".rowptr", dtype=np.int64)
    col = np.fromfile(base + ".col", dtype=np.int32)
    val = np.fromfile(base + ".val", dtype=np.float64)
    b = np.fromfile(base + ".b", dtype=np.float64)
    n = len(rowptr) - 1
    ints = PETSc.IntType
    A = PETSc.Mat().createAIJ(size=(n, n), csr=(rowptr.astype(ints), col.astype(ints), val))
    A.assemble()
    return A, b


def solve(A, b, side, tol, restart, maxiter):
    ksp = PETSc.KSP().create()
    ksp.setOperators(A)
    ksp.setType("gmres")
    ksp.setGMRESRestart(restart)
    ksp.setTolerances(rtol=tol, atol=0.0, max_it=maxiter)
    if side == "right":
        ksp.setPCSide(PETSc.PC.Side.RIGHT)
        ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
    pc = ksp.getPC()
    pc.setType("hypre")
    pc.setHYPREType("boomeramg")
    ksp.setInitialGuessNonzero(False)
    bv = A.createVecLeft()
    bv.setArray(b)
    x = A.createVecRight()
    t0 = time.perf_counter()
    ksp.setUp()
    t1 = time.perf_counter()
    ksp.solve(bv, x)
    t2 = time.perf_counter()
    r = A.createVecLeft()
    A.mult(x, r)
    rel = np.linalg.norm(b - r.getArray()) / np.linalg.norm(b)
    return ksp.getIterationNumber(), rel, t1 - t0, t2 - t1, ksp.getConvergedReason()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("systems", nargs="+")
    ap.add_argument("--tol", type=float, default=1e-7)
    ap.add_argument("--restart", type=int, default=30)
    ap.add_argument("--maxiter", type=int, default=3000)
    ap.add_argument("--side", default="right,left")
    a = ap.parse_args()
    print("system\tside\tsteps\tresidual\tsetup_s\tsolve_s\ttotal_s\treason")
    for base in a.systems:
        A, b = load(base)
        for side in a.side.split(","):
            steps, rel, setup, solve_s, reason = solve(A, b, side, a.tol, a.restart, a.maxiter)
            print(f"{base.split('/')[-1]}\tboomeramg-{side}\t{steps}\t{rel:.2e}\t{setup:.3f}\t{solve_s:.3f}"
                  f"\t{setup + solve_s:.3f}\t{reason}", flush=True)
        A.destroy()


if __name__ == "__main__":
    main()
