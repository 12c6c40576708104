"""A seeded generator of calls to the small functions of torch.nn and
torch.nn.functional, in the forms the functional comparison leaves out
(functional_programs.py): their nn.Module forms, in-place forms on
intermediate tensors whose gradients pass through the write, out= forms,
strided index and weight operands and parameters far from their defaults.

Drawn: embedding through nn.Embedding.from_pretrained and F.embedding
(padding_idx, scale_grad_by_freq over repeated indices, sparse=False,
indices of every integer dtype and of float, out-of-range and negative
ones, strided indices and weights), one_hot (strided and empty indices,
too few classes), normalize (p at its edges, a tuple of dims, zero
vectors, integer inputs, out=), glu and nn.GLU, hardtanh with min and max
at their edges and nn.Hardtanh, softplus with beta and threshold at their
edges and nn.Softplus, elu with alpha at its edges (in place, whose
derivative refuses a negative alpha) and nn.ELU, leaky_relu in place with
its slope at its edges, softmin with dtype= and nn.Softmin. The names our
tables refuse (embedding_bag and nn.EmbeddingBag, ctc_loss and nn.CTCLoss,
fake quantisation, quantize_per_tensor, the distances, rrelu, threshold,
celu, selu, logsigmoid, embedding's max_norm) are drawn now and then to keep
them refusing by name. The runner is elementwise_programs.RUNNER."""
from elementwise_programs import INTS, RUNNER
from functional_programs import FLOAT_DRAW, NAN, Gen, SHAPES, _numel, kw_text
from program_draws import draw_programs

HEAD = "F = torch.nn.functional\nnn = torch.nn"
INF = "float('inf')"
# Shapes long enough for the kernels' blocked paths and their tails.
LONG = [(37,), (3, 67), (2, 130), (67, 3), (5, 2, 33)]


def shape_draw(g, shapes=SHAPES):
    return g.pick(*LONG) if g.chance(0.2) else g.pick(*shapes)


def program(lines, wrt, call):
    return "\n".join([HEAD, *lines] + ([f"wrt = [{', '.join(wrt)}]"] if wrt else []) + [call])


def through(g, lines, wrt, name="a"):
    """`x` bound to a fresh intermediate of the leaf `name` (an in-place form
    writes it and its gradient passes through the write), to a clone, or to
    the leaf itself (a leaf that takes a gradient refuses the write)."""
    if name in wrt and g.chance(0.7):
        lines.append(f"x = {name} * 1")
    else:
        lines.append(g.pick(f"x = {name}.clone()", f"x = {name}"))


def strided_ints(g, vals, shape, dtype):
    """Integer indices of `shape`, now and then transposed or stepped."""
    if len(shape) == 2 and 0 not in shape and g.chance(0.3):
        t = tuple(reversed(shape))
        vt = [vals[j * shape[1] + i] for i in range(shape[1]) for j in range(shape[0])]
        return f"ints({vt!r}, {t!r}, {dtype!r}).t()"
    if len(shape) == 1 and g.chance(0.25):
        doubled = [v for x in vals for v in (x, 0)]
        return f"ints({doubled!r}, {(2 * shape[0],)!r}, {dtype!r})[::2]"
    return f"ints({vals!r}, {tuple(shape)!r}, {dtype!r})"


def gen_embedding(g):
    num, dim = g.pick(1, 3, 5, 40), g.pick(0, 1, 2, 4, 33)
    dt, wrt = g.pick(*FLOAT_DRAW) if g.chance(0.93) else g.pick("int64", "int32", "bool"), []
    idx_shape = g.pick((), (4,), (0,), (2, 3), (3, 1), (2, 2, 2), (50,), (7, 9))
    idt = g.pick("int64", "int64", "int32", "int32", "int16", "uint8", "float32")
    # Repeated indices (for the frequencies), now and then one out of range.
    vals = [g.rng.randrange(min(num, 2)) if g.chance(0.5) else g.rng.randrange(num) for _ in range(_numel(idx_shape))]
    if vals and g.chance(0.08):
        vals[g.rng.randrange(len(vals))] = g.pick(num, -1, -num - 1)
    if idt == "uint8":
        vals = [v % 256 for v in vals]
    lines = [g.operand("w", (num, dim) if g.chance(0.96) else g.pick((num,), (num, dim, 2)), dt, wrt),
             f"i = {strided_ints(g, vals, idx_shape, idt) if idt != 'float32' else f'torch.tensor({vals!r}).float()'}"]
    kwargs = {"padding_idx": g.pick(None, None, "0", "-1", str(num - 1), str(num), str(-num - 1)),
              "scale_grad_by_freq": g.pick(None, "True", "True", "False"),
              "sparse": g.pick(None, None, "False"),
              "max_norm": g.pick(*[None] * 15, "1.0")}
    if g.chance(0.45):
        freeze = g.pick("False", "True")
        lines.append(f"m = nn.Embedding.from_pretrained(w, freeze={freeze}{kw_text(kwargs)})")
        if "w" in wrt:
            wrt.remove("w")
            if freeze == "False":
                lines.append("mw = m.weight")
                wrt.append("mw")
        return program(lines, wrt, "out = m(i)")
    return program(lines, wrt, f"out = F.embedding(i, w{kw_text(kwargs)})")


