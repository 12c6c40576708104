"""A seeded generator of calls to the functions of torch.nn.functional that
neither the spatial, the loss nor the element-wise comparisons draw: one_hot,
normalize with out=, cosine_similarity, pairwise_distance, pdist and cdist,
embedding (padding_idx, max_norm renormalising the weight in place) and
embedding_bag (its modes, offsets, empty bags, per-sample weights), glu,
bilinear, linear (a 1-D weight, no bias, empty sizes), softmax, log_softmax
and softmin (dtype=, the implicit dim, method and torch.* forms),
gumbel_softmax after a seed, local_response_norm, grid_sample and
affine_grid, the channel shuffles, the dropouts in evaluation, rrelu in
evaluation, threshold and hardtanh with their edges and in-place forms,
celu, selu, logsigmoid, softsign, tanhshrink, prelu over weight shapes and
scaled_dot_product_attention (causal, boolean and float masks, scale,
grouped heads, empty sequences). The runner is elementwise_programs.RUNNER.

Operands come in the float dtypes mostly (integer and bool ones now and
then, and as indices), 0-dim, empty and size-1 shapes, transposed, stepped
and expanded layouts, and values at the edges (signed zeros, subnormals,
huge values, infinities, NaN). Floating operands may require gradients:
the program binds `wrt` and the gradients are compared too."""
from elementwise_programs import FLOATS, INTS, RUNNER, Gen as ElementwiseGen, out_tensor
from program_draws import draw_programs

HEAD = "F = torch.nn.functional"
NAN = "float('nan')"
# Float dtypes, the two wide ones drawn more often.
FLOAT_DRAW = ["float32", "float32", "float64", "float64", "float16", "bfloat16"]
ODD_DTYPES = ["bool", *INTS, "complex64"]
SHAPES = [(), (1,), (5,), (0,), (3, 4), (4, 3), (1, 5), (5, 1), (2, 3, 4), (2, 1, 3), (3, 0), (2, 2, 2, 2)]


class Gen(ElementwiseGen):
    """Elementwise_programs' draws, with values for functions of rows."""

    def kind(self, dtype, divisor=False):
        if dtype in FLOATS:
            return self.pick("normal", "normal", "halves", "ties", "edge", "tiny", "large")
        if dtype.startswith("complex"):
            return self.pick("halves", "ties")
        return self.pick("count", "ties", "big")

    def fdtype(self, odd=0.06):
        return self.pick(*ODD_DTYPES) if self.chance(odd) else self.pick(*FLOAT_DRAW)

    def operand(self, name, shape, dtype, wrt, kind=None):
        """A line binding `name`; a floating operand joins `wrt` now and then."""
        grad = dtype in FLOATS and self.chance(0.5)
        if grad:
            wrt.append(name)
        return f"{name} = {self.leaf(shape, dtype, kind, grad)}"

    def indices(self, shape, high, dtype="int64", bad=0.07):
        """Integer indices below `high`, with chance `bad` one out of range or negative."""
        vals = [self.rng.randrange(high) if high and not self.chance(bad) else self.pick(-1, high, -high - 1)
                for _ in range(_numel(shape))]
        return f"ints({vals!r}, {tuple(shape)!r}, {dtype!r})"


def _numel(shape):
    n = 1
    for s in shape:
        n *= s
    return n


def program(lines, wrt, call):
    return "\n".join([HEAD, *lines] + ([f"wrt = [{', '.join(wrt)}]"] if wrt else []) + [call])


def kw_text(kwargs):
    return "".join(f", {k}={v}" for k, v in kwargs.items() if v is not None)


def gen_one_hot(g):
    shape = g.pick(*SHAPES[:11])
    dt = "int64" if g.chance(0.85) else g.pick("int32", "uint8", "float32", "bool")
    n = g.pick(None, -1, -1, 7, 3, 1, 0, 10)
    vals = [g.rng.randrange(6) if g.chance(0.95) else -1 for _ in range(_numel(shape))]
    lines = [f"a = ints({vals!r}, {shape!r}, {dt!r})"]
    return program(lines, [], f"out = F.one_hot(a{'' if n is None else f', {n}'})")


