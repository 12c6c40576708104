"""Shapes, strides, devices and refusals of shape and metadata operations, on CPU and meta, against upstream
torch; finfo/iinfo printing; and a seeded generated meta-vs-CPU comparison of layouts."""
import pytest

from conftest import assert_same_as_upstream, ours_and_oracle_json

SILENTLY_WRONG = [
    pytest.param("torch.matmul(torch.ones(0), torch.ones(2, 0, 5))", id="matmul_vec_batched_empty_inner"),
    pytest.param("torch.matmul(torch.ones(0), torch.ones(3, 1, 0, 5))", id="matmul_vec_batched4d_empty_inner"),
    pytest.param("torch.matmul(torch.ones(0, requires_grad=True), torch.ones(2, 0, 5))", id="matmul_vec_grad"),
    pytest.param("torch.matmul(torch.ones(4), torch.ones(2, 4, 5))", id="matmul_vec_batched"),
    pytest.param("torch.matmul(torch.ones(2, 3), torch.ones(2, 3, 0))", id="matmul_mat_batched_empty"),
    pytest.param("torch.matmul(torch.ones(2, 3, 0), torch.ones(0))", id="matmul_batched_vec_empty"),
    pytest.param("torch.empty(3, 4, 2, 2, device='meta').contiguous(memory_format=torch.channels_last)",
                 id="meta_contiguous_channels_last"),
    pytest.param("torch.empty(3, 4, 2, 2, 2, device='meta').contiguous(memory_format=torch.channels_last_3d)",
                 id="meta_contiguous_channels_last_3d"),
    pytest.param("torch.empty(3, 2, 2, 4, device='meta').permute(0, 3, 1, 2)"
                 ".contiguous(memory_format=torch.channels_last)", id="meta_contiguous_already_channels_last"),
    pytest.param("torch.empty((), device='meta').contiguous(memory_format=torch.channels_last)",
                 id="meta_contiguous_0d"),
    pytest.param("torch.empty(3, 4, 2, 2, device='meta').contiguous(memory_format=torch.channels_last_3d)",
                 id="meta_contiguous_wrong_rank"),
    pytest.param("torch.isfinite(torch.empty(3, dtype=torch.int64, device='meta'))", id="meta_isfinite_int"),
    pytest.param("torch.isfinite(torch.empty(3, dtype=torch.bool, device='meta'))", id="meta_isfinite_bool"),
    pytest.param("torch.isfinite(torch.zeros(3, 4, dtype=torch.int32).t())", id="isfinite_int_transposed"),
    pytest.param("(torch.zeros(1, 2, 1, dtype=torch.bool).expand(3, 2, 4) == "
                 "torch.zeros(1, 4, 2, dtype=torch.float16).transpose(-1, -2))", id="mixed_dtype_compare_layout"),
    pytest.param("(torch.zeros(1, 2, 1, dtype=torch.int32).expand(3, 2, 4) + "
                 "torch.zeros(1, 4, 2).transpose(-1, -2))", id="mixed_dtype_add_layout"),
    pytest.param("(torch.zeros(1, 2, 1).expand(3, 2, 4) + torch.zeros(1, 4, 2).transpose(-1, -2))",
                 id="same_dtype_add_layout"),
    pytest.param("(torch.zeros(4, 3, dtype=torch.int64).t() * torch.zeros(3, 4))", id="mixed_dtype_dense_layout"),
    pytest.param("torch.empty(7, 3, 0)[1:7:2]", id="empty_slice_step"),
    pytest.param("torch.empty(7, 3, 0)[2:]", id="empty_slice_start"),
    pytest.param("torch.empty(7, 0, 3)[:, :, 1:]", id="empty_slice_last"),
    pytest.param("torch.empty(4, 3, 2, device='meta').transpose(1, 2).repeat_interleave(2, 2)",
                 id="meta_repeat_interleave_strided"),
    pytest.param("torch.arange(24.).view(4, 3, 2).transpose(1, 2).repeat_interleave(2, 2)",
                 id="repeat_interleave_strided"),
]


