"""Raw identifiers as codes: every factor owns one coefficient per code from 0
to its largest, so a worker column of nine- or ten-digit identifiers over
1,000 rows asks for gigabytes. Each case runs in a subprocess under an
address-space limit (RLIMIT_AS), so no case can take the test machine's
memory; the child reports the outcome and its peak resident size.
"""

import json
import os
import subprocess
import sys

import pytest

GIB = 1 << 30

CHILD = r"""
import json, os, resource, sys
case = json.loads(sys.argv[1])
import numpy as np
import quorin

n, top = case["n_obs"], case["largest"]
rng = np.random.default_rng(0)
if case["raw"]:  # identifiers drawn below the largest, which one row carries
    ids = rng.integers(0, top, size=n, dtype=np.uint64).astype(np.uint32)
    ids[0] = top
else:  # codes 0 .. n-1, every one used
    ids = np.arange(n, dtype=np.uint32)
firm = (np.arange(n) % 20).astype(np.uint32)
columns = {0: [ids, firm], 1: [firm, ids], None: [ids]}[case["factor"]]
categories = np.asfortranarray(np.column_stack(columns))
y = rng.standard_normal(n)
options = quorin.LsmrOptions(tol=case["tol"])
config = getattr(quorin.PreconditionerConfig, case["config"]) if case["config"] else None

limit = case["limit"]
if case["headroom"] is not None:
    # The pool and its threads exist before the limit is taken.
    quorin.solve(np.asfortranarray(categories[:1000] % 1000), y[:1000])
    mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
    limit = mapped + case["headroom"]
if limit is not None:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

try:
    if case["entry"] == "solve":
        x = quorin.solve(categories, y, options, preconditioner=config).x
    elif case["entry"] == "solve_batch":
        x = quorin.solve_batch(categories, y[:, None], options, preconditioner=config).x
    else:
        x = quorin.Solver(categories, preconditioner=config).solve(y, options).x
    out = {"solved": x.shape[0]}
except MemoryError as e:
    out = {"error": str(e)}
out["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(out))
"""


def run(entry, largest, *, limit=None, headroom=None, n_obs=1000, factor=0, raw=True,
        config=None, tol=1e-8):
    case = dict(entry=entry, largest=largest, limit=limit, headroom=headroom, n_obs=n_obs,
                factor=factor, raw=raw, config=config, tol=tol)
    env = dict(os.environ)
    if headroom is not None:  # one thread: the mapped size then hardly moves
        env["QUORIN_NUM_THREADS"] = "1"
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], capture_output=True,
                          text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


RECODE = "Recode the column to 0..k-1, for example with np.unique(column, return_inverse=True)"


# The table of the report: a sparse range that fits solves as before; ranges
# that cannot fit fail at once, before anything of the range is allocated.
@pytest.mark.parametrize(
    "entry, largest, limit, factor, config",
    [
        ("solve", 10_000_000, 8 * GIB, 0, None),
        ("solve", 10_000_000, None, 0, None),
        ("Solver", 10_000_000, 8 * GIB, 0, None),
        ("solve", 300_000_000, 8 * GIB, 0, None),
        ("solve", 4_000_000_000, 8 * GIB, 0, None),
        ("solve_batch", 300_000_000, 8 * GIB, 0, None),
        ("Solver", 4_000_000_000, 8 * GIB, 0, None),
        ("solve", 300_000_000, 8 * GIB, 1, None),
        ("solve", 300_000_000, 8 * GIB, 0, "Diagonal"),
        ("Solver", 300_000_000, 8 * GIB, 0, "Off"),
    ],
)
def test_raw_identifiers_fail_at_once_with_what_to_do(entry, largest, limit, factor, config):
    out = run(entry, largest, limit=limit, factor=factor, config=config)
    if largest == 10_000_000:
        assert out == {"solved": 10_000_021, "peak": out["peak"]}
        return
    text = out["error"]
    assert text.startswith(
        f"factor {factor} has codes up to {largest:,} but only 1,000 observations, so at most "
        f"1,000 of its {largest + 1:,} codes occur. quorin keeps one coefficient per code from 0 "
        f"to the largest ({largest + 21:,} in all), and a solve needs roughly "
    ), text
    assert " bytes per coefficient: " in text and "this process can still get" in text
    assert RECODE in text
    assert out["peak"] < GIB // 2  # refused before allocating: the child stayed small


# Between what a solve holds at the least and at its peak the range is not
# refused in advance (a solve may fit); running out there is put down to the
# range all the same. 16,000,001 worker codes and 20 firms: about 1.02 GB at
# the least, 1.41 GB at the peak, which a solve to tol=0 reaches. The worker
# codes alone, preconditioned by their exact diagonal, hold as much at the
# least.
@pytest.mark.parametrize(
    "entry, factors, headroom, tol, outcome",
    [
        ("solve", 2, 0.90e9, 1e-8, "can still get"),
        ("solve", 2, 1.08e9, 1e-8, "solved"),
        ("solve", 2, 1.22e9, 0.0, "ran out of memory"),
        ("Solver", 2, 1.22e9, 0.0, "ran out of memory"),
        ("solve", 1, 1.08e9, 1e-8, "solved"),
    ],
)
def test_ranges_near_the_limit_solve_or_name_the_range(entry, factors, headroom, tol, outcome):
    out = run(entry, 16_000_000, headroom=int(headroom), tol=tol,
              factor=0 if factors == 2 else None)
    if outcome == "solved":
        assert out.get("solved") == (16_000_021 if factors == 2 else 16_000_001), out
        return
    assert outcome in out["error"] and RECODE in out["error"], out


def test_a_dense_range_that_cannot_fit_asks_whether_the_codes_are_identifiers():
    n = 5_000_000  # codes 0 .. n-1: about 320 MB at the least, the limit leaves 200 MB
    out = run("solve", n - 1, n_obs=n, raw=False, headroom=200_000_000)
    assert out["error"].startswith(f"factor 0 has codes up to {n - 1:,} over {n:,} observations. ")
    assert ("If its codes are identifiers rather than 0..k-1, recode the column, for example with "
            "np.unique(column, return_inverse=True)") in out["error"]
