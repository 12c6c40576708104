"""Fourier transforms of signals holding inf or nan.

Ours follows one rule on every machine: each real and imaginary part of a
coefficient is the DFT's sum of terms with the twiddles' zero components left
out exactly, so an infinity or a NaN reaches only the parts it has a nonzero
term in; a transform over several axes takes them one after another.
- Against that rule, summed here with numpy: NaN and infinities exactly,
  finite parts within rounding.
- Against upstream, by what holds whatever processor it runs on (its kernels
  differ by processor only in how many more parts turn NaN): where upstream's
  part is finite ours is finite and equal; where ours is NaN upstream's is NaN;
  where ours is an infinity upstream's is the same infinity or NaN."""
import math
import random

import numpy as np
import pytest

from expr_oracle import oracle_results, ours

ENV = """
inf = float("inf"); nan = float("nan")
def r(*v, dtype=torch.float64, shape=None):
    t = torch.tensor(v, dtype=dtype)
    return t if shape is None else t.view(shape)
def c(re, im, dtype=torch.float64):
    return torch.complex(torch.tensor(re, dtype=dtype), torch.tensor(im, dtype=dtype))
def parts(t):
    return torch.stack([t.real, t.imag])
"""

SIZES = list(range(1, 32))
SPECIALS = ("inf", "-inf", "nan")


def _signal(rng, n, specials):
    values = [rng.choice(["0.", "1.", "-2.", "0.5"]) for _ in range(n)]
    for p in rng.sample(range(n), specials):
        values[p] = rng.choice(SPECIALS)
    return values


def _single(real, imag=None):
    re = ", ".join(real)
    return f"c([{re}], [{', '.join(imag)}], dtype=torch.float32)" if imag else f"r({re}, dtype=torch.float32)"


def _cases():
    rng = random.Random(85)
    cases = [pytest.param("torch.fft.fft(r(1., inf, 3., dtype=torch.float32))", id="fft-inf-middle")]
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
        pytest.param("torch.fft.rfft(r(0., 0., nan, 0., 1., 0., 0., -inf, 0., 0., dtype=torch.float32))",
                     id="rfft-float32"),
        pytest.param("torch.fft.fft2(r(1., inf, 3., 0., 2., -inf, shape=(2, 3)))", id="fft2"),
        pytest.param("torch.fft.fftn(r(*([0.] * 11 + [nan] + [0.] * 12), shape=(2, 3, 4)))", id="fftn-nan"),
        pytest.param("torch.fft.fftn(c([0.5] * 7 + [-inf] + [1.] * 16, [0.] * 23 + [inf]).view(2, 3, 4), dim=(0, 2))",
                     id="fftn-complex-two-axes"),
        pytest.param("torch.fft.rfft(r(*([0.] * 19 + [inf]), shape=(2, 10)), dim=1)", id="rfft-rows"),
        pytest.param("torch.fft.fft(r(*([0.] * 19 + [inf]), shape=(10, 2)), dim=0)", id="fft-columns"),
        pytest.param("torch.fft.irfft(c([1., inf, 0., 2.], [0., 0., nan, 1.]), n=7)", id="irfft-odd-n"),
        pytest.param("torch.fft.irfft(c([1., inf], [0., 0.]), n=20)", id="irfft-missing-bins"),
        pytest.param("torch.fft.irfft(c([1., 2., -1., 3.], [nan, 1., 0.5, inf]))", id="irfft-unread-imaginary"),
        pytest.param("torch.fft.fft(r(1., inf, 3.), n=8)", id="fft-padded"),
        pytest.param("torch.fft.fft(r(1., -inf, 3., nan, 2.), n=3, norm='ortho')", id="fft-cut-ortho"),
        # Past 4096 points: the same rule.
        pytest.param("torch.fft.fft(r(*([0.5] * 17 + [inf] + [1.] * 4982)))", id="fft-real-5000"),
        pytest.param("torch.fft.rfft(r(*([1.] * 4100 + [nan] + [-inf] + [0.] * 4000)))", id="rfft-8102"),
    ]
    for n in (16, 32, 48, 64, 128):
        for p in (1, 2, 5):
            signal = ["0."] * p + ["inf"] + ["0.5"] * (n - p - 1)
            cases.append(pytest.param(f"torch.fft.fft({_single(signal, signal[::-1])})",
                                      id=f"fft-complex-float32-{n}-at{p}"))
            if n == 16:
                cases.append(pytest.param(f"torch.fft.rfft({_single(signal)})", id=f"rfft-float32-{n}-at{p}"))
    for n, dtype in ((89, "float64"), (97, "float64"), (47, "float32"), (53, "float32")):
        signal = f"r(*([0.] * 5 + [inf] + [1.] * {n - 6}), dtype=torch.{dtype})"
        cases.append(pytest.param(f"torch.fft.fft({signal})", id=f"fft-prime-{n}-{dtype}"))
        cases.append(pytest.param(f"torch.fft.fft(c([0.] * 5 + [inf] + [1.] * {n - 6}, [-1.] * {n - 1} + [nan], "
                                  f"dtype=torch.{dtype}))", id=f"fft-complex-prime-{n}-{dtype}"))
    return cases


