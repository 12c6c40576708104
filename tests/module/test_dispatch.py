"""The operator door, the dispatcher's refusals and the implemented-key lists.

The door consults `torch`, `torch._C`, `torch._ops` and
`torch.utils._python_dispatch` at run time. Until `import torch` works on this
module, the tests below install small stand-ins for those modules in
sys.modules (see FAKE_TORCH) and load the extension with LOAD_C.
"""
import json
import os
import warnings

import pytest

from conftest import LOAD_C, run_oracle, run_python
from expr_oracle import check_raises, expr_params, upstream_table

HERE = os.path.dirname(__file__)
REFUSAL = "aten op not implemented in torch._C shim: "

# Stand-ins for the torch modules the door reads: a Tensor class with a base
# __torch_dispatch__, torch.ops overloads carrying a schema, the mode stacks
# and the suppression query.
FAKE_TORCH = LOAD_C + r'''
import sys, types, json, collections
sys.modules["torch._C"] = C
torch = types.ModuleType("torch"); torch._C = C
sys.modules["torch"] = torch

def _base_dispatch(*a, **k):
    return NotImplemented

class Tensor:
    __torch_dispatch__ = _base_dispatch
torch.Tensor = Tensor

class Arg:
    def __init__(self, name, type="Tensor", kwarg_only=False, **default):
        self.name, self.type, self.kwarg_only = name, type, kwarg_only
        self._has = "default" in default
        self.default_value = default.get("default")
    def has_default_value(self):
        return self._has

class Ret:
    def __init__(self, type): self.type = type

class Schema:
    def __init__(self, arguments, returns):
        self.arguments, self.returns = arguments, returns

class Overload:
    def __init__(self, key, schema):
        self.key, self._schema = key, schema
    def __repr__(self): return self.key

def _ns(**kw): return types.SimpleNamespace(**kw)
SCHEMAS = {
    "add": {"Tensor": Schema([Arg("self"), Arg("other"), Arg("alpha", "Scalar", True, default=1)], [Ret("Tensor")])},
    "addcmul": {"default": Schema([Arg("self"), Arg("tensor1"), Arg("tensor2"),
                                   Arg("value", "Scalar", True, default=1)], [Ret("Tensor")])},
    "var_mean": {"correction": Schema([Arg("self"), Arg("dim", "int[1]?", default=None),
                                       Arg("correction", "Scalar?", True, default=None),
                                       Arg("keepdim", "bool", True, default=False)],
                                      [Ret("Tensor"), Ret("Tensor")])},
    "unbind": {"int": Schema([Arg("self"), Arg("dim", "int", default=0)], [Ret("Tensor[]")])},
    "clamp": {"default": Schema([Arg("self"), Arg("min", "Scalar?", default=None),
                                 Arg("max", "Scalar?", default=None)], [Ret("Tensor")])},
    "flag": {"default": Schema([Arg("self"), Arg("a", "int", default=1), Arg("b", "bool", default=True),
                                Arg("c", "float", default=1), Arg("d", "Tensor?", default=None)],
                               [Ret("Tensor")])},
}
aten = _ns(**{name: _ns(**{ov: Overload(f"aten.{name}.{ov}", s) for ov, s in ovs.items()})
              for name, ovs in SCHEMAS.items()})
torch.ops = _ns(aten=aten)

pd = types.ModuleType("torch.utils._python_dispatch")
pd._is_in_torch_dispatch_mode = False
sys.modules["torch.utils._python_dispatch"] = pd
ops_mod = types.ModuleType("torch._ops")
sys.modules["torch._ops"] = ops_mod
PRE = []
ops_mod._get_current_dispatch_mode_pre_dispatch = lambda: PRE[-1] if PRE else None
ops_mod._pop_mode_from_pre_dispatch = lambda: PRE.pop()
ops_mod._set_mode_pre_dispatch = lambda m: PRE.append(m)

STACK = []
C._len_torch_dispatch_stack = lambda: len(STACK)
C._get_dispatch_stack_at = lambda i: STACK[i]
C._pop_torch_dispatch_stack = lambda: STACK.pop()
C._push_on_torch_dispatch_stack = lambda m: STACK.append(m)
class ModeKey:
    members = ["FAKE", "PROXY", "FUNCTIONAL"]
    def __iter__(self): return iter(self.members)
C._TorchDispatchModeKey = ModeKey()
SLOTS = {}
ASKED = []
def _get_mode(k):
    ASKED.append(k)
    return SLOTS.get(k)
C._get_dispatch_mode = _get_mode
C._unset_dispatch_mode = lambda k: SLOTS.pop(k)
C._set_dispatch_mode = lambda m: SLOTS.__setitem__(m.key, m)
SUPPRESSED = [False]
C._shim_dispatch_suppressed = lambda: SUPPRESSED[0]

class LogMode:
    """Logs every call and answers with a fixed value."""
    def __init__(self, name, answer="answer", key=None):
        self.name, self.answer, self.key, self.log = name, answer, key, []
    def __torch_dispatch__(self, func, types, args, kwargs=None):
        self.log.append((repr(func), [t.__name__ for t in types], args, kwargs,
                         len(STACK), len(PRE), sorted(SLOTS)))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer(func, args, kwargs) if callable(self.answer) else self.answer

def refusal_of(fn):
    try:
        fn()
    except Exception as e:
        return type(e).__name__, str(e)
    return None
'''