def gen_one_hot(g):
    shape = g.pick((), (5,), (0,), (2, 3), (3, 2), (2, 0), (1, 4, 2))
    dt = g.pick("int64", "int64", "int64", "int32", "int16", "bool", "float32")
    top = g.pick(1, 3, 6, 40)
    vals = [g.rng.randrange(top) for _ in range(_numel(shape))]
    if vals and g.chance(0.08):
        vals[g.rng.randrange(len(vals))] = -1
    if dt == "bool":
        vals = [v % 2 for v in vals]
    n = g.pick(None, "-1", "-1", str(top), str(top + 2), str(max(vals, default=0)), "0", "-2")
    form = g.pick("F", "F", "torch")
    name = "F.one_hot" if form == "F" else "torch.nn.functional.one_hot"
    kw = "" if n is None else g.pick(f", {n}", f", num_classes={n}")
    return program([f"a = {strided_ints(g, vals, shape, dt)}"], [], f"out = {name}(a{kw})")


def gen_normalize(g):
    shape = shape_draw(g)
    dt = g.pick(*FLOAT_DRAW) if g.chance(0.93) else g.pick("int64", "int32", "complex64")
    wrt = []
    kind = g.pick(None, "ties", "tiny", "edge", "large")
    lines = [g.operand("a", shape, dt, wrt, kind)]
    if shape and 0 not in shape and g.chance(0.25):
        # Zero vectors along the last dimension.
        lines.append(f"a = a * (torch.arange({shape[-1]}) % 2).to(a.dtype)" if dt != "complex64" else "a = a * 0")
    rank = max(len(shape), 1)
    dims = [str(d) for d in range(-rank, rank)]
    kwargs = {"p": g.pick(None, "1", "2.0", INF, f"-{INF}", "0", "0.5", "-1.0", "3"),
              "dim": g.pick(None, g.pick(*dims), g.pick(*dims), "(0, -1)" if len(shape) > 1 else "(0,)", str(rank)),
              "eps": g.pick(None, "0.0", "1e-3", "1e30")}
    if g.chance(0.2):
        o_shape = shape if g.chance(0.8) else g.pick((), (7,))
        lines.append(f"o = {g.leaf(o_shape, dt if g.chance(0.85) else g.pick(*FLOAT_DRAW))}.contiguous()")
        return program(lines, [], f"out = F.normalize(a{kw_text(kwargs)}, out=o)")
    return program(lines, wrt, f"out = F.normalize(a{kw_text(kwargs)})")


def gen_glu(g):
    shape = shape_draw(g, [(6,), (2, 4), (4, 2), (3, 2, 4), (2, 0, 2), (5,), (2, 3), (), (1, 2, 1, 2), (2, 66)])
    dt = g.pick(*FLOAT_DRAW) if g.chance(0.9) else g.pick("int64", "bool", "complex64")
    wrt = []
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "edge", "large"))]
    rank = max(len(shape), 1)
    dim = g.pick(None, str(g.rng.randint(-rank, rank - 1)), str(g.rng.randint(-rank, rank - 1)), str(rank))
    if g.chance(0.35):
        lines.append(f"m = nn.GLU({'' if dim is None else dim})")
        return program(lines, wrt, "out = m(a)")
    return program(lines, wrt, f"out = F.glu(a{'' if dim is None else g.pick(f', {dim}', f', dim={dim}')})")


def activation(g, name, kwargs, module, inplace_ok=True, fn_inplace=True, odd=0.1):
    """One activation call: F.name, F.name_ / inplace=True on the leaf or
    on an intermediate of it, or its nn.Module form; an integer, bool or
    complex input with chance `odd`."""
    shape = shape_draw(g)
    dt = g.pick(*INTS, "bool", "complex64") if g.chance(odd) else g.pick(*FLOAT_DRAW)
    wrt = []
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "edge", "tiny", "large", "nan"))]
    args = kw_text(kwargs)
    form = g.pick("F", "F", "module", "inplace", "inplace") if inplace_ok else g.pick("F", "F", "module")
    if form == "module":
        inplace = ", inplace=True" if inplace_ok and g.chance(0.3) else ""
        if inplace:
            through(g, lines, wrt)
        lines.append(f"m = nn.{module}({args[2:]}{inplace})".replace("(, ", "("))
        call = "out = m(x)" if inplace else "out = m(a)"
        return program(lines, wrt, ("a0 = x; " if inplace else "") + call)
    if form == "inplace":
        through(g, lines, wrt)
        if fn_inplace and g.chance(0.5):
            return program(lines, wrt, f"a0 = x; out = F.{name}_(x{args})")
        return program(lines, wrt, f"a0 = x; out = F.{name}(x{args}, inplace=True)")
    return program(lines, wrt, f"out = F.{name}(a{args})")


