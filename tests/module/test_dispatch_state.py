"""Per-thread dispatcher state: the torch-dispatch mode stack, dispatch
suppression, the key-state and RAII guards, inference mode, and how the
operator door uses them with upstream's TorchDispatchMode."""
import json

from conftest import run_python


def _run(code):
    """The printed JSON of `code` run in a process of its own (a fork of the
    worker's server, or a fresh interpreter for the script that starts a
    thread), with json, torch and C = torch._C at hand."""
    r = run_python("import json, torch\nC = torch._C\n" + code)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def _error(expr_code):
    return ("def err(f):\n"
            "    try:\n"
            "        f()\n"
            "    except BaseException as e:\n"
            "        return [type(e).__name__, str(e)]\n"
            "    return None\n") + expr_code


def test_user_modes_and_infrastructure_slots():
    out = _run(_error(r'''
class M:
    pass
class Fake:
    _mode_key = C._TorchDispatchModeKey.FAKE
a, b = M(), M()
C._push_on_torch_dispatch_stack(a)
C._push_on_torch_dispatch_stack(b)
res = {"len": C._len_torch_dispatch_stack(), "top": C._get_dispatch_stack_at(-1) is b,
       "bottom": C._get_dispatch_stack_at(0) is a}
res["pops"] = [C._pop_torch_dispatch_stack() is b, C._pop_torch_dispatch_stack() is a]
res["empty"] = err(lambda: C._pop_torch_dispatch_stack())
res["index"] = err(lambda: C._get_dispatch_stack_at(0))[0]
f1, f2 = Fake(), Fake()
C._push_on_torch_dispatch_stack(f1)
res["again"] = err(lambda: C._push_on_torch_dispatch_stack(f2))
res["set_again"] = err(lambda: C._set_dispatch_mode(f2))
res["len_infra"] = C._len_torch_dispatch_stack()
res["kept"] = C._get_dispatch_mode(C._TorchDispatchModeKey.FAKE) is f1
res["pop_key"] = C._pop_torch_dispatch_stack(C._TorchDispatchModeKey.FAKE) is f1
res["unset_empty"] = C._unset_dispatch_mode(C._TorchDispatchModeKey.FAKE)
res["pop_empty_key"] = err(lambda: C._pop_torch_dispatch_stack(C._TorchDispatchModeKey.PROXY))
res["set_plain"] = err(lambda: C._set_dispatch_mode(M()))
C._set_dispatch_mode(f2)
res["unset"] = C._unset_dispatch_mode(C._TorchDispatchModeKey.FAKE) is f2
C._set_only_lift_cpu_tensors(1)
res["lift"] = C._only_lift_cpu_tensors()
res["cuda_guard"] = C._ensureCUDADeviceGuardSet()
print(json.dumps(res))
'''))
    assert out["len"] == 2 and out["top"] and out["bottom"]
    assert out["pops"] == [True, True]
    assert out["empty"] == ["RuntimeError", "trying to pop from empty mode stack"]
    assert out["index"] == "RuntimeError"
    assert out["again"] == ["RuntimeError", "torch dispatch mode for _TorchDispatchModeKey.FAKE is already set"]
    assert out["set_again"] == out["again"]
    # Upstream counts the infrastructure modes set as the bottom of the stack.
    assert out["len_infra"] == 1 and out["kept"] and out["pop_key"]
    assert out["unset_empty"] is None
    assert out["pop_empty_key"] == ["AssertionError", "no torch dispatch mode set for _TorchDispatchModeKey.PROXY"]
    assert out["set_plain"] == ["AssertionError", "_set_dispatch_mode is for infra modes; this one has no _mode_key"]
    assert out["unset"] and out["lift"] is True and out["cuda_guard"] is None


def test_nested_upstream_modes_see_operators_innermost_first():
    out = _run(r'''
from torch.utils._python_dispatch import TorchDispatchMode
log = []
class Named(TorchDispatchMode):
    def __init__(self, name):
        super().__init__()
        self.name = name
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        log.append((self.name, str(func), C._len_torch_dispatch_stack()))
        return func(*args, **(kwargs or {}))
a = torch.tensor([1.0, 2.0])
with Named("outer"):
    with Named("inner"):
        r = C._aten_dispatch("aten.add.Tensor", a, a)
        C._aten_dispatch("aten.mul.Tensor", a, a)
    inside_outer = C._len_torch_dispatch_stack()
print(json.dumps([log, r.tolist(), inside_outer, C._len_torch_dispatch_stack()]))
''')
    log, r, inside_outer, after = out
    # The inner mode runs first, with itself taken off the stack; its own call
    # reaches the outer mode, which sees an empty stack.
    assert log == [["inner", "aten.add.Tensor", 1], ["outer", "aten.add.Tensor", 0],
                   ["inner", "aten.mul.Tensor", 1], ["outer", "aten.mul.Tensor", 0]]
    assert r == [2.0, 4.0] and inside_outer == 1 and after == 0