def run_fake(code):
    r = run_python(FAKE_TORCH + code)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


# Without the package on sys.modules the door would import build/host's torch,
# which loads a second copy of the extension; a bare stand-in keeps it out.
NO_TORCH = "import sys, types\nsys.modules.setdefault('torch', types.ModuleType('torch'))\n"


def run_c(code):
    r = run_python(LOAD_C + NO_TORCH + "import json\n" + code)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


# ---- the entry ----

def test_door_argument_errors():
    out = run_c(r'''
res = []
for args in [(), (3,), (None, 1)]:
    try:
        C._aten_dispatch(*args)
    except TypeError as e:
        res.append(str(e))
print(json.dumps(res))
''')
    assert out == ["_aten_dispatch() missing 1 required positional argument: 'op'",
                   "argument 'op': 'int' object cannot be converted to 'PyString'",
                   "argument 'op': 'NoneType' object cannot be converted to 'PyString'"]


def test_registration_order_and_signatures():
    # registration order: the module dictionary keeps insertion order (the install
    # sequence replaces __all__ with the sorted public names)
    out = run_c(r'''
import inspect
names = [n for n in vars(C) if n.startswith("_aten")]
print(json.dumps([names, [str(inspect.signature(getattr(C, n))) for n in names]]))
''')
    assert out == [["_aten_dispatch", "_aten_implemented", "_aten_implemented_awaiting_golden",
                    "_aten_all_implemented"], ["(*args, **kwargs)", "()", "()", "()"]]


# ---- the key lists and the match ----

def test_implemented_lists():
    out = run_c(r'''
a, b, c = C._aten_implemented(), C._aten_implemented_awaiting_golden(), C._aten_all_implemented()
print(json.dumps([a, b, c, C._aten_implemented() is not a, C._aten_all_implemented() is not c]))
''')
    impl, awaiting, every, fresh1, fresh2 = out
    assert (len(impl), impl[0], impl[-1]) == (309, "aten._grouped_mm.default", "aten.logical_not.default")
    assert (len(awaiting), awaiting[0], awaiting[-1]) == (15, "aten.any.dims", "aten.zeros.default")
    assert len(every) == 324 and every == sorted(impl + awaiting, key=lambda s: s.encode())
    assert every[:4] == ["aten._fft_c2c.default", "aten._fft_c2r.default", "aten._fft_r2c.default",
                         "aten._grouped_mm.default"]
    assert every[-1] == "prims.view_of.default"
    assert len(set(every)) == 324 and fresh1 and fresh2
    for refused in ("aten.detach_.default", "aten.lstm.data"):
        assert refused not in every


def test_unknown_keys_and_the_refused_key():
    out = run_c(r'''
keys = ["aten.add.tensor", "aten.add.Tensor ", "Aten.add.Tensor", "aten.eye.", "x" * 57, "aten.eye.mm",
        "aten._scaled_dot_product_flash_attention_for_cpu.defaulx", "", "aten.lstm.data"]
res = []
for k in keys:
    try:
        C._aten_dispatch(k)
    except NotImplementedError as e:
        res.append(str(e))
print(json.dumps(res))
''')
    assert out[:8] == [REFUSAL + k for k in ["aten.add.tensor", "aten.add.Tensor ", "Aten.add.Tensor",
                                            "aten.eye.", "x" * 57, "aten.eye.mm",
                                            "aten._scaled_dot_product_flash_attention_for_cpu.defaulx", ""]]
    assert out[8] == ("aten.lstm.data: the packed-sequence LSTM overload is not implemented in torch._C shim -- "
                      "it iterates a ragged batch described by `batch_sizes` rather than a rectangular "
                      "(seq, batch, feature) tensor. `aten.lstm.input` is implemented.")


def test_listed_keys_still_refused():
    """Shows the listed keys whose handler is not built yet. A key that
    refuses and is not in the fixture is a regression; the fixture shrinks as
    operator families land."""
    with open(os.path.join(HERE, "fixtures", "aten_keys_still_refused.txt")) as f:
        known_gap = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    out = run_c(r'''
refused, other = [], {}
for k in C._aten_all_implemented():
    try:
        C._aten_dispatch(k)
    except NotImplementedError as e:
        if str(e) == "aten op not implemented in torch._C shim: " + k:
            refused.append(k)
            continue
        other[k] = type(e).__name__
    except Exception as e:
        other[k] = type(e).__name__
    else:
        other[k] = "returned"
print(json.dumps([refused, other]))
''')
    refused, other = out
    assert set(refused) <= known_gap, sorted(set(refused) - known_gap)
    assert not (set(other) & set(refused))
    warnings.warn(f"{len(refused)} of 323 listed aten keys are still refused (handler not built yet)")


