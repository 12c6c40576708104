"""Overload resolution, the positional fast path and the torch-function mode stack.

The bootstrap runs alone over stand-in tensor, dtype and device classes; the
operator door is a recorder.
"""
import os
import sys

import pytest

from bootstrap_fakes import fresh_bootstrap, make_module
from conftest import ROOT

BOOT_DIR = os.path.join(ROOT, "torch_c", "bootstrap")


@pytest.fixture(scope="module")
def env():
    module = make_module()
    boot = fresh_bootstrap(module)
    source = boot._make_checker_source(module)
    with open(os.path.join(BOOT_DIR, "overloads.json"), encoding="utf-8") as f:
        functions = boot._load_overload_table(f.read(), source)
    with open(os.path.join(BOOT_DIR, "methods.json"), encoding="utf-8") as f:
        methods = boot._load_overload_table(f.read(), source, self_bound=True)
    return module, boot, functions, methods


@pytest.fixture
def door(env, monkeypatch):
    module = env[0]
    module.calls.clear()
    monkeypatch.setitem(sys.modules, "torch._C", module)
    monkeypatch.delitem(sys.modules, "_C", raising=False)
    return module.calls


def T(env, shape=(2,), dtype="float32", value=0):
    return env[0].TensorBase(shape, dtype, value)


def resolve(env, name, *args, method=False, **kwargs):
    table = env[3] if method else env[2]
    return table[name].resolve(args, kwargs)


def test_table_sizes(env):
    _, boot, functions, methods = env
    assert len(functions) == 179 and sum(len(e.schemas) for e in functions.values()) == 336
    assert len(methods) == 176 and sum(len(e.schemas) for e in methods.values()) == 259
    keys = boot._overload_keys(methods)
    assert keys["split"] == ["aten.split.Tensor", "aten.split_with_sizes.default"]
    assert list(keys) == sorted(keys)
    assert boot._overload_keys(functions)["arange"][0] == "aten.arange.start_out"


def test_add_overloads(env):
    a, b = T(env), T(env)
    assert resolve(env, "add", a, b) == ("aten.add.Tensor", {"self": a, "other": b})
    assert resolve(env, "add", a, 2) == ("aten.add.Scalar", {"self": a, "other": 2})
    assert resolve(env, "add", a, b, out=a)[0] == "aten.add.out"
    assert resolve(env, "add", a, b, alpha=1) == ("aten.add.Tensor", {"self": a, "other": b})
    assert resolve(env, "add", a, b, alpha=2)[1]["alpha"] == 2


def test_div_modes(env):
    a, b = T(env), T(env)
    assert resolve(env, "div", a, b)[0] == "aten.div.Tensor"
    assert resolve(env, "div", a, 2)[0] == "aten.div.Scalar"
    assert resolve(env, "div", a, b, rounding_mode="floor") == (
        "aten.div.Tensor_mode", {"self": a, "other": b, "rounding_mode": "floor"})
    assert resolve(env, "div", a, 2, rounding_mode="trunc")[0] == "aten.div.Scalar_mode"
    assert resolve(env, "div", a, b, out=a)[0] == "aten.div.out"
    assert resolve(env, "div", a, b, rounding_mode=None, out=a)[0] == "aten.div.out_mode"
    assert resolve(env, "div", a, b, method=True)[0] == "aten.div.Tensor"
    assert resolve(env, "div", a, b, method=True, rounding_mode="floor")[0] == "aten.div.Tensor_mode"
    assert resolve(env, "div_", a, 2, method=True, rounding_mode="floor")[0] == "aten.div_.Scalar_mode"
    assert resolve(env, "__truediv__", a, 2, method=True)[0] == "aten.div.Scalar"
    assert resolve(env, "__idiv__", a, b, method=True)[0] == "aten.div_.Tensor"


