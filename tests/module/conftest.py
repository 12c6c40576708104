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


class ForkServer:
    """One long-lived interpreter per test worker (fork_server.py) with torch
    imported once (or the extension loaded alone); each script runs in a fork
    of it, as a fresh process."""

    def __init__(self, python, preload, env, replay=False):
        self.python, self.preload, self.env, self.replay = python, preload, env, replay
        self.proc = None
        self.dir = None
        self.started_env = None
        self.pending = b""

    def start(self):
        import atexit
        import tempfile
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="fork-server-")
            atexit.register(self.stop)
        self.started_env = self.env()
        args = [self.python, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_server.py")]
        self.pending = b""
        self.proc = subprocess.Popen(args + (["--replay"] if self.replay else []) + self.preload,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=self.started_env)

    def stop(self):
        import shutil
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _line(self, deadline):
        """The server's next answer line, or None at the deadline or at its
        end. The pipe is read here, unbuffered: the two answers of a quick
        script often arrive in one read, and a buffered reader would hold
        the second where select cannot see it (the wait then ran to the
        deadline and the script was taken for a stalled fork)."""
        import select
        import time
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return json.loads(line)

    def _send(self, request):
        """Sends `request` to the server; whether it went."""
        try:
            self.proc.stdin.write(json.dumps(request) + "\n")
            self.proc.stdin.flush()
        except OSError:
            self.stop()
            return False
        return True

    def _ready(self):
        """Starts the server anew when it is gone or the environment has
        changed since it started."""
        if self.proc is not None and (self.proc.poll() is not None or _differs(self.env(), self.started_env)):
            self.stop()
        if self.proc is None:
            self.start()

    def run(self, code, timeout, env=None, prelude=False):
        """[returncode, stdout, stderr] of `code` (with the variables `env`
        added to its os.environ; with `prelude`, a script that begins with
        the server's prelude), or None when the server is gone or the
        environment has changed since it started."""
        import time
        self._ready()
        out, err = os.path.join(self.dir, "out"), os.path.join(self.dir, "err")
        if not self._send({"code": code, "out": out, "err": err, "cwd": os.getcwd(), "env": env or {},
                           "prelude": prelude}):
            return None
        deadline = time.monotonic() + timeout
        started = self._line(deadline)
        if started is None:
            self.proc.kill()
            self.stop()
            return None
        ended = self._line(deadline)
        if ended is None:
            # The fork did not finish in time. A script that truly hangs
            # hangs again in the fresh interpreter the caller then starts
            # (and times out there); a fork that stalled under load, or
            # one that ended as the deadline passed, gets its answer there.
            try:
                os.kill(started["pid"], 9)
            except ProcessLookupError:
                pass
            self.proc.kill()
            self.stop()
            return None
        with open(out) as o, open(err) as e:
            return [ended["rc"], o.read(), e.read()]

    def start_script(self, path, argv, env):
        """Starts the script `path` with arguments `argv` and the variables
        `env` added in a fork that runs beside the next ones (see
        fork_server.py): a ForkedScript, or None when the server is gone."""
        import tempfile
        self._ready()
        fd, out = tempfile.mkstemp(dir=self.dir, suffix=".out")
        os.close(fd)
        err = out[:-4] + ".err"
        with open(path) as f:
            code = f.read()
        if not self._send({"code": code, "out": out, "err": err, "cwd": os.getcwd(), "argv": [path] + list(argv),
                           "env": env, "detach": True}):
            return None
        started = self._line(None)
        if started is None:
            self.stop()
            return None
        return ForkedScript(self, started["pid"], out, err)


class ForkedScript:
    """A script ForkServer.start_script started, read as a subprocess.Popen
    is: communicate() waits for it and gives its output, then returncode."""

    def __init__(self, server, pid, out, err):
        self.server, self.proc, self.pid, self.out, self.err = server, server.proc, pid, out, err
        self.returncode = None

    def communicate(self, timeout=None):
        import time
        proc = self.proc
        if self.returncode is None:
            if self.server.proc is not proc or not self.server._send({"reap": self.pid}):
                raise RuntimeError("the fork server ended before its script")
            ended = self.server._line(None if timeout is None else time.monotonic() + timeout)
            if ended is None:
                try:
                    os.kill(self.pid, 9)
                except ProcessLookupError:
                    pass
                proc.kill()
                self.server.stop()
                raise subprocess.TimeoutExpired(self.pid, timeout)
            self.returncode = ended["rc"]
        with open(self.out) as o, open(self.err) as e:
            return o.read(), e.read()


def _differs(env, started):
    """Whether the environment has changed since a server started (pytest's
    note of the current test aside)."""
    skip = "PYTEST_CURRENT_TEST"
    return {k: v for k, v in env.items() if k != skip} != {k: v for k, v in started.items() if k != skip}


def _ours_env(env=None):
    """Our side's environment. PYTORCH_JIT is set as our bootstrap sets it
    where it is unset: a test file that imports torch in the worker itself
    sets it there, and the server started before (at collection) would
    otherwise see a changed environment and start anew."""
    e = dict(os.environ)
    e.setdefault("PYTORCH_JIT", "0")
    e["PYTHONPATH"] = HOST
    if env:
        e.update(env)
    return e


def _oracle_env():
    """Upstream's environment: our module off the path, and its OpenMP
    workers sleeping between parallel regions rather than spinning (the
    default spin kept each idle worker busy while the script ran Python, four
    times the processor time of a script of large elementwise operations on
    four threads; the results are the same)."""
    e = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    e.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    return e


# Both servers import torch._dynamo (and with it sympy) as well: an optimiser,
# a module's compile hooks and many of torch's own helpers import it on first
# use, which cost each script that did ~2 processor-seconds. Importing it
# prints and warns nothing and starts no thread (test_fork_server checks the
# fork still reads as a fresh interpreter).
_PRELOAD = ["torch", "torch._dynamo"]
_OURS = ForkServer(sys.executable, _PRELOAD, _ours_env, replay=True)
_ORACLE = ForkServer(ORACLE_PYTHON, _PRELOAD + ["numpy"], _oracle_env)
# A script that loads the extension on its own (it begins with LOAD_C) forks
# from a third server, which has loaded it so and imported nothing else:
# loading it was nearly all of such a script's ~0.8 processor-seconds.
_OURS_C = ForkServer(sys.executable, ["--prelude=" + LOAD_C], _ours_env)

# A script that sets up its process before torch starts (the environment,
# the affinity mask) needs a process of its own: in a fork torch has started.
_NEEDS_FRESH_PROCESS = ("os.environ", "putenv", "sched_setaffinity", "import resource")

# Ours besides: a script that loads the extension on its own (LOAD_C), touches
# the import machinery before torch, or reads what the process is made of (its
# threads, its memory) in ways a fork of a larger process answers differently,
# or runs Python threads of its own: the kernel libraries' threads and buffers
# are made anew after a fork, and a threaded script is checked in the process
# a user starts, not in a fork of one.
_OURS_NEEDS_FRESH_PROCESS = _NEEDS_FRESH_PROCESS + ("threading", "concurrent.futures",
    "spec_from_file_location", "sys.modules", "sys.path", "meta_path", "importlib", "builtins", "__import__",
    "/proc/self", "ru_maxrss", "tracemalloc", "psutil", "faulthandler", "sys.orig_argv")


def _mentions(code, word):
    """Whether `code` holds `word`. A call __import__('name') imports a
    module as an import statement does; only the hook itself, reached or
    replaced, is the import machinery."""
    if word == "__import__":
        import re
        return re.search(r"__import__(?!\s*\()", code) is not None
    return word in code


def _imports_torch(code):
    """Whether `code` imports torch (or a submodule) anywhere."""
    import ast
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return False
    for node in ast.walk(tree):
        if isinstance(node, ast.Import) and any(a.name.split(".")[0] == "torch" for a in node.names):
            return True
        if isinstance(node, ast.ImportFrom) and node.level == 0 and (node.module or "").split(".")[0] == "torch":
            return True
    return False


def run_python(code, env=None, timeout=120, fresh=False, script_env=None, peer_threads=False):
    """Runs `code` as a fresh Python 3.13 process with build/host on the path:
    a fork of the worker's server when the script imports torch and sets up
    nothing before it (of the extension's own server when it begins with
    LOAD_C and imports nothing of torch's after), a new interpreter otherwise
    (or when `fresh`). `env`
    is read as the process starts (a new interpreter); `script_env` holds
    variables only the script reads, from os.environ (a fork gets them too).
    `peer_threads`: the script's threads of its own stand in for the peers
    of a process group (a rogue client on a socket, a second rank); what
    they check is the group's protocol, which a fork runs as a fresh
    interpreter does."""
    args = [sys.executable, "-c", code]
    words = _OURS_NEEDS_FRESH_PROCESS
    if script_env is not None:
        words = tuple(w for w in words if w != "os.environ")
    if peer_threads:
        words = tuple(w for w in words if w not in ("threading", "concurrent.futures"))
    answer = None
    if code.startswith(LOAD_C):
        # The dispatch helpers' stand-in torch module is no import hook.
        rest = code[len(LOAD_C):].removeprefix(DISPATCH_HELPERS)
        if not (fresh or env is not None or _imports_torch(rest) or any(_mentions(rest, word) for word in words)):
            answer = _OURS_C.run(code, timeout, script_env, prelude=True)
    elif not (fresh or env is not None or not _imports_torch(code) or any(_mentions(code, word) for word in words)):
        answer = _OURS.run(code, timeout, script_env)
    if answer is None:
        return subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                              env=_ours_env(dict(env or {}, **(script_env or {}))))
    return subprocess.CompletedProcess(args, answer[0], answer[1], answer[2])