# ---- modes ----

def test_user_mode_sees_overload_types_seated_args_and_none_kwargs():
    out = run_fake(r'''
m = LogMode("user", answer=lambda f, a, k: ("r", list(a)))
STACK.append(m)
pd._is_in_torch_dispatch_mode = True
r = C._aten_dispatch("aten.add.Tensor", 1, 2)
entry = m.log[0]
res = [list(r), entry[0], entry[1], list(entry[2]), entry[3], entry[4], len(STACK)]
# The exception of the mode reaches the caller and the mode is back on the stack.
m.answer = ValueError("from the mode")
res.append(refusal_of(lambda: C._aten_dispatch("aten.add.Tensor", 1, 2)))
res.append(len(STACK))
print(json.dumps(res))
''')
    assert out == [["r", [1, 2]], "aten.add.Tensor", [], [1, 2], None, 0, 1,
                   ["ValueError", "from the mode"], 1]


def test_mode_order_pre_dispatch_then_stack_then_slots_from_the_last_key():
    out = run_fake(r'''
pd._is_in_torch_dispatch_mode = True
pre, user = LogMode("pre", "pre"), LogMode("user", "user")
fake, proxy = LogMode("fake", "fake", key="FAKE"), LogMode("proxy", "proxy", key="PROXY")
PRE.append(pre); STACK.append(user); SLOTS["FAKE"] = fake; SLOTS["PROXY"] = proxy
res = [C._aten_dispatch("aten.add.Tensor", 1, 2), len(PRE), len(STACK)]
PRE.clear()
res.append(C._aten_dispatch("aten.add.Tensor", 1, 2))
STACK.clear()
ASKED.clear()
res.append(C._aten_dispatch("aten.add.Tensor", 1, 2))
res.append(list(ASKED))
res.append(proxy.log[0][6])  # during the call its slot is empty
res.append(sorted(SLOTS))
print(json.dumps(res))
''')
    assert out == ["pre", 1, 1, "user", "proxy", ["FUNCTIONAL", "PROXY"], ["FAKE"], ["FAKE", "PROXY"]]


def test_suppression_and_mode_flag_send_calls_to_the_dispatcher():
    out = run_fake(r'''
m = LogMode("user", "user")
STACK.append(m)
res = [refusal_of(lambda: C._aten_dispatch("aten.addcmul.default", 1, 2))]   # flag off
pd._is_in_torch_dispatch_mode = True
SUPPRESSED[0] = True
res.append(refusal_of(lambda: C._aten_dispatch("aten.addcmul.default", 1, 2)))
SUPPRESSED[0] = False
res.append(C._aten_dispatch("aten.addcmul.default", 1, 2))
# A raising suppression query counts as "not suppressed".
def boom(): raise RuntimeError("x")
C._shim_dispatch_suppressed = boom
res.append(C._aten_dispatch("aten.addcmul.default", 1, 2))
res.append(len(m.log))
print(json.dumps(res))
''')
    refusal = ["NotImplementedError", REFUSAL + "aten.addcmul.default"]
    assert out == [refusal, refusal, "user", "user", 2]


def test_failed_restore_and_failed_pop():
    out = run_fake(r'''
pd._is_in_torch_dispatch_mode = True
m = LogMode("user", "ok")
STACK.append(m)
def bad_push(mode): raise KeyError("restore")
C._push_on_torch_dispatch_stack = bad_push
res = [refusal_of(lambda: C._aten_dispatch("aten.add.Tensor", 1))]
# When the call raised too, its exception wins over the restore's.
STACK.append(m); m.answer = ValueError("call")
res.append(refusal_of(lambda: C._aten_dispatch("aten.add.Tensor", 1)))
STACK.append(m)
def bad_pop(): raise OSError("pop")
C._pop_torch_dispatch_stack = bad_pop
res.append(refusal_of(lambda: C._aten_dispatch("aten.add.Tensor", 1)))
res.append(len(m.log))
print(json.dumps(res))
''')
    assert out == [["KeyError", "'restore'"], ["ValueError", "call"], ["OSError", "pop"], 2]


def test_reshape_to_schema_of_mode_results():
    out = run_fake(r'''
pd._is_in_torch_dispatch_mode = True
Pair = collections.namedtuple("Pair", "a b")
class L(list): pass
answers = {"aten.var_mean.correction": Pair(1, 2), "aten.unbind.int": L([1, 2]),
           "aten.add.Tensor": (1, 2), "aten.clamp.default": L([3])}
m = LogMode("user", answer=lambda f, a, k: answers[repr(f)])
STACK.append(m)
res = []
for key in answers:
    r = C._aten_dispatch(key, 0)
    res.append([type(r).__name__, list(r)])
print(json.dumps(res))
''')
    assert out == [["tuple", [1, 2]], ["list", [1, 2]], ["tuple", [1, 2]], ["L", [3]]]


