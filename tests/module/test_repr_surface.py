"""The layout property, the functorch layer-stack predicates, the broadcast
vmap and _is_functional_tensor."""
import json
import textwrap

import pytest

from conftest import ERR_HELPER, run_oracle, run_python

PRELUDE = '''
import json, warnings
warnings.simplefilter("ignore")
import torch
F = torch._C._functorch
''' + ERR_HELPER


def _run(code):
    r = run_python(PRELUDE + textwrap.dedent(code))
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def _probe(expr):
    return run_python("import torch\n" + expr).returncode == 0


# The broadcast levels reshape, expand and copy; without those operators vmap cannot run.
needs_views = pytest.mark.skipif(
    not _probe("t = torch.tensor([1.0, 2.0]); t.reshape([2, 1]).expand([2, 3]).contiguous()"),
    reason="aten.reshape.default / aten.expand.default / aten.clone.default are not built yet")


def test_layout_and_idle_predicates():
    got = _run('''
        t = torch.tensor([1.0, 2.0])
        print(json.dumps({
            "layout": [t.layout is torch.strided, str(t.layout)],
            "idle": [F.get_dynamic_layer_stack_depth(), F.peek_interpreter_stack(), F.maybe_get_level(t),
                     F.maybe_current_level(), F.is_functorch_wrapped_tensor(t), F.unwrap_if_dead(t) is t],
            "functional": [torch._C._is_functional_tensor(t), err(lambda: torch._C._is_functional_tensor(3))],
            "names": [F.maybe_get_level.__module__, F._vmap_increment_nesting.__qualname__],
        }))
    ''')
    assert got["layout"] == [True, "torch.strided"]
    assert got["idle"] == [0, None, -1, None, False, True]
    assert got["functional"] == [False, ["TypeError", "_is_functional_tensor(): argument 'tensor' (position 1) must "
                                                      "be Tensor, not int"]]
    assert got["names"] == ["torch._C._functorch", "_vmap_increment_nesting"]


def test_vmap_refusals_without_running_the_closure():
    got = _run('''
        out = {}
        out["outside"] = err(lambda: F._vmap_increment_nesting(3, "error"))
        out["decrement"] = err(lambda: F._vmap_decrement_nesting())
        out["add"] = err(lambda: F._add_batch_dim(torch.tensor([1.0]), 0, 1))
        out["random"] = err(lambda: torch.vmap(lambda x: x, randomness="different")(torch.tensor([1.0, 2.0])))
        out["after"] = [F.get_dynamic_layer_stack_depth(), err(lambda: F._vmap_decrement_nesting()) is not None]
        print(json.dumps(out))
    ''')
    suffix = (". This build's `vmap` is a broadcast batching level for scalar index closures only "
              "(docs/kernels/VMAP.md); a general vmap needs a batching rule per operator, which does not exist here. "
              "Refusing rather than returning a plausible wrong answer.")
    assert got["outside"][0] == "NotImplementedError" and "called from outside" in got["outside"][1]
    assert got["outside"][1].endswith(suffix)
    assert got["decrement"] == ["RuntimeError", "torch._C._functorch._vmap_decrement_nesting with no vmap level on "
                                                "the dynamic layer stack"]
    assert got["add"][0] == "NotImplementedError" and "at level 1 with 0 vmap levels" in got["add"][1]
    assert got["random"][0] == "NotImplementedError" and "randomness='different'" in got["random"][1]
    # the refused increment inside vmap left a debt that its own decrement paid
    assert got["after"] == [0, True]


