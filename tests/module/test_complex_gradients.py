"""Gradients through complex tensors, against upstream torch: the conjugate
convention (dL/dx + i dL/dy for z = x + iy), a real leaf taking the real part,
in float64; complex parameters trained by an optimizer; and the tape's named
refusal where an operation on the path has no rule."""
import pytest

from conftest import ours_and_oracle_json
from expr_oracle import upstream_table

ENV = """
import torch.nn.functional as F
Z = [[3., 4.], [1., -2.], [0., 0.], [-0.5, 0.25], [2., 1e-3], [-1., 3.]]
def cz():
    return torch.view_as_complex(torch.tensor(Z, dtype=torch.float64)).view(2, 3)
W = torch.view_as_complex(torch.tensor([[0.5, -1.], [2., 0.25], [1., 1.], [-3., 0.5], [0.1, 0.2], [1., -1.]],
                                       dtype=torch.float64)).view(2, 3)
X = torch.tensor([[1.5, -2., 0.5], [3., -0.25, 1.]], dtype=torch.float64)
R = torch.arange(12., dtype=torch.float64).view(2, 3, 2)
def grads(f, *values):
    leaves = [v.detach().clone().requires_grad_() for v in values]
    return list(torch.autograd.grad(f(*leaves), leaves))
def accumulated(*losses):
    z = cz().requires_grad_()
    for loss in losses:
        loss(z).backward()
    return z.grad
"""

CASES = [
    pytest.param("grads(lambda z: z.abs().sum(), cz())", id="abs"),
    pytest.param("grads(lambda z: z.abs().mean(), cz())", id="abs-mean"),
    pytest.param("grads(lambda z: (z.abs() * z.real).sum(), cz())", id="abs-times-real"),
    pytest.param("grads(lambda z: (z * W).abs().sum(), cz())", id="mul-constant"),
    pytest.param("grads(lambda z, w: (z * w).abs().sum(), cz(), W)", id="mul-two-leaves"),
    pytest.param("grads(lambda z: (z * z).abs().sum(), cz())", id="mul-self"),
    pytest.param("grads(lambda z, x: (z * x).abs().sum(), cz(), X)", id="mul-real-leaf"),
    pytest.param("grads(lambda x, z: (x * z[:1]).abs().sum(), X, cz())", id="mul-real-leaf-first-broadcast"),
    pytest.param("grads(lambda z: (z * 2.5).abs().sum(), cz())", id="mul-float"),
    pytest.param("grads(lambda z: (z * (1 - 2j)).abs().sum(), cz())", id="mul-complex-number"),
    pytest.param("grads(lambda z, w: (z + w).abs().sum(), cz(), W)", id="add"),
    pytest.param("grads(lambda z, w: (z - w).abs().sum(), cz(), W)", id="sub"),
    pytest.param("grads(lambda z, w: torch.add(z, w, alpha=2 - 1j).abs().sum(), cz(), W)", id="add-complex-alpha"),
    pytest.param("grads(lambda z, w: torch.sub(z, w, alpha=2 - 1j).abs().sum(), cz(), W)", id="sub-complex-alpha"),
    pytest.param("grads(lambda z, w: torch.sub(z, w, alpha=0.5).abs().sum(), cz(), W)", id="sub-float-alpha"),
    pytest.param("grads(lambda z, x: (z + x).abs().sum(), cz(), X)", id="add-real-leaf"),
    pytest.param("grads(lambda z: (z + 2.5).abs().sum(), cz())", id="add-number"),
    pytest.param("grads(lambda z: (z - 1j).abs().sum(), cz())", id="sub-complex-number"),
    pytest.param("grads(lambda z: (z * 1).mul_(W).abs().sum(), cz())", id="mul-in-place"),
    pytest.param("grads(lambda z: (z * 1).add_(W, alpha=2).abs().sum(), cz())", id="add-in-place"),
    pytest.param("grads(lambda z, w: (z * 1).sub_(w).abs().sum(), cz(), W)", id="sub-in-place-leaf-operand"),
    pytest.param("grads(lambda z: torch.view_as_real(z).pow(2).sum(), cz())", id="view_as_real"),
    pytest.param("grads(lambda z: (torch.view_as_real(z) * R).sum(), cz())", id="view_as_real-weighted"),
    pytest.param("grads(lambda x: torch.view_as_complex(x).abs().sum(), torch.tensor(Z, dtype=torch.float64))",
                 id="view_as_complex"),
    pytest.param("grads(lambda x: (torch.view_as_complex(x) * W).abs().sum(), R)", id="view_as_complex-mul"),
    pytest.param("grads(lambda z: (z.real * 3 + z.imag.pow(2)).sum(), cz())", id="real-imag"),
    pytest.param("grads(lambda z: torch.real(z).sum() + torch.imag(z).sum(), cz())", id="real-imag-functions"),
    pytest.param("grads(lambda a, b: torch.complex(a, b).abs().sum(), X, X * 2)", id="complex"),
    pytest.param("grads(lambda a, b: torch.complex(a, b).abs().sum(), X[:, :1], X)", id="complex-broadcast"),
    pytest.param("grads(lambda x: (x.to(torch.complex128) * W).abs().sum(), X)", id="real-to-complex"),
    pytest.param("grads(lambda r, t: (torch.polar(r, t) * W).abs().sum(), X.abs(), X)", id="polar"),
    pytest.param("grads(lambda r, t: torch.view_as_real(torch.polar(r, t)).sum(), X * 0, X)", id="polar-zero-magnitude"),
    pytest.param("grads(lambda r, t: torch.polar(r, t).imag.sum(), X[:1].abs(), X)", id="polar-broadcast"),
    pytest.param("grads(lambda z: z.to(torch.complex64).abs().sum(), cz())", id="to-complex64"),
    pytest.param("grads(lambda z: z.view(-1).abs().sum(), cz())", id="view"),
    pytest.param("grads(lambda z: z[:, ::2].abs().sum(), cz())", id="slice-step"),
    pytest.param("grads(lambda z: z.unsqueeze(0).abs().sum(), cz())", id="unsqueeze"),
    pytest.param("grads(lambda z: z.clone().abs().sum(), cz())", id="clone"),
    pytest.param("grads(lambda z: z[:, 1:].contiguous().abs().sum(), cz())", id="contiguous"),
    pytest.param("grads(lambda z: F.pad(z, (1, 2)).abs().sum(), cz())", id="pad"),
    pytest.param("grads(lambda z: F.pad(z, (-1, 0)).abs().sum(), cz())", id="pad-crop"),
    pytest.param("accumulated(lambda z: z.abs().sum(), lambda z: (z * W).abs().sum())", id="accumulated-grad"),
    pytest.param("(lambda z: (z.abs().sum().backward(), z.grad.dtype, z.grad.shape)[1:])(cz().requires_grad_())",
                 id="grad-dtype-shape"),
    # the parts and view_as_real are views: a write through them into a leaf is refused
    pytest.param("cz().requires_grad_().real.mul_(2)", id="write-real-of-leaf"),
    pytest.param("setattr(cz().requires_grad_(), 'imag', 1.)", id="set-imag-of-leaf"),
    pytest.param("torch.view_as_real(cz().requires_grad_()).add_(1)", id="write-view_as_real-of-leaf"),
    pytest.param("torch.view_as_complex(R.clone().requires_grad_()).mul_(2)", id="write-view_as_complex-of-leaf"),
    # a write into a complex result read back through itself
    pytest.param("grads(lambda z: (lambda w: (w.mul_(W), w.abs().sum())[1])(z * 2), cz())", id="write-then-read-self"),
    pytest.param("grads(lambda z: (lambda w: (w.copy_(z * 5), w.abs().sum())[1])(z * 2), cz())", id="copy-into-result"),
]

