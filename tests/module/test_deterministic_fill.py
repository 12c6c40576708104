"""Deterministic mode and new memory: with torch.use_deterministic_algorithms(True) (and the fill of
uninitialised memory on, its default) the empty factories fill what they make -- NaN for floating types,
the largest value for integer types, True for bool -- as upstream does; the switches take only bools."""
import pytest

from conftest import ours_and_oracle_json

FILLS = r'''
import json, math, torch
torch.use_deterministic_algorithms(True)
x = torch.zeros(2, 3)
def show(f):
    try:
        t = f()
        v = t.view(torch.uint8) if t.dtype == torch.float8_e4m3fn else t
        return [str(t.dtype), list(t.shape), [repr(e) for e in v.flatten().tolist()]]
    except Exception as e:
        return type(e).__name__
cases = {
    "empty": lambda: torch.empty(2, 3),
    "empty_like": lambda: torch.empty_like(x),
    "empty_like_dtype": lambda: torch.empty_like(x, dtype=torch.int16),
    "new_empty": lambda: x.new_empty(4),
    "new_empty_dtype": lambda: x.new_empty((2,), dtype=torch.int32),
    "empty_strided": lambda: torch.empty_strided((2, 2), (2, 1)),
    "empty_zero_size": lambda: torch.empty(0, 3),
    "legacy_Tensor": lambda: torch.Tensor(3),
    "legacy_FloatTensor": lambda: torch.FloatTensor(2),
    "legacy_LongTensor": lambda: torch.LongTensor(2),
    "legacy_ByteTensor_size": lambda: torch.ByteTensor(torch.Size([2])),
}
for dt in ("float32", "float64", "float16", "bfloat16", "float8_e4m3fn", "uint8", "uint32", "int8",
           "int16", "int32", "int64", "bool"):
    cases["empty_" + dt] = (lambda d: lambda: torch.empty(3, dtype=getattr(torch, d)))(dt)
out = {k: show(f) for k, f in cases.items()}
torch.use_deterministic_algorithms(True, warn_only=True)
out["warn_only"] = show(lambda: torch.empty(2))
torch.utils.deterministic.fill_uninitialized_memory = False
out["fill_off"] = show(lambda: torch.empty(2)[:0])
torch.utils.deterministic.fill_uninitialized_memory = True
torch.use_deterministic_algorithms(False)
print(json.dumps(out))
'''


def test_empty_factories_fill_in_deterministic_mode():
    ours, upstream = ours_and_oracle_json(FILLS)
    assert ours == upstream


SWITCHES = r'''
import json, torch
def outcome(f):
    try:
        f()
        return ["ok", torch.are_deterministic_algorithms_enabled(),
                torch.is_deterministic_algorithms_warn_only_enabled()]
    except Exception as e:
        return [type(e).__name__, str(e)]
cases = [
    lambda: torch.use_deterministic_algorithms("yes"),
    lambda: torch.use_deterministic_algorithms(1),
    lambda: torch.use_deterministic_algorithms(None),
    lambda: torch.use_deterministic_algorithms(1.0),
    lambda: torch.use_deterministic_algorithms("False"),
    lambda: torch.use_deterministic_algorithms(True, warn_only="x"),
    lambda: torch.use_deterministic_algorithms(False, warn_only=1),
    lambda: torch.use_deterministic_algorithms(True, warn_only=True),
    lambda: torch.use_deterministic_algorithms(False),
]
out = [outcome(f) for f in cases]
def fill(v):
    try:
        torch.utils.deterministic.fill_uninitialized_memory = v
        return ["ok", torch.utils.deterministic.fill_uninitialized_memory]
    except Exception as e:
        return [type(e).__name__, str(e)]
out += [fill(v) for v in (1, None, "x", False, True)]
print(json.dumps(out))
'''


def test_determinism_switches_take_only_bools():
    ours, upstream = ours_and_oracle_json(SWITCHES)
    assert ours == upstream
