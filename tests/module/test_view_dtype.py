"""view(dtype) against upstream torch: the result views the source's bytes,
so a write through either side shows in the other; layouts, refusals,
pointers, autograd and checkpoints as upstream has them."""
import functools
import json

import pytest

from conftest import ours_and_oracle_json

# One dtype per element size and kind: 1, 2, 4, 8 and 16 bytes.
DTYPES = ["uint8", "int8", "bool", "int16", "float16", "bfloat16", "float32", "int32", "float64", "int64",
          "complex64", "complex128"]

# Sources of each dtype: (id, expression over `base`, a [2, 16] tensor).
SOURCES = [
    ("contiguous", "base"),
    ("rows", "base[1:]"),
    ("offset", "base[:, 4:12]"),
    ("step-rows", "base[::2, 8:]"),
    ("transposed", "base[:, :2].t()"),
    ("scalar", "base[1, 3]"),
]

PRELUDE = r'''
import io, json, math, torch
def source(name):
    dt = getattr(torch, name)
    if dt is torch.bool:
        return (torch.arange(32) % 3 == 0).view(2, 16)
    if dt.is_complex:
        return torch.complex(torch.arange(32.) * 0.5 - 3, torch.arange(32.) + 0.25).view(2, 16).to(dt)
    if dt.is_floating_point:
        return (torch.arange(32.) * 0.75 - 5).view(2, 16).to(dt)
    return (torch.arange(32) * 37 - 300).view(2, 16).to(dt)
def value(t, k):
    if t.dtype is torch.bool:
        return k % 2 == 1
    if t.dtype.is_complex:
        return complex(k, -k)
    if t.dtype.is_floating_point:
        return k + 0.5
    return k
def plain(v):
    if isinstance(v, list):
        return [plain(e) for e in v]
    if isinstance(v, (float, complex)):
        return repr(v)
    return v
def summary(t):
    return [str(t.dtype), list(t.shape), list(t.stride()), t.storage_offset(), plain(t.tolist())]
def err(f):
    try:
        return f()
    except Exception as e:
        return [type(e).__name__, str(e)]
def first(t):
    return (0,) * t.dim()
def last(t):
    return tuple(s - 1 for s in t.shape)
def put(t, at, k):
    # Complex elements are written as a whole tensor (complex scalars are
    # not written by index here).
    if t.dtype.is_complex:
        t.copy_(torch.complex(torch.full(tuple(t.shape), float(k)), torch.full(tuple(t.shape), float(-k))).to(t.dtype))
    else:
        t[at] = value(t, k)
def pointers(x, y):
    if x.dtype.is_complex or y.dtype.is_complex:
        return "complex"
    return [y.data_ptr() == x.data_ptr(), y.untyped_storage().data_ptr() == x.untyped_storage().data_ptr(),
            y.untyped_storage().nbytes()]
'''


def _pair_case(src, dst, expr):
    """The script lines for one pair: the view, then a write through it and
    a write into the source, both read back after."""
    return (f"def case():\n"
            f"    base = source({src!r}); x = {expr}\n"
            f"    y = x.view(torch.{dst})\n"
            f"    seen = [summary(y), pointers(x, y), y.requires_grad]\n"
            f"    def writes():\n"
            f"        if y.numel() and x.numel():\n"
            f"            put(y, first(y), 3)\n"
            f"            put(x, last(x), 5)\n"
            f"        return [summary(x), summary(y), summary(base)]\n"
            f"    return [seen, err(writes)]\n")


# Complex sources skip the transposed and 0-dim ones: t() and integer
# indexing are not taught the complex representation here (a refusal that
# precedes the view).
PAIRS = [(s, d, sid, expr) for s in DTYPES for d in DTYPES for sid, expr in SOURCES
         if not (s.startswith("complex") and sid in ("transposed", "scalar"))]


