"""Weights and responses spread to the limits of double: every solve ends
within maxiter (a hang fails here instead of stalling the run), raises
nothing but ValueError or MemoryError, and one fixed effect under the default
configuration returns the exact weighted level means wherever they are
representable, converged and silent."""

import json
import os
import select
import subprocess
import sys
import warnings
from fractions import Fraction

import numpy as np

# A tiny solve takes milliseconds; a case silent this long spins.
WATCHDOG_S = 30.0
N_GENERATED = 3000

# Calls that once never returned, and one factor under the default at an
# extreme spread (once 1.0 of max|y| off).
REPRODUCERS = [
    dict(codes=[[0], [1]], y=[1.0, 0.0], w=[1.0, 1e170], cfg="off", maxiter=5, tol=1e-8),
    dict(codes=[[0], [0], [0], [1], [1], [2]], y=[0.0, 0, 0, 4, 6, 7],
         w=[1e30, 1e30, 2e30, 1e-290, 1e-290, 5e-324], cfg="default", maxiter=5, tol=1e-8),
    dict(codes=[[0], [0], [0], [1], [1], [2]], y=[1.0, 2, 3, 4, 6, 7],
         w=[1e30, 1e30, 2e30, 1e-290, 1e-290, 5e-324], cfg="default", maxiter=1000, tol=1e-8),
]


