# ---------------------------------------------------------------------------
# Patching one of torch's own Python modules once it has run: the module is
# found and executed the ordinary way, then handed to a patch function.
# ---------------------------------------------------------------------------
import functools as _after_import_functools
import importlib.machinery


class _PatchingLoader:
    def __init__(self, loader, patch):
        self.loader = loader
        self.patch = patch

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        self.loader.exec_module(module)
        self.patch(module)


class _AfterImportFinder:
    """Finds one module the ordinary way and patches it once it has run."""

    def __init__(self, name, patch):
        self.name = name
        self.patch = patch

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name:
            return None
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is None or spec.loader is None or not hasattr(spec.loader, "exec_module"):
            return None
        spec.loader = _PatchingLoader(spec.loader, self.patch)
        return spec


def _patch_after_import(name, patch):
    """Applies `patch` to the module `name` now if it is loaded, else right
    after it is first imported (once, however often this is called)."""
    loaded = sys.modules.get(name)
    if loaded is not None:
        patch(loaded)
        return
    if not any(isinstance(f, _AfterImportFinder) and f.name == name for f in sys.meta_path):
        sys.meta_path.insert(0, _AfterImportFinder(name, patch))


def _replace_once(module, name, make):
    """Replaces module.name by make(original) (taking the original's name and
    documentation), unless it was replaced already or is absent."""
    original = getattr(module, name, None)
    if original is None or getattr(original, "_shim_replaced", False):
        return
    replacement = _after_import_functools.wraps(original)(make(original))
    replacement._shim_replaced = True
    setattr(module, name, replacement)
