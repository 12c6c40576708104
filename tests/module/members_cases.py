"""Cases for tensor members, subscripting and printing, run on upstream torch
(tools/gen_members_fixture.py records its answers) and on this module
(tests/module/test_members.py). Each case is an expression evaluated with
`torch`, `math`, and the helpers of SETUP in scope; tensors are encoded with
their repr, dtype, shape and values, exceptions with their type and message.
"""

SETUP = r'''
import math, operator
import numpy
import torch

def m():            # a 3 x 4 float32 matrix 0..11
    return torch.tensor([[float(4 * r + c) for c in range(4)] for r in range(3)])

def cube():         # a 2 x 3 x 4 int64 tensor 0..23
    return torch.tensor([[[12 * a + 4 * b + c for c in range(4)] for b in range(3)] for a in range(2)])

def setitem(t, index, value):
    t[index] = value
    return t

class BadIndex:
    def __index__(self):
        raise ValueError("no index for you")

class Sub(torch.Tensor):
    pass

def encode(value):
    if isinstance(value, torch.Tensor):
        try:
            text = repr(value)
        except Exception as e:
            text = {"error": type(e).__name__, "msg": str(e)}
        return {"repr": text, "dtype": str(value.dtype), "shape": list(value.shape),
                "values": encode(value.tolist())}
    if isinstance(value, (list, tuple)):
        return [encode(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    if isinstance(value, (bool, int, float, str)) or value is None:
        return value
    return repr(value)

def run(cases):
    out = {}
    for name, expr in cases:
        try:
            out[name] = encode(eval(expr))
        except Exception as e:
            out[name] = {"error": type(e).__name__, "msg": str(e)}
    return out
'''

_DTYPES = ["float32", "float64", "float16", "bfloat16", "uint8", "int8", "int16", "int32", "int64", "bool"]

PRINT = [
    ("print-" + d, "torch.tensor([[0, 1, 2], [3, 4, 5]], dtype=torch.%s)" % d) for d in _DTYPES
] + [
    ("print-values-" + d, "torch.tensor([-1.5, 0.0, 2.25, 1e3], dtype=torch.%s)" % d)
    for d in ("float32", "float64", "float16", "bfloat16")
] + [
    ("print-0d-float", "torch.tensor(3.5)"),
    ("print-0d-int", "torch.tensor(7)"),
    ("print-0d-bool", "torch.tensor(True)"),
    ("print-empty", "torch.tensor([])"),
    ("print-empty-int", "torch.tensor([], dtype=torch.int64)"),
    ("print-nan-inf", "torch.tensor([float('nan'), float('inf'), -float('inf'), 1.0])"),
    ("print-sci", "torch.tensor([1e-8, 1.0, 1e8])"),
    ("print-large", "torch.tensor([float(i) for i in range(2000)])"),
    ("print-large-2d", "torch.tensor([[i * 100 + j for j in range(100)] for i in range(40)])"),
    ("print-noncontig", "m().t()"),
    ("print-slice-step", "m()[:, ::2]"),
    ("print-requires-grad", "torch.tensor([1.0, 2.0], requires_grad=True)"),
    ("str-matrix", "str(m())"),
    ("print-uint32", "torch.tensor([1, 2], dtype=torch.uint32)"),
]