def test_unresolvable_key_raises_what_torch_ops_raises_only_when_a_mode_takes_it():
    out = run_fake(r'''
res = [refusal_of(lambda: C._aten_dispatch("aten.nope.default", 1))]
pd._is_in_torch_dispatch_mode = True
STACK.append(LogMode("user"))
res.append(refusal_of(lambda: C._aten_dispatch("aten.nope.default", 1))[0])
res.append(len(STACK))
print(json.dumps(res))
''')
    assert out == [["NotImplementedError", REFUSAL + "aten.nope.default"], "AttributeError", 1]


# ---- subclasses ----

SUBCLASS = r'''
SEEN = []
class Sub(Tensor):
    answer = "sub"
    @classmethod
    def __torch_dispatch__(cls, func, types, args, kwargs):
        SEEN.append([repr(func), [t.__name__ for t in types], list(args), kwargs])
        return cls.answer
class Plain(Tensor):
    pass
class Other:
    @classmethod
    def __torch_dispatch__(cls, *a):
        return "other"
'''


def test_subclass_receives_seated_arguments():
    out = run_fake(SUBCLASS + r'''
s, o = Sub(), Other()
calls = [
    (("aten.add.Tensor", s, 2), {"alpha": 1}),
    (("aten.add.Tensor", s, 2), {"alpha": 2}),
    (("aten.add.Tensor", s), {"other": 3}),
    (("aten.add.Tensor", 1, s, o), {}),
    (("aten.addcmul.default", s), {"tensor2": 5}),     # tensor1 missing, no default
    (("aten.flag.default", s), {"a": True, "b": 1, "c": 1.0, "d": None}),
    (("aten.flag.default", s), {"d": s}),
    (("aten.clamp.default", s), {"max": 2}),           # min takes its default
]
res = []
for args, kw in calls:
    res.append(C._aten_dispatch(*args, **kw))
print(json.dumps([res, [[f, t, [type(a).__name__ if isinstance(a, (Tensor, Other)) else a for a in args],
                        None if k is None else {x: (type(y).__name__ if isinstance(y, Tensor) else y)
                                                for x, y in k.items()}]
                       for f, t, args, k in SEEN]]))
''')
    results, seen = out
    assert results == ["sub"] * 8
    assert seen == [
        ["aten.add.Tensor", ["Sub"], ["Sub", 2], {}],
        ["aten.add.Tensor", ["Sub"], ["Sub", 2], {"alpha": 2}],
        ["aten.add.Tensor", ["Sub"], ["Sub", 3], {}],
        ["aten.add.Tensor", ["Sub", "Other"], [1, "Sub", "Other"], {}],
        ["aten.addcmul.default", ["Sub"], ["Sub"], {"tensor2": 5}],
        ["aten.flag.default", ["Sub"], ["Sub", True, 1, 1.0, None], {}],
        ["aten.flag.default", ["Sub"], ["Sub", 1, True, 1, "Sub"], {}],
        ["aten.clamp.default", ["Sub"], ["Sub", None, 2], {}],
    ]


def test_schema_default_rules_for_keyword_only_arguments():
    out = run_fake(SUBCLASS + r'''
s = Sub()
# alpha is keyword-only with default 1: only an equal int/float (not a bool) is dropped.
res = []
for v in [1, 1.0, True, 2, "1", [1], None]:
    SEEN.clear()
    C._aten_dispatch("aten.add.Tensor", s, 2, alpha=v)
    res.append(SEEN[0][3])
print(json.dumps(res))
''')
    assert out == [{}, {}, {"alpha": True}, {"alpha": 2}, {"alpha": "1"}, {"alpha": [1]}, {"alpha": None}]


def test_subclass_scan_rules():
    out = run_fake(SUBCLASS + r'''
res = []
# NotImplemented falls through to the native dispatcher with the call's own arguments.
Sub.answer = NotImplemented
res.append(refusal_of(lambda: C._aten_dispatch("aten.addcmul.default", Sub(), 2)))
Sub.answer = "sub"
# Inside a list: not detected. A subclass without its own __torch_dispatch__: not a target.
res.append(refusal_of(lambda: C._aten_dispatch("aten.addcmul.default", [Sub()], 2)))
res.append(refusal_of(lambda: C._aten_dispatch("aten.addcmul.default", Plain(), 2)))
res.append(refusal_of(lambda: C._aten_dispatch("aten.addcmul.default", Tensor(), 2)))
# Keyword values are scanned after the positional ones.
res.append(C._aten_dispatch("aten.addcmul.default", 1, other=Sub()))
# Inside no_dispatch() subclasses are not consulted.
SUPPRESSED[0] = True
res.append(refusal_of(lambda: C._aten_dispatch("aten.addcmul.default", Sub(), 2)))
print(json.dumps(res))
''')
    refusal = ["NotImplementedError", REFUSAL + "aten.addcmul.default"]
    assert out == [refusal, refusal, refusal, refusal, "sub", refusal]


