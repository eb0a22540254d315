"""axpy, dot and bdot on 10^7 double scalars against NumPy, on one process.

Run: PYTHONPATH=<build dir> python3 benchmarks/bench_vectors.py [threads ...]
Each thread count runs in a fresh interpreter (OMP_NUM_THREADS is read at
start-up); NumPy always runs single-threaded (OPENBLAS_NUM_THREADS=1), so the
ratio is against single-threaded NumPy. Ratio > 1 means the library is faster.
"""
import json
import os
import subprocess
import sys
import time

N = 10**7
BLOCK = 1000
COLUMNS = 4
REPEATS = 15


def best_time(fn):
    fn()
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def measure():
    import numpy as np

    import lorix_core as lc

    def graph(scalars):
        g = lc.DistGraph()
        blocks = scalars // BLOCK
        g.construct_serial(blocks, [BLOCK] * blocks, [[i] for i in range(blocks)])
        return g

    rng = np.random.default_rng(0)
    g = graph(N)
    x, y = lc.DistVector_Double(g), lc.DistVector_Double(g)
    xa, ya = np.asarray(x), np.asarray(y)
    xa[:], ya[:] = rng.standard_normal(N), rng.standard_normal(N)
    xn, yn = xa.copy(), ya.copy()

    gm = graph(N // COLUMNS)
    X, Y = lc.DistMultiVector_Double(gm, COLUMNS), lc.DistMultiVector_Double(gm, COLUMNS)
    np.asarray(X)[:] = rng.standard_normal((N // COLUMNS, COLUMNS))
    np.asarray(Y)[:] = rng.standard_normal((N // COLUMNS, COLUMNS))
    Xn, Yn = np.asarray(X).copy(order="F"), np.asarray(Y).copy(order="F")

    def numpy_axpy():
        yn.__iadd__(1e-9 * xn)

    return {
        "axpy": (best_time(lambda: y.axpy(1e-9, x)), best_time(numpy_axpy)),
        "dot": (best_time(lambda: x.dot(y)), best_time(lambda: np.vdot(xn, yn))),
        "bdot": (best_time(lambda: X.bdot(Y)), best_time(lambda: np.einsum("ij,ij->j", Xn, Yn))),
    }


def main():
    if os.environ.get("BENCH_VECTORS_CHILD"):
        print(json.dumps(measure()))
        return
    threads = sys.argv[1:] or ["1", "4"]
    print(f"{N} double scalars, best of {REPEATS}; NumPy single-threaded (y += a*x, vdot, einsum)")
    print(f"{'threads':>7} {'op':>5} {'lorix ms':>9} {'numpy ms':>9} {'ratio':>6}")
    for t in threads:
        env = dict(os.environ, BENCH_VECTORS_CHILD="1", OMP_NUM_THREADS=t, OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__], env=env, capture_output=True, text=True, check=True)
        for op, (ours, ref) in json.loads(out.stdout).items():
            print(f"{t:>7} {op:>5} {ours * 1e3:9.2f} {ref * 1e3:9.2f} {ref / ours:6.2f}")


if __name__ == "__main__":
    main()
