"""One factor, level means far below the response's largest |y|: how many ulps
are quorin's coefficients and demeaned values from the exact ones?

Each case is a small panel (a few levels of a few rows) solved by
`quorin.solve(codes, y, weights=w)` and by
`quorin.Solver(codes, weights=w).solve_batch(y[:, None])`; the two must give
the same bits. A level's exact mean is sum(w*y) / sum(w) over its rows,
computed with Fractions from the doubles and rounded once to the nearest
double (ties to even, subnormals included). A row's demeaned value is held
against y minus that rounded mean, rounded once (what an exact x gives; held
against the unrounded y minus the exact mean, a row near its level's mean
would be many of its own ulps off even then). Distances are in units of
math.ulp of the reference; a zero against a nonzero counts as inf, as does a
non-finite result.

The groups put a level's mean far below max|y| through y (tiny y beside huge
y), through weights (a huge y of tiny weight beside zeros of normal weight,
with the panel's weights spread within 2**950 and beyond it), through
cancellation (mixed signs that nearly cancel), into the subnormal range, and
in random panels (2 to 8 levels of 1 to 6 rows, level magnitudes over +-300
decades, mixed signs, some zeros, weights log-uniform over a spread of 2**940
or 2**1060).

Per group and interpreter: the worst ulps of x over the levels whose y of
positive weight all lie within 2**1000 of the panel's largest |y| (or are 0),
where an ulp or so is promised (a subnormal mean rounded once); how many
levels' x equal the rounded exact mean; the levels beyond that range ("far")
and their worst ulps (a y more than 2**1022 below the largest loses digits
as it is read); how many solves converged; the worst ulps of the demeaned
values over panels of no far level; and how many cases differ in any bit
between solve and solve_batch (or raised, shown after a slash).

    python bench/far_means_ulps.py [python ...] [--random 200] [--seed 1]

Several interpreters (quorin before and after a change, each in its own
environment) run the same cases and are printed side by side.
"""

import argparse
import json
import math
import random
import struct
import subprocess
import sys
from fractions import Fraction

BIG = 1.7976931348623157e308
TINY = 5e-324

# group -> panels of (codes, y, w or None for unweighted)
HAND = {
    "far through y": [
        ([0, 0, 1, 1], [1e-200, 3e-200, 1e100, -2e100], None),
        ([0, 0, 0, 1], [1.5e-300, -2.5e-301, 7e-299, BIG], None),
        ([0, 1, 0, 1, 1], [2.2e-250, 3e150, 1.1e-250, 1e150, -4e150], [0.3, 2.0, 1.7, 0.5, 1.0]),
        ([0, 1, 2, 2, 0], [1e-100, 1.0, 1e200, 3e200, 7e-101], [1.0, 1.0, 1.0, 1e-5, 1.0]),
    ],
    "far through w, within 2^950": [
        ([0, 0, 1], [1.2345678901234567e180, 0.0, 1e300], [1e-195, 1.0, 1.0]),
        ([0, 0, 0, 1, 1], [1e250, 0.0, 0.0, 1e250, -3e249], [1e-260, 1.0, 2.0, 1.0, 1.0]),
        ([0, 0, 1], [5e200, 0.0, 1.0], [2.0**-900, 1.0, 1.0]),
        ([0, 1, 0, 1], [-3.3e280, 2e10, 0.0, -1e10], [1e-150, 1e100, 1e120, 1e-100]),
    ],
    "far through w, beyond 2^950": [
        ([0, 0], [1e300, 0.0], [1e-300, 1e30]),
        ([0, 0, 1], [1.2345678901234567e180, 0.0, 1e300], [1e-300, 1e30, 1.0]),
        ([0, 0, 1, 1, 2], [1e300, 0.0, -7e299, 0.0, 2.5], [1e-300, 1e20, 1e-290, 1.0, 1e30]),
        ([0, 0, 1], [3e290, 0.0, 1.0], [2.0**-1000, 2.0**40, 1.0]),
    ],
    "cancellation": [
        ([0, 0, 0, 1], [1e100, -1e100, 1e-200, 5e99], None),
        ([0, 0, 1], [1.0000000000000002, -1.0, 1e300], None),
        ([0, 0, 1], [1e200, -math.nextafter(1e200, 0.0), 1e300], None),
        ([0, 0, 1], [3e250, -3e250, 1e300], [1.0, math.nextafter(1.0, 2.0), 1.0]),
        ([0, 0, 0, 1], [7e150, -3e150, -4e150, 1e160], None),
        ([0, 0, 0, 0], [1e300, -1e300, 1e300, -math.nextafter(1e300, 0.0)], [0.1, 0.1, 0.3, 0.3]),
    ],
    "subnormal means": [
        ([0, 0, 1], [1e-308, -0.99e-308, 1e300], None),
        ([0, 0, 1], [1e-300, 0.0, 1.0], [1e-10, 1.0, 1.0]),
        ([0, 0, 1], [TINY, 0.0, 1.0], [1.0, 2.0, 1.0]),  # rounds to 0
        ([0, 0, 1], [1e-320, 3e-320, 1e10], None),
        ([0, 0], [1e-10, 0.0], [2.0**-1000, 2.0**30]),
        ([0, 0, 1], [TINY, 0.0, 1e100], None),  # tie between 0 and TINY
        ([0, 0, 1], [3 * TINY, 0.0, 1e100], None),  # tie between TINY and 2 * TINY
    ],
}


