"""A seeded generator of small programs calling the convolutions: F.conv1d to
conv3d and F.conv_transpose1d to 3d, the nn.Conv* and nn.ConvTranspose*
modules (built under torch.manual_seed, so both sides draw the same
parameters; every padding mode, ConvTranspose's output_size),
torch.convolution and torch.conv_tbc; and the runner both sides execute them
with.

A program makes its operands with spatial_programs' `leaf` and binds the
result to `out` (a module in `m`). The runner then takes the gradient of the
result for a drawn cotangent, for the input leaves and the module's
parameters, and where the program sets `double` the gradient of the sum of
those gradients again (through create_graph); it reports the result and each
gradient as [dtype, shape, strides, values] or the exception's type and first
message line."""

from program_draws import Draws, draw_programs
from layers_programs import MODULE_HELPERS

RUNNER = MODULE_HELPERS + r'''
def run(program):
    ns, out, head = execute(program)
    if ns is None:
        return [head, [], []]
    m = ns.get("m")
    wrt = LEAVES + ([p for p in m.parameters() if p.requires_grad] if m is not None else [])
    if not (wrt and isinstance(out, torch.Tensor) and out.requires_grad):
        return [head, [], []]
    double = ns.get("double", False)
    try:
        ct = leaf(out.shape, dtype_name(out), "normal", 99)
        gs = torch.autograd.grad(out, wrt, ct, allow_unused=True, create_graph=double)
        grads = [describe(g) for g in gs]
    except Exception as e:
        return [head, [refusal(e)], []]
    second = []
    if double:
        try:
            root = sum(g.sum() for g in gs if g is not None and g.requires_grad)
            if isinstance(root, torch.Tensor):
                second = [describe(g) for g in torch.autograd.grad(root, wrt, allow_unused=True)]
        except Exception as e:
            second = [refusal(e)]
    return [head, grads, second]

print(json.dumps([run(p) for p in PROGRAMS]))
'''

FLOATS = ("float32", "float32", "float32", "float64", "float64", "float64")


class Gen(Draws):
    """Draws the pieces of one program."""

    def dtype(self):
        r = self.rng.random()
        if r < 0.04:
            return self.pick("float16", "bfloat16")
        if r < 0.06:
            return self.pick("int64", "int32")
        return self.pick(*FLOATS)

    def layout(self, shape):
        if 0 in shape:
            return "c"
        r = self.rng.random()
        if len(shape) in (4, 5) and r < 0.2:
            return "cl"
        if len(shape) >= 2 and r < 0.32:
            return "t"
        if r < 0.42:
            return self.pick("s", "e")
        return "c"

    def leaf(self, shape, dtype, grad=True, kind=None):
        kind = kind or ("int" if dtype.startswith("int") else self.pick("normal", "normal", "normal", "ties"))
        grad = grad and not dtype.startswith("int")
        return f"leaf({tuple(shape)!r}, {dtype!r}, {kind!r}, {self.next_seed()}, {self.layout(shape)!r}, {grad})"

    def ints(self, n, lo, hi, scalar=0.5):
        """One int for every dim, or a tuple of `n`."""
        if self.chance(scalar):
            v = self.rng.randint(lo, hi)
            return v, (v,) * n
        t = tuple(self.rng.randint(lo, hi) for _ in range(n))
        return t, t


def spatial_for(g, n, kernel, dilation, padding, stride, transposed):
    """Input sizes that fit the kernel (rarely one too small, or empty)."""
    sizes = []
    for k, d, p in zip(kernel, dilation, padding):
        least = 1 if transposed else max(1, d * (k - 1) + 1 - 2 * p)
        s = least + g.rng.randint(0, 3 if n < 3 else 2)
        if not transposed and g.chance(0.03):
            s = max(least - 1, 0)
        sizes.append(s)
    return tuple(sizes)


