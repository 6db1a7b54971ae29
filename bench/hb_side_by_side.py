#!/usr/bin/env python3
"""gmres-solve beside two SciPys' CSR GMRES on Harwell-Boeing files: no preconditioner, restart n.

Each Harwell-Boeing file (real, assembled: RUA, RSA, RZA) is read here, field by field as its
Fortran formats say (right-hand sides skipped: SciPy's hb_read refuses files that hold them), and
written with mmwrite (17 significant digits, so the values are the file's) to WORK/NAME.mtx. Then bench/scipy_side_by_side.py runs on WORK under each
--python interpreter in turn (Debian's /usr/bin/python3 with its SciPy, a venv with the current
release, ...): gmres-solve --precond none and that interpreter's scipy.sparse.linalg.gmres on the
same CSR matrix, b = A*1, x0 = 0, restart n, one cycle, rtol 1e-7, one thread, best of --repeat
runs each. The table puts every interpreter's SciPy beside gmres-solve's runs of the same
round. Time to solution: SciPy's gmres call (its allocations included) against gmres-solve's
set-up (the upload and the solver's allocations) plus its solve, from its report; ours/SciPy is
their ratio within the round.

usage:
  python3 bench/hb_side_by_side.py FILE.rua ... --gmres-solve build/release/src/solve/gmres-solve \\
      --python /usr/bin/python3 --python VENV/bin/python [--work DIR] [--repeat 3] [--rounds 2] [--csv FILE]

Harwell-Boeing files that Debian ships: libsuperlu-dist-dev's tests/EXAMPLE/big.rua (add32,
n = 4960) and g20.rua (n = 400), libsuperlu-doc's examples/g20.rua; fetch them with
`apt-get download libsuperlu-dist-dev && dpkg -x libsuperlu-dist-dev_*.deb DIR`.
Needs numpy and scipy in every interpreter. Exit code 0 when every run measured every file.
"""

import argparse
import csv
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_args(argv):
    p = argparse.ArgumentParser(description="gmres-solve beside SciPy's gmres on Harwell-Boeing files")
    p.add_argument("files", nargs="+", help="Harwell-Boeing files (or Matrix Market files, taken as they are)")
    p.add_argument("--gmres-solve", required=True, dest="tool", help="path of the gmres-solve program")
    p.add_argument("--python", action="append", dest="pythons",
                   help="an interpreter whose SciPy to measure (repeatable; default /usr/bin/python3)")
    p.add_argument("--work", default="build/hb-side-by-side", help="directory for the converted files")
    p.add_argument("--repeat", type=int, default=3, help="runs per solver and file in a round; the best is kept")
    p.add_argument("--rounds", type=int, default=1, help="rounds over the interpreters (default 1)")
    p.add_argument("--csv", help="also write the table as CSV to this file")
    args = p.parse_args(argv)
    if args.repeat < 1 or args.rounds < 1:
        p.error("--repeat and --rounds must be at least 1")
    for f in args.files:
        if not os.path.isfile(f):
            p.error(f"'{f}' is not a file")
    if not (os.path.isfile(args.tool) and os.access(args.tool, os.X_OK)):
        p.error(f"'{args.tool}' is not an executable file")
    args.pythons = args.pythons or ["/usr/bin/python3"]
    for py in args.pythons:
        if not (os.path.isfile(py) and os.access(py, os.X_OK)):
            p.error(f"'{py}' is not an executable file")
    return args


def convert(files, work):
    """WORK/NAME.mtx for every file, written from the Harwell-Boeing file unless it is Matrix Market."""
    import scipy.io

    os.makedirs(work, exist_ok=True)
    for stale in os.listdir(work):  # only this run's files are measured
        if stale.endswith(".mtx"):
            os.remove(os.path.join(work, stale))
    for f in files:
        name = os.path.splitext(os.path.basename(f))[0]
        a = scipy.io.mmread(f) if f.endswith(".mtx") else read_hb(f)
        scipy.io.mmwrite(os.path.join(work, name + ".mtx"), a.tocoo(), precision=17)


def fortran_fields(fmt):
    """(per line, width) of a Fortran edit descriptor such as (13i6), (3E26.18) or (1P5E16.8)."""
    m = re.fullmatch(r"\(\s*(?:\d+P)?\s*(\d*)\s*[IEDFG](\d+)(?:\.\d+)?(?:E\d+)?\s*\)", fmt.strip(), re.IGNORECASE)
    if m is None:
        raise ValueError(f"unsupported Fortran format '{fmt.strip()}'")
    return int(m.group(1) or 1), int(m.group(2))


def fixed_fields(lines, fmt, count, kind):
    """count numbers of the given kind, read field by field (fields may touch: no separator)."""
    per_line, width = fortran_fields(fmt)
    out = []
    for line in lines:
        for i in range(per_line):
            text = line[i * width:(i + 1) * width].strip()
            if text:
                out.append(kind(text.replace("D", "E").replace("d", "e")))
    if len(out) < count:
        raise ValueError(f"{len(out)} numbers where the header says {count}")
    return out[:count]


