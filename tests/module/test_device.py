import json
import os

import pytest

from conftest import LOAD_C, run_python

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "device_strings.json")
TYPES = ("cpu, cuda, ipu, xpu, mkldnn, opengl, opencl, ideep, hip, ve, fpga, maia, xla, lazy, vulkan, mps, meta, "
         "hpu, mtia, privateuseone")


def ok(type_, index):
    s = type_ if index is None else f"{type_}:{index}"
    r = f"device(type='{type_}')" if index is None else f"device(type='{type_}', index={index})"
    return {"ok": True, "type": type_, "index": index, "str": s, "repr": r}


def fail(message, exc="RuntimeError"):
    return {"ok": False, "exc": exc, "message": message}


def invalid(text):
    return fail(f"Invalid device string: '{text}'")


def not_a_type(text):
    return fail(f"Expected one of {TYPES} device type at start of device string: {text}")


# Where this module's device-string rules differ from upstream's: the index is
# any signed 64-bit decimal (sign and leading zeros allowed; upstream wraps it
# to 8 bits), a negative index is refused by name, and the type is checked after
# the index: any type part that is not a device type (upstream first refuses
# characters other than letters and "_") gets the type-list message with the
# whole text.
DEPARTURES = {
    "cuda:007": ok("cuda", 7),
    "cuda:01": ok("cuda", 1),
    "cuda:+1": ok("cuda", 1),
    "cuda:-0": ok("cuda", 0),
    "cuda:-1": fail("Device index must not be negative"),
    "xpu:-5": fail("Device index must not be negative"),
    "cuda:128": ok("cuda", 128),
    "cpu:200": ok("cpu", 200),
    "hpu:9223372036854775807": ok("hpu", 9223372036854775807),
    "hpu:9223372036854775808": invalid("hpu:9223372036854775808"),
    "cuda:99999999999999999999": invalid("cuda:99999999999999999999"),
    "cuda_:1": not_a_type("cuda_:1"),
    "foo:-1": not_a_type("foo:-1"),
    ":0": not_a_type(":0"),
    "Cuda:0": not_a_type("Cuda:0"),
    "cuda0": not_a_type("cuda0"),
    " cpu": not_a_type(" cpu"),
    "cpu ": not_a_type("cpu "),
}


def run_c(code):
    r = run_python(LOAD_C + "import json\n" + code)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


PARSE = (
    "def parse(s):\n"
    "    try:\n"
    "        d = C.device(s)\n"
    "    except Exception as e:\n"
    "        return {'ok': False, 'exc': type(e).__name__, 'message': str(e)}\n"
    "    return {'ok': True, 'type': d.type, 'index': d.index, 'str': str(d), 'repr': repr(d)}\n"
)


def test_device_strings_against_upstream():
    fixture = json.load(open(FIXTURE, encoding="utf-8"))
    rows = fixture["rows"]
    texts = [r["text"] for r in rows]
    ours = run_c(PARSE + f"print(json.dumps([parse(s) for s in {texts!r}]))\n")
    assert set(DEPARTURES) <= set(texts)
    mismatches = []
    for row, got in zip(rows, ours):
        upstream = {k: v for k, v in row.items() if k != "text"}
        expected = DEPARTURES.get(row["text"], upstream)
        if got != expected:
            mismatches.append((row["text"], got, expected))
        if row["text"] in DEPARTURES:
            assert upstream != expected, row["text"]  # a listed departure that no longer departs
    assert mismatches == [], "\n".join(map(repr, mismatches))


