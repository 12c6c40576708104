"""Layouts of mps results and writes into mps tensors: element-wise,
comparison and `where` results of permuted operands follow the CPU's stride
rule, in-place writes reach dense permuted receivers, and attention rows of
NaN scores come out as on the CPU. Each program runs on ours' mps, on ours'
CPU and on upstream's CPU; the answers (values, dtype, shape, strides, or
the exception type) must agree. A seeded generator adds programs of views,
writes through them and element-wise results over non-contiguous, empty and
zero-dimensional tensors.
"""
import pytest

from conftest import ours_oracle_and_device_json
from device_programs import DELETE, straight_line_programs

# An mps write into a receiver whose elements lie in unevenly spaced runs of
# its storage (a slice strided in two axes) is refused by this name;
# everything else is served.
REFUSAL = "writing through a non-contiguous view is implemented for the CPU backend only in torch._C shim"

SDPA = "torch.nn.functional.scaled_dot_product_attention"
# q, k, v: (1, 2, 3, 4) from a seeded generator, on the CPU until a program moves them.
ATTENTION = ("g = torch.Generator().manual_seed(0); "
             "q, k, v = (torch.randn(1, 2, 3, 4, generator=g) for _ in range(3)); ")

PROGRAMS = {
    # Results follow their operands' layout.
    "sin-transposed": "r = torch.sin(X.t())",
    "add-transposed": "r = X.t() + 1",
    "add-two-transposed": "r = X.t() + X.t()",
    "add-transposed-and-contiguous": "r = X.t() + X.t().contiguous()",
    "add-broadcast-column": "r = X.t() + torch.ones(3, 1, device=DEV)",
    "add-broadcast-row": "r = X.t() + torch.ones(2, device=DEV)",
    "mixed-dtypes": "r = X.t() + X.long().t()",
    "int-transposed": "r = X.long().t() * 3",
    "lt-transposed": "r = X.t() < 2",
    "eq-int-transposed": "r = X.long().t() == 2",
    "where-transposed": "r = torch.where(X.t() < 2, X.t(), 0.)",
    "where-three-transposed": "r = torch.where(X.t() < 2, X.t(), X.t() * 2)",
    "empty-like-transposed": "r = torch.empty_like(X.t()).fill_(1)",
    "zeros-like-transposed": "r = torch.zeros_like(X.t())",
    "permuted-3d": "r = torch.arange(24.).reshape(2, 3, 4).to(DEV).permute(2, 0, 1) * 2",
    "channels-last": "r = torch.arange(24.).reshape(1, 2, 3, 4).to(DEV)"
                     ".contiguous(memory_format=torch.channels_last) + 1",
    "sliced-stays-row-major": "r = X[:, ::2] + 1",
    "sliced-transposed": "r = X[:, ::2].t() + 1",
    "result-viewed-back": "r = (X.t() + 1).t().view(-1)",
    "permuted-result-flattened": "r = (torch.arange(24.).reshape(2, 3, 4).to(DEV).permute(2, 0, 1) * 2)"
                                 ".permute(1, 2, 0).view(-1)",
    "relu-transposed": "r = torch.relu(X.t())",
    # Results that keep their input's channels-last layout.
    "conv-channels-last": "r = torch.nn.functional.conv2d(torch.arange(48.).reshape(1, 3, 4, 4).to(DEV)"
                          ".contiguous(memory_format=torch.channels_last) / 10, torch.ones(2, 3, 2, 2, device=DEV) / 4)",
    "cat-channels-last": "c = torch.arange(24.).reshape(1, 2, 3, 4).to(DEV).contiguous(memory_format=torch.channels_last); "
                         "r = torch.cat([c, c], 1)",
    # Copies keep a dense operand's strides, also on its axes of one element.
    "cast-permuted-size-one-axis": "r = torch.arange(6.).reshape(1, 3, 2).to(DEV).permute(1, 0, 2).to(torch.int64)",
    "half-permuted-size-one-axis": "r = torch.arange(6.).reshape(1, 3, 2).to(DEV).permute(1, 2, 0).half() * 2",
    "clone-permuted-size-one-axis": "r = torch.arange(6.).reshape(3, 1, 2).to(DEV).permute(2, 1, 0).clone()",
    "sigmoid-transposed": "r = torch.sigmoid(X.t())",
    # Writes into receivers whose elements fill one run of their storage.
    "write-transposed-view": "r = X.clone(); r.t().add_(1)",
    "write-moved-transposed": "r = MOVE(torch.arange(6.).reshape(2, 3).t()); r.mul_(2)",
    "write-result-of-transposed": "r = torch.sin(X.t()); r.add_(torch.ones(3, 2, device=DEV))",
    "write-channels-last": "r = torch.arange(24.).reshape(1, 2, 3, 4).to(DEV)"
                           ".contiguous(memory_format=torch.channels_last); r.mul_(r)",
    "write-permuted-3d-view": "b = torch.arange(24.).reshape(2, 3, 4).to(DEV); b.permute(2, 0, 1).sub_(1); r = b",
    "fill-transposed": "r = X.t().clone(); r.fill_(3)",
    "zero-transposed-view": "r = X.clone(); r.t().zero_()",
    "copy-into-transposed": "r = X.t().clone(); r.copy_(torch.arange(6.).reshape(3, 2))",
    "clamp-transposed": "r = X.t().clone(); r.clamp_(1, 3)",
    "masked-fill-transposed": "r = X.t().clone(); r.masked_fill_(r > 2, 0.)",
    "lerp-transposed": "r = X.t().clone(); r.lerp_(torch.ones(3, 2, device=DEV), 0.5)",
    "addcmul-transposed": "r = X.t().clone(); r.addcmul_(r, r)",
    "exp-transposed-half": "r = X.t().clone().half(); r.exp_()",
    "setitem-transposed-element": "r = X.t().clone(); r[0, 1] = 9.",
    "write-offset-transposed": "b = torch.arange(12.).reshape(2, 6).to(DEV); b[1].view(2, 3).t().mul_(10); r = b",
    # Writes into receivers whose elements lie in equally spaced runs.
    "slice-zero": "r = X.clone(); r[:, 1:].zero_()",
    "setitem-slice-tensor": "r = X.clone(); r[:, 1:] = torch.tensor([[7., 8], [9, 10]]).to(DEV)",
    "setitem-slice-scalar": "r = X.clone(); r[:, 1:] = 0.",
    "setitem-column": "r = X.clone(); r[:, 0] = 1.",
    "strided-last-axis-add": "r = torch.arange(8.).reshape(2, 4).to(DEV); r[:, ::2].add_(1)",
    "size-one-axis-between-runs": "r = torch.zeros(2, 2, 6, device=DEV); r[:, :1, 1:] = 1.",
    "transposed-slice-write": "r = X.clone(); r.t()[1:].mul_(2)",
    "row-of-transposed-fill": "r = X.t().clone(); r[1] = 5.",
    "slice-of-3d-copy": "r = torch.zeros(2, 3, 4, device=DEV); r[:, :, 2:] = torch.ones(2, 3, 2, device=DEV)",
    "slice-write-from-cpu": "r = X.clone(); r[:, 1:].copy_(torch.tensor([[7., 8], [9, 10]]))",
    "slice-write-half": "r = X.half(); r[:, :2].mul_(3)",
    # Attention rows of NaN or infinite scores follow the CPU.
    "attention-nan-query-row": ATTENTION + "q[0, 0, 1] = float('nan'); r = %s(q.to(DEV), k.to(DEV), v.to(DEV))" % SDPA,
    "attention-nan-query-element": ATTENTION + "q[0, 0, 1, 2] = float('nan'); "
                                   "r = %s(q.to(DEV), k.to(DEV), v.to(DEV))" % SDPA,
    "attention-nan-query-causal": ATTENTION + "q[0, 1, 1, 0] = float('nan'); "
                                  "r = %s(q.to(DEV), k.to(DEV), v.to(DEV), is_causal=True)" % SDPA,
    "attention-nan-key-past-the-cut": ATTENTION + "k[0, 0, 2, 1] = float('nan'); "
                                      "r = %s(q.to(DEV), k.to(DEV), v.to(DEV), is_causal=True)" % SDPA,
    "attention-nan-key": ATTENTION + "k[0, 0, 1, 2] = float('nan'); r = %s(q.to(DEV), k.to(DEV), v.to(DEV))" % SDPA,
    "attention-nan-query-masked": ATTENTION + "q[0, 0, 1] = float('nan'); "
                                  "r = %s(q.to(DEV), k.to(DEV), v.to(DEV), "
                                  "attn_mask=torch.tensor([[True, False, True]] * 3, device=DEV))" % SDPA,
    "attention-nan-query-long-rows": "g = torch.Generator().manual_seed(1); "
                                     "q, k, v = (torch.randn(1, 1, 3, 4, generator=g), "
                                     "torch.randn(1, 1, 20, 4, generator=g), torch.randn(1, 1, 20, 4, generator=g)); "
                                     "q[0, 0, 2] = float('nan'); r = %s(q.to(DEV), k.to(DEV), v.to(DEV))" % SDPA,
    "attention-inf-query": ATTENTION + "q[0, 0, 1, 2] = float('inf'); r = %s(q.to(DEV), k.to(DEV), v.to(DEV))" % SDPA,
    "attention-causal-backward": ATTENTION + "q, k, v = (t.to(DEV).requires_grad_() for t in (q, k, v)); "
                                 "%s(q, k, v, is_causal=True).sum().backward(); "
                                 "r = torch.cat([q.grad.reshape(-1), k.grad.reshape(-1), v.grad.reshape(-1)])" % SDPA,
    "attention-nan-value": ATTENTION + "v[0, 0, 1, 2] = float('nan'); r = %s(q.to(DEV), k.to(DEV), v.to(DEV))" % SDPA,
}

