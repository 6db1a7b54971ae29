#!/usr/bin/python3
"""gmres-solve and the Python module with ILU(0) beside PETSc's GMRES(30)+ILU(0) (petsc4py) and SciPy's gmres, one thread.

Systems: the Matrix Market files given with --mtx, and the generated families of amg-bench
(--generate FAMILY:N,...: poisson2d, poisson3d, wind, written by amg-bench --dump and stored as
Matrix Market files in --work, once). Every solver takes b = A*1, x0 = 0, right preconditioning,
restart 30, relative tolerance 1e-7 on the true residual ||b - A*x|| / ||b||, at most --max-steps
steps:

  * ours cold: gmres-solve FILE --precond ilu0 --restart 30 --tol 1e-7 --max-cycles steps/30
    --threads 1 --device host --report -, a fresh process per run; time to solution = the
    preconditioner's set-up (the factorization on the host) + the upload + the solve, from its
    JSON report. A fresh process pays the first touch of every page of its device (host) memory:
    the matrix, the factor and the basis;
  * ours warm: the Python module gpugmres, gpugmres.solve(A, b, rtol=1e-7, atol=0, restart=30,
    maxiter=steps/30 cycles, precond="ilu0", ortho="dcgs2", device="host") on the same CSR arrays
    (read in place) with OpenBLAS at one thread, every round in this one process, as PETSc's
    rounds are: the host device's freed blocks are cached and reused, so after the first round
    its memory is touched already. The module's report has no times, so the time to solution is
    the wall time of the call: the factorization + the upload + the solve + the download of x
    (the input checks on the Python side included, a few microseconds);
  * PETSc: a SeqAIJ matrix from the same CSR arrays, KSPGMRES with restart 30 (its default
    classical Gram-Schmidt), PCILU with 0 levels (natural ordering), PC side right, unpreconditioned
    norm, rtol 1e-7, atol 0; time to solution = KSPSetUp (the factorization) + KSPSolve;
  * SciPy: scipy.sparse.linalg.gmres(A, b, x0=0, restart=30) with M from spilu(fill_factor=1,
    drop_tol=0, natural ordering): SciPy has no ILU(0), so this is an incomplete LU of the same fill
    budget, not the same factor, and its steps differ; time to solution = spilu + gmres.

The solvers run in --repeat rounds, one run of each per round, so that a round's times are taken
moments apart on a shared machine; each solver's best time is kept, and each ours / PETSc (cold
and warm) is the median over the rounds of the two times' ratio. The true relative residual of
each solution is computed here with the same CSR product. The table gives steps (ours cold / ours
warm / PETSc / SciPy), whether both of ours took PETSc's steps (to 2% or one step), the times and
the two ratios.

usage:
  build/pyenv/bin/python bench/petsc_side_by_side.py --gmres-solve build/release/src/solve/gmres-solve \\
      --amg-bench build/release/bench/amg-bench --mtx examples/*.mtx \\
      --generate wind:2.5e4,poisson2d:1e5 [--work DIR] [--repeat 3] [--max-steps 3000] [--csv FILE]
      [--no-scipy] [--no-warm]

Needs Debian's python3-petsc4py and python3-scipy (scripts/bootstrap installs them), so run it with
Debian's /usr/bin/python3, or with a virtual environment made from it with its system packages
that holds the module built from this tree:
  /usr/bin/python3 -m venv --system-site-packages build/pyenv
  build/pyenv/bin/pip install scikit-build-core nanobind
  build/pyenv/bin/pip install --no-build-isolation --config-settings=build-dir=build/pywheel .
(--no-warm leaves the module out). petsc4py is found through PETSC_DIR, or else in Debian's
real-scalar PETSc directory when the /usr/lib/petsc link (from libpetsc-real-dev) is missing.
Exit code 0 when every system was measured, 1 when a solver failed on one (its row says why),
2 for bad usage or the module missing without --no-warm.
"""

import argparse
import os
import sys

# One thread for every solver: set before numpy, SciPy and PETSc load their BLAS.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

FAMILIES = ("poisson2d", "poisson3d", "wind")
RESTART = 30
TOL = 1e-7


