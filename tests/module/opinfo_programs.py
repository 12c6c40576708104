"""Upstream's operator sample inputs, replayed on both sides.

Run under upstream (build/oracle/bin/python opinfo_programs.py) this file
draws, with a fixed seed, sample inputs of the operators in upstream's test
operator table for float32, float64, int64, bool and complex64 on the CPU,
and writes them to fixtures/opinfo_samples.json: one call per entry, the
function (or Tensor method) by its dotted name and its arguments as JSON
(tensors as dtype, shape, strides and values; floats as Python's json
writes them, exact, NaN and the infinities as NaN and Infinity, -0.0 with
its sign). A few of upstream's error inputs (calls it refuses with a given
exception type) are drawn too.

script(calls) is the text of the runner both sides execute: it rebuilds
each call's arguments, calls the function and prints, per call, its result
described (tensors as [dtype, shape, strides, values]) or its exception as
["exc", type name, first line]; and for a float64 call, the gradients of its
(first) result with respect to its float64 tensor arguments, described
likewise (None where the result needs none)."""
import json
import os
import random
import sys
import zlib

SEED = 20261217
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "opinfo_samples.json")
DTYPES = ("float32", "float64", "int64", "bool", "complex64")
# Samples drawn per operator and dtype, error inputs per operator, and the
# largest tensor a sample may hold (the fixture stays small, the run short).
# A sample is drawn over strided copies of its tensors with chance STRIDED,
# and a function that is also a Tensor method called as one with chance METHOD.
# A longer sweep by hand: ONDREL_OPINFO_SWEEP="samples,errors,elements,strided,path"
# writes a larger draw to `path` instead of the fixture.
PER_DTYPE, ERRORS, MOST_ELEMENTS, STRIDED, METHOD = 1, 1, 32, 0.5, 0.3
if os.environ.get("ONDREL_OPINFO_SWEEP"):
    _sweep = os.environ["ONDREL_OPINFO_SWEEP"].split(",")
    PER_DTYPE, ERRORS, MOST_ELEMENTS, STRIDED = int(_sweep[0]), int(_sweep[1]), int(_sweep[2]), float(_sweep[3])
    FIXTURE = _sweep[4]
# Where a function is looked for by the object upstream's table holds.
NAMESPACES = ("torch", "torch.nn.functional", "torch.linalg", "torch.special", "torch.fft", "torch.Tensor")

# Operators left out, by the reason they cannot be compared value for value.
SKIPPED = {
    # Results drawn from the random stream (each side has its own generator)
    # or storage left uninitialised.
    "random or uninitialised": (
        "bernoulli", "cauchy", "exponential", "geometric", "log_normal", "multinomial", "normal", "uniform",
        "rand_like", "randint_like", "randn_like", "randint", "nn.functional.dropout", "nn.functional.dropout2d",
        "nn.functional.dropout3d", "nn.functional.alpha_dropout", "nn.functional.feature_alpha_dropout",
        "nn.functional.rrelu", "nn.functional.gumbel_softmax", "empty", "empty_like", "empty_strided",
        "empty_permuted", "new_empty", "new_empty_strided", "torch.empty", "randn", "rand", "randperm",
        "nn.functional.fractional_max_pool2d", "nn.functional.fractional_max_pool3d",
        "nn.functional.multi_head_attention_forward", "resize_", "resize_as_", "bernoulli_", "svd_lowrank",
        "pca_lowrank", "linalg.lobpcg"),
    # Sparse layouts, CUDA-only kernels, and answers that are addresses.
    "not a dense CPU value": (
        "to_sparse", "sparse.sampled_addmm", "sparse.mm", "cuda", "jiterator_unary", "jiterator_binary",
        "jiterator_4inputs_with_extra_args", "jiterator_binary_return_by_ref", "jiterator_2inputs_2outputs",
        "storage", "data_ptr"),
}


# Operators that read the storage beneath their input, not its elements: a
# strided sample's gaps are uninitialised, so they take dense samples only.
READS_STORAGE = ("as_strided", "as_strided_copy", "as_strided_scatter", "new_empty_strided")