CHILD = r"""
import json, math, textwrap, warnings
warnings.simplefilter("ignore")
import torch

def encode(t):
    values = t.detach().cpu().double().reshape(-1).tolist() if t.dtype.is_floating_point else t.cpu().reshape(-1).tolist()
    # NaN is not equal to itself; values agree to four decimals (an mps
    # product may sum in another order).
    values = [("nan" if v != v else round(v, 4)) if isinstance(v, float) else v for v in values]
    return {"values": values, "dtype": str(t.dtype), "shape": list(t.shape), "stride": list(t.stride())}

def answer(code, dev):
    env = {"torch": torch, "DEV": dev, "X": torch.arange(6.).reshape(2, 3).to(dev),
           "MOVE": (lambda t: t.to(dev)) if dev != "cpu" else (lambda t: t.clone())}
    try:
        exec(code, env)
        return encode(env["r"])
    except Exception as e:
        return {"error": type(e).__name__}

def generated(body, dev):
    scope = {"torch": torch}
    exec("def program(dev):\n" + textwrap.indent(body, "    "), scope)
    try:
        return {k: encode(v) for k, v in scope["program"](dev).items()}
    except Exception as e:
        return {"error": type(e).__name__, "refused": REFUSAL in str(e)}

out = {"programs": {name: answer(code, DEV) for name, code in PROGRAMS.items()},
       "generated": [generated(body, DEV) for body in GENERATED]}
print(json.dumps(out))
"""


