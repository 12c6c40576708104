"""Generator copies, normal's tensor forms (values, dtypes, gradients) and the
samplers' argument checks, each compared with upstream: every seeded case is
followed by one more draw that shows where the stream stands."""
import json

import pytest

from conftest import hex_floats_close, oracle_has_wide_vectors, ours_and_oracle_json

# Each case is an expression evaluated right after `torch.manual_seed(seed)`
# (generator `g` seeded alike); its value (or exception) and a draw after it
# are compared.
CASES = {
    "normal-tensor-mean-float-std": "torch.normal(torch.linspace(-3, 3, 7), 2.5)",
    "normal-tensor-mean-float-std-g": "torch.normal(torch.linspace(-3, 3, 7), 2.5, generator=g)",
    "normal-tensor-mean-float-std-f64-20": "torch.normal(torch.linspace(-3, 3, 20, dtype=torch.float64), 0.75)",
    "normal-float-mean-tensor-std": "torch.normal(1.5, torch.linspace(0, 3, 7))",
    "normal-tensor-tensor": "torch.normal(torch.linspace(-3, 3, 5), torch.linspace(0.5, 2, 5))",
    "normal-tensor-tensor-broadcast": "torch.normal(torch.zeros(3), torch.ones(2, 1))",
    "normal-dtype-mean-f32-std-f64": "torch.normal(torch.zeros(3), torch.ones(3, dtype=torch.float64))",
    "normal-dtype-mean-f16-std-f32": "torch.normal(torch.zeros(3, dtype=torch.float16), torch.ones(3))",
    "normal-dtype-mean-f64-std-f32": "torch.normal(torch.zeros(4, dtype=torch.float64), torch.ones(4))",
    "normal-negative-std-float": "torch.normal(torch.zeros(3), -1.)",
    "normal-nan-std-float": "torch.normal(torch.zeros(3), float('nan'))",
    "normal-negative-std-tensor": "torch.normal(0., -torch.ones(3))",
    "normal-nan-in-std-tensor": "torch.normal(torch.zeros(3), torch.tensor([1., float('nan'), 1.]))",
    "normal-negative-zero-std": "torch.normal(torch.zeros(3), torch.tensor([1., -0., 1.]))",
    "uniform-to-inf": "torch.zeros(3).uniform_(0, math.inf)",
    "uniform-from-minus-inf": "torch.zeros(3).uniform_(-math.inf, 0)",
    "uniform-from-nan": "torch.zeros(3).uniform_(math.nan, 0)",
    "uniform-width-overflow-f32": "torch.zeros(3).uniform_(-3e38, 3e38)",
    "uniform-width-overflow-f64": "torch.zeros(3, dtype=torch.float64).uniform_(-1.7e308, 1.7e308)",
    "uniform-to-out-of-f16": "torch.zeros(3, dtype=torch.float16).uniform_(0, 1e5)",
    "uniform-width-overflow-f16": "torch.zeros(3, dtype=torch.float16).uniform_(-6e4, 6e4)",
    "uniform-width-overflow-bf16": "torch.zeros(3, dtype=torch.bfloat16).uniform_(-3e38, 3e38)",
    "uniform-reversed": "torch.zeros(3).uniform_(1, 0)",
    "uniform-empty-bounds-checked": "torch.zeros(0).uniform_(0, math.inf)",
    "uniform-within-f16": "torch.zeros(5, dtype=torch.float16).uniform_(-3e4, 3e4)",
    "manual-seed-float": "torch.Generator().manual_seed(1.5)",
    "manual-seed-str": "torch.Generator().manual_seed('7')",
    "manual-seed-bool": "torch.Generator().manual_seed(True)",
    "manual-seed-tensor": "torch.Generator().manual_seed(torch.tensor(5))",
    "manual-seed-too-big": "torch.Generator().manual_seed(2**64)",
    "manual-seed-too-small": "torch.Generator().manual_seed(-2**63 - 1)",
    "manual-seed-lowest": "torch.Generator().manual_seed(-2**63).initial_seed()",
    "manual-seed-highest": "torch.Generator().manual_seed(2**64 - 1).initial_seed()",
    "default-manual-seed-float": "torch.default_generator.manual_seed(1.5)",
    "default-manual-seed-too-big": "torch.manual_seed(2**64)",
    "torch-manual-seed-float": "torch.manual_seed(2.7).initial_seed()",
    "set-state-unseeded": "torch.set_rng_state(state_with(12, '<i', 0))",
    "set-state-left-zero": "torch.set_rng_state(state_with(8, '<i', 0))",
    "set-state-next-past-end": "torch.Generator().set_state(state_with(16, '<Q', 700))",
    "set-state-non-contiguous": "torch.set_rng_state(torch.stack([torch.get_rng_state()] * 2, 1)[:, 0])",
    "set-state-generator-non-contiguous": "g.set_state(torch.stack([g.get_state()] * 2, 1)[:, 0])",
    # Without replacement, categories of zero weight come after the others in
    # the order upstream's top-k selection leaves equal quotients.
    "multinomial-zero-weights": "torch.multinomial(torch.tensor([0., 1., 0., 2.]), 3)",
    "multinomial-zero-weights-all": "torch.multinomial(torch.tensor([0., 1., 0., 2.]), 4, generator=g)",
    "multinomial-zero-weights-many": "torch.multinomial(torch.tensor([0.] * 6 + [1.] + [0.] * 5 + [3.]), 11)",
    "multinomial-zero-weights-rows": "torch.multinomial(torch.tensor([[0.] * 40 + [1.], [2.] + [0.] * 40]), 30)",
    "multinomial-zero-weights-few-of-many": "torch.multinomial(torch.tensor([0.] * 300 + [1.]), 4)",
    "multinomial-zero-weights-f64": "torch.multinomial(torch.tensor([0., 0., 5., 0., 1.], dtype=torch.float64), 5)",
    "multinomial-zero-weights-f16": "torch.multinomial(torch.tensor([0., 2., 0., 0., 1.], dtype=torch.float16), 4)",
    "normal-f16-block": "torch.normal(torch.zeros(40, dtype=torch.float16), 2.0)",
    "normal-bf16-tensor-tensor": "torch.normal(torch.zeros(20, dtype=torch.bfloat16), torch.ones(20))",
}

