"""Nothing a caller passes to the native layer ends the process.

Every native function of torch._C, the native types' constructors, methods
and properties, and `_aten_dispatch` over the table of operator keys meet
hostile arguments (hostile.py) in fresh interpreters. Each call must return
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
SECTIONS = ["functions", "types", "dispatch", "random"]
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
    try:
        out, err = proc.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    in_flight = ""
    if os.path.exists(progress):
        with open(progress, "rb") as f:
            in_flight = f.read().decode("utf-8", "replace").strip()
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