def gen_normalize(g):
    shape = g.pick(*SHAPES)
    dt, wrt = g.fdtype(), []
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "ties", "tiny"))]
    kwargs = {"p": g.pick("2", "1", "float('inf')", "0.5", "0", "3", None),
              "dim": g.pick(None, "-1", "0", "1") if shape else g.pick(None, "0", "-1"),
              "eps": g.pick(None, "0.0", "1e-3")}
    if g.chance(0.3):
        lines.append(out_tensor(g, shape, dt))
        return program(lines, [], f"out = F.normalize(a{kw_text(kwargs)}, out=o)")
    return program(lines, wrt, f"out = F.normalize(a{kw_text(kwargs)})")


def gen_cosine_similarity(g):
    shape = g.pick(*SHAPES[1:])
    dt, wrt = g.fdtype(0.03), []
    kind = g.pick(None, "ties", "tiny", "large")
    lines = [g.operand("a", shape, dt, wrt, kind),
             g.operand("b", g.other_shape(shape), dt if g.chance(0.9) else g.fdtype(), wrt, kind)]
    kwargs = {"dim": g.pick(None, "0", "-1", "1") if len(shape) > 1 else g.pick(None, "0", "-1"),
              "eps": g.pick(None, "0.0", "1e-3", "1.0")}
    return program(lines, wrt, f"out = F.cosine_similarity(a, b{kw_text(kwargs)})")


def gen_pairwise_distance(g):
    d = g.pick(0, 1, 3, 4)
    shape = g.pick((g.pick(0, 1, 3), d), (d,), (2, 1, d))
    other = g.pick(shape, shape, (d,), (1, d), ()) if g.chance(0.95) else (d + 1,)
    dt, wrt = g.fdtype(0.03), []
    kind = g.pick(None, "ties", "tiny", "large")
    lines = [g.operand("a", shape, dt, wrt, kind), g.operand("b", other, dt, wrt, kind)]
    kwargs = {"p": g.pick(None, "1.0", "0", "float('inf')", "3", "0.5", "-1.0"),
              "eps": g.pick(None, "0.0", "1e-3"), "keepdim": g.pick(None, "True", "False")}
    return program(lines, wrt, f"out = F.pairwise_distance(a, b{kw_text(kwargs)})")


def gen_pdist(g):
    # No rows at all ends upstream's process: one row at least.
    shape = (g.pick(1, 2, 3, 5), g.pick(0, 1, 2, 4)) if g.chance(0.95) else g.pick((3,), (2, 2, 2))
    dt, wrt = g.fdtype(0.03), []
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "ties", "tiny"))]
    p = g.pick(None, "1.0", "0", "float('inf')", "3", "0.5", "-1.0")
    return program(lines, wrt, f"out = F.pdist(a{'' if p is None else f', p={p}'})")


def gen_cdist(g):
    batch = g.pick((), (2,), (1,), (2, 1))
    m = g.pick(0, 1, 3)
    a_shape = batch + (g.pick(0, 1, 3), m)
    b_shape = g.pick(batch, batch[-1:] and (1,), ()) + (g.pick(1, 2, 4), m if g.chance(0.95) else m + 1)
    dt, wrt = g.fdtype(0.03), []
    kind = g.pick(None, "ties", "tiny")
    lines = [g.operand("a", a_shape, dt, wrt, kind), g.operand("b", b_shape, dt, wrt, kind)]
    kwargs = {"p": g.pick(None, "1.0", "0.0", "float('inf')", "3.0", "0.5", "-1.0"),
              "compute_mode": g.pick(None, "'use_mm_for_euclid_dist'", "'donot_use_mm_for_euclid_dist'")}
    return program(lines, wrt, f"out = torch.cdist(a, b{kw_text(kwargs)})")


