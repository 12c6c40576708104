"""A seeded generator of programs that run operators of many families under
torch.func.vmap: element-wise maths with Python scalars, captured tensors
and type promotion (int with float, bool), comparisons and bit operations,
reductions (full, by dim, keepdim, softmax, cumsum, argmax, max with
indices, topk, sort), views and shape operators, indexing of captured
tensors by batched indices (subscripts, gather, index_select, take,
take_along_dim, masked_fill, where with batched masks), products,
torch.nn.functional (activations, dropout in eval, losses, embedding,
linear, conv, layer_norm, pad), creation inside the function (zeros_like,
full_like, new_zeros, arange, constants), in-place operators on the batched
argument and into captured tensors, .item() and data-dependent control
flow; in_dims 0, 1, -1 and None, out_dims, nested vmaps (the index-pair
closures of mask builders, and vmap of vmap), batch sizes 0, 1 and 3,
contiguous, stepped and expanded inputs; and grad / jacrev taken of a
vmapped function. And the runner both sides execute them with.

A program is standalone source text over func_transforms_programs'
runner head that binds `out`; where it can, it binds `ref` first, the
same function run in a Python loop over the batch and stacked (upstream's
answer where its vmap refuses). The runner reports [`out` described, the
default generator's next draw afterwards, `ref` described]. A program whose
first line is "# exact" is compared bit for bit; the others within a
tolerance of their dtype."""

import re

from func_transforms_programs import SUBCLASS_HEAD
from program_draws import Draws, draw_programs

