"""A script run in a fork of the worker's server reads as it does in a fresh
interpreter: output, exit status, the traceback of an uncaught exception, the
warnings torch's import gives, the working directory, threads joined at exit,
torch's starting state, a Metal queue that still runs and torch._dynamo,
which the servers hold imported."""
import subprocess
import sys

import pytest

from conftest import (_ORACLE, _OURS, _OURS_C, DISPATCH_HELPERS, LOAD_C, ORACLE_PYTHON, ForkServer, _oracle_env,
                      _ours_env, run_python)

# The servers hold torch._dynamo imported; a script that imports it (an
# optimiser's first step does) sees what a fresh interpreter shows.
DYNAMO_ON_FIRST_USE = (
    "import warnings\nwarnings.simplefilter('always')\nimport sys, torch\n"
    "p = torch.nn.Parameter(torch.ones(2))\nopt = torch.optim.SGD([p], lr=0.5)\n"
    "p.sum().backward()\nopt.step()\nimport torch._dynamo, sympy\n"
    "print(p.tolist(), torch._dynamo.is_compiling(), torch.compiler.is_compiling())\n")

CASES = [
    pytest.param("import torch\nprint('out')\nimport sys\nprint('err', file=sys.stderr)\n", id="output"),
    pytest.param("import torch\nraise SystemExit(3)\n", id="exit-code"),
    pytest.param("import torch\nraise SystemExit('bye')\n", id="exit-message"),
    pytest.param("import torch\ndef f():\n    1 / 0\nf()\n", id="traceback"),
    pytest.param("import warnings\nwarnings.simplefilter('error')\ntry:\n    import torch\n"
                 "except Exception as e:\n    print(type(e).__name__, e)\n", id="import-warning-as-error"),
    pytest.param("import json, torch\nstate = [str(torch.get_default_dtype()), torch.is_grad_enabled(), "
                 "torch.get_num_threads()]\ntorch.manual_seed(0)\nprint(json.dumps(state + torch.rand(3).tolist()))\n",
                 id="torch-state"),
    pytest.param("import threading, time, torch\ndef late():\n    time.sleep(0.2)\n    print('joined')\n"
                 "threading.Thread(target=late).start()\n", id="threads-joined-at-exit"),
    pytest.param("import atexit, torch\natexit.register(print, 'atexit ran')\n", id="atexit"),
    pytest.param("import torch\nprint((torch.arange(6.0).to('mps') * 2).cpu().tolist())\n", id="metal-queue"),
    pytest.param("import os, torch\nprint(os.getcwd())\n", id="working-directory"),
    pytest.param(DYNAMO_ON_FIRST_USE, id="dynamo-imported-on-first-use"),
]


def _lines_without_addresses(text):
    return [line for line in text.splitlines() if "0x" not in line]


@pytest.mark.parametrize("code", CASES)
def test_fork_reads_as_a_fresh_interpreter(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # The server itself, whatever run_python would route the script to (a
    # script with threads of its own goes to a fresh interpreter there).
    answer = _OURS.run(code, 120)
    assert answer is not None, "the script did not run in the server"
    fresh = run_python(code, fresh=True)
    assert (answer[0], answer[1]) == (fresh.returncode, fresh.stdout)
    assert _lines_without_addresses(answer[2]) == _lines_without_addresses(fresh.stderr)


def test_generators_are_seeded_anew_for_each_script():
    code = "import random, torch\nprint(random.random(), torch.initial_seed(), torch.rand(1).item())\n"
    seen = [run_python(code).stdout.split() for _ in range(3)]
    for i in range(3):
        assert len({s[i] for s in seen}) == 3, seen


def test_a_changed_environment_gets_a_new_server(monkeypatch):
    # A server of the workers' kind with nothing heavy imported: what starts
    # a new one is the server's own rule, whatever it preloads (each start of
    # a torch server costs seconds).
    server = ForkServer(sys.executable, ["json"], _ours_env)
    code = "import os\nprint(os.getenv('FORK_SERVER_PROBE'), os.getppid())\n"

    def served():
        """What the script read, and the server it was forked from."""
        rc, out, err = server.run(code, 60)
        assert rc == 0, err
        value, parent = out.split()
        assert int(parent) == server.proc.pid, "the script did not run in a fork of the server"
        return value, int(parent)

    try:
        monkeypatch.delenv("FORK_SERVER_PROBE", raising=False)
        unset = served()
        assert unset == served(), "an unchanged environment started a new server"
        monkeypatch.setenv("FORK_SERVER_PROBE", "set")
        changed = served()
        monkeypatch.delenv("FORK_SERVER_PROBE")
        unset_again = served()
    finally:
        server.stop()
    assert [unset[0], changed[0], unset_again[0]] == ["None", "set", "None"]
    assert unset[1] != changed[1] != unset_again[1]


def test_a_script_that_imports_torch_runs_in_a_fork_of_the_workers_server():
    _, parent = run_python("import os, torch\nprint(torch.__name__, os.getppid())\n").stdout.split()
    assert int(parent) == _OURS.proc.pid


def test_upstream_fork_reads_as_a_fresh_interpreter(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    answer = _ORACLE.run(DYNAMO_ON_FIRST_USE, 300)
    assert answer is not None, "the script did not run in the server"
    fresh = subprocess.run([ORACLE_PYTHON, "-c", DYNAMO_ON_FIRST_USE], capture_output=True, text=True, timeout=300,
                           env=_oracle_env())
    assert (answer[0], answer[1]) == (fresh.returncode, fresh.stdout)
    assert _lines_without_addresses(answer[2]) == _lines_without_addresses(fresh.stderr)


# Scripts that load the extension on their own, for its server: the rest of
# the script sees the names the loading bound, and its traceback numbers the
# lines of the whole script.
EXTENSION_CASES = [
    pytest.param(LOAD_C + "print(C.__name__, type(C).__name__)\n", id="names-bound"),
    pytest.param(LOAD_C + DISPATCH_HELPERS + "print(op('aten.add.Tensor', T([1.0]), T([2.0])).tolist())\n",
                 id="dispatch-helpers"),
    pytest.param(LOAD_C + "x = 1\ndef f():\n    return C.no_such_name\nf()\n", id="traceback"),
    pytest.param(LOAD_C + "import sys\nprint('err', file=sys.stderr)\nraise SystemExit(4)\n", id="exit-code"),
]


@pytest.mark.parametrize("code", EXTENSION_CASES)
def test_extension_fork_reads_as_a_fresh_interpreter(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    answer = _OURS_C.run(code, 120, prelude=True)
    assert answer is not None, "the script did not run in the server"
    fresh = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=_ours_env())
    assert (answer[0], answer[1]) == (fresh.returncode, fresh.stdout)
    assert _lines_without_addresses(answer[2]) == _lines_without_addresses(fresh.stderr)
