#!/usr/bin/env python3
"""Writes a system dumped by `amg-bench --dump` (BASE.rowptr, .col, .val) as a Matrix Market
coordinate file, for gmres-solve.

    python bench/raw_to_mtx.py BASE OUT.mtx
"""
import sys

import numpy as np
import scipy.io
import scipy.sparse as sp

base, out = sys.argv[1], sys.argv[2]
rowptr = np.fromfile(base + ".rowptr", dtype=np.int64)
col = np.fromfile(base + ".col", dtype=np.int32)
val = np.fromfile(base + ".val", dtype=np.float64)
n = len(rowptr) - 1
scipy.io.mmwrite(out, sp.csr_matrix((val, col, rowptr), shape=(n, n)), precision=17)
