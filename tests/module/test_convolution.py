"""The convolution operator against upstream torch.

Every case is a call of "aten.convolution.default" run here and under
upstream (one batched oracle process for the file): values within float
tolerance (float64 tight), dtype, shape, exception type and message. A
second run with another thread count must give the same bits.
"""
import json

import pytest

from conftest import run_python
from expr_oracle import upstream_table
from oracle_table import BASE, RUN, check, our_answers, upstream_answers

PRELUDE = r'''
def R(*shape, dtype="float32", seed=0):
    return values(shape, dtype, seed)

def corner(w, v):
    """w with its first tap of every filter set to v (inf or NaN)."""
    w = w.clone()
    w[(slice(None), slice(None)) + (0,) * (w.dim() - 2)] = v
    return w

def conv(x, w, b=None, stride=1, padding=0, dilation=1, transposed=False, output_padding=0, groups=1):
    n = x.dim() - 2
    lst = lambda v: list(v) if isinstance(v, (list, tuple)) else [v] * max(n, 1)
    return op(x, w, b, lst(stride), lst(padding), lst(dilation), transposed, lst(output_padding), groups)
'''

OURS_OP = r'''
def op(*args):
    return torch._C._aten_dispatch("aten.convolution.default", *args)
'''
ORACLE_OP = r'''
def op(*args):
    return torch.ops.aten.convolution.default(*args)
'''

CASES = []
for k in (1, 3, 5, 7):
    CASES.append(f"conv(R(2, 3, 9, 10), R(4, 3, {k}, {k}, seed=1))")
    CASES.append(f"conv(R(1, 2, 11), R(3, 2, {k}, seed=1), padding={k // 2})")
