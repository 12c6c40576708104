"""The in-place updates optimizers make (lerp_, addcmul_, addcdiv_, add_ and
sub_ with alpha, the scalar updates, float16/bfloat16 ones included, and
the bfloat16 arithmetic with a number an Adam step makes out of place) and whole optimizer steps against
upstream: values, dtypes and shapes, the receiver returned and broadcast
refusals, and the bits of large updates and steps."""
import pytest

from conftest import requires_wide_vector_oracle
from expr_oracle import upstream_table

ENV = r'''
def grid(*shape, dtype=torch.float32, shift=0):
    n = 1
    for d in shape:
        n *= d
    return ((torch.arange(n, dtype=torch.float64) * 5 + shift) % 13 - 6.).div(7.).reshape(*shape).to(dtype)

def upd(method, *args, shape=(5, 7), dtype=torch.float32, **kw):
    x = grid(*shape, dtype=dtype)
    r = getattr(x, method)(*args, **kw)
    return [x, r is x]

def steps(make_opt, n=3, dtype=torch.float32):
    torch.manual_seed(0)
    w = torch.nn.Parameter(grid(4, 3, dtype=dtype))
    b = torch.nn.Parameter(grid(3, dtype=dtype, shift=2))
    opt = make_opt([w, b])
    x = grid(6, 4, dtype=dtype, shift=1)
    for _ in range(n):
        opt.zero_grad()
        ((x @ w + b) ** 2).sum().backward()
        opt.step()
    return [w.detach(), b.detach()]

F32, F64 = torch.float32, torch.float64
B, C = grid(5, 7, shift=3), grid(5, 7, shift=4).abs() + 0.5
B64, C64 = B.double(), C.double()
'''

CASES = [pytest.param(e, id=i) for i, e in [
    ("lerp_small_weight", "upd('lerp_', B, 0.1)"),
    ("lerp_large_weight", "upd('lerp_', B, 0.7)"),
    ("lerp_negative_weight", "upd('lerp_', B, -0.25)"),
    ("lerp_tensor_weight", "upd('lerp_', B, C / 4)"),
    ("lerp_float64", "upd('lerp_', B64, 0.1, dtype=F64)"),
    ("lerp_broadcast_end", "upd('lerp_', B[0], 0.1)"),
    ("addcmul_value", "upd('addcmul_', B, C, value=0.001)"),
    ("addcmul_float64", "upd('addcmul_', B64, C64, value=-0.5, dtype=F64)"),
    ("addcdiv_value", "upd('addcdiv_', B, C, value=-1e-3)"),
    ("addcdiv_unit", "upd('addcdiv_', B, C)"),
    ("addcdiv_float64", "upd('addcdiv_', B64, C64, value=0.25, dtype=F64)"),
    ("addcmul_receiver_too_small", "upd('addcmul_', B, C, shape=(7,))"),
    ("addcdiv_receiver_too_small", "upd('addcdiv_', B, C, shape=(1, 7))"),
    ("lerp_receiver_too_small", "upd('lerp_', B, 0.1, shape=(5, 1))"),
    ("adamw_steps", "steps(lambda p: torch.optim.AdamW(p, lr=0.01))"),
    ("adam_steps_float64", "steps(lambda p: torch.optim.Adam(p, lr=0.01, weight_decay=0.1), dtype=F64)"),
    ("sgd_momentum_steps", "steps(lambda p: torch.optim.SGD(p, lr=0.01, momentum=0.9, nesterov=True))"),
    ("rmsprop_steps", "steps(lambda p: torch.optim.RMSprop(p, lr=0.01))"),
]]



