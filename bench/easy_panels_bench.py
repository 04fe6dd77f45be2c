"""Easy panels, the kind most users run: each solver's time to come within 1e-6
of max|y| of a tight reference, side by side in one run.

Panels (chosen by name with --panels, comma-separated; all by default). Every
effect is a standard normal draw per level, y is their sum plus standard
normal noise, and each factor's codes are relabelled to the levels in use:

  person-year        500,000 persons x 20 years, 10% of the rows dropped at
                     random: 9.0M rows
  person-year-state  300,000 persons x 15 years x state-year, each person in
                     one of 50 states for good, state-year = state * 15 + year
                     (750 levels): 4.5M rows
  firm-year          2M rows, firm a Zipf(1.5) draw capped at 200,000 (about
                     19,000 firms after relabelling) x 30 years drawn uniformly
  random             5M rows, 100,000 x 10,000 levels drawn uniformly
  small-40k          40,000 rows: 600 levels drawn skewed (floor(600 u^2))
                     x 20,000 drawn uniformly
  ratings-100k       100,000 rows shaped like a ratings table: 671 users of
                     lognormal activity x 9,066 items drawn Zipf-like
                     (p proportional to 1 / rank)
  small-250k         250,000 rows, 3 effects: 800 levels skewed x 25,000
                     uniform x 20 uniform
  small-370k         370,000 rows, 4 effects: 3,000 skewed x 60,000 uniform
                     x 400 uniform x 10 uniform

Unweighted by default; --weighted gives every row a lognormal weight (sigma 1).

The reference. For each panel, quorin's default at tol 1e-13 is cross-checked
against statspai-hdfe at a relative tolerance of 1e-14 (or, without it, NumPy
alternating projections until no row moves by more than 1e-13 of max|y|);
their agreement (max over rows of positive weight of their difference, over
max|y|) is printed, and a panel whose two references disagree by more than
1e-9 is not judged. References are cached in a temporary directory, keyed by
the panel's data, so reruns are fast; they are computed in a process of their
own at the largest thread count asked for.

The measure. Each solver runs at the loosest tolerance of the ladder 1e-3,
1e-4, ..., 1e-10 at which its error (max over rows of positive weight of
|demeaned - reference| / max|y|) is at most 1e-6; the table shows the best of
--repeats times at that tolerance (of more, up to 20, while they add up to
less than half a second), the tolerance and the iterations:

  default     quorin.solve(cats, y, options=LsmrOptions(tol=t)): build and
              solve (its ladder is walked with one Solver, which gives the
              same answer, then the one-shot is timed)
  build       quorin.Solver(cats) alone, and
  solve       its solve(y) alone at the default's tolerance
  Diagonal    the one-shot with PreconditionerConfig.Diagonal
  statspai    statspai_hdfe.demean_2d (demean_2d_weighted with weights) on a
              Fortran-ordered (n, 1) copy of y that it overwrites in place,
              the copy made before each run outside the timing; tol_rel = t,
              tol_abs = 0, Irons-Tuck acceleration on
  pyhdfe      pyhdfe.create (no singleton dropping, no degrees) and
              residualize, by alternating projections with Gearhart-Koshy
              acceleration (none with weights, which it requires), tol =
              t * max|y| (it is absolute); given up, shown as "> budget", once
              its runs on a panel take more than --pyhdfe-budget seconds

The last columns are default / statspai and the target for that ratio
(person-year and person-year-state <= 1.0x at 1 thread, <= 0.5x at 4;
firm-year <= 1.5x / 1.0x; random <= 4x / 3x; the small panels <= 1.5x / 1.0x),
marked met or missed.

    python bench/easy_panels_bench.py [--panels person-year,...] [--threads 1,4]
        [--repeats 3] [--weighted] [--pyhdfe-budget 20] [--no-pyhdfe]

Run it with the interpreter that has quorin installed (statspai-hdfe and
pyhdfe in the same environment). Each thread count runs in a process of its
own, with QUORIN_NUM_THREADS, STATSPAI_NUM_THREADS, RAYON_NUM_THREADS and
OMP_NUM_THREADS set to it (quorin's pool reads its setting once). Timings on
a shared machine are noisy: best of --repeats.
"""

import argparse
import hashlib
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
import zlib

