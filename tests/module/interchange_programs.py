"""A seeded generator of small programs over the interchange of tensors with
numpy and Python buffers and over storage manipulation, and the runner both
sides execute them with.

Arrays of every numpy dtype (0-dim, empty, transposed, stepped, reversed,
broadcast with zero strides, read-only, in the other byte order, Fortran
order, object arrays) go through torch.from_numpy, torch.as_tensor,
torch.tensor, torch.asarray and Tensor.new_tensor; tensors (transposed,
stepped, expanded, requiring grad, with the conjugate or negative bit)
through Tensor.numpy (force=), np.asarray, __array__ and numpy's ufuncs;
numpy scalars are operands of torch's operators and fill values of its
constructors; torch.frombuffer reads bytearrays, memoryviews and bytes
(offset, count, dtype); storages are read (sizes, their data pointer
beside the tensor's) and rebound (set_, resize_, as_strided,
share_memory_). A program writes through one side where memory may be
shared and reads the other back.

`out` is the result; the runner tells a tensor as [dtype, shape, strides,
storage offset, is_conj, is_neg, values], a numpy array as ["nd", dtype,
shape, strides, writeable, values], a numpy scalar by its type and value,
floats as float.hex, a sequence item by item, a refusal as its exception's
type and first line, and the categories of the warnings the program raised."""

from program_draws import CHILD_SIDE, Draws, draw_programs

