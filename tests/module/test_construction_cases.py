"""Construction, shape and in-place cases against upstream, one table: each
program records results (dtype, shape, strides, values, autograd flags) or
the exception type, and both sides must record the same. A second table
holds the calls this build refuses by name where upstream serves them."""
import functools
import json

import pytest

from conftest import ours_and_oracle_json, run_python
from test_shape_chains_generated import RUNNER

CASES = [
    ("new_full_leaf", "x = torch.tensor([1., 2.], requires_grad=True)\na = x.new_full((2,), 3.5)\nrec.append(desc(a))\n"
                      "(a * x).sum().backward()\nrec.append(desc(x.grad))"),
    ("new_empty_leaf", "x = torch.tensor([1., 2.], requires_grad=True)\na = x.new_empty(2).fill_(2.)\n"
                       "rec.append(desc(a))\n(a * x).sum().backward()\nrec.append(desc(x.grad))"),
    ("tensor_of_grad_tensor", "s = torch.tensor([1., 2.], requires_grad=True)\nt = torch.Tensor(s)\nrec.append(desc(t))\n"
                              "rec.append([t._is_view(), t.data_ptr() == s.data_ptr(), t is s])\n"
                              "t.sum().backward()\nrec.append(desc(s.grad))"),
    ("tensor_of_tensor_writes_through", "s = torch.zeros(3)\nt = torch.Tensor(s)\nt.add_(1)\nrec.append(desc(s))\n"
                                        "rec.append([t._is_view()])"),
    ("broadcast_tensors_flags", "a = torch.ones(2, 1, requires_grad=True)\nb = torch.ones(3)\n"
                                "o = torch.broadcast_tensors(a, b)\nrec.append(desc(o))\no[1].sum().backward()"),
    ("broadcast_tensors_same_shape", "a = torch.ones(2, 3, requires_grad=True)\nb = torch.ones(3)\n"
                                     "o = torch.broadcast_tensors(a, b)\nrec.append([o[0] is a, o[1]._is_view()])"),
    ("stack_channels_last", "x = torch.randn(2, 3, 4, 5).contiguous(memory_format=torch.channels_last)\n"
                            "rec.append([torch.stack([x, x], d).stride() for d in range(-5, 5)])"),
    ("cat_channels_last_3d", "x = torch.randn(2, 3, 2, 4, 5).contiguous(memory_format=torch.channels_last_3d)\n"
                             "rec.append([desc(torch.cat([x, x], d)) for d in (-1, 0, 2)])"),
    ("cat_mixed_formats", "x = torch.randn(2, 3, 4, 5)\n"
                          "rec.append(desc(torch.cat([x.contiguous(memory_format=torch.channels_last), x], 1)))"),
    ("clone_permuted_expanded", "x = torch.randn(3, 1, 4).permute(2, 0, 1).expand(4, 3, 5)\nrec.append(desc(x.clone()))\n"
                                "rec.append(desc(torch.randn(2, 1, 3).expand(2, 4, 3).transpose(0, 2).clone()))"),
    ("full_like_channels_last", "x = torch.randn(2, 3, 4, 5)\n"
                                "rec.append(desc(torch.full_like(x, 2., memory_format=torch.channels_last)))"),
    ("full_like_channels_last_2d", "rec.append(desc(torch.full_like(torch.randn(2, 3), 2., "
                                   "memory_format=torch.channels_last)))"),
    ("full_like_tensor_fill", "x = torch.randn(2, 3, 4, 5).contiguous(memory_format=torch.channels_last)\n"
                              "rec.append(desc(torch.full_like(x, torch.tensor(2.))))"),
    ("linspace_f32_many", "r = torch.linspace(0, 2 ** 24, 2 ** 24 + 1)\nrec.append(desc(r[3350:3360]))"),
    ("linspace_u8_negative_start", "rec.append(desc(torch.linspace(-5, 17, 7, dtype=torch.uint8)))"),
    ("linspace_u8_wrapped_end", "rec.append(desc(torch.linspace(200, -100, 9, dtype=torch.uint8)))"),
    ("linspace_f16_many", "rec.append(desc(torch.linspace(-3, 7, 5001, dtype=torch.float16)))"),
    ("linspace_f16_past_range", "rec.append(desc(torch.linspace(0.1, 100.3, 70001, dtype=torch.float16)[::97]))"),
    ("linspace_bf16_many", "rec.append(desc(torch.linspace(-1000., 1000., 7777, dtype=torch.bfloat16)))"),
    ("linspace_f16_overflow", "rec.append(desc(torch.linspace(0, 2 ** 20, 5, dtype=torch.float16)))"),
    ("linspace_i8_overflow", "rec.append(desc(torch.linspace(200, -100, 9, dtype=torch.int8)))"),
    ("arange_f16_overflow", "rec.append(desc(torch.arange(3.5e38, 3.5e38 + 1, dtype=torch.float16)))"),
    ("arange_u32", "rec.append(desc(torch.arange(0, 5, dtype=torch.uint32)))"),
    ("eye_u32", "rec.append(desc(torch.eye(2, dtype=torch.uint32)))"),
    ("addcmul_broadcast", "a = torch.randn(64, 33)\nb = torch.randn(33)\nc = torch.randn(64, 1)\n"
                          "rec.append(desc(a.clone().addcmul_(b, c, value=0.7)))\n"
                          "rec.append(desc((b * c).addcmul_(b, c, value=-1.0)))"),
    ("addcmul_strided", "a = torch.randn(33, 64).t()\nb = torch.randn(64, 33)\n"
                        "rec.append(desc(a.clone().addcmul_(b.flip(0), a * 1.1, value=-0.3)))\n"
                        "rec.append(desc(a.half().addcmul_(b.half()[:, :1], b.half(), value=0.7)))"),
    ("addcdiv_broadcast", "a = torch.randn(8, 5)\nrec.append(desc(a.clone().addcdiv_(torch.randn(5), "
                          "torch.rand(8, 1) + 1, value=0.7)))"),
    ("unflatten_0d", "rec.append(desc(torch.tensor(2.).unflatten(0, (1, -1))))"),
    ("is_view", "x = torch.randn(3, 4)\nrec.append([x.t().flip(0)._is_view(), torch.randn(1, 3, 1).permute(2, 1, 0)._is_view(),"
                " x.t().reshape(-1)._is_view(), x.reshape(-1)._is_view(), [c._is_view() for c in x.chunk(2)],"
                " [c._is_view() for c in x.unbind(1)], x.detach()._is_view(), x.contiguous()._is_view(),"
                " x.view_as(x)._is_view(), x.expand(2, 3, 4)._is_view()])"),
    ("lerp_number_end", "rec.append(desc(torch.ones(2).lerp_(1.0, 0.5)))"),
    ("frombuffer_other_format", "import array\n"
                                "rec.append(desc(torch.frombuffer(array.array('i', [1, 2]), dtype=torch.uint8)))"),
]

REFUSED = [
    ("outer_out", "torch.outer(torch.ones(2), torch.ones(2), out=torch.empty(2, 2))"),
    ("asarray_no_copy", "torch.asarray(torch.ones(2), copy=False)"),
]


@functools.cache
def answers():
    """Both sides' records, one process each for the whole table."""
    code = (RUNNER % "PROGRAMS_GIVEN").replace("GENERATORS", "PROGRAMS_GIVEN = " + json.dumps([s for _, s in CASES]))
    return ours_and_oracle_json(code)


@pytest.mark.parametrize("index", [pytest.param(i, id=name) for i, (name, _) in enumerate(CASES)])
def test_case_matches_upstream(index):
    ours, theirs = answers()
    assert ours[index] == theirs[index]


@pytest.mark.parametrize("call", [pytest.param(call, id=name) for name, call in REFUSED])
def test_refused_by_name(call):
    r = run_python(f"""
import torch
try:
    {call}
    print("served")
except NotImplementedError as e:
    print(str(e).split(" -- ")[0])
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1].startswith("not implemented in torch._C shim: ")