# Bit-exact updates: each case returns exact integer fingerprints of the
# receiver's bits after the update, over a million elements (the worker
# pool's chunk grid with a partial last chunk and vector) of values spread
# over many binades, where a fused multiply-add and a product followed by a
# sum round differently in about one element in five.
EXACT_ENV = r'''
def make(n, dtype, seed, shape=None):
    g = torch.Generator().manual_seed(seed)
    # Powers of two from 2**-6 to 2**6 as scales: exact on both sides.
    scale = torch.tensor([2.0 ** k for k in range(-6, 7)], dtype=torch.float64)[torch.randint(0, 13, (n,), generator=g)]
    t = torch.randn(n, generator=g, dtype=torch.float64) * scale
    # float16 through float32: a double's direct rounding to float16 is the
    # processor's choice upstream.
    return t.to(dtype) if dtype != torch.float16 else t.float().to(dtype)

def fp(t):
    ints = {2: torch.int16, 4: torch.int32, 8: torch.int64}[t.element_size()]
    bits = t.contiguous().reshape(-1).view(ints).to(torch.int64)
    pos = torch.arange(1, bits.numel() + 1, dtype=torch.int64)
    return (bits.sum().item(), (bits * pos).sum().item(), ((bits ^ (pos * 40503)) * pos).sum().item())

class T:
    """A tensor operand made from a seed, optionally shaped by `f`."""
    def __init__(self, seed, f=None):
        self.seed, self.f = seed, f

def run(method, n, dtype, *args, **kw):
    x = make(n, dtype, 1)
    ops = [(a.f or (lambda t: t))(make(n, dtype, a.seed)) if isinstance(a, T) else a for a in args]
    r = getattr(x, method)(*ops, **kw)
    return [fp(x), r is x]

def run_parameter(method, n, dtype, *args, **kw):
    # A parameter's update under no_grad, as an optimizer's step makes it.
    x = torch.nn.Parameter(make(n, dtype, 1))
    ops = [make(n, dtype, a.seed) if isinstance(a, T) else a for a in args]
    with torch.no_grad():
        r = getattr(x, method)(*ops, **kw)
    return [fp(x.detach()), r is x]

def run_new(method, n, dtype, *args):
    # An out-of-place operation: the result's bits, and the operand's unchanged.
    x = make(n, dtype, 1)
    return [fp(getattr(x, method)(*args)), fp(x)]

def edges(dtype, n=37):
    # A NaN, infinities, zeros, the smallest and largest values and values a
    # step from a rounding tie, repeated past a vector's length.
    f = torch.finfo(dtype)
    base = torch.tensor([float('nan'), float('inf'), -float('inf'), 0.0, -0.0, f.tiny, -f.tiny,
                         f.max, -f.max, 1.0 + f.eps, -1.0 - f.eps, 3.0, -0.5], dtype=dtype)
    return base.repeat(n)

def fp_nan(t):
    # A NaN's bit pattern follows upstream's vector kernels: its places count,
    # its bits do not.
    nan = t.isnan()
    return [fp(torch.where(nan, torch.zeros_like(t), t)), nan.nonzero().reshape(-1).tolist()]

def run_edges(method, dtype, *args):
    x = edges(dtype)
    r = getattr(x, method)(*args)
    return [fp_nan(x), fp_nan(r), r is x]

def weights(t):
    # Weights on both sides of one half, the halves themselves and the ends.
    w = t.remainder(1.5) - 0.25
    w[::97] = 0.5
    w[1::97] = -0.5
    w[2::97] = 1.0
    return w

# (Adam's steps take a square root, which upstream's float kernels round
# differently from the correctly rounded one in about one element in 150, so
# they are compared within tolerance above.)
def steps_bits(make_opt, steps=3, dtype=torch.float32):
    p = torch.nn.Parameter(make(1031 * 977, dtype, 11).reshape(1031, 977))
    opt = make_opt([p])
    for s in range(steps):
        p.grad = make(1031 * 977, dtype, 20 + s).reshape(1031, 977)
        opt.step()
    return fp(p.detach())

N = 1_000_003
F32, F64, BF16, F16 = torch.float32, torch.float64, torch.bfloat16, torch.float16
'''