def conv_setup(g, transposed, n=None):
    """(n, input shape, weight shape, bias shape, keyword texts, groups, dtype)
    for a convolution of `n` spatial dims and its options."""
    n = n or g.pick(1, 1, 2, 2, 2, 3)
    groups = g.pick(1, 1, 1, 1, 2, 3, "dw")
    cpg = g.pick(1, 1, 2, 3)
    if groups == "dw":
        groups, cpg = g.pick(2, 3, 4), 1
    opg = g.pick(1, 2, 3) if g.chance(0.8) else g.pick(1, 2)
    cin, cout = groups * cpg, groups * opg
    kernel_txt, kernel = g.ints(n, 1, 3)
    kw = []
    stride_txt, stride = g.ints(n, 1, 3) if g.chance(0.5) else (1, (1,) * n)
    if stride_txt != 1:
        kw.append(f"stride={stride_txt!r}")
    dil_txt, dilation = g.ints(n, 1, 3) if g.chance(0.35) else (1, (1,) * n)
    if dil_txt != 1:
        kw.append(f"dilation={dil_txt!r}")
    padding = (0,) * n
    if not transposed and g.chance(0.15):
        kw.append(f"padding={g.pick('same', 'same', 'valid')!r}")
        if "same" in kw[-1]:
            padding = tuple((d * (k - 1) + 1) // 2 for k, d in zip(kernel, dilation))
    elif g.chance(0.5):
        pad_txt, padding = g.ints(n, 0, 2)
        kw.append(f"padding={pad_txt!r}")
    if transposed and g.chance(0.35):
        # Each below its stride or dilation, rarely not (upstream's error).
        op = tuple(g.rng.randint(0, max(s, d) - 1) if g.chance(0.9) else max(s, d) for s, d in zip(stride, dilation))
        kw.append(f"output_padding={op[0] if len(set(op)) == 1 and g.chance(0.5) else op!r}")
    if groups > 1:
        kw.append(f"groups={groups}")
    spatial = spatial_for(g, n, kernel, dilation, padding, stride, transposed)
    batch = (g.pick(1, 2, 2, 3, 0 if g.chance(0.1) else 1),) if g.chance(0.85) else ()
    x_shape = batch + (cin,) + spatial
    w_shape = ((cin, opg) if transposed else (cout, cpg)) + kernel
    if g.chance(0.04):
        w_shape = (w_shape[0] + g.pick(1, -1 if w_shape[0] > 1 else 1),) + w_shape[1:]
    elif g.chance(0.04):
        x_shape = x_shape[:-n - 1] + (cin + 1,) + x_shape[-n:]
    dt = g.dtype()
    if n == 3 and transposed and dt in ("float16", "bfloat16"):
        # Upstream's process ends on some reduced-float 3-D transposed convolutions.
        dt = "float32"
    return n, x_shape, w_shape, (cout,), kw, groups, dt


def operands(g, x_shape, w_shape, b_shape, dt, bias_chance=0.6):
    """The input, weight and bias texts (a weight of another dtype rarely)."""
    wdt = dt
    if g.chance(0.03):
        wdt = "float64" if dt == "float32" else "float32"
    x = g.leaf(x_shape, dt)
    w = g.leaf(w_shape, wdt)
    b = g.leaf(b_shape, wdt) if g.chance(bias_chance) else "None"
    if g.chance(0.03) and dt in FLOATS:
        c = {"float32": "complex64", "float64": "complex128"}[dt]
        x, w = f"{x}.to(torch.{c}) * (1 - 0.5j)", f"{w}.to(torch.{c})"
        b = "None" if b == "None" else f"{b}.to(torch.{c})"
    return x, w, b


def with_double(g, lines, dt):
    if dt.startswith("float") and g.chance(0.15):
        lines.insert(0, "double = True")
    return "\n".join(lines)


def gen_functional(g):
    transposed = g.chance(0.4)
    n, xs, ws, bs, kw, groups, dt = conv_setup(g, transposed)
    x, w, b = operands(g, xs, ws, bs, dt)
    lines = []
    if not transposed and len(xs) == n + 2 and g.chance(0.1):
        # Asymmetric padding by a pad first.
        pads = tuple(g.rng.randint(0, 2) for _ in range(2 * n))
        x = f"F.pad({x}, {pads!r})"
    name = f"F.conv_transpose{n}d" if transposed else f"F.conv{n}d"
    args = [x, w] + ([b] if b != "None" or g.chance(0.5) else []) + kw
    lines.append(f"out = {name}({', '.join(args)})")
    return with_double(g, lines, dt)


def gen_module(g):
    transposed = g.chance(0.4)
    n, xs, ws, bs, kw, groups, dt = conv_setup(g, transposed)
    cin, cout = (ws[0], ws[1] * groups) if transposed else (ws[1] * groups, ws[0])
    kernel = ws[2:]
    k_txt = kernel[0] if len(set(kernel)) == 1 and g.chance(0.5) else kernel
    opts = list(kw)
    if g.chance(0.3):
        opts.append("bias=False")
    if not transposed and g.chance(0.4):
        opts.append(f"padding_mode={g.pick('reflect', 'replicate', 'circular', 'zeros')!r}")
    if dt.startswith("int"):
        dt = "float32"
    cls = f"nn.ConvTranspose{n}d" if transposed else f"nn.Conv{n}d"
    lines = [f"torch.manual_seed({g.next_seed() % 1000})",
             f"m = {cls}({cin}, {cout}, {k_txt!r}{''.join(', ' + o for o in opts)}).to(torch.{dt})"]
    x = g.leaf(xs, dt)
    if transposed and g.chance(0.3) and 0 not in xs:
        # An output size within the range output_padding reaches, sometimes past it.
        lines += [f"x = {x}", f"size = [s + {g.pick(0, 0, 0, 1, 2)} for s in m(x.detach()).shape[-{n}:]]",
                  "out = m(x, output_size=size)"]
    else:
        lines.append(f"out = m({x})")
    return with_double(g, lines, dt)


def gen_convolution(g):
    transposed = g.chance(0.4)
    n, xs, ws, bs, kw, groups, dt = conv_setup(g, transposed)
    if len(xs) != n + 2:
        xs = (1,) + xs
    opts = dict(o.split("=", 1) for o in kw)
    as_list = lambda v: repr(list(eval(v) if v.startswith("(") else (eval(v),) * n)) if v else repr([1] * n)
    if "'" in opts.get("padding", ""):
        opts["padding"] = "0"
    stride, padding, dilation = as_list(opts.get("stride")), repr([0] * n), as_list(opts.get("dilation"))
    if "padding" in opts:
        padding = as_list(opts["padding"])
    op = as_list(opts.get("output_padding")) if "output_padding" in opts else repr([0] * n)
    if not transposed and g.chance(0.8):
        op = repr([0] * n)
    x, w, b = operands(g, xs, ws, bs, dt)
    lines = [f"out = torch.convolution({x}, {w}, {b}, {stride}, {padding}, {dilation}, {transposed}, {op}, {groups})"]
    return with_double(g, lines, dt)


def gen_conv_tbc(g):
    t, b, c, o, k = g.pick(1, 3, 5, 6), g.pick(1, 2), g.pick(1, 2, 3), g.pick(1, 2, 3), g.pick(1, 2, 3)
    pad = g.pick(0, 0, 1, 2)
    dt = g.pick(*FLOATS)
    ws = (k, c + (1 if g.chance(0.05) else 0), o)
    lines = [f"out = torch.conv_tbc({g.leaf((t, b, c), dt)}, {g.leaf(ws, dt)}, {g.leaf((o,), dt)}, {pad})"]
    return with_double(g, lines, dt)


def gen_bad(g):
    """Arguments upstream refuses."""
    x = g.leaf((1, 2, 5, 5), "float32", False)
    w = g.leaf((3, 2, 3, 3), "float32", False)
    x1 = g.leaf((1, 2, 5), "float32", False)
    w1 = g.leaf((3, 2, 2), "float32", False)
    return "out = " + g.pick(
        f"F.conv2d({x}, {w}, stride=0)", f"F.conv2d({x}, {w}, padding=-1)", f"F.conv2d({x}, {w}, dilation=0)",
        f"F.conv2d({x}, {w}, groups=0)", f"F.conv2d({x}, {w}, groups=2)", f"F.conv2d({x}, {w}, padding='same', stride=2)",
        f"F.conv2d({x}, {w}, padding='bogus')", f"F.conv2d({x}, {w}, stride=(1, 1, 1))", f"F.conv2d({x1}, {w})",
        f"F.conv1d({x}, {w1})", f"F.conv1d({x1}, {w1}, torch.zeros(2))", f"F.conv2d({x}, {w}, torch.zeros(3, 1))",
        f"F.conv2d({x}, {w}[:, :, :1, :1].squeeze(-1))", f"F.conv2d({x}.to(torch.float64), {w})",
        f"F.conv2d({x}, {w}.to(torch.float64))", f"F.conv2d({x}.to(torch.int64), {w}.to(torch.int64))",
        f"F.conv2d({x}, {w}, torch.zeros(3, dtype=torch.float64))", f"F.conv2d({x}[:, :, :2, :2], {w})",
        f"F.conv_transpose2d({x}, {w}.transpose(0, 1), stride=2, output_padding=2)",
        f"F.conv_transpose2d({x}, {w}.transpose(0, 1), output_padding=1)",
        f"F.conv_transpose1d({x1}, {w1}.transpose(0, 1), stride=2, dilation=2, output_padding=2)",
        f"F.conv_transpose2d({x}, {w}, groups=2)", f"F.conv_transpose2d({x}, {w}.transpose(0, 1), padding=-1)",
        f"F.conv_transpose2d({x}, {w}.transpose(0, 1), padding=3)",
        f"nn.ConvTranspose2d(2, 3, 3)({x}, output_size=(9, 9))", f"nn.ConvTranspose2d(2, 3, 3)({x}, output_size=(7,))",
        f"nn.ConvTranspose2d(2, 3, 3, padding_mode='reflect')",
        f"nn.Conv2d(2, 3, 3, padding_mode='bogus')", f"nn.Conv2d(2, 3, 3, groups=2)",
        f"nn.Conv2d(2, 4, 3, padding=3, padding_mode='reflect')({x})",
        f"nn.Conv2d(2, 4, 3, padding=6, padding_mode='circular')({x})",
        f"nn.Conv2d(2, 4, 3, padding='same', stride=2)",
        f"torch.conv_tbc({x1}, {w1}, torch.zeros(3), 0)",
        f"torch.convolution({x}, {w}, None, [1], [0, 0], [1, 1], False, [0, 0], 1)",
    )


GENERATORS = [(gen_functional, 40), (gen_module, 20), (gen_convolution, 8), (gen_conv_tbc, 4), (gen_bad, 6)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
