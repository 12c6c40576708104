"""Schema grammar, object model and upstream's printing (bootstrap loaded alone)."""
import json
import os

import pytest

from bootstrap_fakes import load_bootstrap
from conftest import HOST, ROOT

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "native_functions_printed.json")
YAML = os.path.join(HOST, "torchgen", "packaged", "ATen", "native", "native_functions.yaml")
TABLES = [os.path.join(ROOT, "torch_c", "bootstrap", n) for n in ("overloads.json", "methods.json")]


@pytest.fixture(scope="module")
def boot():
    return load_bootstrap()


def reprint(schema):
    """Rebuilds the schema text from the parsed model alone."""
    def arg(a):
        text = str(a.type) + (" " + a.name if a.name else "")
        if a.has_default_value():
            text += "=" + a.default_source
        return text
    args, star = [], False
    for a in schema.arguments:
        if a.kwarg_only and not star:
            args.append("*")
            star = True
        args.append(arg(a))
    rets = [arg(r) for r in schema.returns]
    if len(rets) == 1:
        tail = rets[0]
    else:
        tail = "(" + ", ".join(rets) + ")"
    head = schema.name + ("." + schema.overload_name if schema.overload_name else "")
    return head + "(" + ", ".join(args) + ") -> " + tail


def test_every_declaration_prints_as_upstream(boot):
    with open(YAML, encoding="utf-8") as f:
        lines = [l[len("- func:"):].strip() for l in f if l.startswith("- func:")]
    with open(FIXTURE, encoding="utf-8") as f:
        upstream = json.load(f)
    assert len(lines) == len(upstream) == 2584
    printed = [boot._normalise_schema_text("aten::" + l) for l in lines]
    differing = [(p, u) for p, u in zip(printed, upstream) if p != u]
    assert differing == [], "{} of {} differ, first: {}".format(len(differing), len(lines), differing[:3])
    # Parsing the printed text and rebuilding it from the parsed model gives it back.
    rebuilt = [u for u in upstream if reprint(boot._Schema.parse(u)) != u]
    assert rebuilt == []
    assert all(str(boot._Schema.parse(u)) == u for u in upstream)


def test_table_schemas_round_trip(boot):
    count = 0
    for path in TABLES:
        with open(path, encoding="utf-8") as f:
            table = json.load(f)
        for name, schemas in table.items():
            if name.startswith("_README"):
                continue
            for text in schemas:
                schema = boot._Schema.parse(text)
                assert str(schema) == text
                assert reprint(schema) == text
                count += 1
    assert count == 336 + 259


def test_parse_inplace_add(boot):
    s = boot._Schema.parse("aten::add_.Tensor(Tensor(a!) self, Tensor other, *, Scalar alpha=1) -> Tensor(a!)")
    assert (s.name, s.overload_name) == ("aten::add_", "Tensor")
    assert [a.kwarg_only for a in s.arguments] == [False, False, True]
    alpha = s.arguments[2]
    assert alpha.default_source == "1" and alpha.default_value == 1 and type(alpha.default_value) is int
    assert s.arguments[0].alias_info.is_write and s.arguments[0].alias_info.before_set == {"a"}
    assert len(s.returns) == 1 and s.returns[0].name == ""
    assert s.is_mutable is True and s._is_view_op() is False
    assert repr(s.arguments[0]) == "Tensor(a!) self"


def test_view_and_list_alias(boot):
    v = boot._Schema.parse("aten::view(Tensor(a) self, SymInt[] size) -> Tensor(a)")
    assert v._is_view_op() is True and v.is_mutable is False
    m = boot._Schema.parse("aten::_foreach_add_.List(Tensor(a!)[] self, Tensor[] other) -> ()")
    assert m.arguments[0].alias_info.is_write and m.returns == [] and m.is_mutable


def test_unbalanced_schema(boot):
    with pytest.raises(RuntimeError, match=r"^torch\._C shim: unbalanced schema: aten::f\(Tensor x -> Tensor$"):
        boot._Schema.parse("aten::f(Tensor x -> Tensor")


def test_types(boot):
    a = boot._Schema.parse("aten::a(Tensor x) -> Tensor").arguments[0].type
    b = boot._Schema.parse("aten::b(Tensor y, int z) -> Tensor").arguments[0].type
    assert a is b and a.annotation_str == "Tensor"
    T = boot._SchemaType
    assert T("SymInt[]?").annotation_str == "Optional[List[int]]"
    assert T("Scalar?").annotation_str == "Optional[number]"
    opt = T("Tensor?")
    assert not opt.isSubtypeOf(a) and opt.containedTypes() == [a]
    assert not T("Tensor[]").isSubtypeOf(a) and T("Tensor[]").containedTypes() == [a]
    assert a.isSubtypeOf(T("Any")) and T("Tensor(a!)").isSubtypeOf(a)
    assert boot._decompose_type("int[]?") == ("int", True, True, 0)
    assert boot._decompose_type("Tensor(a!)[]") == ("Tensor", True, False, 0)
    assert boot._decompose_type("Tensor?[]") == ("Tensor?", True, False, 0)
    assert boot._decompose_type("int[2]") == ("int", True, False, 2)

    class ListType:
        pass
    with pytest.raises(NotImplementedError, match="ListType is not one of them"):
        a.isSubtypeOf(ListType())


