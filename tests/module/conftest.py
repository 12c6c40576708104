import json
import os
import subprocess
import sys

import pytest

ROOT = os.environ.get("TORCH_C_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
HOST = os.path.join(ROOT, "build", "host")
ORACLE_PYTHON = os.path.join(ROOT, "build", "oracle", "bin", "python")


MODULE = os.path.join(HOST, "torch", "_C.abi3.so")

# Loads the extension on its own, without torch/__init__.py.
LOAD_C = (
    "import importlib.util as _u, sys as _s\n"
    f"_spec = _u.spec_from_file_location('torch._C', {MODULE!r})\n"
    "C = _u.module_from_spec(_spec)\n"
    "_spec.loader.exec_module(C)\n"
)


# Code for a child process after LOAD_C: T(data, dtype) builds a tensor,
# op(key, ...) dispatches an operator key, ip(key, receiver, ...) returns
# [whether the result is the receiver, the receiver].
DISPATCH_HELPERS = r'''
import json, math, sys, types
sys.modules.setdefault("torch", types.ModuleType("torch"))
_cpu = C.device("cpu")
def T(data, dtype=None):
    return C._tensor_new_from_data(data, getattr(C, dtype) if dtype else None, _cpu)
def op(key, *args, **kwargs):
    return C._aten_dispatch(key, *args, **kwargs)
def ip(key, recv, *args, **kwargs):
    result = op(key, recv, *args, **kwargs)
    return [result is recv, recv]
'''


# Code for a child process: err(f) is [exception type, message] of calling f, or None.
ERR_HELPER = r'''
def err(f):
    try:
        f()
        return None
    except Exception as e:
        return [type(e).__name__, str(e)]
'''


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh Python 3.13 process with build/host on the path."""
    e = dict(os.environ)
    e["PYTHONPATH"] = HOST
    if env:
        e.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=e, timeout=timeout)


def run_oracle(code, timeout=300):
    """Runs `code` under upstream torch 2.13.0 (Python 3.11) and returns stdout."""
    if not os.path.exists(ORACLE_PYTHON):
        pytest.skip("oracle environment missing")
    r = subprocess.run([ORACLE_PYTHON, "-c", code], capture_output=True, text=True, timeout=timeout,
                       env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    assert r.returncode == 0, r.stderr
    return r.stdout



def ours_and_oracle_json(code, timeout=300):
    """Runs `code` on our module and under upstream; each prints one JSON line last. Both answers, decoded."""
    r = run_python(code, timeout=timeout)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    return ours, json.loads(run_oracle(code, timeout=timeout).strip().splitlines()[-1])