"""A seeded generator of small programs around autograd's hooks, run by
custom_function_programs' runner (autograd_bookkeeping_programs' log runner
and its module and Function helpers).

Tensor hooks on leaves (returning nothing, a scaled gradient, one of another
dtype, shape or device, a number, raising; several in order, removed before
or after a backward, with retain_grad); hooks on graph values and views and
on their nodes (register_hook, register_prehook, name, metadata,
next_functions); hooks on the node of a custom Function (returning the
replacement tuple, a list, one of another length, a gradient where None
arrived, another dtype or shape); post-accumulate hooks (leaves only, once
per accumulation, returning something); module full backward hooks and
pre-hooks on Linear, Sequential and a module of two inputs and three
outputs (replacement gradients of another dtype, shape or count, inputs
that do not require grad, a module used twice); saved-tensor hooks (pack
and unpack returning the tensor, a copy, another shape or dtype, nested,
disabled, save_on_cpu); torch.autograd.grad and backward(inputs=...) with
hooks on tensors not asked for, allow_unused, a second backward without
retain_graph, and anomaly mode on a backward that makes NaN.

A program's log holds what each hook saw (dtype, shape, strides and values,
None positions) in the order the hooks ran, the gradients and .grad after,
up to the first exception (its type and first message line)."""

from custom_function_programs import RUNNER as FUNCTION_RUNNER, Gen as FunctionGen
from autograd_bookkeeping_programs import RUN_ALL
from program_draws import draw_programs

RUNNER = FUNCTION_RUNNER + r'''
from torch.autograd.graph import saved_tensors_hooks, disable_saved_tensors_hooks, save_on_cpu

def answer(kind, g):
    """A hook's answer of `kind` for the gradient g (a tensor)."""
    if kind == "scale":
        return g * 3
    if kind == "dtype":
        # Narrower, so that a value a hook passed on keeps its own tolerance.
        return g.to(torch.float32 if g.dtype == torch.float64 else torch.float16)
    if kind == "shape":
        return torch.zeros(g.numel() + 1, dtype=g.dtype)
    if kind == "flat":
        return g.reshape(-1) if g.dim() != 1 else g.reshape(1, -1)
    if kind == "meta":
        return g.to("meta")
    if kind == "number":
        return 2
    if kind == "inplace":
        return g.mul_(2)
    if kind == "raise":
        raise KeyError("hook refuses")
    return None

def th(name, kind):
    """A tensor hook that logs the gradient it sees and answers by `kind`."""
    def f(g):
        LOG.append(["th", name, describe(g)])
        return answer(kind, g)
    return f

def each(kind, gs):
    """A node hook's answer of `kind` for the gradients gs (a tuple)."""
    if kind == "none":
        return None
    if kind == "raise":
        raise KeyError("node hook refuses")
    if kind == "list":
        return list(gs)
    if kind == "short":
        return tuple(gs[:-1])
    if kind == "long":
        return tuple(gs) + (None,)
    if kind == "number":
        return 3
    if kind == "fill":
        return tuple(torch.ones(2) if g is None else g for g in gs)
    if kind == "drop":
        return (None,) + tuple(gs[1:])
    return tuple(None if g is None else answer(kind, g) for g in gs)

def seen(gs):
    return [None if g is None else describe(g) for g in gs]

def gradients_hook(tag):
    """The maker of a hook given tuples of gradients (a node's hook
    (grad_inputs, grad_outputs) or pre-hook (grad_outputs,), a module's full
    backward hook or pre-hook, the module first): it logs them under `tag`
    and answers by `kind` for the first tuple."""
    def make(name, kind):
        def f(*args):
            grads = [a for a in args if isinstance(a, tuple)]
            LOG.append([tag, name] + [seen(g) for g in grads])
            return each(kind, grads[0])
        return f
    return make

def ph(name, kind):
    """A post-accumulate hook that logs the leaf's .grad and answers by `kind`."""
    def f(p):
        LOG.append(["ph", name, describe(p.grad)])
        if kind == "tensor":
            return p.grad
        return answer(kind, p.grad)
    return f

def pack(name, kind):
    """A saved-tensor pack hook that logs what it is given and keeps it by `kind`."""
    def f(t):
        LOG.append(["pack", name, describe(t)])
        if kind == "clone":
            return t.clone()
        if kind == "none":
            return None
        if kind == "pair":
            return (t.shape, t.detach())
        return t
    return f

def unpack(name, kind):
    """An unpack hook that logs and returns the kept tensor by `kind`."""
    def f(p):
        LOG.append(["unpack", name, None if not isinstance(p, torch.Tensor) else describe(p)])
        t = p[1] if isinstance(p, tuple) else p
        if kind == "ones":
            return torch.ones(3)
        if kind == "shape":
            return torch.ones(t.numel() + 1, dtype=t.dtype)
        if kind == "dtype":
            return t.to(torch.float64 if t.dtype != torch.float64 else torch.float32)
        return t
    return f

class Twice(torch.autograd.Function):
    """Two inputs, two outputs: (a * b, a + 2b), and b's gradient twice a's."""
    @staticmethod
    def forward(ctx, a, b):
        ctx.save_for_backward(a, b)
        return a * b, a + 2 * b
    @staticmethod
    def backward(ctx, g0, g1):
        a, b = ctx.saved_tensors
        return g0 * b + g1, g0 * a + 2 * g1

class Spread(nn.Module):
    """Two inputs, three outputs (the last a sum)."""
    def forward(self, a, b):
        return a * b, (a - b).tanh(), a.sum()

def node_facts(t):
    """What a tensor's grad_fn tells: its name, metadata and next functions."""
    n = t.grad_fn
    LOG.append(["node", None if n is None else [n.name(), sorted(n.metadata),
                                                [[None if f is None else f.name(), k] for f, k in n.next_functions]]])

NAMES.update({"th": th, "ph": ph, "pack": pack, "unpack": unpack,
              **{tag: gradients_hook(tag) for tag in ("nh", "npre", "mh", "mpre")},
              "Twice": Twice, "Spread": Spread, "node_facts": node_facts, "saved_tensors_hooks": saved_tensors_hooks,
              "disable_saved_tensors_hooks": disable_saved_tensors_hooks, "save_on_cpu": save_on_cpu})
'''

