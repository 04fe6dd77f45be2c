"""One fixed effect at tol=0: how many ulps are quorin's level coefficients
from the exact weighted level means?

A panel of 2,000,000 rows over 100 levels (each row's level uniform at
random), y standard normal (a level effect plus noise), weights lognormal
with sigma 1.5, solved by the one-shot quorin.solve(codes, y,
LsmrOptions(tol=0.0), weights=w) under the default configuration, and again
without weights for contrast. For each, at each thread count of --threads
(each in a process of its own, as quorin's pool reads QUORIN_NUM_THREADS
once), it prints the worst and the median distance in ulps over the levels
between the coefficients x and the exact means, with the iterations and
whether the solve called itself converged.

The exact mean of a level is sum(w*y) / sum(w) rounded once to the nearest
double. Each product w*y is split exactly into its rounded value and its
rounding error (Dekker's product, exact as nothing here under- or
overflows); every addend is then a double m * 2**(e - 53) with |m| < 2**53,
and the mantissas, cut into a high and a low part of at most 27 bits, are
summed per level and exponent by np.bincount, whose float64 sums of such
integers are exact. The per-level totals are put together as Python
integers and the quotient rounded once by Fraction.

It then prints small cases run through each interpreter:

  a) y = [1, -10], w = [1, 0.1], one level, tol=0: x, iterations, residual,
     converged, and the exact mean
  b) y = [226.5502642404716, -226.55136595709916],
     w = [1.0634294639544435, 1.0621315027009848], one level: x and its
     distance in ulps from the exact mean
  c) y = [M, M] with M the largest double, w = [1.47, 1.42], one level: x,
     demeaned, converged
  d) w = [1, 1, 2**-950, 2**-950], levels [0, 0, 1, 1],
     y = [1, 1, 1e-30, 3e-30]: the relative error of the second level's x

    python bench/one_factor_ulps.py [python ...] [--threads 1,4]

Several interpreters (quorin before and after a change, each installed in its
own environment) are measured in turn and printed side by side.
"""

import argparse
import json
import math
import os
import subprocess
import sys
from fractions import Fraction

ROWS, LEVELS = 2_000_000, 100


def panel():
    import numpy as np

    rng = np.random.default_rng(7)
    codes = rng.integers(0, LEVELS, ROWS).astype(np.uint32)
    y = rng.standard_normal(LEVELS)[codes] + rng.standard_normal(ROWS)
    w = rng.lognormal(0.0, 1.5, ROWS)
    return codes, y, w


def two_product(a, b):
    """p = a*b rounded and e with p + e == a*b exactly (Dekker's split)."""
    import numpy as np

    def split(v):
        c = v * 134217729.0  # 2**27 + 1
        hi = c - (c - v)
        return hi, v - hi

    p = a * b
    a_hi, a_lo = split(a)
    b_hi, b_lo = split(b)
    e = ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo
    return p, np.where(np.isfinite(e), e, 0.0)


def exact_sums(codes, values, levels):
    """The exact sum of each level's values (lists of doubles) as Fractions."""
    import numpy as np

    codes = np.concatenate([codes] * len(values))
    v = np.concatenate(values)
    mant, exp = np.frexp(v)
    mant = (mant * 2.0**53).astype(np.int64)  # exact: v == mant * 2**(exp - 53)
    sign = np.sign(mant)
    mant = np.abs(mant)
    high = (sign * (mant >> 27)).astype(float)
    low = (sign * (mant & (2**27 - 1))).astype(float)
    lowest = int(exp.min())
    span = int(exp.max()) - lowest + 1
    key = codes.astype(np.int64) * span + (exp - lowest)
    # every partial sum is an integer below 2**27 * len(v) < 2**53: exact
    high = np.bincount(key, weights=high, minlength=levels * span).reshape(levels, span)
    low = np.bincount(key, weights=low, minlength=levels * span).reshape(levels, span)
    shift = 53 - lowest  # values are integers times 2**-shift
    sums = []
    for c in range(levels):
        total = 0
        for k in range(span):
            h, l = int(high[c, k]), int(low[c, k])
            if h or l:
                total += ((h << 27) + l) << k
        sums.append(Fraction(total, 2**shift) if shift >= 0 else Fraction(total * 2**-shift))
    return sums


def exact_means(codes, y, w, levels):
    """sum(w*y) / sum(w) per level, exact and rounded once to a double."""
    import numpy as np

    if w is None:
        w = np.ones_like(y)
    p, e = two_product(w, y)
    num = exact_sums(codes, [p, e], levels)
    den = exact_sums(codes, [w], levels)
    return [float(a / b) if b else 0.0 for a, b in zip(num, den)]


