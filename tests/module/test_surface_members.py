"""torch.Size, _SchemaInfo and the hand-written surface members (bootstrap loaded alone)."""
import os
import pickle
import sys
import types

import pytest

from bootstrap_fakes import fresh_bootstrap, make_module
from conftest import ROOT


@pytest.fixture(scope="module")
def env():
    module = make_module()
    boot = fresh_bootstrap(module)
    with open(os.path.join(ROOT, "torch_c", "bootstrap", "overloads.json"), encoding="utf-8") as f:
        functions = boot._load_overload_table(f.read(), boot._make_checker_source(module))
    return module, boot, functions


@pytest.fixture
def door(env, monkeypatch):
    env[0].calls.clear()
    monkeypatch.setitem(sys.modules, "torch._C", env[0])
    return env[0].calls


def test_size(env):
    Size = env[1].Size
    s = Size([2, 3])
    assert repr(s) == str(s) == "torch.Size([2, 3])" and repr(Size()) == "torch.Size([])"
    assert Size().numel() == 1 and s.numel() == 6
    assert type(s[1:]) is Size and s[1:] == (3,) and type(s[0]) is int
    assert type((5,) + s) is Size and (5,) + s == (5, 2, 3)
    assert type(s + (4,)) is Size and type(s * 2) is Size and type(2 * s) is Size
    assert type([7] + s) is Size and [7] + s == (7, 2, 3)
    assert s == (2, 3) and hash(s) == hash((2, 3)) and isinstance(s, tuple) and len(s) == 2
    with pytest.raises(TypeError):
        s + [1]
    with pytest.raises(TypeError):
        s * 1.5
    assert Size.__module__ == "torch" and Size.__qualname__ == "Size"


def test_size_pickles_by_reference(env, monkeypatch):
    torch = types.ModuleType("torch")
    torch.Size = env[1].Size
    monkeypatch.setitem(sys.modules, "torch", torch)
    data = pickle.dumps(env[1].Size([4, 5]))
    assert b"torch" in data and pickle.loads(data) == (4, 5)


def test_schema_info(env):
    boot = env[1]
    info = boot._SchemaInfo(boot._Schema.parse(
        "aten::add_.Tensor(Tensor(a!) self, Tensor other, *, Scalar alpha=1) -> Tensor(a!)"))
    assert info.is_mutable() and info.is_mutable("self") and not info.is_mutable("other")
    assert info.is_mutable("nope") is False and info.has_argument("alpha") and not info.has_argument("nope")
    bn = boot._SchemaInfo(boot._Schema.parse(
        "aten::native_batch_norm(Tensor input, Tensor? weight, Tensor? bias, Tensor? running_mean, "
        "Tensor? running_var, bool training, float momentum, float eps) -> (Tensor, Tensor, Tensor)"))
    assert bn.is_mutable() and bn.is_mutable("running_mean") and bn.is_mutable("running_var")
    assert not bn.is_mutable("input")
    out = boot._SchemaInfo(boot._Schema.parse(
        "aten::cudnn_batch_norm.out(Tensor input, Tensor weight, Tensor? bias, Tensor? running_mean, "
        "Tensor? running_var, bool training, float exponential_average_factor, float epsilon, *, "
        "Tensor(a!) out0) -> Tensor(a!)"))
    assert not out.is_mutable("running_mean") and out.is_mutable("out0")
    assert repr(info).startswith("<torch._C._SchemaInfo for aten::add_.Tensor(")
    assert boot._SchemaInfo.__module__ == "torch._C"


def test_linalg_norm(env, door):
    module, boot = env[0], env[1]
    norm = boot._make_linalg_norm(module._aten_dispatch)
    assert norm.__module__ == "torch._C._linalg" and norm.__qualname__ == "linalg_norm"
    x2 = module.TensorBase((2, 3))
    x1 = module.TensorBase((3,))
    norm(x2, 2, -1)
    assert door[-1] == ("aten.linalg_vector_norm.default", (x2, 2, [-1], False), {})
    norm(x1, 3)
    assert door[-1] == ("aten.linalg_vector_norm.default", (x1, 3, None, False), {})
    norm(x2, dtype=module.float64)
    assert door[-1] == ("aten.linalg_vector_norm.default", (x2, 2, None, False), {"dtype": module.float64})
    with pytest.raises(NotImplementedError, match=r"linalg_norm\(ord='fro'\) -- a matrix norm"):
        norm(x2, "fro")
    with pytest.raises(NotImplementedError, match=r"linalg_norm\(dim=\(0, 1\)\) -- a 2-tuple `dim`"):
        norm(x2, dim=(0, 1))
    with pytest.raises(NotImplementedError, match=r"linalg_norm\(ord=2, dim=None\) on a 2-dimensional input"):
        norm(x2, 2)
    with pytest.raises(NotImplementedError, match=r"linalg_norm\(out=\.\.\.\)$"):
        norm(x1, out=x1)


def test_linalg_qr(env, door):
    module, boot = env[0], env[1]
    qr = boot._make_linalg_qr(module._aten_dispatch)
    a = module.TensorBase((2, 2))
    qr(a)
    assert door[-1] == ("aten.linalg_qr.default", (a, "reduced"), {})
    with pytest.raises(NotImplementedError, match=r"linalg_qr\(out=\.\.\.\) -- upstream writes"):
        qr(a, out=(a, a))


