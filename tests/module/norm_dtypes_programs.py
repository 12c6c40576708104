"""A seeded generator of calls of layer and group normalisation whose input,
weight and bias dtypes are drawn apart: each call is one expression.

The input is float32, float64, bfloat16, float16, or an integer or bool
tensor; the weight and the bias are left out, of the input's dtype, or of
another (float32 beside a half input most often, the one mix that
computes); a weight or bias of the wrong shape, a normalized shape or group
count that does not fit, and an input with no rows now and then, so that the
order of the checks shows. Layer normalisation runs on the CPU and on the
meta device (whose kernel reads no dtype of the weight and bias), group
normalisation on the CPU; the functional and the native forms, the latter's
output, mean or rstd."""
import random

DTYPES = ("float32", "float32", "float64", "bfloat16", "bfloat16", "float16", "float16", "int64", "int32", "uint8",
          "bool")


def tensor(shape, dtype, device, rng):
    """Small exact values (quarters) of `shape` in `dtype` on `device`."""
    n = 1
    for s in shape:
        n *= s
    where = ", device='meta'" if device == "meta" else ""
    start = rng.choice((0, 1, 3))
    return f"(torch.arange({n}.{where}).reshape({tuple(shape)!r}) * 0.25 - {start}).to(torch.{dtype})"


def parameter(rng, dtype, shape, wrong_shape, device):
    """A weight or bias: None, of the input's dtype, float32, or any dtype;
    of `wrong_shape` now and then."""
    kind = rng.random()
    if kind < 0.2:
        return "None"
    if kind < 0.55:
        d = dtype
    elif kind < 0.75:
        d = "float32"
    else:
        d = rng.choice(DTYPES)
    return tensor(wrong_shape if rng.random() < 0.08 else shape, d, device, rng)


def program(rng):
    """A call's label (operator, device, the three dtypes) and text."""
    device = "meta" if rng.random() < 0.25 else "cpu"
    dtype = rng.choice(DTYPES)
    rows = 0 if rng.random() < 0.06 else 2
    if device == "meta" or rng.random() < 0.55:
        shape = (rows, 4, 3)
        ns = rng.choice(((3,), (3,), (4, 3), (5,)))
        w = parameter(rng, dtype, ns, (ns[-1] + 1,), device)
        b = parameter(rng, dtype, ns, (2,), device)
        x = tensor(shape, dtype, device, rng)
        form = rng.choice(("F.layer_norm(X, NS, W, B)", "torch.layer_norm(X, NS, W, B)",
                           "torch.native_layer_norm(X, NS, W, B, 1e-5)[K]"))
        text = form.replace("NS", repr(ns)).replace("K", str(rng.randrange(3)))
        name = "layer_norm"
    else:
        shape = (rows, 4, 3)
        groups = rng.choice((1, 2, 2, 4, 3))
        w = parameter(rng, dtype, (4,), (3,), device)
        b = parameter(rng, dtype, (4,), (5,), device)
        x = tensor(shape, dtype, device, rng)
        form = rng.choice(("F.group_norm(X, G, W, B)", "torch.group_norm(X, G, W, B)",
                           "torch.native_group_norm(X, W, B, N, 4, 3, G, 1e-5)[K]"))
        text = form.replace("G", str(groups)).replace("N", str(rows)).replace("K", str(rng.randrange(3)))
        name = "group_norm"
    dts = [dtype] + [a.rsplit("torch.", 1)[1].rstrip(")") if a != "None" else "none" for a in (w, b)]
    text = text.replace("X", x, 1).replace("W", w, 1).replace("B", b, 1)
    return f"{name}-{device}-{'-'.join(dts)}", text


def programs(seed, count):
    rng = random.Random(seed)
    return [program(random.Random(rng.randrange(1 << 30))) for _ in range(count)]
