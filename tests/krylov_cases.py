"""Matrices whose Krylov spaces close early or are ill-conditioned, built
without the library: Gram matrices of normalised s Gaussians on benzene and
an sp3 silicon Bloch matrix, each with every neighbourhood the whole matrix."""
import numpy as np

# Benzene in Å: C ring of radius 1.39, H at 1.09 beyond it.
_ANGLES = np.arange(6) * np.pi / 3
BENZENE = np.vstack([np.c_[r * np.cos(_ANGLES), r * np.sin(_ANGLES), np.zeros(6)] for r in (1.39, 2.48)])

# Exponents (1/Å²) of the four s functions on every atom, and the condition
# number of their Gram matrix.
GAUSSIAN_SETS = {"cond4e8": [0.3, 0.36, 0.42, 0.5], "cond4e5": [0.2, 0.4, 0.8, 1.6],
                 "cond3e10": [0.3, 0.33, 0.36, 0.39]}


def gaussian_overlap(pos, exponents):
    """Overlap of normalised s Gaussians exp(-a r²): (2 sqrt(ab)/(a+b))^(3/2) exp(-ab/(a+b) d²);
    one block of len(exponents) functions per atom."""
    a = np.tile(np.asarray(exponents, float), len(pos))
    centre = np.repeat(np.asarray(pos, float), len(exponents), axis=0)
    s, p = a[:, None] + a[None, :], a[:, None] * a[None, :]
    d2 = ((centre[:, None, :] - centre[None, :, :]) ** 2).sum(-1)
    return (2 * np.sqrt(p) / s) ** 1.5 * np.exp(-p / s * d2)


# sp3 silicon: 8-atom cubic cell, nearest-neighbour two-centre hoppings (eV).
SI_A = 5.431
SI_FRAC = np.array([[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0]] * 2, float)
SI_FRAC[4:] += 0.25
ES, EP, VSS, VSP, VPP_S, VPP_P = -5.25, 1.20, -1.938, 1.745, 3.050, -1.075


def _hopping(d):
    """The 4 x 4 (s, px, py, pz) block from an atom to a neighbour at bond vector d."""
    c = d / np.linalg.norm(d)
    h = np.empty((4, 4))
    h[0, 0] = VSS
    h[0, 1:] = c * VSP
    h[1:, 0] = -c * VSP
    h[1:, 1:] = np.outer(c, c) * (VPP_S - VPP_P) + np.eye(3) * VPP_P
    return h


def silicon_bloch(k):
    """The 32 x 32 Bloch matrix sum_R exp(-2 pi i k.(R + f_j - f_i)) H_ij(R) at k
    (fractional), the position convention of the library's R_AND_POSITION."""
    h = np.zeros((32, 32), complex)
    k = np.asarray(k, float)
    for i in range(8):
        h[4 * i:4 * i + 4, 4 * i:4 * i + 4] += np.diag([ES, EP, EP, EP])
        for j in range(8):
            for shift in np.ndindex(3, 3, 3):
                r = np.asarray(shift) - 1.0
                d = (SI_FRAC[j] + r - SI_FRAC[i]) * SI_A
                if abs(np.linalg.norm(d) - SI_A * np.sqrt(3) / 4) < 1e-6:
                    phase = np.exp(-2j * np.pi * k @ (r + SI_FRAC[j] - SI_FRAC[i]))
                    h[4 * i:4 * i + 4, 4 * j:4 * j + 4] += phase * _hopping(d)
    return h


def cases():
    """(id, block sizes, matrix, function name) of every case: benzene overlaps
    under inv, sqrt, isqrt, exp; silicon exp(-beta H) at k = (0.5, 0.5, 0), at
    Gamma and on the (x, x, x) line."""
    out = []
    for key, exps in GAUSSIAN_SETS.items():
        s = gaussian_overlap(BENZENE, exps)
        for name in ("inv", "sqrt", "isqrt", "exp"):
            out.append((f"benzene-{key}-{name}", [4] * 12, s, name))
    for k, betas in (((0.5, 0.5, 0.0), (0.3, 1.0, 2.0, 4.0)), ((0.0, 0.0, 0.0), (1.0,)),
                     ((0.13, 0.13, 0.13), (1.0, 4.0))):
        h = silicon_bloch(k)
        for beta in betas:
            out.append((f"silicon-k{k[0]}-{k[1]}-{k[2]}-beta{beta}", [4] * 8, -beta * h, "exp"))
    return out