RUNNER = r'''
import json, math, warnings
import numpy as np
import torch
''' + CHILD_SIDE + r'''
def flat(x):
    if isinstance(x, float):
        return x.hex()
    if isinstance(x, complex):
        return [x.real.hex(), x.imag.hex()]
    if isinstance(x, (list, tuple)):
        return [flat(y) for y in x]
    return x

def tensor_values(v):
    if v.dtype in (torch.complex32, torch.bfloat16, torch.float16):
        v = v.to(torch.complex64 if v.dtype.is_complex else torch.float32)
    if v.is_conj():
        v = v.resolve_conj()
    if v.is_neg():
        v = v.resolve_neg()
    return flat(v.flatten().tolist())

def array_values(a):
    if a.dtype.kind == "O":
        return [tell(x) for x in a.reshape(-1).tolist()]
    if a.dtype.kind == "f":
        return flat([float(x) for x in a.reshape(-1)])
    if a.dtype.kind == "c":
        return flat([complex(x) for x in a.reshape(-1)])
    if a.dtype.kind == "V":
        return ["void", a.dtype.str]
    return [x.item() if hasattr(x, "item") else x for x in a.reshape(-1)]

def tell(r):
    if isinstance(r, torch.Tensor):
        return with_layout(r, tensor_values)
    if isinstance(r, np.ndarray):
        return ["nd", r.dtype.str, list(r.shape), list(r.strides), bool(r.flags.writeable), array_values(r)]
    if isinstance(r, np.generic):
        return ["npscalar", type(r).__name__, flat(r.item()) if not isinstance(r, np.void) else "void"]
    if isinstance(r, torch.dtype):
        return ["dtype", str(r)]
    if isinstance(r, (torch.Size,)):
        return ["size", list(r)]
    if r is None or isinstance(r, (bool, int, str)):
        return r
    if isinstance(r, (float, complex)):
        return ["float", flat(r)]
    if isinstance(r, (bytes, bytearray)):
        return ["bytes", list(r)]
    if isinstance(r, (tuple, list)):
        return ["seq", [tell(x) for x in r]]
    return ["py", type(r).__name__]

def arr(shape, dtype, layout="c", seed=0):
    """A numpy array of `shape` and `dtype` in `layout`: c (row-major), f
    (column-major), t (transposed), s (stepped), r (reversed), b (broadcast
    from a first dim of one), ro (read-only), sw (the other byte order)."""
    rng = np.random.default_rng(seed)
    dt = np.dtype(dtype)
    dense = {"t": shape[::-1], "s": shape[:-1] + (2 * shape[-1],) if shape else shape,
             "b": (1,) + shape[1:] if shape else shape}.get(layout, shape)
    n = int(np.prod(dense, dtype=np.int64))
    if dt.kind == "b":
        a = rng.integers(0, 2, n).astype(dt)
    elif dt.kind in "iu":
        info = np.iinfo(dt)
        a = rng.integers(max(info.min, -100), min(info.max, 200), n, endpoint=True).astype(dt)
        if n > 2:
            a[0], a[-1] = info.max, info.min
    elif dt.kind == "f":
        a = (rng.standard_normal(n) * 3).astype(dt)
        if n > 3:
            a[1], a[2] = -0.0, np.inf
    elif dt.kind == "c":
        a = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(dt)
    else:
        a = np.array([i % 3 for i in range(n)], dtype=dt)
    a = a.reshape(dense)
    if layout == "t":
        a = a.T
    elif layout == "s" and shape:
        a = a[..., ::2]
    elif layout == "r" and shape:
        a = a[::-1]
    elif layout == "b" and shape:
        a = np.broadcast_to(a, shape)
    elif layout == "f":
        a = np.asfortranarray(a)
    elif layout == "ro":
        a.flags.writeable = False
    elif layout == "sw":
        a = a.astype(dt.newbyteorder())
    return a

def ten(shape, dtype, layout="c", seed=0):
    """A tensor of `shape` and `dtype` made by upstream's rules from Python
    numbers (no numpy), in `layout`: c, t, s, e (expanded), r (flipped copy)."""
    import random
    rng = random.Random(seed)
    dt = getattr(torch, dtype)
    dense = {"t": shape[::-1], "s": shape[:-1] + (2 * shape[-1],) if shape else shape,
             "e": (1,) + shape[1:] if shape else shape}.get(layout, shape)
    n = math.prod(dense)
    if dt == torch.bool:
        base = torch.tensor([rng.random() < 0.5 for _ in range(n)], dtype=dt)
    elif dt.is_complex:
        base = torch.complex(torch.tensor([round(rng.gauss(0, 2), 3) for _ in range(n)]),
                             torch.tensor([round(rng.gauss(0, 2), 3) for _ in range(n)])).to(dt)
    elif dt.is_floating_point:
        base = torch.tensor([round(rng.gauss(0, 2), 3) for _ in range(n)], dtype=torch.float64).to(dt)
    else:
        base = torch.tensor([rng.randint(0, 100) for _ in range(n)], dtype=dt)
    base = base.reshape(dense)
    if layout == "t" and len(shape) >= 2:
        return base.transpose(0, -1) if len(shape) == 2 else base.permute(*range(len(shape) - 1, -1, -1))
    if layout == "s" and shape:
        return base[..., ::2]
    if layout == "e" and shape:
        return base.expand(shape)
    return base

def run(program):
    # Upstream warns once per process that an array is not writable when it
    # first views a read-only one, so whether a program sees it depends on
    # what ran before.
    return warned_answer(program, {"torch": torch, "np": np, "arr": arr, "ten": ten, "warnings": warnings}, tell,
                         ("not writable",))

print(json.dumps([run(p) for p in PROGRAMS]))
'''

NP_DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float16", "float32",
             "float64", "complex64", "complex128", "bool", "int8", "uint8", "int16", "int32", "float16"]
TORCH_DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64",
                "complex64", "complex128", "uint16", "uint32", "uint64"]
NP_SCALARS = ["np.float32(1.5)", "np.float64(-2.25)", "np.float16(0.1)", "np.int64(3)", "np.int32(-7)",
              "np.int8(-128)", "np.uint8(255)", "np.uint64(2**63)", "np.int16(300)", "np.bool_(True)",
              "np.bool_(False)", "np.complex64(1-2j)", "np.complex128(0.5j)", "np.float64('nan')",
              "np.float32('inf')", "np.uint16(7)", "np.uint32(4000000000)", "np.longlong(5)", "np.intc(2)"]


