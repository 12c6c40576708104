"""The in-place updates optimizers make (lerp_, addcmul_, addcdiv_) and whole
optimizer steps against upstream: values, dtypes and shapes, the receiver
returned and broadcast refusals."""
import pytest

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

upstream, test_against_upstream = upstream_table(ENV, CASES, rtol=1e-6, atol=1e-7)
