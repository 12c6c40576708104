"""Meta-device cases run under upstream torch and under ours, one subprocess
per side: each case is an expression over meta tensors whose result (shape,
stride, dtype, device, storage offset) or exception is compared."""
import json

PRELUDE = r'''
import json, warnings
warnings.simplefilter("ignore")
import torch
aten = torch.ops.aten
prims = torch.ops.prims

def M(*shape, dtype=torch.float32):
    return torch.empty(shape, device="meta", dtype=dtype)

def P(shape, perm, dtype=torch.float32):
    """A meta tensor of the permuted shape whose memory follows `shape`."""
    return M(*shape, dtype=dtype).permute(*perm)

def CL(n, c, h, w, dtype=torch.float32):
    return P((n, h, w, c), (0, 3, 1, 2), dtype)

def L(*shape):
    return M(*shape, dtype=torch.int64)

def encode(v):
    if isinstance(v, torch.Tensor):
        return ["T", list(v.shape), list(v.stride()), str(v.dtype), str(v.device), v.storage_offset()]
    if isinstance(v, (list, tuple)):
        return [encode(x) for x in v]
    return v

out = {}
for name, src in CASES:
    try:
        out[name] = encode(eval(src))
    except Exception as e:
        out[name] = ["E", type(e).__name__, str(e).split("\n")[0]]
print(json.dumps(out))
'''


def program(cases):
    return "CASES = " + repr([(c.id, c.values[0]) for c in cases]) + "\n" + PRELUDE


def parse(stdout):
    return json.loads(stdout.strip().splitlines()[-1])