RUNNER = SUBCLASS_HEAD + r'''
from torch.func import vmap, grad, jacrev


def run(program):
    ns = {"torch": torch, "nn": nn, "F": F, "leaf": leaf, "vmap": vmap, "grad": grad, "jacrev": jacrev,
          "math": math}
    torch.manual_seed(int(program.split("SEED = ")[1].split()[0]))
    try:
        exec(program, ns)
        head = nested(ns["out"], lambda x: type(x).__name__)
    except Exception as e:
        head = refusal(e, 200)
    ref = nested(ns["ref"], lambda x: type(x).__name__) if "ref" in ns else None
    return [head, torch.rand(2).tolist(), ref]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ("float32", "float32", "float64")
INTS = ("int64",)

# Per-example bodies of a batched scalar `a` (its dtype's family in the key),
# with captured tensors: c (7 floats), ci (7 int64 in 0..6), m (7x7 floats),
# k (a 0-dim tensor of another dtype), w (3 floats).
SCALAR_BODIES = {
    "any": [
        "a * 2 + 1", "-a", "a.abs()", "a * a", "a + k", "k - a", "a * 1.5", "a + True", "a / 2", "a.to(torch.float64)",
        "a.float()", "a.double() * c[0]", "(a > 0)", "(a == 1) | (a < -1)", "a.eq(k)", "torch.where(a > 0, a, 0)",
        "torch.where(a > 0, 1.0, -1.0)", "torch.where(a > 0, a, c[1])", "a.clamp(-1, 1)", "a.clamp(min=k)",
        "torch.maximum(a, k)", "torch.minimum(a, c[2])", "a.sign()", "torch.zeros_like(a)", "torch.ones_like(a) * a",
        "torch.full_like(a, 2)", "a.new_zeros(())", "a.new_ones(()) + a", "a.new_full((), 3) - a",
        "torch.tensor(2.0) * a", "torch.tensor(3) + a", "a + torch.tensor([1.0, 2.0])[1]", "a.sum()", "a.sum(0)",
        "a.sum(-1)", "a.sum(dim=(0,))", "a.sum(0, keepdim=True)", "a.mean()", "a.amax()", "a.max()", "a.argmax()",
        "a.max(0).values", "a.max(0).indices", "a.max(-1, keepdim=True).values", "a.min(dim=0)[1]", "a.prod()",
        "a.cumsum(0)", "a.all()", "a.any()", "a.count_nonzero()", "a.view(())", "a.reshape(())", "a.unsqueeze(0).squeeze(0)",
        "a.unsqueeze(-1)[0]", "a[None][0]", "a[...]", "a.flatten()[0]", "a.expand(())", "a.T", "a.clone()",
        "a.contiguous()", "a.detach()", "torch.stack([a, k.to(a.dtype)]).sum()", "torch.stack([a, a])[1]",
        "torch.cat([a[None], c[:1].to(a.dtype)]).max()", "a[None].expand(3).sum()", "a.unsqueeze(0).repeat(2).sum()",
        "a.flip(0)", "torch.roll(a, 1)", "a.narrow(0, 0, 1)", "a.select(0, 0)", "a.sort().values",
        "torch.topk(a.reshape(1), 1).values[0]", "a.expand(2)[1]", "a.unbind()", "a.split(1)", "a.item()", "float(a)",
        "a if a > 0 else -a", "bool(a)", "a.tolist()", "a.numpy()",
        "torch.dot(a.expand(3), w)", "(a * w) @ w", "torch.einsum('i,i->', a * w, w)", "a * w",
        "torch.outer(a.expand(2), w[:2]).sum()",
        "F.dropout(a, 0.5, training=False)", "torch.arange(7)[a.long().clamp(0, 6)]", "a.add_(1)", "a.mul_(2)",
        "a.clamp_(-1, 1)", "a.copy_(c[0])", "a.zero_()", "a.fill_(3)", "c[0].copy_(a)", "c.add_(a)",
        "a.neg_()", "a.sub_(k)", "torch.rand(()) + a", "torch.randn_like(a.float())", "a.new_empty(()).fill_(1) + a",
        "torch.where(a > 0, a, k)", "torch.where(a.bool(), 1, 0)", "a.masked_fill(a > 0, 0)", "a.bool() & (a > 1)",
        "torch.lerp(a.float(), c[0], 0.25)", "torch.add(a, k, alpha=2)", "a.to(k.dtype)", "a.type_as(c)",
    ],
    "float": [
        "torch.sin(a)", "a.exp()", "a.sigmoid()", "torch.tanh(a)", "a.sqrt()", "a.log1p()", "a.floor()",
        "a.round()", "a.reciprocal()", "2 ** a", "a ** 2", "a.pow(0.5)", "torch.atan2(a, c[3])", "a.frac()",
        "torch.nan_to_num(a)", "a.isnan()", "a.isfinite() & (a > 0)", "torch.fmod(a, 1.5)", "a.remainder(2)",
        "a.div(3, rounding_mode='floor')", "a.trunc()", "a.logsumexp(0)", "a.softmax(0)", "a.log_softmax(-1)",
        "a.norm()", "a.std()", "a.var(unbiased=False)", "torch.logaddexp(a, c[4])", "F.relu(a)", "F.gelu(a)",
        "F.softplus(a)", "F.silu(a)", "F.elu(a)", "F.leaky_relu(a, 0.1)", "F.hardtanh(a)", "F.mse_loss(a, c[0])",
        "F.l1_loss(a, c[1], reduction='sum')", "F.smooth_l1_loss(a, c[2])", "F.softmax(a, 0)", "a.half()",
        "a.bfloat16()", "a.int()", "a.long() // 2", "a.bool()", "a * (1 + 2j)", "a + 1j", "torch.polar(a.abs(), a)",
        "a.angle()", "torch.hypot(a, c[5])", "torch.copysign(a, c[6])", "a.addcmul(a, c[0], value=2)",
        "F.linear(a.expand(3), w.expand(2, 3)).sum()", "F.layer_norm(a.expand(3) + w, (3,)).sum()",
        "F.pad(a[None], (1, 1)).sum()", "F.conv1d(a.expand(1, 1, 3) * w, w.view(1, 1, 3)).sum()",
        "F.cross_entropy(a * w, torch.tensor(1))", "F.binary_cross_entropy_with_logits(a, c[0].sigmoid())",
        "torch.special.expit(a)", "torch.erf(a)", "a.lgamma()", "torch.xlogy(a, c[1])", "a.rad2deg()",
    ],
    "int": [
        "a // 2", "a % 3", "a // -2", "a.div(2, rounding_mode='trunc')", "a & 3", "a | 4", "a ^ 5", "a << 1",
        "a >> 1", "~a", "torch.bitwise_and(a, ci[1])", "a / 2", "a ** 2", "torch.gcd(a, ci[2])", "c[a]",
        "c[a.clamp(0, 6)] * 2", "m[a, 2]", "m[a, a]", "m[2, a]", "m[a][a]", "ci[a] + a", "c.take(a)",
        "torch.index_select(c, 0, a).sum()", "torch.index_select(c, 0, a.reshape(1))[0]",
        "c.gather(0, a.reshape(1))[0]", "torch.take_along_dim(c, a.reshape(1))[0]", "torch.where(a > 2, c[a], 0.)",
        "c.masked_fill(c > 0, 0)[a]", "(c * 2)[a]", "c.cumsum(0)[a]", "c.sort().values[a]", "c.softmax(0)[a]",
        "c.argmax() == a", "torch.arange(7)[a]", "torch.arange(7).eq(a).sum()", "F.embedding(a, m).sum()",
        "F.embedding(a, m)[a]", "m.diagonal()[a]", "m.T[a, 1]", "m[:, a][1]", "m[a, ::2][0]", "m.flip(0)[a, 0]",
        "m[a].sum()", "m[a].max()", "c.roll(1)[a]", "c[a] if a > 0 else c[0]", "torch.bincount(a.reshape(1)).sum()",
        "c[-1 - a]", "c[a - 7]", "c.narrow(0, 1, 3)[a.clamp(0, 2)]", "m.unfold(0, 2, 1)[a.clamp(0, 5), 0, 1]",
        "torch.zeros(7).index_add(0, a.reshape(1), torch.ones(1))[a]", "torch.zeros(7).scatter(0, a.reshape(1), 1.0)[a]",
        "torch.zeros(7).scatter_add(0, a.reshape(1), torch.ones(1)).sum()", "c[a] = 0", "c.index_put_((a,), torch.tensor(1.0))",
        "a.index_put_((), torch.tensor(2))", "torch.clamp(a, max=ci[3])", "a.float().mean()",
        "F.one_hot(a, 7)[3]", "c[a] * m[a, a]",
    ],
    "bool": [
        "a & (c[0] > 0)", "a | ~a", "a ^ True", "~a", "a.logical_not()", "a + 1", "a * 1.5", "a.sum()",
        "torch.where(a, c[0], c[1])", "c[0].masked_fill(a, 0.0)", "a.int() - 1", "a.all()", "a.any()",
        "torch.logical_and(a, c[1] > 0)", "a.float()",
    ],
}
TWO_BODIES = {
    "any": ["a * b", "a - b", "torch.maximum(a, b)", "torch.where(a > b, a, b)", "a.eq(b)", "(a < b) & (b > 0)",
            "a + b * k", "torch.stack([a, b]).sum()", "torch.stack([a, b]).max()", "a.add_(b)",
            "torch.where(a >= b, 0.0, float('-inf'))", "(a - b).abs() <= 1", "a.clamp(min=b)", "torch.add(a, b, alpha=2)"],
    "float": ["torch.atan2(a, b)", "torch.hypot(a, b)", "torch.fmod(a, b)", "torch.remainder(a, b)",
              "a.div(b, rounding_mode='floor')", "torch.lerp(a, b, 0.3)", "torch.addcmul(a, a, b, value=2)",
              "torch.copysign(a, b)", "F.mse_loss(a, b)", "torch.logaddexp(a, b)", "a / b", "a ** b"],
    "int": ["m[a, b]", "c[a] + c[b]", "a // (b + 1)", "a % (b + 1)", "(a >= b).float() * c[a]", "m[a][b]",
            "torch.where(a <= b, m[a, b], 0.0)", "a & b", "a << b.clamp(0, 3)", "torch.gcd(a, b)",
            "(a - b).abs() < 2", "m[a, b] * (a > b)", "torch.tensor(0.0) if a > b else m[a, b]"],
}
STATEMENTS = ("c[a] = 0", "a.index_put_")


def body_family(dt):
    return {"bool": "bool", "int64": "int"}.get(dt, "float" if dt.startswith(("float", "complex")) else "int")


class Gen(Draws):
    def leaf(self, shape, dtype, kind=None, layout="c"):
        if kind is None:
            kind = {"int": "count", "bool": "count"}.get(body_family(dtype)) or self.pick(
                "normal", "normal", "halves", "edge")
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {layout!r})"

    def head(self, exact=False):
        return ("# exact\n" if exact else "") + f"SEED = {self.next_seed()}\n"

    def captured(self):
        """The captured tensors every body may read."""
        k_dt = self.pick("float32", "float64", "int64", "int32", "bool", "float16")
        return (f"c = {self.leaf((7,), 'float32', self.pick('normal', 'halves'))}\n"
                f"ci = {self.leaf((7,), 'int64', 'count')}\nm = {self.leaf((7, 7), self.pick(*FLOATS))}\n"
                f"k = {self.leaf((), k_dt)}\nw = {self.leaf((3,), 'float32', 'halves')}\n"
                "c0 = c.clone()\n")

    def batched_leaf(self, n, dt, body=""):
        """A batch of n scalars, contiguous, stepped or expanded from one; of
        finite values within int32 where the body converts them to integers
        (upstream's conversion of NaN and of values out of range follows the
        processor)."""
        layout = self.pick("c", "c", "c", "s", "e") if n else "c"
        kind = "halves" if dt.startswith("float") and any(s in body for s in (".int()", ".long()")) else None
        return self.leaf((n,), dt, kind, layout=layout)

    def size(self):
        return self.pick(3, 3, 3, 4, 1, 1, 0)


def exact(dt, body):
    """Whether a program's answers compare bit for bit: integer and bool
    operands that read no captured floats (c, m, w, k) and make none."""
    return dt in ("int64", "bool") and not re.search(r"\b(c|m|w|k|float|F)\b|\d\.\d|(?<!/)/(?!/)", body)


def function_text(body, args):
    """The closure text: a def for a statement body, a lambda otherwise."""
    if body.startswith(STATEMENTS) and "=" in body and "index_put_" not in body:
        return f"def f({args}):\n    {body}\n    return {args.split(',')[0]}\n"
    return f"f = lambda {args}: {body}\n"


def writes_captured(body):
    return any(s in body for s in ("c[0].copy_", "c.add_", "c[a] =", "c.index_put_", "torch.rand", "randn"))


def scalar_program(g):
    """vmap of a closure over a batched scalar (one level), the captured
    tensors read, indexed and written."""
    dt = g.pick("float32", "float32", "float64", "int64", "int64", "bool")
    fam = body_family(dt)
    body = g.pick(*(SCALAR_BODIES["any"] + SCALAR_BODIES[fam] * 2))
    n = g.size()
    src = g.head(exact=exact(dt, body)) + g.captured() + f"a0 = {g.batched_leaf(n, dt, body)}\n"
    src += function_text(body, "a")
    ins = g.pick("0", "0", "0", "(0,)", "-1", "1", "None")
    tail = ""
    if g.chance(0.2):
        tail += ", out_dims=" + g.pick("0", "0", "-1", "1", "None", "(0,)")
    if not writes_captured(body) and ins in ("0", "(0,)", "-1") and not tail:
        src += "ref = torch.stack([f(x) for x in a0.clone()]) if len(a0) else None\n"
    src += f"r = vmap(f, in_dims={ins}{tail})(a0)\n"
    return src + "out = [r, a0, torch.equal(c, c0)]\n"


def pair_program(g):
    """vmap of a closure of two scalars: both batched, or one of them
    unbatched by in_dims None; or two nested levels over an index pair."""
    dt = g.pick("float32", "float64", "int64", "int64")
    fam = body_family(dt)
    body = g.pick(*(TWO_BODIES["any"] + TWO_BODIES[fam] * 2))
    n, p = g.size(), g.pick(2, 3, 1)
    src = g.head(exact=exact(dt, body)) + g.captured()
    form = g.pick("nested", "nested", "both", "one", "vmap-of-vmap")
    if form == "nested":
        src += f"a0 = {g.batched_leaf(n, dt)}\nb0 = {g.batched_leaf(p, dt)}\n" + function_text(body, "a, b")
        src += "ref = torch.stack([torch.stack([f(x, y) for y in b0]) for x in a0]) if len(a0) and len(b0) else None\n"
        src += "r = vmap(lambda a: vmap(lambda b: f(a, b))(b0))(a0)\n"
    elif form == "both":
        src += f"a0 = {g.batched_leaf(n, dt)}\nb0 = {g.batched_leaf(n, dt)}\n" + function_text(body, "a, b")
        src += f"r = vmap(f, in_dims={g.pick('0', '(0, 0)', '(0, -1)')})(a0, b0)\n"
    elif form == "one":
        src += f"a0 = {g.batched_leaf(n, dt)}\nb0 = {g.leaf((), dt)}\n" + function_text(body, "a, b")
        src += "ref = torch.stack([f(x, b0) for x in a0]) if len(a0) else None\n" if "add_" not in body else ""
        src += f"r = vmap(f, in_dims={g.pick('(0, None)', '(None, 0)')})(a0, b0)\n"
    else:
        src += f"a0 = {g.leaf((n, p), dt, layout=g.pick('c', 't'))}\n" + function_text(body, "a, b")
        src += f"r = vmap(vmap(lambda a: f(a, a)), in_dims={g.pick('0', '1', '-1')})(a0)\n"
    return src + "out = [r, torch.equal(c, c0)]\n"


# Per-example bodies of a batched tensor `x` of shape (3, 4) (`v` a batched
# vector of 3 in the products), with captured u (3, 4), p (4, 5), q (4).
TENSOR_BODIES = [
    "x.sum(1)", "x.sum(-1, keepdim=True)", "x.sum((0, 1))", "x.mean(0)", "x.var(1)", "x.std(-1)", "x.norm(dim=0)",
    "x.logsumexp(1)", "x.softmax(-1)", "x.log_softmax(0)", "x.cumsum(1)", "x.argmax(1)", "x.max(1).values",
    "x.max(-1).indices", "x.topk(2, dim=1).values", "x.sort(0).indices", "x.amin((0, 1))", "x.sum()",
    "x.view(12)", "x.reshape(4, 3)", "x.t()", "x.transpose(0, 1)", "x.permute(1, 0)", "x.movedim(0, 1)",
    "x.unsqueeze(1)", "x[:1].squeeze(0)", "x.flatten()", "x.unflatten(1, (2, 2))", "x[:, None].expand(3, 2, 4)",
    "x.narrow(1, 1, 2)", "x.select(1, 2)", "x[::2, -1]", "x[1:, 1::2]", "x[-2:, ::3]",
    "x.split(2, 1)[0]", "x.chunk(2)[1]", "x.unbind(1)[0]", "torch.stack([x, u])", "torch.cat([x, u], 1)", "x.T",
    "x.mT", "x.diagonal()", "x.flip(1)", "x.roll(1, 0)", "x.repeat(1, 2)", "x.tile((2,))", "x + u", "x * 2 - u.t().t()",
    "x > u", "torch.where(x > 0, x, u)", "x.masked_fill(x < 0, 0.0)", "x.gather(1, torch.zeros(3, 1, dtype=torch.long))",
    "x.index_select(1, torch.tensor([0, 2]))", "x[torch.tensor([2, 0])]", "x[x > 0]", "x.scatter(1, torch.zeros(3, 1, dtype=torch.long), 1.0)",
    "x.index_add(0, torch.tensor([0, 0, 1]), u)", "torch.take_along_dim(x, x.argmax(1, keepdim=True), 1)",
    "x @ p", "torch.mm(x, p)", "torch.matmul(x, q)", "torch.mv(x, q)", "torch.outer(x[0], q)", "torch.einsum('ij,jk->ik', x, p)",
    "F.linear(x, p.t())", "F.layer_norm(x, (4,))", "F.batch_norm(x, torch.zeros(3), torch.ones(3), training=False)",
    "F.gelu(x)", "F.relu(x)", "F.softmax(x, 1)", "F.dropout(x, 0.3, training=False)", "F.mse_loss(x, u)",
    "F.cross_entropy(x, torch.tensor([0, 1, 3]))", "F.pad(x, (1, 0))", "F.conv1d(x[None], u[:, None, :2].expand(3, 3, 2).contiguous())",
    "torch.zeros_like(x)", "x.new_zeros(2)", "torch.arange(4) * x", "torch.full_like(x, 2)", "x.clone().add_(1)",
    "x.add_(1)", "x.mul_(u)", "x.clamp_(-1, 1)", "x.copy_(u)", "u.add_(x)", "x.item()", "x.sum().item()",
]


def tensor_program(g):
    """vmap of operators of every family over a batch of (3, 4) tensors
    (or (3,) vectors), mapped at in_dims 0, 1 or -1, out_dims drawn."""
    dt = g.pick("float32", "float32", "float64")
    body = g.pick(*TENSOR_BODIES)
    n = g.size()
    ins = g.pick("0", "0", "1", "-1", "(0,)")
    shape = {"0": (n, 3, 4), "(0,)": (n, 3, 4), "1": (3, n, 4), "-1": (3, 4, n)}[ins]
    src = g.head() + f"u = {g.leaf((3, 4), dt)}\np = {g.leaf((4, 5), dt)}\nq = {g.leaf((4,), dt)}\n"
    src += f"x0 = {g.leaf(shape, dt, layout=g.pick('c', 'c', 't', 's'))}\nf = lambda x: {body}\n"
    tail = ", out_dims=" + g.pick("1", "-1", "(0,)") if g.chance(0.2) else ""
    src += f"r = vmap(f, in_dims={ins}{tail})(x0)\n"
    return src + "out = [r]\n"


GRAD_FORMS = [
    "grad(lambda t: vmap(f)(t).sum())(a0)", "jacrev(vmap(f))(a0)", "vmap(grad(f))(a0)",
    "grad(lambda t: vmap(f)(t * 2).mean())(a0)",
]


def grad_program(g):
    """grad and jacrev of a vmapped function of batched scalars, and vmap of grad."""
    body = g.pick("torch.sin(a)", "a * a", "a.exp() * c[0]", "torch.where(a > 0, a, 0.5 * a)", "a.sigmoid()",
                  "F.softplus(a)")
    src = g.head() + g.captured() + f"a0 = {g.leaf((g.pick(1, 3),), g.pick(*FLOATS))}\nf = lambda a: {body}\n"
    return src + f"r = {g.pick(*GRAD_FORMS)}\nout = [r]\n"


GENERATORS = [(scalar_program, 12), (pair_program, 6), (tensor_program, 5), (grad_program, 1)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