GOAL = 1e-6
LADDER = [10.0 ** -k for k in range(3, 11)]
AGREEMENT = 1e-9
REFERENCE_TOL = 1e-13
PEER_REFERENCE_TOL = 1e-14
MAXITER = 100_000
BRIEF, MAX_REPEATS = 0.5, 20
SMALL = (1.5, 1.0)
TARGETS = {"person-year": (1.0, 0.5), "person-year-state": (1.0, 0.5), "firm-year": (1.5, 1.0),
           "random": (4.0, 3.0), "small-40k": SMALL, "ratings-100k": SMALL, "small-250k": SMALL,
           "small-370k": SMALL}


def person_year(rng):
    import numpy as np

    person = np.repeat(np.arange(500_000), 20)
    year = np.tile(np.arange(20), 500_000)
    keep = np.sort(rng.permutation(len(person))[:9_000_000])
    return [person[keep], year[keep]]


def person_year_state(rng):
    import numpy as np

    person = np.repeat(np.arange(300_000), 15)
    year = np.tile(np.arange(15), 300_000)
    state = rng.integers(0, 50, 300_000)[person]
    return [person, year, state * 15 + year]


def firm_year(rng):
    import numpy as np

    n = 2_000_000
    return [np.minimum(rng.zipf(1.5, n), 200_000), rng.integers(0, 30, n)]


def random_panel(rng):
    n = 5_000_000
    return [rng.integers(0, 100_000, n), rng.integers(0, 10_000, n)]


def skewed(rng, levels, n):
    import numpy as np

    return (levels * rng.random(n) ** 2).astype(np.int64)


def small_40k(rng):
    n = 40_000
    return [skewed(rng, 600, n), rng.integers(0, 20_000, n)]


def ratings_100k(rng):
    import numpy as np

    n, users, items = 100_000, 671, 9_066
    activity = rng.lognormal(0.0, 1.0, users)
    popularity = 1.0 / np.arange(1, items + 1)
    user = rng.choice(users, n, p=activity / activity.sum())
    item = rng.permutation(items)[rng.choice(items, n, p=popularity / popularity.sum())]
    return [user, item]


def small_250k(rng):
    n = 250_000
    return [skewed(rng, 800, n), rng.integers(0, 25_000, n), rng.integers(0, 20, n)]


def small_370k(rng):
    n = 370_000
    return [skewed(rng, 3_000, n), rng.integers(0, 60_000, n), rng.integers(0, 400, n),
            rng.integers(0, 10, n)]


PANELS = {"person-year": person_year, "person-year-state": person_year_state,
          "firm-year": firm_year, "random": random_panel, "small-40k": small_40k,
          "ratings-100k": ratings_100k, "small-250k": small_250k, "small-370k": small_370k}


def panel(name, weighted):
    """The codes (a list of uint32 arrays, one a factor, relabelled to the levels in
    use), y, and the weights (None when unweighted) of panel `name`."""
    import numpy as np

    rng = np.random.default_rng(zlib.crc32(name.encode()))
    codes = [np.unique(c, return_inverse=True)[1].astype(np.uint32).ravel()
             for c in PANELS[name](rng)]
    n = len(codes[0])
    y = rng.standard_normal(n)
    for c in codes:
        y += rng.standard_normal(int(c.max()) + 1)[c]
    w = rng.lognormal(0.0, 1.0, n) if weighted else None
    return codes, y, w


def reference_path(name, codes, y, w):
    """Where the reference of this panel's data is cached."""
    digest = hashlib.blake2b(digest_size=8)
    for a in (*codes, y) + (() if w is None else (w,)):
        digest.update(a.tobytes())
    folder = os.path.join(tempfile.gettempdir(), "quorin-easy-panels-refs")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, f"{name}-{'w' if w is not None else 'u'}-{digest.hexdigest()}")


def statspai_demean(codes, w, threads):
    """`copy(y)` makes the Fortran-ordered (n, 1) copy of y that `demean(x, tol)`
    then demeans in place, returning it with its sweeps and whether it converged."""
    import numpy as np

    import statspai_hdfe

    statspai_hdfe.set_num_threads(threads)
    fe = [c.astype(np.int64) for c in codes]
    sizes = [np.zeros(int(c.max()) + 1) for c in codes]

    def copy(y):
        return y.reshape(len(y), 1).copy(order="F")

    def demean(x, tol, max_iter=MAXITER):
        if w is None:
            info = statspai_hdfe.demean_2d(x, fe, sizes, max_iter, 0.0, tol, True, 1)
        else:
            info = statspai_hdfe.demean_2d_weighted(x, fe, sizes, w, max_iter, 0.0, tol, True, 1)
        return x[:, 0], int(info[0]["iters"]), bool(info[0]["converged"])

    return copy, demean


