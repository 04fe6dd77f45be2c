"""One fixed effect at scale: quorin's one-shot, Diagonal, reused-Solver and
batched solves beside statspai-hdfe's weighted demean and the NumPy closed
form, for one response and for ten.

Two panels (--panels): 3,000,000 rows over 1,000,000 levels and 10,000,000
rows over 100 levels (each row's level uniform at random), weights lognormal
with sigma 1.5, y a level effect plus noise, and Y an n x 10 Fortran-ordered
matrix of ten such responses (each column drawn from its own seed). At each
thread count of --threads, each time is the median of --repeats runs:

  default       quorin.solve(codes, y, weights=w): build and solve
  Diagonal      the same with PreconditionerConfig.Diagonal
  Solver.solve  s.solve(y), with s = quorin.Solver(cats, weights=w) built
                once beforehand (not timed)
  batch10       quorin.Solver(cats, weights=w) and its solve_batch(Y), timed
                together
  statspai      statspai_hdfe.demean_2d_weighted on a copy of y (one column)
  statspai10    the same on a copy of Y (ten columns at once)
  numpy         the weighted level means by np.bincount, and y minus them
  numpy10       the same for each column of Y (the level weights summed once)

Each row shows the seconds, the iterations (the most over the columns for the
ten-column methods), the error against the closed form (max over rows of
|demeaned - closed form| / max|y|, the worst column for ten columns; the
closed form is computed once, by np.bincount), whether it converged, whether
quorin warned, and, for batch10, statspai10 and numpy10, the peak
resident-memory increase in MB of the one call: measured in a fresh process
that builds the inputs, resets its high-water mark (VmHWM) and takes the
high-water mark after the call less the resident size before it. The copy of
Y that statspai demeans in place counts in its increase, as quorin's and
NumPy's demeaned outputs count in theirs. Below each table, for every
interpreter with quorin, the ratios batch10 / statspai10 and default /
statspai of the seconds.

    python bench/one_factor_bench.py [python ...] [--threads 1,4] [--repeats 3] [--panels 3M/1M,10M/100]

Several interpreters (say, quorin before and after a change, each installed
in its own environment) are measured in turn and printed side by side, "#k"
being the k-th interpreter. quorin's rows are measured in each interpreter
that imports it; statspai's rows only once, in the first interpreter that
imports statspai_hdfe, and NumPy's only in the first interpreter; "-" marks
a row not measured in that interpreter. Each thread count, and each memory
measurement, runs in a process of its own (quorin's pool reads
QUORIN_NUM_THREADS once).
"""

import argparse
import json
import os
import subprocess
import sys
import time


PANELS = {"3M/1M": (3_000_000, 1_000_000), "10M/100": (10_000_000, 100)}
COLUMNS = 10
METHODS = ("default", "Diagonal", "Solver.solve", "batch10", "statspai", "statspai10", "numpy",
           "numpy10")
MEMORY = ("batch10", "statspai10", "numpy10")


def panel(n, levels):
    import numpy as np

    rng = np.random.default_rng(11)
    codes = rng.integers(0, levels, n).astype(np.uint32)
    y = rng.standard_normal(levels)[codes] + rng.standard_normal(n)
    w = rng.lognormal(0.0, 1.5, n)
    return codes, y, w


def responses(codes, levels):
    """Ten responses shaped like y, each a level effect plus noise of its own seed."""
    import numpy as np

    Y = np.empty((len(codes), COLUMNS), order="F")
    for j in range(COLUMNS):
        rng = np.random.default_rng(100 + j)
        Y[:, j] = rng.standard_normal(levels)[codes]
        Y[:, j] += rng.standard_normal(len(codes))
    return Y


def closed_form(codes, y, w):
    import numpy as np

    sums = np.bincount(codes, weights=w * y)
    weights = np.bincount(codes, weights=w)
    means = np.divide(sums, weights, out=np.zeros_like(sums), where=weights > 0)
    return y - means[codes]