def test_constructor_forms_and_refusals():
    out = run_c(
        "class Idx:\n    def __index__(self): return 3\n"
        "cases = [\n"
        "  (('cuda', 1), {}), (('cuda',), {'index': 1}), ((), {'type': 'cpu', 'index': 0}), ((), {'device': 'cpu'}),\n"
        "  ((C.device('mps:1'),), {}), ((C.device('mps'), 2), {}), (('cpu', Idx()), {}), (('cpu', True), {}),\n"
        "  ((C.device('mps:1'), 0), {}), (('mps:1', 0), {}), (('mps', -1), {}), (('mps',), {'index': -1}),\n"
        "  (('cpu',), {'type': 'cpu'}), (('cpu',), {'device': 'cpu'}), (('cpu', 0), {'index': 0}),\n"
        "  ((), {'index': 0, 'type': 'cpu', 'foo': 1}), ((), {}), ((), {'index': 1}), (('a', 'b', 'c'), {}),\n"
        "  (('cpu', None), {}), (('cpu', 2**70), {}), (('cpu', 1.5), {}), ((True,), {}), ((0,), {}), ((7,), {}),\n"
        "  ((None,), {}), ((2**70,), {}), ((1.5,), {}), ((Idx(),), {}), ((b'cpu',), {}),\n"
        "]\n"
        "res = []\n"
        "for a, k in cases:\n"
        "    try:\n        res.append(repr(C.device(*a, **k)))\n"
        "    except Exception as e:\n        res.append(type(e).__name__ + ': ' + str(e))\n"
        "print(json.dumps(res))\n")
    accel = ("RuntimeError: torch._C shim: torch.device({0}) means index {0} of the current accelerator, and this "
             "build has none -- name the device type instead, e.g. torch.device(\"cpu\", {0})")
    combo = "TypeError: device() received an invalid combination of arguments - got ({})"
    assert out[:8] == ["device(type='cuda', index=1)", "device(type='cuda', index=1)", "device(type='cpu', index=0)",
                       "device(type='cpu')", "device(type='mps', index=1)", "device(type='mps', index=2)",
                       "device(type='cpu', index=3)", "device(type='cpu', index=1)"]
    explicit = "RuntimeError: type (string) must not include an index because index was passed explicitly: mps:1"
    assert out[8:12] == [explicit, explicit, "RuntimeError: Device index must not be negative",
                         "RuntimeError: Device index must not be negative"]
    assert out[12:19] == [
        "TypeError: device() got multiple values for argument 'type'",
        "TypeError: device() got multiple values for argument 'device'",
        "TypeError: device() got multiple values for argument 'index'",
        "TypeError: device() got an unexpected keyword argument 'foo'",
        "TypeError: device() missing required argument 'type' (pos 1)",
        "TypeError: device() missing required argument 'type' (pos 1)",
        "TypeError: device() takes from 0 to 2 positional arguments but 3 were given"]
    # None means "no index"; any other explicit index is converted at once and the conversion's own errors
    # come through.
    assert out[19] == "device(type='cpu')" and out[20].startswith("OverflowError: ")
    assert out[21].startswith("TypeError: ")
    assert out[22:] == ["TypeError: device() received an invalid combination of arguments - got (bool)",
                        accel.format(0), accel.format(7), combo.format("NoneType"), combo.format("int"),
                        combo.format("float"), accel.format(3), combo.format("bytes")]


def test_equality_hash_and_text():
    out = run_c(
        "D = C.device\n"
        "res = [D('cuda', 1) == D('cuda:1'), D('cuda') == D('cuda:0'), D('cpu') == 'cpu', D('cpu') != 'cpu',\n"
        "       D('cpu') != D('cpu'), D('cpu') is D('cpu'), hash(D('cpu')), hash(D('cpu', 0)), hash(D('mps')),\n"
        "       hash(D('cuda:1')) == hash(D('cuda', 1)), str(D('cpu')), str(D('cuda', 1)), repr(D('cuda', 3)),\n"
        "       len({D('cpu'), D('cpu'), D('cpu:0')})]\n"
        "for op in ('__lt__', '__le__', '__gt__', '__ge__'):\n"
        "    res.append(getattr(D('cpu'), op)(D('cpu')) is NotImplemented)\n"
        "try:\n    D('cpu') < D('cuda')\nexcept TypeError:\n    res.append('TypeError')\n"
        "class Eq:\n    def __eq__(self, o): return True\n"
        "res.append(D('cpu') != Eq())\n"
        "print(json.dumps(res))\n")
    assert out == [True, False, False, True, False, False, 3060567, 3060568, 3358415, True, "cpu", "cuda:1",
                   "device(type='cuda', index=3)", 2, True, True, True, True, "TypeError", True]


def test_hash_reserves_minus_one():
    # Wrapping 64-bit: h = h*31 + byte over the type, then h*31 + index (-1 when absent).
    def expected(t, i):
        h = 0
        for b in t.encode():
            h = (h * 31 + b) % 2**64
        h = (h * 31 + (-1 if i is None else i)) % 2**64
        h = h - 2**64 if h >= 2**63 else h
        return -2 if h == -1 else h
    cases = [("privateuseone", None), ("mps", 0), ("xla", 2**62), ("cuda", 9223372036854775807)]
    out = run_c(f"print(json.dumps([hash(C.device(t, i) if i is not None else C.device(t)) for t, i in {cases!r}]))\n")
    assert out == [expected(t, i) for t, i in cases]