def _skip_reason(name):
    return next((reason for reason, names in SKIPPED.items() if name in names), None)


# ---------------------------------------------------------------- drawing

def _dotted(op):
    """The dotted name of the function upstream's table calls for `op`, or
    None (a lambda or a wrapper of the test suite's own)."""
    import torch
    fn = op.op
    for space in NAMESPACES:
        mod = torch
        for part in space.split(".")[1:]:
            mod = getattr(mod, part)
        for name in (op.name.split(".")[-1], getattr(fn, "__name__", "")):
            if name and getattr(mod, name, None) is fn:
                return f"{space}.{name}"
    method = op.method_variant
    name = getattr(method, "__name__", "")
    if method is not None and name and getattr(torch.Tensor, name, None) is method:
        return f"torch.Tensor.{name}"
    return None


class Unserialisable(Exception):
    pass


def _short(x, dtype):
    """A float32 value (of a tensor of `dtype`) by its shortest decimal
    where that, read as a double and rounded to float32, is the value again;
    others as they are."""
    import numpy as np
    if dtype not in ("float32", "complex64") or x != x:
        return x
    short = float(str(np.float32(x)))
    return short if np.float32(short).tobytes() == np.float32(x).tobytes() else x


def encode(v):
    """A sample's value as JSON."""
    import torch
    if isinstance(v, torch.Tensor):
        if v.layout != torch.strided or v.device.type != "cpu" or v.is_quantized:
            raise Unserialisable("layout")
        if v.numel() > MOST_ELEMENTS:
            raise Unserialisable("large")
        dtype = str(v.dtype).split(".")[1]
        if dtype not in DTYPES + ("int32", "uint8", "int8", "int16", "float16", "bfloat16", "complex128"):
            raise Unserialisable("dtype")
        strides = list(v.stride())
        dense = v.detach().contiguous()
        if dtype in ("complex64", "complex128"):
            values = [[_short(z.real, dtype), _short(z.imag, dtype)] for z in dense.flatten().tolist()]
        elif v.dtype.is_floating_point:
            values = [_short(x, dtype) for x in dense.double().flatten().tolist()]
        else:
            values = dense.flatten().tolist()
        return {"T": dtype, "shape": list(v.shape), "strides": strides, "values": values}
    if v is None or isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float):
        return {"f": v}
    if isinstance(v, complex):
        return {"c": [v.real, v.imag]}
    if isinstance(v, torch.dtype):
        return {"dtype": str(v).split(".")[1]}
    if isinstance(v, torch.memory_format):
        return {"memory_format": str(v).split(".")[1]}
    if isinstance(v, torch.device):
        if v.type != "cpu":
            raise Unserialisable("device")
        return {"device": "cpu"}
    if isinstance(v, slice):
        return {"slice": [encode(v.start), encode(v.stop), encode(v.step)]}
    if v is Ellipsis:
        return {"ellipsis": True}
    if isinstance(v, (tuple, list)):  # torch.Size too
        return {"tuple" if isinstance(v, tuple) else "list": [encode(x) for x in v]}
    if isinstance(v, dict):
        return {"dict": [[k, encode(x)] for k, x in v.items()]}
    raise Unserialisable(type(v).__name__)


def _call(name, sample):
    return {"fn": name, "input": encode(sample.input), "args": encode(tuple(sample.args)),
            "kwargs": encode(dict(sample.kwargs))}


def _errors(op, name):
    """The error inputs of one operator that serialise, as calls."""
    import torch
    torch.manual_seed(zlib.crc32(f"{name}/errors".encode()) + SEED)
    try:
        errors = list(op.error_inputs("cpu"))
    except Exception:
        errors = []
    encoded = []
    for e in errors:
        try:
            c = _call(name, e.sample_input)
        except Unserialisable:
            continue
        c["error"] = e.error_type.__name__
        encoded.append(c)
    return encoded


