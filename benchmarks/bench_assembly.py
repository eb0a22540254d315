"""Assembly speed: 10^5 blocks of 9 x 9 added one by one from Python, against
building the same block pattern with scipy.sparse.bsr_matrix.

Run: PYTHONPATH=build/dev python3 benchmarks/bench_assembly.py
"""
import time

import numpy as np
import scipy.sparse as sp

import lorix_core as lc

N_BLOCKS = 100_000
BS = 9
PER_ROW = 10
N_ROWS = N_BLOCKS // PER_ROW


def pattern():
    rows = np.repeat(np.arange(N_ROWS), PER_ROW)
    offsets = np.tile(np.arange(PER_ROW) - PER_ROW // 2, N_ROWS)
    cols = (rows + offsets) % N_ROWS
    order = np.lexsort((cols, rows))
    return rows[order], cols[order]


def main():
    rows, cols = pattern()
    rng = np.random.default_rng(0)
    blocks = rng.standard_normal((N_BLOCKS, BS, BS))

    g = lc.DistGraph(None)
    adj = [cols[i * PER_ROW:(i + 1) * PER_ROW].tolist() for i in range(N_ROWS)]
    g.construct_serial(N_ROWS, [BS] * N_ROWS, adj)
    A = lc.BlockSpMat_Double(g)

    t0 = time.perf_counter()
    for k in range(N_BLOCKS):
        A.add_block(int(rows[k]), int(cols[k]), blocks[k])
    A.assemble()
    t_lorix = time.perf_counter() - t0

    t0 = time.perf_counter()
    indptr = np.arange(0, N_BLOCKS + 1, PER_ROW)
    B = sp.bsr_matrix((blocks, cols, indptr), shape=(N_ROWS * BS, N_ROWS * BS))
    B.sort_indices()
    t_scipy = time.perf_counter() - t0

    # Loop cost of Python itself, to separate the per-call overhead.
    t0 = time.perf_counter()
    for k in range(N_BLOCKS):
        int(rows[k]), int(cols[k]), blocks[k]
    t_loop = time.perf_counter() - t0

    assert np.array_equal(A.get_values(), B.data.ravel())
    print(f"add_block x {N_BLOCKS} (9x9) + assemble: {t_lorix:.3f} s")
    print(f"scipy.sparse.bsr_matrix, same pattern:    {t_scipy:.4f} s")
    print(f"ratio add_block / bsr_matrix:             {t_lorix / t_scipy:.1f}")
    print(f"per add_block call:                       {1e6 * t_lorix / N_BLOCKS:.2f} us "
          f"({1e6 * (t_lorix - t_loop) / N_BLOCKS:.2f} us beyond the bare Python loop)")


if __name__ == "__main__":
    main()