def closed_form_columns(codes, Y, w):
    """The closed form for each column of Y, the level weights summed once."""
    import numpy as np

    weights = np.bincount(codes, weights=w)
    out = np.empty_like(Y, order="F")
    for j in range(Y.shape[1]):
        sums = np.bincount(codes, weights=w * Y[:, j])
        means = np.divide(sums, weights, out=np.zeros_like(sums), where=weights > 0)
        np.subtract(Y[:, j], means[codes], out=out[:, j])
    return out


def importable(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def statspai_call(codes, w, threads):
    """statspai_hdfe's weighted demean of a copy of a column or matrix."""
    import numpy as np

    import statspai_hdfe

    statspai_hdfe.set_num_threads(threads)
    fe = [codes.astype(np.int64)]
    wsum = [np.zeros(int(codes.max()) + 1)]

    def call(x):
        x = np.asfortranarray(x.reshape(len(x), -1).copy(order="F"))
        info = statspai_hdfe.demean_2d_weighted(x, fe, wsum, w, 1000, 0.0, 1e-8, True, 1)
        return x, info

    return call


def measure(repeats, threads, panel_name, which):
    import warnings

    import numpy as np

    n, levels = PANELS[panel_name]
    codes, y, w = panel(n, levels)
    Y = responses(codes, levels)
    cats = np.asfortranarray(codes[:, None])
    exact = closed_form(codes, y, w)
    exact10 = closed_form_columns(codes, Y, w)
    scale = float(np.max(np.abs(y)))
    scale10 = np.max(np.abs(Y), axis=0)

    def median(call):
        times, out = [], None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for _ in range(repeats):
                out = None
                t = time.perf_counter()
                out = call()
                times.append(time.perf_counter() - t)
        return float(np.median(times)), out, bool(caught)

    def error(d):
        d = np.asarray(d)
        if d.ndim == 2 and d.shape[1] == COLUMNS:
            return float(np.max(np.max(np.abs(d - exact10), axis=0) / scale10))
        return float(np.max(np.abs(d.ravel() - exact)) / scale)

    def row(seconds, iterations, demeaned, converged, warned):
        return dict(seconds=seconds, iterations=int(np.max(iterations)), error=error(demeaned),
                    converged=bool(np.all(converged)), warned=warned)

    rows = dict.fromkeys(METHODS)
    if "quorin" in which:
        import quorin
        from quorin import PreconditionerConfig

        for name, cfg in (("default", None), ("Diagonal", PreconditionerConfig.Diagonal)):
            seconds, r, warned = median(
                lambda: quorin.solve(cats, y, weights=w, preconditioner=cfg))
            rows[name] = row(seconds, r.iterations, r.demeaned, r.converged, warned)
            del r
        s = quorin.Solver(cats, weights=w)
        seconds, r, warned = median(lambda: s.solve(y))
        rows["Solver.solve"] = row(seconds, r.iterations, r.demeaned, r.converged, warned)
        del r, s
        seconds, r, warned = median(lambda: quorin.Solver(cats, weights=w).solve_batch(Y))
        rows["batch10"] = row(seconds, r.iterations, r.demeaned, r.converged, warned)
        del r
    if "statspai" in which:
        call = statspai_call(codes, w, threads)
        for name, x in (("statspai", y), ("statspai10", Y)):
            seconds, (d, info), _ = median(lambda: call(x))
            rows[name] = row(seconds, [i["iters"] for i in info], d if d.shape[1] > 1 else d[:, 0],
                             [i["converged"] for i in info], False)
            del d
    if "numpy" in which:
        seconds, d, _ = median(lambda: closed_form(codes, y, w))
        rows["numpy"] = row(seconds, 0, d, True, False)
        seconds, d, _ = median(lambda: closed_form_columns(codes, Y, w))
        rows["numpy10"] = row(seconds, 0, d, True, False)
    return rows


def memory(threads, panel_name, method):
    """Peak resident-memory increase, in MB, of one call of `method`."""
    import numpy as np

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024

    n, levels = PANELS[panel_name]
    codes, y, w = panel(n, levels)
    Y = responses(codes, levels)
    del y
    cats = np.asfortranarray(codes[:, None])
    if method == "batch10":
        import quorin

        def call():
            return quorin.Solver(cats, weights=w).solve_batch(Y)
    elif method == "statspai10":
        demean = statspai_call(codes, w, threads)

        def call():
            return demean(Y)
    else:
        def call():
            return closed_form_columns(codes, Y, w)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    before = status("VmRSS")
    out = call()
    peak = status("VmHWM")
    del out
    return (peak - before) / 2**20


def cell(row, key, fmt, width):
    return f"{format(row[key], fmt) if row else '-':>{width}s}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("python", nargs="*", help="interpreters to compare")
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--panels", default=",".join(PANELS))
    parser.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--panel", default="", help=argparse.SUPPRESS)
    parser.add_argument("--which", default="", help=argparse.SUPPRESS)
    parser.add_argument("--memory", default="", help=argparse.SUPPRESS)
    parser.add_argument("--probe", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        print(json.dumps(dict(quorin=importable("quorin"), statspai=importable("statspai_hdfe"))))
        return
    if args.memory:
        print(json.dumps(memory(args.child, args.panel, args.memory)))
        return
    if args.child:
        print(json.dumps(measure(args.repeats, args.child, args.panel, args.which.split(","))))
        return
    pythons = args.python or [sys.executable]

    def run(py, env, *flags):
        out = subprocess.run([py, __file__, *flags], check=True, capture_output=True, text=True,
                             env=env).stdout
        return json.loads(out.strip().splitlines()[-1])

    has = [run(py, os.environ, "--probe") for py in pythons]
    which = [["quorin"] if h["quorin"] else [] for h in has]
    peer = next((i for i, h in enumerate(has) if h["statspai"]), None)
    if peer is not None:
        which[peer].append("statspai")
    which[0].append("numpy")
    for name in args.panels.split(","):
        for threads in (int(t) for t in args.threads.split(",")):
            env = dict(os.environ, QUORIN_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
                       OPENBLAS_NUM_THREADS="1")
            rows, peaks = [], []
            for py, what in zip(pythons, which):
                rows.append(run(py, env, f"--child={threads}", f"--panel={name}",
                                f"--repeats={args.repeats}", f"--which={','.join(what)}")
                            if what else dict.fromkeys(METHODS))
                peaks.append({method: run(py, env, f"--child={threads}", f"--panel={name}",
                                          f"--memory={method}")
                              for method in MEMORY if rows[-1][method]})
            print(f"{name} rows/levels, {threads} thread{'s' if threads > 1 else ''}:")
            print(f"  {'':4s} {'method':13s} {'seconds':>9s} {'iterations':>11s} {'error':>9s} "
                  f"{'converged':>10s} {'warned':>7s} {'peak MB':>8s}")
            for method in METHODS:
                for i, r in enumerate(rows):
                    row = r[method]
                    peak = f"{peaks[i][method]:8.0f}" if method in peaks[i] else (
                        f"{'-':>8s}" if method in MEMORY else "")
                    print(f"  #{i + 1:<3d} {method:13s} {cell(row, 'seconds', '9.3f', 9)} "
                          f"{cell(row, 'iterations', 'd', 11)} {cell(row, 'error', '9.1e', 9)} "
                          f"{cell(row, 'converged', '', 10)} {cell(row, 'warned', '', 7)} {peak}")
            if peer is not None:
                theirs = rows[peer]
                for i, r in enumerate(rows):
                    if r["batch10"]:
                        print(f"  #{i + 1:<3d} batch10 / statspai10 "
                              f"{r['batch10']['seconds'] / theirs['statspai10']['seconds']:.2f}, "
                              f"default / statspai "
                              f"{r['default']['seconds'] / theirs['statspai']['seconds']:.2f}")
    for i, (py, h) in enumerate(zip(pythons, has)):
        print(f"#{i + 1}: {py} (quorin {'yes' if h['quorin'] else 'no'}, "
              f"statspai_hdfe {'yes' if h['statspai'] else 'no'})")


if __name__ == "__main__":
    main()