def test_split_and_sizes(env):
    a = T(env)
    assert resolve(env, "split", a, 2, method=True)[0] == "aten.split.Tensor"
    assert resolve(env, "split", a, [1, 3], method=True) == (
        "aten.split_with_sizes.default", {"self": a, "split_sizes": [1, 3]})
    assert resolve(env, "split", a, 2)[0] == "aten.split.Tensor"
    with pytest.raises(TypeError):
        resolve(env, "split", a, [1, 3])   # the function table lists split.Tensor only
    assert resolve(env, "split_with_sizes", a, [1, 3])[0] == "aten.split_with_sizes.default"


@pytest.mark.parametrize("name,args,method,key", [
    ("mul", "t,2", True, "aten.mul.Scalar"),
    ("__rmul__", "t,2", True, "aten.mul.Scalar"),
    ("__radd__", "t,2", True, "aten.add.Scalar"),
    ("__rsub__", "t,2", True, "aten.rsub.Scalar"),
    ("add_", "t,2", True, "aten.add_.Scalar"),
    ("__iadd__", "t,t", True, "aten.add_.Tensor"),
    ("floor_divide", "t,2", False, "aten.floor_divide.Scalar"),
    ("max", "t,t", False, "aten.max.other"),
    ("max", "t", True, "aten.max.default"),
    ("max", "t,0", True, "aten.max.dim"),
    ("pow", "t,t0", False, "aten.pow.Tensor_Tensor"),
    ("pow", "t,2", False, "aten.pow.Tensor_Scalar"),
    ("pow", "2,t", False, "aten.pow.Scalar"),
    ("sum", "t", True, "aten.sum.default"),
    ("sum", "t,1", True, "aten.sum.dim_IntList"),
    ("sort", "t", True, "aten.sort.default"),
    ("arange", "3", False, "aten.arange.default"),
    ("arange", "1,3", False, "aten.arange.start"),
    ("arange", "1,3,1", False, "aten.arange.start_step"),
    ("view", "t,2,3", True, "aten.view.default"),
    ("clamp_", "t", True, "aten.clamp_.default"),  # no bound: the scalar overload answers it
    ("where", "t", False, "aten.where.default"),
    ("eq", "t,2", True, "aten.eq.Scalar"),
])
def test_binding_order(env, name, args, method, key):
    values = {"t": T(env), "t0": T(env, ())}
    call = [values[a] if a in values else int(a) for a in args.split(",")]
    table = env[3] if method else env[2]
    assert table[name].resolve(tuple(call), {})[0] == key


def test_keyword_forms(env):
    a, t = T(env), T(env)
    assert resolve(env, "sort", a, method=True, stable=True)[0] == "aten.sort.stable"
    assert resolve(env, "clamp_", a, method=True, max=6)[0] == "aten.clamp_.default"
    assert resolve(env, "clamp_", a, method=True, max=t)[0] == "aten.clamp_.Tensor"
    assert resolve(env, "round", a, decimals=2)[0] == "aten.round.decimals"
    # A keyword naming a positional parameter already given rejects the overload.
    with pytest.raises(TypeError):
        resolve(env, "add", a, a, other=a)


def test_varargs_and_sized_lists(env):
    a = T(env)
    assert resolve(env, "ones", 2, 3) == ("aten.ones.default", {"size": (2, 3)})
    assert resolve(env, "ones", (2, 3)) == ("aten.ones.default", {"size": (2, 3)})
    assert resolve(env, "view", a, 2, 3, method=True)[1]["size"] == (2, 3)
    assert resolve(env, "view", a, [2, 3], method=True)[1]["size"] == [2, 3]
    assert resolve(env, "view", a, env[0].float16, method=True)[0] == "aten.view.dtype"
    assert resolve(env, "permute", a, 1, 0, method=True)[1]["dims"] == (1, 0)
    assert resolve(env, "sum", a, 0, method=True)[1]["dim"] == (0,)
    with pytest.raises(TypeError, match=r"^torch\.full\(\): no matching overload in torch\._C shim for \(int, int\)"):
        resolve(env, "full", 2, 3)
    key, bound = resolve(env, "full", (2,), True)
    assert key == "aten.full.default" and bound["fill_value"] is True