# ---- dispatcher refusals that need tensors ----

def _tensor_env():
    """Code that builds tensors with the module's constructors, or None."""
    r = run_python(LOAD_C + "print(all(hasattr(C, n) for n in ('TensorBase', '_tensor_from_flat', '_tensor_new_from_data')))")
    return r.returncode == 0 and r.stdout.strip() == "True"


needs_tensors = pytest.mark.skipif(not _tensor_env(), reason="tensor construction not registered yet")


@needs_tensors
def test_device_mismatch_and_copy_exemption():
    out = run_c(r'''
cpu = C._tensor_from_flat([1.0, 2.0], [2], C.float32)
meta = C._tensor_new_from_data([1.0, 2.0], C.float32, C.device("meta"))
res = []
for key, args in [("aten.add.Tensor", (cpu, meta)), ("aten.add.Tensor", (meta, cpu)),
                  ("aten.cat.default", ([cpu, meta],)), ("aten.cat.default", ([cpu, 3, meta],)),
                  ("aten.cat.default", ([cpu, (meta,)],))]:
    try:
        C._aten_dispatch(key, *args)
    except Exception as e:
        res.append([type(e).__name__, str(e)])
print(json.dumps(res))
''')
    mismatch = "Expected all tensors to be on the same device, but found at least two devices, {} and {}! ({} in torch._C shim)"
    assert out[0] == ["RuntimeError", mismatch.format("cpu", "meta", "aten.add.Tensor")]
    assert out[1] == ["RuntimeError", mismatch.format("meta", "cpu", "aten.add.Tensor")]
    assert out[2] == ["RuntimeError", mismatch.format("cpu", "meta", "aten.cat.default")]
    # The walk stops at the 3; a tuple nested in a list is not entered: the CPU road refuses by name.
    assert out[3][1] != mismatch.format("cpu", "meta", "aten.cat.default")
    assert out[4][1] != mismatch.format("cpu", "meta", "aten.cat.default")


@needs_tensors
def test_float8_gate_messages():
    out = run_c(r'''
f8 = C._tensor_from_flat([1.0, 2.0], [2], C.float8_e4m3fn)
f8m = C._tensor_from_flat([1.0, 2.0, 3.0, 4.0], [2, 2], C.float8_e4m3fn)
f32 = C._tensor_from_flat([1.0, 2.0], [2], C.float32)
i64 = C._tensor_from_flat([1, 2], [2], C.int64)
def msg(key, *a, **k):
    try:
        C._aten_dispatch(key, *a, **k)
    except Exception as e:
        return [type(e).__name__, str(e)]
res = {
  "add": msg("aten.add.Tensor", f8, f8),
  "add_int": msg("aten.add.Tensor", f8, i64),
  "add_f32": msg("aten.add.Tensor", f8, f32),
  "pow_ts_2": msg("aten.pow.Tensor_Scalar", f8, 2), "pow_ts_1": msg("aten.pow.Tensor_Scalar", f8, 1),
  "pow_ts_0": msg("aten.pow.Tensor_Scalar", f8, exponent=0), "pow_ts_nan": msg("aten.pow.Tensor_Scalar", f8, float("nan")),
  "pow_s_2": msg("aten.pow.Scalar", 2, f8), "pow_s_1": msg("aten.pow.Scalar", 1, f8),
  "dot": msg("aten.matmul.default", f8, f8), "mm": msg("aten.matmul.default", f8m, f8m),
  "aap1": msg("aten.adaptive_avg_pool1d.default", f8m, [1]), "aap3": msg("aten.adaptive_avg_pool1d.default", f8m, [3]),
  "aap0": msg("aten.adaptive_avg_pool1d.default", f8m, [0]),
}
print(json.dumps(res))
''')
    def f8(kernel):
        return ["NotImplementedError", f'"{kernel}" not implemented for \'Float8_e4m3fn\'']
    assert out["add"] == f8("add_stub") and out["add_int"] == f8("add_stub")
    assert out["add_f32"] != f8("add_stub")
    assert out["pow_ts_2"] == f8("pow") and out["pow_ts_nan"] == f8("pow") and out["pow_s_2"] == f8("pow")
    for passing in ("pow_ts_1", "pow_ts_0", "pow_s_1", "mm", "aap0"):
        assert out[passing] is None or out[passing] != f8("pow"), passing
    assert out["dot"] == f8("dot")
    assert out["aap1"] == f8("sum_cpu") and out["aap3"] == f8("adaptive_avg_pool2d")


@needs_tensors
def test_every_float8_row_is_found():
    with open(os.path.join(HERE, "fixtures", "float8_kernel_names.json")) as f:
        rows = json.load(f)
    assert len(rows) == 121 and [k for k, _ in rows] == sorted((k for k, _ in rows), key=str.encode)
    out = run_c(r'''
f8 = C._tensor_from_flat([1.0, 2.0], [2], C.float8_e4m3fn)
res = {}
for key in %r:
    try:
        C._aten_dispatch(key, f8, f8)
    except Exception as e:
        res[key] = str(e)
print(json.dumps(res))
''' % [k for k, _ in rows])
    for key, kernel in rows:
        assert out[key] == f'"{kernel}" not implemented for \'Float8_e4m3fn\'', key


