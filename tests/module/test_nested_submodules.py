"""Submodules recorded below a torch._C submodule are modules of their own,
whose members refuse by their full names (not AttributeErrors on a
placeholder)."""
import json

from conftest import run_python, run_oracle

CODE = """
import json, types
import torch
C = torch._C
out = {}
for path in ("_dynamo.compiled_autograd", "_dynamo.guards", "_dynamo.eval_frame"):
    m = C
    for part in path.split("."):
        m = getattr(m, part)
    out[path] = isinstance(m, types.ModuleType)
out["has"] = callable(C._dynamo.compiled_autograd.set_autograd_compiler)
print(json.dumps(out))
"""


def test_nested_submodules_are_modules_like_upstream():
    r = run_python(CODE)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    assert ours == json.loads(run_oracle(CODE).strip().splitlines()[-1])


def test_dynamo_reset_refuses_by_name():
    r = run_python("""
import torch
try:
    torch._dynamo.reset()
    print("served")
except NotImplementedError as e:
    print(str(e))
""")
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.strip().splitlines()[-1] == (
        "not implemented in torch._C shim: torch._C._dynamo.compiled_autograd.set_autograd_compiler")