@needs_views
def test_nested_vmap_of_a_mask_closure():
    got = _run('''
        def causal(b, h, q, kv):
            return q >= kv
        f = causal
        for in_dims in ((None, None, None, 0), (None, None, 0, None), (None, 0, None, None), (0, None, None, None)):
            f = torch.vmap(f, in_dims=in_dims, out_dims=0)
        B, H, Q, KV = 2, 3, 4, 5
        levels = []
        def probe(b, h, q, kv):
            levels.append(F.maybe_get_level(b))
            return q >= kv
        g = probe
        for in_dims in ((None, None, None, 0), (None, None, 0, None), (None, 0, None, None), (0, None, None, None)):
            g = torch.vmap(g, in_dims=in_dims, out_dims=0)
        ar = lambda n: torch.arange(n)
        out = f(ar(B), ar(H), ar(Q), ar(KV))
        g(ar(B), ar(H), ar(Q), ar(KV))
        expect = [[[[q >= kv for kv in range(KV)] for q in range(Q)] for _ in range(H)] for _ in range(B)]
        bad = err(lambda: torch.vmap(lambda x: x.flip(0) if x.dim() else x)(torch.arange(4)))
        print(json.dumps({"shape": list(out.shape), "dtype": str(out.dtype), "equal": out.tolist() == expect,
                          "levels": sorted(set(levels)), "depth": F.get_dynamic_layer_stack_depth(), "bad": bad}))
    ''')
    assert got["shape"] == [2, 3, 4, 5] and got["dtype"] == "torch.bool" and got["equal"] is True
    assert got["levels"] == [-1] and got["depth"] == 0
    assert got["bad"][0] == "NotImplementedError" and "disagrees with the closure at index" in got["bad"][1]



# Closures that write: (source defining the caller's tensors `inputs` and `run()`, the vmap call; whether ours may
# refuse by name). Whatever the answer, every caller tensor afterwards must hold what upstream's holds: a write
# lands once, as upstream's, or not at all.
VMAP_WRITES = [
    pytest.param("inputs = [torch.tensor([1., 2., 3.])]\nrun = lambda: torch.vmap(lambda t: t.mul_(2))(*inputs)",
                 False, id="mul_-batched"),
    pytest.param("inputs = [torch.tensor([1., 2.]), torch.tensor([1., 1.])]\n"
                 "run = lambda: torch.vmap(lambda p, q: p.add_(q))(*inputs)", False, id="add_-two-batched"),
    pytest.param("inputs = [torch.tensor([1., 2., 3.])]\n"
                 "run = lambda: torch.vmap(lambda t: t.add_(torch.tensor(1.)).mul_(t))(*inputs)", False,
                 id="chained-writes"),
    pytest.param("inputs = [torch.arange(6.)]\nrun = lambda: torch.vmap(lambda t: t.mul_(2))(inputs[0][::2])", False,
                 id="strided-source"),
    pytest.param("inputs = [torch.tensor([1., 2., 3.])]\n"
                 "run = lambda: torch.vmap(lambda t: t.clone().mul_(2) + t)(*inputs)", False,
                 id="write-into-own-clone"),
    pytest.param("inputs = [torch.tensor([1., 2., 3.]), torch.zeros(3)]\n"
                 "run = lambda: torch.vmap(lambda t, u: u.copy_(t * 3))(*inputs)", False, id="copy_-into-batched"),
    pytest.param("inputs = [torch.tensor([1., 2.]), torch.tensor(3.)]\n"
                 "run = lambda: torch.vmap(lambda p, q: p.add_(q), in_dims=(0, None))(*inputs)", False,
                 id="unbatched-operand"),
    pytest.param("inputs = [torch.tensor([1., 2., 3.]), torch.zeros(())]\n"
                 "run = lambda: torch.vmap(lambda t, y: (y.add_(1), t * 2)[1], in_dims=(0, None))(*inputs)", True,
                 id="write-into-unbatched"),
    pytest.param("inputs = [torch.tensor([1., 2., 3.]), torch.zeros(())]\n"
                 "run = lambda: torch.vmap(lambda t: (inputs[1].add_(1), t * 2)[1])(inputs[0])", True,
                 id="write-into-captured"),
    pytest.param("inputs = [torch.tensor([1., 2., 3.])]\n"
                 "run = lambda: torch.vmap(lambda t: t.mul_(2).cumsum(0))(*inputs)", True,
                 id="write-then-read-across"),
    pytest.param("inputs = [torch.tensor([1., 2., 3.])]\nrun = lambda: torch.vmap(lambda t: (t * 2).sin())(*inputs)",
                 False, id="reads-only"),
]