def read_hb(path):
    """A real assembled Harwell-Boeing matrix (RUA, RSA or RZA) as a SciPy CSR matrix; right-hand
    sides, if the file holds any, are skipped. Symmetric and skew-symmetric storage is expanded."""
    import numpy as np
    import scipy.sparse as sp

    with open(path, encoding="ascii", errors="replace") as f:
        lines = f.read().splitlines()
    cards = [int(c) for c in lines[1].split()]
    ptr_cards, ind_cards, val_cards = cards[1:4]
    rhs_cards = cards[4] if len(cards) > 4 else 0
    kind = lines[2][:3].upper()
    nrow, ncol, nnz = (int(c) for c in lines[2][3:].split()[:3])
    if kind[0] != "R" or kind[2] != "A" or kind[1] not in "USZ":
        raise ValueError(f"{path}: matrix type {kind}: only real assembled (RUA, RSA, RZA) is read")
    fmt = lines[3]
    first = 4 + (1 if rhs_cards > 0 else 0)
    ptr = fixed_fields(lines[first:first + ptr_cards], fmt[0:16], ncol + 1, int)
    first += ptr_cards
    ind = fixed_fields(lines[first:first + ind_cards], fmt[16:32], nnz, int)
    first += ind_cards
    val = fixed_fields(lines[first:first + val_cards], fmt[32:52], nnz, float)
    a = sp.csc_matrix((np.array(val), np.array(ind) - 1, np.array(ptr) - 1), shape=(nrow, ncol))
    if kind[1] != "U":  # the lower triangle is stored: add the mirrored strict part
        strict = sp.tril(a, k=-1)
        a = a + (strict.T if kind[1] == "S" else -strict.T)
    return sp.csr_matrix(a)


def run_one(py, args, csv_path):
    """One run of scipy_side_by_side.py under interpreter py; its rows by name."""
    cmd = [py, os.path.join(HERE, "scipy_side_by_side.py"), args.work, "--gmres-solve", args.tool,
           "--threads", "1", "--repeat", str(args.repeat), "--precond", "none", "--csv", csv_path]
    done = subprocess.run(cmd, capture_output=True, text=True)
    head = done.stdout.splitlines()[0] if done.stdout else ""
    if done.returncode not in (0, 1) or not os.path.isfile(csv_path):
        raise RuntimeError(f"{py}: exit {done.returncode}: {done.stderr.strip()[-400:]}")
    with open(csv_path, newline="", encoding="utf-8") as f:
        return head, {r["name"]: r for r in csv.DictReader(f)}


def main():
    args = parse_args(sys.argv[1:])
    convert(args.files, args.work)
    version = {}
    results = []  # (round, python, rows)
    for rnd in range(args.rounds):
        for i, py in enumerate(args.pythons):
            head, rows = run_one(py, args, os.path.join(args.work, f"round{rnd}_python{i}.csv"))
            version[py] = head
            results.append((rnd, py, rows))
    for py in args.pythons:
        print(f"{py}: {version[py]}")
    names = sorted(results[0][2])
    heads = ["system", "n", "nnz", "round", "SciPy of", "steps ours/SciPy", "relres ours", "relres SciPy",
             "s ours", "s SciPy", "ours/SciPy"]
    lines, bad = [], False
    for name in names:
        for rnd, py, rows in results:
            r = rows.get(name, {})
            if r.get("error"):
                bad = True
            lines.append([name, r.get("n", "-"), r.get("nnz", "-"), str(rnd + 1), py,
                          f"{r.get('steps_ours', '-')}/{r.get('steps_scipy', '-')}",
                          fmt(r.get("relres_ours"), ".2e"), fmt(r.get("relres_scipy"), ".2e"),
                          fmt(ours_s(r), ".4g"), fmt(r.get("solve_s_scipy"), ".4g"),
                          fmt(ratio(ours_s(r), r.get("solve_s_scipy")), ".2f") +
                          (f" ({r['error']})" if r.get("error") else "")])
    print(" | ".join(heads))
    for line in lines:
        print(" | ".join(line))
    if args.csv:
        with open(args.csv, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f)
            w.writerow(heads)
            w.writerows(lines)
    return 1 if bad else 0


def ours_s(r):
    """gmres-solve's time to solution: set-up plus solve (None when the run failed)."""
    try:
        return float(r["solve_s_ours"]) + float(r["setup_s_ours"])
    except (KeyError, TypeError, ValueError):
        return None


def ratio(a, b):
    try:
        return float(a) / float(b)
    except (TypeError, ValueError, ZeroDivisionError):
        return None


def fmt(v, form):
    try:
        return format(float(v), form)
    except (TypeError, ValueError):
        return "-"


if __name__ == "__main__":
    sys.exit(main())