def run_oracle(code, timeout=300, fresh=False, script_env=None):
    """Runs `code` under upstream torch 2.13.0 (Python 3.11) and returns stdout.
    `fresh` (or a script that sets up its process) gets a new interpreter;
    `script_env` as for run_python."""
    if not os.path.exists(ORACLE_PYTHON):
        pytest.skip("oracle environment missing")
    words = _NEEDS_FRESH_PROCESS
    if script_env is not None:
        words = tuple(w for w in words if w != "os.environ")
    fresh = fresh or any(_mentions(code, word) for word in words)
    answer = None if fresh else _ORACLE.run(code, timeout, script_env)
    if answer is None:
        r = subprocess.run([ORACLE_PYTHON, "-c", code], capture_output=True, text=True, timeout=timeout,
                           env=dict(_oracle_env(), **(script_env or {})))
        answer = [r.returncode, r.stdout, r.stderr]
    assert answer[0] == 0, answer[2]
    return answer[1]


_ORACLE_VECTORS = []


def oracle_has_wide_vectors():
    """Whether upstream's CPU kernels run here with 256- or 512-bit x86 vectors
    (and fused multiply-adds). Its samplers and some element kernels give other
    last bits on other processors (arm64, x86-64 without AVX2): a bit-for-bit
    comparison with them holds only where this is true."""
    if not _ORACLE_VECTORS:
        _ORACLE_VECTORS.append(run_oracle("import torch\nprint(torch.backends.cpu.get_cpu_capability())")
                               .strip().splitlines()[-1] in ("AVX2", "AVX512"))
    return _ORACLE_VECTORS[0]