def test_tensors_at_int_positions(env):
    a = T(env)
    _, bound = resolve(env, "select", a, 0, T(env, (), "int64", 1), method=True)
    assert bound["index"] == 1 and type(bound["index"]) is int
    with pytest.raises(RuntimeError, match=r"^scalar\.isIntegral\( false\) INTERNAL ASSERT FAILED"):
        resolve(env, "select", a, 0, T(env, (), "bool", 1), method=True)
    with pytest.raises(TypeError, match="no matching overload"):
        resolve(env, "select", a, 0, T(env, (), "float32", 1), method=True)
    _, bound = resolve(env, "view", a, [T(env, (1,), "int32", 2), 3], method=True)
    assert bound["size"] == [2, 3]
    with pytest.raises(RuntimeError, match=r"^Expected scalar\.isIntegral\( false\) to be true, but got false\.  \("):
        resolve(env, "view", a, [T(env, (1,), "bool", 1), 3], method=True)


def test_defaults_pin_memory_and_generator(env):
    module = env[0]
    gen = module.Generator()
    assert resolve(env, "zeros", (2,), pin_memory=True) == ("aten.zeros.default", {"size": (2,)})
    assert resolve(env, "zeros", (2,), pin_memory=True, device="mps")[1]["pin_memory"] is True
    assert "pin_memory" not in resolve(env, "zeros", (2,), pin_memory=True, device=module.device("cpu"))[1]
    assert resolve(env, "zeros", (2,), pin_memory=True, device="cpu:0")[1] == {"size": (2,), "device": "cpu:0"}
    assert resolve(env, "randint", 10, (3,), generator=gen) == (
        "aten.randint.default", {"high": 10, "size": (3,), "generator": gen})
    assert resolve(env, "randint", 0, 10, (3,), generator=gen)[0] == "aten.randint.low"
    assert resolve(env, "randperm", 4, generator=gen)[0] == "aten.randperm.default"
    boot = env[1]
    assert boot._is_schema_default(1.0, "1") and not boot._is_schema_default(True, "1")
    assert not boot._is_schema_default([0], "[0]") and boot._is_schema_default(None, "None")
    assert not boot._is_schema_default(0, "None") and not boot._is_schema_default(1, "True")


def test_no_match_message(env):
    with pytest.raises(TypeError) as e:
        resolve(env, "add", "x", 1)
    assert str(e.value) == (
        "torch.add(): no matching overload in torch._C shim for (str, int). Candidates tried, in order:\n"
        "  aten::add.out(Tensor self, Tensor other, *, Scalar alpha=1, Tensor(a!) out) -> Tensor(a!)\n"
        "  aten::add.Tensor(Tensor self, Tensor other, *, Scalar alpha=1) -> Tensor\n"
        "  aten::add.Scalar(Tensor self, Scalar other, Scalar alpha=1) -> Tensor")
    with pytest.raises(TypeError) as e:
        resolve(env, "eq", T(env), "cpu", method=True, flag=1.5)
    assert str(e.value) == (
        "Tensor.eq(): no matching overload in torch._C shim for (str, flag=float). Candidates tried, in order:\n"
        "  aten::eq.Tensor(Tensor self, Tensor other) -> Tensor\n"
        "  aten::eq.Scalar(Tensor self, Scalar other) -> Tensor")
    with pytest.raises(TypeError, match="no matching overload"):
        resolve(env, "pow", 2, 3)   # plain-number overloads are not listed


def test_table_validation(env):
    boot, source = env[1], env[1]._make_checker_source(env[0])
    with pytest.raises(RuntimeError) as e:
        boot._Overloads("index_put_", ["aten::index_put_(Tensor(a!) self, Tensor?[] indices, Tensor values, "
                                       "bool accumulate=False) -> Tensor(a!)"], source)
    assert str(e.value).startswith("torch._C shim: overloads.json entry 'index_put_' uses schema type 'Tensor?', "
                                   "which _TypeChecker does not handle: aten::index_put_(")
    with pytest.raises(RuntimeError, match=r"^torch\._C shim: methods\.json entry 'f' has a schema with no `self`"):
        boot._Overloads("f", ["aten::f() -> Tensor"], source, self_bound=True)