FLOATS = ["float32", "float32", "float64", "float64", "complex64"]
SHAPES = [(3,), (2, 3), (2, 2), (), (1, 3)]
TENSOR_KINDS = ["none", "none", "scale", "scale", "dtype", "shape", "flat", "meta", "number", "inplace", "raise"]
NODE_KINDS = ["none", "none", "scale", "scale", "list", "short", "long", "number", "fill", "drop", "dtype", "shape",
              "raise"]
# The forms of a short graph from x (and w) to y.
GRAPHS = ["x * 2", "x * x", "x.exp()", "x.tanh() * w", "(x + w).sin()", "x.sum() * w", "x * w",
          "x.clone()", "x.expand(2, *x.shape) * 1", "x[..., :1] * w", "x.mean() + w", "(x * w).tanh()"]


class Gen(FunctionGen):
    """custom_function_programs' leaves and losses, and a short graph and a backward."""

    def graph(self):
        return self.pick(*GRAPHS)

    def backward(self, loss, asked, grads=("x", "w")):
        """The lines of a backward of `loss`: backward(), backward(inputs=...)
        or autograd.grad over `asked`, then the .grad of each of `grads`."""
        how = self.pick("backward", "backward", "inputs", "grad", "grad_unused", "retain")
        lines = []
        if how == "backward":
            lines.append(f"{loss}.backward()")
        elif how == "inputs":
            lines.append(f"{loss}.backward(inputs=[{asked}])")
        elif how == "grad":
            lines.append(f"see('grads', torch.autograd.grad({loss}, [{asked}]))")
        elif how == "grad_unused":
            lines.append(f"see('grads', torch.autograd.grad({loss}, [{asked}], allow_unused=True))")
        else:
            lines.append(f"{loss}.backward(retain_graph=True)")
            lines.append(self.pick(f"{loss}.backward()", f"{loss}.backward()", f"({loss} * 2).backward()"))
            if self.chance(0.4):
                lines.append(f"{loss}.backward()")
        lines += [f"see('{n}.grad', {n}.grad)" for n in grads]
        return lines


