"""The torch._C bootstrap: builds the module's name surface at import."""
import os

if "PYTORCH_JIT" not in os.environ:
    os.environ["PYTORCH_JIT"] = "0"


def install(module, surface_json, overloads_json, methods_json):
    """Builds the torch._C name surface on `module`."""
