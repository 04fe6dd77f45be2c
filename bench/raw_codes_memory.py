"""Raw identifiers as codes: what a solve over 1,000 rows does when the worker
column holds codes up to 10 million, 300 million and 4 billion.

The worker column draws 1,000 codes below the largest, which one row carries;
the firm column holds 0..19. Each case runs `quorin.solve` (and, with
--solver, `quorin.Solver(...).solve`) in a process of its own under an
address-space limit (--limit, 8 GiB by default; 0 for none), and prints the
outcome, the seconds the call took and the process's peak resident size. With
several interpreters the figures are printed side by side, one column per
interpreter. To compare two builds, install each into its own environment:

    python bench/raw_codes_memory.py /path/to/before/bin/python /path/to/after/bin/python

Without interpreters the current one is measured alone. Never run it with
--limit 0 on a machine that cannot hold what the largest case asks for (26 GB
for 300 million codes, 350 GB for 4 billion); --largest 1e7 runs the first
case alone.
"""

import argparse
import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
limit, top, entry = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if limit > 0:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import numpy as np
import quorin
n = 1000
rng = np.random.default_rng(0)
worker = rng.integers(0, top, size=n, dtype=np.uint64).astype(np.uint32)
worker[0] = top
firm = (np.arange(n) % 20).astype(np.uint32)
categories = np.asfortranarray(np.column_stack([worker, firm]))
y = rng.standard_normal(n)
t = time.perf_counter()
try:
    if entry == "solve":
        x = quorin.solve(categories, y).x
    else:
        x = quorin.Solver(categories).solve(y).x
    out = "solved, x of {:,}".format(x.shape[0])
except MemoryError as e:
    out = "MemoryError: " + (str(e)[:60] + "..." if str(e) else "(empty)")
seconds = time.perf_counter() - t
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps([out, seconds, peak]))
"""

CASES = [10_000_000, 300_000_000, 4_000_000_000]


def measure(python, limit, top, entry):
    proc = subprocess.run([python, "-c", CHILD, str(limit), str(top), entry],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return f"exit {proc.returncode}", float("nan"), 0
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pythons", nargs="*", default=[sys.executable])
    parser.add_argument("--limit", type=float, default=8.0, help="GiB of address space; 0: none")
    parser.add_argument("--solver", action="store_true", help="also quorin.Solver(...).solve")
    parser.add_argument("--largest", type=float, nargs="+", default=CASES,
                        help="the largest worker codes to run")
    args = parser.parse_args()
    limit = int(args.limit * (1 << 30))
    entries = ["solve", "Solver"] if args.solver else ["solve"]
    print(f"address-space limit: {args.limit:g} GiB" if limit else "no address-space limit")
    for i, python in enumerate(args.pythons):
        print(f"[{i}] {python}")
    for entry in entries:
        for top in (int(t) for t in args.largest):
            cells = []
            for python in args.pythons:
                out, seconds, peak = measure(python, limit, top, entry)
                cells.append(f"{out:<74s} {seconds:6.2f} s {peak / 1e9:5.2f} GB")
            print(f"{entry:6s} {top:>13,d}  " + "  |  ".join(cells))


if __name__ == "__main__":
    main()