def test_python_only_keywords(env):
    module, boot = env[0], env[1]
    assert boot._strip_python_only_kwargs("ones", {}) == ({}, False)
    kw, rg = boot._strip_python_only_kwargs("ones", {"requires_grad": True, "out": None, "dtype": float})
    assert rg is True and kw == {"dtype": module.float64}
    kw, _ = boot._strip_python_only_kwargs("mean", {"axis": 1, "keepdims": True})
    assert kw == {"dim": 1, "keepdim": True}
    with pytest.raises(TypeError, match=r"^mean\(\) received multiple values for argument 'dim' \('axis' is its "
                                        r"numpy-spelling alias\)$"):
        boot._strip_python_only_kwargs("mean", {"dim": 1, "axis": 1})
    assert resolve(env, "mean", T(env), method=True, dim=1, keepdim=True)[0] == "aten.mean.dim"


def test_requires_grad(env):
    boot = env[1]
    t = T(env)
    assert boot._apply_requires_grad(t) is t and t.requires_grad is True
    with pytest.raises(RuntimeError, match="^Only Tensors of floating point and complex dtype can require gradients$"):
        boot._apply_requires_grad(T(env, dtype="int64"))
    with pytest.raises(TypeError, match=r"did not return a tensor \(int\)"):
        boot._apply_requires_grad(3)
    boot._refuse_non_floating_requires_grad(T(env, dtype="int64"), False)
    boot._refuse_non_floating_requires_grad(object(), True)


def test_size_tensor_coercion(env):
    module, boot = env[0], env[1]
    assert boot._coerce_symint_size_tensors(module, "zeros", (2, T(env, (1,), "int64", 3))) == (2, 3)
    with pytest.raises(TypeError) as e:
        boot._coerce_symint_size_tensors(module, "zeros", [2, T(env, (), "float32", 3)])
    assert str(e.value) == ("zeros(): argument 'size' failed to unpack the object at pos 2 with error "
                            "\"type must be tuple of ints,but got Tensor\"")
    with pytest.raises(RuntimeError, match="Expected scalar.isIntegral"):
        boot._coerce_symint_size_tensors(module, "zeros", [T(env, (), "bool", 1)])
    sizes = [2, 3]
    assert boot._coerce_symint_size_tensors(module, "zeros", sizes) is sizes


def test_torch_function_fast_path(env, door):
    module, boot, functions, _ = env
    add = boot._torch_level_function("add", module._aten_dispatch, functions)
    a, b = T(env), T(env)
    assert add(a, b) == ("result", "aten.add.Tensor")
    assert add._compiled and door[-1] == ("aten.add.Tensor", (a, b), {})
    add(a, b, alpha=2)
    assert door[-1] == ("aten.add.Tensor", (), {"self": a, "other": b, "alpha": 2})
    add(a, 3)
    assert door[-1] == ("aten.add.Scalar", (a, 3), {})
    # The add.out overload (required keyword `out`) is never taken positionally.
    assert "_K0" not in add._fast.__globals__
    ones = boot._torch_level_function("ones", module._aten_dispatch, functions)
    ones(2, 3)
    assert door[-1] == ("aten.ones.default", ((2, 3),), {})


def test_fast_path_coercions_and_declines(env, door):
    module, boot, _, methods = env
    select = boot._tensor_method("select", module._aten_dispatch, methods["select"])
    a = T(env)
    select(a, 0, T(env, (), "int64", 1))
    assert door[-1] == ("aten.select.int", (a, 0, 1), {}) and type(door[-1][1][2]) is int
    with pytest.raises(RuntimeError, match="INTERNAL ASSERT FAILED"):
        select(a, 0, T(env, (), "bool", 1))
    view = boot._tensor_method("view", module._aten_dispatch, methods["view"])
    view(a, 2, 3)
    assert door[-1] == ("aten.view.default", (a, (2, 3)), {})
    # A single integer falls back to the resolver, which packs it itself.
    assert view._fast((a, 4)) is NotImplemented
    view(a, 4)
    assert door[-1] == ("aten.view.default", (), {"self": a, "size": (4,)})