class Gen(Draws):
    def shape(self):
        return self.pick((), (0,), (1,), (3,), (4,), (2, 3), (3, 2), (2, 0), (2, 2, 3), (1, 4))

    def np_dtype(self):
        return self.pick(*NP_DTYPES, "float32", "float64", "int64")

    def array(self, shape=None, dtype=None, layouts=("c", "c", "f", "t", "s", "r", "b", "ro", "sw")):
        shape = self.shape() if shape is None else shape
        dtype = dtype or self.np_dtype()
        layout = self.pick(*layouts) if shape and 0 not in shape else self.pick("c", "c", "ro", "sw")
        return f"arr({shape!r}, {dtype!r}, {layout!r}, {self.next_seed()})"

    def tensor(self, shape=None, dtype=None, layouts=("c", "c", "t", "s", "e")):
        shape = self.shape() if shape is None else shape
        dtype = dtype or self.pick(*TORCH_DTYPES, "float32", "int64")
        layout = self.pick(*layouts) if shape and 0 not in shape else "c"
        return f"ten({shape!r}, {dtype!r}, {layout!r}, {self.next_seed()})"

    def torch_dtype(self):
        return "torch." + self.pick(*TORCH_DTYPES)


def gen_from_numpy(g):
    """An array into a tensor, maybe a write on either side afterwards: does
    it show on the other?"""
    a = g.array()
    f = g.pick("torch.from_numpy(a)", "torch.as_tensor(a)", "torch.as_tensor(a)", "torch.tensor(a)", "torch.tensor(a)",
               "torch.asarray(a)", "torch.as_tensor(a, dtype={d})", "torch.tensor(a, dtype={d})",
               "torch.asarray(a, copy=True)", "torch.asarray(a, copy=False)", "torch.asarray(a, dtype={d})",
               "torch.as_tensor(a, dtype=torch.float64)", "torch.Tensor(a)", "torch.tensor(a.tolist())",
               "torch.from_numpy(a).clone()", "torch.asarray(a, dtype={d}, copy=False)")
    if "torch.Tensor(a" in f and "((), " in a:
        # A 0-dim integer array is a size there: the tensor's values are uninitialised.
        f = "torch.Tensor(a).shape"
    write = g.pick("", "", "a[...] = 1" if "ro" not in a else "", "t.zero_()", "t.fill_(2)", "t.add_(1)")
    lines = [f"a = {a}", "t = " + f.format(d=g.torch_dtype())]
    if write.startswith("a["):
        lines.append("if a.flags.writeable: a[...] = 1")
    elif write:
        lines.append(write)
    lines.append("out = [t, a]" if write else g.pick(
        "out = t", "out = t", "out = [t, t.data_ptr() == a.ctypes.data]",
        "out = [t, [t.storage_offset(), t.untyped_storage().nbytes(), t.is_contiguous()]]"))
    return "\n".join(lines)


def gen_to_numpy(g):
    """A tensor into an array: .numpy() (force=), np.asarray, np.array,
    __array__ (with a dtype); on tensors that require grad, conjugate or
    negated ones; a write on either side afterwards."""
    shape = g.pick((3,), (2, 3), (), (0,), (2, 2, 2), (4,))
    t = g.tensor(shape)
    prep = g.pick("t", "t", "t.requires_grad_()" if "float" in t or "complex" in t else "t", "t.conj()",
                  "t.conj().imag" if "complex" in t else "t", "t.conj().imag.neg()" if "complex" in t else "-t",
                  "torch._neg_view(t)", "t.detach()", "t.T" if len(shape) == 2 else "t[None]")
    f = g.pick("u.numpy()", "u.numpy()", "u.numpy(force=True)", "u.numpy(force=False)", "np.asarray(u)",
               "np.array(u)", "u.__array__()", "u.__array__(np.float64)", "np.asarray(u, dtype=np.float32)",
               "u.detach().numpy()", "np.array(u, copy=False)", "u.resolve_conj().numpy()")
    write = g.pick("", "", "n[...] = 3", "u.data.fill_(5)" if "requires" in prep else "u.fill_(5)", "t.zero_()")
    lines = [f"t = {t}", f"u = {prep}", f"n = {f}"]
    if write.startswith("n["):
        lines.append("if isinstance(n, np.ndarray) and n.flags.writeable and n.size: n[...] = 3")
    elif write:
        lines.append(write)
    lines.append("out = [n, t]")
    return "\n".join(lines)


