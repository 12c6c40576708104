"""Custom torch.autograd.Function calls against upstream: each call is one
node whose backward is the user's, with upstream's grad_fn name, its checks
of the returned gradients, saved tensors, dirty and non-differentiable
outputs; reentrant checkpointing, module full backward hooks and
post-accumulate hooks run through the same node; leaf hooks may not change
a gradient's size or type; a view taken under no_grad of a tensor that
requires grad requires grad but stays outside the graph."""
import pytest

from conftest import ours_and_oracle_json
from test_autograd_soundness import TABLE_HELPERS

PRELUDE = TABLE_HELPERS + r'''
import torch.nn as nn
from torch.autograd.function import once_differentiable

def attempt(f):
    try:
        return ["ok", f()]
    except Exception as e:
        return ["error", type(e).__name__, str(e).splitlines()[0][:160]]

CASES = {}
def case(f):
    CASES[f.__name__] = f
    return f

class Scale(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        return x * 2
    @staticmethod
    def backward(ctx, g):
        return g * 10

class RoundST(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        return torch.round(x)
    @staticmethod
    def backward(ctx, g):
        return g

class Reverse(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, alpha):
        ctx.alpha = alpha
        return x.view_as(x)
    @staticmethod
    def backward(ctx, g):
        return g.neg() * ctx.alpha, None

class Clamp(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, lo):
        ctx.save_for_backward(x)
        ctx.lo = lo
        return x.clamp(min=lo)
    @staticmethod
    def backward(ctx, g):
        x, = ctx.saved_tensors
        gx = g * (x > ctx.lo).to(g.dtype) if ctx.needs_input_grad[0] else None
        return gx, None

class MulAdd(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, w, k):
        ctx.save_for_backward(x, w)
        ctx.k = k
        return x * w + k
    @staticmethod
    def backward(ctx, g):
        x, w = ctx.saved_tensors
        return g * w, g * x, None

class Split(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        return x * 2, x * 3, "tag"
    @staticmethod
    def backward(ctx, a, b, _):
        return a * 2 + b * 3

class Double_(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        x.mul_(2)
        ctx.mark_dirty(x)
        return x
    @staticmethod
    def backward(ctx, g):
        return g * 2

class ArgMax(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        idx = x.argmax().reshape(1)
        v = x.max().reshape(1)
        ctx.mark_non_differentiable(idx)
        ctx.save_for_backward(x, idx)
        return v, idx
    @staticmethod
    def backward(ctx, gv, gi):
        x, idx = ctx.saved_tensors
        out = torch.zeros_like(x)
        out[idx] = gv
        return out

class Sparse(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        ctx.set_materialize_grads(False)
        return x * 1, x * 2
    @staticmethod
    def backward(ctx, a, b):
        return (a if a is not None else 0) + (b * 2 if b is not None else 0) if (a is not None or b is not None) else None

class Once(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return x.exp()
    @staticmethod
    @once_differentiable
    def backward(ctx, g):
        x, = ctx.saved_tensors
        return g * x.exp()

class SetupCtx(torch.autograd.Function):
    @staticmethod
    def forward(x, k):
        return x * k
    @staticmethod
    def setup_context(ctx, inputs, output):
        ctx.k = inputs[1]
    @staticmethod
    def backward(ctx, g):
        return g * ctx.k, None

class Vjp(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        return x + 1
    @staticmethod
    def vjp(ctx, g):
        return g * 7

@case
def scale():
    x = leaf(1., 2.); y = Scale.apply(x); y.sum().backward()
    return [g(x.grad), type(y.grad_fn).__name__, y.is_leaf, y.requires_grad]

@case
def straight_through_round():
    x = leaf(0.2, 1.7, -0.6); (RoundST.apply(x) * torch.tensor([1., 2., 3.])).sum().backward()
    return g(x.grad)

@case
def gradient_reversal_view_as():
    x = leaf(1., 2.); y = Reverse.apply(x * 3, 0.5); (y * y).sum().backward()
    return [g(x.grad), type(y.grad_fn).__name__]

@case
def clamp_needs_input_grad():
    x = leaf(-1., 0.5, 2.); Clamp.apply(x, 0.).sum().backward()
    return g(x.grad)

@case
def two_inputs_one_not_a_tensor():
    x = leaf(1., 2.); w = leaf(3., 4.); MulAdd.apply(x, w, 5.).pow(2).sum().backward()
    return [g(x.grad), g(w.grad)]

@case
def input_that_needs_no_grad():
    x = leaf(1., 2.); w = torch.tensor([3., 4.]); MulAdd.apply(x, w, 1.).sum().backward()
    return [g(x.grad), w.grad is None]

@case
def tuple_outputs_with_a_string():
    x = leaf(1., 2.); a, b, tag = Split.apply(x); (a.sum() + (b * b).sum()).backward()
    return [g(x.grad), tag, type(a.grad_fn).__name__]

@case
def tuple_output_one_used():
    x = leaf(1., 2.); a, b, _ = Split.apply(x); a.sum().backward()
    return g(x.grad)

@case
def mark_dirty_in_place():
    x = leaf(1., 2.); a = x * 1; b = Double_.apply(a); (b * 3).sum().backward()
    return [g(x.grad), b is a, type(b.grad_fn).__name__]

@case
def mark_dirty_leaf_refused():
    return Double_.apply(leaf(1., 2.)).tolist()

@case
def mark_non_differentiable_index():
    x = leaf(1., 5., 2.); v, i = ArgMax.apply(x); (v * 4).sum().backward()
    return [g(x.grad), i.requires_grad, i.tolist(), v.requires_grad]

@case
def materialize_grads_off():
    x = leaf(1., 2.); a, b = Sparse.apply(x); b.sum().backward()
    return g(x.grad)

@case
def once_differentiable_backward():
    x = leaf(0., 1.); Once.apply(x).sum().backward()
    return g(x.grad)

@case
def setup_context_style():
    x = leaf(1., 2.); SetupCtx.apply(x, 3.).sum().backward()
    return g(x.grad)

@case
def vjp_instead_of_backward():
    x = leaf(1., 2.); Vjp.apply(x).sum().backward()
    return g(x.grad)

@case
def called_twice_in_one_graph():
    x = leaf(1., 2.); y = Scale.apply(x); z = Scale.apply(y * y); (z + y).sum().backward()
    return g(x.grad)

@case
def not_recorded_under_no_grad():
    x = leaf(1., 2.)
    with torch.no_grad():
        y = Scale.apply(x)
    return [y.requires_grad, y.grad_fn is None]

@case
def needs_input_grad_in_forward():
    seen = []
    class F(torch.autograd.Function):
        @staticmethod
        def forward(ctx, x, w, k):
            seen.append([list(ctx.needs_input_grad), torch.is_grad_enabled()])
            return x * w
        @staticmethod
        def backward(ctx, g):
            seen.append(torch.is_grad_enabled())
            return g, None, None
    F.apply(leaf(1.), torch.ones(1), 2).sum().backward()
    return seen

@case
def saved_tensor_modified_in_place():
    x = leaf(1., 2.); a = x * 1; y = Clamp.apply(a, 0.); a.add_(1)
    y.sum().backward()

def bad_backward(ret):
    class F(torch.autograd.Function):
        @staticmethod
        def forward(ctx, x, k):
            return x * 2
        @staticmethod
        def backward(ctx, g):
            return ret(g)
    x = leaf(1., 2.); F.apply(x, 3).sum().backward()
    return [g(x.grad), str(x.grad.dtype)]

for label, ret in [("too_many", lambda g: (g, None, g)), ("too_few", lambda g: g),
                   ("extra_nones", lambda g: (g, None, None)), ("wrong_shape", lambda g: (g[:1], None)),
                   ("broadcast_shape", lambda g: (g.reshape(1, 2), None)), ("other_dtype", lambda g: (g.double(), None)),
                   ("grad_for_non_tensor", lambda g: (g, torch.ones(1)))]:
    CASES["returned_" + label] = (lambda ret: lambda: bad_backward(ret))(ret)

@case
def model_trained_with_a_custom_function():
    torch.manual_seed(0)
    lin1, lin2 = nn.Linear(3, 4), nn.Linear(4, 1)
    opt = torch.optim.SGD(list(lin1.parameters()) + list(lin2.parameters()), lr=0.1)
    data = torch.randn(8, 3); target = torch.randn(8, 1)
    losses = []
    for _ in range(4):
        opt.zero_grad()
        h = Clamp.apply(lin1(data), 0.)
        loss = ((lin2(h) - target) ** 2).mean()
        loss.backward(); opt.step(); losses.append(round(loss.item(), 5))
    return losses

@case
def checkpoint_reentrant():
    from torch.utils.checkpoint import checkpoint
    torch.manual_seed(0)
    layer = nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2))
    x = torch.randn(5, 3, requires_grad=True)
    y = checkpoint(layer, x, use_reentrant=True)
    (y * y).sum().backward()
    return [g(x.grad), g(layer[0].weight.grad), g(layer[2].bias.grad), y.requires_grad,
            type(y.grad_fn).__name__]

@case
def checkpoint_sequential_reentrant():
    from torch.utils.checkpoint import checkpoint_sequential
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(3, 4), nn.ReLU(), nn.Linear(4, 4), nn.Tanh(), nn.Linear(4, 1))
    x = torch.randn(6, 3, requires_grad=True)
    checkpoint_sequential(model, 2, x, use_reentrant=True).sum().backward()
    return [g(x.grad), g(model[0].weight.grad), g(model[4].weight.grad)]

@case
def gradient_checkpointed_training_step():
    # The shape of a transformer block trained with gradient checkpointing:
    # each block's forward is recomputed in the backward.
    from torch.utils.checkpoint import checkpoint
    torch.manual_seed(0)
    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.norm = nn.LayerNorm(8); self.up = nn.Linear(8, 16); self.down = nn.Linear(16, 8)
        def forward(self, h):
            return h + self.down(torch.nn.functional.gelu(self.up(self.norm(h))))
    emb = nn.Embedding(10, 8); blocks = nn.ModuleList([Block(), Block()]); head = nn.Linear(8, 10)
    params = list(emb.parameters()) + list(blocks.parameters()) + list(head.parameters())
    opt = torch.optim.AdamW(params, lr=0.01)
    ids = torch.tensor([[1, 2, 3, 4], [5, 6, 7, 8]])
    losses = []
    for _ in range(3):
        opt.zero_grad()
        h = emb(ids)
        for b in blocks:
            h = checkpoint(b, h, use_reentrant=True)
        logits = head(h)
        loss = torch.nn.functional.cross_entropy(logits[:, :-1].reshape(-1, 10), ids[:, 1:].reshape(-1))
        loss.backward(); opt.step(); losses.append(round(loss.item(), 5))
    return losses

@case
def full_backward_hooks():
    torch.manual_seed(0)
    lin = nn.Linear(3, 2); seen = []
    lin.register_full_backward_pre_hook(lambda m, go: seen.append(["pre", [g(t) for t in go]]))
    lin.register_full_backward_hook(lambda m, gi, go: seen.append(["post", [g(t) for t in gi], [g(t) for t in go]]))
    x = torch.randn(4, 3, requires_grad=True)
    (lin(x) * torch.arange(8.).reshape(4, 2)).sum().backward()
    return [seen, g(x.grad), g(lin.weight.grad)]

@case
def full_backward_hook_replaces_grad_input():
    lin = nn.Linear(2, 2)
    lin.register_full_backward_hook(lambda m, gi, go: (gi[0] * 0 + 1,))
    x = torch.ones(3, 2, requires_grad=True); lin(x).sum().backward()
    return g(x.grad)

@case
def global_module_backward_hooks():
    seen = []
    h1 = nn.modules.module.register_module_full_backward_pre_hook(lambda m, go: seen.append(["pre", type(m).__name__]))
    h2 = nn.modules.module.register_module_full_backward_hook(lambda m, gi, go: seen.append(["post", type(m).__name__, g(gi[0])]))
    try:
        x = torch.ones(1, 2, requires_grad=True); nn.Tanh()(x).sum().backward()
    finally:
        h1.remove(); h2.remove()
    return seen

@case
def post_accumulate_grad_hook():
    x = leaf(1., 2.); seen = []
    x.register_post_accumulate_grad_hook(lambda t: seen.append(g(t.grad)))
    (x * 3).sum().backward(); (x * 2).sum().backward()
    return [seen, g(x.grad)]

@case
def leaf_hook_changes_size():
    x = leaf(1., 2., 3.); x.register_hook(lambda t: t[:2]); (x * 2).sum().backward()

@case
def leaf_hook_changes_type():
    x = leaf(1., 2., 3.); x.register_hook(lambda t: t.double()); (x * 2).sum().backward()

@case
def leaf_hook_keeps_shape():
    x = leaf(1., 2., 3.); x.register_hook(lambda t: t * 5); (x * 2).sum().backward()
    return g(x.grad)

def no_grad_views(base):
    with torch.no_grad():
        return [base.view(8), base[0], base.t()]

@case
def view_under_no_grad_requires_grad():
    x = torch.ones(2, 4, requires_grad=True)
    return [[v.requires_grad, v.is_leaf, v.grad_fn is None] for v in no_grad_views(x) + no_grad_views(x * 1)]

@case
def view_under_no_grad_written_with_grad_mode_on():
    v = no_grad_views(torch.ones(2, 4, requires_grad=True))[0]; v.mul_(2)

@case
def view_under_no_grad_written_under_no_grad():
    x = torch.ones(2, 4, requires_grad=True); v = no_grad_views(x)[0]
    with torch.no_grad():
        v.mul_(2)
    return g(x)

@case
def backward_through_a_view_under_no_grad():
    x = torch.ones(2, 4, requires_grad=True); a = x * 1
    v, w = no_grad_views(x)[0], no_grad_views(a)[1]
    (v * 2).sum().backward(); (w * 3).sum().backward()
    return [v.grad is None, w.grad is None, x.grad is None]

class Ident(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        return x
    @staticmethod
    def backward(ctx, g):
        return g

@case
def input_returned_as_is_unrecorded():
    x = leaf(1., 2.) * 1
    with torch.no_grad():
        y = Ident.apply(x)
    plain = torch.ones(2); z = Ident.apply(plain)
    return [y is x, y.requires_grad, y.grad_fn is None, z is plain, z._base is plain]

class ToMeta(Scale):
    @staticmethod
    def backward(ctx, g):
        return g.to("meta") if g.dim() else g.sum().to("meta")

@case
def gradient_on_another_device():
    x = leaf(1., 2.); s = torch.tensor(3., requires_grad=True)
    return [attempt(lambda: torch.autograd.grad(ToMeta.apply(x).sum(), x)[0].device.type),
            attempt(lambda: torch.autograd.grad(ToMeta.apply(s), s)[0].device.type)]

class Square(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x):
        ctx.save_for_backward(x)
        return x * x
    @staticmethod
    def backward(ctx, g):
        x, = ctx.saved_tensors
        return g * 2 * x

@case
def saved_tensors_freed_by_a_backward():
    x = leaf(1., 2.); L = Square.apply(x).sum(); L.backward(retain_graph=True); L.backward()
    second = attempt(lambda: (L.backward(), g(x.grad))[1])
    z = leaf(1., 2.); out = Square.apply(z)
    out.sum().backward()
    return [g(x.grad), second, attempt(lambda: len(out.grad_fn.saved_tensors))]

class Pair(nn.Module):
    def forward(self, a, b):
        return a * b, a + b

@case
def module_hooks_see_an_unused_output_as_none():
    seen = []
    m = Pair()
    m.register_full_backward_pre_hook(lambda mod, go: seen.append(["pre", [t is None for t in go]]))
    m.register_full_backward_hook(lambda mod, gi, go: seen.append(["post", [t is None for t in gi],
                                                                    [t is None for t in go]]))
    a, b = leaf(1., 2.), leaf(3., 4.)
    m(a, b)[0].sum().backward()
    return [seen, g(a.grad), g(b.grad)]

class DoubleInPlace(torch.autograd.Function):
    @staticmethod
    def forward(ctx, a):
        a.mul_(2); ctx.mark_dirty(a)
        return a
    @staticmethod
    def backward(ctx, g):
        CASES["_seen_strides"] = g.stride()
        return g * 2

@case
def mark_dirty_on_a_view_of_a_graph_value():
    out = []
    for view in (lambda y: y[1:], lambda y: y.t(), lambda y: y[:, 0]):
        x = torch.arange(6.).reshape(2, 3).requires_grad_(); y = x * 1
        r = DoubleInPlace.apply(view(y))
        names = [type(r.grad_fn).__name__, type(y.grad_fn).__name__]
        (y * y).sum().backward()
        out.append([names, g(x.grad), list(CASES.pop("_seen_strides", ()))])
    return out

@case
def mark_dirty_refusals():
    class Two(torch.autograd.Function):
        @staticmethod
        def forward(ctx, a):
            a.mul_(2); ctx.mark_dirty(a)
            return a, a * 1
        @staticmethod
        def backward(ctx, g, h):
            return g
    class Lost(torch.autograd.Function):
        @staticmethod
        def forward(ctx, a):
            a.mul_(2); ctx.mark_dirty(a)
            return a * 1
        @staticmethod
        def backward(ctx, g):
            return g
    x = torch.ones(2, 3, requires_grad=True)
    return [attempt(lambda: g(DoubleInPlace.apply(x[0]))), attempt(lambda: [g(t) for t in Two.apply((x * 1)[0])]),
            attempt(lambda: g(Lost.apply(torch.ones(2)))), attempt(lambda: g(DoubleInPlace.apply((x * 1)[0])))]

class SavesReturned(torch.autograd.Function):
    @staticmethod
    def forward(a):
        return a
    @staticmethod
    def setup_context(ctx, inputs, output):
        ctx.save_for_backward(inputs[0])
    @staticmethod
    def backward(ctx, g):
        return g

class SavesReturnedUndifferentiated(SavesReturned):
    @staticmethod
    def setup_context(ctx, inputs, output):
        ctx.mark_non_differentiable(output)
        ctx.save_for_backward(inputs[0])

@case
def setup_context_saves_an_input_returned_as_is():
    return [attempt(lambda: g(f.apply(x))) for f in (SavesReturned, SavesReturnedUndifferentiated)
            for x in (leaf(1., 2.) * 1, torch.ones(2), leaf(1., 2.))]

class WritesUnmarked(torch.autograd.Function):
    @staticmethod
    def forward(ctx, a):
        a.mul_(2)
        return a.view_as(a), a * 2
    @staticmethod
    def backward(ctx, g, h):
        return g * 2 + h

@case
def forward_writes_an_input_it_does_not_mark():
    out = []
    for make in (lambda: torch.arange(1., 5.).reshape(2, 2), lambda: torch.tensor([[1., 2.], [3., 4.]])):
        for view in (lambda x: x[:, 1:], lambda x: x[0], lambda x: x.view(-1)):
            x = make().requires_grad_()
            r, s = WritesUnmarked.apply(view(x))
            ((x * x).sum() + r.sum() + s.sum()).backward()
            out.append(g(x.grad))
    return out

class ViewNotDifferentiable(torch.autograd.Function):
    @staticmethod
    def forward(ctx, a):
        v = a.view_as(a); ctx.mark_non_differentiable(v)
        return v, a * 2
    @staticmethod
    def backward(ctx, g, h):
        return h * 2

@case
def non_differentiable_view_keeps_its_flag():
    v, w = ViewNotDifferentiable.apply(leaf(1., 2.) * 1)
    return [[t.requires_grad, t.grad_fn is None] for t in (v, w)]

class CastsAndBroadcasts(torch.autograd.Function):
    @staticmethod
    def forward(ctx, a, b, c, k):
        return a * 2
    @staticmethod
    def backward(ctx, g):
        return g.long(), g.double(), torch.ones(3, dtype=torch.float64), None

@case
def node_hooks_see_the_fitted_gradients():
    seen = []
    def told(gi, go):
        seen.append([[None if t is None else [str(t.dtype), list(t.shape)] for t in gi], len(go)])
    a, b, c = leaf(1., 2., 3.), torch.tensor(2., requires_grad=True), torch.ones(3)
    y = CastsAndBroadcasts.apply(a, b, c, 2)
    y.grad_fn.register_hook(told)
    y.sum().backward()
    y = CastsAndBroadcasts.apply(a, b, c, 2)
    y.grad_fn.register_hook(lambda gi, go: gi + (None,))
    return [seen, g(a.grad), g(b.grad), attempt(lambda: y.sum().backward())]

print(json.dumps({k: attempt(f) for k, f in CASES.items()}))
'''

