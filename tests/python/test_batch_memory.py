"""A batch over one factor under an address-space limit (RLIMIT_AS, in a
subprocess on one thread, so that the mapped size hardly moves): it takes
fewer responses at a time where all at once would not fit, and is refused,
naming what it needs, only where even one at a time does not. Each row is
its own level, so every mean is the row's response."""

import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import json, os, resource, sys
import numpy as np
import quorin

levels, k, room = (int(v) for v in sys.argv[1:4])
codes = np.asfortranarray(np.arange(levels, dtype=np.uint32)[:, None])
Y = np.asfortranarray(np.random.default_rng(0).standard_normal((levels, k)))
solver = quorin.Solver(codes)
quorin.solve(np.asfortranarray(codes[:1000] % 100), Y[:1000, 0])
mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGESIZE")
resource.setrlimit(resource.RLIMIT_AS, (mapped + room * 2**20,) * 2)
try:
    x = solver.solve(Y[:, 0]).x[:, None] if k == 1 else solver.solve_batch(Y).x
    out = {"exact": bool(np.array_equal(x, Y))}
except MemoryError as e:
    out = {"error": str(e)}
print(json.dumps(out))
"""

MANY = ("solving 4 responses at once over 1,000,000 observations and 1,000,000 levels needs "
        "32 MB for the demeaned responses, 32 MB for the coefficients and 16 MB for the level "
        "sums: 80 MB in all, more than the ")
ONE = ("solving 1 response over 1,000,000 observations and 1,000,000 levels needs 8 MB for the "
       "demeaned response, 8 MB for the coefficients and 16 MB for the level sums: 32 MB in all, "
       "more than the ")


# levels, responses, MiB of room over what is mapped, the message's start and end (None: solved)
@pytest.mark.parametrize("levels, k, room, start, end", [
    # 160 MB all at once; 80 MB one at a time, which fits.
    (1_000_000, 4, 120, None, None),
    # 12 MB all at once, below the size where what can be had is looked up:
    # it runs out, and one at a time (6.4 MB) fits.
    (100_000, 3, 10, None, None),
    (1_000_000, 4, 60, MANY, "Solve fewer responses per call: each takes about 16 MB here."),
    (1_000_000, 1, 20, ONE,
     "A response is solved whole: free memory, or raise this process's memory limit, to solve it."),
])
def test_a_batch_takes_fewer_responses_at_a_time_before_it_is_refused(levels, k, room, start, end):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(levels), str(k), str(room)],
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, QUORIN_NUM_THREADS="1"))
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if start is None:
        assert out == {"exact": True}
        return
    text = out["error"]
    assert text.startswith(start) and "this process can still get. " in text, text
    assert text.endswith(end), text