def _draw(op, name, rng):
    """The calls of one operator: up to PER_DTYPE samples per dtype upstream
    lists for it, then up to ERRORS of its error inputs."""
    import torch
    calls = []
    supported = op.supported_dtypes("cpu")
    for dtype in DTYPES:
        dt = getattr(torch, dtype)
        if dt not in supported:
            continue
        torch.manual_seed(zlib.crc32(f"{name}/{dtype}".encode()) + SEED)
        try:
            samples = list(op.sample_inputs("cpu", dt, requires_grad=False))
        except Exception:
            continue
        encoded = []
        for s in samples:
            try:
                encoded.append(_call(name, s))
            except Unserialisable:
                continue
            # Now and then the same sample over strided copies of its
            # tensors (every other element of a larger buffer).
            if rng.random() < STRIDED and op.name not in READS_STORAGE:
                try:
                    encoded[-1] = dict(_call(name, s.noncontiguous()), layout="strided")
                except Exception:
                    pass
        for c in rng.sample(encoded, min(PER_DTYPE, len(encoded))):
            c["dtype"] = dtype
            # Now and then a torch function is called as the Tensor method.
            parts = name.split(".")
            if len(parts) == 2 and hasattr(torch.Tensor, parts[1]) and isinstance(c["input"], dict) and \
                    "T" in c["input"] and rng.random() < METHOD:
                c["fn"] = "torch.Tensor." + parts[1]
            calls.append(c)
    # Drawn twice: an error input built over uninitialised memory (an
    # empty out= tensor) reads otherwise the second time and is left out.
    encoded, again = _errors(op, name), _errors(op, name)
    encoded = [c for c in encoded if c in again]
    calls.extend(rng.sample(encoded, min(ERRORS, len(encoded))))
    return calls


def generate():
    """Every drawn call, and each operator left out with its reason."""
    import types
    sys.modules.setdefault("expecttest", types.SimpleNamespace(TestCase=__import__("unittest").TestCase))
    from torch.testing._internal.common_methods_invocations import op_db
    rng = random.Random(SEED)
    calls, left_out = [], {}
    for op in sorted(op_db, key=lambda o: (o.name, o.variant_test_name)):
        label = op.name + (f".{op.variant_test_name}" if op.variant_test_name else "")
        reason = _skip_reason(op.name)
        name = None if reason else _dotted(op)
        if reason is None and name is None:
            reason = "called through a wrapper of upstream's test suite"
        if reason:
            left_out[label] = reason
            continue
        drawn = _draw(op, name, rng)
        for c in drawn:
            c["op"] = label
        calls.extend(drawn)
        if not drawn:
            left_out[label] = "no sample serialises"
    return {"seed": SEED, "calls": calls, "left_out": left_out}


# ---------------------------------------------------------------- replaying

