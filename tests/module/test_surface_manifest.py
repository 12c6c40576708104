import json
import os
import subprocess
import sys

from conftest import HOST, ROOT

SURFACE = os.path.join(ROOT, "torch_c", "bootstrap", "surface.json")
GEN = os.path.join(ROOT, "tools", "gen_surface.py")


def load():
    with open(SURFACE, encoding="utf-8") as f:
        return f.read()


def test_regeneration_reproduces_the_committed_manifest():
    r = subprocess.run([sys.executable, GEN, "--host", HOST, "--out", SURFACE, "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_manifest_shape():
    text = load()
    m = json.loads(text)
    assert list(m) == ["module", "namespace", "probes", "submodules", "tensorbase", "types", "varfns"]
    # compact, sorted where the manifest is keyed or a name set
    assert text == json.dumps(m, separators=(",", ":"), sort_keys=True) + "\n"
    for key in ("module", "namespace", "submodules", "types"):
        assert list(m[key]) == sorted(m[key])
    assert m["probes"] == sorted(m["probes"]) and len(m["probes"]) == 30
    assert m["varfns"] == sorted(m["varfns"]) and len(m["varfns"]) == 976
    kinds = {}
    for kind in m["module"].values():
        kinds[kind] = kinds.get(kind, 0) + 1
    assert kinds["function"] == 734 and kinds["type"] == 172 and kinds["module"] == 27 and kinds["bool"] == 14
    assert sorted(n for n, k in m["module"].items() if k == "type") == sorted(m["types"])
    assert sorted(n for n, k in m["module"].items() if k == "module") == sorted(m["submodules"])
    assert [p for p in m["probes"] if p not in m["module"]] == ["_jit_pass_"]
    ns = {}
    for kind in m["namespace"].values():
        ns[kind] = ns.get(kind, 0) + 1
    assert ns == {"dtype": 41, "layout": 8, "qscheme": 5, "memory_format": 4}


def test_manifest_telling_rows():
    m = json.loads(load())
    mod = m["module"]
    assert {k: mod[k] for k in ("AcceleratorError", "Await", "_has_mps", "_nn", "_add_docstr", "_c10d_init",
                                "TensorBase", "DisableTorchFunction")} == {
        "AcceleratorError": "type", "Await": "value", "_has_mps": "bool", "_nn": "module",
        "_add_docstr": "function", "_c10d_init": "function", "TensorBase": "value",
        "DisableTorchFunction": "function"}
    t = m["types"]
    assert t["AcceleratorError"]["bases"] == ["RuntimeError"] and t["AcceleratorError"]["metaclass"] is None
    assert t["AggregationType"]["bases"] == ["Enum"] and t["AggregationType"]["attrs"] == ["SUM", "AVG"]
    assert t["TensorType"]["bases"] == ["JitType"] and t["TensorType"]["methods"][:2] == ["get", "getInferred"]
    assert t["_LegacyVariableBase"]["bases"] == ["Tensor"] and t["_LegacyVariableBase"]["methods"] == ["__init__"]
    cudnn = m["submodules"]["_cudnn"]
    assert cudnn["functions"] == ["getRuntimeVersion", "getCompileVersion", "getVersionInt"]
    assert cudnn["types"]["RNNMode"] == {"attrs": ["rnn_relu", "rnn_tanh", "lstm", "gru"], "bases": ["IntEnum"],
                                         "methods": []}
    assert cudnn["values"] == ["is_cuda"]
    assert sorted(m["submodules"]["_dynamo"]["submodules"]) == ["compiled_autograd", "eval_frame", "guards"]
    assert sorted(m["submodules"]["_export"]["submodules"]) == ["pt2_archive_constants"]
    assert len(m["tensorbase"]["attrs"]) == 42 and len(m["tensorbase"]["methods"]) == 635


def test_every_name_the_package_reaches_is_in_the_manifest():
    sys.path.insert(0, os.path.dirname(GEN))
    try:
        import gen_surface
    finally:
        sys.path.pop(0)
    m = json.loads(load())
    used, _ = gen_surface.scan_uses(HOST)
    missing = [n for n in used if n not in m["module"] and not (n.startswith("__") and n.endswith("__"))]
    assert missing == []
