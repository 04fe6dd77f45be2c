"""A categories array that another thread writes during one-shot calls.

The one-shot functions read the caller's array in place with the interpreter
lock released. Changing it meanwhile is misuse, but each call must still end
with a result or an exception, never with a corrupted heap. The calls run in
a child process so that a crash fails the test instead of ending the run.
"""

import subprocess
import sys
import textwrap

CALLS = 12

SCRIPT = textwrap.dedent(
    f"""
    import threading

    import numpy as np
    import quorin

    # 3000 x 2000 levels over 200000 observations: the pair's cross table is
    # accumulated by the sparse path, which reads the codes twice.
    n = 200_000
    r = np.random.default_rng(0)
    C = np.asfortranarray(
        np.stack([r.integers(0, 3000, n), r.integers(0, 2000, n)], 1).astype(np.uint32)
    )
    orig = C[:, 0].copy()
    y = r.standard_normal(n)
    Y = np.asfortranarray(np.stack([y, -y], 1))
    options = quorin.LsmrOptions(maxiter=3)
    stop = threading.Event()

    def writer():
        g = np.random.default_rng(1)
        while not stop.is_set():
            s = g.integers(0, n, 2000)
            C[s, 0] = 2999
            C[s, 0] = orig[s]

    thread = threading.Thread(target=writer)
    thread.start()
    outcomes = []
    try:
        for k in range({CALLS}):
            try:
                if k % 2 == 0:
                    quorin.solve(C, y, options=options)
                else:
                    quorin.solve_batch(C, Y, options=options)
                outcomes.append("returned")
            except BaseException as e:
                outcomes.append(type(e).__module__ + "." + type(e).__qualname__)
    finally:
        stop.set()
        thread.join()
    print(" ".join(outcomes))
    """
)


def test_categories_changed_during_calls_end_in_result_or_exception():
    proc = subprocess.run(
        [sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcomes = proc.stdout.split()
    assert len(outcomes) == CALLS
    assert set(outcomes) <= {"returned", "quorin._quorin.FatalError", "builtins.ValueError"}
