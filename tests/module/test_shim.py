"""Shim machinery, label types and the constant answer tables (bootstrap loaded alone)."""
import importlib
import sys
import types

import pytest

from bootstrap_fakes import load_bootstrap
from conftest import run_python, ROOT


@pytest.fixture(scope="module")
def boot():
    return load_bootstrap()


def test_pytorch_jit_default():
    code = ("import sys; sys.path.insert(0, {!r})\n"
            "from load_bootstrap import load_bootstrap\n"
            "import os; load_bootstrap(); print(os.environ['PYTORCH_JIT'])").format(ROOT + "/tools")
    r = run_python("import os; os.environ.pop('PYTORCH_JIT', None)\n" + code)
    assert r.returncode == 0 and r.stdout.strip() == "0", r.stderr
    r = run_python(code, env={"PYTORCH_JIT": "1"})
    assert r.returncode == 0 and r.stdout.strip() == "1", r.stderr


def test_placeholder(boot):
    p = boot._Unimplemented("torch._C.x")
    for call in (lambda: p(), lambda: p(1, 2, key=3)):
        with pytest.raises(NotImplementedError, match=r"^not implemented in torch\._C shim: torch\._C\.x$"):
            call()
    with pytest.raises(NotImplementedError) as e:
        bool(p)
    assert str(e.value) == ("torch._C shim cannot answer whether this exists: torch._C.x. It is a placeholder, "
                            "and a truth test on one used to silently mean yes.")
    with pytest.raises(NotImplementedError):
        if p:
            pass
    assert repr(p) == "<torch._C shim: torch._C.x (not implemented)>"
    assert p == p and p != boot._Unimplemented("torch._C.x") and hash(p) == hash(p)
    p.__doc__ = "assigned"
    assert p.__doc__ == "assigned"
    with pytest.raises(AttributeError):
        p.missing


def test_made_function_and_property(boot):
    f = boot._make_function("torch._C.fn", "fn")
    assert f and f.__name__ == "fn" and f.__qualname__ == "torch._C.fn"
    f.__module__ = "torch"
    f.__doc__ = "doc"
    with pytest.raises(NotImplementedError, match=r"torch\._C\.fn$"):
        f(1, x=2)
    cls = type("C", (), {"attr": boot._make_property("C.attr")})
    assert isinstance(cls.__dict__["attr"], property) and isinstance(cls.attr, property)
    with pytest.raises(NotImplementedError, match=r"^not implemented in torch\._C shim: C\.attr$"):
        cls().attr
    with pytest.raises(AttributeError):
        cls().attr = 1


def test_synthesised_type(boot):
    T = boot._build_type("Thing", {"bases": ["Tensor", "Protocol"], "attrs": ["size"], "methods": ["go", "__len__"]},
                         "torch._C", {})
    assert type(T) is boot._ShimMeta and T.__bases__ == (object,)
    assert T.__doc__ == "torch._C shim placeholder for torch._C.Thing"
    assert T.undefined is T.undefined and repr(T.undefined) == "<torch._C shim: torch._C.Thing.undefined (not implemented)>"
    with pytest.raises(AttributeError):
        T.__undefined__
    assert "__len__" not in T.__dict__
    with pytest.raises(NotImplementedError, match="Thing.go$"):
        T().go()
    T(1, 2, x=3)
    Sub = type("Sub", (T,), {})
    Sub(1)


