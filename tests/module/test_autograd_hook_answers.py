"""The answers hooks give and the backward around them, against upstream's:
which hooks run when the gradients of some tensors only are asked for
(torch.autograd.grad, backward(inputs=...)), a node hook's and a module
hook's replacement gradients (a tuple as long, each of its gradient's size,
dtype and device, None kept None), a post-accumulate hook's answer, the
gradients a hook answered None for (the calls below still run), the
order in which one leaf's hooks, accumulation and post-accumulate hooks run
beside another's (the leaf whose first reader came last first), and the
wording of a gradient asked for and not used.

Each case is an expression over the helpers below; its answer (a log of
what each hook saw and the gradients, or the exception's type and message)
must be upstream's."""
import pytest

from conftest import ours_and_oracle_json

HELPERS = r'''
import json, torch
import torch.nn as nn
LOG = []

def told(v):
    if isinstance(v, torch.Tensor):
        return [str(v.dtype), list(v.shape), None if v.is_meta else v.detach().flatten().tolist()]
    if isinstance(v, (tuple, list)):
        return [told(x) for x in v]
    return v if v is None or isinstance(v, (bool, int, float, str)) else type(v).__name__

def leaves(n=2):
    return [torch.tensor([1.0, 2.0, 3.0], requires_grad=True) for _ in range(n)]

def logged(name, answer=None):
    """A tensor hook that logs its name and answers answer(g)."""
    def f(*args):
        LOG.append(name)
        return None if answer is None else answer(*args)
    return f

def hooked(*pairs):
    """Each (tensor, hook) pair registered with register_hook; the tensors."""
    for t, h in pairs:
        t.register_hook(h)
    return [t for t, _ in pairs]

def posted(*pairs):
    """Each (leaf, hook) pair registered as a post-accumulate hook."""
    for t, h in pairs:
        t.register_post_accumulate_grad_hook(h)
    return [t for t, _ in pairs]

class Twice(torch.autograd.Function):
    @staticmethod
    def forward(ctx, a, b):
        return a * b, a + b
    @staticmethod
    def backward(ctx, g0, g1):
        return g0 + g1, g0 * 2

def function_node(kind, hook):
    """The gradients of x and w through Twice with `hook` on its node
    (kind: "hook" or "prehook"); w does not require grad."""
    x, w = torch.tensor([1.0, 2.0], requires_grad=True), torch.tensor([3.0, 4.0])
    o0, o1 = Twice.apply(x, w)
    getattr(o0.grad_fn, "register_" + kind)(hook)
    (o0.sum() + o1.sum()).backward()
    return told(x.grad)

class Clone(torch.autograd.Function):
    """A copy whose backward logs what reached it and passes it on."""
    @staticmethod
    def forward(ctx, a, tag, materialize):
        ctx.tag = tag
        ctx.set_materialize_grads(materialize)
        return a.clone()
    @staticmethod
    def backward(ctx, g):
        LOG.append([ctx.tag, told(g)])
        return g, None, None

def dropped(kind, materialize):
    """x through Clone, a product and Clone again, a hook (kind "hook" or
    "prehook") on the outer node answering None: what each backward saw and x.grad."""
    x = torch.ones(2, requires_grad=True)
    c = Clone.apply(Clone.apply(x, "inner", materialize) * 3, "outer", materialize)
    if kind == "hook":
        c.grad_fn.register_hook(lambda gi, go: (None,))
    else:
        c.grad_fn.register_prehook(lambda go: (None,))
    c.sum().backward()
    return told(x.grad)

def linear():
    m = nn.Linear(3, 2)
    with torch.no_grad():
        m.weight.copy_(torch.arange(6.0).reshape(2, 3))
        m.bias.fill_(0.5)
    return m

def module_hook(answer, ask_weight=False):
    """A Linear layer's full backward hook answering answer(grad_input); the
    log of its calls and the gradient of the input (or of the weight only)."""
    m, x = linear(), torch.ones(2, 3, requires_grad=True)
    m.register_full_backward_hook(lambda mod, gi, go: LOG.append("module") or answer(gi))
    L = m(x).sum()
    if ask_weight:
        return [LOG, told(torch.autograd.grad(L, m.weight))]
    L.backward()
    return [LOG, told(x.grad)]

def answer(expr):
    del LOG[:]
    try:
        r = eval(expr)
        return ["ok", told(r), list(LOG)]
    except Exception as e:
        return [type(e).__name__, str(e).splitlines()[0], list(LOG)]
'''

