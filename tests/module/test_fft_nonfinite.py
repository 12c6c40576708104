"""Fourier transforms of signals holding inf or nan against upstream torch:
each coefficient is the infinity or NaN its own products and sums give, in
upstream's order, not NaN everywhere."""
import random

import pytest

from expr_oracle import upstream_table

ENV = """
inf = float("inf"); nan = float("nan")
def r(*v, dtype=torch.float64):
    return torch.tensor(v, dtype=dtype)
def c(re, im, dtype=torch.float64):
    return torch.complex(torch.tensor(re, dtype=dtype), torch.tensor(im, dtype=dtype))
def parts(t):
    return torch.stack([t.real, t.imag])
"""

# Every size to 31; complex signals of the split sizes to 1024 below (real
# signals of 32 and 64 follow another order upstream).
SIZES = list(range(1, 32))
SPECIALS = ("inf", "-inf", "nan")


def _signal(rng, n, specials):
    values = [rng.choice(["0.", "1.", "-2.", "0.5"]) for _ in range(n)]
    for p in rng.sample(range(n), specials):
        values[p] = rng.choice(SPECIALS)
    return values


def _cases():
    rng = random.Random(85)
    cases = [pytest.param("torch.fft.fft(torch.tensor([1., inf, 3.]))", id="fft-inf-middle")]
    for n in SIZES:
        for trial in range(2):
            specials = 1 if trial == 0 or n < 3 else rng.randint(2, min(n, 4))
            x = ", ".join(_signal(rng, n, specials))
            im = ", ".join(_signal(rng, n, rng.randint(0, 1)))
            tag = f"n{n}-{trial}"
            cases.append(pytest.param(f"torch.fft.rfft(r({x}))", id=f"rfft-{tag}"))
            cases.append(pytest.param(f"torch.fft.fft(r({x}))", id=f"fft-real-{tag}"))
            cases.append(pytest.param(f"torch.fft.fft(c([{x}], [{im}]))", id=f"fft-complex-{tag}"))
            cases.append(pytest.param(f"torch.fft.ifft(c([{x}], [{im}]), norm='forward')", id=f"ifft-complex-{tag}"))
            cases.append(pytest.param(f"parts(torch.fft.ifft(r({x})))", id=f"ifft-real-{tag}"))
            if n > 1:
                cases.append(pytest.param(f"torch.fft.irfft(c([{x}], [{im}]))", id=f"irfft-{tag}"))
    for n in (9, 15, 27, 32, 64, 96, 128, 192, 256, 1024):
        for p in (0, 1, 5):
            cases.append(pytest.param(f"torch.fft.fft(c([0.] * {p} + [inf] + [0.] * {n - p - 1}, [0.] * {n}))",
                                      id=f"fft-complex-split-{n}-at{p}"))
        cases.append(pytest.param(f"torch.fft.fft(c([0.] * 3 + [nan, inf] + [1.] * {n - 5}, [0.5] * {n}))",
                                  id=f"fft-complex-split-{n}-nan-inf"))
    cases += [
        pytest.param("torch.fft.fft(r(1., inf, 3., dtype=torch.float32))", id="fft-float32"),
        pytest.param("torch.fft.rfft(r(0., 0., nan, 0., 1., 0., 0., -inf, 0., 0., dtype=torch.float32))",
                     id="rfft-float32"),
        pytest.param("torch.fft.fft2(r(1., inf, 3., 0., 2., -inf).view(2, 3))", id="fft2"),
        pytest.param("torch.fft.fftn(r(*([0.] * 11 + [nan] + [0.] * 12)).view(2, 3, 4))", id="fftn-nan"),
        pytest.param("torch.fft.rfft(r(*([0.] * 19 + [inf])).view(2, 10), dim=1)", id="rfft-rows"),
        pytest.param("torch.fft.fft(r(*([0.] * 19 + [inf])).view(10, 2), dim=0)", id="fft-columns"),
        pytest.param("torch.fft.irfft(c([1., inf, 0., 2.], [0., 0., nan, 1.]), n=7)", id="irfft-odd-n"),
        pytest.param("torch.fft.irfft(c([1., inf], [0., 0.]), n=20)", id="irfft-missing-bins"),
        pytest.param("torch.fft.fft(r(1., inf, 3.), n=8)", id="fft-padded"),
    ]
    # Single precision splits its powers of two its own way.
    for n in (16, 32, 48, 64, 128):
        for p in (1, 2, 5):
            signal = f"r(*([0.] * {p} + [inf] + [0.5] * {n - p - 1}), dtype=torch.float32)"
            cases.append(pytest.param(f"torch.fft.fft(torch.complex({signal}, {signal}.flip(0)))",
                                      id=f"fft-complex-float32-{n}-at{p}"))
            if n == 16:  # real signals above 16 points follow another order in single precision
                cases.append(pytest.param(f"torch.fft.rfft({signal})", id=f"rfft-float32-{n}-at{p}"))
    # Prime sizes above 89 (47 in single precision) go through a chirp upstream: all NaN.
    for n, dtype in ((89, "float64"), (97, "float64"), (47, "float32"), (53, "float32")):
        signal = f"r(*([0.] * 5 + [inf] + [1.] * {n - 6}), dtype=torch.{dtype})"
        cases.append(pytest.param(f"torch.fft.fft({signal})", id=f"fft-prime-{n}-{dtype}"))
        cases.append(pytest.param(f"torch.fft.fft(torch.complex({signal}, {signal}))", id=f"fft-complex-prime-{n}-{dtype}"))
    return cases


upstream, test_against_upstream = upstream_table(ENV, _cases(), rtol=1e-6, atol=1e-6)