def test_class_surface():
    out = run_c(
        "import inspect\n"
        "d = C.device('cuda', 1)\n"
        "res = [C.device.__module__, C.device.__name__, str(inspect.signature(C.device)),\n"
        "       C.device.__text_signature__, d.__reduce__() == (C.device, ('cuda', 1)),\n"
        "       C.device('cpu').__reduce__() == (C.device, ('cpu',)),\n"
        "       [m.__text_signature__ for m in (C.device.__reduce__, C.device.__enter__, C.device.__exit__)]]\n"
        "for f in (lambda: setattr(d, 'type', 'cpu'), lambda: setattr(d, 'index', 0), lambda: setattr(d, 'x', 0)):\n"
        "    try:\n        f(); res.append('no error')\n    except AttributeError:\n        res.append('AttributeError')\n"
        "try:\n    type('D', (C.device,), {}); res.append('no error')\nexcept TypeError:\n    res.append('TypeError')\n"
        "print(json.dumps(res))\n")
    assert out == ["torch._C", "device", "(*args, **kwargs)", "(*args, **kwargs)", True, True,
                   ["($self)", "($self)", "($self, *_exc)"], "AttributeError", "AttributeError", "AttributeError",
                   "TypeError"]


STUB_TORCH = (
    "import sys, types\n"
    "torch = types.ModuleType('torch'); torch.__path__ = []; torch._C = C\n"
    "sys.modules['torch'] = torch; sys.modules['torch._C'] = C\n"
)


def test_pickle_round_trip():
    out = run_c(
        STUB_TORCH + "import pickle\n"
        "res = []\n"
        "for d in (C.device('cuda', 1), C.device('cpu'), C.device('cpu', 0)):\n"
        "    e = pickle.loads(pickle.dumps(d))\n"
        "    res.append([repr(e), e == d, e is d, e.index is None])\n"
        "print(json.dumps(res))\n")
    assert out == [["device(type='cuda', index=1)", True, False, False], ["device(type='cpu')", True, False, True],
                   ["device(type='cpu', index=0)", True, False, False]]


def test_with_block_pushes_and_pops_a_device_mode():
    out = run_c(
        STUB_TORCH +
        "events = []\n"
        "utils = types.ModuleType('torch.utils'); utils.__path__ = []\n"
        "dev = types.ModuleType('torch.utils._device')\n"
        "class DeviceContext:\n"
        "    def __init__(self, device): events.append(['ctx', repr(device)])\n"
        "    def __enter__(self): events.append(['mode enter'])\n"
        "dev.DeviceContext = DeviceContext\n"
        "sys.modules['torch.utils'] = utils; sys.modules['torch.utils._device'] = dev\n"
        "C._push_on_torch_function_stack = lambda m: events.append(['push', type(m).__name__])\n"
        "C._pop_torch_function_stack = lambda: events.append(['pop']) or 'popped mode'\n"
        "d = C.device('meta')\n"
        "with d as target:\n"
        "    events.append(['inside', target is d, repr(target)])\n"
        "try:\n"
        "    with C.device('cpu'):\n"
        "        raise KeyError('boom')\n"
        "except KeyError:\n"
        "    events.append(['propagated'])\n"
        "events.append(['exit returns', d.__exit__(1, 2, 3)])\n"
        "print(json.dumps(events))\n")
    assert out == [["ctx", "device(type='meta')"], ["push", "DeviceContext"], ["inside", True, "device(type='meta')"],
                   ["pop"], ["ctx", "device(type='cpu')"], ["push", "DeviceContext"], ["pop"], ["propagated"],
                   ["pop"], ["exit returns", None]]


def test_with_block_errors_propagate():
    # torch.utils._device made unimportable (import torch itself works now)
    out = run_c(
        "import sys\nsys.modules['torch.utils._device'] = None\n"
        "try:\n    C.device('cpu').__enter__()\nexcept ImportError as e:\n    print(json.dumps('ImportError'))\n")
    assert out == "ImportError"
