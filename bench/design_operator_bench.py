"""One A x and one Aᵀ y of the design operator against scipy.sparse, beside
the memory-traffic bound of each product.

A panel of N observations (default 10 million) with three factors of
1,000,000 / 100,000 / 1,000 levels and uniform random codes, column-major.
Unweighted: A = D, the 0/1 design matrix. Builds bench/design_operator_bench
(CMake option QUORIN_BUILD_BENCH) unless --binary is given.

Bound of a product = compulsory bytes (every code once, the input vector once,
the output vector written once) / bandwidth of a large NumPy array copy
(2 x array bytes per copy) measured in the same run. Times are the median
(and the best) of --reps runs after one warm-up.

    python bench/design_operator_bench.py [--n-obs N] [--reps R] [--binary PATH]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LEVELS = (1_000_000, 100_000, 1_000)


def build_binary():
    build = os.path.join(ROOT, "build", "bench")
    venv_cmake = os.path.join(os.path.dirname(sys.executable), "cmake")
    cmake = venv_cmake if os.path.exists(venv_cmake) else "cmake"
    subprocess.run([cmake, "-S", ROOT, "-B", build, "-DQUORIN_BUILD_BENCH=ON",
                    "-DQUORIN_BUILD_PYTHON=OFF", "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", build, "--target", "design_operator_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench", "design_operator_bench")


def run_times(f, reps):
    f()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return times


def copy_bandwidth(reps):
    """Bytes per second of np.copyto on 1 GiB arrays (read + write)."""
    n = 1 << 27
    src = np.ones(n)
    dst = np.empty(n)
    t = min(run_times(lambda: np.copyto(dst, src), reps))
    return 2 * src.nbytes / t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n-obs", type=int, default=10_000_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--binary")
    args = ap.parse_args()
    n = args.n_obs
    binary = args.binary or build_binary()

    rng = np.random.default_rng(20261214)
    codes = np.empty((n, len(LEVELS)), dtype=np.uint32, order="F")
    for f, nl in enumerate(LEVELS):
        codes[:, f] = rng.integers(0, nl, n, dtype=np.uint32)
        codes[-1, f] = nl - 1
    offsets = np.concatenate(([0], np.cumsum(LEVELS)[:-1]))
    n_dofs = int(sum(LEVELS))
    x = rng.standard_normal(n_dofs)
    y = rng.standard_normal(n)

    with tempfile.TemporaryDirectory() as tmp:
        paths = {k: os.path.join(tmp, k) for k in ("codes", "x", "y", "ax", "aty")}
        codes.T.tofile(paths["codes"])  # factor-major bytes of the column-major array
        x.tofile(paths["x"])
        y.tofile(paths["y"])
        out = subprocess.run([binary, paths["codes"], str(n), str(len(LEVELS)), paths["x"],
                              paths["y"], str(args.reps), paths["ax"], paths["aty"]],
                             check=True, capture_output=True, text=True).stdout
        res = json.loads(out)
        ax = np.fromfile(paths["ax"])
        aty = np.fromfile(paths["aty"])

    indices = (codes.astype(np.int64) + offsets).ravel(order="C").astype(np.int32)
    indptr = np.arange(0, len(LEVELS) * n + 1, len(LEVELS), dtype=np.int32)
    a = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=(n, n_dofs))
    at = a.T  # CSC view of the same arrays
    sp_ax = a @ x
    sp_aty = at @ y
    ok = np.allclose(ax, sp_ax, rtol=1e-12, atol=1e-12) and \
        np.allclose(aty, sp_aty, rtol=1e-10, atol=1e-9)
    t_sp_apply = run_times(lambda: a @ x, args.reps)
    t_sp_adjoint = run_times(lambda: at @ y, args.reps)

    bw = copy_bandwidth(args.reps)
    code_bytes = 4 * len(LEVELS) * n
    bytes_apply = code_bytes + 8 * n_dofs + 8 * n
    bytes_adjoint = code_bytes + 8 * n + 8 * n_dofs
    t_apply = res["apply"]
    t_adjoint = res["adjoint"]

    print(f"n_obs {n}, levels {'/'.join(map(str, LEVELS))}, n_dofs {n_dofs}, "
          f"threads {res['threads']}, results match scipy: {ok}")
    print(f"copy bandwidth {bw / 1e9:.2f} GB/s (np.copyto, 1 GiB, best run)")
    print(f"{'product':<6} {'':<6} {'quorin s':>9} {'scipy s':>9} {'bound s':>9} "
          f"{'x bound':>8} {'vs scipy':>9}")
    for name, tq, ts, b in (("A x", t_apply, t_sp_apply, bytes_apply),
                            ("Aᵀ y", t_adjoint, t_sp_adjoint, bytes_adjoint)):
        bound = b / bw
        for label, pick in (("median", np.median), ("best", np.min)):
            q, s_ = float(pick(tq)), float(pick(ts))
            print(f"{name:<6} {label:<6} {q:>9.4f} {s_:>9.4f} {bound:>9.4f} "
                  f"{q / bound:>8.2f} {s_ / q:>8.1f}x")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