def exact_mean_small(y, w):
    """The exact weighted mean of a few doubles, by Fractions, rounded once."""
    num = sum(Fraction(a) * Fraction(b) for a, b in zip(y, w))
    return float(num / sum(Fraction(b) for b in w))


def ordinal(x):
    """Doubles mapped to integers in order, neighbours one apart."""
    import struct

    bits = struct.unpack("<q", struct.pack("<d", x))[0]
    return bits if bits >= 0 else -(bits & 0x7FFFFFFFFFFFFFFF)


def ulps(a, b):
    if not (math.isfinite(a) and math.isfinite(b)):
        return float("inf") if a != b else 0.0
    return abs(ordinal(a) - ordinal(b))


def measure():
    import numpy as np

    import quorin

    codes, y, w = panel()
    cats = np.asfortranarray(codes[:, None])
    rows = {}
    for name, weights in (("weighted", w), ("unweighted", None)):
        exact = exact_means(codes, y, weights, LEVELS)
        r = quorin.solve(cats, y, quorin.LsmrOptions(tol=0.0), weights=weights)
        off = [ulps(float(x), m) for x, m in zip(np.asarray(r.x).ravel().tolist(), exact)]
        rows[name] = dict(worst=max(off), median=float(np.median(off)),
                          iterations=int(r.iterations), converged=bool(r.converged))
    return rows


def reproducers():
    import numpy as np

    import quorin

    one = np.zeros((2, 1), np.uint32)
    out = {}

    def attempt(call):
        try:
            return call()
        except Exception as exc:  # noqa: BLE001 - printed as the outcome
            return f"raised {type(exc).__name__}: {exc}"

    def a():
        y, w = [1.0, -10.0], [1.0, 0.1]
        r = quorin.solve(one, np.array(y), quorin.LsmrOptions(tol=0), weights=np.array(w))
        return (f"x {float(r.x[0])!r}, iterations {r.iterations}, residual {r.residual!r}, "
                f"converged {r.converged}; exact mean {exact_mean_small(y, w)!r}")

    def b():
        y = [226.5502642404716, -226.55136595709916]
        w = [1.0634294639544435, 1.0621315027009848]
        r = quorin.solve(one, np.array(y), weights=np.array(w))
        exact = exact_mean_small(y, w)
        return f"x {float(r.x[0])!r}, exact {exact!r}, {ulps(float(r.x[0]), exact)} ulps off"

    def c():
        big = np.finfo(float).max
        r = quorin.solve(one, np.array([big, big]), weights=np.array([1.47, 1.42]))
        return (f"x {float(r.x[0])!r}, demeaned {np.asarray(r.demeaned).tolist()}, "
                f"converged {r.converged}")

    def d():
        y, w = [1.0, 1.0, 1e-30, 3e-30], [1.0, 1.0, 2.0**-950, 2.0**-950]
        r = quorin.solve(np.array([[0], [0], [1], [1]], np.uint32), np.array(y),
                         weights=np.array(w))
        exact = exact_mean_small(y[2:], w[2:])
        x = float(r.x[1])
        return f"x[1] {x!r}, exact {exact!r}, relative error {abs(x - exact) / abs(exact):.2e}"

    for name, call in (("a", a), ("b", b), ("c", c), ("d", d)):
        out[name] = attempt(call)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("python", nargs="*", help="interpreters to compare")
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--child", choices=("panel", "small"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure() if args.child == "panel" else reproducers()))
        return
    pythons = args.python or [sys.executable]

    def run(py, threads, child):
        env = dict(os.environ, QUORIN_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
                   OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([py, __file__, f"--child={child}"], check=True, capture_output=True,
                             text=True, env=env).stdout
        return json.loads(out.strip().splitlines()[-1])

    print(f"{ROWS:,} rows over {LEVELS} levels, tol=0, ulps of x off the exact level means:")
    print(f"  {'':4s} {'threads':>7s} {'y':11s} {'worst':>8s} {'median':>8s} {'iterations':>11s} "
          f"{'converged':>10s}")
    for threads in (int(t) for t in args.threads.split(",")):
        for i, py in enumerate(pythons):
            for name, row in run(py, threads, "panel").items():
                print(f"  #{i + 1:<3d} {threads:7d} {name:11s} {row['worst']:8.0f} "
                      f"{row['median']:8.1f} {row['iterations']:11d} {str(row['converged']):>10s}")
    small = [run(py, 1, "small") for py in pythons]
    for name in "abcd":
        print(f"{name})")
        for i, out in enumerate(small):
            print(f"  #{i + 1:<3d} {out[name]}")
    for i, py in enumerate(pythons):
        print(f"#{i + 1}: {py}")


if __name__ == "__main__":
    main()
