"""TensorBase and StorageBase seen through the torch package (skipped while
`import torch` does not complete on this module)."""
import json

import pytest

from conftest import run_python

PROBE = run_python("import torch")


@pytest.mark.skipif(PROBE.returncode != 0, reason="import torch does not complete yet")
def test_results_are_torch_tensors_and_storages_subclass_storagebase():
    r = run_python("""
import json, torch
t = torch._C._tensor_new_from_data([[1.0, 2.0]])
b = torch._C._frombuffer(b"\\x01\\x02", dtype=torch.uint8)
s = torch.UntypedStorage(4)
print(json.dumps([type(t) is torch.Tensor, type(b) is torch.Tensor, type(t.shape) is torch.Size,
                  isinstance(s, torch._C.StorageBase), issubclass(torch.Tensor, torch._C.TensorBase),
                  type(torch._C.TensorBase) is type, t.tolist(), b.tolist()]))
""")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout.strip().splitlines()[-1]) == [True, True, True, True, True, True, [[1.0, 2.0]], [1, 2]]