def test_fft_fftn(env):
    module, boot = env[0], env[1]
    calls = []

    def dispatch(key, *args, **kwargs):
        calls.append((key, args, kwargs))
        x = args[0]
        if key == "aten._to_copy.default":
            return module.TensorBase(x.shape, kwargs["dtype"])
        if key == "aten.constant_pad_nd.default":
            shape = list(x.shape)
            pads = args[1]
            for i in range(len(pads) // 2):
                shape[len(shape) - 1 - i] += pads[2 * i] + pads[2 * i + 1]
            return module.TensorBase(shape, x.dtype)
        if key == "aten.slice.Tensor":
            shape = list(x.shape)
            shape[args[1]] = args[3]
            return module.TensorBase(shape, x.dtype)
        return x

    fftn = boot._make_fft_fftn(module, dispatch)
    assert fftn.__name__ == fftn.__qualname__ == "fft_fftn"
    fftn(module.TensorBase((2, 3), "float64"), s=(2, 5), norm="ortho")
    assert calls[0][2] == {"dtype": module.complex128}
    assert calls[1][0] == "aten.constant_pad_nd.default" and calls[1][1][1] == [0, 2]
    assert calls[-1][0] == "aten._fft_c2c.default" and calls[-1][1][1:] == ([0, 1], 1, True)
    calls.clear()
    fftn(module.TensorBase((4, 6)), s=(3,), dim=-2)
    assert calls[0][2] == {"dtype": module.complex64}
    assert calls[1][0] == "aten.slice.Tensor" and calls[1][1][1:] == (0, 0, 3)
    assert calls[-1][1][1:] == ([0], 0, True)
    with pytest.raises(RuntimeError, match='Invalid normalization mode: "bogus"'):
        fftn(module.TensorBase((4,)), norm="bogus")


def test_submodule_members(env, door):
    module, boot, functions = env
    m = types.ModuleType("torch._C")
    for name in ("_linalg", "_fft", "_monitor"):
        setattr(m, name, types.ModuleType("torch._C." + name))
    boot._install_submodule_members(m, module._aten_dispatch, functions)
    assert m._linalg.linalg_vector_norm.__name__ == "linalg_vector_norm"
    assert m._linalg.linalg_qr.__name__ == "linalg_qr" and m._fft.fft_fftn.__name__ == "fft_fftn"
    counter = m._monitor._WaitCounter("key")
    assert counter.key == "key" and m._monitor._WaitCounter.__module__ == "torch._C._monitor"
    with counter.guard():
        pass


def test_eval_frame_and_archive_constants(env, monkeypatch):
    boot = env[1]
    m = types.ModuleType("shimc")
    m._dynamo = types.ModuleType("shimc._dynamo")
    m._export = types.ModuleType("shimc._export")
    monkeypatch.setattr(sys, "modules", dict(sys.modules))
    ef = boot._install_eval_frame(m, "shimc")
    assert sys.modules["shimc._dynamo.eval_frame"] is ef is m._dynamo.eval_frame
    assert ef.set_eval_frame(None) is None and ef.set_eval_frame(None) is None
    with pytest.raises(NotImplementedError, match=r"^torch\.compile is not available in this build\. It needs"):
        ef.set_eval_frame(lambda *a: None)
    assert ef.set_eval_frame_isolate_recompiles_id(3) == -1 and ef.set_eval_frame_isolate_recompiles_id(4) == 3
    assert ef.set_guard_error_hook(print) is None and ef.set_code_exec_strategy(1, 2) is None
    assert isinstance(ef.anything, boot._Unimplemented)
    consts = boot._install_pt2_archive_constants(m)
    assert sys.modules["torch._C._export.pt2_archive_constants"] is consts is m._export.pt2_archive_constants
    assert consts.MTIA_DIR == "data/mtia" and consts.ARCHIVE_VERSION_VALUE == "0"
    assert len(boot._PT2_ARCHIVE_CONSTANTS) == 27


def test_variable_functions(env, door):
    module, boot, functions = env
    m = types.ModuleType("torch._C")
    for n in ("bool", "int64", "float32"):
        setattr(m, n, getattr(module, n))
    m._frombuffer = lambda *a: "fb"
    holder = boot._install_variable_functions(m, module._aten_dispatch, functions, ["add", "div", "__foo__"],
                                              module.TensorBase)
    assert m._VariableFunctions is holder and type(holder) is m._VariableFunctionsClass
    assert m._VariableFunctionsClass.__module__ == "torch._C" and m._TensorBase is module.TensorBase
    assert "add" in vars(holder) and "frombuffer" in vars(holder) and "__foo__" not in vars(holder)
    holder.add.__module__ = "torch"
    extra = holder.not_in_manifest
    assert extra is holder.not_in_manifest
    with pytest.raises(NotImplementedError, match="torch.not_in_manifest"):
        extra()
    with pytest.raises(AttributeError):
        holder.__missing_dunder__
    holder.div(7, 2, rounding_mode="trunc")
    wraps = [c for c in door if c[0] == "aten.scalar_tensor.default"]
    assert [c[1] for c in wraps] == [(7,), (2,)] and wraps[0][2] == {"dtype": module.int64}
    door.clear()
    t = module.TensorBase((2,))
    holder.div(t, 2)
    assert door == [("aten.div.Scalar", (t, 2), {})]
    door.clear()
    holder.zeros((2, module.TensorBase((1,), "int64", 3)))
    assert door == [("aten.zeros.default", ((2, 3),), {})]
    seen = []

    class Mode:
        def __torch_function__(self, func, types_, args, kwargs):
            seen.append(func)
            return "mode"

    boot._push_on_torch_function_stack(Mode())
    try:
        assert holder.zeros(2) == "mode" and seen == [holder.zeros]
    finally:
        boot._pop_torch_function_stack()