def parse_args(argv):
    p = argparse.ArgumentParser(description="gmres-solve with ILU(0) beside PETSc and SciPy, one thread")
    p.add_argument("--gmres-solve", required=True, dest="tool", help="path of the gmres-solve program")
    p.add_argument("--amg-bench", dest="amg_bench", help="path of amg-bench (for --generate)")
    p.add_argument("--mtx", nargs="*", default=[], help="Matrix Market files to solve")
    p.add_argument("--generate", default="", help="FAMILY:N,... of amg-bench's families (poisson2d, poisson3d, wind)")
    p.add_argument("--work", default="build/petsc-side-by-side", help="directory for the generated systems")
    p.add_argument("--repeat", type=int, default=3, help="runs per solver and system; the best is kept (default 3)")
    p.add_argument("--max-steps", type=int, default=3000, help="steps at most, a multiple of 30 (default 3000)")
    p.add_argument("--no-scipy", action="store_true", help="leave SciPy out")
    p.add_argument("--no-warm", action="store_true", help="leave out the Python module (ours warm)")
    p.add_argument("--csv", help="also write the table as CSV to this file")
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat must be at least 1")
    if args.max_steps < RESTART or args.max_steps % RESTART != 0:
        p.error(f"--max-steps must be a positive multiple of {RESTART}")
    if not (os.path.isfile(args.tool) and os.access(args.tool, os.X_OK)):
        p.error(f"'{args.tool}' is not an executable file")
    for f in args.mtx:
        if not os.path.isfile(f):
            p.error(f"'{f}' is not a file")
    args.systems = []
    for item in filter(None, args.generate.split(",")):
        family, _, size = item.partition(":")
        try:
            n = float(size)
        except ValueError:
            n = 0
        if family not in FAMILIES or not n >= 1:
            p.error(f"--generate: '{item}' is not FAMILY:N with FAMILY one of {', '.join(FAMILIES)}")
        args.systems.append((family, size))
    if args.systems and not (args.amg_bench and os.path.isfile(args.amg_bench) and os.access(args.amg_bench, os.X_OK)):
        p.error("--generate needs --amg-bench, the path of the amg-bench program")
    if not args.mtx and not args.systems:
        p.error("nothing to solve: give --mtx files or --generate systems")
    return args


ARGS = parse_args(sys.argv[1:])

import glob  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.io  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

try:
    import petsc4py  # noqa: E402
except ImportError:  # Debian's module without the /usr/lib/petsc link of the -dev package
    found = sorted(glob.glob("/usr/lib/petscdir/petsc*/x86_64-linux-gnu-real/lib/python3/dist-packages"))
    if not found:
        raise
    sys.path.append(found[-1])
    import petsc4py  # noqa: E402

petsc4py.init([sys.argv[0]])  # no options from our command line reach PETSc
from petsc4py import PETSc  # noqa: E402

gpugmres = None
if not ARGS.no_warm:
    try:
        import gpugmres  # noqa: E402
    except ImportError as e:
        print(f"petsc_side_by_side.py: the Python module gpugmres is not importable ({e}): build it from "
              "this tree into the Python that runs this script (see the usage), or give --no-warm", file=sys.stderr)
        sys.exit(2)


def relative_residual(a, x, b):
    return float(np.linalg.norm(b - a @ x) / np.linalg.norm(b))


def generated_file(family, size):
    """The Matrix Market file of amg-bench's system, written from its dump once."""
    os.makedirs(ARGS.work, exist_ok=True)
    done = subprocess.run([ARGS.amg_bench, "--family", family, "--sizes", size, "--dump", ARGS.work],
                          capture_output=True, text=True)
    # it says where: "wrote DIR/FAMILY_N.*"
    wrote = [line[len("wrote "):-len(".*")] for line in done.stdout.splitlines()
             if line.startswith("wrote ") and line.endswith(".*")]
    if done.returncode != 0 or len(wrote) != 1:
        raise RuntimeError(f"amg-bench --dump failed: {done.stderr.strip() or done.stdout.strip()}")
    base = wrote[0]
    path = base + ".mtx"
    if not os.path.isfile(path) or os.path.getmtime(path) < os.path.getmtime(base + ".rowptr"):
        rowptr = np.fromfile(base + ".rowptr", dtype=np.int64)
        col = np.fromfile(base + ".col", dtype=np.int32)
        val = np.fromfile(base + ".val", dtype=np.float64)
        n = len(rowptr) - 1
        scipy.io.mmwrite(path, sp.csr_matrix((val, col, rowptr), shape=(n, n)).tocoo(), precision=17)
    return path


