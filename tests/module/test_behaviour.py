"""State cells, the extension hook, _FunctionBase.apply and the operator registry."""
import textwrap

from conftest import LOAD_C, run_python


def run_ok(body):
    r = run_python(LOAD_C + textwrap.dedent(body))
    assert r.returncode == 0, r.stderr[-4000:]
    return r.stdout


def test_state_cells():
    run_ok("""
        assert C._get_deterministic_fill_uninitialized_memory() is True
        assert not (C._get_deterministic_algorithms() or C._get_deterministic_algorithms_warn_only()
                    or C._get_cudnn_deterministic())
        C._set_deterministic_algorithms(True, warn_only=True)
        assert C._get_deterministic_algorithms() and C._get_deterministic_algorithms_warn_only()
        C._set_deterministic_algorithms(True)     # omitting warn_only resets it
        assert C._get_deterministic_algorithms() is True and C._get_deterministic_algorithms_warn_only() is False
        C._set_deterministic_fill_uninitialized_memory(False)
        assert C._get_deterministic_fill_uninitialized_memory() is False
        # The determinism switches take only bools ("False" must not turn a mode on).
        for call in (lambda: C._set_deterministic_algorithms("False"),
                     lambda: C._set_deterministic_algorithms(True, warn_only=1)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("a non-bool switch was accepted")
        try:
            C._set_deterministic_fill_uninitialized_memory(0)
        except RuntimeError:
            pass
        else:
            raise AssertionError("a non-bool switch was accepted")
        assert C._get_deterministic_algorithms() is True and C._get_deterministic_fill_uninitialized_memory() is False
        C._set_cudnn_deterministic([1]); assert C._get_cudnn_deterministic() is True
        assert C._get_cudnn_enabled() is True
        C._set_cudnn_enabled(0); assert C._get_cudnn_enabled() is False

        class Bad:
            def __bool__(self):
                raise ZeroDivisionError
        try:
            C._set_cudnn_enabled(Bad())
        except ZeroDivisionError:
            pass
        else:
            raise AssertionError("a raising truth test was swallowed")
    """)


def test_hooks_and_docstrings():
    run_ok("""
        def f():
            pass
        assert C._add_docstr(f, "doc") is f and f.__doc__ == "doc"
        assert C._add_docstr(len, "x") is len          # built-in: cannot be set, returned unchanged
        assert C._autograd_init() is True and C._jit_init() is True
        assert C._init_names(1, 2, k=3) is None and C._are_functorch_transforms_active() is False
        import sys
        assert "torch" not in sys.modules
        assert C._initExtension(b"/nowhere") is None   # no torch module: nothing happens
        assert C._multiprocessing_init() is None
        import types
        mp = types.ModuleType("torch.multiprocessing")
        sys.modules["torch.multiprocessing"] = mp
        C._multiprocessing_init()
        assert repr(mp._prctl_pr_set_pdeathsig).endswith(
            "torch.multiprocessing._prctl_pr_set_pdeathsig (not implemented)>")
        # answer tables
        assert C._get_privateuse1_backend_name(1, x=2) == "privateuseone"
        assert C._xpu_getDeviceCount() == 0 and C._has_torch_function_variadic(1, 2) is False
        assert C._has_cudnn is False and C._GLIBCXX_USE_CXX11_ABI is False
        assert C.ErrorReport.call_stack() == "" and C.ErrorReport().call_stack() == ""
        # the Generator metatype can be replaced
        Meta = type("Meta", (type(C.Generator),), {})
        C._set_generator_metaclass(Meta)
        assert type(C.Generator) is Meta
    """)


