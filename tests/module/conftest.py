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


class OracleServer:
    """One long-lived oracle process per test worker (oracle_server.py): torch
    is imported once and each script runs in a fork of it, as a fresh process."""

    def __init__(self):
        self.proc = None
        self.dir = None

    def start(self):
        import atexit
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="oracle-")
        self.proc = subprocess.Popen(
            [ORACLE_PYTHON, os.path.join(os.path.dirname(os.path.abspath(__file__)), "oracle_server.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
        atexit.register(self.stop)

    def stop(self):
        import shutil
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _line(self, deadline):
        import select
        import time
        left = None if deadline is None else max(0.0, deadline - time.monotonic())
        ready, _, _ = select.select([self.proc.stdout], [], [], left)
        line = self.proc.stdout.readline() if ready else ""
        return json.loads(line) if line else None

    def run(self, code, timeout):
        """[returncode, stdout, stderr] of `code`, or None when the server is gone."""
        import time
        if self.proc is None or self.proc.poll() is not None:
            self.start()
        out, err = os.path.join(self.dir, "out"), os.path.join(self.dir, "err")
        try:
            self.proc.stdin.write(json.dumps({"code": code, "out": out, "err": err}) + "\n")
            self.proc.stdin.flush()
        except OSError:
            self.proc = None
            return None
        deadline = time.monotonic() + timeout
        started = self._line(deadline)
        if started is None:
            self.proc.kill()
            self.proc = None
            return None
        ended = self._line(deadline)
        if ended is None:
            os.kill(started["pid"], 9)
            self._line(None)
            raise subprocess.TimeoutExpired([ORACLE_PYTHON, "-c", code], timeout)
        with open(out) as o, open(err) as e:
            return [ended["rc"], o.read(), e.read()]


_ORACLE = OracleServer()

# A script that sets up its process before torch starts (the environment,
# the affinity mask) needs a process of its own: in a fork torch has started.
_NEEDS_FRESH_PROCESS = ("os.environ", "putenv", "sched_setaffinity", "import resource")


def run_oracle(code, timeout=300, fresh=False):
    """Runs `code` under upstream torch 2.13.0 (Python 3.11) and returns stdout.
    `fresh` (or a script that sets up its process) gets a new interpreter."""
    if not os.path.exists(ORACLE_PYTHON):
        pytest.skip("oracle environment missing")
    fresh = fresh or any(word in code for word in _NEEDS_FRESH_PROCESS)
    answer = None if fresh else _ORACLE.run(code, timeout)
    if answer is None:
        r = subprocess.run([ORACLE_PYTHON, "-c", code], capture_output=True, text=True, timeout=timeout,
                           env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
        answer = [r.returncode, r.stdout, r.stderr]
    assert answer[0] == 0, answer[2]
    return answer[1]


def ours_and_oracle_json(code, timeout=300):
    """Runs `code` on our module and under upstream; each prints one JSON line last. Both answers, decoded."""
    r = run_python(code, timeout=timeout)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    return ours, json.loads(run_oracle(code, timeout=timeout).strip().splitlines()[-1])