def alternating_projections(codes, y, w, tol, max_sweeps=20_000):
    """y less its fixed effects by symmetric alternating projections in NumPy, until
    no row moves by more than `tol`."""
    import numpy as np

    w = np.ones(len(y)) if w is None else w
    sums = [np.bincount(c, weights=w) for c in codes]
    r = y.copy()
    order = list(range(len(codes))) + list(range(len(codes) - 2, 0, -1))
    for sweep in range(max_sweeps):
        before = r.copy()
        for f in order:
            s = sums[f]
            means = np.divide(np.bincount(codes[f], weights=w * r), s, out=np.zeros_like(s),
                              where=s > 0)
            r -= means[codes[f]]
        if np.max(np.abs(r - before)) <= tol:
            return r, sweep + 1, True
    return r, max_sweeps, False


def reference(name, weighted, threads):
    """The panel's cached reference, computed first if need be; returns its record."""
    import numpy as np

    codes, y, w = panel(name, weighted)
    path = reference_path(name, codes, y, w)
    if os.path.exists(path + ".json"):
        with open(path + ".json") as f:
            return json.load(f)
    import quorin

    cats = np.asfortranarray(np.column_stack(codes))
    positive = slice(None) if w is None else w > 0
    scale = float(np.max(np.abs(y)))
    t = time.perf_counter()
    r = quorin.solve(cats, y, weights=w,
                     options=quorin.LsmrOptions(tol=REFERENCE_TOL, maxiter=MAXITER))
    record = dict(ours=f"quorin default, tol {REFERENCE_TOL:g}", ours_iterations=int(r.iterations),
                  ours_converged=bool(r.converged), ours_seconds=time.perf_counter() - t)
    ours = np.asarray(r.demeaned)
    del r
    t = time.perf_counter()
    try:
        copy, demean = statspai_demean(codes, w, threads)
        theirs, sweeps, converged = demean(copy(y), PEER_REFERENCE_TOL)
        record["theirs"] = f"statspai-hdfe, tol_rel {PEER_REFERENCE_TOL:g}"
    except ImportError:
        theirs, sweeps, converged = alternating_projections(codes, y, w, REFERENCE_TOL * scale)
        record["theirs"] = f"NumPy alternating projections to {REFERENCE_TOL:g} of max|y|"
    record.update(theirs_iterations=sweeps, theirs_converged=converged,
                  theirs_seconds=time.perf_counter() - t,
                  agreement=float(np.max(np.abs(ours[positive] - theirs[positive])) / scale))
    np.save(path + ".tmp.npy", ours)
    os.replace(path + ".tmp.npy", path + ".npy")
    with open(path + ".tmp.json", "w") as f:
        json.dump(record, f)
    os.replace(path + ".tmp.json", path + ".json")
    return record