def gen_np_scalar(g):
    """numpy scalars as operands of torch's operators and as fill values and
    data of its constructors."""
    s = g.pick(*NP_SCALARS)
    t = g.tensor(g.pick((3,), (), (2, 2)), g.pick("float32", "float64", "int64", "int32", "uint8", "bool",
                                                  "float16", "complex64", "int8", "bfloat16"), ("c",))
    f = g.pick("{t} + {s}", "{s} + {t}", "{t} * {s}", "{s} * {t}", "{t} - {s}", "{s} - {t}", "{t} / {s}",
               "torch.add({t}, {s})", "torch.mul({t}, {s})", "{t}.add_({s})", "{t}.mul_({s})", "{t}.fill_({s})",
               "torch.tensor({s})", "torch.tensor([{s}, 1])", "torch.tensor([1.5, {s}])", "torch.as_tensor({s})",
               "torch.full((2,), {s})", "torch.full((2,), {s}, dtype=torch.float32)", "torch.tensor({s}, dtype={d})",
               "{t} == {s}", "{t} < {s}", "torch.where({t} > 0, {t}, {s})", "torch.clamp({t}, min={s})",
               "{t}.new_full((2,), {s})", "torch.pow({t}, {s})", "{t} ** {s}", "{s} ** {t}", "torch.arange({n})",
               "torch.zeros(({n},))", "torch.arange({s}) if abs({s}) < 1000 else 0", "{t}[0 if {t}.dim() else ...] * {s}",
               "torch.tensor([[{s}], [{s}]])", "{t}.masked_fill({t} != {t}, {s})", "torch.full_like({t}, {s})")
    n = g.pick("np.int64(3)", "np.int32(2)", "np.uint8(4)", "np.int8(-1)", "np.bool_(True)", "np.float32(2.5)",
               "np.uint64(3)", "np.int16(0)")
    return "out = " + f.format(s=s, t=t, d=g.torch_dtype(), n=n)


def gen_ufunc(g):
    """numpy's ufuncs and reductions on tensors, and mixed tensor/array
    operators."""
    shape = g.pick((3,), (2, 3), ())
    t = g.tensor(shape, g.pick("float32", "float64", "int64", "int32", "bool", "uint8", "complex64", "float16"),
                 ("c", "t", "s"))
    a = g.array(shape, g.pick("float32", "float64", "int64", "int32", "bool", "float16"), ("c", "t", "ro"))
    f = g.pick("np.add(t, 1)", "np.sin(t)", "np.exp(t)", "np.sum(t)", "np.mean(t)", "np.negative(t)",
               "np.multiply(t, a)", "t + a", "a + t", "t * a", "a * t", "np.maximum(t, a)", "np.sqrt(t)",
               "np.abs(t)", "np.asarray(t) + a", "np.concatenate([t, a])" if shape else "np.add(t, a)",
               "np.stack([t, a])", "np.dot(t.reshape(-1), a.reshape(-1))", "torch.add(t, a)", "t.add_(a)",
               "np.isnan(t)", "np.array([t, t])", "np.asarray([t])", "np.float64(t) if t.numel() == 1 else 0",
               "float(np.asarray(t).sum())", "np.where(np.asarray(t) > 0, t, a)", "t == a", "a == t",
               "torch.from_numpy(np.ascontiguousarray(t))", "np.copy(t)")
    return f"t = {t}\na = {a}\nout = {f}"


