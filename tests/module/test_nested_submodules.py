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


EVAL_FRAME_SWITCHES = """
import json, torch
e = torch._C._dynamo.eval_frame
out = {"isolate": [e.get_eval_frame_isolate_recompiles_id(), e.set_eval_frame_isolate_recompiles_id(5),
                   e.get_eval_frame_isolate_recompiles_id(), e.set_eval_frame_isolate_recompiles_id(-1)],
       "skip_guard": [e.set_skip_guard_eval_unsafe(True), e.set_skip_guard_eval_unsafe(False)],
       "frame_count": [e.set_fullgraph_compiled_frame_count(3), e.set_fullgraph_compiled_frame_count(-1)],
       "nested": [e.set_fullgraph_error_on_nested_compile(True), e.set_fullgraph_error_on_nested_compile(False)],
       "callback": repr(e.get_eval_frame_callback()),
       "depth_pop": repr(torch._C._functorch.pop_dynamic_layer_stack_and_undo_to_depth(0))}
for name, f in (("skip_guard_int", lambda: e.set_skip_guard_eval_unsafe(1)),
                ("frame_count_str", lambda: e.set_fullgraph_compiled_frame_count("x")),
                ("nested_int", lambda: e.set_fullgraph_error_on_nested_compile(1)),
                ("isolate_str", lambda: e.set_eval_frame_isolate_recompiles_id("x"))):
    try:
        f()
        out[name] = "served"
    except TypeError as error:
        out[name] = str(error)
torch.compiler.set_stance("force_eager")
out["force_eager"] = torch.compile(lambda a: a * 2)(torch.ones(2)).tolist()
torch.compiler.set_stance("default")
print(json.dumps(out))
"""


def test_eval_frame_switches_and_forced_eager_compile_match_upstream():
    r = run_python(EVAL_FRAME_SWITCHES)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    assert ours == json.loads(run_oracle(EVAL_FRAME_SWITCHES).strip().splitlines()[-1])


def test_dynamo_tracing_refuses_by_name():
    r = run_python("""
import torch
class M(torch.nn.Module):
    def forward(self, a):
        return a + 1
out = []
for f in (lambda: torch.export.export(M(), (torch.ones(2),), strict=True),
          lambda: torch.cond(torch.tensor(True), lambda a: a + 1, lambda a: a - 1, (torch.ones(2),))):
    try:
        f()
        out.append("served")
    except NotImplementedError as e:
        out.append(str(e).split(":")[0])
print(out)
""")
    assert r.returncode == 0, r.stderr[-4000:]
    assert r.stdout.strip().splitlines()[-1] == str([
        "dynamo tracing (torch.export.export(strict=True)) is not available in this build",
        "torch.compile is not available in this build. It needs CPython's PEP 523 frame-evaluation hook "
        "(_PyInterpreterState_SetEvalFrameFunc), which is outside the stable ABI this extension is built against "
        "(abi3-py313); see docs/graph/COMPILE.md. Use torch.export or the capture API (docs/graph/CAPTURE.md) for "
        "a graph."])
