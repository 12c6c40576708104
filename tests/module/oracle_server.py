"""Runs upstream torch scripts for the tests, paying torch's import once.

Started under the oracle's Python by conftest.OracleServer. It imports torch
(and numpy), then reads one JSON request a line on stdin:
{"code", "out", "err"}. For each it forks a child that runs `code` as a
fresh `python -c` would (a new __main__, sys.argv ["-c"], stdout and stderr
written to the files `out` and `err`), and answers on stdout with two JSON
lines: {"pid"} at once and {"rc"} when the child has ended. The parent never
computes with torch, so no thread pool exists before the fork; each child
starts its own and leaves no state behind for the next script.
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

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import torch  # noqa: F401
    try:
        import numpy  # noqa: F401
    except ImportError:
        pass


def _child(code, out, err):
    import atexit
    import traceback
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
    sys.stderr = open(2, "w", closefd=False)
    sys.argv = ["-c"]
    main = types.ModuleType("__main__")
    main.__dict__["__builtins__"] = __builtins__
    sys.modules["__main__"] = main
    rc = 0
    try:
        exec(compile(code, "<string>", "exec"), main.__dict__)
    except SystemExit as e:
        if e.code is None:
            rc = 0
        elif isinstance(e.code, int):
            rc = e.code
        else:
            print(e.code, file=sys.stderr)
            rc = 1
    except BaseException:
        traceback.print_exc()
        rc = 1
    try:
        atexit._run_exitfuncs()
    except BaseException:
        traceback.print_exc()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(rc)


def _answer(obj):
    _answers.write(json.dumps(obj) + "\n")
    _answers.flush()


for line in _requests:
    req = json.loads(line)
    pid = os.fork()
    if pid == 0:
        _child(req["code"], req["out"], req["err"])
    _answer({"pid": pid})
    _, status = os.waitpid(pid, 0)
    _answer({"rc": os.waitstatus_to_exitcode(status)})