CASES = _cases()


# --- the rule, summed with numpy --------------------------------------------------

def _terms(values, n, ks, sign):
    """The sums of the terms of the non-finite parts of `values` (complex) at the
    coefficients ks, as planes (re, im): 0 where none reaches, else +-inf or NaN."""
    re, im = np.zeros(len(ks)), np.zeros(len(ks))
    with np.errstate(invalid="ignore"):
        for j in np.flatnonzero(~np.isfinite(values.real) | ~np.isfinite(values.imag)):
            phi = 2 * np.pi * ((j * ks) % n) / n
            cs, sn = np.cos(phi), sign * np.sin(phi)
            cs[np.abs(cs) < 1e-9] = 0
            sn[np.abs(sn) < 1e-9] = 0
            a, b = values.real[j], values.imag[j]
            if not np.isfinite(a):
                re += np.where(cs != 0, a * np.sign(cs), 0.0)
                im += np.where(sn != 0, a * np.sign(sn), 0.0)
            if not np.isfinite(b):
                re -= np.where(sn != 0, b * np.sign(sn), 0.0)
                im += np.where(cs != 0, b * np.sign(cs), 0.0)
    return re, im


def _complex(re, im):
    """re + i im without complex arithmetic (1j * inf is nan + inf j)."""
    out = np.empty(np.shape(re), dtype=complex)
    out.real, out.imag = re, im
    return out


def _rule_1d(x, inverse):
    n = len(x)
    finite = _complex(np.where(np.isfinite(x.real), x.real, 0), np.where(np.isfinite(x.imag), x.imag, 0))
    y = np.fft.ifft(finite) * n if inverse else np.fft.fft(finite)
    re, im = _terms(x, n, np.arange(n), 1 if inverse else -1)
    with np.errstate(invalid="ignore"):
        return _complex(y.real + re, y.imag + im)


def _factor(norm, n, inverse):
    if norm == "ortho":
        return 1 / math.sqrt(n)
    return 1 / n if (norm == "forward") != inverse else 1.0


def _sized(x, n, axis):
    if n is None:
        return x
    x = np.moveaxis(x, axis, -1)
    have = x.shape[-1]
    x = x[..., :n] if n <= have else np.concatenate([x, np.zeros(x.shape[:-1] + (n - have,))], axis=-1)
    return np.moveaxis(x, -1, axis)


def _along(x, axis, inverse, norm):
    y = np.apply_along_axis(lambda v: _rule_1d(v.astype(complex), inverse), axis, x)
    f = _factor(norm, x.shape[axis], inverse)
    return _complex(y.real * f, y.imag * f)