def _float_text(s):
    for read in (float.fromhex, float):
        try:
            return read(s)
        except ValueError:
            pass
    return None


def requires_wide_vector_oracle():
    """Skips a bit-for-bit comparison with upstream's vector kernels where they
    do not run with wide x86 vectors (see oracle_has_wide_vectors)."""
    if not oracle_has_wide_vectors():
        pytest.skip("upstream's last bits here follow scalar or other vector kernels")


def without_nan_signs(text):
    """A message with its "-nan" written "nan": the sign a NaN prints with
    follows the instructions that made it (an x86 vector's NaN is negative)."""
    import re
    return re.sub(r"-nan\b", "nan", text)


def hex_floats_close(ours, theirs, rel):
    """Nested answers (lists, dicts) equal but for floats written as text
    (float.hex or repr), which may differ by `rel` relative to the larger
    magnitude or 1 (NaN where the other is NaN)."""
    if isinstance(ours, list) and isinstance(theirs, list):
        return len(ours) == len(theirs) and all(hex_floats_close(a, b, rel) for a, b in zip(ours, theirs))
    if isinstance(ours, dict) and isinstance(theirs, dict):
        return ours.keys() == theirs.keys() and all(hex_floats_close(ours[k], theirs[k], rel) for k in ours)
    if isinstance(ours, str) and isinstance(theirs, str) and ours != theirs:
        a, b = _float_text(ours), _float_text(theirs)
        if a is None or b is None:
            return False
        return (a != a and b != b) or a == b or abs(a - b) <= rel * max(abs(a), abs(b), 1.0)
    return ours == theirs


