"""Results that must be tensors of their own, and the layouts, values and
addresses copies answer, against upstream torch: out-of-place results never
share their input's storage (upstream's documented aliases do), clone,
contiguous and the conversions give the memory format asked for, masked_fill
refuses values its receiver cannot hold and writes every aliased position of an
expanded receiver, and data_ptr() is the address of the view's first element."""
import pytest

from views_harness import check, run_both


def written(make, call):
    """The input and the result after 7 is written into the result, and whether they share storage."""
    return f"seq(x := {make}, r := {call}, r.fill_(7), [x, r, shares(r, x)])"


I64 = "T([[1, -2, 3], [4, 5, -6]])"
U8 = "T([1, 2, 250], 'uint8')"
F32 = "T([[1.5, -2.5], [3.5, 4.5]])"
NCHW = "torch.arange(120.).reshape(2, 3, 4, 5)"

FRESH = [
    ("abs_uint8", written(U8, "torch.abs(x)")),
    ("abs_uint8_t", written("T([[1, 2], [3, 4]], 'uint8').t()", "x.abs()")),
    ("abs_int64", written(I64, "torch.abs(x)")),
    ("ceil_int64", written(I64, "torch.ceil(x)")),
    ("floor_int64", written(I64, "torch.floor(x)")),
    ("round_int64", written(I64, "torch.round(x)")),
    ("round_int32_t", written("T([[1, 2], [3, 4]], 'int32').t()", "torch.round(x)")),
    ("round_decimals_int8", written("T([1, 2], 'int8')", "torch.round(x, decimals=0)")),
    ("ceil_uint8", written(U8, "x.ceil()")),
    ("floor_float", written(F32, "torch.floor(x)")),
    ("diff_n0", written(I64, "torch.diff(x, n=0)")),
    ("diff_n0_float", written(F32, "torch.diff(x, n=0, dim=0)")),
    ("stack_one", written(F32, "torch.stack([x])")),
    ("stack_one_dim1", written(F32, "torch.stack([x], dim=1)")),
    ("cat_one", written(F32, "torch.cat([x])")),
    ("clone", written(F32, "x.clone()")),
    ("to_copy", written(F32, "x.to(torch.float32, copy=True)")),
    # upstream's documented aliases: views of the same storage
    ("detach_aliases", written(F32, "x.detach()")),
    ("contiguous_aliases", written(F32, "x.contiguous()")),
    ("data_aliases", written(F32, "x.data")),
    ("abs_inplace_uint8", f"seq(x := {U8}, r := x.abs_(), [r is x, x])"),
    # upstream has no absolute value for the wide unsigned dtypes
    ("abs_uint32", "torch.abs(T([1, 2], 'uint32'))"),
    ("abs_inplace_uint32", "T([1, 2], 'uint32').abs_()"),
]

FORMATS = [
    ("clone_contiguous_t", f"{F32}.t().clone(memory_format=torch.contiguous_format)"),
    ("clone_preserve_t", f"{F32}.t().clone(memory_format=torch.preserve_format)"),
    ("clone_contiguous_fresh", written(F32, "x.clone(memory_format=torch.contiguous_format)")),
    ("clone_channels_last", f"{NCHW}.clone(memory_format=torch.channels_last)"),
    ("clone_channels_last_ones", "torch.arange(8.).reshape(2, 1, 4, 1).clone(memory_format=torch.channels_last)"),
    ("clone_channels_last_3d", "torch.arange(24.).reshape(1, 2, 3, 2, 2).clone(memory_format=torch.channels_last_3d)"),
    ("clone_channels_last_rank2", f"{F32}.clone(memory_format=torch.channels_last)"),
    ("clone_channels_last_3d_rank4", f"{NCHW}.clone(memory_format=torch.channels_last_3d)"),
    ("clone_of_channels_last", f"{NCHW}.contiguous(memory_format=torch.channels_last).clone()"),
    ("clone_contiguous_of_channels_last",
     f"{NCHW}.contiguous(memory_format=torch.channels_last).clone(memory_format=torch.contiguous_format)"),
    ("contiguous_channels_last", f"{NCHW}.transpose(1, 3).contiguous(memory_format=torch.channels_last)"),
    ("contiguous_channels_last_keeps",
     f"seq(x := {NCHW}.contiguous(memory_format=torch.channels_last), "
     "r := x.contiguous(memory_format=torch.channels_last), [r.stride(), shares(r, x)])"),
    ("contiguous_of_channels_last", f"{NCHW}.contiguous(memory_format=torch.channels_last).contiguous()"),
    ("contiguous_channels_last_rank2", f"{F32}.contiguous(memory_format=torch.channels_last)"),
    ("to_contiguous_t", f"{F32}.t().to(memory_format=torch.contiguous_format)"),
    ("to_channels_last", f"{NCHW}.to(memory_format=torch.channels_last)"),
    ("to_channels_last_same_object",
     f"seq(x := {NCHW}.contiguous(memory_format=torch.channels_last), x.to(memory_format=torch.channels_last) is x)"),
    ("to_dtype_channels_last", f"{NCHW}.to(torch.float64, memory_format=torch.channels_last)"),
    ("to_meta_channels_last",
     f"seq(r := {NCHW}.to('meta', memory_format=torch.channels_last), [r.stride(), r.device.type])"),
    ("float_contiguous_t_same_object", f"seq(x := {F32}.t(), x.float(memory_format=torch.contiguous_format) is x)"),
    ("float_preserve_same_object", f"seq(x := {F32}, x.float(memory_format=torch.preserve_format) is x)"),
    ("double_contiguous_t", f"{F32}.t().double(memory_format=torch.contiguous_format)"),
    ("double_preserve_t", f"{F32}.t().double(memory_format=torch.preserve_format)"),
    ("half_channels_last", f"{NCHW}.half(memory_format=torch.channels_last)"),
    ("bfloat16_preserve", f"{F32}.bfloat16(memory_format=torch.preserve_format)"),
    ("int_channels_last", f"{NCHW}.int(memory_format=torch.channels_last)"),
    ("long_contiguous_t", f"{F32}.t().long(memory_format=torch.contiguous_format)"),
    ("short_preserve", f"{F32}.short(memory_format=torch.preserve_format)"),
    ("char_preserve", f"{F32}.char(memory_format=torch.preserve_format)"),
    ("byte_contiguous", "T([[1.5, 2.5], [3.5, 4.5]]).byte(memory_format=torch.contiguous_format)"),
    ("bool_contiguous_t", f"{F32}.t().bool(memory_format=torch.contiguous_format)"),
    ("float_channels_last_rank2", f"{F32}.double(memory_format=torch.channels_last)"),
]