def test_exception_and_enum_types(boot):
    E = boot._build_type("AcceleratorError", {"bases": ["RuntimeError"], "attrs": [], "methods": []}, "torch._C", {})
    assert issubclass(E, RuntimeError) and type(E) is type
    with pytest.raises(RuntimeError):
        raise E("x")
    A = boot._build_type("AggregationType", {"bases": ["Enum"], "attrs": ["SUM", "AVG"], "methods": []}, "torch._C", {})
    assert [(m.name, m.value) for m in A] == [("SUM", 1), ("AVG", 2)] and A.__module__ == "torch._C"
    R = boot._build_type("RNNMode", {"bases": ["IntEnum"], "attrs": ["rnn_relu", "lstm"]}, "m", {})
    assert R.lstm == 2 and isinstance(R.lstm, int)
    assert list(boot._build_type("Empty", {"bases": ["Enum"], "attrs": []}, "m", {})) == []
    P = boot._build_type("_FunctionBase", {"bases": [], "attrs": [], "methods": []}, "torch._C", {})
    assert type(P) is type
    B = boot._build_type("Base", {"bases": []}, "m", {})
    D = boot._build_type("Derived", {"bases": ["Base"]}, "m", {"Base": B})
    assert issubclass(D, B)


def test_order_types(boot):
    records = {"C": {"bases": ["B"]}, "B": {"bases": ["A", "Tensor"]}, "A": {"bases": []}}
    assert [n for n, _ in boot._order_types(records)] == ["A", "B", "C"]
    cycle = {"X": {"bases": ["Y"]}, "Y": {"bases": ["X"]}, "Z": {"bases": []}}
    ordered = boot._order_types(cycle)
    assert [n for n, _ in ordered] == ["Z", "X", "Y"]
    assert ordered[1][1]["bases"] == [] and ordered[2][1]["bases"] == []
    built = {}
    for name, record in ordered:
        built[name] = boot._build_type(name, record, "m", built)
    assert built["X"].__bases__ == (object,)


def test_schema_singletons(boot):
    TensorType = boot._build_type("TensorType", {"bases": ["JitType"], "methods": ["get", "getInferred"]}, "m", {})
    Other = boot._build_type("OtherType", {"bases": ["JitType"], "methods": ["get"]}, "m", {})
    t = TensorType.get()
    assert t is TensorType.get() and isinstance(t, boot._SchemaType) and str(t) == "Tensor"
    assert Other.get() is Other.get() and isinstance(Other.get(), Other)
    S = boot._SchemaType
    assert isinstance(S("Tensor"), TensorType) and isinstance(S("Tensor(a!)"), TensorType)
    assert not isinstance(S("Tensor?"), TensorType) and not isinstance(S("Tensor[]"), TensorType)
    assert not isinstance(S("int"), TensorType) and not isinstance(3, TensorType)


def test_module_catchall(boot):
    m = types.ModuleType("torch._C._functorch")
    boot._attach_module_catchall(m)
    Cap = m._Capital
    assert isinstance(Cap, boot._ShimMeta) and Cap.__module__ == "torch._C._functorch" and Cap is m._Capital
    Sub = type("Sub", (Cap,), {})
    Sub(1, 2, z=3)
    low = m.lower
    assert isinstance(low, boot._Unimplemented) and low is m.lower
    assert repr(low) == "<torch._C shim: torch._C._functorch.lower (not implemented)>"
    with pytest.raises(AttributeError):
        m.__wrapped__


def test_submodule_import_hook(boot, monkeypatch):
    parent = types.ModuleType("shimpkg")
    parent.__path__ = []
    monkeypatch.setitem(sys.modules, "shimpkg", parent)
    finder = boot._SubmoduleFinder("shimpkg.", {"_nn", "_distributed_c10d"}, {"_distributed_c10d"})
    monkeypatch.setattr(sys, "meta_path", sys.meta_path + [finder])
    try:
        deep = importlib.import_module("shimpkg._nn.a.b")
        assert deep.__path__ == [] and deep.Foo is deep.Foo and isinstance(deep.foo, boot._Unimplemented)
        assert sys.modules["shimpkg._nn"].a.b is deep
        root = importlib.import_module("shimpkg._distributed_c10d")
        assert root.__name__ == "shimpkg._distributed_c10d"
        with pytest.raises(ImportError):
            importlib.import_module("shimpkg._distributed_c10d.x")
        with pytest.raises(ImportError):
            importlib.import_module("shimpkg._unlisted")
    finally:
        for name in [n for n in sys.modules if n.startswith("shimpkg.")]:
            del sys.modules[name]


