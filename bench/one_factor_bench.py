"""One fixed effect at scale: quorin's default and Diagonal configurations
beside statspai-hdfe's weighted demean and the NumPy closed form.

Two panels (--panels): 3,000,000 rows over 1,000,000 levels and 10,000,000
rows over 100 levels (each row's level uniform at random), weights lognormal
with sigma 1.5, y a level effect plus noise. Each the median of --repeats
runs, at each thread count of --threads:

  default     quorin.solve(codes, y, weights=w): build and solve
  Diagonal    the same with PreconditionerConfig.Diagonal
  statspai    statspai_hdfe.demean_2d_weighted on one column (where installed)
  numpy       the weighted level means by np.bincount, and y minus them

with each method's iterations and its error against the closed form (max
over rows of |demeaned - closed form| / max|y|; the closed form is computed
once, by np.bincount). Each thread count runs in a process of its own
(quorin's pool reads QUORIN_NUM_THREADS once).

    python bench/one_factor_bench.py [python ...] [--threads 1,4] [--repeats 5] [--panels 3M/1M,10M/100]

Several interpreters (say, quorin before and after a change, each installed
in its own environment) are measured in turn and printed side by side.
"""

import argparse
import json
import os
import subprocess
import sys
import time


PANELS = {"3M/1M": (3_000_000, 1_000_000), "10M/100": (10_000_000, 100)}


def panel(n, levels):
    import numpy as np

    rng = np.random.default_rng(11)
    codes = rng.integers(0, levels, n).astype(np.uint32)
    y = rng.standard_normal(levels)[codes] + rng.standard_normal(n)
    w = rng.lognormal(0.0, 1.5, n)
    return codes, y, w


def closed_form(codes, y, w):
    import numpy as np

    sums = np.bincount(codes, weights=w * y)
    weights = np.bincount(codes, weights=w)
    means = np.divide(sums, weights, out=np.zeros_like(sums), where=weights > 0)
    return y - means[codes]


def measure(repeats, threads, panel_name):
    import warnings

    import numpy as np

    import quorin
    from quorin import PreconditionerConfig

    codes, y, w = panel(*PANELS[panel_name])
    cats = np.asfortranarray(codes[:, None])
    exact = closed_form(codes, y, w)
    scale = float(np.max(np.abs(y)))

    def median(call):
        times, out = [], None
        for _ in range(repeats):
            t = time.perf_counter()
            out = call()
            times.append(time.perf_counter() - t)
        return float(np.median(times)), out

    def error(d):
        return float(np.max(np.abs(np.asarray(d).ravel() - exact)) / scale)

    rows = {}
    for name, cfg in (("default", None), ("Diagonal", PreconditionerConfig.Diagonal)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            seconds, r = median(lambda: quorin.solve(cats, y, weights=w, preconditioner=cfg))
        rows[name] = dict(seconds=seconds, iterations=r.iterations, error=error(r.demeaned),
                          converged=bool(r.converged), warned=bool(caught))
    try:
        import statspai_hdfe

        statspai_hdfe.set_num_threads(threads)
        fe = [codes.astype(np.int64)]
        wsum = [np.zeros(int(codes.max()) + 1)]

        def statspai():
            x = np.asfortranarray(y[:, None].copy())
            info = statspai_hdfe.demean_2d_weighted(x, fe, wsum, w, 1000, 0.0, 1e-8, True, 1)
            return x, info

        seconds, (x, info) = median(statspai)
        rows["statspai"] = dict(seconds=seconds, iterations=info[0]["iters"], error=error(x),
                                converged=bool(info[0]["converged"]), warned=False)
    except ImportError:
        rows["statspai"] = None
    seconds, d = median(lambda: closed_form(codes, y, w))
    rows["numpy"] = dict(seconds=seconds, iterations=0, error=error(d), converged=True, warned=False)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("python", nargs="*", help="interpreters to compare")
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--panels", default=",".join(PANELS))
    parser.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--panel", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.repeats, args.child, args.panel)))
        return
    pythons = args.python or [sys.executable]
    for name in args.panels.split(","):
        for threads in (int(t) for t in args.threads.split(",")):
            env = dict(os.environ, QUORIN_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
                       OPENBLAS_NUM_THREADS="1")
            print(f"{name} rows/levels, {threads} thread{'s' if threads > 1 else ''}:")
            print(f"  {'':4s} {'method':10s} {'seconds':>9s} {'iterations':>11s} {'error':>9s} "
                  f"{'converged':>10s} {'warned':>7s}")
            for i, py in enumerate(pythons):
                out = subprocess.run([py, __file__, f"--child={threads}", f"--panel={name}",
                                      f"--repeats={args.repeats}"],
                                     check=True, capture_output=True, text=True, env=env).stdout
                rows = json.loads(out.strip().splitlines()[-1])
                for method, row in rows.items():
                    if row is None:
                        print(f"  #{i + 1:<3d} {method:10s} {'not installed':>9s}")
                        continue
                    print(f"  #{i + 1:<3d} {method:10s} {row['seconds']:9.3f} {row['iterations']:11d} "
                          f"{row['error']:9.1e} {str(row['converged']):>10s} {str(row['warned']):>7s}")
    for i, py in enumerate(pythons):
        print(f"#{i + 1}: {py}")


if __name__ == "__main__":
    main()