def _start(rng):
    if rng.random() < 0.25:  # a permuted 3-d tensor
        shape = rng.choice([(2, 3, 4), (3, 1, 2), (2, 0, 3), (1, 2, 2)])
        perm = tuple(rng.sample(range(3), 3))
        size = shape[0] * shape[1] * shape[2]
        return (f"t0 = (torch.arange({size}.).reshape{shape}.permute{perm} - 3).to(dev)",
                {"t0": (tuple(shape[p] for p in perm), True)})
    rows, cols = rng.choice([(2, 3), (3, 1), (1, 4), (0, 3), (2, 0), (4, 4), (3, 5)])
    transposed = rng.random() < 0.4  # a non-contiguous CPU source
    make = (f"torch.arange({rows * cols}.).reshape({cols}, {rows}).t()" if transposed
            else f"torch.arange({rows * cols}.).reshape({rows}, {cols})")
    return f"t0 = ({make} - 3).to(dev)", {"t0": ((rows, cols), True)}


def _views(rng, name, shape):
    if len(shape) == 2:
        r, c = shape
        start = rng.randint(0, r)
        views = [(f"{name}.t()", (c, r)), (f"{name}.transpose(0, 1)", (c, r)), (f"{name}[{start}:]", (r - start, c)),
                 (f"{name}[:, 1:]", (r, max(c - 1, 0))), (f"{name}[:, ::2]", (r, (c + 1) // 2))]
        return views + ([(f"{name}[{rng.randrange(r)}]", (c,))] if r else [])
    if len(shape) == 1:
        n = shape[0]
        views = [(f"{name}.unsqueeze(1)", (n, 1)), (f"{name}.expand(2, {n})", (2, n)), (f"{name}[::2]", ((n + 1) // 2,))]
        return views + ([(f"{name}[{rng.randrange(n)}]", ())] if n else [])
    if len(shape) == 3:
        perm = tuple(rng.sample(range(3), 3))
        views = [(f"{name}.permute{perm}", tuple(shape[p] for p in perm)),
                 (f"{name}.transpose(0, 2)", (shape[2], shape[1], shape[0])),
                 (f"{name}[:, :, 1:]", (shape[0], shape[1], max(shape[2] - 1, 0)))]
        return views + ([(f"{name}[{rng.randrange(shape[0])}]", shape[1:])] if shape[0] else [])
    return [(f"{name}.expand(2, 3)", (2, 3))]


def _step(rng, name, facts, live, new):
    # Views of live tensors (transposes, slices, selects, expansions),
    # in-place writes into them, element-wise results of them, deletions.
    shape, floating = facts
    kind = rng.random()
    if kind < 0.35:
        expr, new_shape = rng.choice(_views(rng, name, shape))
        live[new] = (new_shape, floating)
        return f"{new} = {expr}"
    if kind < 0.65:
        if not floating:
            return None
        same = [k for k, (s, f) in sorted(live.items()) if s == shape and f]
        ops = ["zero_()", f"fill_({rng.randint(-3, 3)}.)", f"mul_({rng.randint(-2, 3)})", f"add_({rng.choice(same)})",
               "sin_()", "clamp_(-1, 2)"]
        return f"{name}.{rng.choice(ops)}"
    if kind < 0.9:
        # Arithmetic reads float tensors; a comparison's bool result is a condition.
        other = rng.choice([k for k, (s, f) in sorted(live.items()) if s == shape and f == floating])
        exprs = ([(f"torch.sin({name})", True), (f"{name} + 1", True), (f"{name} * {other}", True),
                  (f"{name} < 1", False), (f"torch.where({name} > 0, {name}, {other})", True),
                  (f"torch.empty_like({name}).fill_(2)", True), (f"-{name}", True)] if floating else
                 [(f"torch.where({name}, 1., -1.)", True), (f"{name} & {other}", False), (f"~{name}", False)])
        expr, result_floating = rng.choice(exprs)
        live[new] = (shape, result_floating)
        return f"{new} = {expr}"
    return DELETE


def _generated_programs(seed, count):
    return straight_line_programs(seed, count, _start, _step, (3, 8),
                                  lambda names: "return {" + ", ".join(f"{k!r}: {k}" for k in names) + "}")


GENERATED = _generated_programs(20261215, 300)


@pytest.fixture(scope="module")
def answers():
    prelude = "PROGRAMS = %r\nGENERATED = %r\nREFUSAL = %r\n" % (PROGRAMS, GENERATED, REFUSAL)
    return ours_oracle_and_device_json(lambda dev: prelude + "DEV = %r\n" % dev + CHILD, "mps")


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in PROGRAMS])
def test_mps_program_matches_cpu_and_upstream(answers, name):
    ours, oracle, device = answers
    want = oracle["programs"][name]
    assert "error" not in want, want
    assert ours["programs"][name] == want
    assert device["programs"][name] == want


def _without_empty_strides(answer):
    if "error" in answer:
        return answer
    return {k: {**v, "stride": None} if v["shape"].count(0) else v for k, v in answer.items()}


def test_generated_mps_programs_match_the_cpu_or_refuse(answers):
    ours, oracle, device = answers
    served = refused = 0
    for body, want, cpu, mps in zip(GENERATED, oracle["generated"], ours["generated"], device["generated"]):
        if "error" in want:  # upstream refuses too (a write into an expansion): so do both of ours
            assert cpu.get("error") == want["error"] and mps.get("error") == want["error"], (body, cpu, mps)
            continue
        # Upstream and ours' CPU are compared without the strides of empty
        # tensors: ours' CPU transposes of a tensor with a zero extent report
        # the engine's strides there (a CPU matter); the device must still
        # agree with ours' CPU on them.
        assert _without_empty_strides(cpu) == _without_empty_strides(want), body
        if mps.get("refused"):
            refused += 1
            continue
        assert mps == cpu, body
        served += 1
    # Nearly every program is served; the refusals are writes into unevenly spaced runs.
    assert served > 200, (served, refused)


@pytest.mark.parametrize("expr", [
    pytest.param(e, id=e) for e in
    ["x", "x[0]", "x[1]", "x[:1]", "x.t()", "x[:, 1:]", "x * 2", "x.detach()", "x.half()[0]", "x.bool()[0]"]])
def test_mps_view_predicates_agree_with_the_cpu(expr):
    # _is_view() and _base of an mps tensor answer as the CPU's do (a view of
    # part of its storage is one, and the CPU refuses its _base by name).
    import torch

    def ask(device):
        t = eval(expr, {"x": torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).to(device)})
        try:
            return t._is_view(), t._base is None
        except NotImplementedError as e:
            return t._is_view(), str(e)
    assert ask("mps") == ask("cpu")