def test_capture_forces_keywords(env, door, monkeypatch):
    module, boot, functions, _ = env
    transpose = boot._torch_level_function("transpose", module._aten_dispatch, functions)
    t = T(env, (2, 3))
    transpose(t, 0, 1)
    assert door[-1] == ("aten.transpose.int", (t, 0, 1), {})
    monkeypatch.setattr(boot, "_CAPTURE_ACTIVE", lambda: True)
    transpose(t, 0, 1)
    by_position = door[-1]
    transpose(t, dim0=0, dim1=1)
    assert by_position == door[-1] == ("aten.transpose.int", (), {"self": t, "dim0": 0, "dim1": 1})


# Keyword calls: (table name, is a member, positional arguments, keywords, whether the compiled keyword
# path answers them). `t` stands for a float tensor, `i` for a one-element int64 tensor, `[i]` for a list
# of it.
KEYWORD_CALLS = [
    ("ones_like", False, ("t",), {"memory_format": "format"}, True),
    ("ones_like", False, ("t",), {"memory_format": None, "dtype": "float64"}, True),
    ("zeros_like", False, ("t",), {"dtype": None}, True),
    ("sum", True, ("t",), {"dim": 0, "keepdim": True}, True),
    ("sum", True, ("t",), {"keepdim": False, "dim": "[i]"}, True),
    ("sum", True, ("t", [1]), {"keepdim": True}, True),
    ("sum", False, ("t",), {"dtype": "float64"}, True),
    ("add", False, ("t", "t"), {"alpha": 1}, True),
    ("add", False, ("t",), {"other": 2, "alpha": 2}, True),
    ("transpose", False, ("t",), {"dim1": 1, "dim0": "i"}, True),
    # Declined: Python-only keywords, a Python type as dtype, a value that picks the key.
    ("ones_like", False, ("t",), {"requires_grad": False}, False),
    ("sum", False, ("t",), {"dim": 0, "out": None}, False),
    ("zeros_like", False, ("t",), {"dtype": float}, False),
    ("ones_like", False, ("t",), {"pin_memory": False}, False),
]


@pytest.mark.parametrize("name,member,args,kwargs,taken", KEYWORD_CALLS)
def test_keyword_path_sends_what_the_resolver_binds(env, door, name, member, args, kwargs, taken):
    module, boot, functions, methods = env
    t, i = T(env, (2, 3)), T(env, (), "int64", 1)
    values = {"t": t, "i": i, "[i]": [i], "format": module.memory_format.__new__(module.memory_format),
              "float64": module.float64}

    def value(v):
        return values.get(v, v) if isinstance(v, str) else v
    args = tuple(value(a) for a in args)
    kwargs = {k: value(v) for k, v in kwargs.items()}
    table = methods if member else functions
    if member:
        fn = boot._tensor_method(name, module._aten_dispatch, table[name])
    else:
        fn = boot._torch_level_function(name, module._aten_dispatch, table)
    fn(*args, **kwargs)
    sent = door[-1]
    path = fn._keyword_paths[tuple(kwargs)]
    assert (path(args, kwargs) is not NotImplemented) == taken
    # The general resolver, with the keyword path set aside, sends the same call.
    fn._keyword_paths[tuple(kwargs)] = boot._declined_keyword_call
    fn(*args, **kwargs)
    assert door[-1] == sent
    if taken:
        key, bound = table[name].resolve(args, kwargs)
        assert sent == (key, (), bound)
        # A tensor standing for an int reaches the door as the int.
        assert all(type(v) is int for k, v in sent[2].items() if k == "dim0") and sent[2].get("dim") != [i]


