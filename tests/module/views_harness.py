"""Runs table cases on this module and on upstream torch, one process each.

A case is (id, expression). The expression is evaluated with `torch` imported
and these helpers in scope:
  T(data, dtype=None)  a tensor from nested data
  op(key, *a, **k)     the operator `key` ("aten.view.default"): torch.ops
                       upstream, the operator door here
  seq(*values)         the last value (for walrus-chained statements)
  shares(a, b)         whether two tensors view one storage
Results are encoded as plain data: tensors as dtype, shape, strides, storage
offset and values; exceptions as their type name and message.
"""
import json
import re

import pytest

from conftest import run_oracle, run_python

PRELUDE = r'''
import json, math, sys
import torch
OURS = hasattr(torch._C, "_aten_dispatch")
def T(data, dtype=None):
    return torch.tensor(data, dtype=getattr(torch, dtype) if dtype else None)
def op(key, *a, **k):
    if OURS:
        return torch._C._aten_dispatch(key, *a, **k)
    ns, name, overload = key.split(".")
    return getattr(getattr(getattr(torch.ops, ns), name), overload)(*a, **k)
def seq(*values):
    return values[-1]
def _base(t):
    return t.data_ptr() - t.storage_offset() * t.element_size()
def shares(a, b):
    return _base(a) == _base(b)
def _value(v):
    if isinstance(v, float) and not math.isfinite(v):
        return repr(v)
    if isinstance(v, list):
        return [_value(x) for x in v]
    if isinstance(v, complex):
        return [_value(v.real), _value(v.imag)]
    return v
def encode(v):
    if isinstance(v, torch.Tensor):
        # Strides of a tensor without elements are not compared: the two
        # libraries count a size of 0 differently there.
        return {"dtype": str(v.dtype), "shape": list(v.shape),
                "stride": list(v.stride()) if v.numel() else None,
                "offset": v.storage_offset(), "values": _value(v.tolist())}
    if isinstance(v, (list, tuple)):
        # Named tuples (values, indices) count as tuples.
        return {"seq": "list" if isinstance(v, list) else "tuple", "items": [encode(x) for x in v]}
    if isinstance(v, float):
        return _value(v)
    return v
out = {}
for cid, code in json.loads(sys.stdin.readline()):
    try:
        out[cid] = encode(eval(code))
    except Exception as e:
        out[cid] = {"error": type(e).__name__, "msg": str(e)}
print("RESULT" + json.dumps(out))
'''

_PREFIX = re.compile(r"^(aten|prims)\.[A-Za-z0-9_]+\.[A-Za-z0-9_]+: ")


def _run(cases, oracle):
    code = ("import sys, io\nsys.stdin = io.StringIO(" + repr(json.dumps(cases) + "\n") + ")\n" + PRELUDE)
    if oracle:
        text = run_oracle(code)
    else:
        r = run_python(code)
        assert r.returncode == 0, r.stderr
        text = r.stdout
    line = [l for l in text.splitlines() if l.startswith("RESULT")][-1]
    return json.loads(line[len("RESULT"):])


def run_both(cases):
    """{id: (ours, upstream)} for a list of (id, expression) cases."""
    ours = _run(cases, False)
    theirs = _run(cases, True)
    return {cid: (ours[cid], theirs[cid]) for cid, _ in cases}


def check(ours, theirs, message=None):
    """Compares one case. Messages: equal once this module's operator-key
    prefix is removed, or containing `message` when the case names one; a
    (type, text) pair names this module's own refusal of a case upstream
    answers differently."""
    if isinstance(message, tuple):
        assert isinstance(ours, dict) and ours.get("error") == message[0], (ours, theirs)
        assert message[1] in ours["msg"], (ours, theirs)
        return
    if isinstance(theirs, dict) and "error" in theirs:
        assert isinstance(ours, dict) and "error" in ours, ours
        assert ours["error"] == theirs["error"], (ours, theirs)
        if message is not None:
            assert message in ours["msg"], (ours, theirs)
        else:
            assert _PREFIX.sub("", ours["msg"]) == theirs["msg"], (ours, theirs)
        return
    assert ours == theirs


def statements_case(cid, code):
    """A case that runs `code` (statements) and answers the value it leaves in `res`."""
    return (cid, "(exec(%r, globals()), res)[1]" % code)


def table_test(cases, message=lambda cid: None):
    """The parametrised test of a table of cases: both sides run the whole
    table once, and each case is checked with `message(cid)`."""
    answers = {}

    @pytest.mark.parametrize("cid", [c for c, _ in cases])
    def test_case(cid):
        if not answers:
            answers.update(run_both(cases))
        ours, theirs = answers[cid]
        check(ours, theirs, message(cid))

    return test_case
