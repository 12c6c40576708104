"""Records how upstream torch parses a table of device strings.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_device_fixture.py
Writes tests/module/fixtures/device_strings.json: for each string, either the
parsed type, index, str and repr, or the exception type and message.
"""
import json
import os

import torch

STRINGS = [
    # valid
    "cpu", "cuda", "cuda:0", "cuda:1", "cuda:127", "mps", "mps:0", "meta", "cpu:3", "xla:2", "vulkan",
    "privateuseone", "mtia:0", "lazy", "hpu", "ipu:5", "xpu", "mkldnn", "opengl", "opencl", "ideep", "hip",
    "ve", "fpga", "maia",
    # invalid
    "", "CPU", "Cuda:0", "gpu", "cu_da", "cuda0", " cpu", "cpu ", "cuda:", "cpu:", ":", ":0", "cu:da",
    "cuda:a", "cuda:1a", "cuda:0x1", "mps:1.0", "cuda:1:2", "cuda: 1", "cuda:1 ", "cuda:+", "cuda:-",
    "cuda:++1", "cuda:\u22121", "cuda:\u0663", "foo:x", "foo:-1", "cuda:_",
    # where upstream's index rules and this module's differ (see the test)
    "cuda:007", "cuda:01", "cuda:+1", "cuda:-0", "cuda:-1", "xpu:-5", "cuda:128", "cpu:200",
    "hpu:9223372036854775807", "hpu:9223372036854775808", "cuda:99999999999999999999", "cuda_:1",
]


def record(text):
    try:
        d = torch.device(text)
    except Exception as e:  # noqa: BLE001 - every failure is recorded
        return {"text": text, "ok": False, "exc": type(e).__name__, "message": str(e)}
    return {"text": text, "ok": True, "type": d.type, "index": d.index, "str": str(d), "repr": repr(d)}


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    out = os.path.join(root, "tests", "module", "fixtures", "device_strings.json")
    rows = [record(s) for s in STRINGS]
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"torch": torch.__version__, "rows": rows}, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