def case(i):
    """The reproducers, then tiny panels (2-12 rows, 1-3 factors) with
    weights log-uniform over 1e-320..1e300 (or lognormal), some 0, and a
    response of either sign over 1e-300..1e300 on a random subset of rows,
    under each configuration, maxiter 5, 50 and 1000, tol 1e-8 and 0."""
    if i < len(REPRODUCERS):
        return REPRODUCERS[i]
    rng = np.random.default_rng(i)
    n = int(rng.integers(2, 13))
    n_factors = int(rng.integers(1, 4))
    codes = rng.integers(0, max(1, n // 2), (n, n_factors)).tolist()
    w = [float(10.0 ** rng.uniform(-320, 300)) if rng.random() < 0.7 else float(rng.lognormal())
         for _ in range(n)]
    if rng.random() < 0.2:
        w[int(rng.integers(0, n))] = 0.0
    y = [float(rng.choice([-1, 1]) * 10.0 ** rng.uniform(-300, 300)) if rng.random() < 0.5 else 0.0
         for _ in range(n)]
    if not any(y):
        y[int(rng.integers(0, n))] = 1.0
    return dict(codes=codes, y=y, w=w, cfg=("default", "diagonal", "off")[i % 3],
                maxiter=(5, 50, 1000)[(i // 3) % 3], tol=(1e-8, 0.0)[(i // 9) % 2])


def exact_demeaned(c):
    """y minus the exact weighted mean of each row's level (one factor), as
    rationals rounded once; None where a value is not representable."""
    num, den = {}, {}
    for (g,), y, w in zip(c["codes"], c["y"], c["w"]):
        num[g] = num.get(g, 0) + Fraction(w) * Fraction(y)
        den[g] = den.get(g, 0) + Fraction(w)
    out = []
    for (g,), y in zip(c["codes"], c["y"]):
        try:
            out.append(float(Fraction(y) - (num[g] / den[g] if den[g] else 0)))
        except OverflowError:
            return None
    return out


def solve_cases(first, stop):
    """Solves cases [first, stop), printing a line as each starts and ends."""
    import quorin
    from quorin import LsmrOptions, PreconditionerConfig

    configs = {"default": None, "diagonal": PreconditionerConfig.Diagonal,
               "off": PreconditionerConfig.Off}
    for i in range(first, stop):
        c = case(i)
        print(json.dumps({"start": i}), flush=True)
        out = {"done": i}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                r = quorin.solve(np.asfortranarray(np.array(c["codes"], np.uint32)),
                                 np.array(c["y"]), LsmrOptions(tol=c["tol"], maxiter=c["maxiter"]),
                                 weights=np.array(c["w"]), preconditioner=configs[c["cfg"]])
                out.update(converged=bool(r.converged), iterations=int(r.iterations),
                           demeaned=r.demeaned.tolist())
            except (ValueError, MemoryError):
                out["refused"] = True
            except Exception as e:  # noqa: BLE001 - anything else is a fault
                out["fault"] = f"{type(e).__name__}: {e}"
        out["warned"] = [str(w.message)[:200] for w in caught]
        print(json.dumps(out), flush=True)


def test_every_solve_ends_and_one_factor_is_exact():
    total = len(REPRODUCERS) + N_GENERATED
    proc = subprocess.Popen([sys.executable, __file__, "0", str(total)], stdout=subprocess.PIPE,
                            env=dict(os.environ, PYTHONPATH=os.path.dirname(__file__)))
    faults, missed, started, pending = [], [], None, b""
    try:
        while True:
            if b"\n" not in pending:
                ready, _, _ = select.select([proc.stdout], [], [], WATCHDOG_S)
                assert ready, f"case {started} did not return in {WATCHDOG_S} s: {case(started)}"
                chunk = os.read(proc.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                pending += chunk
                continue
            line, pending = pending.split(b"\n", 1)
            msg = json.loads(line)
            if "start" in msg:
                started = msg["start"]
                continue
            c = case(msg["done"])
            if "fault" in msg:
                faults.append((msg["done"], msg["fault"]))
            if msg.get("iterations", 0) > c["maxiter"]:
                faults.append((msg["done"], f"{msg['iterations']} iterations"))
            if c["cfg"] != "default" or len(c["codes"][0]) != 1 or "demeaned" not in msg:
                continue
            exact = exact_demeaned(c)
            rows = [j for j, w in enumerate(c["w"]) if w > 0]
            scale = max((abs(c["y"][j]) for j in rows), default=0.0)
            if exact is None or scale == 0.0:
                continue
            error = max(abs(msg["demeaned"][j] - exact[j]) for j in rows) / scale
            if not (msg["converged"] and not msg["warned"] and error <= 1e-12):
                missed.append((msg["done"], msg["converged"], error, msg["warned"][:1]))
    finally:
        proc.kill()
        proc.wait()
    assert started == total - 1, f"the child stopped after case {started}"
    assert faults == []
    assert missed == []


def test_one_factor_at_tol_zero_is_exact_and_converged_on_one_thread():
    # 4M rows over 3 levels of a 0/1 outcome: the level sums of a serial
    # pass once drifted to 4e-12 and the answer was called unconverged.
    child = r"""
import json, numpy as np, quorin
rng = np.random.default_rng(7)
codes = rng.integers(0, 3, 4_000_000).astype(np.uint32)
y = (rng.random(codes.size) < 0.3 + 0.2 * codes).astype(float)
r = quorin.solve(codes[:, None], y, quorin.LsmrOptions(tol=0.0))
counts = np.bincount(codes)
means = np.bincount(codes, weights=y) / counts   # sums of 0/1 are exact
print(json.dumps(dict(error=float(np.max(np.abs(r.demeaned - (y - means[codes])))),
                      converged=bool(r.converged), iterations=int(r.iterations))))
"""
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                         env=dict(os.environ, QUORIN_NUM_THREADS="1"), timeout=300, check=True)
    r = json.loads(out.stdout.strip().splitlines()[-1])
    assert r["error"] <= 2.3e-16 and r["converged"] and r["iterations"] == 1, r


def test_one_factor_gives_the_same_bits_at_every_thread_count():
    # Rows in several runs (few levels), and in one run over many levels,
    # taken block of levels by block: the weighted level means, and the same
    # x and demeaned response, bit for bit, on one thread and on four.
    child = r"""
import hashlib, sys, numpy as np, quorin
rng = np.random.default_rng(5)
for n, levels in ((400_000, 30), (300_000, 120_000)):
    codes = rng.integers(0, levels, n).astype(np.uint32)
    y = rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)
    w = rng.lognormal(0.0, 2.0, n)
    r = quorin.solve(codes[:, None], y, quorin.LsmrOptions(tol=0.0), weights=w)
    means = np.bincount(codes, weights=w * y) / np.bincount(codes, weights=w)
    error = np.max(np.abs(r.demeaned - (y - means[codes]))) / np.max(np.abs(y))
    print(hashlib.sha256(r.x.tobytes() + r.demeaned.tobytes()).hexdigest(), r.converged,
          r.residual.hex(), error < 1e-13)
"""
    runs = [subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                           env=dict(os.environ, QUORIN_NUM_THREADS=str(t)), timeout=300,
                           check=True).stdout for t in (1, 4)]
    assert runs[0] == runs[1] and "False" not in runs[0], runs


if __name__ == "__main__":
    solve_cases(int(sys.argv[1]), int(sys.argv[2]))