def gen_frombuffer(g):
    """torch.frombuffer over bytearrays, memoryviews, bytes (read-only) and
    numpy arrays, with offset, count and dtype; a write through the buffer
    afterwards."""
    n = g.pick(0, 1, 3, 8, 12, 16, 17, 24)
    src = g.pick(f"bytearray(range({n}))", f"bytearray(range({n}))", f"memoryview(bytearray(range({n})))",
                 f"bytes(range({n}))", f"memoryview(bytearray(range({n})))[2:]", f"memoryview(bytes(range({n})))",
                 f"np.arange({n}, dtype=np.uint8)", f"np.arange({n}, dtype=np.uint8)[::2]",
                 f"memoryview(bytearray(range({n}))).cast('i')" if n % 4 == 0 else f"bytearray({n})",
                 f"np.arange({n}, dtype=np.uint8).reshape(-1, 1)" if n else "bytearray()",
                 f"array.array('h', range({n}))")
    dtype = g.pick("torch.uint8", "torch.int8", "torch.int16", "torch.int32", "torch.float32", "torch.float64",
                   "torch.bool", "torch.int64", "torch.float16", "torch.complex64", "torch.bfloat16")
    args = g.pick("", "", f", offset={g.pick(0, 1, 2, 4, 8, 30)}", f", count={g.pick(-1, 0, 1, 2, 3, 5)}",
                  f", count={g.pick(-1, 1, 2, 3)}, offset={g.pick(0, 1, 2, 4)}", f", count={g.pick(-1, 1, 4, 40)}",
                  f", offset={g.pick(-1, 0, 3, 100)}", ", requires_grad=True")
    args = g.pick(f", dtype={dtype}" + args, f", dtype={dtype}" + args, f", dtype={dtype}" + args, args)
    write = g.pick("", "b[0] = 99" if "bytes(" not in src else "", "t.fill_(1)", "t.zero_()")
    lines = ["import array" if "array.array" in src else "", f"b = {src}",
             f"with warnings.catch_warnings():\n    warnings.simplefilter('ignore')\n"
             f"    t = torch.frombuffer(b{args})"]
    if write.startswith("b["):
        lines.append("if len(memoryview(b)) and not memoryview(b).readonly: memoryview(b).cast('B')[0] = 99")
    elif write:
        lines.append(write)
    lines.append(g.pick("out = [t, bytes(memoryview(b)) if memoryview(b).c_contiguous else None]",
                        "out = [t, [t.storage_offset(), t.untyped_storage().nbytes(), t.requires_grad, t.is_leaf]]"))
    return "\n".join(line for line in lines if line)


def gen_storage(g):
    """Storage reads and rebinds: untyped_storage sizes and pointers, set_
    (with storage, offset, size, stride), resize_ (grow, shrink, views),
    as_strided over shared storage, share_memory_."""
    shape = g.pick((3,), (2, 3), (4, 2), (), (0,), (6,))
    t = g.tensor(shape, g.pick("float32", "float64", "int64", "int16", "bool", "complex64", "uint8", "float16"),
                 ("c", "t", "s"))
    v = g.pick("x", "x", "x[1:]" if shape and shape[0] > 1 else "x", "x.view(-1)", "x.T" if len(shape) == 2 else "x",
               "x[..., ::2]" if shape else "x", "x.unsqueeze(0)", "x.expand(2, *x.shape)")
    n = g.pick(0, 1, 2, 4, 6, 9, 12)
    f = g.pick(
        "[v.untyped_storage().nbytes(), v.untyped_storage().size(), v.storage_offset(), v.nbytes, v.itemsize]",
        "[v.untyped_storage().data_ptr() == x.untyped_storage().data_ptr(), "
        "v.data_ptr() - v.untyped_storage().data_ptr(), v.data_ptr() - x.data_ptr()]",
        f"v.resize_({n})", f"v.resize_(2, {n})", "v.resize_(0)", f"[v.resize_({n}), x]",
        f"v.resize_as_(torch.zeros({n}))",
        f"torch.empty(0, dtype=v.dtype).set_(v.untyped_storage(), {g.pick(0, 1, 2)}, ({g.pick(1, 2, 3)},), (1,))",
        f"torch.empty(0, dtype=v.dtype).set_(v.untyped_storage(), 0, ({g.pick(2, 3)}, 2), (1, {g.pick(1, 2)}))",
        "torch.empty(0, dtype=v.dtype).set_(v)", "torch.empty(0, dtype=v.dtype).set_(v.untyped_storage())",
        "torch.empty(0).set_(v.untyped_storage())", "torch.empty(3, dtype=v.dtype).set_()",
        f"[torch.empty(0, dtype=v.dtype).set_(v.untyped_storage(), 1, (2,)).fill_(7), x]",
        f"[v.as_strided(({g.pick(1, 2, 3)},), ({g.pick(0, 1, 2)},), {g.pick(0, 1, 2)}), x]",
        f"[v.as_strided((2, 2), (1, 1)).add_(0), x]", "[v.share_memory_() is v, v.is_shared(), x.is_shared()]",
        "[v.untyped_storage().tolist(), v.untyped_storage().nbytes()]",
        "[len(v.untyped_storage()), v.untyped_storage().element_size()]",
        "[v.untyped_storage()[0] if v.untyped_storage().nbytes() else None, v.untyped_storage().nbytes()]",
        "[v.untyped_storage().resize_(4), x.untyped_storage().nbytes()]",
        "[v.untyped_storage().copy_(torch.zeros(v.untyped_storage().nbytes(), dtype=torch.uint8)"
        ".untyped_storage()), x]",
        "torch.tensor([], dtype=v.dtype).set_(v.untyped_storage(), v.storage_offset(), v.size(), v.stride())",
        "[v.set_(torch.ones(2, dtype=v.dtype)), x, v.untyped_storage().data_ptr() == x.untyped_storage().data_ptr()]",
        "[v.is_set_to(x), x.is_set_to(x), v.is_contiguous()]",
        "torch.empty(0, dtype=v.dtype).set_(v.untyped_storage(), 0, (100,))",
        "v.untyped_storage().clone().nbytes()", "torch.empty(0, dtype=torch.int8).set_(v.untyped_storage())")
    return f"x = {t}\nv = {v}\nout = {f}"