def nearest_double(q):
    """The double nearest the rational q, ties to even, subnormals included."""
    try:
        f = float(q)
    except OverflowError:
        return math.copysign(math.inf, q)
    best = dist = None
    for c in (math.nextafter(f, -math.inf), f, math.nextafter(f, math.inf)):
        if not math.isfinite(c):
            continue
        d = abs(Fraction(c) - q)
        if best is None or d < dist or (d == dist and is_even(c) and not is_even(best)):
            best, dist = c, d
    return best


def is_even(x):
    return struct.unpack("<q", struct.pack("<d", x))[0] & 1 == 0


def check_rounding():
    half = Fraction(1, 2**1075)
    assert nearest_double(1 + Fraction(1, 2**53)) == 1.0
    assert nearest_double(1 + Fraction(3, 2**53)) == 1 + 2.0**-51
    assert nearest_double(half) == 0.0 and nearest_double(3 * half) == 2 * TINY
    assert nearest_double(5 * half / 2) == TINY and nearest_double(Fraction(1, 3)) == 1 / 3


def ulps(got, ref):
    """|got - ref| in ulps of ref; inf for a non-finite got or zero against nonzero."""
    if not math.isfinite(got) or (got == 0) != (ref == 0):
        return math.inf
    return float(abs(Fraction(got) - Fraction(ref)) / Fraction(math.ulp(ref)))


def random_panel(rng, wlo, whi):
    """2-8 levels of 1-6 rows, weights 2**e with e spread over [wlo, whi] (None: unweighted)."""
    codes, y = [], []
    for level in range(rng.randint(2, 8)):
        decade = rng.randint(-300, 300)
        for _ in range(rng.randint(1, 6)):
            codes.append(level)
            v = rng.uniform(1, 10) * 10.0 ** (decade + rng.randint(-3, 3))
            y.append(0.0 if rng.random() < 0.1 else rng.choice((-1, 1)) * v)
    e = [rng.random() for _ in codes]
    lo, hi = min(e), max(e)
    w = [2.0 ** (wlo + (v - lo) / (hi - lo) * (whi - wlo)) for v in e]
    order = list(range(len(codes)))
    rng.shuffle(order)
    return [codes[i] for i in order], [y[i] for i in order], [w[i] for i in order]


def subnormal_panel(rng):
    """A level of subnormal-scale y beside one of ordinary magnitude."""
    codes, y, w = [], [], []
    for level, rows in ((0, rng.randint(1, 4)), (1, rng.randint(1, 3))):
        for _ in range(rows):
            codes.append(level)
            if level == 0:
                v = math.ldexp(rng.uniform(1, 2), rng.randint(-1074, -1000))
                y.append(rng.choice((-1, 1)) * v)
            else:
                y.append(rng.uniform(-10, 10) * 10.0 ** rng.randint(-300, 300))
            w.append(2.0 ** rng.uniform(-30, 30))
    return codes, y, w


def build_groups(count, seed):
    rng = random.Random(seed)
    groups = dict(HAND)
    groups["subnormal means"] = HAND["subnormal means"] + [subnormal_panel(rng) for _ in range(20)]
    groups["random, w spread within 2^950"] = [random_panel(rng, -470, 470) for _ in range(count)]
    groups["random, w spread beyond 2^950"] = [random_panel(rng, -1000, 60) for _ in range(count)]
    return groups


def worker():
    import numpy as np

    import quorin

    def bits(a):
        return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64).ravel()

    out = []
    for codes, y, w in json.load(sys.stdin):
        cats = np.asfortranarray(np.array(codes, np.uint32)[:, None])
        y = np.array(y, np.float64)
        w = None if w is None else np.array(w, np.float64)
        try:
            r = quorin.solve(cats, y, weights=w)
            b = quorin.Solver(cats, weights=w).solve_batch(np.asfortranarray(y[:, None]))
        except Exception as e:  # noqa: BLE001 - reported as a failed case
            out.append(dict(error=f"{type(e).__name__}: {e}"))
            continue
        same = (np.array_equal(bits(r.x), bits(b.x))
                and np.array_equal(bits(r.demeaned), bits(b.demeaned))
                and bool(r.converged) == bool(b.converged[0]))
        out.append(dict(x=np.asarray(r.x).tolist(), demeaned=np.asarray(r.demeaned).tolist(),
                        converged=bool(r.converged), same=same))
    json.dump(out, sys.stdout)