def gen_hardtanh(g):
    # Integer inputs clamp too: their bounds are read as integers.
    lo = g.pick(None, "-1.0", "0.0", "0.5", "-2", "1.0", NAN, f"-{INF}", "-2.5", "-300", "-2**40")
    hi = g.pick(None, "1.0", "0.0", "0.5", "2", "-1.0", INF, "2.5", "300", "2**40")
    return activation(g, "hardtanh", {"min_val": lo, "max_val": hi}, "Hardtanh", odd=0.35)


def gen_softplus(g):
    kwargs = {"beta": g.pick(None, "1", "2.0", "0.5", "-1.0", "0.0", "100.0", "1e-8", "1e5", "1e39", "0.1"),
              "threshold": g.pick(None, "20", "1.0", "0.0", "-2.0", INF, "1e6", "0.1", "-1e39")}
    return activation(g, "softplus", kwargs, "Softplus", inplace_ok=False)


def gen_elu(g):
    return activation(g, "elu", {"alpha": g.pick(None, "1.0", "0.5", "2", "0.0", "-1.0", "1e30", "1e39", "1e-8")}, "ELU")


def gen_leaky_relu(g):
    return activation(g, "leaky_relu", {"negative_slope": g.pick(None, "0.01", "0.0", "1.0", "-0.5", "3.0", "1e-8", "-1e39")},
                      "LeakyReLU")


def gen_softmin(g):
    shape = shape_draw(g)
    dt = g.pick(*FLOAT_DRAW) if g.chance(0.9) else g.pick("int64", "bool")
    wrt = []
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "edge", "large", "tiny", "nan"))]
    rank = max(len(shape), 1)
    dim = g.pick(None, str(g.rng.randint(-rank, rank - 1)), str(g.rng.randint(-rank, rank - 1)), str(rank))
    dtype = g.pick(None, None, "torch.float64", "torch.float32", "torch.float16", "torch.bfloat16")
    if g.chance(0.3):
        lines.append(f"m = nn.Softmin({'' if dim is None else f'dim={dim}'})")
        return program(lines, wrt, "out = m(a)")
    return program(lines, wrt, f"out = F.softmin(a{kw_text({'dim': dim, 'dtype': dtype})})")


# Calls our tables refuse by name; valid on upstream's side (some invalid
# calls to these end upstream's process: an index beyond the weight in
# embedding_bag, a target longer than the input in ctc_loss).
REFUSED = [
    "F.embedding_bag(torch.tensor([0, 2, 1, 3]), torch.ones(4, 3), torch.tensor([0, 1]), mode={mode})",
    "nn.EmbeddingBag.from_pretrained(torch.arange(12.).reshape(4, 3), mode={mode})(torch.tensor([[0, 1], [2, 3]]))",
    "F.ctc_loss(torch.zeros(5, 2, 4).log_softmax(2), torch.tensor([[1, 2], [3, 3]]), torch.tensor([5, 4]), "
    "torch.tensor([2, 1]), reduction={reduction})",
    "nn.CTCLoss(blank=3, zero_infinity=True)(torch.zeros(3, 1, 4).log_softmax(2), torch.tensor([[1, 1]]), "
    "torch.tensor([3]), torch.tensor([2]))",
    "torch.fake_quantize_per_tensor_affine(torch.tensor([0.5, -1.0, 1e9]), 0.1, 0, -128, 127)",
    "torch.fake_quantize_per_channel_affine(torch.ones(2, 3), torch.tensor([0.1, 0.2]), torch.tensor([0, 1]), 0, 0, 255)",
    "torch.quantize_per_tensor(torch.tensor([0.5, -1.0]), 0.1, 0, torch.qint8)",
    "F.cosine_similarity(torch.ones(2, 3), torch.zeros(2, 3))",
    "F.pairwise_distance(torch.ones(2, 3), torch.zeros(3))",
    "F.pdist(torch.ones(3, 2))",
    "torch.cdist(torch.ones(2, 3), torch.zeros(4, 3), p=0.0)",
    "F.rrelu(torch.tensor([-1.0, 2.0]))",
    "F.threshold(torch.tensor([-1.0, 2.0]), 0.5, 9.0)",
    "F.celu(torch.tensor([-1.0, 2.0]), 2.0)",
    "F.selu(torch.tensor([-1.0, 2.0]))",
    "F.logsigmoid(torch.tensor([-1.0, 2.0]))",
    "F.embedding(torch.tensor([1, 1]), torch.arange(6.).reshape(2, 3), max_norm={mode_norm})",
]


def gen_refused(g):
    text = g.pick(*REFUSED).format(mode=g.pick("'sum'", "'mean'", "'max'"),
                                   reduction=g.pick("'none'", "'mean'", "'sum'"), mode_norm=g.pick("1.0", "0.5"))
    return program([], [], f"out = {text}")


GENERATORS = [
    (gen_embedding, 10), (gen_one_hot, 5), (gen_normalize, 6), (gen_glu, 5), (gen_hardtanh, 6), (gen_softplus, 6),
    (gen_elu, 6), (gen_leaky_relu, 4), (gen_softmin, 5), (gen_refused, 2),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
