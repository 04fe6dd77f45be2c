"""One fixed effect at tol=0: is the answer right, and is it called converged?

Unweighted panels of 1,000,000 and 4,000,000 rows over 3 and 100 levels
(each row's level uniform at random), y a 0/1 outcome (a linear probability
model) or standard normal, solved with quorin.solve(codes, y,
LsmrOptions(tol=0)) under the default configuration at each thread count of
--threads. Prints the error against the exact level means (math.fsum per
level: max over rows of |demeaned - exact| / max|y|), converged and
iterations.

    python bench/one_factor_tol0.py [python ...] [--threads 1,4]

Several interpreters (quorin before and after a change, each installed in its
own environment) are measured in turn and printed side by side; each thread
count runs in a process of its own.
"""

import argparse
import json
import math
import os
import subprocess
import sys


def cases():
    for n in (1_000_000, 4_000_000):
        for levels in (3, 100):
            for kind in ("0/1", "normal"):
                yield n, levels, kind


def panel(n, levels, kind):
    import numpy as np

    rng = np.random.default_rng(n + levels)
    codes = rng.integers(0, levels, n).astype(np.uint32)
    if kind == "0/1":
        y = (rng.random(n) < 0.3 + 0.4 * (codes % 2)).astype(float)
    else:
        y = rng.standard_normal(n) + codes % 5
    return codes, y


def exact_demeaned(codes, y, levels):
    import numpy as np

    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(levels + 1))
    means = np.zeros(levels)
    for c in range(levels):
        part = y[order[bounds[c]:bounds[c + 1]]]
        if len(part):
            means[c] = math.fsum(part.tolist()) / len(part)
    return y - means[codes]


def measure():
    import numpy as np

    import quorin

    rows = []
    for n, levels, kind in cases():
        codes, y = panel(n, levels, kind)
        exact = exact_demeaned(codes, y, levels)
        r = quorin.solve(codes[:, None], y, quorin.LsmrOptions(tol=0.0))
        error = float(np.max(np.abs(r.demeaned - exact)) / np.max(np.abs(y)))
        rows.append(dict(n=n, levels=levels, kind=kind, error=error, converged=bool(r.converged),
                         iterations=int(r.iterations)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("python", nargs="*", help="interpreters to compare")
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure()))
        return
    pythons = args.python or [sys.executable]
    print(f"{'threads':>7s} {'rows':>9s} {'levels':>6s} {'y':>6s}  " +
          "  ".join(f"#{i + 1} {'error':>8s} {'conv':>5s} {'it':>4s}" for i in range(len(pythons))))
    for threads in (int(t) for t in args.threads.split(",")):
        env = dict(os.environ, QUORIN_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
        results = []
        for py in pythons:
            out = subprocess.run([py, __file__, "--child"], check=True, capture_output=True,
                                 text=True, env=env).stdout
            results.append(json.loads(out.strip().splitlines()[-1]))
        for k, (n, levels, kind) in enumerate(cases()):
            cells = "  ".join(f"   {r[k]['error']:8.1e} {str(r[k]['converged']):>5s} "
                              f"{r[k]['iterations']:4d}" for r in results)
            print(f"{threads:7d} {n:9,d} {levels:6d} {kind:>6s}  {cells}")
    for i, py in enumerate(pythons):
        print(f"#{i + 1}: {py}")


if __name__ == "__main__":
    main()