def gen_embedding(g):
    num, dim = g.pick(1, 4, 6), g.pick(0, 1, 3)
    dt, wrt = g.fdtype(0.03), []
    idx_shape = g.pick((), (3,), (0,), (2, 3), (4, 1))
    lines = [g.operand("w", (num, dim), dt, wrt), f"i = {g.indices(idx_shape, num, g.pick('int64', 'int64', 'int32'))}"]
    max_norm = g.pick(None, None, None, None, "1.0", "0.5", "0.0")
    kwargs = {"padding_idx": g.pick(None, "0", "-1", "2", str(num)),
              "max_norm": max_norm, "norm_type": g.pick(None, "1.0", "float('inf')", "3.0") if max_norm else None,
              "scale_grad_by_freq": g.pick(None, "True")}
    call = f"F.embedding(i, w{kw_text(kwargs)})"
    if max_norm and g.chance(0.6):
        # The renormalised weight, in place.
        return program(lines, [], f"out = ({call}, w)")
    return program(lines, wrt, f"out = {call}")


def gen_embedding_bag(g):
    num, dim = g.pick(1, 4, 6), g.pick(1, 3)
    dt, wrt = g.fdtype(0.03), []
    mode = g.pick("'sum'", "'mean'", "'max'", None)
    # Upstream reads beyond the weight for an index out of its range (the
    # process ends): indices stay in range.
    lines = [g.operand("w", (num, dim), dt, wrt)]
    kwargs = {"mode": mode, "padding_idx": g.pick(None, None, "0", "-1"),
              "max_norm": g.pick(None, None, None, "1.0")}
    if g.chance(0.4):
        shape = (g.pick(0, 1, 3), g.pick(0, 1, 3))
        lines.append(f"i = {g.indices(shape, num, bad=0)}")
        count = shape
    else:
        n = g.pick(0, 1, 4, 6)
        lines.append(f"i = {g.indices((n,), num, bad=0)}")
        cuts = sorted(g.rng.randrange(n + 1) for _ in range(g.pick(0, 1, 2, 3)))
        if g.chance(0.9):
            cuts = [0] + cuts
        if g.chance(0.5):
            kwargs["include_last_offset"] = "True"
            cuts = cuts + [n] if g.chance(0.8) else cuts
            # A single offset with include_last_offset (no bag) ends upstream's process.
            cuts = cuts if len(cuts) > 1 else [0, n]
        lines.append(f"offsets = torch.tensor({cuts!r}, dtype=torch.{g.pick('int64', 'int64', 'int32')})")
        kwargs["offsets"] = "offsets"
        count = (n,)
    if g.chance(0.3):
        lines.append(g.operand("psw", count, dt, wrt, "normal"))
        kwargs["per_sample_weights"] = "psw"
    if kwargs["max_norm"]:
        wrt.clear()
    return program(lines, wrt, f"out = F.embedding_bag(i, w{kw_text(kwargs)})")


def gen_glu(g):
    shape = g.pick((4,), (2, 6), (3, 2, 4), (0, 2), (3,), (1, 2), ())
    dt, wrt = g.fdtype(), []
    lines = [g.operand("a", shape, dt, wrt)]
    dim = g.pick(None, "-1", "0", "1")
    return program(lines, wrt, f"out = F.glu(a{'' if dim is None else f', dim={dim}'})")


def gen_bilinear(g):
    n, i1, i2, o = g.pick(0, 1, 3), g.pick(1, 2, 3), g.pick(1, 2, 4), g.pick(0, 1, 2)
    batch = g.pick((n,), (n,), (2, n), ())
    dt, wrt = g.fdtype(0.03), []
    lines = [g.operand("a", batch + (i1,), dt, wrt), g.operand("b", batch + (i2,), dt, wrt),
             g.operand("w", (o, i1, i2 if g.chance(0.95) else i2 + 1), dt, wrt)]
    bias = ""
    if g.chance(0.6):
        lines.append(g.operand("c", (o,), dt, wrt))
        bias = ", c"
    return program(lines, wrt, f"out = F.bilinear(a, b, w{bias})")