def fill(dtype, value):
    return f"T([0, 0], '{dtype}').masked_fill(T([True, False]), {value})"


OVERFLOW = [
    (f"fill_{dtype}_{vid}", fill(dtype, value))
    for dtype, values in [
        ("uint8", {"300": "300", "neg255": "-255", "neg256": "-256", "255": "255", "neg_half": "-0.5",
                   "255_5": "255.5", "127_9": "127.9", "nan": "float('nan')", "inf": "float('inf')",
                   "t300": "T(300)", "true": "True"}),
        ("int8", {"128": "128", "neg129": "-129", "127_9": "127.9", "neg_half": "-0.5", "neg128_9": "-128.9"}),
        ("int16", {"40000": "40000", "nan": "float('nan')"}),
        ("int32", {"big": "2**31", "f_big": "2147483647.9", "1e6": "1e6"}),
        ("int64", {"nan": "float('nan')", "neg_inf": "float('-inf')", "1e39": "1e39", "tnan": "T(float('nan'))"}),
        ("float16", {"1e6": "1e6", "65504": "65504.", "65519": "65519.", "inf": "float('inf')", "nan": "float('nan')",
                     "big_int": "70000", "t1e6": "T(1e6)"}),
        ("bfloat16", {"3_4e38": "3.4e38", "1e6": "1e6"}),
        ("float32", {"1e39": "1e39", "neg_1e39": "-1e39", "3_4e38": "3.4e38"}),
        ("float64", {"1e300": "1e300"}),
        ("bool", {"300": "300", "nan": "float('nan')"}),
    ]
    for vid, value in values.items()
]

MASKED = OVERFLOW + [
    ("fill_uint32", fill("uint32", "1")),
    ("fill_inplace_overflow", "T([1, 2], 'uint8').masked_fill_(T([True, True]), 256)"),
    ("fill_expanded_every_alias",
     "seq(b := torch.zeros(1), z := b.expand(3), r := z.masked_fill_(T([True, False, False]), 5.), [b, z, r is z])"),
    ("fill_expanded_rows",
     "seq(b := T([[1., 2.]]), z := b.expand(3, 2), z.masked_fill_(T([[False, True], [False, False], [False, False]]), "
     "9.), [b, z])"),
    ("fill_expanded_none",
     "seq(b := torch.zeros(1), z := b.expand(3), z.masked_fill_(T([False, False, False]), 5.), b)"),
]


def addr(expr):
    return f"__import__('ctypes').string_at({expr}, 8)"


ADDRESSES = [
    ("bytes_of_tensor", f"seq(x := T([1., 2.]), list({addr('x.data_ptr()')}))"),
    ("bytes_of_row_view", f"seq(x := T([[1., 2.], [3., 4.]]), list({addr('x[1].data_ptr()')}))"),
    ("bytes_of_int64_slice", f"seq(x := T([5, 6, 7]), list({addr('x[2:].data_ptr()')}))"),
    ("bytes_of_uint8", f"seq(x := T([1, 2, 3, 4, 5, 6, 7, 8, 9], 'uint8'), list({addr('x[1:].data_ptr()')}))"),
    ("bytes_of_bool", f"seq(x := T([True, False, True, True, False, False, True, False, True]), "
                      f"list({addr('x[1:].data_ptr()')}))"),
    ("bytes_after_write", f"seq(x := T([1., 2.]), x.add_(1), list({addr('x.data_ptr()')}))"),
    ("view_offsets",
     "seq(x := torch.zeros(2, 3), [x[1].data_ptr() - x.data_ptr(), x[:, 2].data_ptr() - x.data_ptr()])"),
    ("storage_address", "seq(x := torch.zeros(2, 3), v := x[1], [v.untyped_storage().data_ptr() == x.data_ptr(), "
                        "x.untyped_storage().data_ptr() == x.data_ptr()])"),
    ("clone_elsewhere", "seq(x := torch.zeros(3), x.clone().data_ptr() != x.data_ptr())"),
    ("empty_is_null", "[torch.empty(0).data_ptr(), torch.zeros(3)[3:].data_ptr()]"),
    ("meta_is_null",
     "[torch.empty(3, device='meta').data_ptr(), torch.empty(3, device='meta').untyped_storage().data_ptr()]"),
]

CASES = FRESH + FORMATS + MASKED + ADDRESSES



@pytest.fixture(scope="module")
def results():
    return run_both(CASES)


@pytest.mark.parametrize("cid", [c for c, _ in CASES])
def test_case(results, cid):
    ours, theirs = results[cid]
    check(ours, theirs)