CASES += [
    # 2-D: stride, padding, dilation, groups, bias, batch
    # windows read from a zero-padded copy of the input: output rows of 4, 8
    # and 16 columns at a stride of two, and of 4 at a stride of one with
    # dilation (the shape of a weight gradient's), in both float types
    "conv(R(2, 3, 16, 16), R(4, 3, 3, 3, seed=1), R(4, seed=2), stride=2, padding=1)",
    "conv(R(2, 3, 32, 32), R(4, 3, 3, 3, seed=1), stride=2, padding=1)",
    "conv(R(2, 3, 8, 8, dtype='float64'), R(4, 3, 3, 3, dtype='float64', seed=1), stride=2, padding=1)",
    "conv(R(3, 2, 10, 10), R(4, 2, 5, 5, seed=1), padding=1, dilation=2)",
    "conv(R(3, 2, 10, 10, dtype='float64'), R(4, 2, 5, 5, dtype='float64', seed=1), padding=1, dilation=2)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), stride=2)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), padding=1)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), padding=[1, 2])",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), padding=[2, 0], stride=2)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), dilation=2, padding=2)",
    "conv(R(2, 4, 9, 10), R(6, 2, 3, 3, seed=1), groups=2)",
    "conv(R(2, 4, 9, 10), R(4, 1, 3, 3, seed=1), groups=4, padding=1)",
    "conv(R(2, 3, 9, 10), R(4, 3, 3, 3, seed=1), R(4, seed=2), padding=1)",
    "conv(R(2, 3, 9, 10), R(5, 3, 1, 1, seed=1))",
    "conv(R(2, 3, 9, 10), R(5, 3, 1, 1, seed=1), R(5, seed=2), stride=2)",
    "conv(R(2, 3, 5, 5), R(5, 3, 1, 1, seed=1), padding=1)",
    "conv(R(1, 3, 5, 5), R(5, 3, 1, 1, seed=1), dilation=2)",
    "conv(R(1, 2, 6, 7), R(3, 2, 1, 3, seed=1), padding=1)",
    "conv(R(1, 2, 6, 7), R(3, 2, 3, 1, seed=1))",
    "conv(R(1, 1, 30, 40), R(2, 1, 3, 3, seed=1), padding=1)",
    "conv(R(2, 3, 9, 10, dtype='float64'), R(4, 3, 3, 3, dtype='float64', seed=1), R(4, dtype='float64'), padding=1)",
    "conv(R(2, 3, 6, 6, dtype='bfloat16'), R(4, 3, 3, 3, dtype='bfloat16', seed=1), padding=1)",
    "conv(R(2, 3, 6, 6, dtype='float16'), R(4, 3, 3, 3, dtype='float16', seed=1))",
    # depthwise (one channel per group): bias, stride, dilation, padding
    # past the kernel, tall and flat kernels, float64, reduced floats, views
    "conv(R(2, 6, 13, 17), R(6, 1, 3, 3, seed=1), R(6, seed=2), groups=6, padding=1)",
    "conv(R(2, 5, 12, 11), R(5, 1, 3, 3, seed=1), groups=5, stride=2, padding=2, dilation=2)",
    "conv(R(1, 4, 9, 8), R(4, 1, 5, 3, seed=1), groups=4)",
    "conv(R(2, 5, 12, 11), R(5, 1, 3, 3, seed=1), groups=5, padding=2, dilation=2)",
    "conv(R(2, 8, 14, 14), R(8, 1, 5, 5, seed=1), groups=8, padding=1)",
    "conv(R(1, 2, 260, 250), R(2, 1, 3, 3, seed=1), groups=2, padding=1)",
    "conv(R(1, 2, 5, 6), R(2, 1, 3, 3, seed=1), groups=2, padding=3)",
    "conv(R(1, 3, 4, 70), R(3, 1, 1, 1, seed=1), groups=3, stride=3)",
    "conv(R(1, 3, 8, 9), R(3, 1, 2, 4, seed=1), groups=3, padding=[2, 1], stride=[2, 2])",
    "conv(R(2, 3, 9, 10, dtype='float64'), R(3, 1, 3, 3, dtype='float64', seed=1), groups=3, padding=1)",
    "conv(R(2, 4, 6, 6, dtype='bfloat16'), R(4, 1, 3, 3, dtype='bfloat16', seed=1), groups=4, padding=1)",
    "conv(R(2, 7, 8, 4).permute(0, 3, 1, 2), R(4, 1, 3, 3, seed=1), groups=4, padding=1)",
    "conv(R(2, 4, 9, 10)[:, :, ::2], R(4, 1, 3, 3, seed=1).transpose(2, 3), groups=4, padding=1)",
    "conv(R(2, 4, 30), R(4, 1, 5, seed=1), groups=4, padding=2)",
    # a non-finite tap over the zero border: float64 multiplies the border
    # (NaN there); upstream's float32 depthwise kernel leaves it out or
    # multiplies it by the processor's instruction set (BORDER_EITHER)
    "conv(R(2, 4, 7, 7, dtype='float64'), corner(R(4, 1, 3, 3, dtype='float64', seed=1), float('inf')), groups=4, "
    "padding=1)",
    "conv(R(1, 3, 9, 8, dtype='float64'), corner(R(3, 1, 3, 3, dtype='float64', seed=1), float('nan')), groups=3, "
    "padding=2, stride=2, dilation=2)",
    "conv(R(1, 2, 40, 40, dtype='float64'), corner(R(2, 1, 5, 5, dtype='float64', seed=1), float('-inf')), groups=2, "
    "padding=2)",
    "conv(R(2, 4, 7, 7), corner(R(4, 1, 3, 3, seed=1), float('inf')), groups=4, padding=1)",
    "conv(R(1, 2, 7, 7, dtype='float64'), corner(R(3, 2, 3, 3, dtype='float64', seed=1), float('inf')), padding=1)",
    "conv(R(1, 4, 9, dtype='float64'), corner(R(4, 1, 3, dtype='float64', seed=1), float('inf')), groups=4, padding=1)",
    # channels-last and other views
    "conv(R(2, 5, 6, 3).permute(0, 3, 1, 2), R(4, 3, 3, 3, seed=1), padding=1)",
    "conv(R(2, 5, 6, 3).permute(0, 3, 1, 2), R(4, 3, 1, 1, seed=1))",
    "conv(R(2, 3, 9, 10)[:, :, 1:8, ::2], R(3, 4, 3, 3, seed=1).transpose(0, 1))",
    "conv(R(2, 4, 20).transpose(1, 2).transpose(1, 2), R(6, 4, 3, seed=1)[:, :, ::1], stride=2)",
    # 1-D
    "conv(R(2, 4, 20), R(6, 2, 3, seed=1), groups=2, stride=2, dilation=2)",
    "conv(R(2, 4, 20), R(6, 4, 3, seed=1), R(6, seed=2), padding=2, stride=3)",
    "conv(R(2, 4, 20, dtype='float64'), R(6, 4, 4, dtype='float64', seed=1), padding=1)",
    # transposed
    "conv(R(2, 4, 7), R(4, 3, 3, seed=1), transposed=True)",
    "conv(R(2, 4, 7), R(4, 3, 3, seed=1), transposed=True, stride=2, output_padding=1)",
    "conv(R(2, 4, 7), R(4, 3, 3, seed=1), R(3, seed=2), transposed=True, stride=2, padding=1, dilation=2)",
    "conv(R(2, 4, 7), R(4, 3, 3, seed=1), transposed=True, groups=2)",
    "conv(R(2, 4, 5, 6), R(4, 3, 3, 3, seed=1), transposed=True)",
    "conv(R(2, 4, 5, 6), R(4, 3, 3, 3, seed=1), R(3, seed=2), transposed=True, stride=2, padding=1, output_padding=1)",
    "conv(R(2, 4, 5, 6), R(4, 3, 2, 2, seed=1), transposed=True, stride=2)",
    "conv(R(1, 2, 5, 6, dtype='float64'), R(2, 3, 3, 3, dtype='float64', seed=1), transposed=True, dilation=2)",
    "conv(R(2, 6, 7, 9)[:, ::2, :, 1:], R(3, 5, 2, 3, seed=1).transpose(2, 3), transposed=True, stride=3, "
    "padding=2, dilation=2, output_padding=1)",
    "conv(R(1, 3, 4, 5).permute(0, 1, 3, 2), R(3, 2, 4, 4, seed=1), R(2, seed=2), transposed=True, stride=2, "
    "padding=3)",
    "conv(R(3, 8, 6, 6, dtype='float64'), R(8, 5, 3, 3, dtype='float64', seed=1), transposed=True, padding=1)",
    # refusals with upstream's messages
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), groups=3)",
    "conv(R(2, 4, 5, 5), R(6, 3, 3, 3))",
    "conv(R(2, 4, 5, 5), R(7, 2, 3, 3), groups=2)",
    "conv(R(2, 4, 5, 5), R(6, 4, 7, 7))",
    "conv(R(2, 4, 5), R(6, 4, 7))",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), stride=0)",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), padding=-1)",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), dilation=0)",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), groups=0)",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), stride=[1, 2, 3])",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3), R(5))",
    "conv(R(2, 4, 5, 5), R(6, 4, 3, 3, dtype='float64'))",
    "conv(R(2, 4, 5), R(6, 4, 3), transposed=True)",
    "conv(R(2, 4, 5), R(4, 6, 3), transposed=True, stride=2, output_padding=2)",
]