def measure(name, weighted, threads, repeats, pyhdfe_budget):
    """Every solver's loosest ladder tolerance reaching GOAL, and its best time there."""
    import warnings

    import numpy as np

    import quorin

    codes, y, w = panel(name, weighted)
    ref = np.load(reference_path(name, codes, y, w) + ".npy")
    cats = np.asfortranarray(np.column_stack(codes))
    positive = slice(None) if w is None else w > 0
    scale = float(np.max(np.abs(y)))

    def error(d):
        return float(np.max(np.abs(np.asarray(d)[positive] - ref[positive])) / scale)

    def timed(call, fresh=None):
        """Seconds of one call of `call` (on `fresh()`, made outside the timing) and its
        output."""
        args = (fresh(),) if fresh else ()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t = time.perf_counter()
            out = call(*args)
            seconds = time.perf_counter() - t
        return seconds, out

    def more(times):
        """Whether to time once more: up to `repeats`, and on to MAX_REPEATS while the
        times add up to less than BRIEF seconds."""
        return len(times) < repeats or (sum(times) < BRIEF and len(times) < MAX_REPEATS)

    def at_loosest(run, probe=None, budget=None):
        """Walk the ladder with `probe(tol)` (or `run`) to the loosest tolerance within
        GOAL, then take the best of `repeats` runs of `run(tol)` there. Each returns
        (seconds, (demeaned, iterations, converged))."""
        spent = 0.0
        for tol in LADDER:
            seconds, out = (probe or run)(tol)
            spent += seconds
            if error(out[0]) <= GOAL:
                break
            if budget is not None and spent > budget:
                return dict(over=budget)
        else:
            return dict(missed=error(out[0]))
        times = [] if probe else [seconds]
        while more(times):
            seconds, out = run(tol)
            times.append(seconds)
        return dict(seconds=min(times), tol=tol, iterations=out[1], converged=out[2],
                    error=error(out[0]))

    def quorin_run(preconditioner):
        def run(tol):
            seconds, r = timed(lambda: quorin.solve(
                cats, y, weights=w, preconditioner=preconditioner,
                options=quorin.LsmrOptions(tol=tol, maxiter=MAXITER)))
            return seconds, (r.demeaned, int(r.iterations), bool(r.converged))
        return run

    rows = {}
    build_seconds, solver = timed(lambda: quorin.Solver(cats, weights=w))

    def solver_run(tol):
        seconds, r = timed(lambda: solver.solve(y, quorin.LsmrOptions(tol=tol, maxiter=MAXITER)))
        return seconds, (r.demeaned, int(r.iterations), bool(r.converged))

    rows["default"] = at_loosest(quorin_run(None), probe=solver_run)
    if "tol" in rows["default"]:
        tol = rows["default"]["tol"]
        builds, solves = [build_seconds], []
        while more(builds):
            builds.append(timed(lambda: quorin.Solver(cats, weights=w))[0])
        while more(solves):
            solves.append(solver_run(tol)[0])
        rows["build"] = dict(seconds=min(builds))
        rows["solve"] = dict(seconds=min(solves))
    del solver
    rows["Diagonal"] = at_loosest(quorin_run(quorin.PreconditionerConfig.Diagonal))
    try:
        copy, demean = statspai_demean(codes, w, threads)
        rows["statspai"] = at_loosest(lambda tol: timed(lambda x: demean(x, tol), lambda: copy(y)))
    except ImportError:
        pass
    if pyhdfe_budget > 0:
        try:
            import pyhdfe

            ids = np.column_stack(codes)
            matrix = y[:, None]
            weights = None if w is None else w[:, None]

            def pyhdfe_run(tol):
                options = dict(tol=tol * scale, iteration_limit=MAXITER,
                               acceleration="none" if w is not None else "gk")

                def call():
                    algorithm = pyhdfe.create(ids, drop_singletons=False, compute_degrees=False,
                                              residualize_method="map", options=options)
                    return algorithm.residualize(matrix, weights=weights, errors="warn")[:, 0]
                seconds, d = timed(call)
                return seconds, (d, -1, True)

            rows["pyhdfe"] = at_loosest(pyhdfe_run, budget=pyhdfe_budget)
        except ImportError:
            pass
    return dict(rows=rows, rows_count=len(y), levels=[int(c.max()) + 1 for c in codes])


def versions():
    """What this interpreter runs: quorin's location, the peers' versions."""
    from importlib import metadata

    out = {}
    for dist in ("quorin", "statspai-hdfe", "pyhdfe", "numpy"):
        try:
            out[dist] = metadata.version(dist)
        except metadata.PackageNotFoundError:
            out[dist] = None
    import quorin

    out["quorin path"] = os.path.dirname(quorin.__file__)
    return out