def gen_storage_views(g):
    """Views and their storages: the offset, the storage's identity and size
    and the data pointers' distance after a view (a narrow, a select, an
    unbind, a split, a diagonal, a view as another dtype, a reshape, a real
    part), and a write through a tensor set_ onto the storage, read back
    through the base."""
    t = g.tensor(g.pick((4, 3), (6,), (2, 3, 2), (3, 4)), g.pick("float32", "int64", "int16", "uint8", "float64",
                                                                "bool", "float16", "int32"), ("c", "t", "s"))
    v = g.pick("x[1:]", "x[-1]", "x.narrow(0, 1, 1)", "x.select(-1, 1)", "x.unbind(0)[-1]", "x.split(1)[-1]",
               "x.flatten()[2:]", "x.diagonal() if x.dim() > 1 else x[::3]", "x.view(torch.uint8)[..., 1:]",
               "x.view(torch.int8)", "x[..., ::2]", "x.reshape(-1)[1::2]", "x.unflatten(0, (1, -1))",
               "x.chunk(2)[1]", "x.T if x.dim() == 2 else x.permute(*range(x.dim() - 1, -1, -1))", "x.detach()[1:]",
               "x.view(-1)[3:]", "x[None, 1:]", "x.movedim(0, -1)")
    f = g.pick(
        # The pointers' distance only within one storage: two storages lie
        # where their allocator put them.
        "[v.storage_offset(), v.untyped_storage().nbytes(), v.stride(), v.data_ptr() - x.data_ptr() "
        "if v.untyped_storage().data_ptr() == x.untyped_storage().data_ptr() else 'apart']",
        "[v.is_contiguous(), v.untyped_storage().nbytes() - x.untyped_storage().nbytes(), v._base is x]",
        "[torch.empty(0, dtype=v.dtype).set_(v.untyped_storage(), v.storage_offset(), v.shape, v.stride())"
        ".fill_(1), x]",
        "[torch.empty(0, dtype=v.dtype).set_(v).zero_(), x, v]",
        "[torch.empty(0, dtype=v.dtype).set_(v.untyped_storage(), 1, (1,)).fill_(0), x]",
        "[v.as_strided(v.shape, v.stride(), v.storage_offset()).fill_(1), x]",
        "[x.as_strided((2,), (1,), v.storage_offset()), v.storage_offset()]",
        "[torch.tensor([], dtype=x.dtype).set_(x.untyped_storage(), 0, (x.numel(),)), x.numel()]",
        "[v.contiguous().storage_offset(), v.clone().untyped_storage().nbytes(), v.clone().stride()]",
        "[v.untyped_storage().nbytes() // x.element_size(), x.untyped_storage().size()]",
        "[torch.frombuffer(bytearray(v.contiguous().view(torch.uint8).reshape(-1).tolist()), dtype=v.dtype), v]"
        if "view(torch" not in v else "v")
    return f"x = {t}\nv = {v}\nout = {f}"