def gen_linear(g):
    i, o = g.pick(0, 1, 3, 4), g.pick(0, 1, 2)
    batch = g.pick((), (2,), (3,), (0,), (2, 3))
    dt = g.fdtype(0.08) if g.chance(0.95) else g.pick("int64", "int32")
    wrt = []
    lines = [g.operand("a", batch + (i,), dt, wrt)]
    one_dim = g.chance(0.3)
    lines.append(g.operand("w", (i,) if one_dim else (o, i if g.chance(0.95) else i + 1), dt, wrt))
    bias = ""
    if g.chance(0.6):
        lines.append(g.operand("c", g.pick((), (1,)) if one_dim else g.pick((o,), (o,), (), (1,)), dt, wrt))
        bias = g.pick(", c", ", bias=c")
    return program(lines, wrt, f"out = F.linear(a, w{bias})")


def gen_softmax(g):
    name = g.pick("softmax", "log_softmax", "softmin")
    shape = g.pick(*SHAPES)
    dt = g.fdtype(0.1)
    wrt = []
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "edge", "large", "tiny"))]
    rank = max(len(shape), 1)
    dim = g.pick(str(g.rng.randint(-rank, rank - 1)), str(g.rng.randint(-rank, rank - 1)), None, str(rank))
    dtype = g.pick(None, None, "torch.float64", "torch.float32", "torch.float16", "torch.int64")
    form = g.pick("F", "F", "F", "method", "torch") if name != "softmin" else "F"
    if form == "F":
        kwargs = {"dim": dim, "dtype": dtype, "_stacklevel": g.pick(None, None, "5")}
        call = f"out = F.{name}(a{kw_text(kwargs)})"
    else:
        dim = dim or "-1"
        call = f"out = {'a.' if form == 'method' else 'torch.'}{name}({'' if form == 'method' else 'a, '}{dim}" \
               f"{kw_text({'dtype': dtype})})"
    return program(lines, wrt, call)


def gen_gumbel_softmax(g):
    shape = g.pick((5,), (3, 4), (2, 3, 2), (1, 1), (0, 3), ())
    dt, wrt = g.pick(*FLOAT_DRAW), []
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "ties")), f"torch.manual_seed({g.rng.randrange(1000)})"]
    kwargs = {"tau": g.pick(None, "0.5", "2.0"), "hard": g.pick(None, "True", "False"),
              "dim": g.pick(None, "0", "-1") if shape else None}
    return program(lines, wrt, f"out = F.gumbel_softmax(a{kw_text(kwargs)})")


def gen_local_response_norm(g):
    shape = g.pick((2, 5, 3), (1, 3, 2, 2), (1, 4, 2, 1, 2), (2, 0, 3), (1, 1, 4), (3, 2))
    dt, wrt = g.fdtype(0.03), []
    lines = [g.operand("a", shape, dt, wrt)]
    kwargs = {"alpha": g.pick(None, "0.5", "1.0"), "beta": g.pick(None, "1.0", "0.5"), "k": g.pick(None, "2.0", "0.0")}
    return program(lines, wrt, f"out = F.local_response_norm(a, {g.pick(1, 2, 3, 6)}{kw_text(kwargs)})")