def run_ours(path):
    """One run of gmres-solve: its time to solution, steps, convergence and x."""
    x_path = os.path.join(ARGS.work, "x_ours.npy")
    cmd = [ARGS.tool, path, "--precond", "ilu0", "--restart", str(RESTART), "--tol", repr(TOL), "--max-cycles",
           str(ARGS.max_steps // RESTART), "--threads", "1", "--device", "host", "--quiet", "--report", "-",
           "-o", x_path]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode not in (0, 1):  # 1: ran without converging, x and the report written
        msg = done.stderr.strip().splitlines()
        raise RuntimeError(f"gmres-solve exit {done.returncode}: {msg[-1] if msg else 'no message'}")
    r = json.loads(done.stdout)
    total = r["preconditioner"]["setup_seconds"] + r["seconds"]["upload"] + r["seconds"]["solve"]
    return {"total": total, "steps": r["steps"], "converged": r["converged"], "x": np.load(x_path)}


def run_warm(a, b):
    """One solve through the Python module in this process: its wall time, steps, convergence and x."""
    t0 = time.perf_counter()
    x, r = gpugmres.solve(a, b, rtol=TOL, atol=0.0, restart=RESTART, maxiter=ARGS.max_steps // RESTART,
                          precond="ilu0", ortho="dcgs2", device="host")
    total = time.perf_counter() - t0
    return {"total": total, "steps": r.steps, "converged": r.converged, "x": x}


class PetscSystem:
    """The system as PETSc objects, made once; run() solves it once from x0 = 0."""

    def __init__(self, a, b):
        n = a.shape[0]
        self.n = n
        self.A = PETSc.Mat().createAIJ(size=(n, n), csr=(a.indptr.astype(PETSc.IntType),
                                                         a.indices.astype(PETSc.IntType), a.data),
                                       comm=PETSc.COMM_SELF)
        self.A.assemble()
        self.b = PETSc.Vec().createWithArray(b.copy(), comm=PETSc.COMM_SELF)

    def run(self):
        x = PETSc.Vec().createSeq(self.n, comm=PETSc.COMM_SELF)
        x.set(0.0)
        ksp = PETSc.KSP().create(comm=PETSc.COMM_SELF)
        ksp.setOperators(self.A)
        ksp.setType(PETSc.KSP.Type.GMRES)
        ksp.setGMRESRestart(RESTART)
        ksp.setPCSide(PETSc.PC.Side.RIGHT)
        ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
        ksp.setTolerances(rtol=TOL, atol=0.0, max_it=ARGS.max_steps)
        ksp.setInitialGuessNonzero(False)
        pc = ksp.getPC()
        pc.setType(PETSc.PC.Type.ILU)
        pc.setFactorLevels(0)
        t0 = time.perf_counter()
        ksp.setUp()  # the factorization
        ksp.solve(self.b, x)
        total = time.perf_counter() - t0
        result = {"total": total, "steps": ksp.getIterationNumber(), "converged": ksp.getConvergedReason() > 0,
                  "x": x.getArray().copy()}
        ksp.destroy()
        x.destroy()
        return result

    def destroy(self):
        self.A.destroy()
        self.b.destroy()


def run_scipy(a, b):
    """One run of SciPy's gmres with spilu: its time to solution, steps, convergence and x."""
    n = a.shape[0]
    steps = [0]

    def count(_):
        steps[0] += 1

    t0 = time.perf_counter()
    ilu = spla.spilu(a.tocsc(), drop_tol=0.0, fill_factor=1.0, permc_spec="NATURAL", diag_pivot_thresh=0.0)
    M = spla.LinearOperator((n, n), matvec=ilu.solve)
    common = dict(x0=np.zeros(n), restart=RESTART, maxiter=ARGS.max_steps // RESTART, M=M, callback=count,
                  callback_type="pr_norm")
    try:
        x, info = spla.gmres(a, b, rtol=TOL, atol=0.0, **common)
    except TypeError:  # SciPy before 1.12 calls it tol
        x, info = spla.gmres(a, b, tol=TOL, atol=0.0, **common)
    return {"total": time.perf_counter() - t0, "steps": steps[0], "converged": info == 0, "x": x}


def same_steps(ours, petsc):
    return abs(ours - petsc) <= max(1, 0.02 * petsc)


def measure(name, path):
    """The solvers in rounds, one run of each per round, so that the rounds' ratios compare runs
    taken moments apart; the best time of each and the median of the rounds' ours / PETSc."""
    raw = scipy.io.mmread(path)
    a = sp.csr_matrix(raw, dtype=np.float64)
    a.sort_indices()
    b = a @ np.ones(a.shape[0])
    row = {"name": name, "n": a.shape[0], "nnz": a.nnz}
    petsc = PetscSystem(a, b)
    solvers = [("ours", lambda: run_ours(path)), ("petsc", petsc.run)]
    if not ARGS.no_warm:
        solvers.append(("warm", lambda: run_warm(a, b)))
    if not ARGS.no_scipy:
        solvers.append(("scipy", lambda: run_scipy(a, b)))
    best, ratios, warm_ratios = {}, [], []
    for _ in range(ARGS.repeat):
        times = {}
        for who, run in solvers:
            if f"error_{who}" in row:
                continue
            try:
                r = run()
            except Exception as e:  # noqa: BLE001 (the row says what failed)
                row[f"error_{who}"] = str(e)
                continue
            times[who] = r["total"]
            if who not in best or r["total"] < best[who]["total"]:
                best[who] = r
        if "ours" in times and "petsc" in times:
            ratios.append(times["ours"] / times["petsc"])
        if "warm" in times and "petsc" in times:
            warm_ratios.append(times["warm"] / times["petsc"])
    petsc.destroy()
    for who, r in best.items():
        row[f"steps_{who}"] = r["steps"]
        row[f"conv_{who}"] = "yes" if r["converged"] else "no"
        row[f"relres_{who}"] = relative_residual(a, r["x"], b)
        row[f"s_{who}"] = r["total"]
    if ratios:
        row["ours_over_petsc"] = float(np.median(ratios))
    if warm_ratios:
        row["warm_over_petsc"] = float(np.median(warm_ratios))
    if "steps_petsc" in row and ("steps_ours" in row or "steps_warm" in row):
        ours = [row[k] for k in ("steps_ours", "steps_warm") if k in row]
        row["same_steps"] = "yes" if all(same_steps(s, row["steps_petsc"]) for s in ours) else "no"
    return row


COLUMNS = ["name", "n", "nnz", "steps_ours", "steps_warm", "steps_petsc", "steps_scipy", "same_steps", "conv_ours",
           "conv_warm", "conv_petsc", "conv_scipy", "relres_ours", "relres_warm", "relres_petsc", "relres_scipy",
           "s_ours", "s_warm", "s_petsc", "s_scipy", "ours_over_petsc", "warm_over_petsc"]


def cell(row, key):
    v = row.get(key)
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.2e}" if key.startswith("relres") else f"{v:.4g}"
    return str(v)


