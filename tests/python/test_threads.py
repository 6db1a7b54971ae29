"""Solves from several Python threads at once."""

import threading

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

import gpugmres
from hooks import live_bytes
from systems import convection_diffusion, demo_system


def test_four_threads_solve_at_once():
    systems = [demo_system(150, 11), convection_diffusion(12, 0.3), demo_system(60, 12), convection_diffusion(9, 1.2)]
    # Dense, CSR, and matrix-free: the operator's matvec, like the callback, needs the GIL while
    # its thread holds the device lock.
    forms = [np.asarray, sp.csr_matrix, sla.aslinearoperator, lambda A: sla.aslinearoperator(sp.coo_array(A))]
    results = [None] * len(systems)
    errors = []
    start = threading.Barrier(len(systems) + 1)
    done = threading.Event()

    def work(i):
        try:
            A, b = systems[i]
            op = forms[i](A)
            start.wait()
            steps = []
            for ortho in ("mgs", "cgs2"):
                # The callback needs the GIL while this thread holds the device lock.
                x, report = gpugmres.solve(op, b, rtol=1e-10, restart=40, ortho=ortho, callback=steps.append)
                results[i] = (x, report, len(steps))
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    def ask_for_the_device():
        # Holds the GIL when it calls in, while solves hold the device lock.
        start.wait()
        while not done.is_set():
            gpugmres.device_info()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(systems))]
    asker = threading.Thread(target=ask_for_the_device, daemon=True)
    for t in threads + [asker]:
        t.start()
    for t in threads:
        t.join(600)  # a guard against a deadlock hanging the suite
        assert not t.is_alive(), "a solving thread did not finish"
    done.set()
    asker.join(600)
    assert not asker.is_alive()
    assert errors == []
    for (A, b), (x, report, steps), kind in zip(systems, results, ["dense", "csr", "callback", "callback"]):
        assert report.converged and report.ortho == "cgs2" and report.operator == kind
        assert steps > report.steps  # both solves called back on this thread
        np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-7)
    assert live_bytes() == 0