CASES = [
    # Only the hooks of the tensors asked for run.
    pytest.param("(lambda x, w: (hooked((x, logged('x')), (w, logged('w'))), torch.autograd.grad((x * w).sum(), [x]))[1])"
                 "(*leaves())", id="grad-runs-asked-hooks"),
    pytest.param("(lambda x, w: (hooked((x, logged('x')), (w, logged('w'))), (x.exp() * w).sum().backward(inputs=[w]), "
                 "x.grad, w.grad)[1:])(*leaves())", id="backward-inputs-runs-asked-hooks"),
    pytest.param("(lambda x, w: (posted((x, logged('x')), (w, logged('w'))), (x * w).sum().backward(inputs=[x]), "
                 "x.grad)[1:])(*leaves())", id="backward-inputs-runs-asked-post-hooks"),
    pytest.param("module_hook(lambda gi: None, ask_weight=True)", id="module-hook-weight-only"),
    pytest.param("(lambda x, z: torch.autograd.grad((x * 2).sum(), [x, z]))(*leaves())", id="unused-index"),
    # A node's hooks: the answer replaces the gradients when it fits them.
    pytest.param("function_node('hook', lambda gi, go: (gi[0] * 10, gi[1]))", id="node-hook-scaled"),
    pytest.param("function_node('hook', lambda gi, go: [gi[0], gi[1]])", id="node-hook-list"),
    pytest.param("function_node('hook', lambda gi, go: (gi[0],))", id="node-hook-short"),
    pytest.param("function_node('hook', lambda gi, go: (gi[0].double(), gi[1]))", id="node-hook-dtype"),
    pytest.param("function_node('hook', lambda gi, go: (gi[0][:1], gi[1]))", id="node-hook-shape"),
    pytest.param("function_node('hook', lambda gi, go: (gi[0].to('meta'), gi[1]))", id="node-hook-meta"),
    pytest.param("function_node('hook', lambda gi, go: (3, gi[1]))", id="node-hook-number-inside"),
    pytest.param("function_node('prehook', lambda go: (go[0] * 10, go[1]))", id="prehook-scaled"),
    pytest.param("function_node('prehook', lambda go: (go[0] * 10,))", id="prehook-short"),
    pytest.param("function_node('prehook', lambda go: 5)", id="prehook-number"),
    pytest.param("function_node('prehook', lambda go: (go[0].double(), go[1]))", id="prehook-dtype"),
    pytest.param("function_node('prehook', lambda go: (go[0], torch.ones(2)))", id="prehook-fills-none"),
    pytest.param("(lambda x, w: (lambda o: (o[0].grad_fn.register_hook(logged('a', lambda gi, go: (gi[0].double(), gi[1]))), "
                 "o[0].grad_fn.register_hook(logged('b')), o[0].sum().backward()))(Twice.apply(x, w)))(*leaves())",
                 id="node-hook-checked-before-next"),
    # A gradient a hook answered None for still reaches the calls below as None.
    *(pytest.param(f"dropped({kind!r}, {m})", id=f"dropped-{kind}-{'zeros' if m else 'none'}")
      for kind in ("hook", "prehook") for m in (True, False)),
    pytest.param("(lambda m, x: (m.register_full_backward_pre_hook(lambda mod, go: (None,)), "
                 "m.register_full_backward_hook(lambda mod, gi, go: LOG.append(told([gi, go]))), m(x).sum().backward(), "
                 "x.grad, m.weight.grad)[3:])(linear(), torch.ones(2, 3, requires_grad=True))", id="module-pre-hook-drops"),
    pytest.param("module_hook(lambda gi: (gi[0].double(),))", id="module-hook-dtype"),
    pytest.param("module_hook(lambda gi: (gi[0][:1],))", id="module-hook-shape"),
    pytest.param("module_hook(lambda gi: (gi[0] * 2,))", id="module-hook-scaled"),
    # A post-accumulate hook answers None; a tensor answer is passed on, then refused.
    *(pytest.param(f"(lambda x: (posted((x, logged('a', {a})), (x, logged('b', {b}))), x.exp().sum().backward(), "
                   f"x.grad)[2])(*leaves(1))", id=name)
      for name, a, b in (("post-none", "lambda p: None", "lambda p: None"),
                         ("post-tensor", "lambda p: p.grad * 2", "lambda p: None"),
                         ("post-tensor-then-number", "lambda p: p.grad.mul_(2)", "lambda p: 2"),
                         ("post-number", "lambda p: 0.5", "lambda p: None"),
                         ("post-other-shape", "lambda p: torch.ones(2)", "lambda p: None"),
                         ("post-other-dtype", "lambda p: p.double()", "lambda p: None"))),
    # Each leaf runs its hooks, is accumulated into and runs its post-accumulate
    # hooks before the next leaf's hooks run.
    *(pytest.param(f"(lambda x, w: (hooked((x, logged('hx')), (w, logged('hw'))), posted((x, logged('px')), "
                   f"(w, logged('pw'))), ({loss}).sum().backward()))(*leaves())", id="leaf-steps-" + name)
      for name, loss in (("x-then-w", "x * w"), ("w-then-x", "w * x"), ("last-read-first", "x.tanh() * w + x"),
                         ("exp-then-exp", "x.exp() + w.exp() + x"))),
    # Upstream's engine finishes first the leaf whose first reader came last.
    pytest.param("(lambda x, w, z: (hooked((x, logged('x')), (w, logged('w')), (z, logged('z'))), "
                 "torch.autograd.grad((x.tanh() * w + z.exp()).sum() * x.sum(), [x, w, z]))[0])(*leaves(3))",
                 id="grad-hooks-last-read-first"),
    pytest.param("(lambda x, w: (hooked((x, logged('hx', lambda g: g * 2))), posted((w, logged('pw', lambda p: 1))), "
                 "(x * w).sum().backward(), x.grad, w.grad))(*leaves())", id="leaf-stored-before-next-raises"),
]


@pytest.fixture(scope="module")
def hook_answers():
    exprs = [c.values[0] for c in CASES]
    return ours_and_oracle_json(HELPERS + f"print(json.dumps([answer(e) for e in {exprs!r}]))\n")


@pytest.mark.parametrize("index", range(len(CASES)), ids=[c.id for c in CASES])
def test_hook_answer_matches_upstream(hook_answers, index):
    ours, theirs = hook_answers[0][index], hook_answers[1][index]
    assert ours == theirs, (CASES[index].values[0], ours, theirs)