def main():
    os.makedirs(ARGS.work, exist_ok=True)  # x of each run of ours goes there
    systems = [(os.path.splitext(os.path.basename(f))[0], f) for f in ARGS.mtx]
    for family, size in ARGS.systems:
        systems.append((f"{family} {size}", generated_file(family, size)))
    print(f"one thread; b = A*1, x0 = 0, GMRES({RESTART}) with ILU(0) on the right, rtol {TOL:g} on ||b - Ax||/||b||, "
          f"at most {ARGS.max_steps} steps; best of {ARGS.repeat} rounds (ours/PETSc: median of the rounds' ratios); "
          "time to solution = factorization + solve; ours cold = gmres-solve, a fresh process a run (its report's "
          "set-up + upload + solve), ours warm = gpugmres.solve, every round in this process (the call's wall time)")
    print(f"PETSc {'.'.join(map(str, PETSc.Sys.getVersion()))} (petsc4py {petsc4py.__version__}), "
          f"SciPy {scipy.__version__} (spilu fill factor 1: not the same factor), gmres-solve {ARGS.tool}"
          + ("" if gpugmres is None else f", gpugmres {os.path.dirname(gpugmres.__file__)}"))
    heads = ["system", "n", "nnz", "steps cold/warm/PETSc/SciPy", "same", "relres cold", "relres warm", "relres PETSc",
             "relres SciPy", "s cold", "s warm", "s PETSc", "s SciPy", "cold/PETSc", "warm/PETSc"]
    rows = []
    failed = False
    print(" | ".join(heads))
    sys.stdout.flush()
    for name, path in systems:
        row = measure(name, path)
        rows.append(row)
        errors = [f"{k[6:]}: {v}" for k, v in row.items() if k.startswith("error_")]
        failed = failed or any(k in ("error_ours", "error_warm", "error_petsc") for k in row)
        steps = "/".join(cell(row, f"steps_{w}") for w in ("ours", "warm", "petsc", "scipy"))
        print(" | ".join([name, str(row["n"]), str(row["nnz"]), steps, cell(row, "same_steps"),
                          cell(row, "relres_ours"), cell(row, "relres_warm"), cell(row, "relres_petsc"),
                          cell(row, "relres_scipy"), cell(row, "s_ours"), cell(row, "s_warm"), cell(row, "s_petsc"),
                          cell(row, "s_scipy"), cell(row, "ours_over_petsc"), cell(row, "warm_over_petsc")]
                         + (["; ".join(errors)] if errors else [])))
        sys.stdout.flush()
    if ARGS.csv:
        with open(ARGS.csv, "w") as out:
            out.write(",".join(COLUMNS) + "\n")
            for row in rows:
                out.write(",".join("" if row.get(k) is None else str(row[k]) for k in COLUMNS) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
