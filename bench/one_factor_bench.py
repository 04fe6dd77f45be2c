"""One fixed effect at scale: quorin's one-shot, Diagonal, reused-Solver and
batched solves beside statspai-hdfe's weighted demean and the NumPy closed
form, for one response and for k.

Each panel of PANELS (chosen by name with --panels, comma-separated) fixes the
rows, the levels, the number k of responses, how each row's level is drawn
(uniform at random; the same sorted ascending; or skewed, floor(levels * u**3)
for u uniform, so that the low levels hold most rows) and whether the rows are
weighted (lognormal weights, sigma 1.5):

  3M/1M               3,000,000 rows, 1,000,000 levels, k=10, random, weighted
  10M/100            10,000,000 rows,       100 levels, k=10, random, weighted
  5M/50k              5,000,000 rows,    50,000 levels, k=20, random, weighted
  4M/2M sorted        4,000,000 rows, 2,000,000 levels, k=10, sorted, weighted
  2M/100              2,000,000 rows,       100 levels, k=40, random, weighted
  3M/1M unweighted    as 3M/1M, unweighted
  1M/30k skewed       1,000,000 rows,    30,000 levels, k=5,  skewed, weighted

the first five by default. y is a level effect plus noise, and Y an n x k
Fortran-ordered matrix of k such responses (each column drawn from its own
seed). Without weights, quorin is called with none, statspai-hdfe with weights
of ones and np.bincount with none. At each thread count of --threads, each time
is the median of --repeats runs:

  default       quorin.solve(codes, y, weights=w): build and solve
  Diagonal      the same with PreconditionerConfig.Diagonal
  Solver.solve  s.solve(y), with s = quorin.Solver(cats, weights=w) built
                once beforehand (not timed)
  batch         quorin.Solver(cats, weights=w) and its solve_batch(Y), timed
                together
  statspai      statspai_hdfe.demean_2d_weighted on y, in place: the
                Fortran-ordered copy it overwrites is made before each run,
                outside the timing
  statspai k    the same on Y (k columns at once)
  numpy         the weighted level means by np.bincount, and y minus them
  numpy k       the same for each column of Y (the level weights summed once)

Each row shows the seconds, the iterations (the most over the columns for the
k-column methods), the error against the closed form (max over rows of
|demeaned - closed form| / max|y|, the worst column for k columns; the closed
form is computed once, by np.bincount), whether it converged, whether quorin
warned, and, for batch, statspai k and numpy k, the peak resident-memory
increase in MB of the one call: measured in a fresh process that builds the
inputs, resets its high-water mark (VmHWM) and takes the high-water mark after
the call less the resident size before it. Unlike its seconds, statspai's
increase counts the copy of Y it demeans in place, as quorin's and NumPy's
demeaned outputs count in theirs. --no-memory skips these processes (they take
long) and leaves the column at "-". Below each table, for every interpreter
with quorin, the ratios of the seconds batch / statspai k, default / statspai
and Solver.solve / statspai.

    python bench/one_factor_bench.py [python ...] [--threads 1,4] [--repeats 3]
        [--panels "3M/1M,10M/100,5M/50k,4M/2M sorted,2M/100"] [--no-memory]

Several interpreters (say, quorin before and after a change, each installed
in its own environment) are measured in turn and printed side by side, "#i"
being the i-th interpreter. quorin's rows are measured in each interpreter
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
from collections import namedtuple


Panel = namedtuple("Panel", "rows levels k codes weighted")
PANELS = {
    "3M/1M": Panel(3_000_000, 1_000_000, 10, "random", True),
    "10M/100": Panel(10_000_000, 100, 10, "random", True),
    "5M/50k": Panel(5_000_000, 50_000, 20, "random", True),
    "4M/2M sorted": Panel(4_000_000, 2_000_000, 10, "sorted", True),
    "2M/100": Panel(2_000_000, 100, 40, "random", True),
    "3M/1M unweighted": Panel(3_000_000, 1_000_000, 10, "random", False),
    "1M/30k skewed": Panel(1_000_000, 30_000, 5, "skewed", True),
}
DEFAULT_PANELS = "3M/1M,10M/100,5M/50k,4M/2M sorted,2M/100"
METHODS = ("default", "Diagonal", "Solver.solve", "batch", "statspai", "statspai k", "numpy",
           "numpy k")
MEMORY = ("batch", "statspai k", "numpy k")
RATIOS = (("batch", "statspai k"), ("default", "statspai"), ("Solver.solve", "statspai"))


def panel(p):
    """The codes, y and weights (None when unweighted) of panel `p`."""
    import numpy as np

    rng = np.random.default_rng(11)
    if p.codes == "skewed":
        codes = (p.levels * rng.random(p.rows) ** 3).astype(np.uint32)
    else:
        codes = rng.integers(0, p.levels, p.rows).astype(np.uint32)
        if p.codes == "sorted":
            codes = np.sort(codes)
    y = rng.standard_normal(p.levels)[codes] + rng.standard_normal(p.rows)
    w = rng.lognormal(0.0, 1.5, p.rows) if p.weighted else None
    return codes, y, w


def responses(codes, p):
    """k responses shaped like y, each a level effect plus noise of its own seed."""
    import numpy as np

    Y = np.empty((len(codes), p.k), order="F")
    for j in range(p.k):
        rng = np.random.default_rng(100 + j)
        Y[:, j] = rng.standard_normal(p.levels)[codes]
        Y[:, j] += rng.standard_normal(len(codes))
    return Y


def closed_form_columns(codes, Y, w):
    """The closed form for each column of Y, the level weights summed once."""
    import numpy as np

    weights = np.bincount(codes, weights=w)
    out = np.empty_like(Y, order="F")
    for j in range(Y.shape[1]):
        sums = np.bincount(codes, weights=Y[:, j] if w is None else w * Y[:, j])
        means = np.divide(sums, weights, out=np.zeros_like(sums), where=weights > 0)
        np.subtract(Y[:, j], means[codes], out=out[:, j])
    return out


def closed_form(codes, y, w):
    return closed_form_columns(codes, y[:, None], w)[:, 0]


def importable(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def statspai_call(codes, w, threads):
    """statspai_hdfe's weighted demean: `copy` makes the Fortran-ordered (n, columns)
    copy of a column or matrix that `demean` then overwrites in place."""
    import numpy as np

    import statspai_hdfe

    statspai_hdfe.set_num_threads(threads)
    fe = [codes.astype(np.int64)]
    wsum = [np.zeros(int(codes.max()) + 1)]
    w = np.ones(len(codes)) if w is None else w

    def copy(x):
        return x.reshape(len(x), -1).copy(order="F")

    def demean(x):
        info = statspai_hdfe.demean_2d_weighted(x, fe, wsum, w, 1000, 0.0, 1e-8, True, 1)
        return x, info

    return copy, demean


def measure(repeats, threads, panel_name, which):
    import warnings

    import numpy as np

    p = PANELS[panel_name]
    codes, y, w = panel(p)
    Y = responses(codes, p)
    cats = np.asfortranarray(codes[:, None])
    exact = closed_form(codes, y, w)
    exact_k = closed_form_columns(codes, Y, w)
    scale = float(np.max(np.abs(y)))
    scale_k = np.max(np.abs(Y), axis=0)

    def median(call, fresh=None):
        """The median seconds of `call`, its last output and whether it warned; `fresh`,
        if given, makes call's argument before each run, outside the timing."""
        times, out = [], None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for _ in range(repeats):
                out = None
                args = (fresh(),) if fresh else ()
                t = time.perf_counter()
                out = call(*args)
                times.append(time.perf_counter() - t)
                del args
        return float(np.median(times)), out, bool(caught)

    def error(d):
        d = np.asarray(d)
        if d.ndim == 2:
            return float(np.max(np.max(np.abs(d - exact_k), axis=0) / scale_k))
        return float(np.max(np.abs(d - exact)) / scale)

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
        rows["batch"] = row(seconds, r.iterations, r.demeaned, r.converged, warned)
        del r
    if "statspai" in which:
        copy, demean = statspai_call(codes, w, threads)
        for name, x in (("statspai", y), ("statspai k", Y)):
            seconds, (d, info), _ = median(demean, lambda: copy(x))
            rows[name] = row(seconds, [i["iters"] for i in info], d if x.ndim == 2 else d[:, 0],
                             [i["converged"] for i in info], False)
            del d
    if "numpy" in which:
        seconds, d, _ = median(lambda: closed_form(codes, y, w))
        rows["numpy"] = row(seconds, 0, d, True, False)
        seconds, d, _ = median(lambda: closed_form_columns(codes, Y, w))
        rows["numpy k"] = row(seconds, 0, d, True, False)
    return rows


