"""Records what upstream torch answers for torch.tensor, the legacy typed
constructors and the legacy torch.Tensor(...) constructor.

Run with the oracle interpreter (upstream torch 2.13.0):
    build/oracle/bin/python tools/gen_tensor_ctor_fixture.py
Writes tests/module/fixtures/tensor_ctor_upstream.json: for each expression,
{"type", "dtype", "shape", "values"} or {"error", "msg"}.
"""
import json
import os

import torch

CASES = [
    "torch.tensor([1, 2])", "torch.tensor(range(3))", "torch.tensor((x * 2 for x in range(3)))",
    "torch.tensor([[1.5, 2], [3, 4]])", "torch.tensor(3)", "torch.tensor([True, False])",
    "torch.tensor([1, 2], dtype=torch.float16)", "torch.tensor([1.0], pin_memory=True)",
    "torch.tensor([1.0], requires_grad=True)", "torch.tensor([1], requires_grad=True)",
    "torch.IntTensor([2, 3])", "torch.IntTensor(2, 3)", "torch.FloatTensor(torch.Size([2, 3]))",
    "torch.LongTensor(torch.tensor([1.7, 2.9]))", "torch.DoubleTensor((1, 2))", "torch.BoolTensor([0, 2])",
    "torch.Tensor()", "torch.Tensor(torch.Size([]))", "torch.Tensor(2, 3)", "torch.Tensor([1, 2])",
    "torch.Tensor(torch.tensor([1, 2]))", "torch.Tensor(True)", "torch.Tensor(5, dtype=torch.float64)",
    "torch.Tensor(1.5)", "torch.Tensor('ab')", "torch.Tensor([1, 2], [3, 4])",
    "torch.Tensor(torch.tensor([1]), torch.tensor([1]))", "torch.Tensor(2, 3.0)", "torch.Tensor(None)",
    "torch.Tensor(2, requires_grad=True)", "torch.Tensor(-1)",
]


# Size forms: upstream leaves the values uninitialised, so none are recorded.
UNINITIALISED = {"torch.IntTensor(2, 3)", "torch.FloatTensor(torch.Size([2, 3]))", "torch.Tensor()",
                 "torch.Tensor(torch.Size([]))", "torch.Tensor(2, 3)"}


def encode(value, code):
    if isinstance(value, torch.Tensor):
        return {"type": type(value).__name__, "dtype": str(value.dtype), "shape": list(value.shape),
                "values": None if code in UNINITIALISED else value.tolist()}
    return repr(value)


def main():
    out = {}
    for code in CASES:
        try:
            out[code] = encode(eval(code), code)
        except Exception as e:  # noqa: BLE001 -- the exception is the answer
            out[code] = {"error": type(e).__name__, "msg": str(e)}
    path = os.path.join(os.path.dirname(__file__), "..", "tests", "module", "fixtures", "tensor_ctor_upstream.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
