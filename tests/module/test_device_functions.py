"""Device probes, accelerator functions, the `.to()` argument parser of
torch._C._nn and the MPS backend functions, against upstream torch (one
oracle run for the file)."""
import json
import textwrap

import pytest

from conftest import run_oracle, run_python

PARSE_TO = [
    ("device-dtype-bool", "('cpu', torch.float32, False)"),
    ("second-bool", "('cpu', torch.float32, False, True)"),
    ("none", "(None,)"),
    ("nothing", "()"),
    ("dtype", "(torch.float64,)"),
    ("tensor", "(torch.tensor([1], dtype=torch.int32),)"),
    ("non-blocking-kw", "('cpu', non_blocking=True)"),
    ("five", "(1, 2, 3, 4, 5)"),
    ("copy-kw", "(copy=True)"),
    ("cuda-string", "('cuda:1',)"),
    ("bad-string", "('bogus',)"),
    ("memory-format", "(torch.device('cpu'), memory_format=torch.channels_last)"),
    ("keyword-overrides", "(torch.float16, dtype=torch.float64)"),
]

# Where this module's parser answers differently on purpose: the exception type
# and the start of its message.
OWN = {
    "bad-string": ("RuntimeError", "Expected one of cpu"),
    # a keyword overrides a positional value here; upstream refuses the pair
    "keyword-overrides": ("", "(None, torch.float64, False, None)"),
}

PROBES = '''
out = {}
out["parse_to"] = {}
for name, args in PARSE_TO:
    try:
        r = eval("torch._C._nn._parse_to" + args)
        out["parse_to"][name] = repr(r)
    except Exception as e:
        out["parse_to"][name] = [type(e).__name__, str(e)]
out["default_device"] = repr(torch._C._get_default_device())
out["accelerator"] = repr(torch._C._get_accelerator())
out["cuda"] = [torch.cuda.is_available(), torch.cuda.device_count()]
out["mps_available"] = torch.backends.mps.is_available()
out["generator_device"] = repr(torch._C.Generator().device)
'''


def _run(runner):
    code = "import json, torch\nPARSE_TO = %r\n" % (PARSE_TO,) + PROBES + "print(json.dumps(out))\n"
    return json.loads(runner(code).strip().splitlines()[-1])


def _ours_stdout(code):
    r = run_python("import warnings\nwarnings.simplefilter('ignore')\n" + code)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


@pytest.fixture(scope="module")
def both():
    return _run(_ours_stdout), _run(run_oracle)


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n, _ in PARSE_TO])
def test_parse_to(both, name):
    ours, theirs = both
    got, want = ours["parse_to"][name], theirs["parse_to"][name]
    if name in OWN and not OWN[name][0]:
        assert got == OWN[name][1]
    elif name in OWN:
        assert got[0] == OWN[name][0] and got[1].startswith(OWN[name][1])
    else:
        assert got == want


@pytest.mark.parametrize("key", ["default_device", "accelerator", "cuda", "generator_device"])
def test_probe_answers(both, key):
    ours, theirs = both
    assert ours[key] == theirs[key]


def test_mps_is_available_here_and_not_in_the_cpu_only_oracle(both):
    ours, theirs = both
    assert ours["mps_available"] is True and theirs["mps_available"] is False


def test_native_probes_and_mps_functions():
    code = textwrap.dedent('''
        import json, warnings
        warnings.simplefilter("ignore")
        import torch
        C = torch._C
        out = {}
        before = C._cuda_counters()["refusals"]
        probe = C._cuda_probe()
        out["cuda_probe"] = [probe["built"], probe["available"], probe["reason"], probe["error"][:45]]
        out["refusals"] = [C._cuda_counters()["refusals"] - before, C._cuda_counters()["refusals"] - before]
        out["counters_same"] = C._cuda_counters(5) == C._cuda_counters()
        def err(f):
            try:
                f()
                return None
            except Exception as e:
                return type(e).__name__
        out["bad_index"] = [err(lambda: C._cuda_counters(-1)), err(lambda: C._cuda_counters(None))]
        out["has_mps"] = C._has_mps
        out["built"] = torch.backends.mps.is_built()
        out["default_generator"] = C._mps_get_default_generator() is C.default_generator
        out["generator_index"] = err(lambda: C._mps_get_default_generator(1))
        out["accelerator_same"] = C._get_accelerator() is C._get_accelerator()
        out["accelerator_get"] = C._accelerator_getAccelerator()
        out["parse_to_listed"] = "_parse_to" in C._shim_nn_implemented
        t = torch.tensor([1.0])
        out["shallow"] = [C._VariableFunctions._has_compatible_shallow_copy_type(t, t),
                          err(lambda: C._VariableFunctions._has_compatible_shallow_copy_type(t, 3))]
        print(json.dumps(out))
    ''')
    r = run_python(code)
    assert r.returncode == 0, r.stderr[-3000:]
    got = json.loads(r.stdout.strip().splitlines()[-1])
    assert got["cuda_probe"] == [False, False, "not_built", "cuda:0 is not available -- reason: not_built."]
    assert got["refusals"] == [1, 1]
    assert got["counters_same"] is True
    assert got["bad_index"] == ["OverflowError", "TypeError"]
    assert got["has_mps"] is True and got["built"] is True
    assert got["default_generator"] is True and got["generator_index"] == "NotImplementedError"
    assert got["accelerator_same"] is True and got["accelerator_get"] is None
    assert got["parse_to_listed"] is True
    assert got["shallow"] == [True, "NotImplementedError"]