# Views of tensors with a dimension of size 0, and fresh tensors laid out
# like them: a size 0 steps as a size 1, so offsets and strides are those
# of the other sizes.
EMPTY_VIEWS = [pytest.param(e, id=e) for e in [
    "torch.zeros(2, 0)[1]", "torch.zeros(2, 0).select(0, -1)", "torch.zeros(2, 0).unbind(0)[1]",
    "torch.zeros(2, 0).split(1)[1]", "torch.zeros(2, 0)[2:]", "torch.zeros(3, 0, 4)[2]",
    "torch.zeros(3, 0, 4)[:, :, 2]", "torch.zeros(3, 0, 4)[2, :, 3]", "torch.zeros(3, 0, 4).transpose(0, 2)[3]",
    "torch.zeros(3, 0, 4).unbind(2)[3]", "torch.zeros(3, 0, 4).split(3, 2)[1]", "torch.zeros(3, 0, 4).chunk(2, 0)[1]",
    "torch.zeros(3, 0, 4)[::2, :, 3]", "torch.zeros(3, 0, 4)[1][:, 2]", "torch.zeros(3, 0, 4)[2].view(0, 2, 2)",
    "torch.zeros(0, 5)[:, 3]", "torch.zeros(0, 5).t()[4]", "torch.zeros(0, 4, 0)", "torch.empty(2, 0, 3, dtype=torch.int8)",
    "torch.zeros(2, 0).as_strided((0,), (1,), 1)", "torch.zeros(5)[3:2]",
    "torch.zeros(2, 0).t().contiguous()", "torch.zeros(0, 3).t().clone()", "torch.empty_like(torch.zeros(3, 0, 4).permute(2, 0, 1))",
    "torch.zeros(1, 0).expand(5, 0).contiguous()", "torch.zeros(4, 0, 3)[::2].clone()",
    "torch.zeros(2, 0, 3, 3).contiguous(memory_format=torch.channels_last)",
    "torch.zeros(2, 3, 0, 3).contiguous(memory_format=torch.channels_last).clone()",
    "torch.zeros(1, 0, 1).transpose(0, 2).contiguous()", "torch.zeros(2, 0).t().clone(memory_format=torch.contiguous_format)",
    "torch.zeros(2, 0).t() + 1", "torch.zeros(3, 0, 4)[3]", "torch.zeros(3, 0, 4)[:, :, 4]",
]]


SIZES = [
    pytest.param("torch.Size([torch.tensor(3), 2])", id="tensor_item"),
    pytest.param("torch.Size([2, 'a'])", id="str_item"),
    pytest.param("torch.Size('ab')", id="string"),
    pytest.param("torch.Size([torch.tensor(3.), 2])", id="float_tensor_item"),
    pytest.param("torch.Size([torch.tensor([3]), True])", id="one_element_tensor_and_bool"),
    pytest.param("torch.Size([2.0])", id="float_item"),
    pytest.param("torch.Size([None])", id="none_item"),
    pytest.param("torch.Size(5)", id="not_iterable"),
    pytest.param("torch.Size(iter([1, 2]))", id="iterator"),
    pytest.param("torch.Size([-1, 0])", id="negative"),
]


REFUSALS = [
    pytest.param("torch.empty(2, device='meta').copy_(torch.empty(3, device='meta'))", id="meta_copy_mismatch"),
    pytest.param("torch.empty(2, device='meta').copy_(torch.empty(2, 2, device='meta'))", id="meta_copy_wider"),
    pytest.param("torch.empty(2, 1, device='meta').copy_(torch.empty(2, 3, device='meta'))",
                 id="meta_copy_into_singleton"),
    pytest.param("torch.empty(2, 3, device='meta').copy_(torch.empty(3, device='meta'))", id="meta_copy_broadcast"),
    pytest.param("torch.cat([torch.tensor(1.)])", id="cat_0d"),
    pytest.param("torch.cat([torch.ones(0), torch.tensor(1.)])", id="cat_0d_after_empty"),
    pytest.param("torch.tensor(5).roll(1, 0)", id="roll_0d"),
    pytest.param("torch.tensor(5).roll(1)", id="roll_0d_flat"),
    pytest.param("torch.tensor(5).unbind(0)", id="unbind_0d"),
    pytest.param("torch.empty(4, 3, device='meta').nonzero()", id="meta_nonzero"),
    pytest.param("torch.where(torch.empty(4, 3, device='meta', dtype=torch.bool))", id="meta_where_mask"),
    pytest.param("~torch.tensor(1.)", id="invert_float"),
    pytest.param("~torch.ones(2, dtype=torch.float16)", id="invert_half"),
    pytest.param("~torch.tensor([1, 2])", id="invert_int"),
    pytest.param("torch.iinfo(torch.bool)", id="iinfo_bool"),
    pytest.param("torch.iinfo(torch.float32)", id="iinfo_float"),
    pytest.param("torch.finfo(torch.int32)", id="finfo_int"),
    pytest.param("torch.empty(0, 3).amax(0)", id="amax_empty_dim"),
    pytest.param("torch.empty(0, 3).argmin(0)", id="argmin_empty_dim"),
    pytest.param("torch.empty(0, 3).amax()", id="amax_empty_all"),
    pytest.param("torch.empty(0, 3).argmin()", id="argmin_empty_all"),
    pytest.param("torch.empty(0, 3, device='meta').amax(0)", id="meta_amax_empty_dim"),
    pytest.param("torch.empty(0, 3, device='meta').amax()", id="meta_amax_empty_all"),
    pytest.param("torch.empty(0, 3, device='meta').argmin(0)", id="meta_argmin_empty_dim"),
    pytest.param("torch.empty(0, 3, device='meta').argmin()", id="meta_argmin_empty_all"),
]


