"""Runs test scripts in forks of one interpreter that has torch imported.

Started by conftest.ForkServer, once per test worker, for upstream's
interpreter (the oracle) and for ours. It imports the modules named on its
command line, then reads one JSON request a line on stdin:
{"code", "out", "err", "cwd"}. For each it forks a child that runs `code` as
a fresh `python -c` would (a new __main__, sys.argv ["-c"], the working
directory `cwd`, stdout and stderr written to the files `out` and `err`,
non-daemon threads joined and atexit handlers run at the end), and answers on
stdout with two JSON lines: {"pid"} at once and {"rc"} when the child has
ended.

With --prelude=CODE the server runs CODE once after its imports, and a
request with "prelude": true is a script that begins with that same text:
its child starts from the prelude's globals and runs the rest (its lines
numbered as in the whole script), as if it had run the prelude itself.

A request with "argv" runs `code` as the script argv[0] would run (its
__file__, its folder first on sys.path, sys.argv `argv`), with "env" added to
its os.environ (variables the script reads, not ones torch reads at import);
with "detach" the server answers {"pid"} and takes the next request while the
child runs, so that several scripts run at once (the ranks of a process
group); {"reap": pid} answers that child's {"rc"} when it has ended.

The parent never computes with torch, so none of the engine's worker threads
exists when it forks; each child starts its own and leaves no state behind for
the next script. With --replay, what importing torch printed and warned in
the parent is printed and warned again in the child when the script first
imports torch, under the script's own warning filters, as a fresh process
shows it.
"""
import json
import os
import sys
import warnings

# Private copies of the request and answer channels; fd 1 goes to stderr so
# nothing an import prints can corrupt the answers.
_requests = os.fdopen(os.dup(0), "r")
_answers = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)

_replay = "--replay" in sys.argv[1:]
_preload = [name for name in sys.argv[1:] if not name.startswith("--")]
_prelude = next((a[len("--prelude="):] for a in sys.argv[1:] if a.startswith("--prelude=")), "")
_caught = []
_printed = {1: b"", 2: b""}


def _import_quietly(names):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in names:
            try:
                __import__(name)
            except ImportError:
                pass


def _import_recording(names):
    """Imports `names` keeping every warning raised and all that is printed on fd 1 and 2."""
    import tempfile
    saved = {fd: os.dup(fd) for fd in (1, 2)}
    files = {fd: tempfile.TemporaryFile() for fd in (1, 2)}
    try:
        for fd in (1, 2):
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(files[fd].fileno(), fd)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for name in names:
                __import__(name)
        _caught.extend(caught)
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        for fd in (1, 2):
            os.dup2(saved[fd], fd)
            os.close(saved[fd])
            files[fd].seek(0)
            _printed[fd] = files[fd].read()
            files[fd].close()


def _replay_import_output():
    """What the first `import torch` of a fresh process prints and warns."""
    if _printed[1]:
        sys.stdout.write(_printed[1].decode(errors="backslashreplace"))
    if _printed[2]:
        sys.stderr.write(_printed[2].decode(errors="backslashreplace"))
    registries = {}
    for w in _caught:
        warnings.warn_explicit(w.message, w.category, w.filename, w.lineno,
                               registry=registries.setdefault(w.filename, {}))


def _hook_first_torch_import():
    import builtins
    original = builtins.__import__

    def first_import(name, globals=None, locals=None, fromlist=(), level=0):
        if level == 0 and (name == "torch" or name.startswith("torch.")):
            builtins.__import__ = original
            _replay_import_output()
        return original(name, globals, locals, fromlist, level)

    builtins.__import__ = first_import


if _replay:
    _import_recording(_preload)
else:
    _import_quietly(_preload)
_prelude_globals = {"__name__": "__main__"}
if _prelude:
    exec(compile(_prelude, "<string>", "exec"), _prelude_globals)


def _reseed():
    """A fresh process seeds Python's and numpy's global generators from the
    OS, and our torch its own from the clock: each script gets new seeds, not
    the parent's. (Upstream's default generator starts from a fixed seed, and
    so does its fork.)"""
    torch_c = sys.modules.get("torch._C") or _prelude_globals.get("C")
    if torch_c is not None and hasattr(torch_c, "_shim_reseed"):
        torch_c._shim_reseed()
    if "random" in sys.modules:
        sys.modules["random"].seed()
    nprandom = sys.modules.get("numpy.random")
    if nprandom is not None:
        nprandom.seed()


def _child(code, out, err, cwd, argv=None, env=None, prelude=False):
    import atexit
    import threading
    import types

    _requests.close()
    _answers.close()
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    for fd, path in ((1, out), (2, err)):
        f = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(f, fd)
        os.close(f)
    sys.stdin = open(0, "r", closefd=False)
    sys.stdout = open(1, "w", closefd=False)
    sys.stderr = open(2, "w", closefd=False, errors="backslashreplace")
    sys.argv = argv or ["-c"]
    os.environ.update(env or {})
    if cwd:
        os.chdir(cwd)
    _reseed()
    main = types.ModuleType("__main__")
    if prelude:
        main.__dict__.update((k, v) for k, v in _prelude_globals.items() if k not in ("__builtins__", "__name__"))
    main.__dict__["__builtins__"] = __builtins__
    filename = "<string>"
    if argv:
        filename = main.__dict__["__file__"] = os.path.abspath(argv[0])
        sys.path[0] = os.path.dirname(filename)
    sys.modules["__main__"] = main
    if _replay:
        _hook_first_torch_import()
    if sys.version_info >= (3, 13):
        # From 3.13 on a traceback shows the lines of `python -c` code too.
        import linecache
        linecache.cache["<string>"] = (len(code), None, code.splitlines(True), "<string>")
    rc = 0
    try:
        text = "\n" * _prelude.count("\n") + code[len(_prelude):] if prelude else code
        exec(compile(text, filename, "exec"), main.__dict__)
    except SystemExit as e:
        rc = _exit_code(e)
    except BaseException:
        etype, value, tb = sys.exc_info()
        value.__traceback__ = tb.tb_next  # the script's frames, not this one
        sys.excepthook(etype, value, tb.tb_next)
        rc = 1
    try:
        threading._shutdown()
        atexit._run_exitfuncs()
    except SystemExit as e:
        rc = _exit_code(e)
    except BaseException:
        etype, value, tb = sys.exc_info()
        sys.excepthook(etype, value, tb)
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    finally:
        os._exit(rc)


def _exit_code(e):
    if e.code is None:
        return 0
    if isinstance(e.code, int):
        return e.code
    print(e.code, file=sys.stderr)
    return 1


def _answer(obj):
    _answers.write(json.dumps(obj) + "\n")
    _answers.flush()


for line in _requests:
    req = json.loads(line)
    if "reap" in req:
        _, status = os.waitpid(req["reap"], 0)
        _answer({"rc": os.waitstatus_to_exitcode(status)})
        continue
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        try:
            _child(req["code"], req["out"], req["err"], req.get("cwd"), req.get("argv"), req.get("env"),
                   req.get("prelude", False))
        finally:
            os._exit(70)
    _answer({"pid": pid})
    if not req.get("detach"):
        _, status = os.waitpid(pid, 0)
        _answer({"rc": os.waitstatus_to_exitcode(status)})