def gen_leaf_hooks(g):
    """Tensor hooks on two leaves, some removed; retain_grad and post-accumulate hooks beside them."""
    dt, shape = g.pick(*FLOATS), g.pick(*SHAPES)
    lines = [f"x = {g.leaf(shape, dt)}", f"w = {g.leaf(shape, dt, grad=g.chance(0.85))}"]
    handles = []
    for k in range(g.rng.randint(1, 4)):
        target = g.pick("x", "x", "w")
        what = g.pick("th", "th", "th", "th", "ph", "retain")
        if what == "th":
            lines.append(f"h{k} = {target}.register_hook(th('{target}{k}', '{g.pick(*TENSOR_KINDS)}'))")
            handles.append(f"h{k}")
        elif what == "ph":
            lines.append(f"h{k} = {target}.register_post_accumulate_grad_hook(ph('{target}{k}', "
                         f"'{g.pick('none', 'none', 'tensor', 'number', 'inplace')}'))")
            handles.append(f"h{k}")
        else:
            lines.append(f"{target}.retain_grad()")
    if handles and g.chance(0.3):
        lines.append(f"{g.pick(*handles)}.remove()")
    lines.append(f"y = {g.graph()}")
    loss = g.loss(["y"], dt)
    lines.append(f"L = {loss}")
    back = g.backward("L", g.pick("x", "w", "x, w"))
    if handles and g.chance(0.25):
        back.insert(len(back) // 2, f"{g.pick(*handles)}.remove()")
    return "\n".join(lines + back)


def gen_graph_hooks(g):
    """Hooks on graph values, views and their nodes; the nodes' names, metadata and next functions."""
    dt, shape = g.pick(*FLOATS[:-1]), g.pick((3,), (2, 3), (2, 2))
    lines = [f"x = {g.leaf(shape, dt)}", f"w = {g.leaf(shape, dt)}", f"y = {g.graph()}",
             f"v = {g.pick('y', 'y[0]', 'y.view(-1)', 'x[..., 1:]', 'x.view(-1)', 'y.t()' if len(shape) == 2 else 'y')}"]
    write = None
    for k in range(g.rng.randint(1, 3)):
        target = g.pick("y", "v")
        what = g.pick("th", "nh", "npre", "facts", "inplace")
        if what == "th":
            lines.append(f"{target}.register_hook(th('{target}{k}', '{g.pick(*TENSOR_KINDS)}'))")
        elif what == "nh":
            lines.append(f"{target}.grad_fn.register_hook(nh('{target}{k}', '{g.pick(*NODE_KINDS)}'))")
        elif what == "npre":
            lines.append(f"{target}.grad_fn.register_prehook(npre('{target}{k}', '{g.pick(*NODE_KINDS)}'))")
        elif what == "facts":
            lines.append(f"node_facts({target})")
        else:
            write = f"{target}.mul_(2)"
    if write:
        # After the hooks: upstream ends the process when a hook is put on a
        # view of a value written in place since the view was taken.
        lines.append(write)
    if g.chance(0.3):
        lines.append(g.pick("y.retain_grad()", "v.retain_grad()"))
    lines.append(f"L = {g.loss(['v', 'y'][:g.rng.randint(1, 2)], dt)}")
    return "\n".join(lines + g.backward("L", g.pick("x", "w", "x, w")) + ["see('y.grad', y.grad)"])


def gen_function_hooks(g):
    """Hooks and pre-hooks on the node of a custom Function of two inputs and two outputs."""
    dt, shape = g.pick(*FLOATS[:-1]), g.pick(*SHAPES)
    lines = [f"x = {g.leaf(shape, dt)}", f"w = {g.leaf(shape, dt, grad=g.chance(0.75))}",
             f"o0, o1 = Twice.apply({g.pick('x', 'x', 'x * 1')}, w)"]
    handles = []
    for k in range(g.rng.randint(1, 3)):
        what = g.pick("nh", "npre", "nh", "npre", "th", "facts")
        if what == "nh":
            lines.append(f"h{k} = o0.grad_fn.register_hook(nh('n{k}', '{g.pick(*NODE_KINDS)}'))")
            handles.append(f"h{k}")
        elif what == "npre":
            lines.append(f"h{k} = o0.grad_fn.register_prehook(npre('p{k}', '{g.pick(*NODE_KINDS)}'))")
            handles.append(f"h{k}")
        elif what == "th":
            lines.append(f"h{k} = {g.pick('o0', 'o1')}.register_hook(th('o{k}', '{g.pick(*TENSOR_KINDS)}'))")
            handles.append(f"h{k}")
        else:
            lines.append("see('name', o0.grad_fn.name())")
            lines.append("node_facts(o0)")
    if handles and g.chance(0.25):
        lines.append(f"{g.pick(*handles)}.remove()")
    lines.append(f"L = {g.pick('o0.sum()', 'o1.sum()', 'o0.sum() + o1.sum()', '(o0 * o1).sum()')}")
    return "\n".join(lines + g.backward("L", g.pick("x", "w", "x, w")))


def gen_module_hooks(g):
    """Full backward hooks and pre-hooks on Linear, Sequential and Spread, some returning replacements."""
    which = g.pick("linear", "linear", "sequential", "spread", "twice")
    lines = []
    if which == "spread":
        lines += ["m = Spread()", f"x = {g.leaf((3,), 'float32')}", f"w = {g.leaf((3,), 'float32', grad=g.chance(0.7))}"]
        call = "o = m(x, w)"
        loss = g.pick("o[0].sum()", "o[1].sum() + o[2]", "(o[0] * o[1]).sum()", "o[2]")
        asked = g.pick("x", "w", "x, w")
    else:
        if which == "sequential":
            lines.append(f"m = nn.Sequential(linear(3, 2, {g.next_seed()}), nn.Softsign(), linear(2, 2, {g.next_seed()}))")
        else:
            lines.append(f"m = linear(3, 3, {g.next_seed()})")
        lines.append(f"x = {g.leaf((2, 3), 'float32', grad=g.chance(0.8))}")
        lines.append("w = m[0].weight" if which == "sequential" else "w = m.weight")
        call = "o = m(m(x))" if which == "twice" else "o = m(x)"
        loss = g.pick("o.sum()", "(o * o).sum()", "o[0].sum()")
        asked = g.pick("x", "w", "w", "x, w")
    for k in range(g.rng.randint(1, 3)):
        target = "m[0]" if which == "sequential" and g.chance(0.5) else "m"
        if g.chance(0.5):
            lines.append(f"{target}.register_full_backward_hook(mh('{target}{k}', '{g.pick(*NODE_KINDS)}'))")
        else:
            lines.append(f"{target}.register_full_backward_pre_hook(mpre('{target}{k}', '{g.pick(*NODE_KINDS)}'))")
    lines.append(call)
    lines.append(f"L = {loss}")
    return "\n".join(lines + g.backward("L", asked, ("x", "w")))


def gen_saved_hooks(g):
    """Saved-tensor hooks around a short graph: pack and unpack of several kinds, nested, disabled, save_on_cpu."""
    dt, shape = g.pick("float32", "float64"), g.pick((3,), (2, 2))
    lines = [f"x = {g.leaf(shape, dt)}"]
    form = g.pick("plain", "plain", "nested", "disabled", "cpu")
    body = g.pick("y = (x * x).exp()", "y = x.tanh() * x", "y = x.exp()", "y = (x @ x.t()).sum() * x" if len(shape) == 2
                  else "y = x.sin()", "y = x[1:].pow(3)")
    ctx = f"saved_tensors_hooks(pack('p', '{g.pick('same', 'same', 'clone', 'none', 'pair')}'), " \
          f"unpack('u', '{g.pick('same', 'same', 'ones', 'shape', 'dtype')}'))"
    if form == "plain":
        lines.append(f"with {ctx}: {body}")
    elif form == "nested":
        lines.append(f"with {ctx}:\n    with saved_tensors_hooks(pack('p2', 'same'), unpack('u2', 'same')):\n        {body}")
    elif form == "disabled":
        lines.append(f"with disable_saved_tensors_hooks('saving is off here'):\n    with {ctx}: {body}")
    else:
        lines.append(f"with save_on_cpu({g.pick('False', 'True')}): {body}")
    if g.chance(0.3):
        lines.append(g.pick("see('saved', y.grad_fn._saved_result)", "see('saved', y.grad_fn._saved_self)"))
    lines.append("L = y.sum()")
    return "\n".join(lines + g.backward("L", "x", ("x",)))


def gen_grad_api(g):
    """torch.autograd.grad and backward with hooks on leaves not asked for; a second backward; anomaly mode."""
    dt = g.pick("float32", "float64")
    case = g.pick("unused", "twice", "anomaly", "hooks_not_asked", "hooks_not_asked")
    lines = [f"x = {g.leaf((3,), dt, kind='normal')}", f"w = {g.leaf((3,), dt)}"]
    if case == "unused":
        lines.append("z = " + g.leaf((3,), dt))
        lines.append("L = (x * w).sum()")
        lines.append(f"see('grads', torch.autograd.grad(L, [x, z, w]{g.pick('', ', allow_unused=True', ', allow_unused=True, materialize_grads=True')}))")
    elif case == "twice":
        lines.append(f"L = {g.pick('(x.exp() * w).sum()', '(x * w).sum()', 'x.tanh().sum()', '(x * 2).sum()')}")
        lines.append(g.pick("L.backward()", "torch.autograd.grad(L, x)"))
        lines.append(g.pick("L.backward()", "see('again', torch.autograd.grad(L, [x]))"))
    elif case == "anomaly":
        lines.append(f"x = {g.leaf((3,), dt, kind='ties')}")
        lines.append(f"with torch.autograd.set_detect_anomaly(True{g.pick('', ', check_nan=False')}): "
                     f"({g.pick('(x / x)', 'x.sqrt() * 0', 'x.log() * x', '(x * 0).sqrt()')}).sum().backward()")
        lines.append("see('x.grad', x.grad)")
    else:
        lines.append("x.register_hook(th('x', 'scale'))")
        lines.append("w.register_hook(th('w', 'none'))")
        lines.append("w.register_post_accumulate_grad_hook(ph('w', 'none'))")
        lines.append(f"L = {g.pick('(x * w).sum()', '(x.exp() * w).sum()', '(x + w).sum()')}")
        lines += g.backward("L", g.pick("x", "w"))
    return "\n".join(lines)


GENERATORS = [(gen_leaf_hooks, 7), (gen_graph_hooks, 2), (gen_function_hooks, 5), (gen_module_hooks, 6),
              (gen_saved_hooks, 2), (gen_grad_api, 4)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER + RUN_ALL