def memory(threads, panel_name, method):
    """Peak resident-memory increase, in MB, of one call of `method`."""
    import numpy as np

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024

    p = PANELS[panel_name]
    codes, y, w = panel(p)
    Y = responses(codes, p)
    del y
    cats = np.asfortranarray(codes[:, None])
    if method == "batch":
        import quorin

        def call():
            return quorin.Solver(cats, weights=w).solve_batch(Y)
    elif method == "statspai k":
        copy, demean = statspai_call(codes, w, threads)

        def call():
            return demean(copy(Y))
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
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("python", nargs="*", help="interpreters to compare")
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--panels", default=DEFAULT_PANELS,
                        help=f"comma-separated, of: {', '.join(PANELS)}")
    parser.add_argument("--no-memory", dest="peaks", action="store_false",
                        help="skip the peak-memory measurements")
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
    names = args.panels.split(",")
    unknown = [name for name in names if name not in PANELS]
    if unknown:
        parser.error(f"unknown panels {unknown}; choose from {list(PANELS)}")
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
    for name in names:
        p = PANELS[name]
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
                              for method in MEMORY if args.peaks and rows[-1][method]})
            print(f"{name}: {p.rows:,} rows, {p.levels:,} levels, k={p.k}, {p.codes} codes, "
                  f"{'weighted' if p.weighted else 'unweighted'}, "
                  f"{threads} thread{'s' if threads > 1 else ''}:")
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
                    if r["batch"]:
                        print(f"  #{i + 1:<3d} " + ", ".join(
                            f"{ours} / {peers} {r[ours]['seconds'] / theirs[peers]['seconds']:.2f}"
                            for ours, peers in RATIOS))
    for i, (py, h) in enumerate(zip(pythons, has)):
        print(f"#{i + 1}: {py} (quorin {'yes' if h['quorin'] else 'no'}, "
              f"statspai_hdfe {'yes' if h['statspai'] else 'no'})")


if __name__ == "__main__":
    main()