@needs_views
@pytest.mark.parametrize("source, may_refuse", VMAP_WRITES)
def test_vmap_closure_writes_land_once(source, may_refuse):
    code = PRELUDE + source + textwrap.dedent('''
        try:
            r = run()
            answer = ["ok", str(r.dtype), list(r.shape), r.tolist()]
        except Exception as e:
            answer = [type(e).__name__, str(e)]
        print(json.dumps({"answer": answer, "inputs": [t.tolist() for t in inputs]}))
    ''')
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    oracle = json.loads(run_oracle(code).strip().splitlines()[-1])
    assert ours["inputs"] == oracle["inputs"]
    if ours["answer"] != oracle["answer"]:
        assert may_refuse and ours["answer"][0] == "NotImplementedError" and "torch._C shim" in ours["answer"][1], \
            (ours["answer"], oracle["answer"])


# Closures that fail on vmap's batched representation: an operator that
# checks its argument's rank meets the rank-8 tensor a batched scalar is
# held in. Where the closure runs on plain scalars that failure is this
# build's and is refused by name (upstream computes); where it fails on
# plain scalars too (and upstream refuses), the closure's own exception
# stands, of upstream's type; an output vmap.py itself refuses to unwrap
# keeps upstream's exception. (A closure that runs on the rank-8 tensor
# and returns a shape the level cannot unwrap is refused by name, also
# where upstream refuses: not compared here.)
VMAP_FAILURES = [
    ("lambda a: a.expand(3)", "torch.tensor([4.0])", ""), ("lambda a: a.expand(3)", "torch.tensor([1., 2., 3.])", ""),
    ("lambda a: a.expand(2, 2)", "torch.tensor([1., 2.])", ""),
    ("lambda a: a.reshape(1, 1) * 2", "torch.tensor([1., 2.])", ""),
    ("lambda a: a.view(4)", "torch.tensor([1., 2.])", ""), ("lambda a: a.expand(3, 1, 2)", "torch.tensor([1., 2.])", ""),
    ("lambda a: a + 'x'", "torch.tensor([1., 2.])", ""),
    ("lambda a: a * 2", "torch.tensor([1., 2.])", ", out_dims=None"),
    # The inner level fails on the representation and is refused by name
    # when the outer level re-runs it on plain scalars.
    ("lambda a: torch.vmap(lambda b: torch.stack([a, b]).max())(torch.tensor([0.5, 4.0]))",
     "torch.tensor([1., 2., 3.])", ""),
]


@needs_views
@pytest.mark.parametrize("closure, operand, options", VMAP_FAILURES)
def test_vmap_failure_on_the_batched_representation(closure, operand, options):
    code = PRELUDE + textwrap.dedent('''
        try:
            r = torch.vmap({}{})({})
            answer = ["ok", str(r.dtype), list(r.shape), r.tolist()]
        except Exception as e:
            answer = [type(e).__name__, str(e)]
        print(json.dumps([answer, F.get_dynamic_layer_stack_depth()]))
    '''.format(closure, options, operand))
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    ours, depth = json.loads(r.stdout.strip().splitlines()[-1])
    oracle = json.loads(run_oracle(code).strip().splitlines()[-1])[0]
    assert depth == 0
    if oracle[0] == "ok":
        assert ours == oracle or (ours[0] == "NotImplementedError" and "torch._C shim" in ours[1]), (ours, oracle)
    else:
        assert ours[0] == oracle[0], (ours, oracle)


