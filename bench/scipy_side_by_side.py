#!/usr/bin/env python3
"""gmres-solve beside SciPy's CSR GMRES on the Matrix Market files of a directory.

For each .mtx file in DIR (sorted by name), both solvers take b = A*1 and x0 = 0 and run one
full cycle of restarted GMRES (restart m = n unless --restart says less, one cycle, rtol 1e-7,
atol 0):

  * gmres-solve FILE --restart m --tol 1e-7 --max-cycles 1 --report - --quiet --device host
    [--storage S] [--ortho O] --threads T -o x.npy, repeated; its own "read" and "solve" seconds
    from the JSON report, best of the runs;
  * scipy.io.mmread, .tocsr() as float64, then scipy.sparse.linalg.gmres(A, b, x0=zeros,
    rtol=1e-7, atol=0, restart=m, maxiter=1), timed with time.perf_counter around the call
    alone, best of the runs; mmread timed the same way.

The true relative residual ||b - A*x|| / ||b|| of both solutions is computed here, by the same
CSR product, so the two columns are measured alike. OpenBLAS (and SciPy's Matrix Market reader)
run on --threads threads, 1 by default.

usage:
  python3 bench/scipy_side_by_side.py DIR --gmres-solve build/release/src/solve/gmres-solve \
      [--threads 1|2] [--repeat 3] [--restart M] [--storage sparse|dense] [--ortho mgs|cgs2] \
      [--csv FILE]

Needs numpy and scipy (a venv: python3 -m venv VENV && VENV/bin/pip install numpy scipy).
Exit code 0 when every file was measured, 1 when gmres-solve failed on one (its row says why),
2 for bad usage.
"""

import argparse
import os
import sys


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="gmres-solve beside scipy.sparse.linalg.gmres on the .mtx files of a directory")
    p.add_argument("dir", help="directory holding the .mtx files")
    p.add_argument("--gmres-solve", required=True, dest="tool", help="path of the gmres-solve program")
    p.add_argument("--threads", type=int, default=1, choices=(1, 2),
                   help="OpenBLAS threads for both solvers (default 1)")
    p.add_argument("--repeat", type=int, default=3, help="runs per solver and file; the best is kept (default 3)")
    p.add_argument("--restart", type=int, default=0, help="restart length m for both (default n: full GMRES)")
    p.add_argument("--storage", choices=("sparse", "dense"),
                   help="gmres-solve's --storage (only for a build whose --help lists it)")
    p.add_argument("--ortho", choices=("mgs", "cgs2", "dcgs2"), help="gmres-solve's --ortho (its default when absent)")
    p.add_argument("--precond", choices=("none", "auto", "jacobi", "ilu0"),
                   help="gmres-solve's --precond (only for a build whose --help lists it); SciPy runs without one, "
                        "so only none compares like with like")
    p.add_argument("--csv", help="also write the table as CSV to this file")
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat must be at least 1")
    if args.restart < 0:
        p.error("--restart must be at least 1 (or 0 for n)")
    if not os.path.isdir(args.dir):
        p.error(f"'{args.dir}' is not a directory")
    if not (os.path.isfile(args.tool) and os.access(args.tool, os.X_OK)):
        p.error(f"'{args.tool}' is not an executable file")
    return args


ARGS = parse_args(sys.argv[1:])
# OpenBLAS reads its thread count once, when numpy loads it: set before the import.
os.environ["OPENBLAS_NUM_THREADS"] = str(ARGS.threads)
os.environ["OMP_NUM_THREADS"] = str(ARGS.threads)

import json  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy  # noqa: E402
import scipy.io  # noqa: E402
import scipy.sparse.linalg  # noqa: E402

try:  # SciPy's Matrix Market reader is threaded; its module-level knob is the documented one.
    import scipy.io._fast_matrix_market as _fmm  # noqa: E402

    _fmm.PARALLELISM = ARGS.threads
except ImportError:  # an older SciPy reads on one thread anyway
    pass

TOL = 1e-7


