"""Every Python entry that can reach MPI, called after finalize_mpi().

Imported by test_module.py for the case names; run as a script (under
`mpirun -n 2`) it builds one set of objects, finalises MPI and calls each case
in turn. Every rank writes "START <case>" before a case and "PASS <case>" or
"FAIL <case>: <why>" after it to its own file (rank<r>.txt in the directory
given as argument, flushed line by line), so an abort or a hang names the
case it hit.
A case passes when it raises the finalisation RuntimeError and leaves every
object's local state as it was.

On one process it checks instead that calls on one-process objects still
work: a product, a transpose and a filter are right after finalisation, and
an ImageContainer can still be made and sampled.
"""
import sys
import types
from pathlib import Path

import numpy as np

import lorix_core as lc

MESSAGE = "MPI has already been finalized (finalize_mpi was called)"
N = 4
ADJ = [[(i - 1) % N, i, (i + 1) % N] for i in range(N)]
CHAIN = [[j for j in (i - 1, i, i + 1) if 0 <= j < N] for i in range(N)]  # ADJ without the wrap-around
SCALARS = {"Double": float, "Complex": complex}


def _graph_cases():
    return [
        ("DistGraph()", lambda o: lc.DistGraph()),
        ("DistGraph.construct_serial", lambda o: o.blank.construct_serial(N, [2] * N, ADJ)),
        ("DistGraph.construct_distributed",
         lambda o: o.blank.construct_distributed(o.owned, [2] * len(o.owned), [ADJ[i] for i in o.owned])),
        ("DistGraph.construct_serial (graph in use)", lambda o: o.g.construct_serial(N, [2] * N, ADJ)),
    ]


def _typed_cases(kind):
    def of(o):
        return o.typed[kind]

    cases = [
        ("DistVector.sync_ghosts", lambda o: of(o).x.sync_ghosts()),
        ("DistVector.reduce_ghosts", lambda o: of(o).x.reduce_ghosts()),
        ("DistVector.dot", lambda o: of(o).x.dot(of(o).y)),
        ("DistVector.set_random_normal(normalize)", lambda o: of(o).x.set_random_normal(True)),
        ("DistMultiVector.sync_ghosts", lambda o: of(o).X.sync_ghosts()),
        ("DistMultiVector.reduce_ghosts", lambda o: of(o).X.reduce_ghosts()),
        ("DistMultiVector.bdot", lambda o: of(o).X.bdot(of(o).Y)),
        ("DistMultiVector.set_random_normal(normalize)", lambda o: of(o).X.set_random_normal(True)),
        ("BlockSpMat.assemble", lambda o: of(o).A.assemble()),
        ("BlockSpMat.assemble (blocks pending)", lambda o: of(o).P.assemble()),
        ("BlockSpMat.mult", lambda o: of(o).A.mult(of(o).x, of(o).y)),
        ("BlockSpMat.mult_adjoint", lambda o: of(o).A.mult_adjoint(of(o).x, of(o).y)),
        ("BlockSpMat.mult_dense", lambda o: of(o).A.mult_dense(of(o).X, of(o).Y)),
        ("BlockSpMat.mult_dense_adjoint", lambda o: of(o).A.mult_dense_adjoint(of(o).X, of(o).Y)),
        ("BlockSpMat.spmm", lambda o: of(o).A.spmm(of(o).B, 0.0)),
        ("BlockSpMat.spmm(transA, transB)", lambda o: of(o).A.spmm(of(o).B, 0.0, True, True)),
        ("BlockSpMat.spmm_self", lambda o: of(o).A.spmm_self(0.0)),
        ("BlockSpMat.spmm_self(transA)", lambda o: of(o).A.spmm_self(0.0, True)),
        ("BlockSpMat.add", lambda o: of(o).A.add(of(o).A)),
        ("BlockSpMat.axpy (other structure)", lambda o: of(o).A.axpy(2.0, of(o).B)),
        ("BlockSpMat.transpose", lambda o: of(o).A.transpose()),
        ("BlockSpMat.filter_blocks", lambda o: of(o).A.filter_blocks(20.0)),
        ("BlockSpMat.extract_submatrix", lambda o: of(o).A.extract_submatrix([0, 1])),
        ("BlockSpMat.insert_submatrix", lambda o: of(o).A.insert_submatrix(of(o).S, [0, 1])),
        ("BlockSpMat.get_block_density", lambda o: of(o).A.get_block_density()),
        ("BlockSpMat.spmf(lanczos)", lambda o: of(o).A.spmf("exp", "lanczos")),
        ("BlockSpMat.spmf(dense)", lambda o: of(o).A.spmf("exp", "dense")),
    ]
    return [(f"{name} [{kind}]", call) for name, call in cases]


def _atomic_cases():
    return [
        ("AtomicData()", lambda o: lc.AtomicData()),
        ("AtomicData.from_points", lambda o: _atoms()),
        ("ImageContainer()", lambda o: lc.ImageContainer(o.atoms)),
        ("ImageContainer.assemble", lambda o: o.images.assemble()),
        ("ImageContainer.assemble (blocks pending)", lambda o: o.pending_images.assemble()),
    ]


