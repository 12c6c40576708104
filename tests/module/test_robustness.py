"""Nothing a caller passes to the native layer ends the process.

Every native function of torch._C, the native types' constructors, methods
and properties, and `_aten_dispatch` over the table of operator keys meet
hostile arguments (hostile.py) in fresh interpreters; each operator is also
called with argument lists its handler accepts, with one slot at a time made
hostile. A fixed-seed random search over all of them closes the run. Each call must return
or raise a Python exception: a signal exit, an abort or a C++ exception
escaping as a terminate fails the section and names the call in flight. A
SystemError, or a C++ exception reaching the boundary as "internal error",
fails too: both mean a native error path that was never written.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile

import pytest

from conftest import HOST

HERE = os.path.dirname(os.path.abspath(__file__))
SECTIONS = ["functions", "types", "dispatch", "operators", "random"]
# Large enough for torch and numpy, small enough that a huge allocation fails fast.
ADDRESS_SPACE = 2 * 1024**3


@pytest.fixture(scope="module")
def runs():
    """Starts every section at once; each test waits for its own."""
    started = {}
    with tempfile.TemporaryDirectory() as tmp:
        for section in SECTIONS:
            progress = os.path.join(tmp, section + ".progress")
            env = dict(os.environ, PYTHONPATH=HOST, HOSTILE_PROGRESS=progress,
                       HOSTILE_AS_LIMIT=str(ADDRESS_SPACE))
            proc = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile.py"), section], cwd=tmp,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
            started[section] = (proc, progress)
        yield started
        for proc, _ in started.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def finish(proc, progress):
    timed_out = False
    try:
        # Generous: the sections run at once beside the rest of the suite.
        out, err = proc.communicate(timeout=900)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        timed_out = True
    in_flight = "" if not timed_out else "(timed out after 900 s) "
    if os.path.exists(progress):
        with open(progress, "rb") as f:
            in_flight += f.read().decode("utf-8", "replace").strip()
    return out, err, in_flight


@pytest.mark.parametrize("section", SECTIONS)
def test_hostile_calls_never_end_the_process(runs, section):
    proc, progress = runs[section]
    out, err, in_flight = finish(proc, progress)
    if proc.returncode < 0:
        name = signal.Signals(-proc.returncode).name
        pytest.fail(f"{section}: the process died of {name} during {in_flight}\n{err[-3000:]}")
    assert proc.returncode == 0, f"{section}: exit {proc.returncode} during {in_flight}\n{err[-3000:]}"
    summary = json.loads(out.strip().splitlines()[-1])
    assert summary["calls"] > 1000
    assert summary["system_errors"] == []
    assert summary["internal_errors"] == []


# Sizes whose storage cannot exist, checked against upstream's messages
# (torch.Tensor(*sizes) and torch.UntypedStorage(n) of torch 2.13.0).
OVERFLOWED = "Storage size calculation overflowed with sizes="
ALLOC = ("[enforce fail at alloc_cpu.cpp:127] err == 0. DefaultCPUAllocator: can't allocate memory: you tried to "
         "allocate {} bytes. Error code 12 (Cannot allocate memory)")
SIZE_CASES = [
    ("C.TensorBase(2**40, 2**40)", "RuntimeError", OVERFLOWED + "[1099511627776, 1099511627776]"),
    ("C.TensorBase(2**31, 2**31, 2**31)", "RuntimeError", OVERFLOWED + "[2147483648, 2147483648, 2147483648]"),
    ("C.TensorBase(2**32, 2**32, 0)", "RuntimeError", OVERFLOWED + "[4294967296, 4294967296, 0]"),
    ("C.TensorBase(2**61)", "RuntimeError", OVERFLOWED + "[2305843009213693952]"),
    ("C.TensorBase(2**60)", "RuntimeError", ALLOC.format(2**62)),
    ("C.TensorBase(2**63 - 1, 0).shape", "ok", [2**63 - 1, 0]),
    ("C.StorageBase(2**63)", "ValueError", "Overflow when unpacking long long"),
    ("C.StorageBase(2**62)", "RuntimeError", ALLOC.format(2**62)),
    ("C.StorageBase(-1)", "RuntimeError", "[enforce fail at alloc_cpu.cpp:98] ((ptrdiff_t)nbytes) >= 0. alloc_cpu() "
                                          "seems to have been called with negative number: 18446744073709551615"),
    ("len(C.StorageBase.from_file('.', False, 0))", "ok", 0),
    ("C.StorageBase.from_file('/', False, 4)", "RuntimeError",
     "unable to mmap 4 bytes from file </>: No such device (19)"),
    ("len(C.StorageBase.from_file('/dev/zero', False, 0))", "ok", 0),
    ("C.StorageBase.from_file('/dev/zero', False, 4)", "RuntimeError",
     "file </dev/zero> size <0> is smaller than the required mapping size <4>"),
]


def test_sizes_without_a_storage_raise_upstreams_errors():
    code = ("import json, torch\nC = torch._C\nout = []\n"
            f"for expr in {[c[0] for c in SIZE_CASES]!r}:\n"
            "    try:\n"
            "        v = eval(expr)\n"
            "        out.append(['ok', list(v) if not isinstance(v, int) else v])\n"
            "    except Exception as e:\n"
            "        out.append([type(e).__name__, str(e)])\n"
            "print(json.dumps(out))\n")
    env = dict(os.environ, PYTHONPATH=HOST)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120,
                       preexec_fn=_limit_address_space)
    assert r.returncode == 0, r.stderr[-3000:]
    got = json.loads(r.stdout.strip().splitlines()[-1])
    for (expr, kind, value), (got_kind, got_value) in zip(SIZE_CASES, got):
        assert (got_kind, got_value) == (kind, value), expr


def _limit_address_space():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def test_a_second_interpreter_cannot_load_the_module_over_the_first():
    """The module's types are process-wide: a subinterpreter's import is
    refused, and the main interpreter's tensors keep working after it."""
    code = """
import json, torch, _interpreters
C = torch._C
t = C._tensor_new_from_data([1.0, 2.0])
out = {}
for config in ("legacy", "isolated"):
    interp = _interpreters.create(_interpreters.new_config(config))
    _interpreters.exec(interp, (
        "import importlib.util as u\\n"
        f"spec = u.spec_from_file_location('torch._C', {C.__file__!r})\\n"
        "try:\\n"
        "    spec.loader.exec_module(u.module_from_spec(spec))\\n"
        "    print('loaded')\\n"
        "except ImportError as e:\\n"
        "    print('ImportError:', e)\\n"))
    _interpreters.destroy(interp)
    out[config] = [t.tolist(), C.TensorBase(2).shape == (2,), repr(C.StorageBase(1))]
print(json.dumps(out))
"""
    env = dict(os.environ, PYTHONPATH=HOST)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.strip().splitlines()
    refused = "ImportError: module torch._C does not support loading in subinterpreters"
    assert lines[:2] == [refused, refused]
    main = json.loads(lines[-1])
    for config in ("legacy", "isolated"):
        assert main[config] == [[1.0, 2.0], True, "<torch._C.StorageBase 1 bytes on cpu, unfilled>"]