def relative_residual(a, x, b):
    # ||b - A*x|| / ||b||, the stopping measure of both solvers
    return float(np.linalg.norm(b - a @ x) / np.linalg.norm(b))


def tool_help(tool):
    done = subprocess.run([tool, "--help"], capture_output=True, text=True)
    return done.stdout + done.stderr


def run_ours(path, m, x_path):
    """Runs gmres-solve ARGS.repeat times; returns (report of the fastest solve, best read s) or raises."""
    cmd = [ARGS.tool, path, "--restart", str(m), "--tol", repr(TOL), "--max-cycles", "1", "--report", "-",
           "--quiet", "--device", "host", "--threads", str(ARGS.threads), "-o", x_path]
    if ARGS.storage:
        cmd += ["--storage", ARGS.storage]
    if ARGS.ortho:
        cmd += ["--ortho", ARGS.ortho]
    if ARGS.precond:
        cmd += ["--precond", ARGS.precond]
    best, best_read = None, float("inf")
    for _ in range(ARGS.repeat):
        done = subprocess.run(cmd, capture_output=True, text=True)
        # 0: converged, 1: ran without converging; both write the report and x
        if done.returncode not in (0, 1):
            msg = done.stderr.strip().splitlines()
            raise RuntimeError(f"gmres-solve exit {done.returncode}: {msg[-1] if msg else 'no message'}")
        report = json.loads(done.stdout)
        best_read = min(best_read, report["seconds"]["read"])
        if best is None or report["seconds"]["solve"] < best["seconds"]["solve"]:
            best = report
    return best, best_read


def gmres(a, b, **kw):
    """SciPy's gmres with rtol TOL: the keyword is rtol from SciPy 1.12 on, tol before."""
    try:
        return scipy.sparse.linalg.gmres(a, b, rtol=TOL, **kw)
    except TypeError:
        return scipy.sparse.linalg.gmres(a, b, tol=TOL, **kw)


def run_scipy(path):
    """Reads with mmread and solves with SciPy's gmres; returns a dict of what the table shows."""
    read_s = float("inf")
    for _ in range(ARGS.repeat):
        t0 = time.perf_counter()
        raw = scipy.io.mmread(path)
        read_s = min(read_s, time.perf_counter() - t0)
    a = scipy.sparse.csr_matrix(raw, dtype=np.float64)
    n = a.shape[0]
    m = n if ARGS.restart == 0 else min(ARGS.restart, n)
    b = a @ np.ones(n)
    solve_s, x, info = float("inf"), None, None
    for _ in range(ARGS.repeat):
        x0 = np.zeros(n)
        t0 = time.perf_counter()
        x, info = gmres(a, b, x0=x0, atol=0.0, restart=m, maxiter=1)
        solve_s = min(solve_s, time.perf_counter() - t0)
    # One more, untimed run counts the inner steps (the callback sees every Arnoldi step).
    steps = [0]

    def count(_):
        steps[0] += 1

    gmres(a, b, x0=np.zeros(n), atol=0.0, restart=m, maxiter=1, callback=count, callback_type="pr_norm")
    return {"a": a, "b": b, "n": n, "m": m, "nnz": a.nnz, "x": x, "converged": info == 0, "steps": steps[0],
            "solve_s": solve_s, "read_s": read_s}


COLUMNS = ["name", "n", "nnz", "steps_ours", "steps_scipy", "conv_ours", "conv_scipy", "relres_ours",
           "relres_scipy", "solve_s_ours", "solve_s_scipy", "solve_ratio", "read_s_ours", "read_s_scipy",
           "setup_s_ours"]


