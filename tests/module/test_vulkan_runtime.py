"""The Vulkan context as the module functions report it: on the device of the
test environment, without a loader, and with a loader that finds no driver."""
import json
import os

import pytest
import torch

from conftest import run_python

PROBE_KEYS = ["available", "device", "type", "queue_family", "loader", "shader_int64", "shader_int16",
              "shader_float64", "khr_8bit_storage", "khr_16bit_storage", "index_max", "error"]

PROBE_TWICE = """
import json, torch
a = torch._C._vulkan_probe(); b = torch._C._vulkan_probe()
print(json.dumps([a, b, torch._C._vulkan_counters()]))
"""


def probe_in(env):
    r = run_python(PROBE_TWICE, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_probe_on_the_test_device():
    p = torch._C._vulkan_probe()
    assert list(p) == PROBE_KEYS
    if not p["available"]:
        pytest.skip(f"no vulkan device here: {p['error']}")
    assert p["loader"] == "libvulkan.dylib"
    assert p["type"] in ("OTHER", "INTEGRATED_GPU", "DISCRETE_GPU", "VIRTUAL_GPU", "CPU")
    assert isinstance(p["device"], str) and p["device"]
    assert isinstance(p["queue_family"], int)
    assert all(isinstance(p[k], bool) for k in PROBE_KEYS[5:10])
    assert p["index_max"] == 2147483647 and p["error"] is None
    assert torch._C._vulkan_probe() == p


def test_without_a_loader_the_failure_is_reported_and_final():
    env = {"LD_LIBRARY_PATH": "/nonexistent-vulkan-loader-dir"}
    a, b, counters = probe_in(env)
    assert a == b
    assert a["available"] is False
    assert all(a[k] is None for k in PROBE_KEYS[1:10])
    assert a["index_max"] == 2147483647
    assert a["error"].startswith("failed to load the Vulkan loader -- tried libvulkan.dylib: ")
    assert counters == {"shader_dispatches": 0, "host_uploads": 0, "host_downloads": 0}


def test_a_loader_without_a_driver_fails_without_retrying():
    if "VK_DRIVER_FILES" not in os.environ:
        pytest.skip("test environment does not provide the vulkan loader")
    a, b, _ = probe_in({"VK_DRIVER_FILES": "/nonexistent/icd.json"})
    assert a == b and a["available"] is False
    assert a["error"].startswith(("vkCreateInstance: ", "no physical device has a COMPUTE queue family"))


def test_fresh_process_counters_are_zero_and_probe_does_not_count():
    _, _, counters = probe_in(None)
    assert counters == {"shader_dispatches": 0, "host_uploads": 0, "host_downloads": 0}


def test_ops_loaders_and_signatures():
    ops = torch._C._vulkan_ops()
    assert len(ops) == 45 and all(k.startswith("aten.") for k in ops)
    assert ops == sorted(ops, key=lambda s: s.encode())
    assert torch._C._vulkan_loader_candidates() == ["libvulkan.dylib"]
    for name in ("_vulkan_probe", "_vulkan_ops", "_vulkan_counters", "_vulkan_loader_candidates"):
        assert getattr(torch._C, name).__text_signature__ == "()"
    with pytest.raises(TypeError):
        torch._C._vulkan_counters(1)
