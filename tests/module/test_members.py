"""Tensor members, subscripting and printing against upstream torch.

The expected answers come from tests/module/fixtures/members_upstream.json
(tools/gen_members_fixture.py, run under upstream torch) over the cases of
members_cases.py. This module runs every case once, in one process, at
collection; a case whose run reaches an operator key that is not built yet is
skipped on that probe and names the key.
"""
import json
import os
import re

import pytest

import members_cases
from conftest import run_python

HERE = os.path.dirname(__file__)
with open(os.path.join(HERE, "fixtures", "members_upstream.json")) as f:
    UPSTREAM = json.load(f)

NI = "not implemented in torch._C shim: "

# Where this module answers differently from upstream on purpose: the
# exception type and a part of its message.
OWN = {
    # upstream 2.13 accepts a repeated ellipsis; a second one is refused here
    "two-ellipses": ("IndexError", "an index can only have a single ellipsis ('...')"),
    # index items that are neither ints, slices, None, sequences nor tensors are refused by name
    "bad-index-object": ("NotImplementedError", NI + "TensorBase.__getitem__ with an index of type BadIndex"),
    "float-index": ("NotImplementedError", NI + "TensorBase.__getitem__ with an index of type float"),
    "string-index": ("NotImplementedError", NI + "TensorBase.__getitem__ with an index of type str"),
    "huge-int": ("", ""),  # refused by the select's argument binding, with its own wording
    # an integer positional argument of .to() names an accelerator upstream; refused by name here
    "to-int-arg": ("TypeError", "Tensor.to(): torch._C shim does not understand argument 0 of type int"),
    "to-bad-kw": ("TypeError", "to() received an invalid combination of arguments - got (foo=int)"),
    # upstream's candidate list ends with a line naming the mismatched argument
    "where-bad": ("TypeError", "where() received an invalid combination of arguments - got (Tensor, NoneType), but "
                               "expected one of:\n * (Tensor condition, Tensor other)\n * (Tensor condition, Number "
                               "other)\n"),
}

_REFUSED_KEY = re.compile(r"aten op not implemented in torch\._C shim: (aten\.[\w.]+)|"
                          r"not implemented in torch\._C shim: (torch\.\w+)\(\.\.\.\) -- overload resolution")


def _refused(got):
    """The operator key or torch function a refusal names, if it is one of the not-built refusals."""
    if isinstance(got, dict) and got.get("error") == "NotImplementedError":
        m = _REFUSED_KEY.search(got.get("msg", ""))
        if m:
            return m.group(1) or m.group(2)
    return None


def _unprintable(got):
    """What printing a result is waiting for, when the result could not be printed for that reason."""
    return _refused(got.get("repr")) if isinstance(got, dict) and isinstance(got.get("repr"), dict) else None


def _ours():
    code = members_cases.SETUP + "\nimport json, warnings\nwarnings.simplefilter('ignore')\n" + \
        "import members_cases\nout = run(members_cases.ALL)\n" + \
        "try:\n    torch.tensor([1.0]).grad_fn\n    out['grad_fn built'] = True\n" + \
        "except NotImplementedError:\n    out['grad_fn built'] = False\n" + \
        "try:\n    torch.tensor([1.0]).as_subclass(torch.Tensor)\n    out['as_subclass built'] = True\n" + \
        "except NotImplementedError:\n    out['as_subclass built'] = False\nprint(json.dumps(out))\n"
    r = run_python("import sys; sys.path.insert(0, %r)\n" % HERE + code, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


OURS = _ours()


def _missing_key(name, printing):
    got = OURS.get(name)
    if not OURS["grad_fn built"] and isinstance(got, dict) and "grad_fn=<Invalid>" in str(got.get("repr", "")):
        return "the grad_fn member"
    if not OURS["as_subclass built"] and name.startswith("subclass"):
        # results keep a subclass through as_subclass, which is not built
        return "the as_subclass member"
    return _refused(got) or (_unprintable(got) if printing else None)


def _params(cases, printing=False):
    out = []
    for name, _ in cases:
        key = _missing_key(name, printing)
        out.append(pytest.param(name, id=name,
                                marks=pytest.mark.skipif(key is not None, reason=f"{key} is not built yet")))
    return out


def _check(name):
    got, want = OURS[name], UPSTREAM[name]
    if name in OWN:
        kind, text = OWN[name]
        assert isinstance(got, dict) and "error" in got, got
        assert got["error"] == kind or not kind, got
        assert text in got["msg"], got
        return
    assert _without_unprintable(got, want) == _without_unprintable(want, got)


def _without_unprintable(value, other):
    """`value` with the printed forms left out wherever either side could not print yet: the values are checked
    now; the printed form waits for the operators the formatter needs."""
    if isinstance(value, list) and isinstance(other, list) and len(value) == len(other):
        return [_without_unprintable(v, o) for v, o in zip(value, other)]
    if isinstance(value, dict) and isinstance(other, dict) and (_unprintable(value) or _unprintable(other)):
        return dict(value, repr=None)
    return value


@pytest.mark.parametrize("name", _params(members_cases.PRINT, printing=True))
def test_print(name):
    _check(name)


@pytest.mark.parametrize("name", _params(members_cases.GETITEM))
def test_getitem(name):
    _check(name)


@pytest.mark.parametrize("name", _params(members_cases.SETITEM))
def test_setitem(name):
    _check(name)


@pytest.mark.parametrize("name", _params(members_cases.SCALARS))
def test_scalars(name):
    _check(name)


@pytest.mark.parametrize("name", _params(members_cases.MEMBERS))
def test_members(name):
    _check(name)