GETITEM = [
    ("int", "m()[1]"),
    ("int-negative", "m()[-1]"),
    ("int-out-of-range", "m()[3]"),
    ("int-negative-out-of-range", "m()[-4]"),
    ("int-pair", "m()[1, 2]"),
    ("int-second-dim", "m()[:, 1]"),
    ("slice", "m()[0:2]"),
    ("slice-step", "m()[::2]"),
    ("slice-step-cols", "m()[:, 1::2]"),
    ("slice-negative", "m()[-2:]"),
    ("slice-past-end", "m()[1:100]"),
    ("slice-empty", "m()[2:1]"),
    ("none", "m()[None]"),
    ("none-middle", "m()[:, None]"),
    ("ellipsis", "cube()[..., 1]"),
    ("ellipsis-front", "cube()[0, ...]"),
    ("full", "m()[:]"),
    ("empty-tuple", "m()[()]"),
    ("two-ellipses", "cube()[..., ...]"),
    ("list", "m()[[0, 2]]"),
    ("list-negative", "m()[[-1, 0]]"),
    ("list-out-of-range", "m()[[0, 5]]"),
    ("tensor-index", "m()[torch.tensor([2, 0])]"),
    ("tensor-index-2d", "m()[torch.tensor([[0, 1], [2, 2]])]"),
    ("bool-mask", "m()[m() > 5]"),
    ("bool-mask-rows", "m()[torch.tensor([True, False, True])]"),
    ("bool-list", "m()[[True, False, True]]"),
    ("mixed-int-tensor", "cube()[0, torch.tensor([2, 0])]"),
    ("mixed-slice-tensor", "cube()[:, torch.tensor([1])]"),
    ("mixed-slice-tensor-later", "cube()[1:, :, torch.tensor([3, 0])]"),
    ("two-tensors", "m()[torch.tensor([0, 2]), torch.tensor([1, 3])]"),
    ("index-0d-int-tensor", "m()[torch.tensor(1)]"),
    ("index-0d-tensor-mixed", "cube()[torch.tensor(1), torch.tensor([0, 2])]"),
    ("float-tensor-index", "m()[torch.tensor([0.0])]"),
    ("scalar-of-1d", "torch.tensor([5, 6, 7])[1]"),
    ("getitem-0d", "torch.tensor(3.0)[None]"),
    ("getitem-0d-int", "torch.tensor(3.0)[0]"),
    ("huge-int", "m()[2**70]"),
    ("huge-int-64", "m()[2**62]"),
    ("bad-index-object", "m()[BadIndex()]"),
    ("string-index", "m()['a']"),
    ("float-index", "m()[1.5]"),
    ("subclass-index", "m()[torch.Tensor._make_subclass(Sub, torch.tensor([1, 2]))]"),
]

SETITEM = [
    ("set-int-scalar", "setitem(m(), 0, 9.0)"),
    ("set-int-pair", "setitem(m(), (1, 2), -1.0)"),
    ("set-slice-scalar", "setitem(m(), slice(0, 2), 7)"),
    ("set-column", "setitem(m(), (slice(None), 1), 0.5)"),
    ("set-row-tensor", "setitem(m(), 1, torch.tensor([1.0, 2.0, 3.0, 4.0]))"),
    ("set-broadcast-row", "setitem(m(), slice(0, 2), torch.tensor([1.0, 2.0, 3.0, 4.0]))"),
    ("set-broadcast-bad", "setitem(m(), 0, torch.tensor([1.0, 2.0]))"),
    ("set-full", "setitem(m(), slice(None), 3.0)"),
    ("set-ellipsis", "setitem(m(), Ellipsis, torch.zeros(3, 4))"),
    ("set-int-tensor-dtype", "setitem(cube(), 0, 5.7)"),
    ("set-list", "setitem(m(), [0, 2], 1.0)"),
    ("set-tensor-index", "setitem(m(), torch.tensor([1]), torch.tensor([9.0, 8.0, 7.0, 6.0]))"),
    ("set-mask", "setitem(m(), m() > 8, 0.0)"),
    ("set-mask-tensor", "setitem(m(), m() > 9, torch.tensor([1.0, 2.0]))"),
    ("set-column-tensor-index", "setitem(m(), (slice(None), torch.tensor([0, 3])), -2.0)"),
    ("set-step", "setitem(m(), (slice(None), slice(0, None, 2)), torch.tensor([[1.0, 2.0]] * 3))"),
    ("set-step-cast", "setitem(torch.tensor([0, 0, 0, 0, 0]), slice(None, None, 2), torch.tensor([1.7, 2.7, 3.7]))"),
    ("set-out-of-range", "setitem(m(), 5, 1.0)"),
    ("set-0d", "setitem(torch.tensor(1.0), Ellipsis, 4.0)"),
]

SCALARS = [
    ("item-float", "torch.tensor([2.5]).item()"),
    ("item-int", "torch.tensor([[7]]).item()"),
    ("item-bool", "torch.tensor(True).item()"),
    ("item-int8", "torch.tensor([-3], dtype=torch.int8).item()"),
    ("item-half", "torch.tensor([0.1], dtype=torch.float16).item()"),
    ("item-many", "torch.tensor([1.0, 2.0]).item()"),
    ("item-empty", "torch.tensor([]).item()"),
    ("float", "float(torch.tensor([3]))"),
    ("int", "int(torch.tensor([3.9]))"),
    ("bool-one", "bool(torch.tensor([0.0]))"),
    ("bool-empty", "bool(torch.tensor([]))"),
    ("bool-many", "bool(torch.tensor([1, 2]))"),
    ("index-int", "operator.index(torch.tensor([4]))"),
    ("index-float", "operator.index(torch.tensor([4.0]))"),
    ("as-list-index", "[10, 20, 30][torch.tensor(1)]"),
    ("len", "len(m())"),
    ("len-0d", "len(torch.tensor(1.0))"),
]