def test_fixed_name_sets(boot):
    assert len(boot.UNSAFE_DUNDERS) == 24 and "__repr__" in boot.UNSAFE_DUNDERS
    assert boot.EXTRA_SUBMODULES[0] == "_special" and boot.EXTRA_SUBMODULES[-1] == "_VariableFunctions"
    assert "KeyError" in boot._BUILTIN_EXCEPTION_BASES and "int" not in boot._BUILTIN_EXCEPTION_BASES


def test_upstream_type_name(boot, monkeypatch):
    assert boot._upstream_type_name(1.5) == "float" and boot._upstream_type_name(None) == "NoneType"
    float32 = type("float32", (), {"__module__": "numpy"})
    assert boot._upstream_type_name(float32()) == "numpy.float32"
    c = types.ModuleType("torch._C")
    c.TensorBase = type("TensorBase", (), {"__module__": "torch._C"})
    Tensor = type("Tensor", (c.TensorBase,), {"__module__": "torch"})
    monkeypatch.delitem(sys.modules, "torch._C", raising=False)
    assert boot._upstream_type_name(Tensor()) == "torch.Tensor"
    monkeypatch.setitem(sys.modules, "torch._C", c)
    assert boot._upstream_type_name(Tensor()) == "Tensor" and boot._upstream_type_name(c.TensorBase()) == "Tensor"


def test_namespace_types(boot):
    m = types.ModuleType("torch._C")
    existing = object()
    m.sparse_coo = existing
    m.memory_format = boot._ShimMeta("memory_format", (), {"__module__": "torch._C", "__init__": boot._permissive_init})
    boot._install_namespace_types(m, {"float32": "dtype", "strided": "layout", "sparse_coo": "layout",
                                      "channels_last": "memory_format", "per_tensor_affine": "qscheme"})
    assert repr(m.strided) == str(m.strided) == "torch.strided" and isinstance(m.strided, m.layout)
    assert m.channels_last._shim_name == "channels_last" and type(m.channels_last) is m.memory_format
    assert m.sparse_coo is existing and not hasattr(m, "float32")
    assert m.layout.__module__ == "torch" and repr(m.per_tensor_affine) == "torch.per_tensor_affine"
    with pytest.raises(AttributeError):
        repr(m.layout(1, 2))


def test_transcribed_schemas(boot):
    t = boot._TRANSCRIBED_SCHEMAS
    assert len(t) == 40 and len(boot._NON_ATEN_SCHEMA_TEXT) == 22 and len(boot._GENERATED_ATEN_SCHEMA_TEXT) == 18
    assert t[("aten::native_dropout_backward", "out")].is_mutable
    add = t[("aten::add", "")]
    assert [str(a.type) for a in add.arguments] == ["Scalar", "Scalar"] and str(add.returns[0].type) == "Scalar"
    assert t[("_c10d_functional::all_reduce_", "")].is_mutable
    assert ("aten::_fused_adam", "tensor_lr") in t


def test_answer_tables(boot):
    m = types.ModuleType("torch._C")
    m.ErrorReport = type("ErrorReport", (), {})
    boot._install_answer_tables(m)
    assert m._get_privateuse1_backend_name(1, 2, key=3) == "privateuseone"
    assert m._get_privateuse1_backend_name.__qualname__ == "torch._C._get_privateuse1_backend_name"
    assert m._xpu_getDeviceCount() == 0 and m._mtia_isBuilt(1, 2) is False
    assert m._has_cudnn is False and not callable(m._has_cudnn) and len(boot._BUILD_FLAGS) == 14
    assert m.ErrorReport.call_stack() == "" and m.ErrorReport().call_stack() == ""
    f = boot._constant_function("torch._C.a.b", [1])
    assert f() is f(2) and f.__name__ == "b"
    boot._install_answer_tables(types.ModuleType("bare"))   # a missing type is skipped