@pytest.fixture(scope="module")
def results():
    return (upstream_answers(PRELUDE, ORACLE_OP, CASES), our_answers(PRELUDE, OURS_OP, CASES, {"ONDREL_NUM_THREADS": "8"}),
            our_answers(PRELUDE, OURS_OP, CASES, {"ONDREL_NUM_THREADS": "1"}))


TOL = {"torch.float32": (1e-5, 1e-5), "torch.float64": (1e-12, 1e-12), "torch.bfloat16": (1e-2, 2e-2),
       "torch.float16": (2e-3, 2e-3)}


# Upstream's float32 depthwise kernels leave the zero border out on wide
# vector instruction sets and multiply it (inf * 0: NaN) on others; ours
# leaves it out. Where upstream's part is NaN and ours is finite, ours must
# be what the other kernels give, so only those parts are taken from ours.
BORDER_EITHER = {"conv(R(2, 4, 7, 7), corner(R(4, 1, 3, 3, seed=1), float('inf')), groups=4, padding=1)"}


def border_either(ours, theirs):
    if isinstance(theirs, list):
        return [border_either(o, t) for o, t in zip(ours, theirs)]
    return ours if theirs != theirs and isinstance(ours, float) and ours == ours else theirs


@pytest.mark.parametrize("code", [pytest.param(c, id=c[:90]) for c in CASES])
def test_matches_upstream(results, code):
    theirs = results[0][code]
    if code in BORDER_EITHER and isinstance(theirs, list):
        theirs = theirs[:2] + [border_either(results[1][code][2], theirs[2])] + theirs[3:]
    check(results[1][code], theirs, TOL)


