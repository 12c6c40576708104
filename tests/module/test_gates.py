import json

from conftest import LOAD_C, run_python


def run_c(code):
    r = run_python(LOAD_C + "import json\n" + code)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_device_functions_are_registered_in_order_after_the_class():
    out = run_c("print(json.dumps([k for k in vars(C) if not k.startswith('__')]))\n")
    names = ["device", "_shim_same_device", "_shim_mps_host_readback_ops", "_shim_mps_host_readback_notes",
             "_shim_mps_unsupported_int_dtypes", "_shim_mps_readback_but_allowed", "_shim_cuda_host_readback_ops",
             "_shim_cuda_classify_refusal", "_shim_cuda_refusal_reasons", "_cuda_probe", "_cuda_counters",
             "_mps_probe", "_mps_recommendedMaxMemory", "_mps_driverAllocatedMemory", "_mps_currentAllocatedMemory",
             "_metal_counters", "_shim_mps_storage_elements"]
    i = out.index("device")
    assert out[i:i + len(names)] == names


def test_tables():
    out = run_c(
        "import inspect\n"
        "ops = C._shim_mps_host_readback_ops()\n"
        "print(json.dumps([ops, C._shim_cuda_host_readback_ops() == ops, C._shim_cuda_host_readback_ops() is ops,\n"
        "  C._shim_mps_host_readback_notes(), C._shim_mps_unsupported_int_dtypes(),\n"
        "  C._shim_mps_readback_but_allowed(), C._shim_cuda_refusal_reasons(),\n"
        "  [str(inspect.signature(getattr(C, n))) for n in ('_shim_same_device', '_shim_cuda_classify_refusal',\n"
        "   '_cuda_probe', '_cuda_counters', '_mps_probe', '_shim_mps_host_readback_ops')]]))\n")
    ops, same, identical, notes, ints, allowed, reasons, sigs = out
    assert len(ops) == 92 and ops == sorted(ops) and same and not identical
    assert ops[0] == "aten._fft_c2c.default" and ops[-1] == "aten.where.default"
    assert len(notes) == 9 and notes[0] == ["aten.argsort.default",
                                             "float32, float16, bfloat16, float64, int64, int32, int8, bool"]
    assert notes[-1] == ["aten.topk.default", "float32, float16, bfloat16, float64, int64, int32, int8"]
    assert all(k in ops for k, _ in notes)
    assert ints == ["int16", "int32"]
    assert allowed == ["aten._local_scalar_dense.default", "aten.uniform_.default"]
    assert reasons == ["not_built", "no_driver", "no_device", "wrong_arch", "unclassified"]
    assert sigs == ["(left, right)", "(detail)", "(index=0)", "(index=0)", "(index=0)", "()"]


def test_classify_and_same_device():
    out = run_c(
        "D = C.device\n"
        "res = [C._shim_cuda_classify_refusal(t) for t in ('CUDA_ERROR_INVALID_PTX', 'compute capability + '\n"
        "  'CUDA_ERROR_NO_DEVICE', 'CUDA_ERROR_NO_DEVICE', 'cuda_error_no_device', 'CUDA_ERROR_NOT_INITIALIZED',\n"
        "  'has not been built with cuda support')]\n"
        "res += [C._shim_same_device(a, b) for a, b in ((D('mps'), D('mps:1')), (D('mps:0'), D('mps:1')),\n"
        "  (D('cpu'), D('cpu')), (D('cpu'), D('cuda')), (D('cuda:1'), D('cuda:1')))]\n"
        "res.append(C._shim_same_device(right=D('cpu'), left=D('cpu')))\n"
        "for f in (lambda: C._shim_same_device('cpu', D('cpu')), lambda: C._shim_cuda_classify_refusal(3)):\n"
        "    try:\n        f(); res.append('no error')\n"
        "    except TypeError as e:\n        res.append(['TypeError', str(e)])\n"
        "print(json.dumps(res))\n")
    assert out[:6] == ["wrong_arch", "wrong_arch", "no_device", "unclassified", "no_driver", "not_built"]
    assert out[6:12] == [True, False, True, False, True, True]
    assert out[12][0] == "TypeError" and "'left'" in out[12][1]
    assert out[13][0] == "TypeError"