PROGRAM = r"""
import json, math, struct, torch

def state_with(at, fmt, value):
    b = bytearray(bytes(torch.get_rng_state().tolist()))
    struct.pack_into(fmt, b, at, value)
    return torch.tensor(list(b), dtype=torch.uint8)

def show(v):
    if isinstance(v, torch.Tensor):
        return {"values": [repr(x) for x in v.double().flatten().tolist()], "dtype": str(v.dtype),
                "shape": list(v.shape)}
    if isinstance(v, torch.Generator):
        return "generator"
    return repr(v)

out = {}
for name, code in CASES.items():
    for seed in (0, 7, 123):
        torch.manual_seed(seed)
        g = torch.Generator().manual_seed(seed)
        try:
            got = show(eval(code))
        except Exception as e:
            got = [type(e).__name__, str(e)]
        out["%s/%d" % (name, seed)] = [got, show(torch.rand(2)), show(torch.rand(2, generator=g))]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def answers():
    return ours_and_oracle_json("CASES = %r\n%s" % (CASES, PROGRAM))


@pytest.mark.parametrize("case", [pytest.param(c, id=c) for c in CASES])
def test_case_matches_upstream(answers, case):
    ours, oracle = answers
    for seed in (0, 7, 123):
        key = "%s/%d" % (case, seed)
        if oracle_has_wide_vectors():
            assert ours[key] == oracle[key], key
        else:  # the scalar samplers' last bits (see the block normals below)
            assert hex_floats_close(ours[key], oracle[key], _last_bits(case)), key


COPY_PROGRAM = r"""
import copy, json, pickle, torch
out = {}
for how in ("deepcopy", "copy", "pickle"):
    make = {"deepcopy": copy.deepcopy, "copy": copy.copy,
            "pickle": lambda g: pickle.loads(pickle.dumps(g))}[how]
    g = torch.Generator().manual_seed(8)
    torch.rand(3, generator=g)
    h = make(g)
    row = [type(h).__name__, h is g, h.initial_seed()]
    row.append([torch.rand(2, generator=g).tolist(), torch.rand(2, generator=h).tolist()])
    h.manual_seed(99)
    row.append([g.initial_seed(), h.initial_seed()])
    del g
    row.append(torch.rand(2, generator=h).tolist())
    torch.manual_seed(5)
    d = make(torch.default_generator)
    row.append([d is torch.default_generator, torch.rand(2).tolist(), torch.rand(2, generator=d).tolist()])
    out[how] = row
print(json.dumps(out))
"""


def test_copied_generator_owns_a_stream_in_the_same_state():
    ours, oracle = ours_and_oracle_json(COPY_PROGRAM)
    assert ours == oracle


GRAD_PROGRAM = r"""
import json, torch
out = {}
forms = {
    "tensor-tensor": lambda m, s: torch.normal(m, s),
    "tensor-float": lambda m, s: torch.normal(m, 2.0),
    "float-tensor": lambda m, s: torch.normal(0.5, s),
    "tensor-tensor-broadcast": lambda m, s: torch.normal(m, s.reshape(1, 3)),
    "tensor-constant-std": lambda m, s: torch.normal(m, s.detach()),
}
for name, form in forms.items():
    for dtype in (torch.float32, torch.float64):
        m = torch.zeros(3, dtype=dtype, requires_grad=True)
        s = torch.ones(3, requires_grad=True)
        torch.manual_seed(1)
        y = form(m, s)
        row = [y.requires_grad, str(y.dtype), list(y.shape), y.detach().tolist(), type(y.grad_fn).__name__]
        (y * 3).sum().backward()
        row += [None if m.grad is None else [str(m.grad.dtype), m.grad.tolist()],
                None if s.grad is None else [str(s.grad.dtype), s.grad.tolist()], type(y.grad_fn).__name__]
        with torch.no_grad():
            row.append(form(m, s).requires_grad)
        out["%s/%s" % (name, dtype)] = row