def gen_grid_sample(g):
    volume = g.chance(0.2)
    n, c = g.pick(1, 2), g.pick(1, 2)
    spatial = tuple(g.pick(1, 2, 3, 4) for _ in range(3 if volume else 2))
    out_sp = tuple(g.pick(1, 2, 3) for _ in range(3 if volume else 2))
    dt, wrt = g.pick(*FLOAT_DRAW[:4]) if g.chance(0.9) else g.pick("float16", "bfloat16"), []
    kwargs = {"mode": g.pick(None, "'bilinear'", "'nearest'", "'bicubic'"),
              "padding_mode": g.pick(None, "'zeros'", "'border'", "'reflection'"),
              "align_corners": g.pick(None, "True", "False")}
    # Upstream reflects an infinite coordinate into a read beyond the input
    # (the process ends): non-finite grids only with the other paddings.
    kinds = ("normal", "halves", "tiny") + (("edge",) if kwargs["padding_mode"] != "'reflection'" else ())
    lines = [g.operand("a", (n, c) + spatial, dt, wrt),
             g.operand("grid", (n if g.chance(0.95) else n + 1,) + out_sp + (len(spatial),), dt, wrt,
                       g.pick(*kinds))]
    return program(lines, wrt, f"out = F.grid_sample(a, grid{kw_text(kwargs)})")


def gen_affine_grid(g):
    volume = g.chance(0.3)
    n = g.pick(1, 2)
    size = [n if g.chance(0.95) else n + 1, g.pick(1, 3)] + [g.pick(1, 2, 3, 0) for _ in range(3 if volume else 2)]
    dt, wrt = g.pick(*FLOAT_DRAW), []
    lines = [g.operand("theta", (n, 3, 4) if volume else (n, 2, 3), dt, wrt)]
    kwargs = {"align_corners": g.pick(None, "True", "False")}
    return program(lines, wrt, f"out = F.affine_grid(theta, {size!r}{kw_text(kwargs)})")


def gen_channel_shuffle(g):
    c = g.pick(1, 4, 6, 0)
    shape = (g.pick(1, 2), c) + tuple(g.pick(1, 2, 3) for _ in range(g.pick(0, 1, 2)))
    dt = g.fdtype(0.3)
    wrt = []
    lines = [g.operand("a", shape, dt, wrt)]
    groups = g.pick(1, 2, 3, 0)
    name = g.pick("F.channel_shuffle", "F.native_channel_shuffle", "torch.channel_shuffle")
    return program(lines, wrt, f"out = {name}(a, {groups})")


def gen_eval_dropout(g):
    name = g.pick("alpha_dropout", "feature_alpha_dropout", "dropout", "dropout1d", "dropout2d", "dropout3d")
    shape = g.pick((3, 4), (2, 3, 4), (1, 2, 2, 3), (2, 1, 2, 2, 2), (0, 3), (5,))
    dt, wrt = g.fdtype(0.1), []
    lines = [g.operand("a", shape, dt, wrt)]
    p = g.pick("0.5", "0.0", "1.0", "0.2", "1.5")
    training = g.pick("training=False", "training=False", "False")
    if p == "0.0" and g.chance(0.3):
        training = "training=True"
    if g.chance(0.25):
        return program(lines, [], f"a0 = a; out = F.{name}(a, {p}, {training}, inplace=True)")
    return program(lines, wrt, f"out = F.{name}(a, {p}, {training})")


def gen_pointwise(g):
    """The activations with parameters at their edges, and their in-place forms."""
    name = g.pick("threshold", "hardtanh", "rrelu", "celu", "selu", "logsigmoid", "softsign", "tanhshrink")
    shape = g.pick(*SHAPES)
    dt = g.fdtype(0.15)
    wrt = []
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "edge", "tiny", "large"))]
    args = {
        "threshold": lambda: f", {g.pick('0.5', '0', '-1.0', NAN)}, {g.pick('0.5', '0', '-1.0', '20')}",
        "hardtanh": lambda: f", {g.pick('-1.0', '0.0', '1.0', '2.0')}, {g.pick('1.0', '0.0', '-1.0', '0.5')}",
        "rrelu": lambda: f", {g.pick('0.125', '0.0', '1.0', '0.5')}, {g.pick('0.3333', '0.5', '0.1')}, training=False",
        "celu": lambda: g.pick("", ", 0.5", ", 2.0", ", 0.0", ", -1.0"),
    }.get(name, lambda: "")()
    inplace = name in ("threshold", "hardtanh", "rrelu", "celu", "selu") and g.chance(0.35)
    if inplace:
        if g.chance(0.5) and name != "selu":
            return program(lines, [], f"a0 = a; out = F.{name}_(a{args})")
        return program(lines, [], f"a0 = a; out = F.{name}(a{args}, inplace=True)")
    return program(lines, wrt, f"out = F.{name}(a{args})")