def cell(row, pyhdfe=False):
    if row is None:
        return "-"
    if "over" in row:
        return f"> {row['over']:g} s"
    if "missed" in row:
        return f"not within 1e-6 (err {row['missed']:.1e})"
    text = f"{row['seconds']:.3f}"
    if "iterations" in row:
        mark = "" if row["converged"] else ", not converged"
        its = "" if pyhdfe else f", {row['iterations']} it"
        text += f" ({row['tol']:.0e}{its}{mark})"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--panels", default=",".join(PANELS),
                        help=f"comma-separated, of: {', '.join(PANELS)}")
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--weighted", action="store_true", help="lognormal row weights")
    parser.add_argument("--pyhdfe-budget", type=float, default=20.0,
                        help="seconds pyhdfe may spend on a panel's ladder before it is given up")
    parser.add_argument("--no-pyhdfe", action="store_true", help="leave pyhdfe out")
    parser.add_argument("--child", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--reference", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--panel", default="", help=argparse.SUPPRESS)
    parser.add_argument("--versions", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    budget = 0.0 if args.no_pyhdfe else args.pyhdfe_budget
    if args.versions:
        print(json.dumps(versions()))
        return
    if args.reference:
        print(json.dumps(reference(args.panel, args.weighted, args.child)))
        return
    if args.child:
        print(json.dumps(measure(args.panel, args.weighted, args.child, args.repeats, budget)))
        return
    names = args.panels.split(",")
    unknown = [name for name in names if name not in PANELS]
    if unknown:
        parser.error(f"unknown panels {unknown}; choose from {list(PANELS)}")
    thread_counts = [int(t) for t in args.threads.split(",")]
    weighted = ["--weighted"] if args.weighted else []

    def run(threads, *flags):
        env = dict(os.environ, QUORIN_NUM_THREADS=str(threads), STATSPAI_NUM_THREADS=str(threads),
                   RAYON_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, __file__, f"--child={threads}", *weighted, *flags],
                             check=True, capture_output=True, text=True, env=env).stdout
        return json.loads(out.strip().splitlines()[-1])

    started = time.perf_counter()
    info = run(1, "--versions")
    refs, results = {}, {}
    for name in names:
        refs[name] = run(max(thread_counts), "--reference", f"--panel={name}")
        print(f"[{time.perf_counter() - started:6.0f} s] {name}: reference agreement "
              f"{refs[name]['agreement']:.1e}", file=sys.stderr, flush=True)
        for threads in thread_counts:
            results[name, threads] = run(threads, f"--panel={name}", f"--repeats={args.repeats}",
                                         f"--pyhdfe-budget={budget}")
            print(f"[{time.perf_counter() - started:6.0f} s] {name}, {threads} threads: "
                  f"{cell(results[name, threads]['rows']['default'])}",
                  file=sys.stderr, flush=True)

    has_pyhdfe = any("pyhdfe" in r["rows"] for r in results.values())
    print(f"Time to within 1e-6 of max|y| of the reference, best of {args.repeats}, "
          f"{'weighted (lognormal, sigma 1)' if args.weighted else 'unweighted'}; seconds "
          f"(loosest ladder tolerance reaching it, iterations).")
    print(f"quorin {info['quorin']} from {info['quorin path']}; statspai-hdfe "
          f"{info['statspai-hdfe']}; pyhdfe {info['pyhdfe']}; numpy {info['numpy']}; "
          f"{os.cpu_count()} processors, shared; load average "
          f"{', '.join(f'{x:.1f}' for x in os.getloadavg())}; {platform.node()}; "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.")
    print()
    heads = ["panel", "threads", "default s (tol)", "build s", "solve s", "Diagonal s (tol)",
             "statspai s (tol)"] + (["pyhdfe s (tol)"] if has_pyhdfe else []) + [
             "default / statspai", "target"]
    print("| " + " | ".join(heads) + " |")
    print("|" + "---|" * len(heads))
    for name in names:
        ref = refs[name]
        judged = ref["agreement"] <= AGREEMENT
        for threads in thread_counts:
            result = results[name, threads]
            rows = result["rows"]
            label = (f"{name}: {result['rows_count']:,} rows, "
                     f"{' x '.join(f'{g:,}' for g in result['levels'])}"
                     if threads == thread_counts[0] else "")
            ours, theirs = rows.get("default"), rows.get("statspai")
            ratio, target = "-", "-"
            if threads in (1, 4):
                limit = TARGETS[name][0 if threads == 1 else 1]
                target = f"<= {limit:g}x"
            if not judged:
                ratio = f"not judged (references differ by {ref['agreement']:.1e})"
            elif ours and theirs and "seconds" in ours and "seconds" in theirs:
                value = ours["seconds"] / theirs["seconds"]
                ratio = f"{value:.2f}x"
                if target != "-":
                    target += " met" if value <= limit else " missed"
            cells = [label, str(threads), cell(ours), cell(rows.get("build")),
                     cell(rows.get("solve")), cell(rows.get("Diagonal")), cell(theirs)]
            if has_pyhdfe:
                cells.append(cell(rows.get("pyhdfe"), pyhdfe=True))
            print("| " + " | ".join(cells + [ratio, target]) + " |")
    print()
    print("References (agreement: max over rows of positive weight of |ours - theirs| / max|y|):")
    for name in names:
        ref = refs[name]
        print(f"- {name}: {ref['ours']} ({ref['ours_iterations']} it, "
              f"{'converged' if ref['ours_converged'] else 'NOT converged'}) against "
              f"{ref['theirs']} ({ref['theirs_iterations']} sweeps, "
              f"{'converged' if ref['theirs_converged'] else 'NOT converged'}): agreement "
              f"{ref['agreement']:.1e}{'' if ref['agreement'] <= AGREEMENT else ', NOT JUDGED'}")
    print(f"\nTotal {time.perf_counter() - started:.0f} s.")


if __name__ == "__main__":
    main()