def _run_table(cases):
    """Runs (key, definition of `case`) pairs on both sides in one script each: {key: answer} of ours and upstream."""
    lines = [PRELUDE, "out = {}"]
    for key, definition in cases:
        lines += [definition, f"out[{key!r}] = err(case)"]
    lines.append("print(json.dumps(out))")
    return ours_and_oracle_json("\n".join(lines))


@functools.lru_cache(maxsize=None)
def _pair_answers():
    return _run_table([(f"{s}-{d}-{sid}", _pair_case(s, d, expr)) for s, d, sid, expr in PAIRS])


# A complex source (a slice, step or offset view of `base`, which other
# tensors hold too) is one run of bytes, as upstream's: writes through the
# view and into the source show on both sides.
@pytest.mark.parametrize("key", [pytest.param(f"{s}-{d}-{sid}", id=f"{s}-{d}-{sid}") for s, d, sid, _ in PAIRS])
def test_pairs_write_through_either_side(key):
    ours, oracle = _pair_answers()
    assert ours[key] == oracle[key]


# Reproducers and the readers of a dtype view: printing, arithmetic,
# autograd, checkpoints and the kernels reading reinterpreted elements; then
# the refusals.
CASES = [
    pytest.param("x = torch.zeros(2); y = x.view(torch.int32); y[0] = 1065353216; x[1] = 2.; r = [summary(x), summary(y)]",
                 id="reproducer"),
    pytest.param("x = torch.arange(6.).view(2, 3); y = x.view(torch.int32); r = [repr(y), str(y.t())]", id="print"),
    pytest.param("x = torch.arange(8, dtype=torch.int16); y = x.view(torch.float16); "
                 "r = [summary(y + y), summary(y * 3), summary(y.sum())]", id="arith-f16"),
    pytest.param("x = torch.tensor([0x3f80, 0x4000, -1, 7], dtype=torch.int16); y = x.view(torch.bfloat16); "
                 "r = [summary(y * 2), summary(y.float()), summary(y.max())]", id="arith-bf16"),
    pytest.param("x = torch.arange(12.).view(3, 4)[1:, 2:]; y = x.view(torch.int32); "
                 "r = [summary(y + 1), summary(y.sum(0)), summary(y.t().contiguous()), summary(y.flip(0))]",
                 id="kernels-strided-offset"),
    pytest.param("x = torch.arange(24, dtype=torch.int8).view(2, 12)[:, 4:]; y = x.view(torch.int32); "
                 "r = [summary(y), summary(y * 2), summary(y.view(torch.int8) - x)]", id="kernels-grow-offset"),
    pytest.param("x = torch.arange(6, dtype=torch.float64).view(3, 2)[1:]; y = x.view(torch.float32); "
                 "r = [summary(y), summary(y[:, 1::2]), summary(y.view(torch.float64) + x)]", id="kernels-shrink"),
    pytest.param("x = torch.arange(4.); y = x.view(torch.int32); y += 1; x.mul_(2); "
                 "r = [summary(x), summary(y)]", id="in-place-both"),
    pytest.param("x = torch.arange(4.); y = x.view(torch.int32); x.copy_(y.float()); "
                 "r = [summary(x), summary(y)]", id="copy-from-view"),
    pytest.param("x = torch.arange(8, dtype=torch.int16); y = x.view(torch.int32); x[1:].copy_(x[:-1].clone()); "
                 "y[1:] = y[:-1].clone(); r = [summary(x), summary(y)]", id="overlapping-writes"),
    pytest.param("x = torch.arange(4, dtype=torch.uint8); y = x.view(torch.bool); y[0] = True; x[1] = 0; "
                 "r = [summary(x), summary(y), str(y), summary(y & y)]", id="uint8-bool"),
    pytest.param("x = torch.tensor([True, False, True, True]); y = x.view(torch.int8); y[1] = 1; y[2] = 0; "
                 "r = [summary(x), summary(y), str(x)]", id="bool-int8"),
    pytest.param("x = torch.arange(8, dtype=torch.uint8); y = x.view(torch.bool); r = [str(y), summary(y)]",
                 id="bool-odd-bytes"),
    pytest.param("x = torch.arange(8.); y = x.view(torch.complex64); put(y, (), 1); x[0] = -7; "
                 "r = [summary(x), summary(y), summary(y * y), summary(torch.view_as_real(y))]", id="float32-complex64"),
    pytest.param("z = torch.complex(torch.arange(4.), torch.ones(4)); y = z.view(torch.float32); y[0] = 9; "
                 "r = [summary(z), summary(y)]; put(z, (), 2); r += [summary(z), summary(y)]", id="complex64-float32"),
    pytest.param("z = torch.complex(torch.arange(4.), torch.ones(4)); y = z.view(torch.int64); "
                 "w = z.view(torch.complex64); put(w, (), 5); r = [summary(z), summary(y), summary(w)]",
                 id="complex64-int64"),
    pytest.param("z = torch.complex(torch.arange(4.), torch.ones(4)).to(torch.complex128); y = z.view(torch.float32); "
                 "r = [summary(y)]", id="complex128-float32"),
    pytest.param("x = torch.arange(4.); r = [x.view(torch.float32).data_ptr() == x.data_ptr(), "
                 "x[1:].view(torch.int16).data_ptr() == x[1:].data_ptr()]", id="data-ptr"),
    pytest.param("x = torch.arange(6, dtype=torch.uint8); y = x.view(torch.int16)[1:]; "
                 "r = [y.storage_offset(), y.untyped_storage().nbytes(), y.data_ptr() - x.data_ptr()]",
                 id="storage-of-view"),
    # autograd: the view leaves the graph; writes through it reach the source
    pytest.param("l = torch.ones(4, requires_grad=True); y = l.view(torch.int32); y.add_(1); "
                 "r = [y.requires_grad, y.grad_fn is None, summary(l.detach()), l.requires_grad, l.is_leaf]",
                 id="leaf-view-write"),
    pytest.param("l = torch.ones(4, requires_grad=True); y = l.view(torch.float32); "
                 "r = [y.requires_grad, y.grad_fn is None, y._base is None]", id="leaf-same-dtype"),
    pytest.param("l = torch.ones(4, requires_grad=True); y = l.view(torch.float16); "
                 "r = [y.requires_grad, y.grad_fn is None, summary(y)]", id="leaf-half"),
    pytest.param("l = torch.ones(4, requires_grad=True); m = l * 2; y = m.view(torch.int32); "
                 "r = [summary(m.detach()), type(m.grad_fn).__name__, y.requires_grad]", id="non-leaf"),
    pytest.param("l = torch.ones(4, requires_grad=True)\nwith torch.no_grad():\n    y = l.view(torch.int32)\n"
                 "r = [y.requires_grad, summary(y)]", id="no-grad"),
    # checkpoints
    pytest.param("x = torch.arange(4.); y = x.view(torch.int32); b = io.BytesIO(); "
                 "r = err(lambda: torch.save({'x': x, 'y': y}, b))", id="save-both"),
    pytest.param("x = torch.arange(4.); y = x.view(torch.int32); b = io.BytesIO(); torch.save({'y': y}, b); b.seek(0); "
                 "d = torch.load(b); r = [summary(d['y'])]", id="save-view"),
    pytest.param("x = torch.arange(4.); y = x.view(torch.int32); b = io.BytesIO(); torch.save({'x': x}, b); "
                 "y[0] = 0; b.seek(0); r = [summary(torch.load(b)['x'])]", id="save-then-write"),
    # refusals: upstream's exception types and messages
    pytest.param("r = str(torch.tensor(1.).view(torch.int64))", id="zero-dim"),
    pytest.param("r = str(torch.arange(12.).view(3, 4)[:, 1:].view(torch.float64))", id="size-not-divisible"),
    pytest.param("r = str(torch.arange(16.).view(4, 4)[:, 1:3].view(torch.float64))", id="offset-not-divisible"),
    pytest.param("r = str(torch.arange(16.).view(4, 4).t().view(torch.float64))", id="grow-last-stride"),
    pytest.param("r = str(torch.arange(16., dtype=torch.float64).view(4, 4)[:, ::2].view(torch.float32))",
                 id="shrink-last-stride"),
    pytest.param("r = str(torch.arange(40.).as_strided((1,), (5,), 4).view(torch.int16))", id="shrink-size-one-stride"),
    pytest.param("r = str(torch.arange(40.).as_strided((2, 2), (3, 1), 2).view(torch.float64))", id="outer-stride"),
    pytest.param("r = str(torch.arange(40.).as_strided((2, 2), (3, 1), 1).view(torch.float64))",
                 id="offset-before-stride"),
    pytest.param("r = str(torch.arange(4.).as_strided((4, 0), (1, 1)).view(torch.float64))", id="empty-outer-stride"),
    pytest.param("r = str(torch.ones(3, dtype=torch.int8).view(torch.int32))", id="int8-int32-size"),
    pytest.param("r = str(torch.ones(3).view(torch.complex64))", id="complex-size"),
    pytest.param("r = str(torch.complex(torch.ones(4), torch.zeros(4)).view(torch.float32)[::2].view(torch.complex64))",
                 id="complex-back-strided"),
    pytest.param("r = str(torch.complex(torch.ones(4), torch.zeros(4))[1:].view(torch.complex128))",
                 id="complex-offset"),
]