# ---- every fact kept about an operator key, against a snapshot ----

# Prints every key list the module reports and, for every operator key, how a
# few fixed calls end (bare, float8 pair, strided and contiguous meta, complex
# pair). Each outcome is kept as a short digest: the table of operator rows
# must give the same lists, in the same order, and the same behaviour.
KEY_FACTS_PROBE = r"""
import hashlib, json, torch
C = torch._C

def outcome(f):
    try:
        r = f()
    except BaseException as e:
        return f"{type(e).__name__}: {e}"
    if isinstance(r, torch.Tensor):
        return f"tensor {r.device.type} {r.dtype} {tuple(r.shape)} {r.stride()}"
    if isinstance(r, (tuple, list)):
        return [outcome(lambda x=x: x) for x in r]
    return f"{type(r).__name__}: {r!r}"

def digest(v):
    return hashlib.sha256(json.dumps(v).encode()).hexdigest()[:16]

lists = {
    "_aten_implemented": C._aten_implemented(),
    "_aten_implemented_awaiting_golden": C._aten_implemented_awaiting_golden(),
    "_aten_all_implemented": C._aten_all_implemented(),
    "_shim_mps_host_readback_ops": C._shim_mps_host_readback_ops(),
    "_shim_mps_host_readback_notes": [list(p) for p in C._shim_mps_host_readback_notes()],
    "_shim_mps_readback_but_allowed": C._shim_mps_readback_but_allowed(),
    "_shim_cuda_host_readback_ops": C._shim_cuda_host_readback_ops(),
    "_vulkan_ops": C._vulkan_ops(),
    "_tape_rules": C._tape_rules(),
    "_complex_ops": C._complex_ops(),
}
keys = lists["_aten_all_implemented"] + ["aten.lstm.data", "aten.detach_.default", "prims.collapse_view.default"]
f8 = torch.tensor([[1.0, 2.0], [3.0, 4.0]]).to(torch.float8_e4m3fn)
meta = torch.empty(3, 4, device="meta").t()
meta_c = torch.empty(3, 4, device="meta")
cx = torch.complex(torch.tensor([1.0, 3.0]), torch.tensor([2.0, -1.0]))
calls = {
    "bare": lambda k: C._aten_dispatch(k),
    "float8": lambda k: C._aten_dispatch(k, f8, f8),
    "meta_strided": lambda k: C._aten_dispatch(k, meta),
    "meta_pair": lambda k: C._aten_dispatch(k, meta, meta),
    "meta_contig": lambda k: C._aten_dispatch(k, meta_c, meta_c),
    "complex": lambda k: C._aten_dispatch(k, cx),
}
probes = {k: {name: digest(outcome(lambda: call(k))) for name, call in calls.items()} for k in keys}
print(json.dumps({"lists": lists, "probes": probes}, sort_keys=True))
"""


def test_key_lists_and_key_behaviour_match_the_snapshot():
    with open(os.path.join(HERE, "fixtures", "key_facts_snapshot.json")) as f:
        want = json.load(f)
    r = run_python(KEY_FACTS_PROBE)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout.strip().splitlines()[-1])
    for name, keys in want["lists"].items():
        assert got["lists"][name] == keys, name
    assert got["lists"].keys() == want["lists"].keys()
    changed = {k: sorted(n for n in v if got["probes"].get(k, {}).get(n) != v[n]) for k, v in want["probes"].items()}
    assert {k: v for k, v in changed.items() if v} == {}
    assert got["probes"].keys() == want["probes"].keys()


# ---- with the real torch package ----

def test_torch_dispatch_mode_and_wrapper_subclass_with_upstream_classes():
    r = run_python(r'''
import json, torch
from torch.utils._python_dispatch import TorchDispatchMode

events = []

class Log(TorchDispatchMode):
    def __init__(self):
        super().__init__()
        self.keys = []
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.keys.append(str(func))
        events.append(["mode", str(func)])
        return func(*args, **(kwargs or {}))

class Sub(torch.Tensor):
    seen = []
    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        cls.seen.append(str(func))
        events.append(["subclass", str(func), type(args[0]).__name__])
        unwrap = lambda x: torch.Tensor._make_subclass(torch.Tensor, x) if isinstance(x, Sub) else x
        return func(*[unwrap(a) for a in args], **{k: unwrap(v) for k, v in (kwargs or {}).items()})

a = torch.tensor([1.0, 2.0])
b = torch.tensor([3.0, 4.0])
with Log() as log:
    r1 = torch._C._aten_dispatch("aten.add.Tensor", a, b)
s = torch.Tensor._make_subclass(Sub, a)
r2 = torch._C._aten_dispatch("aten.mul.Tensor", s, b)
# A mode is served before a subclass operand.
del events[:]
with Log() as log2:
    r3 = torch._C._aten_dispatch("aten.mul.Tensor", s, b)
print(json.dumps([log.keys, r1.tolist(), Sub.seen, r2.tolist(), log2.keys[:1], events, r3.tolist(),
                  type(s).__name__]))
''')
    assert r.returncode == 0, r.stderr
    keys, r1, seen, r2, first, events, r3, sub_type = json.loads(r.stdout.strip().splitlines()[-1])
    assert keys[0] == "aten.add.Tensor" and r1 == [4.0, 6.0]
    assert seen[0] == "aten.mul.Tensor" and r2 == [3.0, 8.0]
    assert first == ["aten.mul.Tensor"]
    # The mode takes the call first; its own call of the operator then reaches
    # the subclass operand, whose handler unwraps and computes.
    assert sub_type == "Sub"
    assert events == [["mode", "aten.mul.Tensor"], ["subclass", "aten.mul.Tensor", "Sub"]] and r3 == [3.0, 8.0]