EXACT_CASES = [pytest.param(e, id=i) for i, e in [
    ("bits_lerp_small", "run('lerp_', N, F32, T(2), 0.1)"),
    ("bits_lerp_large", "run('lerp_', N, F32, T(2), 0.7)"),
    ("bits_lerp_near_half", "run('lerp_', N, F32, T(2), 0.49999997)"),
    ("bits_lerp_tensor_weight", "run('lerp_', N, F32, T(2), T(3, weights))"),
    ("bits_lerp_float64", "run('lerp_', N, F64, T(2), 0.3)"),
    ("bits_lerp_tensor_float64", "run('lerp_', N, F64, T(2), T(3, weights))"),
    ("bits_addcmul", "run('addcmul_', N, F32, T(2), T(3), value=0.001)"),
    ("bits_addcmul_unit", "run('addcmul_', N, F32, T(2), T(3))"),
    ("bits_addcmul_float64", "run('addcmul_', N, F64, T(2), T(3), value=-0.37)"),
    ("bits_addcdiv", "run('addcdiv_', N, F32, T(2), T(3, torch.abs), value=0.001)"),
    ("bits_addcdiv_unit", "run('addcdiv_', N, F32, T(2), T(3, torch.abs))"),
    ("bits_addcdiv_float64", "run('addcdiv_', N, F64, T(2), T(3, torch.abs), value=-0.37)"),
    ("bits_add_alpha", "run('add_', N, F32, T(2), alpha=-0.01)"),
    ("bits_sub_alpha", "run('sub_', N, F32, T(2), alpha=3)"),
    ("bits_add_alpha_float64", "run('add_', N, F64, T(2), alpha=0.1)"),
    ("bits_add_tensor", "run('add_', N, F32, T(2))"),
    ("bits_mul_scalar", "run('mul_', N, F32, 0.999)"),
    ("bits_mul_scalar_bfloat16", "run('mul_', N, BF16, 0.999)"),
    ("bits_mul_scalar_float16", "run('mul_', N, F16, 0.9)"),
    ("bits_mul_int_bfloat16", "run('mul_', 37, BF16, 3)"),
    ("bits_mul_scalar_parameter_bfloat16", "run_parameter('mul_', N, BF16, 0.99)"),
    ("bits_div_scalar", "run('div_', N, F32, 3.0)"),
    ("bits_sub_scalar", "run('sub_', N, F64, 0.1)"),
    ("bits_add_scalar_bfloat16", "run('add_', N, BF16, 0.3)"),
    ("bits_add_eps_bfloat16", "run('add_', N, BF16, 1e-8)"),
    ("bits_sub_scalar_float16", "run('sub_', N, F16, 0.1)"),
    ("bits_add_int_bfloat16", "run('add_', 37, BF16, 3)"),
    ("bits_iadd_scalar_float16", "run('__iadd__', N, F16, 0.3)"),
    ("bits_isub_scalar_bfloat16", "run('__isub__', 37, BF16, 0.3)"),
    ("bits_add_scalar_parameter_bfloat16", "run_parameter('add_', N, BF16, 1e-8)"),
    ("bits_add_scalar_edges_bfloat16", "run_edges('add_', BF16, 0.3)"),
    ("bits_sub_scalar_edges_float16", "run_edges('sub_', F16, -2.5)"),
    ("bits_mul_scalar_edges_bfloat16", "run_edges('mul_', BF16, 0.999)"),
    ("bits_div_scalar_new_bfloat16", "run_new('div', N, BF16, 0.7)"),
    ("bits_mul_scalar_new_bfloat16", "run_new('mul', N, BF16, 1.3)"),
    ("bits_add_scalar_new_bfloat16", "run_new('add', N, BF16, 1e-3)"),
    ("bits_sub_scalar_new_bfloat16", "run_new('sub', 37, BF16, 0.3)"),
    ("bits_div_scalar_edges_bfloat16", "run_edges('div', BF16, 0.7)"),
    ("bits_add_scalar_edges_new_bfloat16", "run_edges('add', BF16, 1e-3)"),
    ("bits_lerp_bfloat16", "run('lerp_', N, BF16, T(2), 0.1)"),
    ("bits_lerp_large_float16", "run('lerp_', N, F16, T(2), 0.7)"),
    ("bits_lerp_tensor_bfloat16", "run('lerp_', N, BF16, T(2), T(3, weights))"),
    ("bits_addcmul_bfloat16", "run('addcmul_', N, BF16, T(2), T(3), value=0.001)"),
    ("bits_addcmul_float16", "run('addcmul_', N, F16, T(2), T(3), value=-0.37)"),
    ("bits_addcdiv_bfloat16", "run('addcdiv_', N, BF16, T(2), T(3, torch.abs), value=-0.001)"),
    ("bits_addcdiv_float16", "run('addcdiv_', N, F16, T(2), T(3, torch.abs), value=0.25)"),
    ("bits_addcdiv_parameter_bfloat16", "run_parameter('addcdiv_', N, BF16, T(2), T(3), value=-0.001)"),
    ("bits_addcmul_parameter_float16", "run_parameter('addcmul_', N, F16, T(2), T(3), value=0.01)"),
    ("bits_lerp_small_tensor", "run('lerp_', 37, F32, T(2), 0.1)"),
    ("bits_lerp_small_tensor_bfloat16", "run('lerp_', 37, BF16, T(2), 0.1)"),
    ("bits_addcmul_small_tensor", "run('addcmul_', 37, F32, T(2), T(3), value=0.5)"),
    ("bits_sgd_momentum", "steps_bits(lambda p: torch.optim.SGD(p, lr=0.01, momentum=0.9))"),
    ("bits_adamw_bfloat16", "steps_bits(lambda p: torch.optim.AdamW(p, lr=0.01), dtype=BF16)"),
    ("bits_sgd_dampening", "steps_bits(lambda p: torch.optim.SGD(p, lr=0.01, momentum=0.5, dampening=0.25))"),
]]

# The fingerprints are Python ints, compared exactly whatever the tolerance.
upstream, test_against_upstream = upstream_table(ENV + EXACT_ENV, CASES, rtol=1e-6, atol=1e-7)
upstream_bits, _against_upstream_bits = upstream_table(ENV + EXACT_ENV, EXACT_CASES, rtol=1e-6, atol=1e-7,
                                                       fixture="upstream_bits")


# Upstream's fused and unfused roundings follow the kernels its processor
# runs: the fingerprints are compared where those are its wide x86 ones.
@pytest.mark.parametrize("expr", EXACT_CASES)
def test_bits_against_upstream(request, expr):
    requires_wide_vector_oracle()
    _against_upstream_bits(request, expr)
