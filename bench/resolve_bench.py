"""Cost of resolving torch.add(a, b) to its operator key in the bootstrap, in µs per call.

Runs the bootstrap alone (tools/load_bootstrap.py) over a stand-in tensor
class, with the operator door `_aten_dispatch` replaced by a no-op, so the
figures are what the Python layer adds per operator call:

- door only:        calling the no-op door directly (the floor)
- fast path:        torch.add(a, b) through its compiled positional fast path
- full resolver:    torch.add(a, b) forced through the resolver (as during a capture)
- resolve() alone:  the overload entry's resolve((a, b), {}) without dispatching
- keywords:         torch.add(a, b, alpha=2), which always takes the resolver

Usage: python bench/resolve_bench.py [--number N] [--repeat R]
"""
import argparse
import os
import sys
import timeit
import types

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from load_bootstrap import load_bootstrap  # noqa: E402


class Dtype:
    def __init__(self, name):
        self.name = name


class TensorBase:
    def __init__(self, shape):
        self.shape = shape

    def dim(self):
        return len(self.shape)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--number", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    module = types.ModuleType("torch._C")
    module.TensorBase = TensorBase
    module.dtype = Dtype
    module._aten_dispatch = lambda *a, **k: None
    sys.modules["torch._C"] = module
    boot = load_bootstrap()
    boot._C_TENSORBASE[0] = TensorBase
    with open(os.path.join(ROOT, "torch_c", "bootstrap", "overloads.json"), encoding="utf-8") as f:
        table = boot._load_overload_table(f.read(), boot._make_checker_source(module))
    add = boot._torch_level_function("add", module._aten_dispatch, table)
    entry = table["add"]
    a, b = TensorBase((2,)), TensorBase((2,))
    door = module._aten_dispatch
    add(a, b)   # compiles the fast path
    assert add._fast((a, b)) is None

    def forced_resolver():
        boot._CAPTURE_ACTIVE = lambda: True
        try:
            return best(lambda: add(a, b))
        finally:
            boot._CAPTURE_ACTIVE = boot._capture_inactive

    def best(fn):
        times = timeit.repeat(fn, number=args.number, repeat=args.repeat)
        return min(times) / args.number * 1e6

    rows = [
        ("door only", best(lambda: door("aten.add.Tensor", a, b))),
        ("fast path", best(lambda: add(a, b))),
        ("full resolver", forced_resolver()),
        ("resolve() alone", best(lambda: entry.resolve((a, b), {}))),
        ("keywords (alpha=2)", best(lambda: add(a, b, alpha=2))),
    ]
    print("torch.add(a, b) -> aten.add.Tensor, Python {}.{}, best of {} x {} calls".format(
        sys.version_info[0], sys.version_info[1], args.repeat, args.number))
    for label, us in rows:
        print("  {:<20} {:7.3f} us/call".format(label, us))


if __name__ == "__main__":
    main()