def test_function_base_apply_runs_the_forward():
    run_ok("""
        import sys, types
        class Ctx(C._FunctionBase):      # torch's backward classes derive from it too
            pass

        class Combined(C._FunctionBase):
            _backward_cls = Ctx
            @staticmethod
            def forward(ctx, a, b, scale=1):
                return (ctx.needs_input_grad, a + b * scale)

        assert Combined.apply(1, 2, scale=3) == ((False, False), 7)

        fn_mod = types.ModuleType("torch.autograd.function")
        fn_mod._is_setup_context_defined = lambda f: getattr(f, "defined", False)
        sys.modules["torch.autograd.function"] = fn_mod
        seen = []

        class Separate(C._FunctionBase):
            _backward_cls = Ctx
            @staticmethod
            def forward(a, b):
                return a * b
            def setup_context(ctx, inputs, output):
                seen.append((ctx.needs_input_grad, inputs, output))
            setup_context.defined = True
            setup_context = staticmethod(setup_context)

        assert Separate.apply(3, 4) == 12 and seen == [((False, False), (3, 4), 12)]

        class NoBackward(C._FunctionBase):
            pass
        try:
            NoBackward.apply(1)
        except NotImplementedError as e:
            assert str(e).startswith("not implemented in torch._C shim: _FunctionBase.apply on a class with no "
                                     "_backward_cls (<class ")
        else:
            raise AssertionError("apply without _backward_cls")
        assert C._FunctionBase().needs_input_grad == ()
    """)


def test_operator_registry():
    run_ok("""
        def raises(fn, text):
            try:
                fn()
            except RuntimeError as e:
                assert str(e) == text, str(e)
            else:
                raise AssertionError(text)
        raises(lambda: C._jit_get_operation("add"), "torch._C shim: not a qualified op name: add")
        raises(lambda: C._jit_get_operation("aten::__origin__"), "torch._C shim: no operator aten::__origin__")
        raises(lambda: C._jit_get_operation("aten::convolution_"), "torch._C shim: no operator aten::convolution_")
        op, names = C._jit_get_operation("aten::__and__")
        assert names[:2] == ["Scalar", "Tensor"]  # the packet picks one per call, by the arguments
        op, names = C._jit_get_operation("aten::transpose")
        assert "int" in names and "default" not in names
        assert C._jit_get_operation("myns::nobody")[1] == ["default"]
        assert C._shim_overload_names("myns::nobody") == ["default"]
        assert C._get_operation_overload("aten::__deepcopy__", "") is None
        assert C._get_operation_overload("aten::convolution_", "") is None
        op, keyed, tags = C._get_operation_overload("aten::add", "Tensor")
        assert op.__name__ == "add.Tensor" and op._shim_aten_key == "aten.add.Tensor"
        assert isinstance(tags, list)
        # schemas: registered (transcribed) first, then the data file, then the tables, then a placeholder
        s1 = C._get_schema("aten::add", "default")
        s2 = C._get_schema("aten::add", "")
        assert s1 is s2 and [a.type for a in s1.arguments][:1] and str(s1).startswith("aten::add(Scalar a")
        assert C._shim_schema_provenance("aten::add") == "registered"
        assert C._shim_schema_provenance("aten::add", "Tensor") == "native_functions.yaml"
        assert str(C._get_schema("aten::add", "Tensor")) == \\
            "aten::add.Tensor(Tensor self, Tensor other, *, Scalar alpha=1) -> Tensor"
        p1 = C._get_schema("myns::ghost", "x")
        assert p1 is C._get_schema("myns::ghost", "x")
        assert C._shim_schema_provenance("myns::ghost", "x") == "placeholder"
        assert ("myns::ghost", "x") in C._shim_placeholder_schemas()
        assert C._shim_schema_source().endswith("native_functions.yaml")
        # a schema defined through the library recorder answers afterwards
        lib = C._dispatch_library("DEF", "myns", "")
        assert lib.define("foo(Tensor x) -> Tensor") == "foo"
        assert C._shim_registrations[-1] == ("define", "myns", "foo", "foo(Tensor x) -> Tensor")
        assert C._shim_schema_provenance("myns::foo") == "registered"
        assert C._jit_get_operation("myns::foo")[1] == [""]
        assert isinstance(C.parse_schema("aten::x(Tensor a) -> Tensor"), C.FunctionSchema)
        assert C.FunctionSchema.__name__ and C.Argument and C.AliasInfo
        assert C._shim_unknown_tags() == sorted(C._shim_unknown_tags())
    """)