CASES = _graph_cases() + [c for kind in SCALARS for c in _typed_cases(kind)] + _atomic_cases()
NAMES = [name for name, _ in CASES]


def _atoms():
    pos = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 1.0]])
    return lc.AtomicData.from_points(pos, [1] * 4, 2.0 * np.eye(3), True, [1.1], [1])


def _matrix(cls, g, rows, dtype):
    m = cls(g)
    for i in g.owned_global_indices:
        for j in rows[i]:
            m.add_block(i, j, np.full((2, 2), 1.0 + i + 10 * j, dtype=dtype) + (0.5j if dtype is complex else 0))
    m.assemble()
    return m


def _remote_row(g):
    """A block row of the next process (blocks added to it wait for assemble); N rows in all."""
    owned = g.owned_global_indices
    return (owned[-1] + 1) % N if owned else 0


def _typed_objects(kind, g, g_chain):
    dtype = SCALARS[kind]
    vec, mvec, mat = (getattr(lc, f"{c}_{kind}") for c in ("DistVector", "DistMultiVector", "BlockSpMat"))
    t = types.SimpleNamespace()
    t.A = _matrix(mat, g, ADJ, dtype)
    t.B = _matrix(mat, g_chain, CHAIN, dtype)
    t.P = _matrix(mat, g, ADJ, dtype)
    remote = _remote_row(g)
    t.P.add_block(remote, remote, np.ones((2, 2), dtype=dtype))
    t.S = t.A.extract_submatrix([0, 1])
    t.x, t.y = vec(g), vec(g)
    t.X, t.Y = mvec(g, 2), mvec(g, 2)
    for v in (t.x, t.y, t.X, t.Y):
        v.set_constant(1.0)
    return t


def build():
    o = types.SimpleNamespace()
    o.g = lc.DistGraph()
    o.g.construct_serial(N, [2] * N, ADJ)
    g_chain = lc.DistGraph()
    g_chain.construct_serial(N, [2] * N, CHAIN)
    o.blank = lc.DistGraph()
    o.owned = o.g.owned_global_indices
    o.typed = {kind: _typed_objects(kind, o.g, g_chain) for kind in SCALARS}
    o.atoms = _atoms()
    o.images = lc.ImageContainer(o.atoms)
    o.pending_images = lc.ImageContainer(o.atoms)
    remote = _remote_row(o.atoms.graph)
    o.pending_images.add_block([0, 0, 0], remote, remote, np.ones((1, 1)))
    return o


def snapshot(o):
    """Every object's local state, as bytes."""
    parts = [o.g.owned_global_indices, o.g.block_sizes, o.blank.owned_global_indices, o.blank.block_sizes,
             o.atoms.edge_index, o.atoms.positions]
    for t in o.typed.values():
        for m in (t.A, t.B, t.P, t.S):
            parts += [m.row_ptr, m.col_ind, m.get_values()]
        parts += [np.asarray(v) for v in (t.x, t.y, t.X, t.Y)]
    parts += [c.sample_k([0.1, 0.2, 0.3]).get_values() for c in (o.images, o.pending_images)]
    return [np.asarray(p).tobytes() for p in parts]


def run_case(o, name, call):
    before = snapshot(o)
    try:
        call(o)
    except RuntimeError as e:
        if str(e) != MESSAGE:
            return f"raised RuntimeError {str(e)!r}"
    except Exception as e:  # noqa: BLE001 - any other outcome is the failure being reported
        return f"raised {type(e).__name__} {str(e)!r}"
    else:
        return "did not raise"
    return None if snapshot(o) == before else "changed the state of an object"


def run_table(o, log):
    failed = 0
    for name, call in CASES:
        print("START", name, file=log, flush=True)
        why = run_case(o, name, call)
        print(f"PASS {name}" if why is None else f"FAIL {name}: {why}", file=log, flush=True)
        failed += why is not None
    return failed


def check_one_process(o):
    """On one process no call needs MPI: results are still right."""
    t = o.typed["Double"]
    dense = t.A.to_dense()
    t.A.mult(t.x, t.y)
    assert np.allclose(np.asarray(t.y), dense @ np.ones(2 * N)), np.asarray(t.y)
    assert np.array_equal(t.A.transpose().to_dense(), dense.T)
    t.A.filter_blocks(20.0)
    assert np.array_equal(t.A.to_dense(), np.where(np.abs(dense) * 2 >= 20.0, dense, 0.0))
    images = lc.ImageContainer(o.atoms)
    images.add_block([0, 0, 0], 0, 0, np.full((1, 1), 3.0))
    images.assemble()
    assert images.sample_k([0.1, 0.2, 0.3]).get_block(0, 0)[0, 0] == 3.0


def main():
    o = build()
    lc.finalize_mpi()
    if o.g.size == 1:
        check_one_process(o)
        print("serial ok", flush=True)
        return 0
    with open(Path(sys.argv[1]) / f"rank{o.g.rank}.txt", "w") as log:
        return 1 if run_table(o, log) else 0


if __name__ == "__main__":
    sys.exit(main())
