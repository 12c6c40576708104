"""Loads the bootstrap source as one plain Python module, without the native module.

The section files of torch_c/bootstrap/torch_c_bootstrap/ are joined exactly as
tools/embed_resources.py joins them for the build and executed into a fresh
module object, so generators and tests can use the bootstrap's pure-Python
pieces (schema grammar, resolver, shim machinery) directly.
"""
import linecache
import os
import sys
import types

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BOOTSTRAP_DIR = os.path.join(ROOT, "torch_c", "bootstrap", "torch_c_bootstrap")


def bootstrap_source(directory=BOOTSTRAP_DIR):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    try:
        import embed_resources
    finally:
        sys.path.pop(0)
    return embed_resources.read(directory).decode("utf-8")


def load_bootstrap(name="_torch_c_bootstrap_standalone", directory=BOOTSTRAP_DIR):
    """A fresh module holding the executed bootstrap source."""
    module = types.ModuleType(name)
    source = bootstrap_source(directory)
    filename = "<bootstrap {}>".format(name)
    module.__file__ = filename
    # Tracebacks through the joined source show its lines.
    linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
    code = compile(source, filename, "exec")
    exec(code, module.__dict__)
    return module
