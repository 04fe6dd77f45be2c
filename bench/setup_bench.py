"""Time to build the default Solver (the set-up: cross tables, components,
local solvers, the level weight sums and row measurements) on easy panels,
at 1 and 4 threads, each thread count in a process of its own.

Panels:
  person_year      500k persons x 20 years, 10% of rows dropped (9.0M rows)
  person_year_sy   300k persons x 15 years x 750 state-years (4.5M rows)
  firm_year        Zipf(1.5) firms (about 19k) x 30 years (2M rows)
  random           uniform codes, 100k x 10k levels (5M rows)
  ratings          100k rows, about 670 users x 9k items (Zipf codes)

Each line: the panel, the thread count, the best of --repeat builds and the
process's peak resident memory after them (VmHWM, which includes the
panel itself; its peak before the first build is printed beside it).
Give several interpreters to compare builds side by side, e.g.

    python bench/setup_bench.py /work/base/.venv/bin/python .venv/bin/python
"""
import argparse
import os
import resource
import subprocess
import sys
import time

PANELS = ("person_year", "person_year_sy", "firm_year", "random", "ratings")


def make_panel(name):
    import numpy as np
    rng = np.random.default_rng(2024)
    if name == "person_year":
        P, T = 500_000, 20
        p = np.repeat(np.arange(P), T); t = np.tile(np.arange(T), P)
        keep = rng.random(p.size) > 0.1
        cats = np.stack([p[keep], t[keep]], 1)
    elif name == "person_year_sy":
        P, T, S = 300_000, 15, 50
        p = np.repeat(np.arange(P), T); t = np.tile(np.arange(T), P)
        cats = np.stack([p, t, rng.integers(0, S, P)[p] * T + t], 1)
    elif name == "firm_year":
        n = 2_000_000
        f = rng.zipf(1.5, n) - 1
        f = np.where(f < 10 ** 9, f, 10 ** 9)
        _, f = np.unique(f, return_inverse=True)
        cats = np.stack([f, rng.integers(0, 30, n)], 1)
    elif name == "random":
        n = 5_000_000
        cats = np.stack([rng.integers(0, 100_000, n), rng.integers(0, 10_000, n)], 1)
    elif name == "ratings":
        n = 100_000
        u = np.minimum(rng.zipf(1.3, n) - 1, 670); i = np.minimum(rng.zipf(1.2, n) - 1, 8_999)
        _, u = np.unique(u, return_inverse=True); _, i = np.unique(i, return_inverse=True)
        cats = np.stack([u, i], 1)
    else:
        raise SystemExit(f"unknown panel {name}")
    return np.asfortranarray(cats.astype(np.uint32))


def cached_panel(name):
    """The panel from a file made once, so that the worker's peak memory
    holds the codes and not the arrays that made them."""
    import numpy as np
    path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"quorin-setup-bench-{name}.npy")
    if not os.path.exists(path):
        np.save(path + ".part.npy", make_panel(name))
        os.replace(path + ".part.npy", path)
    return path


def peak_kib():
    """The process's peak resident memory (VmHWM, which unlike ru_maxrss
    starts afresh at exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def worker(panel, repeat):
    import numpy as np
    import quorin
    cats = np.asfortranarray(np.load(cached_panel(panel)))
    rss_panel = peak_kib()
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        s = quorin.Solver(cats)
        best = min(best, time.perf_counter() - t)
        del s
    rss = peak_kib()
    print(f"{best:.4f} {rss_panel} {rss}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pythons", nargs="*", default=[sys.executable])
    ap.add_argument("--panels", default=",".join(PANELS))
    ap.add_argument("--threads", default="1,4")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.worker, args.repeat)
        return
    print(f"{'panel':16s} {'thr':>3s} " + " ".join(f"{'build s':>9s} {'peak MB':>8s}"
                                                     for _ in args.pythons)
          + "   (panel alone MB)")
    for panel in args.panels.split(","):
        cached_panel(panel)
        for threads in args.threads.split(","):
            env = dict(os.environ, QUORIN_NUM_THREADS=threads)
            cells, rss_panel = [], 0
            for py in args.pythons:
                out = subprocess.run([py, os.path.abspath(__file__), "--worker", panel,
                                      "--repeat", str(args.repeat)], env=env, check=True,
                                     capture_output=True, text=True).stdout.split()
                best, rss_panel, rss = float(out[0]), int(out[1]), int(out[2])
                cells.append(f"{best:9.3f} {rss / 1024:8.0f}")
            print(f"{panel:16s} {threads:>3s} " + " ".join(cells)
                  + f"   ({rss_panel / 1024:.0f})", flush=True)
    print("pythons: " + ", ".join(args.pythons))


if __name__ == "__main__":
    main()