MEMBERS = [
    ("float-same", "(lambda t: t.float() is t)(m())"),
    ("double", "m().double()"),
    ("long", "m().long()"),
    ("int-method", "torch.tensor([1.7, -1.7]).int()"),
    ("half", "m().half()"),
    ("bool-method", "torch.tensor([0.0, 2.0]).bool()"),
    ("byte", "torch.tensor([1, 2]).byte()"),
    ("to-dtype", "m().to(torch.float64)"),
    ("to-same", "(lambda t: t.to('cpu') is t)(m())"),
    ("to-copy", "(lambda t: t.to('cpu', copy=True) is t)(m())"),
    ("to-other", "torch.tensor([1, 2]).to(m())"),
    ("to-int-arg", "m().to(0)"),
    ("to-bad-kw", "m().to(foo=1)"),
    ("type-name", "m().type()"),
    ("type-name-bool", "torch.tensor([True]).type()"),
    ("type-convert", "m().type('torch.DoubleTensor')"),
    ("type-convert-dtype", "m().type(torch.int32)"),
    ("type-bad", "m().type('torch.Nonsense')"),
    ("type-int", "m().type(3)"),
    ("type-as", "torch.tensor([1.5]).type_as(torch.tensor([1]))"),
    ("T", "m().T"),
    ("T-1d", "torch.tensor([1, 2, 3]).T"),
    ("chunk", "torch.tensor([float(i) for i in range(10)]).chunk(3)"),
    ("chunk-more", "torch.tensor([1, 2, 3]).chunk(7)"),
    ("chunk-zero", "torch.tensor([1, 2, 3]).chunk(0)"),
    ("chunk-0d", "torch.tensor(1).chunk(2)"),
    ("flatten", "cube().flatten()"),
    ("flatten-0d", "torch.tensor(5).flatten()"),
    ("flatten-range", "cube().flatten(1)"),
    ("flatten-bad", "cube().flatten(0, 3)"),
    ("flatten-order", "cube().flatten(2, 1)"),
    ("softmax", "torch.tensor([1.0, 2.0, 3.0]).softmax(0)"),
    ("log-softmax-dtype", "torch.tensor([1.0, 2.0, 3.0]).log_softmax(0, dtype=torch.float64)"),
    ("where", "m().where(m() > 5, torch.zeros(3, 4))"),
    ("where-scalar", "m().where(m() > 5, -1.0)"),
    ("where-bad", "m().where(m() > 5, None)"),
    ("tile", "torch.tensor([[1, 2, 3], [4, 5, 6]]).tile(2)"),
    ("expand-as", "torch.tensor([[1], [2]]).expand_as(m()[:2])"),
    ("new-tensor", "torch.tensor([1.0], dtype=torch.float64).new_tensor([1, 2])"),
    ("is-floating", "[m().is_floating_point(), cube().is_floating_point(), m().is_complex()]"),
    ("get-device", "m().get_device()"),
    ("is-pinned", "m().is_pinned()"),
    ("cpu-same", "(lambda t: t.cpu() is t)(m())"),
    ("layout", "str(m().layout)"),
    ("requires-grad-int", "setattr(cube(), 'requires_grad', True)"),
    ("requires-grad-flag", "(lambda t: (setattr(t, 'requires_grad', True), t.requires_grad))(m())"),
    ("grad-dtype-same", "(lambda t: (setattr(t, 'grad_dtype', torch.float32), t.dtype))(m())"),
    ("device-none-index", "str(torch.device('cpu', None))"),
    ("device-none-index-str", "torch.device('cuda:1', None)"),
    ("tensor-int8-overflow", "torch.tensor([300], dtype=torch.int8)"),
    ("tensor-uint8-wrap", "torch.tensor([-1], dtype=torch.uint8)"),
    ("tensor-uint8-float-overflow", "torch.tensor([256.0], dtype=torch.uint8)"),
    ("tensor-int32-overflow", "torch.tensor([[1], [2**40]], dtype=torch.int32)"),
    ("tensor-float16-inf", "torch.tensor([70000], dtype=torch.float16)"),
    ("tensor-numpy-zero-dim", "torch.tensor(numpy.zeros((1, 0, 3)))"),
    ("tensor-numpy-zero-lead", "torch.tensor(numpy.zeros((0, 5, 5), dtype=numpy.int32))"),
]

ALL = PRINT + GETITEM + SETITEM + SCALARS + MEMBERS