upstream, test_gradients_against_upstream = upstream_table(ENV, CASES, rtol=1e-12, atol=1e-12)


TRAIN = r"""
import json, torch
def train(opt_name, steps, **kw):
    torch.manual_seed(0)
    p = torch.nn.Parameter(torch.view_as_complex(torch.tensor([[3., 4.], [1., -2.], [-0.5, 0.25]])))
    opt = getattr(torch.optim, opt_name)([p], **kw)
    for _ in range(steps):
        opt.zero_grad()
        (p * torch.complex(torch.tensor([1., 2., -1.]), torch.tensor([0.5, 0., 1.]))).abs().sum().backward()
        opt.step()
    return torch.view_as_real(p.detach()).tolist()
print(json.dumps([train("SGD", 3, lr=0.1), train("SGD", 3, lr=0.1, momentum=0.9), train("SGD", 2, lr=0.05, weight_decay=0.1)]))
"""


def test_complex_parameter_trains_as_upstream():
    from conftest import ours_and_oracle_json
    ours, theirs = ours_and_oracle_json(TRAIN)
    flat = lambda v: [x for run in v for row in run for x in row]
    assert flat(ours) == pytest.approx(flat(theirs), rel=1e-6, abs=1e-6)


@pytest.mark.parametrize("expr,text", [
    pytest.param("grads(lambda z: torch.fft.fft(z).abs().sum(), cz())", "no derivative rule for aten._fft_c2c.default",
                 id="fft"),
    pytest.param("grads(lambda x: x.abs().sum(), X)", "no derivative rule for aten.abs.default", id="abs-of-real"),
    # a write into a complex storage that another tensor over it then reads
    pytest.param("grads(lambda z: (lambda w: (w.real.mul_(3), w.abs().sum())[1])(z * 2), cz())",
                 "cannot differentiate this graph", id="write-part-read-pair"),
    pytest.param("grads(lambda z: (lambda w: (w[1:].mul_(2), w.abs().sum())[1])(z * 2), cz())",
                 "cannot differentiate this graph", id="write-slice-read-base"),
    pytest.param("grads(lambda z: (lambda w: (lambda u: (w.mul_(1j), u.sum())[1])(w.real))(z * 2), cz())",
                 "cannot differentiate this graph", id="write-pair-read-part"),
])
def test_paths_without_a_rule_refuse_by_name(expr, text):
    """Upstream differentiates these; the tape names the operation it has no
    rule for rather than leaving a leaf's gradient None."""
    import torch
    env = {"torch": torch}
    exec(ENV, env)
    with pytest.raises(NotImplementedError, match=text):
        eval(expr, env)