RUNNER = r'''
import json, math, torch

def decode(v):
    if isinstance(v, list):
        return [decode(x) for x in v]
    if not isinstance(v, dict):
        return v
    if "T" in v:
        return tensor(v)
    if "f" in v:
        return float(v["f"])
    if "c" in v:
        return complex(*v["c"])
    if "dtype" in v:
        return getattr(torch, v["dtype"])
    if "memory_format" in v:
        return getattr(torch, v["memory_format"])
    if "device" in v:
        return torch.device(v["device"])
    if "slice" in v:
        return slice(*map(decode, v["slice"]))
    if "ellipsis" in v:
        return Ellipsis
    if "tuple" in v:
        return tuple(decode(x) for x in v["tuple"])
    if "list" in v:
        return [decode(x) for x in v["list"]]
    return {k: decode(x) for k, x in v["dict"]}

def tensor(v):
    """The tensor of a description: its values in a dense tensor, laid out
    in its strides (a stride of 0 by expanding a dimension of size 1); a
    complex one built over its real and imaginary parts."""
    dtype, shape, strides = getattr(torch, v["T"]), tuple(v["shape"]), v["strides"]
    pair = v["T"].startswith("complex")
    if pair:
        real = torch.float32 if dtype == torch.complex64 else torch.float64
        made = torch.tensor(v["values"], dtype=real).reshape(shape + (2,))
    else:
        made = torch.tensor(v["values"], dtype=dtype).reshape(shape)
    if 0 not in shape and strides:
        expanded = tuple(1 if s == 0 else n for n, s in zip(shape, strides))
        if expanded != shape:
            made = made[tuple(slice(None) if s else slice(0, 1) for s in strides)].contiguous()
        laid = [s or d for s, d in zip(strides, made.stride())]
        if pair:
            laid = [2 * s for s in laid] + [1]
        if laid != list(made.stride()):
            made = torch.empty_strided(made.shape, laid, dtype=made.dtype).copy_(made)
        made = torch.view_as_complex(made) if pair else made
        return made.expand(shape) if expanded != shape else made
    return torch.view_as_complex(made) if pair else made

def function(name):
    obj = torch
    for part in name.split(".")[1:]:
        obj = getattr(obj, part)
    return obj

def doubles(t):
    t = t.detach()
    if getattr(t, "_is_zerotensor", lambda: False)():
        # Upstream hands some gradients on as zeros with no storage.
        t = torch.zeros(t.shape, dtype=t.dtype)
    if t.dtype.is_complex:
        return [[x.real, x.imag] for x in t.flatten().tolist()]
    return t.flatten().tolist()

def describe(r):
    if isinstance(r, torch.Tensor):
        return [str(r.dtype), list(r.shape), list(r.stride()), doubles(r)]
    if isinstance(r, (tuple, list)):
        return ["seq", [describe(x) for x in r]]
    if isinstance(r, (bool, int, float, complex)):
        return ["py", type(r).__name__, repr(r)]
    if r is None:
        return None
    return ["py", type(r).__name__, None]

def clean(x):
    """NaN and the infinities as text, for JSON."""
    if isinstance(x, list):
        return [clean(y) for y in x]
    if isinstance(x, float) and not math.isfinite(x):
        return repr(x)
    return x

def refusal(kind, e):
    return [kind, type(e).__name__, (str(e).splitlines() or [""])[0][:400]]

def leaves(v, into):
    """The float64 tensors among a call's arguments, each made a leaf that
    requires a gradient (in place in the nested arguments)."""
    if isinstance(v, torch.Tensor) and v.dtype == torch.float64:
        leaf = v.detach().requires_grad_()
        into.append(leaf)
        return leaf
    if isinstance(v, (list, tuple)):
        return type(v)(leaves(x, into) for x in v)
    if isinstance(v, dict):
        return {k: leaves(x, into) for k, x in v.items()}
    return v

def gradients(fn, inp, args, kwargs):
    """The gradients of the call's first float64 result, for a cotangent of
    halves, with respect to its float64 tensor arguments."""
    wrt = []
    inp, args, kwargs = leaves(inp, wrt), leaves(args, wrt), leaves(kwargs, wrt)
    try:
        out = fn(inp, *args, **kwargs)
        out = out[0] if isinstance(out, (tuple, list)) and out else out
        if not (wrt and isinstance(out, torch.Tensor) and out.requires_grad):
            return None
        grads = torch.autograd.grad(out, wrt, torch.full_like(out, 0.5), allow_unused=True)
        return ["seq", [None if g is None else describe(g) for g in grads]]
    except Exception as e:
        return refusal("exc", e)

def run(call):
    try:
        inp, args, kwargs = decode(call["input"]), decode(call["args"]), decode(call["kwargs"])
        fn = function(call["fn"])
    except Exception as e:
        return [refusal("harness", e), None]
    try:
        head = describe(fn(inp, *args, **kwargs))
    except Exception as e:
        return [refusal("exc", e), None]
    return [head, gradients(fn, inp, args, kwargs) if call.get("dtype") == "float64" else None]

print(json.dumps([clean(run(c)) for c in CALLS]))
'''


def script(calls):
    """The runner's text for `calls` (entries of the fixture)."""
    return f"import json\nCALLS = json.loads({json.dumps(calls)!r})\n" + RUNNER


def load():
    with open(FIXTURE) as f:
        return json.load(f)


if __name__ == "__main__":
    drawn = generate()
    with open(FIXTURE, "w") as f:
        json.dump(drawn, f, separators=(",", ":"))
        f.write("\n")
    print(len(drawn["calls"]), "calls;", len(drawn["left_out"]), "operators left out")
