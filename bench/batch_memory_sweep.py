"""Batch solves under an address-space limit: where does
`quorin.Solver(codes).solve_batch(Y)` stop refusing and start succeeding?

Two unweighted one-factor cases:

  2M x 16    2,000,000 rows, each its own level (codes 0..n-1), 16 responses
  1M x 100   1,000,000 rows, codes uniform over 1,000,000 levels (seed 0),
             100 responses

Each limit runs in a fresh child process (one at a time). The child builds
codes and Y first, records the address space it maps (VmSize), then sets
RLIMIT_AS to the limit, so the limit bounds what the solver construction and
the batch solve can add. By default the limits are "mapped + extra" for the
case's list of extras (--extra overrides it for every case); --limits gives
absolute limits instead. GB are 10**9 bytes, MB 10**6.

Each row: case, limit, extra over mapped, mapped, outcome (ok, MemoryError,
another exception's type, or the signal the child died of), the peak resident
growth of the call (VmHWM after minus VmRSS before, the high-water mark reset
through /proc/self/clear_refs where permitted, marked "~" where not) and the
first 160 characters of the message. After each case: whether, once a limit
succeeded, every larger one did too.

    python bench/batch_memory_sweep.py [python ...] [--cases 2Mx16,1Mx100]
        [--extra 0.2,0.6,1.0 | --limits 1.5,2.5]

Several interpreters (quorin before and after a change, each in its own
environment) are measured in turn, one table each. QUORIN_NUM_THREADS is
passed on as the caller's environment has it.
"""

import argparse
import json
import signal
import subprocess
import sys

GB = 1e9

# name, label, rows, levels (None: each row its own level), responses, default extras (GB)
CASES = [
    ("2Mx16", "2M x 16", 2_000_000, None, 16,
     [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1.0, 1.2, 1.4, 1.6, 2.0, 2.4]),
    ("1Mx100", "1M x 100", 1_000_000, 1_000_000, 100,
     [0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.4, 1.6, 1.8, 2.0, 2.4, 2.8, 3.2, 4.0]),
]


def status():
    """/proc/self/status as {field: bytes} for the Vm* lines."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.startswith("Vm"):
                out[key] = int(value.split()[0]) * 1024
    return out


def worker(params):
    import gc
    import resource

    import numpy as np

    import quorin

    n, levels, k = params["rows"], params["levels"], params["responses"]
    rng = np.random.default_rng(0)
    if levels is None:
        codes = np.arange(n, dtype=np.uint32)
    else:
        codes = rng.integers(0, levels, n).astype(np.uint32)
    codes = np.asfortranarray(codes[:, None])
    Y = rng.standard_normal((k, n)).T  # Fortran order without a copy
    assert Y.flags.f_contiguous
    gc.collect()

    mapped = status()["VmSize"]
    limit = int(params["limit"] * GB) if params["limit"] is not None \
        else mapped + int(params["extra"] * GB)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        reset = True
    except OSError:
        reset = False
    before = status()["VmRSS"]
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        quorin.Solver(codes).solve_batch(Y)
        outcome, message = "ok", ""
    except MemoryError as e:
        outcome, message = "MemoryError", str(e)
    except Exception as e:  # noqa: BLE001 - the type is the outcome
        outcome, message = type(e).__name__, str(e)
    peak = status()["VmHWM"] - before
    print(json.dumps(dict(mapped=mapped, limit=limit, outcome=outcome,
                          message=message, peak=peak, reset=reset)))


def run_child(python, params, timeout):
    try:
        proc = subprocess.run([python, __file__, "--worker", json.dumps(params)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return dict(outcome=f"timeout {timeout:g} s", message="")
    lines = proc.stdout.strip().splitlines()
    if proc.returncode == 0 and lines:
        return json.loads(lines[-1])
    tail = proc.stderr.strip().splitlines()
    if proc.returncode < 0:
        outcome = "signal " + signal.Signals(-proc.returncode).name
    else:
        outcome = f"exit {proc.returncode}"
    return dict(outcome=outcome, message=tail[-1] if tail else "")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        return worker(json.loads(sys.argv[2]))

    def floats(text):
        return [float(v) for v in text.split(",") if v.strip()]

    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pythons", nargs="*", default=[sys.executable])
    parser.add_argument("--cases", default=",".join(c[0] for c in CASES),
                        help="comma-separated: " + ", ".join(c[0] for c in CASES))
    parser.add_argument("--extra", type=floats, help="GB over what the inputs map")
    parser.add_argument("--limits", type=floats, help="absolute limits in GB")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds per child")
    args = parser.parse_args()
    chosen = args.cases.split(",")
    unknown = set(chosen) - {c[0] for c in CASES}
    if unknown:
        parser.error(f"unknown case(s): {', '.join(sorted(unknown))}")

    header = (f"{'case':9s} {'limit GB':>8s} {'extra GB':>8s} {'mapped GB':>9s} "
              f"{'outcome':14s} {'peak MB':>8s}  message")
    for i, python in enumerate(args.pythons, 1):
        print(f"#{i} {python}")
        print(header)
        for name, label, rows, levels, k, extras in CASES:
            if name not in chosen:
                continue
            sweep = [(None, v) for v in args.extra or extras] if args.limits is None \
                else [(v, None) for v in args.limits]
            results = []
            for limit, extra in sweep:
                params = dict(rows=rows, levels=levels, responses=k, limit=limit, extra=extra)
                r = run_child(python, params, args.timeout)
                message = "" if r["outcome"] == "ok" else (r["message"][:160] or "(empty)")
                if "mapped" in r:
                    lim, mapped = r["limit"] / GB, r["mapped"] / GB
                    peak = f"{'' if r['reset'] else '~'}{r['peak'] / 1e6:.0f}"
                    cells = f"{lim:8.2f} {lim - mapped:+8.2f} {mapped:9.2f}"
                else:
                    peak = "-"
                    cells = (f"{limit:8.2f} {'':>8s} {'':>9s}" if limit is not None
                             else f"{'':>8s} {extra:+8.2f} {'':>9s}")
                results.append((limit if limit is not None else extra, r["outcome"] == "ok"))
                print(f"{label:9s} {cells} {r['outcome']:14s} {peak:>8s}  {message}", flush=True)
            results.sort()
            oks = [ok for _, ok in results]
            monotone = True not in oks or all(oks[oks.index(True):])
            first = next((v for v, ok in results if ok), None)
            where = "none ok" if first is None else (
                f"first ok at {first:.2f} GB" if args.limits else f"first ok at +{first:.2f} GB")
            print(f"{label}: monotone: {'yes' if monotone else 'no'}; {where}")
        print()


if __name__ == "__main__":
    main()
