"""Layer, group and RMS normalisation of rows whose statistics leave the dtype's
range (one or two huge elements among ones, inf, NaN) against upstream torch:
the rows it normalises, zeroes (squared deviations past the range) or answers
with NaN, by row length, the huge elements' places and the dtype."""
import pytest

from reduce_cases import compare, evaluate

# rows(d, big, other, dtype): rows of d ones with `big` at k (and `other` at
# k + 1, wrapping), one for each k; at(shape, k, big, dtype): ones with `big`
# at flat place k. ln(x, ...): native_layer_norm with the mean read as 0 where
# it is below the rounding of the row's sum (huge elements that cancel leave
# upstream a mean of rounding noise, which differs with its processor's
# vector width).
A = ("A = torch.ops.aten; "
     "rows = lambda d, big, other, dtype: [torch.tensor([[big if i == k else other if other is not None and "
     "i == (k + 1) % d else 1.0 for i in range(d)]], dtype=torch.float64).to(getattr(torch, dtype)) "
     "for k in range(d)]; "
     "at = lambda shape, k, big, dtype: torch.tensor([big if i == k else 1.0 for i in range(math.prod(shape))], "
     "dtype=torch.float64).view(shape).to(getattr(torch, dtype)); "
     "ln = lambda x, *args: (lambda y, m, r: [y, torch.where(m.abs() <= x.abs().amax(-1, keepdim=True) * x.shape[-1] "
     "* 2 ** -16, 0.0, m).to(m.dtype), r])(*A.native_layer_norm(x, *args)); ")
LENGTHS = (1, 2, 3, 6, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40)
HUGE = {
    "float32": ("2e19", "1e20", "1e30", "3e38", "inf", "nan"),
    "bfloat16": ("2e19", "1e20", "1e30", "3e38", "inf"),
    "float16": ("300.0", "7e4", "inf"),
    "float64": ("2e19", "1e155", "1e300", "1.7e308", "inf", "nan"),
}
PAIRS = ("None", "-big", "big")


def layer_cases():
    cases = []
    for dtype, mags in HUGE.items():
        for big in mags:
            for other in PAIRS:
                for d in LENGTHS:
                    if d == 1 and other != "None":
                        continue
                    o = other.replace("big", big)
                    cases.append("[ln(x, [%d], None, None, 1e-5) for x in rows(%d, %s, %s, %r)]"
                                 % (d, d, big, o, dtype))
    # Weight and bias, and a huge row among ordinary ones.
    for dtype in ("float32", "bfloat16", "float64"):
        for d in (2, 8, 9, 16):
            cases.append("[ln(x, [%d], torch.linspace(-1, 2, %d).to(x.dtype), "
                         "torch.linspace(3, -1, %d).to(x.dtype), 1e-5) for x in rows(%d, 1e30, -2e19, %r)]"
                         % (d, d, d, d, dtype))
        cases.append("ln(torch.cat([torch.arange(8.0).view(1, 8), rows(8, 3e38, None, 'float32')[0], "
                     "torch.arange(8.0).view(1, 8)]).to(getattr(torch, %r)), [8], None, None, 1e-5)" % dtype)
    cases.append("torch.nn.functional.layer_norm(T([[2e19, 1.0]]), (2,))")
    cases.append("torch.nn.functional.layer_norm(rows(12, 1e30, None, 'float32')[3].view(1, 3, 4), (3, 4))")
    return cases


def group_cases():
    cases = []
    for dtype in ("float32", "bfloat16", "float16", "float64"):
        for big in ("1e30", "-1e30", "2e19", "inf") if dtype != "float16" else ("7e4", "inf"):
            for n, c, hw, g in ((1, 4, 2, 2), (2, 6, 3, 3), (1, 8, 2, 1), (1, 16, 1, 2), (2, 4, 5, 4)):
                for k in (0, c * hw // g - 1):
                    x = "at((%d, %d, %d), %d, %s, %r)" % (n, c, hw, k, big, dtype)
                    cases.append("[torch.group_norm(%s, %d), torch.group_norm(%s, %d, torch.linspace(-1, 2, %d)"
                                 ".to(getattr(torch, %r)), torch.linspace(1, 0, %d).to(getattr(torch, %r)), 1.0)]"
                                 % (x, g, x, g, c, dtype, c, dtype))
    cases.append("A.native_group_norm(T([[[1e30, -1e30], [1.0, 2.0]]], 'bfloat16'), None, None, 1, 2, 2, 1, 1e-5)")
    return cases


def rms_cases():
    # Squares summed past float32's range (half types' too) scale the row by 0.
    return ["[torch.rms_norm(x, [%d], w) for x in rows(%d, %s, %s, %r) for w in (None, torch.linspace(-1, 2, %d)"
            ".to(x.dtype))]" % (d, d, big, other, dtype, d)
            for dtype, mags in (("float32", ("1e19", "2e19", "1e20", "3e38", "inf")), ("bfloat16", ("2e19", "1e20")),
                                ("float16", ("300.0", "inf")), ("float64", ("1e154", "1e155", "inf")))
            for big in mags for other in ("None", "-" + big) for d in (2, 3, 8, 9, 17, 33)]


@pytest.mark.parametrize("cases", [layer_cases(), group_cases(), rms_cases()],
                         ids=["layer_norm", "group_norm", "rms_norm"])
def test_rows_past_the_range_answer_as_upstream(cases):
    codes = [A + c for c in cases]
    assert compare(codes, evaluate(codes), evaluate(codes, oracle=True)) == []