def test_mode_is_put_back_when_its_dispatch_raises():
    out = _run(r'''
from torch.utils._python_dispatch import TorchDispatchMode
class Boom(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        raise ValueError("boom " + str(func))
a = torch.tensor([1.0])
res = []
try:
    with Boom() as m:
        try:
            C._aten_dispatch("aten.add.Tensor", a, a)
        except ValueError as e:
            res.append(str(e))
        res.append(C._len_torch_dispatch_stack())
        res.append(C._get_dispatch_stack_at(-1) is m)
        raise KeyError("leave")
except KeyError:
    pass
res.append(C._len_torch_dispatch_stack())
print(json.dumps(res))
''')
    assert out == ["boom aten.add.Tensor", 1, True, 0]


def test_dispatch_suppression_nests_and_hides_modes():
    out = _run(_error(r'''
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils._mode_utils import no_dispatch
seen = []
class Log(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        seen.append(str(func))
        return func(*args, **(kwargs or {}))
a = torch.tensor([1.0])
res = {}
with C._DisableTorchDispatch():
    with C._DisableTorchDispatch():
        res["inner"] = C._shim_dispatch_suppressed()
    res["outer"] = C._shim_dispatch_suppressed()
res["after"] = C._shim_dispatch_suppressed()
res["stray"] = err(lambda: C._shim_pop_dispatch_suppression())
res["still0"] = C._shim_dispatch_suppressed()
res["push"] = [C._shim_push_dispatch_suppression(), C._shim_push_dispatch_suppression(),
               C._shim_pop_dispatch_suppression(), C._shim_pop_dispatch_suppression()]
with Log():
    with no_dispatch():
        C._aten_dispatch("aten.add.Tensor", a, a)
    C._aten_dispatch("aten.mul.Tensor", a, a)
res["seen"] = seen
try:
    with C._DisableTorchDispatch():
        raise ValueError
except ValueError:
    pass
res["after_raise"] = C._shim_dispatch_suppressed()
print(json.dumps(res))
'''))
    assert out["inner"] is True and out["outer"] is True and out["after"] is False
    assert out["stray"] == ["RuntimeError", "torch._C._shim_pop_dispatch_suppression: popped with depth 0 -- a "
                                            "dispatch-suppression guard exited without entering"]
    assert out["still0"] is False and out["push"] == [1, 2, 1, 0]
    assert out["seen"] == ["aten.mul.Tensor"]
    assert out["after_raise"] is False


def test_key_state_guards_restore_on_exit_and_on_exceptions():
    out = _run(r'''
K = C.DispatchKey
res = {}
def attempt(guard, check):
    try:
        with guard:
            res.setdefault("inside", []).append(check())
            raise ValueError
    except ValueError:
        pass
attempt(C._IncludeDispatchKeyGuard(K.CPU), lambda: C._dispatch_tls_is_dispatch_key_included(K.CPU))
attempt(C._ExcludeDispatchKeyGuard(K.ADInplaceOrView),
        lambda: C._dispatch_tls_is_dispatch_key_excluded(K.ADInplaceOrView))
attempt(C._ForceDispatchKeyGuard(C.DispatchKeySet(K.Meta), C.DispatchKeySet(K.CPU)),
        lambda: C._dispatch_tls_local_include_set().has(K.Meta) and C._dispatch_tls_local_exclude_set().has(K.CPU))
def meta_on():
    C._set_meta_in_tls_dispatch_include(True)
    C._dispatch_tls_set_dispatch_key_included(K.Meta, True)
    return C._meta_in_tls_dispatch_include()
attempt(C._PreserveDispatchKeyGuard(), meta_on)
res["after"] = [C._dispatch_tls_is_dispatch_key_included(K.CPU),
                C._dispatch_tls_is_dispatch_key_excluded(K.ADInplaceOrView),
                C._dispatch_tls_is_dispatch_key_included(K.Meta),
                C._meta_in_tls_dispatch_include(),
                len(C._dispatch_tls_local_include_set()), len(C._dispatch_tls_local_exclude_set())]
C._dispatch_tls_set_dispatch_key_included(K.CPU, True)
res["set"] = C._dispatch_tls_is_dispatch_key_included(K.CPU)
C._dispatch_tls_set_dispatch_key_included(K.CPU, False)
res["unset"] = C._dispatch_tls_is_dispatch_key_included(K.CPU)
# nested, one guard object entered twice
g = C._IncludeDispatchKeyGuard(K.CPU)
with C._IncludeDispatchKeyGuard(K.Meta):
    with g:
        with g:
            pass
        res["nested"] = [C._dispatch_tls_is_dispatch_key_included(K.CPU),
                         C._dispatch_tls_is_dispatch_key_included(K.Meta)]
    res["outer_only"] = [C._dispatch_tls_is_dispatch_key_included(K.CPU),
                         C._dispatch_tls_is_dispatch_key_included(K.Meta)]
res["reapply"] = C._functionalization_reapply_views_tls()
print(json.dumps(res))
''')
    assert out["inside"] == [True, True, True, True]
    assert out["after"] == [False, False, False, False, 0, 0]
    assert out["set"] is True and out["unset"] is False
    assert out["nested"] == [True, True] and out["outer_only"] == [False, True]
    assert out["reapply"] is False