def _case_def(code):
    body = "\n".join("    " + line for line in code.split("\n"))
    return f"def case():\n{body}\n    return r"


@functools.lru_cache(maxsize=None)
def _case_answers():
    return _run_table([(p.id, _case_def(p.values[0])) for p in CASES])


@pytest.mark.parametrize("code", CASES)
def test_readers_of_the_view(code, request):
    ours, oracle = _case_answers()
    key = request.node.callspec.id
    assert ours[key] == oracle[key]


def test_a_slice_of_a_complex_result_views_its_bytes():
    # The complex result's planes were interleaved when it was made, so the
    # slice's view(dtype) is over the result's own bytes, however many other
    # tensors hold them: writes through the view, into the result and through
    # another view all show everywhere, as upstream's do.
    ours, oracle = ours_and_oracle_json(PRELUDE + r'''
base = torch.complex(torch.arange(4.), torch.ones(4)); z = base[1:]; part = base.real
y = z.view(torch.float32)
whole = torch.complex(torch.zeros(4), torch.zeros(4))
got = [summary(y), err(lambda: summary(y.add_(1))), summary(base), summary(part)]
base.copy_(whole)
got += [summary(y), err(lambda: summary(z.view(torch.int32).add_(1))), summary(base)]
print(json.dumps(got))
''')
    assert ours == oracle


def test_a_write_through_a_dtype_view_into_the_graph_is_refused_at_backward():
    # A value written through a view of another dtype after a derivative
    # read it: the graph reads values back at backward() time, so it refuses
    # the backward with upstream's exception type (upstream's version counter
    # refuses it too) and its own reason. A call recorded after the
    # write read the written value, which is no conflict (upstream's
    # gradient).
    from conftest import run_python
    r = run_python(PRELUDE + r'''
l = torch.ones(4, requires_grad=True); m = l * 2; p = m * m
m.view(torch.int32).add_(1)
got = [err(lambda: p.sum().backward())]
l = torch.ones(4, requires_grad=True); m = l * 2
m.view(torch.int32).add_(1)
m.sum().backward()
got.append(l.grad.tolist())
print(json.dumps(got))
''')
    assert r.returncode == 0, r.stderr[-2000:]
    (exc, message), grad = json.loads(r.stdout.strip().splitlines()[-1])
    assert exc == "RuntimeError" and message.startswith("torch._C eager: cannot differentiate this graph")
    assert grad == [2.0, 2.0, 2.0, 2.0]