def test_dispatch_key_vocabulary_needed_at_import():
    run_ok("""
        K, S = C.DispatchKey, C.DispatchKeySet
        assert len(K) == 140
        s = S(K.CPU) | K.Meta
        assert len(s) == 2 and list(s) == [K.CPU, K.Meta] and s.highestPriorityTypeId() is K.Meta
        assert repr(s) == "DispatchKeySet(CPU, Meta)" and s.has(K.CPU) and K.Meta in s
        assert s.raw_repr() == 2 ** 50 + 2 ** 61
        assert not S().remove(K.CPU) and S(s) == s and hash(S(s)) == hash(s)
        assert (s - K.CPU) == S(K.Meta) and (s & S(K.CPU)) == S(K.CPU)
        assert list(C._dispatch_keyset_full_after(K.AutogradPrivateUse2)) == [K.AutogradPrivateUse3]
        assert not C._dispatch_keyset_full_after(list(K)[-1])
        assert C._dispatch_keyset_full() is C._dispatch_keyset_full() and len(C._dispatch_keyset_full()) == 140
        assert C._dispatch_is_included_in_alias(K.Undefined, K.Undefined) is False
        try:
            C._dispatch_is_included_in_alias(K.CPU, "Undefined")
        except RuntimeError as e:
            assert "INTERNAL ASSERT FAILED" in str(e)
        else:
            raise AssertionError("Undefined alias answered")
        assert C._dispatch_is_included_in_alias(K.AutogradCPU, K.Autograd)
        assert C._dispatch_is_included_in_alias("ADInplaceOrView", K.ADInplaceOrView)
        assert not C._dispatch_is_alias_key(K.ADInplaceOrView) and C._dispatch_is_alias_key("Autograd")
        assert C._dispatch_get_backend_keyset_from_autograd(K.AutogradCPU) == S(K.CPU) | K.Dense
        assert not C._dispatch_get_backend_keyset_from_autograd(K.AutogradHIP)
        assert C._parse_dispatch_key("CPU") is K.CPU and C._dispatch_key_parse("Nope") is None
        assert C._dispatch_has_kernel("x") is True and C._dispatch_has_kernel_for_dispatch_key("x", K.CPU) is False
        assert C._shim_backend_fallbacks() == [] and not C._dispatch_has_backend_fallback(K.CPU)
        w = C._additional_keys_to_prop_for_wrapper_tensors
        assert not w and w.add(K.CPU) and not C._additional_keys_to_prop_for_wrapper_tensors
        lib = C._dispatch_library("IMPL", "aten", "CPU")
        lib.impl("add.Tensor", "CPU", lambda *a: None)
        lib.fallback("CPU", None)
        assert lib.some_other_entry(1, 2) is None
        assert C._shim_registrations[-3:] == [("impl", "aten", "add.Tensor", "CPU"), ("fallback", "aten", "CPU", None),
                                              ("some_other_entry", "aten", 1, None)]
        assert lib.define("bad schema ((") == "bad schema"
    """)


def test_put_replaces_placeholders_only_when_asked():
    run_ok("""
        import sys, types
        b = sys.modules["_torch_c_bootstrap"]
        m = types.ModuleType("m")
        m.stub = b._make_function("torch._C.stub", "stub")
        m.unimpl = b._Unimplemented("torch._C.unimpl")
        m.real = len
        class K:
            prop = b._make_property("K.prop")
        for name in ("stub", "unimpl", "real", "absent"):
            b._put(m, name, 1, "q", only_if_stub=True)
        assert (m.stub, m.unimpl, m.real, m.absent) == (1, 1, len, 1)
        b._put(m, "real", 2)
        assert m.real == 2
        assert b._is_stub(None) and b._is_stub(vars(K)["prop"]) and not b._is_stub(3) and not b._is_stub(len)
    """)


