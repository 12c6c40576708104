"""A seeded generator of programs building tensors from nested Python data
that mixes numbers with tensors and numpy objects, run by the conversion
programs' runner (convert_programs.RUNNER).

The data: lists and tuples one to three deep of Python bools, ints and
floats, numpy scalars, 0-dim tensors (of every dtype with a storage, some
asking for a gradient) and 0-dim numpy arrays; rows replaced by 1-dim or
2-dim tensors and numpy arrays (rows of the right length, and now and then
of another length or rank), anywhere in the data: first (where a tensor is
read as a number) or later (where it is a sequence of its rows); ragged
rows, a number where a row stands and a row where a number stands; empty
lists, tensors and arrays; and the objects the data may not hold (an
iterator, a generator, a set, a dict, None), before and after a ragged
row. The calls: torch.tensor and torch.as_tensor, with and without a dtype.

Left out, being left open upstream or kept apart by this system: a float
outside an integer dtype's range (so no negative float meets uint8 and no
float larger than int8 meets an integer dtype), complex numbers, numpy
dtypes without a storage here, and tensors on another device."""

from program_draws import Draws, draw_programs

DTYPES = ["bool", "uint8", "int8", "int16", "int32", "int64", "float16", "bfloat16", "float32", "float64"]
NUMPY_DTYPES = ["bool_", "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64"]
INTEGRAL = {"bool", "uint8", "int8", "int16", "int32", "int64"}


class Gen(Draws):
    def python_number(self):
        kind = self.pick("bool", "int", "int", "float", "float")
        if kind == "bool":
            return repr(self.chance(0.5))
        if kind == "int":
            return repr(self.pick(0, 1, 2, 3, 7, 100, -1, -5, 300))
        return repr(self.pick(0.0, 0.5, 1.5, 2.25, 7.0, 100.5))

    def values(self, dtype, n):
        if dtype in ("bool", "bool_"):
            return [self.chance(0.5) for _ in range(n)]
        if dtype in INTEGRAL or dtype.startswith(("int", "uint")):
            return [self.pick(0, 1, 2, 5, 9, 100) for _ in range(n)]
        return [self.pick(0.0, 0.5, 1.5, 2.25, 3.0, 99.5) for _ in range(n)]

    def tensor(self, shape):
        """A tensor literal of `shape` (a tuple), of a drawn dtype."""
        dtype = self.pick(*DTYPES)
        n = 1
        for s in shape:
            n *= s
        vals = self.values(dtype, n)
        grad = ", requires_grad=True" if dtype.startswith(("float", "bfloat")) and self.chance(0.2) else ""
        if shape == ():
            return f"torch.tensor({vals[0]!r}, dtype=torch.{dtype}{grad})"
        return f"torch.tensor({vals!r}, dtype=torch.{dtype}{grad}).reshape({shape!r})"

    def array(self, shape):
        """A numpy array literal of `shape`, of a drawn dtype."""
        dtype = self.pick(*NUMPY_DTYPES)
        n = 1
        for s in shape:
            n *= s
        vals = self.values(dtype, n)
        return f"np.array({vals!r}, dtype=np.{dtype}).reshape({shape!r})"

    def leaf(self):
        kind = self.pick("py", "py", "py", "py", "np", "t0", "t0", "a0", "t1", "odd")
        if kind == "py":
            return self.python_number()
        if kind == "np":
            dtype = self.pick(*NUMPY_DTYPES)
            return f"np.{dtype}({self.values(dtype, 1)[0]!r})"
        if kind == "t0":
            return self.tensor(())
        if kind == "a0":
            return self.array(())
        if kind == "t1":
            # one element where a number stands: read through it
            return self.pick(self.tensor((1,)), self.tensor((1, 1)), self.array((1,)))
        if self.chance(0.85):
            return self.python_number()
        return self.unread()

    def unread(self):
        """An object the data may not hold."""
        return self.pick("iter([1, 2])", "(v for v in [1, 2])", "{1, 2}", "{1: 2}", "None", "iter([])")

    def block(self, shape):
        """A tensor or numpy array standing for a row of `shape`, now and then of another length or rank."""
        if self.chance(0.12):
            shape = self.pick(tuple(s + 1 for s in shape), tuple(max(s - 1, 0) for s in shape), shape[1:],
                              (1,) + shape)
        return self.tensor(shape) if self.chance(0.6) else self.array(shape)

    def data(self):
        depth = self.pick(1, 1, 2, 2, 2, 3)
        dims = [self.pick(1, 2, 3) for _ in range(depth)]
        if self.chance(0.1):
            dims[-1] = 0

        def build(k):
            if k == depth:
                return self.leaf()
            if k > 0 and self.chance(0.3):
                return self.block(tuple(dims[k:]))
            n = dims[k]
            if self.chance(0.04):
                n = max(n - 1, 0) if self.chance(0.5) else n + 1
            rows = [build(k + 1) for _ in range(n)]
            if rows and self.chance(0.04):
                rows[self.rng.randrange(len(rows))] = self.leaf() if k < depth - 1 else "[1]"
            if rows and self.chance(0.03):
                rows[self.rng.randrange(len(rows))] = self.unread()
            body = ", ".join(rows)
            return f"({body},)" if rows and self.chance(0.15) else f"[{body}]"

        return build(0)


def gen_nested(g):
    fn = g.pick("torch.tensor", "torch.tensor", "torch.as_tensor")
    args = [g.data()]
    if g.chance(0.35):
        dtype = g.pick(*DTYPES)
        args.append(f"dtype=torch.{dtype}")
    return f"import numpy as np\nout = {fn}({', '.join(args)})"


GENERATORS = [(gen_nested, 1)]


def programs(seed, count):
    return draw_programs(seed, count, GENERATORS, Gen)