def ours_and_oracle_json(code, timeout=300, oracle_code=None):
    """Runs `code` on our module and under upstream (`oracle_code` there if
    given); each prints one JSON line last. Both answers, decoded."""
    r = run_python(code, timeout=timeout)
    assert r.returncode == 0, r.stderr[-4000:]
    ours = json.loads(r.stdout.strip().splitlines()[-1])
    return ours, json.loads(run_oracle(oracle_code or code, timeout=timeout).strip().splitlines()[-1])


_ORACLE_NATIVE_HALF = []


def oracle_has_native_half():
    """Whether upstream here hands float16 and bfloat16 work (convolutions,
    activations, products) to oneDNN kernels that use the processor's own
    half-precision arithmetic (AVX512_FP16, AMX): they round and carry
    infinities otherwise than the float32-widening kernels upstream runs on
    every other processor."""
    if not _ORACLE_NATIVE_HALF:
        _ORACLE_NATIVE_HALF.append(run_oracle("import torch\nprint(torch.ops.mkldnn._is_mkldnn_fp16_supported())")
                                   .strip().splitlines()[-1] == "True")
    return _ORACLE_NATIVE_HALF[0]


_ORACLE_ONEDNN_HALF = []


def oracle_gives_onednn_half():
    """Whether upstream here hands float16 or bfloat16 work to oneDNN: with
    native half arithmetic (oracle_has_native_half), or with bfloat16 done in
    oneDNN's float32 lanes (x86-64 with AVX-512, where its convolutions and
    products sum in their own blocked order)."""
    if not _ORACLE_ONEDNN_HALF:
        _ORACLE_ONEDNN_HALF.append(run_oracle("import torch\nm = torch.ops.mkldnn\n"
                                              "print(m._is_mkldnn_fp16_supported() or m._is_mkldnn_bf16_supported())")
                                   .strip().splitlines()[-1] == "True")
    return _ORACLE_ONEDNN_HALF[0]


def portable_oracle_code(code):
    """`code` for upstream as it runs on processors whose oneDNN takes no
    float16 or bfloat16 work: where this one's does (oracle_gives_onednn_half),
    with oneDNN's kernels off, which leaves upstream its float32-widening
    kernels."""
    if not oracle_gives_onednn_half():
        return code
    return "import torch\ntorch.backends.mkldnn.enabled = False\n" + code


def assert_calls_alike(script, exprs, refused_at_most):
    """Runs `script` (its word EXPRS replaced by the calls' texts; it prints
    one description per call) on both sides: every call must answer as
    upstream's, but that a refusal by name of ours (NotImplementedError) is
    counted apart, at most `refused_at_most` of them."""
    ours, theirs = ours_and_oracle_json(script.replace("EXPRS", repr(exprs)))
    refused = sum(1 for a in ours if a == ["NotImplementedError"])
    differing = [(e, a, b) for e, a, b in zip(exprs, ours, theirs) if a != b and a != ["NotImplementedError"]]
    assert not differing, "%d of %d calls differ, e.g.\n%s" % (
        len(differing), len(exprs), "\n".join(map(repr, differing[:20])))
    assert refused <= refused_at_most, refused


