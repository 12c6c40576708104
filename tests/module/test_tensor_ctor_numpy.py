"""numpy scalars as tensor data, against upstream torch: every numpy scalar
type alone, in lists beside Python numbers and other numpy scalars, nested,
as a 0-dim array, through torch.tensor, as_tensor, new_tensor and the fill of
full, with and without a dtype. A numpy scalar keeps its own dtype, as
upstream infers it; the types without a storage here are refused by name."""
from views_harness import table_test

TYPES = ["float16", "float32", "float64", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
         "bool_", "complex64", "complex128"]

# The value each type is built from: 0.1 shows a float's width in its value.
VALUE = {"float16": "0.1", "float32": "0.1", "float64": "0.1", "bool_": "True", "complex64": "0.5",
         "complex128": "0.5"}

# The forms a scalar `v` takes part in.
FORMS = [
    ("alone", "torch.tensor(v)"),
    ("list", "torch.tensor([v])"),
    ("tuple", "torch.tensor((v, v))"),
    ("with_int", "torch.tensor([1, v])"),
    ("with_float", "torch.tensor([1.5, v])"),
    ("with_bool", "torch.tensor([True, v])"),
    ("nested", "torch.tensor([[v, v], [v, v]])"),
    ("array_0d", "torch.tensor(np.array(v))"),
    ("array_0d_in_list", "torch.tensor([np.array(v)])"),
    ("as_tensor", "torch.as_tensor(v)"),
    ("as_tensor_list", "torch.as_tensor([v, 2])"),
    ("new_tensor", "torch.zeros(1, dtype=torch.float64).new_tensor([v])"),
    ("full", "torch.full((2,), v)"),
    ("to_float64", "torch.tensor([v], dtype=torch.float64)"),
    ("to_int64", "torch.tensor([v], dtype=torch.int64)"),
    ("to_uint8", "torch.tensor([v], dtype=torch.uint8)"),
    ("to_bool", "torch.tensor([v], dtype=torch.bool)"),
]


def _with_numpy(cid, code):
    return (cid, "seq(np := __import__('numpy'), " + code + ")")


CASES = [_with_numpy(f"{t}-{form}", f"seq(v := np.{t}({VALUE.get(t, '3')}), {code})")
         for t in TYPES for form, code in FORMS]

CASES += [_with_numpy(cid, code) for cid, code in [
    ("float64-reproducer", "torch.tensor(np.float64(0.1)).item()"),
    ("float64-list-reproducer", "torch.tensor([np.float64(0.1)]).tolist()"),
    ("mixed-int-float64", "torch.tensor([1, np.float64(0.5)])"),
    ("mixed-float16-float64", "torch.tensor([np.float16(0.1), np.float64(0.1)])"),
    ("mixed-float16-int64", "torch.tensor([np.float16(0.5), np.int64(3)])"),
    ("mixed-int8-int16", "torch.tensor([np.int8(1), np.int16(300)])"),
    ("mixed-uint8-int8", "torch.tensor([np.uint8(200), np.int8(-1)])"),
    ("mixed-bool-int8", "torch.tensor([np.bool_(True), np.int8(1)])"),
    ("mixed-bool-float32", "torch.tensor([np.bool_(True), np.float32(2.5)])"),
    ("mixed-rows", "torch.tensor([[np.float64(0.1), 1], [np.float32(2), True]])"),
    ("mixed-float32-python-float", "torch.tensor([np.float32(0.1), 0.1])"),
    ("int8-negative-to-uint8", "torch.tensor([np.int8(-1)], dtype=torch.uint8)"),
    ("int64-overflow-uint8", "torch.tensor([np.int64(300)], dtype=torch.uint8)"),
    ("float64-nan-to-int32", "torch.tensor([np.float64('nan')], dtype=torch.int32)"),
    ("float64-to-float16", "torch.tensor([np.float64(0.1)], dtype=torch.float16)"),
    ("float32-inf-to-float16", "torch.tensor([np.float32(2 ** 40)], dtype=torch.float16)"),
    ("float64-default", "seq(torch.set_default_dtype(torch.float64), "
                        "r := [torch.tensor([np.float32(0.1), 1.0]), torch.tensor([np.int8(1), 0.5])], "
                        "torch.set_default_dtype(torch.float32), r)"),
    ("index-list", "torch.arange(4.)[[np.int64(3), np.int8(1)]]"),
    ("legacy-tensor", "torch.Tensor([np.float64(0.1), np.int8(1)])"),
    ("empty", "torch.tensor([])"),
    # an array's values and dtype (its memory is copied here: see the README)
    ("as_tensor-array", "torch.as_tensor(np.arange(3, dtype=np.float32))"),
    ("as_tensor-array-int32", "torch.as_tensor(np.arange(3, dtype=np.int32).reshape(3, 1))"),
    ("as_tensor-array-dtype", "torch.as_tensor(np.arange(3.), dtype=torch.float32)"),
]]

# This module's refusals where upstream answers: the numpy types without a
# storage here (unsigned beyond uint8, complex) and the fills that are not
# numbers to the operator.
UNSTORED = ("uint16", "uint32", "uint64", "complex64", "complex128")


def _refusal(cid):
    kind, _, form = cid.partition("-")
    if form == "array_0d_in_list":
        return None  # the data is sized along its first path before any dtype is read, as upstream sizes it
    if kind in UNSTORED:
        if form == "array_0d":
            return ("NotImplementedError", "building a tensor from an array of dtype")
        if form == "full":
            return ("NotImplementedError", "complex") if kind == "complex128" else None
        return ("TypeError", "torch.tensor() takes numpy scalars of dtype bool, uint8, int8, int16, int32, "
                             "int64, float16, float32 and float64, and got numpy." + kind)
    return None


test_case = table_test(CASES, _refusal)