CASE_NAMES = [
    "scale", "straight_through_round", "gradient_reversal_view_as", "clamp_needs_input_grad",
    "two_inputs_one_not_a_tensor", "input_that_needs_no_grad", "tuple_outputs_with_a_string", "tuple_output_one_used",
    "mark_dirty_in_place", "mark_dirty_leaf_refused", "mark_non_differentiable_index", "materialize_grads_off",
    "once_differentiable_backward", "setup_context_style", "vjp_instead_of_backward", "called_twice_in_one_graph",
    "not_recorded_under_no_grad", "needs_input_grad_in_forward", "saved_tensor_modified_in_place",
    "returned_too_many", "returned_too_few", "returned_extra_nones", "returned_wrong_shape",
    "returned_broadcast_shape", "returned_other_dtype", "returned_grad_for_non_tensor",
    "model_trained_with_a_custom_function", "checkpoint_reentrant", "checkpoint_sequential_reentrant",
    "gradient_checkpointed_training_step", "full_backward_hooks", "full_backward_hook_replaces_grad_input",
    "global_module_backward_hooks", "post_accumulate_grad_hook", "leaf_hook_changes_size", "leaf_hook_changes_type",
    "leaf_hook_keeps_shape", "view_under_no_grad_requires_grad", "view_under_no_grad_written_with_grad_mode_on",
    "view_under_no_grad_written_under_no_grad", "backward_through_a_view_under_no_grad",
    "input_returned_as_is_unrecorded", "gradient_on_another_device", "saved_tensors_freed_by_a_backward",
    "module_hooks_see_an_unused_output_as_none", "mark_dirty_on_a_view_of_a_graph_value", "mark_dirty_refusals",
    "setup_context_saves_an_input_returned_as_is", "forward_writes_an_input_it_does_not_mark",
    "non_differentiable_view_keeps_its_flag", "node_hooks_see_the_fitted_gradients",
]


# One run of the table on each side, shared by the cases.
_ANSWERS = []


def answers():
    if not _ANSWERS:
        _ANSWERS.append(ours_and_oracle_json(PRELUDE))
    return _ANSWERS[0]


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in CASE_NAMES])
def test_custom_function_case_matches_upstream(name):
    ours, oracle = answers()
    assert sorted(oracle) == sorted(CASE_NAMES)
    assert ours[name] == oracle[name], name