def generated_answers(code, count, portable=False):
    """ours_and_oracle_json of a generated comparison's script, which answers
    once per program on each side (upstream's `portable` kernels: see
    portable_oracle_code)."""
    ours, theirs = ours_and_oracle_json(code, oracle_code=portable_oracle_code(code) if portable else None)
    assert len(ours) == len(theirs) == count
    return ours, theirs


def ours_oracle_and_device_json(code_for, device, timeout=300):
    """Runs code_for("cpu") on our module and under upstream, and code_for(device) on our module; each prints one
    JSON line last. The three answers (ours' CPU, upstream's CPU, ours' device), decoded."""
    ours, oracle = ours_and_oracle_json(code_for("cpu"), timeout=timeout)
    r = run_python(code_for(device), timeout=timeout)
    assert r.returncode == 0, r.stderr[-4000:]
    return ours, oracle, json.loads(r.stdout.strip().splitlines()[-1])


# Code for a child process with torch imported: describe(f) is the exception
# type and message of calling f, or its result's shape, strides, storage
# offset, dtype, device and (off meta) values; a non-tensor result by its
# type, repr and item types.
DESCRIBE_RESULT = r'''
import json, torch
import torch.nn.functional as F
def describe(f):
    try:
        r = f()
    except Exception as e:
        return [type(e).__name__, str(e)]
    if isinstance(r, torch.Tensor):
        values = None if r.device.type == "meta" else r.detach().flatten().tolist()
        return [list(r.shape), list(r.stride()), r.storage_offset(), str(r.dtype), str(r.device), values]
    return [type(r).__name__, repr(r), [type(x).__name__ for x in r] if isinstance(r, tuple) else None]
'''


def described_on_both(exprs, portable=False):
    """DESCRIBE_RESULT's description of each expression on ours and under
    upstream (its `portable` kernels: see portable_oracle_code): two lists."""
    code = DESCRIBE_RESULT + f"print(json.dumps([describe(lambda: eval(e)) for e in {list(exprs)!r}]))\n"
    return ours_and_oracle_json(code, oracle_code=portable_oracle_code(code) if portable else None)


def assert_described_alike(ours, theirs):
    """Values, dtype, shape, strides and offset, or the exception's type."""
    assert (ours[0] == theirs[0] if isinstance(theirs[0], str) else ours == theirs), (ours, theirs)


def assert_same_value_or_error(ours, theirs):
    """An exception by its type; any other result whole (a value by its type
    and repr, a tensor by its description)."""
    assert (ours[0] == theirs[0] if theirs[0].endswith("Error") else ours == theirs), (ours, theirs)


def reproducer_comparison(exprs, alike=assert_described_alike):
    """A module fixture describing each expression on both sides and a test
    per expression that they are `alike`; a test module binds both by name:
    `reproducer_answers, test_shrunk_reproducer_matches_upstream = reproducer_comparison(REPRODUCERS)`."""
    @pytest.fixture(scope="module")
    def reproducer_answers():
        return described_on_both(exprs)

    @pytest.mark.parametrize("index", [pytest.param(i, id=e[:80]) for i, e in enumerate(exprs)])
    def test_shrunk_reproducer_matches_upstream(reproducer_answers, index):
        alike(reproducer_answers[0][index], reproducer_answers[1][index])

    return reproducer_answers, test_shrunk_reproducer_matches_upstream