# An operator packet called without an overload runs the overload whose
# schema binds the arguments.
PACKET_ENV = "x = torch.tensor([[1.0, 5.0], [3.0, 2.0]])\ny = torch.tensor([[2.0, 1.0], [0.0, 4.0]])"
PACKET_CASES = [pytest.param(e, id=e) for e in (
    "torch.ops.aten.max(x, 0)", "torch.ops.aten.max(x)", "torch.ops.aten.max(x, y)",
    "torch.ops.aten.max(x, dim=1, keepdim=True)", "torch.ops.aten.min(x, 1, True)", "torch.ops.aten.add(x, 2)",
    "torch.ops.aten.add(x, y, alpha=2)", "torch.ops.aten.add(x, torch.tensor(3.0))", "torch.ops.aten.sum(x, [0])",
    "torch.ops.aten.sum(x)", "torch.ops.aten.sort(x, 0, True)", "torch.ops.aten.pow(x, 2)",
    "torch.ops.aten.pow(2, x)", "torch.ops.aten.pow(x, y)", "torch.ops.aten.mul(x, y)",
    "torch.ops.aten.transpose(x, 0, 1)",
)]

upstream_packets, test_packet_picks_the_overload_by_arguments = upstream_table(PACKET_ENV, PACKET_CASES)


@pytest.mark.parametrize("expr,reason", [
    ("torch.ops.aten.max(x, 'a')", "aten::max() Expected a value of type 'int' for argument 'dim' but instead found "
                                   "type 'str'.\nPosition: 1\nValue: 'a'\nDeclaration: aten::max.dim(Tensor self, "
                                   "int dim, bool keepdim=False) -> (Tensor values, Tensor indices)"),
    ("torch.ops.aten.max(x, 0, 1, 2, 3)", "aten::max() expected at most 1 argument(s) but received 5 argument(s). "
                                          "Declaration: aten::max(Tensor self) -> Tensor\n\n"),
    ("torch.ops.aten.max(x, 0, 1, 2, 3)", "aten::max() takes 3 positional argument(s) but 5 was/were given.  "
                                          "Declaration: aten::max.dim_max(Tensor self, int dim, bool keepdim=False, *,"),
    ("torch.ops.aten.max(x, 0, bogus=1)", "Unknown keyword argument 'bogus' for operator 'aten::max'. Schema: "
                                          "aten::max.dim(Tensor self, int dim, bool keepdim=False) -> "
                                          "(Tensor values, Tensor indices)\n\n"),
    ("torch.ops.aten.max(x, 0, dim=1)", "Argument 'dim' specified both as positional and keyword argument. Schema: "
                                        "aten::max.dim(Tensor self, int dim, bool keepdim=False) -> "
                                        "(Tensor values, Tensor indices)\n\n"),
])
def test_packet_without_a_binding_overload_names_every_reason(expr, reason):
    check_raises(PACKET_ENV, expr, RuntimeError, "Overloaded torch operator invoked from Python failed to match any "
                 "schema:\n")
    check_raises(PACKET_ENV, expr, RuntimeError, reason)


