"""A seeded generated table of Fourier transforms (sizes 0-17 and primes,
n/s/dim forms, norms, real and both complex widths, strided inputs)
compared with upstream: values, dtypes, shapes and refusals."""
import random

from expr_oracle import expr_params, upstream_table

ENV = """
g = torch.Generator().manual_seed(7)
R = torch.randn(19 * 23 * 8, generator=g, dtype=torch.float64)
def real(shape, double, transposed=False, start=0):
    n = 1
    for k in shape:
        n *= k
    x = R[start:start + n].reshape(shape)
    x = x if double else x.float()
    return x.transpose(0, 1) if transposed else x
def cplx(shape, double, transposed=False):
    return torch.complex(real(shape, double, transposed), real(shape, double, transposed, 19 * 23 * 4))
"""

SIZES = list(range(0, 18)) + [19, 23, 29, 31, 37]
NORMS = [None, "backward", "ortho", "forward"]


def _operand(rng):
    kind = rng.choice(["real", "real", "cplx"])
    double = rng.random() < 0.5
    rank = rng.choice([1, 1, 2, 2, 3])
    # Upstream's own backend fails on an empty axis that is not transformed, so only 1-d operands are empty.
    shape = tuple(rng.choice(SIZES if rank == 1 else SIZES[1:10]) for _ in range(rank))
    transposed = rank >= 2 and rng.random() < 0.3
    return f"{kind}({shape!r}, {double}, {transposed})", len(shape)


def _case(rng):
    x, rank = _operand(rng)
    norm = rng.choice(NORMS)
    fn = rng.choice(["fft", "ifft", "rfft", "irfft", "fft2", "fftn", "fftn"])
    if fn in ("fft", "ifft", "rfft", "irfft"):
        args = []
        if rng.random() < 0.4:
            args.append(f"n={rng.choice(SIZES[1:])}")
        if rank > 1 and rng.random() < 0.5:
            args.append(f"dim={rng.randrange(-rank, rank)}")
        if fn == "rfft" and x.startswith("cplx"):
            x = x.replace("cplx", "real", 1)
    else:
        args = []
        dims = None
        if rng.random() < 0.5 and rank:
            k = rng.randint(1, rank)
            dims = tuple(rng.sample(range(-rank, 0) if rng.random() < 0.5 else range(rank), k))
            args.append(f"dim={dims!r}")
        if fn == "fft2" and rank < 2 and dims is None:
            x = x.replace("((", "((3, ", 1).replace(",), ", "), ", 1)
            rank = 2
        if rng.random() < 0.5:
            k = len(dims) if dims else (2 if fn == "fft2" else rng.randint(1, max(rank, 1)))
            args.append(f"s={tuple(rng.choice([-1] + SIZES[1:12]) for _ in range(k))!r}")
    args.append(f"norm={norm!r}")
    # mul(1): upstream's inverse of a real signal is a conjugate view, which the comparison cannot read as is.
    return f"torch.fft.{fn}({x}, {', '.join(args)}).mul(1)"


def _cases(count=300, seed=2026):
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        c = _case(rng)
        if c not in out:
            out.append(c)
    return out


CASES = expr_params(*_cases())

upstream, test_generated_transforms_match_upstream = upstream_table(ENV, CASES, rtol=1e-4, atol=1e-4)