def test_results_do_not_depend_on_the_thread_count(results):
    _, many, one = results
    assert many == one


OWN = [
    ("conv(R(2, 4, 5, 5), R(6, 4, 3, 3), stride=[1, 2])", "NotImplementedError",
     "aten.convolution.default: an asymmetric stride [1, 2] is not implemented in torch._C shim"),
    ("conv(R(2, 4, 5, 5), R(4, 3, 3, 3), transposed=True, padding=[1, 3])", "NotImplementedError",
     "aten.convolution.default: an asymmetric padding [1, 3] is not implemented"),
    ("conv(R(2, 4, 5, 5), R(4, 3, 3, 3), transposed=True, groups=2)", "NotImplementedError",
     "aten.convolution.default: a grouped 2-D transposed convolution (groups=2) is not implemented"),
    ("conv(R(2, 4, 5, 5, 5), R(6, 4, 3, 3, 3))", "NotImplementedError", "got 5-D"),
    ("conv(R(2, 4, 5, 5), R(6, 4, 3, 3), output_padding=[0, 1])", "NotImplementedError",
     "a non-zero output_padding is only meaningful for a transposed convolution"),
    ("conv(torch.tensor([[[1, 2, 3]]]), torch.tensor([[[1, 1]]]))", "NotImplementedError",
     "only floating-point convolution is implemented in torch._C shim, got Long"),
]


@pytest.mark.parametrize("code,kind,text", [pytest.param(*c, id=c[0][:80]) for c in OWN])
def test_forms_this_module_does_not_compute_are_refused_by_name(code, kind, text):
    r = run_python(BASE + RUN + PRELUDE + OURS_OP + "print(json.dumps(run(%r)))" % code)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert out["error"] == kind and text in out["msg"], out


