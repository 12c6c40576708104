"""The install sequence: `import torch` on our module, and the surface it builds."""
import textwrap

import pytest

from conftest import LOAD_C, MODULE, run_python
from native_names import needs_import_torch


def run_ok(code, env=None):
    r = run_python(textwrap.dedent(code), env=env)
    assert r.returncode == 0, r.stderr[-4000:]
    return r


def with_c(body):
    return LOAD_C + textwrap.dedent(body)


@needs_import_torch()
@pytest.mark.parametrize("stmt", ["import torch", "import torch.nn, torch.distributed, torch.fx"])
def test_import_torch_completes_in_a_fresh_process(stmt):
    r = run_ok(stmt + "\nprint('done')")
    assert r.stdout.strip() == "done"


@pytest.mark.parametrize("enabled", [pytest.param(True, id="gc-on"), pytest.param(False, id="gc-off")])
def test_the_install_leaves_the_collector_as_it_found_it(enabled):
    # The install pauses the collector and freezes its own long-lived objects;
    # the caller's on/off setting and thresholds come back unchanged.
    run_ok(textwrap.dedent("""
        import gc
        gc.{}()
        before = gc.get_threshold()
    """).format("enable" if enabled else "disable") + with_c("""
        assert gc.isenabled() is {}, gc.isenabled()
        assert gc.get_threshold() == before
        assert gc.get_freeze_count() > 0
        assert gc.collect() >= 0
    """.format(enabled)))


def test_off_switches_and_no_module_catchall():
    run_ok(with_c("""
        assert len(C._shim_off_switches) == 31, C._shim_off_switches
        assert C._shim_off_switches == sorted(C._shim_off_switches)
        assert "_c10d_init" not in C._shim_off_switches and hasattr(C, "_c10d_init")
        for name in ("_cuda_getDeviceCount", "_CudaEventBase", "_XpuEventBase", "_jit_pass_", "_rpc_init"):
            assert name in C._shim_off_switches and not hasattr(C, name), name
        try:
            C.no_such_name_anywhere
        except AttributeError:
            pass
        else:
            raise AssertionError("the module must have no catch-all")
        # submodules and synthesised types do answer
        f = C._functorch.some_unknown_function
        assert f is C._functorch.some_unknown_function
        try:
            f()
        except NotImplementedError as e:
            assert "torch._C._functorch.some_unknown_function" in str(e)
        else:
            raise AssertionError("placeholder answered a call")
        T = C._functorch._SomeUnknownType
        assert isinstance(T, type) and T(1, x=2) is not None
        import sys
        assert sys.modules["torch._C._autograd"] is C._autograd
        assert "_torch_c_bootstrap" in sys.modules
    """))


def test_all_lists_public_names_only():
    run_ok(with_c("""
        names = C.__all__
        assert names == sorted(names)
        assert "Size" in names and "TensorBase" in names
        assert not [n for n in names if n.startswith("_")]
        assert not set(names) & set(C._shim_off_switches)
        assert set(names) == {n for n in vars(C) if not n.startswith("_")}
    """))


def test_manifest_names_become_placeholders_types_or_functions():
    run_ok(with_c("""
        # kind "value", capitalised: a type (usable in annotations with |)
        assert isinstance(C.CompiledFunction, type)
        assert (C.CompiledFunction | None) is not None
        # kind "value", lower case: a placeholder that refuses truth tests
        p = C._cudart
        try:
            bool(p)
        except NotImplementedError as e:
            assert "torch._C._cudart" in str(e)
        else:
            raise AssertionError("placeholder answered a truth test")
        # kind "function": a raising plain function
        try:
            C._jit_pass_lint(None)
        except NotImplementedError as e:
            assert str(e) == "not implemented in torch._C shim: torch._C._jit_pass_lint"
        else:
            raise AssertionError("placeholder function returned")
        # build flags are plain bools
        assert C._has_cudnn is False and C.has_lapack is False
        # a manifest TensorBase member without an implementation names itself
        try:
            C.TensorBase.ipu(None)
        except NotImplementedError as e:
            assert str(e) == "not implemented in torch._C shim: TensorBase.ipu"
        else:
            raise AssertionError("placeholder method returned")
        assert "__repr__" not in vars(C.TensorBase) or not hasattr(vars(C.TensorBase)["__repr__"], "_qualname")
    """))


def test_loading_under_another_name_keeps_the_real_namespace_untouched():
    run_ok(f"""
import importlib.util, sys
spec = importlib.util.spec_from_file_location("other._C", {MODULE!r})
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
assert sys.modules["other._C._nn"] is m._nn
assert m._nn.__name__ == "other._C._nn"
# the archive-constants module is registered under its literal name
assert [k for k in sys.modules if k.startswith("torch.")] == ["torch._C._export.pt2_archive_constants"]
assert m._distributed_c10d.__name__ == "other._C._distributed_c10d"
assert m._c10d_init() is True
assert sys.modules["other._C._dynamo.eval_frame"] is m._dynamo.eval_frame
""")