# A call through an overload binds strictly against its schema: surplus,
# unknown or doubled arguments and missing ones are refused with upstream's
# RuntimeError, None in a slot that is not optional is refused -- except for
# a bool, where it reads as False, not as the default -- and None in an
# optional slot is the default.
DOOR_ENV = "x = torch.tensor([0.0, 1.0, 2.0, 3.0])\nm = torch.arange(6.0).reshape(2, 3)"
DOOR_CASES = expr_params(
    # surplus positional and unknown keyword arguments
    "torch.ops.aten.log.default(x, 1)", "torch.ops.aten.log.default(x, foo=1)",
    "torch.ops.aten.log.default(x, self=x)", "torch.ops.aten.add.Tensor(x, x, 2)",
    "torch.ops.aten.add.Tensor(x, x, foo=1)", "torch.ops.aten.add.Tensor(x, foo=1)",
    "torch.ops.aten.sum.default(x, None)", "torch.ops.aten.neg.default(x, x, x)",
    "torch.ops.aten.cumsum.default(x, 0, None, None)",
    # an argument given twice, missing ones
    "torch.ops.aten.add.Tensor(x, x, other=x)", "torch.ops.aten.add.Tensor(x, self=x)",
    "torch.ops.aten.add.Tensor(x)", "torch.ops.aten.add.Tensor()", "torch.ops.aten.log.default(input=x)",
    "torch.ops.aten.transpose.int(m, 0)",
    # None for a bool with a default of True reads as False
    "torch.ops.aten.var.default(x, None)", "torch.ops.aten.std.default(x, None)",
    "torch.ops.aten.var.default(x, unbiased=None)", "torch.ops.aten.var.dim(m, [1], None)",
    "torch.ops.aten.topk.default(x, 2, 0, True, None)", "torch.ops.aten.sum.dim_IntList(m, [0], None)",
    "torch.ops.aten.sort.default(x, 0, None)",
    # None refused where the slot is not optional
    "torch.ops.aten.cumsum.default(x, None)", "torch.ops.aten.cumsum.default(x, dim=None)",
    "torch.ops.aten.diag.default(m, None)", "torch.ops.aten.leaky_relu.default(x, None)",
    "torch.ops.aten.add.Tensor(x, x, alpha=None)", "torch.ops.aten.add.Tensor(x, None)",
    "torch.ops.aten.add.Tensor(x, other=None)", "torch.ops.aten.log.default(None)",
    "torch.ops.aten.view.default(m, None)", "torch.ops.aten.permute.default(m, None)",
    "torch.ops.aten.amax.default(m, None)", "torch.ops.aten.cat.default(None)",
    "torch.ops.aten.transpose.int(m, None, 1)", "torch.ops.aten.native_layer_norm.default(m, [3], None, None, None)",
    "torch.ops.aten.index.Tensor(x, None)", "torch.ops.aten.fill.Scalar(x, None)",
    "torch.ops.aten.gelu.default(x, approximate=None)",
    # None where the slot is optional is the default; calls that bind work
    "torch.ops.aten.sum.default(x, dtype=None)", "torch.ops.aten.cumsum.default(x, 0, dtype=None)",
    "torch.ops.aten.sum.dim_IntList(m, None)", "torch.ops.aten.var.correction(m, None, correction=None)",
    "torch.ops.aten.add.Tensor(x, x, alpha=2)", "torch.ops.aten.add.Tensor(self=x, other=x)",
    "torch.ops.aten.var.default(x, False)", "torch.ops.aten.log.default(x)",
    "torch.ops.aten.var.correction(m, None, correction=None, keepdim=None)", "torch.ops.aten.max.dim(m, 1, None)",
    # keywords after each positional count, with None among them or not
    "torch.ops.aten.sum.dim_IntList(m, [0], keepdim=None)", "torch.ops.aten.sum.dim_IntList(m, dim=[1], keepdim=True)",
    "torch.ops.aten.topk.default(x, 2, sorted=None)", "torch.ops.aten.topk.default(x, 2, largest=False)",
    "torch.ops.aten.add.Tensor(x, alpha=2)", "torch.ops.aten.add.Tensor(x, x, alpha=2, other=x)",
    "torch.ops.aten.add.Tensor(x, other=x, alpha=None)", "torch.ops.aten.add.Tensor(None, other=x)",
    # the same strictness through a packet's chosen overload
    "torch.ops.aten.var(x, None)",
)

upstream_door, test_overload_calls_bind_strictly = upstream_table(DOOR_ENV, DOOR_CASES, fixture="upstream_door")


# Public functions with named results, called under a mode that hands every
# call on: the result is still the function's torch.return_types tuple (a
# read of `.values` after torch.topk under a mode must work as without one).
NAMED_UNDER_MODE = [pytest.param(e, id=e) for e in (
    "torch.topk(x, 1)", "x.topk(1, largest=False)", "torch.sort(x, 0)", "x.sort(descending=True)", "x.max(0)",
    "torch.min(x, 1, keepdim=True)", "torch.max(x, dim=-1)",
)]


@pytest.mark.parametrize("expr", NAMED_UNDER_MODE)
def test_named_results_under_a_dispatch_mode(expr):
    code = r'''
import json, torch
from torch.utils._python_dispatch import TorchDispatchMode

class Pass(TorchDispatchMode):
    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        return func(*args, **(kwargs or {}))

x = torch.tensor([[3.0, 1.0, 2.0], [2.0, 4.0, 0.5]])
with Pass():
    r = EXPR
print(json.dumps([type(r).__module__ + "." + type(r).__name__, r.values.tolist(), r.indices.tolist(),
                  [t.tolist() for t in EXPR]]))
'''.replace("EXPR", expr)
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    assert ours == json.loads(run_oracle(code).strip().splitlines()[-1])