def measure(path):
    name = os.path.splitext(os.path.basename(path))[0]
    sp = run_scipy(path)
    row = {"name": name, "n": sp["n"], "nnz": sp["nnz"], "steps_scipy": sp["steps"], "conv_scipy": sp["converged"],
           "relres_scipy": relative_residual(sp["a"], sp["x"], sp["b"]), "solve_s_scipy": sp["solve_s"],
           "read_s_scipy": sp["read_s"]}
    with tempfile.TemporaryDirectory() as tmp:
        x_path = os.path.join(tmp, "x.npy")
        try:
            ours, read_s = run_ours(path, sp["m"], x_path)
        except (RuntimeError, ValueError, KeyError) as e:
            row["error"] = str(e)
            return row
        x = np.load(x_path)
    relres = relative_residual(sp["a"], x, sp["b"])
    reported = ours["true_residual"]
    if abs(relres - reported) > 1e-6 * max(relres, reported) + 1e-15:
        print(f"{name}: the report's true residual {reported:.3e} differs from the recomputed {relres:.3e}",
              file=sys.stderr)
    row.update({"steps_ours": ours["steps"], "conv_ours": ours["converged"], "relres_ours": relres,
                "solve_s_ours": ours["seconds"]["solve"], "setup_s_ours": ours["seconds"]["upload"], "read_s_ours": read_s,
                "solve_ratio": ours["seconds"]["solve"] / sp["solve_s"]})
    return row


def cell(row, key):
    if key not in row:
        return "-"
    v = row[key]
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if key.startswith("relres"):
            return f"{v:.2e}"
        if key == "solve_ratio":
            return f"{v:.2f}"
        return f"{v:.4f}"
    return str(v)


def print_table(rows):
    heads = ["name", "n", "nnz", "steps ours/scipy", "conv ours/scipy", "relres ours", "relres scipy",
             "solve s ours", "solve s scipy", "ours/scipy", "read s ours", "read s scipy"]
    lines = []
    for r in rows:
        lines.append([cell(r, "name"), cell(r, "n"), cell(r, "nnz"),
                      f"{cell(r, 'steps_ours')}/{cell(r, 'steps_scipy')}",
                      f"{cell(r, 'conv_ours')}/{cell(r, 'conv_scipy')}",
                      cell(r, "relres_ours"), cell(r, "relres_scipy"), cell(r, "solve_s_ours"),
                      cell(r, "solve_s_scipy"), cell(r, "solve_ratio"), cell(r, "read_s_ours"),
                      cell(r, "read_s_scipy")])
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(heads)]

    def fmt(cells):
        return "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    print(fmt(heads))
    print("  ".join("-" * w for w in widths))
    for line in lines:
        print(fmt(line))
    for r in rows:
        if "error" in r:
            print(f"{r['name']}: {r['error']}")


def main():
    files = sorted(f for f in os.listdir(ARGS.dir) if f.endswith(".mtx"))
    if not files:
        print(f"no .mtx file in '{ARGS.dir}'", file=sys.stderr)
        return 2
    help_text = tool_help(ARGS.tool)
    if ARGS.storage and "--storage" not in help_text:
        print(f"'{ARGS.tool}' has no --storage option (see its --help)", file=sys.stderr)
        return 2
    if ARGS.precond and "--precond" not in help_text:
        print(f"'{ARGS.tool}' has no --precond option (see its --help)", file=sys.stderr)
        return 2
    storage = ARGS.storage or "the tool's default"
    ortho = ARGS.ortho or "the tool's default"
    print(f"gmres-solve {ARGS.tool} (storage: {storage}, ortho: {ortho}, precond: {ARGS.precond or 'default'}) beside SciPy {scipy.__version__} "
          f"CSR gmres; {ARGS.threads} OpenBLAS thread(s); restart {'n' if ARGS.restart == 0 else ARGS.restart}, "
          f"one cycle, rtol {TOL:g}; best of {ARGS.repeat}", flush=True)
    rows = []
    for f in files:
        rows.append(measure(os.path.join(ARGS.dir, f)))
        print(f"  {rows[-1]['name']} done", file=sys.stderr, flush=True)
    print_table(rows)
    if ARGS.csv:
        with open(ARGS.csv, "w", encoding="utf-8") as out:
            out.write(",".join(COLUMNS + ["error"]) + "\n")
            for r in rows:
                out.write(",".join(str(r.get(c, "")) for c in COLUMNS) + f",\"{r.get('error', '')}\"\n")
    return 1 if any("error" in r for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