def generated_comparison(programs, script, kind_of, accepted, least_equal, least_both_refuse, label,
                         known=None, before_verdict=None, portable=False, known_where=None):
    """A generated comparison's module fixture and tests: the answers of every
    program on both sides; a test that the draws reach equal and both-refuse
    answers often enough; and a test per program that its kind, as
    `kind_of(program, ours, theirs)` judges it, is one of `accepted`. Programs
    in `known` (index: reason) are strict expected failures, those in
    `known_where` (index: (reason, condition)) where condition() holds;
    `before_verdict(kind, ours, theirs)` may mark a program before its verdict;
    `portable` compares with upstream's portable kernels (portable_oracle_code).
    A test module binds the three by name."""
    known = known or {}
    known_where = known_where or {}

    @pytest.fixture(scope="module")
    def answers():
        return generated_answers(script(programs), len(programs), portable)

    def test_generated_calls_reach_every_class_of_answer(answers):
        kinds = [kind_of(p, a, b) for p, a, b in zip(programs, *answers)]
        assert kinds.count("equal") > least_equal
        assert kinds.count("both-refuse") > least_both_refuse

    @pytest.mark.parametrize("index", [
        pytest.param(i, id=f"{i}-{label(p)}",
                     marks=[pytest.mark.xfail(strict=True, reason=known[i])] if i in known else [])
        for i, p in enumerate(programs)])
    def test_generated_program_matches_upstream(answers, index, request):
        if index in known_where and known_where[index][1]():
            request.applymarker(pytest.mark.xfail(strict=True, reason=known_where[index][0]))
        ours, theirs = answers[0][index], answers[1][index]
        kind = kind_of(programs[index], ours, theirs)
        if before_verdict:
            before_verdict(kind, ours, theirs)
        assert kind in accepted, f"{kind}\n{programs[index]}\nours:     {ours}\nupstream: {theirs}"

    return answers, test_generated_calls_reach_every_class_of_answer, test_generated_program_matches_upstream


def assert_same_as_upstream(expr):
    """The expression's result (or refusal) on ours is upstream's, as DESCRIBE_RESULT sees it."""
    ours, theirs = ours_and_oracle_json(DESCRIBE_RESULT + f"print(json.dumps(describe(lambda: {expr})))\n")
    assert ours == theirs


# Test files that keep a worker busiest, longest first (measured on two
# workers pinned to two processors): they are handed out first so the
# workers finish together.
_SLOW_FIRST = (
    "test_process_group.py", "test_parallel_generated.py", "test_thread_independence.py", "test_robustness.py",
    "test_reduce_accuracy.py", "test_layers_generated.py", "test_higher_grad_generated.py",
    "test_checkpoint_hostile.py", "test_mode_below_autograd.py", "test_fork_server.py", "test_optimizer_updates.py",
    "test_exchange_generated.py", "test_data_generated.py", "test_optim_generated.py", "test_half_generated.py",
    "test_int64_bounds.py", "test_autograd_storage_reuse.py", "test_direct_calls.py", "test_factories.py",
    "test_quant.py", "test_reduce.py", "test_autograd_soundness.py", "test_nn_modules.py", "test_training.py",
    "test_training_generated.py", "test_attention.py", "test_dispatcher_vocabulary.py", "test_checkpoint.py",
    "test_dispatch_state.py",
)


def pytest_configure(config):
    """Under xdist the files go out in the order pytest_collection_modifyitems
    gives them, not re-sorted by their number of tests."""
    if hasattr(config.option, "loadscopereorder"):
        config.option.loadscopereorder = False


def pytest_collection_modifyitems(config, items):
    """Known-slow files first, the rest in their order; under xdist
    (--dist loadgroup) each file is one unit of work, run by one worker, so
    that a file's module fixtures (a generated comparison's answers on both
    sides, a batch of processes started at once) run once, not once on every
    worker that gets one of its tests. A test with a group of its own keeps it."""
    rank = {name: i for i, name in enumerate(_SLOW_FIRST)}
    items.sort(key=lambda item: rank.get(item.path.name, len(rank)))
    for item in items:
        if item.get_closest_marker("xdist_group") is None:
            item.add_marker(pytest.mark.xdist_group(item.path.name))
