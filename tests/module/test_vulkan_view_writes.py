"""In-place writes through and around vulkan views: views other than the
identity are copies on the vulkan device, so a write into one is carried to
the tensor it was taken from and to the other live views, or refused by name
when that cannot be done -- never a write that silently misses a tensor
upstream would change."""
import json
import re
import textwrap

import pytest
import torch

from conftest import run_oracle
from device_programs import DELETE, straight_line_programs

if not torch._C._vulkan_probe()["available"]:
    pytestmark = pytest.mark.skip(reason=f"no vulkan device: {torch._C._vulkan_probe()['error']}")

REFUSAL = r"^torch\._C shim: aten\.\w+\.\w+: vulkan views are copies"
# The identity views share the buffer, and a write into a shared buffer refuses.
SHARED = r"^aten\.\w+\.\w+: this tensor's VkBuffer is shared"

# (id, program, the refusal on the vulkan device or None when it serves it). A program is the body of
# a function of `make()` (a fresh 2x3 tensor on the device under test) that
# returns the tensor whose values are compared; locals die when it returns.
PROGRAMS = [
    ("slice_zero", "x = make(); x[:, 1:].zero_(); return x", None),
    ("transpose_mul", "x = make(); x.transpose(0, 1).mul_(0); return x", None),
    ("t_fill", "x = make(); x.t().fill_(2); return x", None),
    ("select_add", "x = make(); y = make(); x[0].add_(y[1]); return x", None),
    ("select_add_itself", "x = make(); v = x[0]; v.add_(v); return x", None),
    ("zero_dim_fill", "x = make(); x[1][2].fill_(7); return x", None),
    ("view_of_view_written", "x = make(); x[:, 1:][1].mul_(10); return x", None),
    ("base_written_select_alive", "x = make(); v = x[0]; x.zero_(); return v", None),
    ("base_written_slice_alive", "x = make(); v = x[:, ::2]; x.mul_(3); return v", None),
    ("base_written_transpose_alive", "x = make(); v = x.t(); x.fill_(4); return v", None),
    ("view_written_base_alive", "x = make(); v = x[1]; v.fill_(9); return x", None),
    ("view_written_sibling_alive", "x = make(); a = x[:, 1]; b = x[1]; a.fill_(0); return b", None),
    ("view_written_view_of_it_alive", "x = make(); v = x[1]; w = v[1:]; x[1].mul_(2); return w", None),
    ("detached_view_written", "x = make(); v = x[0].detach(); v.zero_(); return x", None),
    ("base_written_through_add", "x = make(); v = x[1]; x.add_(make()); return v", None),
    ("view_written_after_base_dies", "x = make(); v = x[0]; del x; v.fill_(3); return v", None),
    ("base_written_after_view_dies", "x = make(); v = x[0]; del v; x.fill_(3); return x", None),
    ("clone_of_view_written", "x = make(); c = x[:, 1:].clone(); c.zero_(); return x", None),
    ("clone_of_view_keeps_its_values", "x = make(); c = x.t().clone(); c.mul_(2); return c", None),
    ("view_survives_write_into_clone", "x = make(); v = x[0]; y = x.clone(); y.zero_(); return v", None),
    ("expand_fill", "x = make(); e = x[0].expand(3, 3); e.fill_(1); return x", REFUSAL),
    ("view_of_view_outlives_middle", "x = make(); v = x[0]; w = v[1:]; del v; x.zero_(); return w", None),
    ("view_of_view_written_middle_dead", "x = make(); w = x[0][1:]; w.fill_(5); return x", None),
    ("expanded_view_of_view_written", "x = make(); e = x[0].expand(3, 3); e[1].fill_(8); return x", None),
    # the views hold their base, so the write still reaches the other view
    ("views_outlive_their_base", "x = make(); v = x[0]; w = x[0][1:]; del x; v.fill_(3); return w", None),
    ("view_taken_after_base_died", "x = make(); v = x[0]; del x; w = v[1:]; v.fill_(3); return w", None),
    ("operand_is_a_view_of_the_receiver", "x = make(); x[0].add_(x[1]); return x", REFUSAL),
    ("identity_transpose_written", "x = make(); x.transpose(0, 0).mul_(2); return x", SHARED),
]

_CASES = [pytest.param(body, refusal, id=name) for name, body, refusal in PROGRAMS]


def _define(body):
    scope = {"torch": torch}
    exec("def program(make):\n" + textwrap.indent(body, "    "), scope)
    return scope["program"]


def _run(body, device):
    base = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    return _define(body)(lambda: base.to(device)).cpu().tolist()


@pytest.fixture(scope="module")
def upstream():
    code = textwrap.dedent("""
        import json, textwrap, torch
        programs = json.loads({!r})
        out = {{}}
        for name, body in programs.items():
            scope = {{"torch": torch}}
            exec("def program(make):\\n" + textwrap.indent(body, "    "), scope)
            base = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
            out[name] = scope["program"](lambda: base.clone()).tolist()
        print(json.dumps(out))
    """).format(json.dumps({name: body for name, body, _ in PROGRAMS}))
    return json.loads(run_oracle(code).strip().splitlines()[-1])