print(json.dumps(out))
"""


# Gradients through normal's node reach operands of other shapes and dtypes
# (broadcast, views, reduced precision) as zeros of each operand's own.
NODE_PROGRAM = r"""
import json, torch
out = {}
cases = {
    "f64-mean-f32-std-column": (torch.zeros(3, dtype=torch.float64), torch.ones(2, 1)),
    "f16-mean-f32-std": (torch.zeros(3, dtype=torch.float16), torch.ones(3)),
    "bf16-mean-scalar-std": (torch.zeros(2, 2, dtype=torch.bfloat16), torch.ones(())),
    "scalar-mean-matrix-std": (torch.zeros(()), torch.ones(2, 3)),
}
for name, (m0, s0) in cases.items():
    m = m0.requires_grad_(); s = s0.requires_grad_()
    mv, sv = m * 1, s.expand_as(s) if s.dim() else s * 1
    y = torch.normal(mv, sv)
    row = [type(y.grad_fn).__name__, str(y.dtype), list(y.shape)]
    z = (y.float() * torch.arange(y.numel(), dtype=torch.float32).reshape(y.shape)).sum()
    gm, gs = torch.autograd.grad(z, (m, s), retain_graph=True)
    row += [[str(gm.dtype), list(gm.shape), gm.tolist()], [str(gs.dtype), list(gs.shape), gs.tolist()]]
    z.backward()
    row += [m.grad.tolist(), s.grad.tolist(), y.grad_fn is not None]
    out[name] = row
print(json.dumps(out))
"""


def test_normal_node_gives_zeros_of_each_operand():
    ours, oracle = ours_and_oracle_json(NODE_PROGRAM)
    assert ours == oracle


def test_normal_gradients_are_zeros_as_upstream():
    ours, oracle = ours_and_oracle_json(GRAD_PROGRAM)
    assert ours == oracle


# Block normals (16 or more contiguous elements) in every floating dtype:
# upstream draws float32 blocks and rounds them to float16 / bfloat16, so
# each value, to the last bit, follows its float32 arithmetic. Long fills
# run across the worker pool.
BLOCK_PROGRAM = r"""
import hashlib, json, torch
out = {}
for seed in (0, 5, 77):
    for dtype in (torch.float32, torch.float16, torch.bfloat16, torch.float64):
        for n in (16, 17, 40, 1000, 70000):
            for mean, std in ((0.0, 1.0), (0.5, 2.5), (-3.0, 0.125), (1e3, 1e-3)):
                torch.manual_seed(seed)
                x = torch.empty(n, dtype=dtype).normal_(mean, std).double()
                out["%d/%s/%d/%g/%g" % (seed, dtype, n, mean, std)] = [
                    [float(v).hex() for v in x[:64].tolist()],
                    hashlib.sha1(repr([float(v).hex() for v in x.tolist()]).encode()).hexdigest(), torch.rand(1).item()]
        torch.manual_seed(seed)
        t = torch.normal(torch.linspace(-2, 2, 48).to(dtype), torch.linspace(0.1, 3, 48).to(dtype))
        out["%d/%s/tensors" % (seed, dtype)] = [float(v).hex() for v in t.double().tolist()]
        torch.manual_seed(seed)
        out["%d/%s/randn" % (seed, dtype)] = [float(v).hex() for v in torch.randn(3, 33, dtype=dtype).double().flatten().tolist()]
print(json.dumps(out))
"""


def _last_bits(key):
    """The relative difference a sampler's value may show between processors
    (float64 normals of tensor arguments differ there as float32 ones do)."""
    if "bfloat16" in key or "float16" in key:
        return 1e-2 if "bfloat16" in key else 1e-3
    return 1e-13 if "float64" in key and not key.endswith("tensors") else 1e-5


def test_block_normals_match_upstream_bit_for_bit():
    ours, oracle = ours_and_oracle_json(BLOCK_PROGRAM)
    assert ours.keys() == oracle.keys()
    if oracle_has_wide_vectors():
        assert [k for k in ours if ours[k] != oracle[k]] == []
        return
    # Upstream's scalar sampler (arm64, x86-64 without AVX2) takes its
    # logarithms and cosines from the C library, whose last bits are not its
    # vector routines': the values within a few ulps (the 16-bit types within
    # one of theirs), the whole fills' digests not compared, the stream left
    # where upstream leaves it.
    differ = [k for k in ours if not hex_floats_close(
        [ours[k][0], ours[k][2]] if not k.endswith(("tensors", "randn")) else ours[k],
        [oracle[k][0], oracle[k][2]] if not k.endswith(("tensors", "randn")) else oracle[k], _last_bits(k))]
    assert differ == []
