"""Accuracy of the rows of light levels over many weighted panels, at the
default tolerance, against a dense least-squares reference.

Weighted panels (the first argument, default 600): 300 to 2,000 rows, 2 to 5
factors, five structures (balanced, Zipf level sizes, a chain of firms that
workers move along, three groups joined by 1% of the rows, three disconnected
groups) and four kinds of weights (rows of weight 1 or 10^-3..10^-14; rows
log-uniform over up to 14 orders of magnitude; weights by level of factor 0;
one level in five of some factor weighted 10^-3..10^-14), a fifth of them with
5% of the rows weighted 0. Ordinary panels (the second argument, default
200): Zipf level sizes, so singletons beside large levels, half of them
unweighted and half with weights uniform over [1, 1000].

Each panel is solved with the default configuration and with
PreconditionerConfig.Diagonal at the default tolerance (1e-8, maxiter 1000).
The error of a solve is the largest |demeaned − reference| over rows of
positive weight, relative to max|y|; the reference is the dense weighted
least-squares fit (columns scaled to unit norm, one step of refinement with
an extended-precision residual). The script prints, by the ratio of the
largest level weight sum to the smallest positive one:

  - converged answers, and how many are off by more than 1e-5 and 1e-3;
  - converged answers off by more than 1e-3 with no warning (must be 0);
  - warnings, and among them how many answers are off by more than 1e-3;
  - false alarms: warnings on answers within 1e-5;

then, over all weighted panels: warnings whose stated bound lies below the
error measured; warnings that state a reach or a rounding floor (figures
that are not bounds), and how many of them lie below the error; warnings
that say the light rows were not verified (counted apart from those that
state a figure); and answers of PreconditionerConfig.Diagonal within 1e-5
whose warning names the default configuration where the default's answer
is then off by more than 1e-3 without a warning. For the ordinary panels,
the number of warnings (must be 0).

    python bench/light_levels_sweep.py [n_weighted] [n_ordinary] [records.jsonl]

The optional third argument writes one record per solve.

Runs on all processors, one thread per solve.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ["QUORIN_NUM_THREADS"] = "1"

import json  # noqa: E402
import multiprocessing  # noqa: E402
import sys  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import quorin  # noqa: E402
from quorin import LsmrOptions, PreconditionerConfig  # noqa: E402

CONFIGS = {"default": None, "diagonal": PreconditionerConfig.Diagonal}
STRUCTURES = ("balanced", "zipf", "chain", "near_disconnected", "disconnected")


def weighted_panel(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(300, 2000))
    n_factors = int(rng.integers(2, 6))
    structure = STRUCTURES[seed % len(STRUCTURES)]
    big = max(3, n // int(rng.integers(3, 10)))
    small = lambda: max(2, n // int(rng.integers(4, 40)))  # noqa: E731
    if structure == "balanced":
        cols = [rng.integers(0, big, n)] + [rng.integers(0, small(), n) for _ in range(n_factors - 1)]
    elif structure == "zipf":
        cols = [np.minimum(rng.zipf(1.5, n) - 1, big - 1)]
        cols += [np.minimum(rng.zipf(1.3, n) - 1, n // 10) for _ in range(n_factors - 1)]
    elif structure == "chain":
        # Workers move between neighbouring firms along a line of firms.
        firms = int(rng.integers(10, 60))
        worker = rng.integers(0, big, n)
        home = rng.integers(0, firms, big)
        step = rng.integers(0, 2, n) * (rng.random(n) < 0.3)
        cols = [worker, np.minimum(home[worker] + step, firms)]
        cols += [rng.integers(0, small(), n) for _ in range(n_factors - 2)]
    elif structure == "near_disconnected":
        group = rng.integers(0, 3, n)
        cols = [group * big + rng.integers(0, big, n)]
        cols += [group * 20 + rng.integers(0, 20, n) for _ in range(n_factors - 1)]
        joined = rng.random(n) < 0.01
        cols[1][joined] = rng.integers(0, 60, joined.sum())
    else:
        group = rng.integers(0, 3, n)
        cols = [group * big + rng.integers(0, big, n)]
        cols += [group * 15 + rng.integers(0, 15, n) for _ in range(n_factors - 1)]
    cats = np.asfortranarray(np.column_stack(cols).astype(np.uint32))
    kind = seed // len(STRUCTURES) % 4
    if kind == 0:
        w = np.ones(n)
        w[rng.random(n) < rng.uniform(0.1, 0.9)] = 10.0 ** -rng.uniform(3, 14)
    elif kind == 1:
        w = np.exp(rng.uniform(0, np.log(10) * rng.uniform(2, 14), n))
    elif kind == 2:
        by_level = np.exp(rng.uniform(0, np.log(10) * rng.uniform(2, 14), int(cats[:, 0].max()) + 1))
        w = by_level[cats[:, 0]]
    else:
        f = int(rng.integers(0, n_factors))
        light = rng.random(int(cats[:, f].max()) + 1) < 0.2
        w = np.where(light[cats[:, f]], 10.0 ** -rng.uniform(3, 14), 1.0)
    if rng.random() < 0.2:
        w[rng.random(n) < 0.05] = 0.0
    y = rng.standard_normal(n) + np.sin(cats[:, 0]) + 0.5 * (cats[:, -1] % 3)
    return cats, y, w


def ordinary_panel(seed):
    rng = np.random.default_rng(10**6 + seed)
    n = int(rng.integers(300, 3000))
    n_factors = int(rng.integers(2, 5))
    cols = [np.minimum(rng.zipf(1.4, n) - 1, n // 3)]
    cols += [rng.integers(0, max(2, n // int(rng.integers(5, 50))), n) for _ in range(n_factors - 1)]
    cats = np.asfortranarray(np.column_stack(cols).astype(np.uint32))
    w = None if seed % 2 == 0 else rng.uniform(1, 1e3, n)
    return cats, rng.standard_normal(n) + np.cos(cats[:, 0]), w


def dense_design(cats):
    n, n_factors = cats.shape
    levels = [int(cats[:, f].max()) + 1 for f in range(n_factors)]
    offsets = np.concatenate([[0], np.cumsum(levels)])[:-1]
    d = np.zeros((n, sum(levels)))
    for f in range(n_factors):
        d[np.arange(n), offsets[f] + cats[:, f]] = 1.0
    return d


def reference(d, y, w):
    sw = np.ones(len(y)) if w is None else np.sqrt(w / w.max())
    a = d * sw[:, None]
    norms = np.sqrt((a * a).sum(axis=0))
    norms[norms == 0] = 1.0
    scaled = a / norms
    b = y * sw
    x = np.linalg.lstsq(scaled, b, rcond=1e-12)[0]
    r = b.astype(np.longdouble) - scaled.astype(np.longdouble) @ x.astype(np.longdouble)
    x += np.linalg.lstsq(scaled, r.astype(float), rcond=1e-12)[0]
    return y - d @ (x / norms)


def run(task):
    ordinary, seed = task
    cats, y, w = ordinary_panel(seed) if ordinary else weighted_panel(seed)
    d = dense_design(cats)
    ref = reference(d, y, w)
    sums = d.T @ (np.ones(len(y)) if w is None else w)
    ratio = sums.max() / sums[sums > 0].min()
    rows = np.ones(len(y), bool) if w is None else w > 0
    out = []
    for name, config in CONFIGS.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            r = quorin.solve(cats, y, LsmrOptions(), weights=w, preconditioner=config)
        error = np.max(np.abs(r.demeaned - ref)[rows]) / np.max(np.abs(y))
        texts = [str(c.message) for c in caught if "max|y|" in str(c.message)]
        out.append((ordinary, seed, name, ratio, r.converged, r.iterations, error, bool(texts),
                    texts[0] if texts else ""))
    return out


def stated_figure(text):
    """The bound a warning states the rows may be off by, relative to max|y|;
    None where it states only a lower bound ("more than 1e-3") or none."""
    marker = "off by up to "
    return float(text.split(marker, 1)[1].split()[0]) if marker in text else None


def other_figure(text):
    """The reach or rounding floor a warning states (not bounds); None
    where it states neither."""
    marker = " of max|y| (a "
    if marker not in text:
        return None
    return float(text.split(marker, 1)[0].rsplit(" is ", 1)[1])


def unverified(text):
    return "not verified" in text


def main():
    n_weighted = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    n_ordinary = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    record_path = sys.argv[3] if len(sys.argv) > 3 else None
    tasks = [(False, s) for s in range(n_weighted)] + [(True, s) for s in range(n_ordinary)]
    with multiprocessing.Pool() as pool:
        rows = [row for chunk in pool.imap_unordered(run, tasks, chunksize=4) for row in chunk]
    bins = [(0, 1e4), (1e4, 1e8), (1e8, 1e12), (1e12, 1e15), (1e15, np.inf)]
    print(f"weighted panels: {n_weighted}, ordinary panels: {n_ordinary}; default tolerance")
    print(f"{'config':9s} {'level-weight ratio':>19s} {'solves':>7s} {'converged':>10s} "
          f"{'>1e-5 off':>10s} {'>1e-3 off':>10s} {'silent >1e-3':>13s} {'warned':>7s} "
          f"{'warned >1e-3':>13s} {'false alarms':>13s} {'worst conv.':>12s}")
    silent_total = 0
    for name in CONFIGS:
        for lo, hi in bins:
            g = [r for r in rows if not r[0] and r[2] == name and lo <= r[3] < hi]
            if not g:
                continue
            conv = [r for r in g if r[4]]
            silent = [r for r in g if r[6] > 1e-3 and not r[7] and r[4]]
            silent_total += len(silent)
            warned = [r for r in g if r[7]]
            print(f"{name:9s} {f'[{lo:.0e}, {hi:.0e})':>19s} {len(g):7d} {len(conv):10d} "
                  f"{sum(r[6] > 1e-5 for r in conv):10d} {sum(r[6] > 1e-3 for r in conv):10d} "
                  f"{len(silent):13d} {len(warned):7d} {sum(r[6] > 1e-3 for r in warned):13d} "
                  f"{sum(r[6] <= 1e-5 for r in warned):13d} "
                  f"{max([r[6] for r in conv] or [0]):12.1e}")
    not_conv_silent = [r for r in rows if not r[0] and not r[4] and not r[7] and r[6] > 1e-3]
    print(f"converged answers off by more than 1e-3 without a warning: {silent_total}")
    print(f"answers not converged, off by more than 1e-3, without a warning: "
          f"{len(not_conv_silent)}")
    for r in not_conv_silent[:10]:
        print("  ", r)
    weighted = [r for r in rows if not r[0]]
    caveats = [r for r in weighted if unverified(r[8])]
    below = [r for r in weighted if r[7] and stated_figure(r[8]) is not None
             and stated_figure(r[8]) < r[6]]
    print(f"warnings that say the light rows were not verified: {len(caveats)} "
          f"(on answers within 1e-5: {sum(r[6] <= 1e-5 for r in caveats)})")
    print(f"warnings whose stated bound lies below the error: {len(below)}")
    for r in below[:10]:
        print("  ", r[1], r[2], f"error {r[6]:.1e}", r[8][:120])
    others = [r for r in weighted if r[7] and other_figure(r[8]) is not None]
    print(f"warnings that state a reach or a rounding floor (not bounds): {len(others)}, "
          f"below the error: {sum(other_figure(r[8]) < r[6] for r in others)}")
    by_key = {(r[1], r[2]): r for r in weighted}
    followed = [r for r in weighted if r[2] == "diagonal" and r[6] <= 1e-5
                and "default" in r[8] and by_key[(r[1], "default")][6] > 1e-3
                and not by_key[(r[1], "default")][7]]
    print(f"right Diagonal answers whose advice leads to a silent default answer off by "
          f"more than 1e-3: {len(followed)}")
    if record_path:
        with open(record_path, "w") as f:
            for r in rows:
                f.write(json.dumps(dict(zip(("ordinary", "seed", "config", "ratio", "converged",
                                             "iterations", "error", "warned", "text"),
                                            (bool(r[0]), int(r[1]), r[2], float(r[3]),
                                             bool(r[4]), int(r[5]), float(r[6]), r[7],
                                             r[8])))) + "\n")
    ordinary = [r for r in rows if r[0]]
    print(f"ordinary panels: {len(ordinary)} solves, warnings {sum(r[7] for r in ordinary)}, "
          f"converged {sum(r[4] for r in ordinary)}, worst error "
          f"{max([r[6] for r in ordinary] or [0]):.1e}")


if __name__ == "__main__":
    main()