# Nested levels over an index pair: the inner closure reads the outer
# batched value through its closure cell (closure), or torch.vmap's own
# wrappers hand both values on as arguments (wrapped). A body that folds the
# outer value away (a reduction, a mean-reduced loss) reads across the outer
# batch on the representation, which only a check against the body run on
# plain scalars at both levels sees. Ours must answer as upstream does or
# refuse by name, never another value.
NESTED_CLOSURES = [
    pytest.param("F.mse_loss(a, b)", "[0.5]", id="mse_loss-folds-outer"),
    pytest.param("(a * b).sum()", "[2.0]", id="sum-folds-outer"),
    pytest.param("(a - b).abs().amax()", "[0.5]", id="amax-folds-outer"),
    pytest.param("(a + b).mean() * 2", "[0.5, 4.0]", id="mean-folds-outer-two"),
    pytest.param("a * 10 + b", "[0.5, 4.0]", id="pointwise"),
    pytest.param("torch.where(a >= b, 0.0, float('-inf'))", "[0.5, 2.0, 4.0]", id="mask"),
    pytest.param("w[a.long(), b.long()]", "[0.0, 1.0]", id="index-pair"),
]


@needs_views
@pytest.mark.parametrize("form", ["closure", "wrapped"])
@pytest.mark.parametrize("body, inner", NESTED_CLOSURES)
def test_nested_closure_reading_the_outer_batch(body, inner, form):
    call = {"closure": "torch.vmap(lambda a: torch.vmap(lambda b: {})(torch.tensor({})))(torch.tensor([1., 2., 3.]))",
            "wrapped": "torch.vmap(torch.vmap(lambda a, b: {}, in_dims=(None, 0)), in_dims=(0, None))("
                       "torch.tensor([1., 2., 3.]), torch.tensor({}))"}[form]
    code = PRELUDE + textwrap.dedent('''
        import torch.nn.functional as F
        w = torch.arange(12.).reshape(4, 3)
        try:
            r = {}
            answer = ["ok", str(r.dtype), list(r.shape), r.tolist()]
        except Exception as e:
            answer = [type(e).__name__, str(e)]
        print(json.dumps(answer))
    '''.format(call.format(body, inner)))
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    oracle = json.loads(run_oracle(code).strip().splitlines()[-1])
    assert oracle[0] == "ok", oracle
    assert ours == oracle or (ours[0] == "NotImplementedError" and "torch._C shim" in ours[1]), (ours, oracle)


# What vmap hands back is a view where upstream's is: the batched argument an
# in-place closure returns is the caller's (stepped or expanded) tensor, so a
# later write into the answer shows there; a computed one is fresh and
# row-major. (An answer the closure did not batch is upstream's expansion,
# stride 0, and a fresh copy here: not compared.)
VMAP_ANSWER_LAYOUTS = [
    pytest.param("lambda a: a.mul_(2)", "base[::2]", id="in-place-stepped"),
    pytest.param("lambda a: a", "base[::2]", id="identity-stepped"),
    pytest.param("lambda a: a", "base[:1].expand(3)", id="identity-expanded"),
    pytest.param("lambda a: a.all()", "base[1:4]", id="folded-answer"),
    pytest.param("lambda a: a.sin()", "base[::2]", id="computed"),
    pytest.param("lambda a: torch.vmap(lambda b: a)(base[:2].clone())", "base[::2]", id="nested-outer-value"),
    pytest.param("lambda a: torch.vmap(lambda b: b * a)(base[:2].clone())", "base[:3]", id="nested-both-values"),
]


@needs_views
@pytest.mark.parametrize("closure, operand", VMAP_ANSWER_LAYOUTS)
def test_vmap_answer_layout_and_aliasing(closure, operand):
    code = PRELUDE + textwrap.dedent('''
        base = torch.arange(6.)
        r = torch.vmap({})({})
        layout = [list(r.shape), list(r.stride()), r.tolist()]
        r[(0,) * r.dim()].fill_(100.0)
        print(json.dumps([layout, base.tolist()]))
    '''.format(closure, operand))
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    assert json.loads(r.stdout.strip().splitlines()[-1]) == json.loads(run_oracle(code).strip().splitlines()[-1])
