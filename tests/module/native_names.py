"""Which native registrations the built module carries (checked once per test session).

`import torch` needs the dtype objects (torch's Python files read them at
import); tests that import the whole package skip, naming the reason, on a
module built without them.
"""
import functools

import pytest

from conftest import LOAD_C, run_python


@functools.lru_cache(maxsize=None)
def native_names():
    # a native class has metatype `type`; a name the manifest only lists is a
    # synthesised type (metatype _ShimMeta) or a placeholder
    r = run_python(LOAD_C + "import sys; boot = sys.modules['_torch_c_bootstrap']\n"
                   "print(' '.join(n for n in ('dtype', 'device', 'finfo') "
                   "if type(getattr(C, n, None)) is type))")
    assert r.returncode == 0, r.stderr
    return frozenset(r.stdout.split())


def needs_import_torch():
    """Skip marker for tests that import the torch package."""
    return pytest.mark.skipif("dtype" not in native_names(),
                              reason="import torch needs the native dtype registration, which this build lacks")