def references(codes, y, w):
    """Per level the rounded exact mean, per row y minus it (rounded once)."""
    w = w or [1.0] * len(y)
    num, den = {}, {}
    for c, a, b in zip(codes, y, w):
        num[c] = num.get(c, 0) + Fraction(a) * Fraction(b)
        den[c] = den.get(c, 0) + Fraction(b)
    mean = {c: nearest_double(num[c] / den[c]) for c in num}
    return mean, [a - mean[c] for c, a in zip(codes, y)]


def in_range(codes, y, w, level, mean):
    """Whether every y of positive weight in the level lies within 2^1000 of
    the panel's largest such |y| (or is 0): where the mean is promised within
    an ulp or so, rounded once where it is subnormal."""
    w = w or [1.0] * len(y)
    top = max((abs(a) for a, b in zip(y, w) if b > 0), default=0.0)
    floor = math.ldexp(top, -1000)
    return all(
        a == 0 or abs(a) >= floor for c, a, b in zip(codes, y, w) if c == level and b > 0)


def summarize(panels, refs, results):
    worst_x = worst_far = worst_d = 0.0
    levels = exact = conv = mism = errors = far = 0
    for (codes, y, w), (xref, dref), r in zip(panels, refs, results):
        levels += len(xref)
        if "error" in r:
            errors += 1
            worst_x = worst_d = math.inf
            continue
        near = True
        for c, m in xref.items():
            exact += r["x"][c] == m
            if in_range(codes, y, w, c, m):
                worst_x = max(worst_x, ulps(r["x"][c], m))
            else:
                far += 1
                near = False
                worst_far = max(worst_far, ulps(r["x"][c], m))
        if near:
            worst_d = max([worst_d] + [ulps(g, d) for g, d in zip(r["demeaned"], dref)])
        conv += r["converged"]
        mism += not r["same"]
    return dict(worst_x=worst_x, exact=f"{exact}/{levels}", far=f"{far}",
                worst_far=worst_far, conv=f"{conv}/{len(panels)}", worst_d=worst_d,
                mism=f"{mism}/{errors}")


def fmt(v):
    return "inf" if v == math.inf else f"{v:.3g}"


def main():
    if sys.argv[1:] == ["--worker"]:
        return worker()
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pythons", nargs="*", default=[sys.executable])
    parser.add_argument("--random", type=int, default=200, help="random panels per spread")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    check_rounding()

    groups = build_groups(args.random, args.seed)
    panels = [p for ps in groups.values() for p in ps]
    refs = [references(*p) for p in panels]
    payload = json.dumps(panels)

    columns = []  # per interpreter: per group summary, or an error line
    for python in args.pythons:
        proc = subprocess.run([python, __file__, "--worker"], input=payload,
                              capture_output=True, text=True)
        if proc.returncode != 0:
            tail = proc.stderr.strip().splitlines()
            columns.append(f"failed ({proc.returncode}): {tail[-1] if tail else ''}")
            continue
        results, start, summary = json.loads(proc.stdout), 0, {}
        for name, ps in groups.items():
            end = start + len(ps)
            summary[name] = summarize(ps, refs[start:end], results[start:end])
            start = end
        columns.append(summary)

    for i, python in enumerate(args.pythons, 1):
        print(f"#{i} {python}")
    block = (f"{'x ulps':>8s} {'x exact':>9s} {'far':>4s} {'far ulps':>8s} {'conv':>7s} "
             f"{'dm ulps':>8s} {'mism/err':>8s}")
    print(f"{'':30s} {'cases':>5s}  " + "  |  ".join(
        f"#{i}".center(len(block)) for i in range(1, len(columns) + 1)))
    print(f"{'group':30s} {'':5s}  " + "  |  ".join(block for _ in columns))
    def cell(col, name):
        if isinstance(col, str):
            return f"{col[:len(block)]:{len(block)}s}"
        s = col[name]
        return (f"{fmt(s['worst_x']):>8s} {s['exact']:>9s} {s['far']:>4s} "
                f"{fmt(s['worst_far']):>8s} {s['conv']:>7s} {fmt(s['worst_d']):>8s} "
                f"{s['mism']:>8s}")

    for name, ps in groups.items():
        print(f"{name:30s} {len(ps):5d}  " + "  |  ".join(cell(col, name) for col in columns))
    for i, col in enumerate(columns, 1):
        if isinstance(col, str):
            print(f"#{i} {col}")
            continue
        ss = col.values()
        print(f"#{i} overall worst: x {fmt(max(s['worst_x'] for s in ss))} ulps, demeaned "
              f"{fmt(max(s['worst_d'] for s in ss))} ulps over {len(panels)} cases")


if __name__ == "__main__":
    main()