def test_cuda_probe_and_counters():
    out = run_c(
        "c0 = C._cuda_counters()\n"
        "c1 = C._cuda_counters()\n"
        "p = C._cuda_probe()\n"
        "p2 = C._cuda_probe(index=2)\n"
        "c2 = C._cuda_counters(5)\n"
        "res = [c0, c0 == c1, p, p2['error'], c2]\n"
        "for a in (-1, None, 'x'):\n"
        "    try:\n        C._cuda_counters(a); res.append('no error')\n"
        "    except (TypeError, OverflowError, ValueError) as e:\n        res.append(type(e).__name__)\n"
        "print(json.dumps(res))\n")
    c0, same, probe, error2, c2, *bad = out
    assert c0 == {"resolves": 0, "dispatches": 0, "readback_refusals": 0, "refusals": 0, "ops": {},
                  "device_free_bytes": None, "device_total_bytes": None}
    assert same
    assert list(probe) == ["built", "built_compute_cap", "built_compute_cap_base", "available", "reason", "error",
                           "device_count", "name", "compute_cap", "free_bytes", "total_bytes", "arch_exact"]
    assert probe["built"] is False and probe["available"] is False and probe["reason"] == "not_built"
    assert probe["error"].startswith("cuda:0 is not available -- reason: not_built. This artefact has no CUDA in it.")
    assert "The underlying error was: " in probe["error"] and "has not been built with cuda support" in probe["error"]
    assert all(probe[k] is None for k in ("built_compute_cap", "built_compute_cap_base", "device_count", "name",
                                          "compute_cap", "free_bytes", "total_bytes", "arch_exact"))
    assert error2.startswith("cuda:2 is not available -- reason: not_built. This artefact")
    assert c2["refusals"] == 2 and c2["resolves"] == 0
    assert bad[0] in ("OverflowError", "ValueError") and bad[1] == "TypeError" and bad[2] == "TypeError"


def test_mps_probe_opens_the_device_and_reports_absence_as_a_value():
    out = run_c("print(json.dumps([C._mps_probe(), C._mps_probe(7), C._mps_probe(index=0)]))\n")
    for p in out:
        assert list(p) == ["built", "available", "reason", "error"]
    assert out[0] == out[2] == {"built": True, "available": True, "reason": None, "error": None}
    assert out[1]["available"] is False and out[1]["reason"] == "no_device"
    assert out[1]["error"].startswith("torch._C shim: the mps device is compiled in but did not open" + " " * 18 +
                                      "(metal device 7): Metal error ")


def test_metal_memory_and_counters():
    out = run_c(
        "res = [C._metal_counters()]\n"
        "res.append([C._mps_recommendedMaxMemory(), C._mps_driverAllocatedMemory(), C._mps_currentAllocatedMemory()])\n"
        "res.append(C._metal_counters())\n"
        "import torch\n"
        "t = torch.arange(6.0).to('mps')\n"
        "res.append([C._metal_counters(), C._mps_currentAllocatedMemory()])\n"
        "u = (t * 2).cpu()\n"
        "res.append([C._metal_counters(), u.tolist()])\n"
        "print(json.dumps(res))\n")
    zeros = {"built": True, "compute_encoders": 0, "blit_encoders": 0, "host_uploads": 0, "host_upload_bytes": 0,
             "host_downloads": 0, "host_download_bytes": 0}
    # Reading the counters and the memory sizes opens the device but launches nothing.
    assert out[0] == out[2] == zeros and list(out[0]) == list(zeros)
    recommended, driver, live = out[1]
    assert recommended > 0 and driver >= live == 0
    uploaded, live_after = out[3]
    assert uploaded["host_uploads"] == 1 and uploaded["host_upload_bytes"] == 24 and live_after >= 24
    counters, values = out[4]
    assert values == [0.0, 2.0, 4.0, 6.0, 8.0, 10.0]
    assert counters["compute_encoders"] >= 1 and counters["blit_encoders"] >= 1
    assert counters["host_downloads"] == 1 and counters["host_download_bytes"] == 24