@pytest.mark.parametrize("decl,value", [
    ("int[2] padding=0", [0, 0]),
    ("float alpha=1", 1.0),
    ("Scalar alpha=1", 1),
    ("int reduction=Mean", 1),
    ("str reduce='x'", "x"),
    ("str s=\"a\\\"b\"", 'a"b'),
    ("int[] dims=[]", []),
    ("int[] dims=[0, -1]", [0, -1]),
    ("ScalarType dtype=long", 4),
    ("bool flag=False", False),
    ("Tensor? w=None", None),
])
def test_default_values(boot, decl, value):
    arg = boot._Schema.parse("aten::f({}) -> Tensor".format(decl)).arguments[0]
    assert arg.has_default_value()
    assert arg.default_value == value and type(arg.default_value) is type(value)


def test_none_default_is_a_default(boot):
    s = boot._Schema.parse("aten::f(Tensor? w=None, Tensor x) -> Tensor")
    assert s.arguments[0].has_default_value() and not s.arguments[1].has_default_value()


@pytest.mark.parametrize("decl,printed", [
    ("float eps=1e-05", "float eps=1.0000000000000001e-05"),
    ("float p=0.5", "float p=0.5"),
    ("float alpha=1", "float alpha=1."),
    ("Scalar alpha=1.0", "Scalar alpha=1."),
    ("Scalar alpha=1", "Scalar alpha=1"),
    ("int[2] stride=1", "int[2] stride=1"),
    ("int[1] padding=0", "int[1] padding=[0]"),
    ("SymInt[2] padding=0", "SymInt[2] padding=[0, 0]"),
    ("ScalarType dtype=long", "ScalarType dtype=4"),
    ("DeviceIndex? device_index=None", "int? device_index=None"),
    ("str approximate='none'", 'str approximate="none"'),
    ("float lower=0.3333333333333333", "float lower=0.33333333333333331"),
    ("float x=-0.0", "float x=-0."),
    ("float x=inf", "float x=inf"),
])
def test_printing_defaults(boot, decl, printed):
    assert boot._normalise_schema_text("aten::f({}) -> Tensor".format(decl)) == "aten::f({}) -> Tensor".format(printed)


def test_print_double(boot):
    p = boot._print_double
    assert [p(1.0), p(0.0), p(-3.0), p(-0.0)] == ["1.", "0.", "-3.", "-0."]
    assert p(1 / 3) == "0.33333333333333331" and p(1e-05) == "1.0000000000000001e-05"
    assert p(float("inf")) == "inf" and p(1e10) == "10000000000" and p(1e20) == "1e+20"


def test_string_defaults_escape_and_split(boot):
    text = r"aten::f(str a='x,y', str b='\\', int c=1) -> Tensor"
    s = boot._Schema.parse(text)
    assert [a.name for a in s.arguments] == ["a", "b", "c"]
    assert s.arguments[0].default_value == "x,y"
    assert boot._normalise_schema_text(text) == 'aten::f(str a="x,y", str b="\\\\", int c=1) -> Tensor'


def test_placeholder_schema(boot):
    s = boot._Schema("aten::foo", "bar", placeholder=True)
    assert s.is_placeholder and s.is_mutable is False and s._is_view_op() is False
    assert str(s) == "aten::foo.bar(...) -> ..."
    assert ("aten::foo.bar", "is_mutable") in boot._UNANSWERED_PREDICATES
    assert ("aten::foo.bar", "_is_view_op()") in boot._UNANSWERED_PREDICATES


@pytest.mark.parametrize("text,chunks", [
    pytest.param("Tensor a, int b", ["Tensor a", "int b"], id="plain"),
    pytest.param(" a ,, b , ", ["a", "b"], id="empty-chunks-dropped"),
    pytest.param("int[2] s=[1, 1], Tensor(a!) t", ["int[2] s=[1, 1]", "Tensor(a!) t"], id="list-default"),
    pytest.param("f(g(1, 2), [3, (4, 5)]), x", ["f(g(1, 2), [3, (4, 5)])", "x"], id="nested"),
    pytest.param("a), b, c", ["a), b, c"], id="stray-closer-leaves-no-top-level"),
    pytest.param("a(, b, c", ["a(, b, c"], id="unclosed-opener"),
    pytest.param("str s='x, (y', int i", ["str s='x, (y'", "int i"], id="quoted-comma-and-paren"),
    pytest.param(r"str s='a\', b', int i", [r"str s='a\', b'", "int i"], id="escaped-quote"),
    pytest.param("str s=\"[\", t", ["str s=\"[\"", "t"], id="double-quoted-bracket"),
])
def test_split_at_top_level_commas(boot, text, chunks):
    assert boot._split_top_level(text) == chunks


@pytest.mark.parametrize("chunk,parts", [
    pytest.param("int x", ("int x", None), id="no-default"),
    pytest.param(" int x = 3 ", ("int x", "3"), id="spaces"),
    pytest.param("str s='a=b'", ("str s", "'a=b'"), id="equals-in-default"),
    pytest.param("Tensor(a!) out=None", ("Tensor(a!) out", "None"), id="alias-before-equals"),
    pytest.param("f(a=1) x=2", ("f(a=1) x", "2"), id="nested-equals-skipped"),
    pytest.param("g('=') y", ("g('=') y", None), id="quoted-and-nested-equals-only"),
    pytest.param("str s=\"x\"", ("str s", "\"x\""), id="double-quoted"),
])
def test_split_default_at_first_top_level_equals(boot, chunk, parts):
    assert boot._split_default(chunk) == parts
