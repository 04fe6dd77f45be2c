"""Approximate Cholesky (AC, AC2 k=2) as a PCG preconditioner against PyAMG's
smoothed-aggregation solver, on grid Laplacians and one irregular graph.

Builds bench/approx_chol_bench (CMake option QUORIN_BUILD_BENCH) unless
--binary is given, writes every matrix and right-hand side to a file, runs the
binary for each variant and PyAMG (pip install pyamg) on the same system, and
prints one table. Every solve starts from x = 0 and stops at
||b - A x|| <= 1e-8 ||b||. Factor size = (factor off-diagonal entries +
pivots) / stored entries of A.

    python bench/approx_chol_bench.py [--small] [--repeat N] [--binary PATH]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# Both solvers run on one thread: the factorization and its sweeps are serial,
# and so is PyAMG apart from the BLAS calls of its coarsest level.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.csgraph import connected_components  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOL = 1e-8
MAXITER = 1000


def laplacian(w):
    """Graph Laplacian of a symmetric weight matrix (CSR, sorted indices)."""
    w = sp.csr_matrix(w)
    w.setdiag(0)
    w.eliminate_zeros()
    d = np.asarray(w.sum(axis=1)).ravel()
    a = (sp.diags(d) - w).tocsr()
    a.sort_indices()
    return a


def grid(*dims):
    """Unit-weight grid graph of the given dimensions."""
    eyes = [sp.identity(k, format="csr") for k in dims]
    w = None
    for axis, k in enumerate(dims):
        path = sp.diags([np.ones(k - 1), np.ones(k - 1)], [-1, 1], format="csr")
        term = None
        for other, ko in enumerate(dims):
            f = path if other == axis else eyes[other]
            term = f if term is None else sp.kron(term, f, format="csr")
        w = term if w is None else w + term
    return laplacian(w)


def knn_graph(n, k, seed):
    """Symmetrised k-nearest-neighbour graph of random points in the unit
    square, unit weights (degrees from k to about 2k)."""
    from scipy.spatial import cKDTree

    rng = np.random.default_rng(seed)
    pts = rng.random((n, 2))
    _, idx = cKDTree(pts).query(pts, k + 1)
    rows = np.repeat(np.arange(n), k)
    cols = idx[:, 1:].ravel()
    vals = np.ones(rows.size)
    w = sp.csr_matrix((vals, (rows, cols)), shape=(n, n))
    return laplacian(w.maximum(w.T))


def write_problem(path, a, b):
    with open(path, "wb") as f:
        np.array([a.shape[0], a.nnz], dtype="<u8").tofile(f)
        a.indptr.astype("<u4").tofile(f)
        a.indices.astype("<u4").tofile(f)
        a.data.astype("<f8").tofile(f)
        b.astype("<f8").tofile(f)


def build_binary():
    build = os.path.join(ROOT, "build", "bench")
    cmake = os.path.join(os.path.dirname(sys.executable), "cmake")
    if not os.path.exists(cmake):
        cmake = "cmake"
    subprocess.run([cmake, "-S", ROOT, "-B", build, "-DQUORIN_BUILD_BENCH=ON",
                    "-DQUORIN_BUILD_PYTHON=OFF", "-DQUORIN_BUILD_TESTS=OFF",
                    f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", build, "--target", "approx_chol_bench"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench", "approx_chol_bench")


def run_approx_chol(binary, path, variant):
    out = subprocess.run([binary, path, variant, "0", str(TOL), str(MAXITER)],
                         check=True, capture_output=True, text=True).stdout
    r = json.loads(out)
    r["setup"] = r["factor_time"]
    r["size"] = r["factor_entries"] / r["matrix_nnz"]
    return r


def run_pyamg(a, b):
    import pyamg

    t0 = time.perf_counter()
    ml = pyamg.smoothed_aggregation_solver(a)
    setup = time.perf_counter() - t0
    res = []
    t0 = time.perf_counter()
    x = ml.solve(b, tol=TOL, maxiter=MAXITER, accel="cg", residuals=res)
    solve = time.perf_counter() - t0
    return {
        "setup": setup,
        "solve_time": solve,
        "iterations": len(res) - 1,
        "size": ml.operator_complexity(),
        "residual": np.linalg.norm(b - a @ x) / np.linalg.norm(b),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", action="store_true", help="only the ~1e5 matrices")
    ap.add_argument("--binary", help="prebuilt approx_chol_bench")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs per method; the fastest (setup + solve) is shown")
    args = ap.parse_args()
    binary = args.binary or build_binary()

    matrices = [
        ("2-D grid 316^2", lambda: grid(316, 316)),
        ("3-D grid 46^3", lambda: grid(46, 46, 46)),
        ("kNN graph 1e5", lambda: knn_graph(100_000, 6, 1)),
    ]
    if not args.small:
        matrices += [
            ("2-D grid 1000^2", lambda: grid(1000, 1000)),
            ("3-D grid 100^3", lambda: grid(100, 100, 100)),
            ("kNN graph 1e6", lambda: knn_graph(1_000_000, 6, 1)),
        ]

    head = (f"{'matrix':<18} {'n':>8} {'nnz':>9} {'method':<9} {'setup s':>8} {'size':>6} "
            f"{'iters':>5} {'solve s':>8} {'total s':>8} {'resid':>8}")
    print(head)
    print("-" * len(head))
    with tempfile.TemporaryDirectory() as tmp:
        for name, make in matrices:
            a = make()
            rng = np.random.default_rng(7)
            b = rng.standard_normal(a.shape[0])
            # In the range of the singular Laplacian: zero mean on every
            # connected component.
            _, comp = connected_components(a, directed=False)
            b -= (np.bincount(comp, b) / np.bincount(comp))[comp]
            path = os.path.join(tmp, "problem.bin")
            write_problem(path, a, b)
            def best(run):
                runs = [run() for _ in range(args.repeat)]
                return min(runs, key=lambda r: r["setup"] + r["solve_time"])

            results = [("AC", best(lambda: run_approx_chol(binary, path, "ac"))),
                       ("AC2 k=2", best(lambda: run_approx_chol(binary, path, "ac2:2"))),
                       ("PyAMG SA", best(lambda: run_pyamg(a, b)))]
            for method, r in results:
                total = r["setup"] + r["solve_time"]
                print(f"{name:<18} {a.shape[0]:>8} {a.nnz:>9} {method:<9} {r['setup']:>8.3f} "
                      f"{r['size']:>6.2f} {r['iterations']:>5} {r['solve_time']:>8.3f} "
                      f"{total:>8.3f} {r['residual']:>8.1e}")
            sys.stdout.flush()
    print("\nsize: AC/AC2 factor entries / nnz(A); PyAMG operator complexity.")


if __name__ == "__main__":
    main()
