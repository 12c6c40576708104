"""Operator declarations read from native_functions.yaml: index, schemas, tags, registrations."""
import textwrap

from conftest import LOAD_C, run_python

BOOT = LOAD_C + "import sys\nb = sys.modules['_torch_c_bootstrap']\n"

# A small declaration file in upstream's layout.
FIXTURE = '''\
# leading comment
- func: add.Tensor(Tensor self, Tensor other, *, Scalar alpha=1) -> Tensor
  device_check: NoCheck
  structured_delegate: add.out
# a comment between an entry and its tags
  tags: [core, pointwise]

- func: add.out(Tensor self, Tensor other, *, Scalar alpha=1, Tensor(a!) out) -> Tensor(a!)
  structured: True
  tags: pointwise  # trailing comment
  dispatch:
    CPU, CUDA: add_out
    CompositeExplicitAutograd: add_out_composite

- func: relu_(Tensor(a!) self) -> Tensor(a!)

- func: __iand__.Tensor(Tensor(a!) self, Tensor other) -> Tensor(a!)

- func: __and__.Tensor(Tensor self, Tensor other) -> Tensor

- func: convolution(Tensor input, Tensor weight) -> Tensor
  dispatch:
    CompositeExplicitAutograd: convolution
  tags: [core, made_up_tag]
'''


def run_ok(body):
    r = run_python(BOOT + textwrap.dedent(body))
    assert r.returncode == 0, r.stderr[-4000:]
    return r.stdout


def test_schemas_from_the_packaged_file():
    run_ok("""
        assert b._native_functions_source().endswith("torchgen/packaged/ATen/native/native_functions.yaml")
        s = b._aten_schema("aten::add", "Tensor")
        assert str(s) == "aten::add.Tensor(Tensor self, Tensor other, *, Scalar alpha=1) -> Tensor"
        assert b._aten_schema("aten::add", "default") is None and b._aten_schema("aten::add", "") is None
        names = b._aten_overload_names("aten::transpose")
        assert names == ["int"]
        assert b._aten_overload_names("aten::nothing_like_this") == []
        assert b._is_absent_inplace_variant("aten::convolution_") is True
        assert b._is_absent_inplace_variant("aten::add_") is False
        assert b._is_absent_inplace_variant("aten::add__") is False
        assert len(b._aten_schema_index()) > 2500
        regs = b._dispatch_registrations("CompositeImplicitAutograd")
        assert regs is not b._dispatch_registrations("CompositeImplicitAutograd") and "aten::matmul" in regs
        try:
            b._dispatch_registrations("CPU")
        except NotImplementedError as e:
            assert "_dispatch_get_registrations_for_dispatch_key('CPU')" in str(e)
        else:
            raise AssertionError("a backend key was answered")
    """)


def test_tags_and_registrations_from_a_fixture(tmp_path):
    path = tmp_path / "native_functions.yaml"
    path.write_text(FIXTURE)
    run_ok(f"""
        b._SCHEMA_SOURCE_CELL[:] = [{str(path)!r}, ()]
        tags = b._scan_aten_tags()
        assert tags[("aten::add", "Tensor")] == ["core", "pointwise", "pt2_compliant_tag"]
        assert tags[("aten::add", "out")] == ["pointwise", "pt2_compliant_tag", "out"]
        assert tags[("aten::relu_", "")] == ["pt2_compliant_tag", "inplace"]
        assert tags[("aten::__iand__", "Tensor")] == ["pt2_compliant_tag", "inplace"]
        assert tags[("aten::__and__", "Tensor")] == ["pt2_compliant_tag"]
        regs = b._scan_dispatch_registrations()
        # add.Tensor is a structured delegate, add.out structured with CPU/CUDA and a composite line
        assert regs["CompositeExplicitAutograd"] == ["aten::add.out", "aten::convolution"]
        assert regs["CompositeImplicitAutograd"] == ["aten::relu_", "aten::__iand__.Tensor", "aten::__and__.Tensor"]
        assert b._is_absent_inplace_variant("aten::convolution_") is True

        import enum, types
        m = types.ModuleType("m")
        m.Tag = enum.Enum("Tag", ["core", "pointwise", "pt2_compliant_tag", "out", "inplace"])
        got = b._aten_tags(m, "aten::convolution", "default")
        assert [t.name for t in got] == ["core", "pt2_compliant_tag"] and "made_up_tag" in b._UNKNOWN_TAGS
        assert b._aten_tags(types.ModuleType("no_tag"), "aten::add", "Tensor") == []
    """)


def test_missing_file_is_never_an_error():
    run_ok("""
        sys.path[:] = [p for p in sys.path if "host" not in p]
        b._SCHEMA_SOURCE_CELL[:] = [None, None]
        text = b._native_functions_source()
        assert text.startswith("no native_functions.yaml on this path")
        assert b._aten_schema_index() == {} and b._aten_schema("aten::zzz", "") is None
        assert b._is_absent_inplace_variant("aten::convolution_") is False
    """)


def test_refused_names_op_callables_and_profiler_markers():
    run_ok("""
        assert b._is_refused_op_name("__deepcopy__") and not b._is_refused_op_name("__and__")
        assert not b._is_refused_op_name("add")
        assert b._is_inplace_name("__iand__") and not b._is_inplace_name("__and__")
        assert not b._is_inplace_name("__int__") and b._is_inplace_name("add_")
        assert b._has_out_argument("add.out(Tensor self, *, Tensor(a!) out) -> Tensor(a!)")
        assert not b._has_out_argument("add_(Tensor(a!) self, Tensor other) -> Tensor(a!)")
        calls = []
        op = b._op_callable(lambda *a, **k: calls.append((a, k)) or "r", "aten::add", "Tensor")
        assert op.__name__ == op.__qualname__ == "add.Tensor" and op._shim_aten_key == "aten.add.Tensor"
        assert op(1, x=2) == "r" and calls == [(("aten.add.Tensor", 1), {"x": 2})]
        assert b._op_callable(None, "aten::add", "")._shim_aten_key == "aten.add.default"
        enter = b._op_callable(None, "profiler::_record_function_enter_new", "")
        assert enter is b._record_function_enter_new
        rec = enter("region", None)
        assert repr(rec) == "ScriptObject <__torch__.torch.classes.profiler._RecordFunction 'region'>"
        assert b._op_callable(None, "profiler::_record_function_exit", "_RecordFunction")(rec) is None
        assert len(b._ALIAS_EXPANSION["CompositeImplicitAutograd"]) == 104
        assert len(b._ALIAS_EXPANSION["CompositeExplicitAutograd"]) == 70
        assert len(b._ALIAS_EXPANSION["CompositeExplicitAutogradNonFunctional"]) == 48
        assert len(b._ALIAS_EXPANSION["Autograd"]) == 24
        assert len(b._ALIAS_EXPANSION["CompositeImplicitAutogradNestedTensor"]) == 23
        assert len(b._ALIAS_EXPANSION["FuncTorchBatchedDecomposition"]) == 7
        assert b._AUTOGRAD_BACKEND_KEYSET["AutogradCPU"] == {"CPU", "Dense"} and len(b._AUTOGRAD_BACKEND_KEYSET) == 14
    """)