def test_a_build_flag_without_an_answer_stops_the_install():
    run_ok(with_c("""
        import json, sys, types
        boot = sys.modules["_torch_c_bootstrap"]
        m = types.ModuleType("flagcheck")
        m._capture_active = lambda: False
        surface = {"module": {"_has_warp_drive": "bool"}, "namespace": {}, "probes": [], "submodules": {},
                   "tensorbase": {"methods": [], "attrs": []}, "types": {}, "varfns": []}
        try:
            boot.install(m, json.dumps(surface), "{}", "{}")
        except RuntimeError as e:
            assert str(e).startswith("torch._C shim: the stubs declare _has_warp_drive as a build flag (_bool) "
                                     "and _BUILD_FLAGS has no answer for it."), str(e)
        else:
            raise AssertionError("install accepted a build flag without an answer")
    """))


@pytest.mark.parametrize("preset,expected", [(None, "0"), ("1", "1"), ("0", "0")])
def test_pytorch_jit_defaults_to_off(preset, expected):
    env = {} if preset is None else {"PYTORCH_JIT": preset}
    code = ("import os\n" + ("os.environ.pop('PYTORCH_JIT', None)\n" if preset is None else "")
            + LOAD_C + "print(os.environ['PYTORCH_JIT'])")
    r = run_python(code, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected


def test_variable_functions_holder_and_overload_inspection():
    run_ok(with_c("""
        vf = C._VariableFunctions
        assert type(vf) is C._VariableFunctionsClass and C._TensorBase is C.TensorBase
        assert "add" in vars(vf) and callable(vf.add)
        assert vf.is_grad_enabled is C.is_grad_enabled
        assert vf.is_inference_mode_enabled is C.is_inference_mode_enabled
        assert C._shim_overloads["add"][0].startswith("aten.add.")
        assert list(C._shim_overloads) == sorted(C._shim_overloads)
        assert list(C._shim_methods) == sorted(C._shim_methods)
        assert C._TensorMeta is type
    """))


@needs_import_torch()
def test_torch_publishes_labels_after_import():
    run_ok("""
        import torch
        C = torch._C
        assert torch.strided is C.strided and repr(torch.strided) == "torch.strided"
        assert torch._mkldnn is C._mkldnn
        assert torch.channels_last._shim_name == "channels_last"
        assert torch.Size is C.Size
        # torch re-homes the public classes of torch._C
        assert torch.device is C.device and torch.device.__module__ == "torch"
        import torch._C._dynamo.guards as g
        assert g.__name__ == "torch._C._dynamo.guards" and g.__path__ == []
        import torch._C._functorch.deeply.nested as n
        assert n.Anything is n.Anything
        for bad in ("torch._C._not_a_root", "torch._C._distributed_c10d.nested"):
            try:
                __import__(bad)
            except ImportError:
                pass
            else:
                raise AssertionError(bad + " imported")
        before = dict(vars(torch))
        assert C._initExtension(None) is None  # a second call changes nothing
        assert dict(vars(torch)) == before
    """)


@needs_import_torch()
def test_distribution_metadata_describes_the_installed_files():
    from conftest import run_oracle
    upstream = run_oracle("import importlib.metadata as md, torch\nprint(md.version('torch'), torch.__version__)")
    r = run_ok("""
        import base64, hashlib, importlib.metadata as md
        import torch, functorch
        d = md.distribution("torch")
        files = {str(f): f for f in d.files}

        def digest(f):
            data = f.locate().read_bytes()
            return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode(), len(data)

        # our module is the one described; upstream's extension is neither installed nor claimed
        ours = files["torch/_C.abi3.so"]
        assert (ours.hash.value, ours.size) == digest(ours)
        assert not [n for n in files if n.startswith("torch/_C.") and n.endswith(".so") and n != "torch/_C.abi3.so"]
        # every file listed exists; the hashed ones (a sample) hold what RECORD says
        assert all(f.locate().exists() for f in d.files)
        hashed = [f for f in d.files if f.hash is not None]
        for f in hashed[:: max(1, len(hashed) // 50)]:
            assert (f.hash.value, f.size) == digest(f), f
        assert "functorch/__init__.py" in files and "Tag: cp313-abi3-" in d.read_text("WHEEL")
        print(md.version("torch"), torch.__version__)
    """)
    assert r.stdout.split() == upstream.split()