class _RuleFft:
    """torch.fft's functions computed by the rule."""

    @staticmethod
    def fft(x, n=None, dim=-1, norm=None):
        return _along(_sized(x, n, dim), dim, False, norm)

    @staticmethod
    def ifft(x, n=None, dim=-1, norm=None):
        return _along(_sized(x, n, dim), dim, True, norm)

    @staticmethod
    def rfft(x, n=None, dim=-1, norm=None):
        y = _RuleFft.fft(x, n, dim, norm)
        return np.take(y, np.arange(y.shape[dim] // 2 + 1), axis=dim)

    @staticmethod
    def fftn(x, s=None, dim=None, norm=None):
        for axis in range(x.ndim) if dim is None else dim:
            x = _along(x, axis, False, norm)
        return x

    @staticmethod
    def fft2(x, s=None, dim=(-2, -1), norm=None):
        return _RuleFft.fftn(x, s, dim, norm)

    @staticmethod
    def irfft(x, n=None, dim=-1, norm=None):
        m = x.shape[-1]
        n = 2 * (m - 1) if n is None else n
        full = np.zeros(n, dtype=complex)
        for t in range(n):
            k = t if t <= n // 2 else n - t
            if k < m:
                im = 0.0 if k == 0 or 2 * k == n else x[k].imag
                full.real[t], full.imag[t] = x[k].real, im if t == k else -im
        return _along(full, 0, True, norm).real


class _RuleTensor(np.ndarray):
    def view(self, *shape):
        return self.reshape(*shape)


RULE_ENV = {
    "inf": math.inf, "nan": math.nan,
    "torch": type("torch", (), {"fft": _RuleFft, "float32": np.float32, "float64": np.float64}),
    "r": lambda *v, dtype=None, shape=None: np.array(v, dtype=float).reshape(shape or (len(v),)),
    "c": lambda re, im, dtype=None: _complex(np.array(re, dtype=float), np.array(im, dtype=float)).view(_RuleTensor),
    "parts": lambda t: np.stack([t.real, t.imag]),
}


def _tolerance(dtype):
    return (1e-5, 1e-5) if dtype in ("torch.float32", "torch.complex64") else (1e-9, 1e-9)


def _same_part(got, want, rtol, atol):
    if math.isnan(want):
        return math.isnan(got)
    if math.isinf(want):
        return got == want
    return math.isfinite(got) and math.isclose(got, want, rel_tol=rtol, abs_tol=atol)


@pytest.mark.parametrize("expr", CASES)
def test_follows_the_rule(expr):
    got = ours(ENV, expr)
    assert got[0] == "t", got
    with np.errstate(invalid="ignore", over="ignore"):
        want = np.asarray(eval(expr, dict(RULE_ENV)))
    values = np.stack([want.real, want.imag], axis=-1).reshape(-1) if np.iscomplexobj(want) else want.reshape(-1)
    shape = list(want.shape)
    assert got[2] == shape and len(got[3]) == len(values), (got, shape)
    rtol, atol = _tolerance(got[1])
    bad = [(i, g, w) for i, (g, w) in enumerate(zip(got[3], values)) if not _same_part(g, float(w), rtol, atol)]
    assert not bad, f"{expr}\nparts differing from the rule (index, ours, rule): {bad[:12]}"


# --- against upstream, by what holds on every processor -----------------------------

@pytest.fixture(scope="module")
def upstream():
    return oracle_results(ENV, [p.values[0] for p in CASES])


def _agrees_with_upstream(o, u, rtol, atol):
    if math.isfinite(u):
        return math.isfinite(o) and math.isclose(o, u, rel_tol=rtol, abs_tol=atol)
    if math.isnan(o):
        return math.isnan(u)
    if math.isinf(o):
        return o == u or math.isnan(u)
    return True  # a part finite by the rule that upstream's kernel multiplied into inf or NaN


@pytest.mark.parametrize("expr", CASES)
def test_against_upstream(upstream, expr):
    got, want = ours(ENV, expr), upstream[expr]
    assert got[:3] == want[:3], f"{expr}\nours:     {got[:3]}\nupstream: {want[:3]}"
    rtol, atol = _tolerance(got[1])
    bad = [(i, o, u) for i, (o, u) in enumerate(zip(got[3], want[3])) if not _agrees_with_upstream(o, u, rtol, atol)]
    assert not bad, f"{expr}\nparts at odds with upstream (index, ours, upstream): {bad[:12]}"