def test_dunder_returns_not_implemented(env, door):
    module, boot, _, methods = env
    eq = boot._tensor_method("__eq__", module._aten_dispatch, methods["__eq__"])
    method_eq = boot._tensor_method("eq", module._aten_dispatch, methods["eq"])
    a = T(env)
    assert eq(a, "cpu") is NotImplemented
    with pytest.raises(TypeError, match=r"^Tensor\.eq\(\): no matching overload"):
        method_eq(a, "cpu")
    assert eq.__qualname__ == "TensorBase.__eq__"


def test_method_requires_grad_and_aliases(env, door):
    module, boot, _, methods = env
    mean = boot._tensor_method("mean", module._aten_dispatch, methods["mean"])
    a = T(env, (2, 3))
    mean(a, axis=1, keepdims=True)
    assert door[-1] == ("aten.mean.dim", (), {"self": a, "dim": (1,), "keepdim": True})
    with pytest.raises(TypeError, match=r"did not return a tensor \(tuple\)"):
        mean(a, requires_grad=True)


def test_missing_entry_and_modes(env, door):
    module, boot, functions, _ = env
    pad = boot._torch_level_function("pad", module._aten_dispatch, functions)
    with pytest.raises(NotImplementedError) as e:
        pad(1)
    assert str(e.value).startswith("not implemented in torch._C shim: torch.pad(...) -- overload resolution has no "
                                   "table entry for this op (")
    assert str(e.value).endswith("); call torch.ops.aten.pad.<overload>, which carries the overload and reaches "
                                 "the same dispatcher")
    seen = []

    class Mode:
        def __torch_function__(self, func, types, args, kwargs):
            seen.append((func, types, args, kwargs, len(boot._MODE_STACK)))
            return "from mode"

    ones = boot._torch_level_function("ones", module._aten_dispatch, functions)
    boot._push_on_torch_function_stack(Mode())
    try:
        assert boot._is_torch_function_mode_enabled() and boot._len_torch_function_stack() == 1
        assert ones(2, dtype=None) == "from mode" and pad(1) == "from mode"
        assert isinstance(boot._get_function_stack_at(-1), Mode)
    finally:
        boot._pop_torch_function_stack()
    assert seen[0] == (ones, (), (2,), {"dtype": None}, 0)
    with pytest.raises(RuntimeError, match="^torch._C shim: pop from an empty torch function mode stack$"):
        boot._pop_torch_function_stack()
    with boot.DisableTorchFunctionSubclass():
        assert boot._MODE_STACK == []


def test_install_torch_function_modes(env):
    import types
    boot = env[1]
    m = types.ModuleType("m")
    boot._install_torch_function_modes(m)
    assert m._len_torch_function_stack.__module__ == "torch._C"
    m._push_on_torch_function_stack("mode")
    assert m._len_torch_function_stack() == 1 and m._get_function_stack_at(0) == "mode"
    assert m._pop_torch_function_stack() == "mode" and m._len_torch_function_stack() == 0
    assert isinstance(m._shim_profiler_markers, list)


def test_factory_keywords_through_torch_function(env, door):
    module, boot, functions, _ = env
    made = []

    def dispatch(key, **kwargs):
        made.append((key, kwargs))
        dtype = kwargs.get("dtype") or (module.int64 if key.startswith("aten.arange") else module.float32)
        return module.TensorBase((3,), dtype)

    ones = boot._torch_level_function("ones", dispatch, functions)
    ones(2, dtype=float)
    assert made[-1] == ("aten.ones.default", {"size": (2,), "dtype": module.float64})
    t = ones(2, requires_grad=True)
    assert t.requires_grad is True and made[-1] == ("aten.ones.default", {"size": (2,)})
    arange = boot._torch_level_function("arange", dispatch, functions)
    with pytest.raises(RuntimeError, match="^Only Tensors of floating point and complex dtype can require gradients$"):
        arange(3, requires_grad=True)
    assert made[-1] == ("aten.arange.default", {"end": 3})