# The layer functions on strided, transposed, sliced and channels-last inputs
# and weights (every convolution kind, with groups and dilation), unbatched
# inputs, and the wrong-rank refusals.
LAYOUT_ENV = """import torch.nn.functional as F
def S(*shape):
    n = 1
    for d in shape:
        n *= d
    return torch.sin(torch.arange(float(n)) * 0.37).reshape(shape)
xs = S(2, 4, 7, 6)[..., 0]
xt = S(2, 7, 4).transpose(1, 2)
img = S(2, 4, 10, 9).transpose(2, 3)
imgs = S(2, 4, 9, 20)[..., ::2]
imgc = S(2, 9, 10, 4).permute(0, 3, 1, 2)
w1 = S(4, 3, 2)
w1t = S(2, 3, 4).permute(2, 1, 0)
wg1 = S(4, 2, 2)
f1 = S(3, 4, 3)
f1t = S(4, 3, 3).transpose(0, 1)
fg1 = S(6, 2, 3)[::2]
w2 = S(3, 4, 3, 3)
w2t = S(3, 3, 4, 3).permute(0, 2, 3, 1)
wg2 = S(4, 2, 3, 3)
t2 = S(4, 3, 3, 3)
t2s = S(4, 3, 3, 6)[..., ::2]
"""
LAYOUT_CASES = [pytest.param(e, id=e) for e in (
    "F.conv_transpose1d(xs, torch.ones(4, 3, 2), stride=3)", "F.conv_transpose1d(xs.contiguous(), torch.ones(4, 3, 2), stride=3)",
    "F.conv_transpose1d(xt, w1, stride=2)", "F.conv_transpose1d(xs, w1t, stride=3)", "F.conv_transpose1d(xt, w1t)",
    "F.conv_transpose1d(xs, w1, padding=1, dilation=2)", "F.conv_transpose1d(xs, w1, stride=2, output_padding=1)",
    "F.conv_transpose1d(xt, wg1, groups=2, stride=2)", "F.conv_transpose1d(xs, wg1, S(4), groups=2, dilation=2)",
    "F.conv1d(xs, f1)", "F.conv1d(xt, f1, stride=2, padding=1)", "F.conv1d(xs, f1t, dilation=2)",
    "F.conv1d(xt, fg1, groups=2)", "F.conv1d(xs, f1t, S(3), padding='same')",
    "F.conv2d(img, w2)", "F.conv2d(imgs, w2t, stride=2, padding=1)", "F.conv2d(imgc, w2, dilation=2)",
    "F.conv2d(img, wg2, groups=2)", "F.conv2d(imgc, w2t, S(3), padding=(1, 2))", "F.conv2d(imgs, S(3, 4, 1, 1).transpose(2, 3))",
    "F.conv_transpose2d(img, t2, stride=2)", "F.conv_transpose2d(imgs, t2s, padding=1)",
    "F.conv_transpose2d(imgc, t2, stride=3, output_padding=1)", "F.conv_transpose2d(imgc, t2s, S(3), dilation=2)",
    "F.conv_transpose2d(img.double(), t2.double(), stride=2, padding=1)",
    "F.conv_transpose2d(imgs, t2, stride=2, padding=1, output_padding=1)",
    "F.conv_transpose2d(img, t2s, stride=2, padding=2, output_padding=1, dilation=2)",
    "F.conv_transpose2d(imgc, t2, stride=3, padding=2, output_padding=2)",
    # unbatched inputs gain and lose the batch dim
    "F.conv1d(xs[0], f1)", "F.conv1d(xt[1], fg1, groups=2)", "F.conv2d(img[0], w2, padding=1)",
    "F.conv2d(imgc[1], w2, S(3), padding='same')", "F.conv_transpose1d(xs[0], w1, stride=3)",
    "F.conv_transpose2d(imgs[0], t2, stride=2)", "torch.nn.Conv2d(3, 3, 3)(torch.zeros(3, 8, 8)).shape",
    "torch.nn.Conv1d(4, 2, 3)(torch.zeros(4, 8)).shape", "torch.nn.ConvTranspose2d(4, 3, 2)(torch.zeros(4, 5, 5)).shape",
    # wrong ranks
    "F.conv2d(torch.zeros(8, 8), w2)", "F.conv2d(torch.zeros(1, 1, 4, 8, 8), w2)", "F.conv2d(torch.zeros(3, 8, 8), f1)",
    "F.conv1d(torch.zeros(8), f1)", "F.conv1d(torch.zeros(1, 2, 4, 8), f1)", "F.conv_transpose1d(torch.zeros(8), w1)",
    "F.conv_transpose2d(torch.zeros(8, 8), t2)", "F.conv_transpose2d(torch.zeros(1, 1, 4, 8, 8), t2)",
    "torch.convolution(img[0], w2, None, [1, 1], [0, 0], [1, 1], False, [0, 0], 1)",
    "torch.convolution(img, f1, None, [1], [0], [1], False, [0], 1)",
    "F.conv2d(img, S(3, 4, 3, 3)[:3], groups=2)",
)]

upstream_layouts, test_layouts_and_unbatched_inputs = upstream_table(LAYOUT_ENV, LAYOUT_CASES, rtol=1e-4, atol=1e-4)