def test_raii_guards_count_entries_and_check_their_exits():
    out = _run(_error(r'''
from torch._C import _DisableFuncTorch, _EnablePythonDispatcher, _DisableAutocast
import sys
boot = sys.modules.get("torch_c_bootstrap")
res = {}
g = _EnablePythonDispatcher("ignored", key=1)
res["enter_returns_self"] = g.__enter__() is g
res["exit"] = g.__exit__(None, None, None)
res["doc"] = _DisableAutocast.__doc__
res["module"] = _DisableFuncTorch.__module__
res["stray"] = err(lambda: _DisableFuncTorch().__exit__(None, None, None))[0]
with C._InferenceMode():
    res["inf_in"] = [C._is_inference_mode_enabled(), C.is_inference_mode_enabled()]
    with C._InferenceMode(False):
        res["inf_off"] = C._is_inference_mode_enabled()
res["inf_after"] = C._is_inference_mode_enabled()
try:
    with C._InferenceMode():
        raise ValueError
except ValueError:
    pass
res["inf_after_raise"] = C._is_inference_mode_enabled()
with torch.inference_mode():
    res["torch_inf"] = torch.is_inference_mode_enabled()
print(json.dumps(res))
'''))
    assert out["enter_returns_self"] is True and out["exit"] is False
    assert out["doc"] == "torch._C._DisableAutocast -- upstream turns off autocast; this build has no autocast dispatch key."
    assert out["module"] == "torch._C"
    assert out["stray"] == "RuntimeError"
    assert out["inf_in"] == [True, True] and out["inf_off"] is False
    assert out["inf_after"] is False and out["inf_after_raise"] is False
    assert out["torch_inf"] is True


def test_state_is_per_thread():
    out = _run(r'''
import threading
from torch.utils._python_dispatch import TorchDispatchMode
K = C.DispatchKey
class M:
    pass
res = {}
def probe():
    res["thread"] = [C._dispatch_tls_is_dispatch_key_included(K.CPU), C._len_torch_dispatch_stack(),
                     C._shim_dispatch_suppressed(), C._meta_in_tls_dispatch_include(),
                     C._dispatch_tls_local_exclude_set().has(K.ADInplaceOrView),
                     C._get_dispatch_mode(C._TorchDispatchModeKey.FAKE) is None]
    C._push_on_torch_dispatch_stack(M())
    C._set_meta_in_tls_dispatch_include(True)
class Fake:
    _mode_key = C._TorchDispatchModeKey.FAKE
C._push_on_torch_dispatch_stack(M())
C._set_dispatch_mode(Fake())
with C._IncludeDispatchKeyGuard(K.CPU), C._DisableTorchDispatch():
    t = threading.Thread(target=probe)
    t.start(); t.join()
    res["main"] = [C._dispatch_tls_is_dispatch_key_included(K.CPU), C._len_torch_dispatch_stack(),
                   C._shim_dispatch_suppressed(), C._meta_in_tls_dispatch_include()]
print(json.dumps(res))
''')
    assert out["thread"] == [False, 0, False, False, False, True]
    # One user mode and the infrastructure mode set: upstream counts both.
    assert out["main"] == [True, 2, True, False]


def test_dynamo_cell_and_make_subclass():
    out = _run(r'''
import sys, inspect
g = C._dynamo.guards
res = {"registered": sys.modules["torch._C._dynamo.guards"] is g}
g.set_is_in_mode_without_ignore_compile_internals(1)
res["on"] = g.is_in_mode_without_ignore_compile_internals()
g.set_is_in_mode_without_ignore_compile_internals(0)
res["off"] = g.is_in_mode_without_ignore_compile_internals()
class Sub(torch.Tensor):
    def __init__(self, *a, **k):
        raise AssertionError("the subclass constructor must not run")
a = torch.tensor([1.0, 2.0])
s = torch.Tensor._make_subclass(Sub, a, True)
res["sub"] = [type(s).__name__, s.requires_grad, torch.Tensor._make_subclass(Sub, a).requires_grad]
plain = torch.Tensor._make_subclass(torch.Tensor, s)
res["plain"] = [type(plain).__name__, plain.tolist()]
res["signature"] = str(inspect.signature(torch.Tensor._make_subclass))
print(json.dumps(res))
''')
    assert out["registered"] is True and out["on"] is True and out["off"] is False
    assert out["sub"] == ["Sub", True, False]
    assert out["plain"] == ["Tensor", [1.0, 2.0]]
    assert out["signature"] == "(*args, **kwargs)"