def gen_new(g):
    """Tensor.new_tensor / new_empty / new_zeros / new_ones / new_full from
    arrays, numpy scalars and sizes given as arrays."""
    base = g.tensor(g.pick((2,), (3,)), g.pick("float32", "float64", "int64", "int32", "bool", "float16",
                                                "complex64"), ("c",))
    a = g.array(g.pick((3,), (2, 2), (), (0,)), None, ("c", "t", "ro", "s", "sw", "b"))
    f = g.pick("x.new_tensor(a)", "x.new_tensor(a)", "x.new_tensor(a, dtype={d})", "x.new_tensor(a.tolist())",
               "x.new_empty(a.shape).shape", "x.new_zeros(a.shape)", "x.new_ones(np.int64(2))",
               "x.new_full(a.shape, 2)", "x.new_tensor({s})", "x.new_zeros((np.int32(2), np.int64(1)))",
               "x.new_empty((np.int64(3),)).shape", "torch.zeros(np.array(3))", "torch.ones(np.array([2, 1]))",
               "x.new_tensor([a, a]) if a.ndim else x.new_tensor(a)", "torch.tensor([a, a])", "torch.stack([torch.tensor(a)] * 2)")
    write = g.pick("", "", "if a.flags.writeable and a.size: a[...] = 4")
    tail = "\nout = [r, a]" if write else "\nout = r"
    return f"x = {base}\na = {a}\nr = {f.format(d=g.torch_dtype(), s=g.pick(*NP_SCALARS))}" + (
        "\n" + write if write else "") + tail


def gen_object(g):
    """Arrays of Python objects, of numpy scalars, nested lists of arrays,
    arrays of odd kinds (strings, datetimes, structured) into tensors."""
    src = g.pick("np.array([1, 2.5, True], dtype=object)", "np.array([np.float32(1), np.float32(2)], dtype=object)",
                 "np.array([[1, 2], [3, 4]], dtype=object)", "np.array([], dtype=object)",
                 "np.array([1, None], dtype=object)", "np.array([1 + 2j, 3], dtype=object)",
                 "np.array(['1', '2'])", "np.array([1, 2], dtype='datetime64[s]')", "np.array([1], dtype='i4,f4')",
                 "np.array([torch.tensor(1.)], dtype=object)", "[np.float32(1), np.float64(2)]",
                 "[np.arange(3), np.arange(3)]", "(np.int8(1), np.uint8(200))", "[[np.float16(1)], [2]]",
                 "np.array(5, dtype=object)", "[np.bool_(True), 2]", "np.array([2**63], dtype=np.uint64)",
                 "[np.array(1.5), 2]", "np.array([1, 2], dtype='>i2')", "np.array([1.5], dtype='>f8')[0]",
                 "np.longdouble(1.5)", "np.array([1.5], dtype=np.longdouble)", "np.timedelta64(3)")
    f = g.pick("torch.tensor(s)", "torch.as_tensor(s)", "torch.asarray(s)", "torch.from_numpy(s)",
               "torch.tensor(s, dtype={d})", "torch.as_tensor(s, dtype={d})")
    return f"s = {src}\nout = " + f.format(d=g.torch_dtype())


