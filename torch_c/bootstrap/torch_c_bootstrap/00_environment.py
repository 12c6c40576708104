"""The torch._C bootstrap: builds the module's name surface at import.

This module is assembled from the section files of this folder, joined in
file-name order; all sections share one module namespace.
"""
import os

if "PYTORCH_JIT" not in os.environ:
    os.environ["PYTORCH_JIT"] = "0"