# ---- generated programs ----

GENERATED_SEEDS = range(9700, 9700 + 300)


def test_generated_complex_programs_match_upstream():
    """Seeded programs over complex tensors (complex_programs.py), gradients of
    leaves and intermediates compared with upstream's; where either side
    refuses, both must, or ours by name; where only upstream refuses (a
    version check of a value a write changed), ours must give the real
    leaves' central finite-difference gradient."""
    import json
    import math
    from conftest import run_oracle, run_python
    from complex_programs import generate, runner_source
    from test_autograd_generated import _close_fd

    def run(fn, programs, with_fd=False):
        out = fn(runner_source(programs, with_fd), timeout=600)
        text = out if isinstance(out, str) else out.stdout
        if not isinstance(out, str):
            assert out.returncode == 0, out.stderr[-4000:]
        return json.loads(text.strip().splitlines()[-1])

    def close(a, b):
        if a is None or b is None:
            return a is None and b is None
        return len(a) == len(b) and all((math.isnan(x) and math.isnan(y)) or
                                        math.isclose(x, y, rel_tol=1e-9, abs_tol=1e-12) for x, y in zip(a, b))

    programs = [generate(s) for s in GENERATED_SEEDS]
    failures, counts = [], {}
    for kind in (False, True):
        batch = [p for p in programs if p["complex_leaves"] == kind]
        for p, (a, _), (b, fd) in zip(batch, run(run_python, batch), run(run_oracle, batch, not kind)):
            if a[0] == "ok" and b[0] == "ok":
                verdict = "equal" if all(close(x, y) for x, y in zip(a[1], b[1])) else "different"
            elif a[0] == "error" and b[0] == "error":
                verdict = "both refuse"
            elif a[0] == "error":
                verdict = "ours refuses by name" if "torch._C" in a[2] else "ours fails"
            else:
                n = len(p["shapes"])
                verdict = "upstream refuses, ours finite" if fd is not None and _close_fd(a[1][:n], fd) else \
                    "upstream refuses"
            counts[verdict] = counts.get(verdict, 0) + 1
            if verdict in ("different", "ours fails", "upstream refuses"):
                failures.append(f"--- seed {p['seed']} ({verdict}, {p['mode']}, complex leaves {kind}, "
                                f"shapes {p['shapes']})\n{p['src']}ours: {a}\nupstream: {b}")
    assert not failures, f"{counts}\n" + "\n".join(failures[:6])
    assert counts.get("equal", 0) >= len(programs) * 2 // 3, counts


# polar's gradients are the real parts of complex products, handed on as the
# strided views they are (stride 2 over the product's storage), as upstream's.
POLAR_LAYOUT = [
    "torch.autograd.grad(torch.view_as_real(torch.polar(r, t)).sum(), [r, t])",
    "torch.autograd.grad((torch.polar(r, t) * 1j).real.sum(), [r, t])",
    "torch.autograd.grad(torch.view_as_real(torch.polar(r * r + 0.25, t) * 2).pow(2).sum(), [r, t])",
    "torch.autograd.grad(torch.polar(r[:1], t).imag.sum(), [r, t])",
    "torch.autograd.grad(torch.polar(r.t(), t.t()).real.sum(), [r, t])",
]
POLAR_SCRIPT = "import json, torch\n" + r'''
r = torch.tensor([[0.5, 1.5, 2.0], [3.0, 0.25, 1.0]], dtype=torch.float64, requires_grad=True)
t = torch.tensor([[0.1, 2.0, -1.0], [4.0, 0.5, -3.0]], dtype=torch.float64, requires_grad=True)
def strides(gs):
    return [[list(g.shape), list(g.stride())] for g in gs]
print(json.dumps([strides(eval(e)) for e in %r]))
''' % POLAR_LAYOUT


@pytest.fixture(scope="module")
def polar_layouts():
    return ours_and_oracle_json(POLAR_SCRIPT)


@pytest.mark.parametrize("index", [pytest.param(i, id=e[24:80]) for i, e in enumerate(POLAR_LAYOUT)])
def test_polar_gradients_keep_the_parts_strides(polar_layouts, index):
    assert polar_layouts[0][index] == polar_layouts[1][index]