def gen_np_index(g):
    """numpy integers, bools and arrays as indices, dims, sizes and the
    scalar arguments of operators."""
    t = g.tensor(g.pick((3, 4), (4,), (2, 3, 2)), g.pick("float32", "int64", "float64", "int32", "bool", "uint8"),
                 ("c", "t", "s"))
    i = g.pick("np.int64(1)", "np.int32(-1)", "np.uint8(0)", "np.int8(1)", "np.intp(2)", "np.int16(-2)")
    f = g.pick("x[{i}]", "x[{i}, ...]", "x[np.array([0, 1])]", "x[np.array([True, False] + [True] * (x.shape[0] - 2))]",
               "x[np.bool_(True)]", "x[np.bool_(False)]", "x[np.array(1)]", "x[np.array([[0], [1]])]",
               "x.sum(dim={i})", "x.select({i}, 0)", "x.narrow(0, np.int64(0), np.int64(1))", "x.view(np.int64(-1))",
               "x.reshape(np.int32(-1), np.int64(1))", "x.unsqueeze({i})", "x.transpose({i}, 0)", "x.flip({i})",
               "x.repeat(np.int64(2), *([1] * (x.dim() - 1)))", "x.expand(np.int64(2), *x.shape)",
               "torch.cat([x, x], dim={i})", "x.index_select(0, torch.tensor(np.array([0, 1])))",
               "x.clamp(min={s})", "x.clamp(max={s})", "torch.where(x > 0, {s}, {s2})", "x.index_fill(0, torch.tensor([0]), {s})",
               "torch.lerp(x.float(), x.float() * 2, {s})", "torch.addcmul(x.double(), x.double(), x.double(), value={s})",
               "torch.linspace({s}, 3, np.int64(4))", "torch.full((np.int64(2), np.uint8(2)), {s})",
               "x.masked_fill(x > 0, {s})", "x.new_full((np.int32(2),), {s})", "x.fill_({s})", "x.add({s}, alpha={s2})",
               "torch.tensor([{s}, {s2}])", "x.topk(np.int64(1)).values", "x.roll(np.int64(1), {i})",
               "x.split(np.int64(1))", "x.chunk(np.int64(2))", "x.movedim(np.int64(0), {i})", "x.size({i})",
               "x.std(dim={i})" if "float" in t else "x.size({i})", "torch.zeros_like(x, dtype=torch.float64) + {s}")
    return f"x = {t}\nout = " + f.format(i=i, s=g.pick(*NP_SCALARS), s2=g.pick(*NP_SCALARS))


def gen_mixed_data(g):
    """Nested lists mixing numpy scalars, 0-dim and 1-dim arrays, Python
    numbers and tensors as the data of torch.tensor, as_tensor and
    new_tensor, with and without a dtype: the dtype inferred, the values."""
    def leaf():
        return g.pick(*NP_SCALARS[:13], "1", "2.5", "True", "-0.0", "np.array(1.5)", "np.array(3)",
                      "np.array(True)", "np.array(2, dtype=np.int8)", "np.float32(-0.0)", "torch.tensor(2)",
                      "np.array(1.5, dtype=np.float16)", "np.int64(-9223372036854775808)", "np.uint8(0)")
    n = g.pick(1, 2, 3)
    row = "[" + ", ".join(leaf() for _ in range(n)) + "]"
    data = g.pick(row, row, f"[{row}, {row}]" if g.chance(0.3) else f"[{row}, [" + ", ".join(
        leaf() for _ in range(n)) + "]]", leaf(), "[np.arange(2), np.arange(2)]",
        "[np.array([1.5, 2]), [3, 4]]", "(np.float32(1), np.array([2.0])[0])")
    f = g.pick("torch.tensor({x})", "torch.tensor({x})", "torch.as_tensor({x})", "torch.tensor({x}, dtype={d})",
               "torch.ones(1, dtype=torch.float64).new_tensor({x})", "torch.tensor({x}).dtype")
    return "out = " + f.format(x=data, d=g.torch_dtype())


# Weighted toward the calls this system serves: Tensor.numpy and the
# ufuncs that go through it, torch.from_numpy and complex tensors over
# arrays are refused here by name.
GENERATORS = [
    (gen_from_numpy, 16), (gen_to_numpy, 3), (gen_np_scalar, 16), (gen_ufunc, 4), (gen_frombuffer, 12),
    (gen_storage, 16), (gen_new, 8), (gen_object, 4), (gen_np_index, 14), (gen_storage_views, 12), (gen_mixed_data, 10),
]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)


def script(progs):
    return f"PROGRAMS = {progs!r}\n" + RUNNER