@pytest.mark.parametrize("body,refusal", _CASES)
def test_vulkan_view_writes_reach_or_refuse(body, refusal, upstream, request):
    want = upstream[request.node.callspec.id]
    assert _run(body, "cpu") == want
    if refusal is None:
        assert _run(body, "vulkan") == want
    else:
        with pytest.raises(NotImplementedError, match=refusal):
            _run(body, "vulkan")


def test_refusal_leaves_every_tensor_unchanged():
    x = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).to("vulkan")
    e = x[1].expand(2, 3)
    with pytest.raises(NotImplementedError, match=REFUSAL):
        e.mul_(0)
    assert x.cpu().tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    assert e.cpu().tolist() == [[4.0, 5.0, 6.0]] * 2
    # Views whose base the program dropped still hold it: a write through
    # one reaches the other, as upstream's shared storage does.
    v, w = x[0], x[0][1:]
    del x, e
    v.mul_(2)
    assert v.cpu().tolist() == [2.0, 4.0, 6.0] and w.cpu().tolist() == [4.0, 6.0]
    w.fill_(1)
    assert v.cpu().tolist() == [2.0, 1.0, 1.0] and w.cpu().tolist() == [1.0, 1.0]


@pytest.mark.parametrize("expr", [
    pytest.param("x", id="base"),
    pytest.param("x[0]", id="select"),
    pytest.param("x.t()", id="transpose"),
    pytest.param("x[:, 1:]", id="slice"),
    pytest.param("x[0].expand(2, 3)", id="expand"),
    pytest.param("x[0].clone()", id="clone_of_view"),
    pytest.param("x * 2", id="result"),
])
def test_vulkan_view_predicates_agree_with_the_cpu(expr):
    # A materialised view answers _is_view() and _base as the CPU's view does.
    def ask(device):
        x = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]).to(device)
        t = eval(expr, {"x": x})
        try:
            return t._is_view(), t._base is None
        except NotImplementedError as e:
            return t._is_view(), str(e)
    assert ask("vulkan") == ask("cpu")


def _start(rng):
    rows, cols = rng.choice([(2, 3), (3, 1), (1, 4), (0, 3), (2, 0), (4, 4)])
    transposed = rng.random() < 0.3  # a non-contiguous CPU source
    make = (f"torch.arange({rows * cols}.).reshape({cols}, {rows}).t()" if transposed
            else f"torch.arange({rows * cols}.).reshape({rows}, {cols})")
    return f"t0 = {make}.to(dev)", {"t0": (rows, cols)}


def _step(rng, name, shape, live, new):
    # Views of live tensors, in-place writes into them, and deletions.
    r, c = shape
    kind = rng.random()
    if kind < 0.45:
        start = rng.randint(0, r)
        views = [(f"{name}.t()", (c, r)), (f"{name}.transpose(0, 1)", (c, r)),
                 (f"{name}[{start}:]", (r - start, c)), (f"{name}[:, 1:]", (r, max(c - 1, 0)))]
        if r:
            views.append((f"{name}[{rng.randrange(r)}].expand(2, {c})", (2, c)))
        expr, live[new] = rng.choice(views)
        return f"{new} = {expr}"
    if kind < 0.85:
        ops = ["zero_()", f"fill_({rng.randint(-3, 3)}.)", f"mul_({rng.randint(-2, 3)})", f"add_({name})"]
        target = name
        if r and c and rng.random() < 0.25:  # through a 0-dim view made on the spot
            target = f"{name}[{rng.randrange(r)}][{rng.randrange(c)}]"
            ops[-1] = "add_(torch.ones((), device=dev))"
        return f"{target}.{rng.choice(ops)}"
    return DELETE


def _generated_programs(seed, count):
    return straight_line_programs(
        seed, count, _start, _step, (2, 6),
        lambda names: "return {" + ", ".join(f"{k!r}: {k}.cpu().tolist()" for k in names) + "}")


_GENERATED = _generated_programs(20261214, 300)


def _run_generated(body, dev):
    scope = {"torch": torch}
    exec("def program(dev):\n" + textwrap.indent(body, "    "), scope)
    return scope["program"](dev)


@pytest.fixture(scope="module")
def upstream_generated():
    code = textwrap.dedent("""
        import json, textwrap, torch
        out = []
        for body in json.loads({!r}):
            scope = {{"torch": torch}}
            exec("def program(dev):\\n" + textwrap.indent(body, "    "), scope)
            try:
                out.append(scope["program"]("cpu"))
            except Exception as e:
                out.append(type(e).__name__)
        print(json.dumps(out))
    """).format(json.dumps(_GENERATED))
    return json.loads(run_oracle(code).strip().splitlines()[-1])


def test_generated_view_write_programs_match_the_cpu_or_refuse(upstream_generated):
    served = refused = 0
    for body, want in zip(_GENERATED, upstream_generated):
        if isinstance(want, str):  # upstream refuses too (an overlapping write)
            continue
        assert _run_generated(body, "cpu") == want, body
        try:
            got = _run_generated(body, "vulkan")
        except NotImplementedError as e:
            assert re.match(REFUSAL + "|" + SHARED, str(e)), (body, str(e))
            refused += 1
            continue
        assert got == want, body
        served += 1
    # The table exercises both answers, not only refusals.
    assert served > 150 and refused > 5, (served, refused)
