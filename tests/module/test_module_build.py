import os
import subprocess
import sys

import pytest

from conftest import LOAD_C, MODULE, ROOT, run_python


def test_runs_on_python_313():
    assert sys.version_info[:2] >= (3, 13)


def test_module_is_an_abi3_build():
    assert os.path.exists(MODULE)
    import importlib.machinery
    assert ".abi3.so" in importlib.machinery.EXTENSION_SUFFIXES


def test_exports_only_the_module_initialiser():
    out = subprocess.run(["nm", "-D", "--defined-only", MODULE], capture_output=True, text=True, check=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.split()[1:2] and line.split()[1] in "TDBRVWiu"]
    assert names == ["PyInit__C"], names


def test_imports_in_a_fresh_process():
    r = run_python(LOAD_C + "print(C._shim_target())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()


def test_uses_no_symbols_outside_the_stable_abi():
    # Every CPython symbol the module needs must be in the limited API of 3.13.
    out = subprocess.run(["nm", "-D", "--undefined-only", MODULE], capture_output=True, text=True, check=True).stdout
    py_syms = {line.split()[-1] for line in out.splitlines() if line.split()[-1].startswith(("Py", "_Py"))}
    private = sorted(s for s in py_syms if s.startswith("_Py") and s not in {"_Py_NoneStruct", "_Py_TrueStruct",
                     "_Py_FalseStruct", "_Py_NotImplementedStruct", "_Py_EllipsisObject", "_Py_Dealloc",
                     "_Py_IncRef", "_Py_DecRef", "_PyArg_ParseTupleAndKeywords_SizeT", "_PyArg_ParseTuple_SizeT",
                     "_PyArg_VaParse_SizeT", "_Py_BuildValue_SizeT", "_PyObject_CallFunction_SizeT",
                     "_PyObject_CallMethod_SizeT", "_Py_SetRefcnt"})
    assert private == []


@pytest.mark.parametrize("value,expected", [
    (None, False), ("", False), ("0", False), ("1", True), ("00", True), ("false", True), (" ", True)])
def test_sdpa_reference_environment(value, expected):
    env = {} if value is None else {"TAMSEL_SDPA_REFERENCE": value}
    if value is None:
        env_code = "import os; os.environ.pop('TAMSEL_SDPA_REFERENCE', None)\n"
    else:
        env_code = ""
    r = run_python(env_code + LOAD_C + "print(C._shim_sdpa_reference())", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(expected)


def test_sdpa_reference_switch():
    r = run_python(
        LOAD_C +
        "print(C._shim_sdpa_reference(True), C._shim_sdpa_reference(False), C._shim_sdpa_reference())\n"
        "try:\n    C._shim_sdpa_reference(1)\nexcept TypeError as e:\n    print('TypeError', 'enabled' in str(e))\n"
        "print(C._shim_sdpa_reference())\n"
        "import inspect; print(inspect.signature(C._shim_sdpa_reference))\n",
        env={"TAMSEL_SDPA_REFERENCE": "0"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:4] == ["False True False", "TypeError True", "False", "(enabled=None)"]


def test_bootstrap_sets_pytorch_jit_and_registers_itself():
    r = run_python("import os; os.environ.pop('PYTORCH_JIT', None)\n"
                   "import sys\n" + LOAD_C + "print(os.environ['PYTORCH_JIT'], '_torch_c_bootstrap' in sys.modules)")
    assert r.stdout.strip() == "0 True", r.stderr
    r = run_python("import os\n" + LOAD_C + "print(os.environ['PYTORCH_JIT'])", env={"PYTORCH_JIT": "1"})
    assert r.stdout.strip() == "1", r.stderr


def test_bootstrap_code_is_the_source_compiled_at_each_optimisation_level():
    # The module may load bytecode built with it instead of compiling the
    # bootstrap source; whichever it does, the code must be what compiling the
    # source under the interpreter's own -O level gives (docstrings go at -OO).
    probe = ("import sys\n" + LOAD_C +
             "boot = sys.modules['_torch_c_bootstrap']\n"
             "code = boot.install.__code__\n"
             "print(code.co_filename, code.co_firstlineno, boot._Schema.__doc__ is None, sys.flags.optimize)\n"
             "print(C._get_schema('aten::add', 'Tensor'))\n")
    seen = []
    for level in ("0", "1", "2"):
        r = run_python(probe, env={"PYTHONOPTIMIZE": level} if level != "0" else None)
        assert r.returncode == 0, r.stderr[-3000:]
        filename, first_line, doc_stripped, optimize = r.stdout.split("\n")[0].split()
        assert (filename, doc_stripped, optimize) == ("torch_c_bootstrap.py", str(level == "2"), level)
        assert r.stdout.split("\n")[1] == "aten::add.Tensor(Tensor self, Tensor other, *, Scalar alpha=1) -> Tensor"
        seen.append(first_line)
    assert len(set(seen)) == 1


# A family's word names its file on every floor that has a piece of it (the
# table in docs/architecture.md), so that searching the tree for the word
# finds the family. Each floor is a folder and the prefix of its file names.
FLOORS = {
    "module": ("torch_c/src/aten", ""),
    "meta": ("torch_c/src/aten/meta", "meta_"),
    "rule": ("torch_c/src/autograd/rules", "rules_"),
    "vulkan": ("torch_c/src/vulkan", "vk_"),
    "engine": ("ondrel-core/src/cpu_backend", ""),
    "metal": ("ondrel-core/src/metal_backend", "metal_"),
    "metal_source": ("ondrel-metal-kernels/src/kernels", ""),
}


def floor_files(floor, suffixes=(".cpp", ".metal")):
    folder, prefix = FLOORS[floor]
    out = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, folder)):
        if floor == "module":
            dirnames[:] = [d for d in dirnames if d not in ("meta", "dispatch")]
        out += [os.path.relpath(os.path.join(dirpath, f), os.path.join(ROOT, folder))
                for f in filenames if f.startswith(prefix) and f.endswith(suffixes)]
    return out


@pytest.mark.parametrize("word, floors", [
    pytest.param("matmul", ("module", "meta", "rule", "vulkan", "engine", "metal", "metal_source"), id="matmul"),
    pytest.param("convolution", ("module", "meta", "rule", "engine", "metal", "metal_source"), id="convolution"),
    pytest.param("attention", ("module", "meta", "rule", "vulkan", "engine", "metal_source"), id="attention"),
    pytest.param("softmax", ("module", "rule", "vulkan", "engine", "metal", "metal_source"), id="softmax"),
    pytest.param("layer_norm", ("module", "meta", "rule", "vulkan", "engine"), id="layer_norm"),
    pytest.param("group_norm", ("module", "engine"), id="group_norm"),
    pytest.param("rms_norm", ("module", "engine"), id="rms_norm"),
    pytest.param("batch_norm", ("module", "rule", "engine"), id="batch_norm"),
    pytest.param("vector_norm", ("module", "engine"), id="vector_norm"),
    pytest.param("nll_loss", ("module", "rule", "engine"), id="nll_loss"),
    pytest.param("pooling", ("module", "rule", "engine"), id="pooling"),
    pytest.param("embedding", ("module", "rule", "vulkan"), id="embedding"),
    pytest.param("sum", ("module", "rule", "vulkan", "engine"), id="sum"),
    pytest.param("gather", ("module", "vulkan", "engine"), id="gather"),
    pytest.param("ranges", ("module", "engine"), id="ranges"),
    pytest.param("fft", ("module", "engine"), id="fft"),
    pytest.param("elementwise", ("module", "meta", "rule", "metal"), id="elementwise"),
])
def test_a_family_has_its_word_on_each_of_its_floors(word, floors):
    missing = [f for f in floors if not any(word in os.path.basename(p) or word in p.split(os.sep)[0]
                                            for p in floor_files(f))]
    assert not missing, f"no file named for {word!r} on {missing}"


# The rule, meta and Vulkan files named for a family carry a word the module's
# family files (or their group folders) use too; the rest hold shared pieces.
SHARED_FILES = {
    "rule": {"support", "inplace"},
    "meta": {"route"},
    "vulkan": {"buffer", "context", "dispatch", "errors", "router", "rules", "tensors", "upload", "views", "view_copies"},
}


@pytest.mark.parametrize("floor", sorted(SHARED_FILES))
def test_family_files_on_the_lower_floors_use_the_module_words(floor):
    module_paths = floor_files("module")
    prefix = FLOORS[floor][1]
    stray = []
    for path in floor_files(floor, (".cpp",)):
        word = os.path.basename(path)[len(prefix):-len(".cpp")]
        if word not in SHARED_FILES[floor] and not any(word in p for p in module_paths):
            stray.append(path)
    assert not stray, f"{floor} files named for no module family: {stray}"