def gen_prelu(g):
    c = g.pick(1, 3, 4)
    shape = g.pick((2, c), (2, c, 3), (1, c, 2, 2), (c,), (), (0, c), (2, c, 1, 1, 2))
    dt, wrt = g.fdtype(0.05), []
    weight = g.pick((1,), (c,), (c,), (), (c + 1,), (1, c))
    lines = [g.operand("a", shape, dt, wrt, g.pick(None, "edge")), g.operand("w", weight, dt, wrt, "normal")]
    return program(lines, wrt, "out = F.prelu(a, w)")


def gen_attention(g):
    # A query of three or five dimensions is refused by name: mostly four.
    b = g.pick((1,), (2,), (1,), (2,), (1,), (2,), (), (2, 1))
    hq = g.pick(1, 2, 4)
    hkv = hq if g.chance(0.7) else g.pick(1, 2)
    l, s, e, ev = g.pick(0, 1, 3, 4), g.pick(0, 1, 2, 5), g.pick(1, 2, 4), g.pick(1, 3)
    dt, wrt = g.pick(*FLOAT_DRAW), []
    kind = g.pick("normal", "normal", "halves", "large")
    lines = [g.operand("q", b + (hq, l, e), dt, wrt, kind), g.operand("k", b + (hkv, s, e), dt, wrt, kind),
             g.operand("v", b + (hkv, s, ev), dt, wrt, kind)]
    kwargs = {"dropout_p": g.pick(None, "0.0"), "is_causal": g.pick(None, "True", "False"),
              "scale": g.pick(None, None, "0.5", "0.0", "2.0"),
              "enable_gqa": "True" if hq != hkv and g.chance(0.8) else g.pick(None, "False")}
    if g.chance(0.4):
        mask_shape = g.pick((l, s), (l, s), (1, s), b + (1, l, s), (s,))
        if g.chance(0.5):
            vals = [g.chance(0.7) for _ in range(_numel(mask_shape))]
            lines.append(f"m = torch.tensor({vals!r}, dtype=torch.bool).reshape({mask_shape!r})")
        else:
            lines.append(f"m = {g.leaf(mask_shape, dt, g.pick('halves', 'edge'))}")
        kwargs["attn_mask"] = "m"
    return program(lines, wrt, f"out = F.scaled_dot_product_attention(q, k, v{kw_text(kwargs)})")


# The functions our tables serve are drawn more often; the others (cosine
# similarity, the distances, embedding_bag, bilinear, grid_sample,
# affine_grid, the channel shuffles, prelu) refuse by name, and are drawn
# enough to keep them doing so.
GENERATORS = [
    (gen_one_hot, 5), (gen_normalize, 4), (gen_cosine_similarity, 1), (gen_pairwise_distance, 1), (gen_pdist, 1),
    (gen_cdist, 1), (gen_embedding, 6), (gen_embedding_bag, 1), (gen_glu, 4), (gen_bilinear, 1), (gen_linear, 7),
    (gen_softmax, 8), (gen_gumbel_softmax, 2), (gen_local_response_norm, 3), (gen_grid_sample, 1),
    (gen_affine_grid, 1), (gen_channel_shuffle, 1), (gen_eval_dropout, 4), (gen_pointwise, 5), (gen_prelu, 1),
    (gen_attention, 10),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
