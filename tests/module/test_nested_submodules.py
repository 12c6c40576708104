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


RESET = """
import json, torch
out = {"reset": repr(torch._dynamo.reset()), "compiler_reset": repr(torch.compiler.reset())}
ca = torch._C._dynamo.compiled_autograd
out["dynamic"] = [list(ca.set_autograd_compiler(None, True)), list(ca.set_autograd_compiler(None, False))]
out["cache_empty"] = ca.is_cache_empty()
print(json.dumps(out))
"""


def test_dynamo_reset_is_upstreams_no_op():
    r = run_python(RESET)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    assert ours == json.loads(run_oracle(RESET).strip().splitlines()[-1])


def test_compile_and_compiled_autograd_refuse_by_name():
    r = run_python("""
import torch
out = []
for f in (lambda: torch.compile(lambda x: x * 2)(torch.ones(2)),
          lambda: torch.compile(torch.nn.Linear(2, 2))(torch.ones(2)),
          lambda: torch._C._dynamo.compiled_autograd.set_autograd_compiler(lambda gm: gm, False)):
    try:
        f()
        out.append("served")
    except NotImplementedError as e:
        out.append(str(e).split(":")[0].split(". ")[0])
print(out)
""")
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.strip().splitlines()[-1] == str(["torch.compile is not available in this build"] * 2 + [
        "compiled autograd is not available in this build"])