def test_backend_flags_and_functionality_keys():
    run_ok("""
        assert C._get_mkldnn_deterministic() is False
        assert C._set_mkldnn_deterministic(False) is None and C._set_cudnn_benchmark(0) is None
        try:
            C._set_mkldnn_enabled(True)
        except NotImplementedError as e:
            assert str(e).startswith("torch._C._set_mkldnn_enabled(True): this build has no such backend -- "
                                     "torch._C._has_mkldnn and")
        else:
            raise AssertionError("mkldnn switched on")
        assert C._get_onednn_allow_tf32() is None and C._set_onednn_allow_tf32(False) is None
        assert C._get_cudnn_depthwise_kernel() == "auto" and C._set_cudnn_depthwise_kernel("auto") is None
        assert C._get_fp32_precision_getter("cuda", "all") == "none"
        for bad in (lambda: C._set_onednn_allow_tf32(1), lambda: C._set_cudnn_depthwise_kernel("x"),
                    lambda: C._set_fp32_precision_setter("cuda", "all", "tf32")):
            try:
                bad()
            except NotImplementedError:
                pass
            else:
                raise AssertionError("a setting changed")
        K = C.DispatchKey
        assert C._functionality_to_backend_keys(K.PreDispatch) == [K.PreDispatch]
        assert C._functionality_to_backend_keys("Dense") == ["Dense"]
        dense = C._functionality_to_backend_keys(K.Dense)
        assert [k.name for k in dense] == ["CPU", "CUDA", "HIP", "XLA", "MPS", "IPU", "XPU", "HPU", "VE", "Lazy",
                                           "MTIA", "MAIA", "PrivateUse1", "PrivateUse2", "PrivateUse3", "Meta"]
        assert len(C._functionality_to_backend_keys(K.Sparse)) == 15
        assert len(C._functionality_to_backend_keys(K.AutogradFunctionality)) == 15

        class T:
            def __init__(self, kind):
                self.device = type("D", (), {"type": kind})()
        assert C._dispatch_key_set(T("cpu")) == "DispatchKeySet(CPU, ADInplaceOrView, AutogradCPU, AutocastCPU)"
        assert C._dispatch_key_set(T("meta")) == "DispatchKeySet(Meta, ADInplaceOrView, AutogradMeta)"
        try:
            C._dispatch_key_set(T("mps"))
        except NotImplementedError as e:
            assert "this one is on 'mps'" in str(e)
        else:
            raise AssertionError("mps answered")
    """)


def test_registry_sees_schemas_defined_after_earlier_questions():
    run_ok("""
        assert C._jit_get_operation("myns::late")[1] == ["default"]
        assert C._get_operation_overload("aten::convolution_", "") is None
        lib = C._dispatch_library("DEF", "myns", "")
        lib.define("late.a(Tensor x) -> Tensor")
        assert C._jit_get_operation("myns::late")[1] == ["a"]
        lib.define("late.b(Tensor x) -> Tensor")
        lib.define("late.a(Tensor y) -> Tensor")  # a second definition keeps its place
        assert C._jit_get_operation("myns::late")[1] == ["a", "b"]
        assert C._shim_overload_names("myns::late") == ["a", "b"]
        # an in-place name the data file lacks answers once something defines it
        C._dispatch_library("FRAGMENT", "aten", "").define("convolution_(Tensor(a!) self) -> Tensor(a!)")
        op, _keyed, _tags = C._get_operation_overload("aten::convolution_", "")
        assert op._shim_aten_key == "aten.convolution_.default"
        assert C._jit_get_operation("aten::convolution_")[1] == [""]
    """)