@pytest.mark.parametrize("expr", SILENTLY_WRONG + EMPTY_VIEWS + SIZES + REFUSALS)
def test_as_upstream(expr):
    """Shapes, strides, offsets and devices given without an error, torch.Size's items, and refusals."""
    assert_same_as_upstream(expr)


@pytest.mark.parametrize("dtype", ["float32", "float64", "float16", "bfloat16", "complex64", "float8_e4m3fn",
                                   "float8_e8m0fnu", "int8", "uint8", "int32", "int64", "uint64", "uint16"])
def test_info_printing_as_upstream(dtype):
    kind = "iinfo" if "int" in dtype else "finfo"
    code = ("import json, torch\n"
            f"i = torch.{kind}(torch.{dtype})\n"
            "print(json.dumps([repr(i), str(i)]))\n")
    ours, theirs = ours_and_oracle_json(code)
    assert ours == theirs


GENERATED = r'''
import json, random, torch
OPS = ["transpose", "permute", "slice", "cl", "unsqueeze", "expand", "add_other", "sum", "matmul", "cat",
       "repeat_interleave", "reshape", "contiguous", "mul_scalar", "select"]
def step(rng, x, name):
    r = x.dim()
    if name == "transpose" and r >= 2:
        return x.transpose(rng.randrange(r), rng.randrange(r))
    if name == "permute" and r >= 1:
        p = list(range(r)); rng.shuffle(p); return x.permute(p)
    if name == "slice" and r >= 1:
        d = rng.randrange(r); n = x.shape[d]
        return x.narrow(d, 0, n) if n == 0 else x[(slice(None),) * d + (slice(rng.randrange(n), None, rng.choice([1, 2])),)]
    if name == "cl" and r == 4:
        return x.contiguous(memory_format=torch.channels_last)
    if name == "unsqueeze":
        return x.unsqueeze(rng.randrange(r + 1))
    if name == "expand" and r >= 1 and 1 in x.shape:
        return x.expand([3 if s == 1 else s for s in x.shape])
    if name == "add_other" and r >= 1:
        other = torch.zeros(list(x.shape[-2:]), dtype=rng.choice([torch.float32, torch.float64]), device=x.device)
        return x + other
    if name == "sum" and r >= 1:
        return x.sum(rng.randrange(r), keepdim=rng.choice([True, False]))
    if name == "matmul" and r >= 2:
        return torch.matmul(x, torch.zeros(x.shape[-1], 2, device=x.device))
    if name == "cat" and r >= 1:
        return torch.cat([x, x], rng.randrange(r))
    if name == "repeat_interleave" and r >= 1:
        return x.repeat_interleave(2, rng.randrange(r))
    if name == "reshape":
        return x.reshape(-1)
    if name == "contiguous":
        return x.contiguous()
    if name == "mul_scalar":
        return x * 2
    if name == "select" and r >= 1:
        d = rng.randrange(r)
        return x.select(d, 0) if x.shape[d] > 0 else x
    return x
def run(seed, device):
    rng = random.Random(seed)
    shape = [rng.choice([1, 2, 3]) for _ in range(rng.randrange(1, 5))]
    x = torch.zeros(shape, device=device)
    trace = []
    for _ in range(rng.randrange(1, 6)):
        name = rng.choice(OPS)
        try:
            x = step(rng, x, name)
        except Exception as e:
            trace.append([name, type(e).__name__])
            break
        # Strides of dimensions of size 1 are left out: they address nothing.
        trace.append([name, list(x.shape), [st for st, n in zip(x.stride(), x.shape) if n != 1],
                      x.storage_offset() if device == "cpu" else None, x.device.type])
    return trace
print(json.dumps({d: [run(s, d) for s in range(300)] for d in ("cpu", "meta")}))
'''


def test_generated_meta_and_cpu_layouts_as_upstream():
    """Three hundred seeded programs of views, copies, joins, reductions and products, on CPU and on meta:
    every step's shape, strides (of dimensions longer than 1), storage offset (CPU) and device as upstream's."""
    ours, theirs = ours_and_oracle_json(GENERATED, timeout=600)
    for device in ("cpu", "meta"):
        for seed, (a, b) in enumerate(zip(ours[device], theirs[device])):
            assert a == b, (device, seed)
