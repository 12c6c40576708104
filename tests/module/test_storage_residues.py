"""Storage sharing that survives copying and files: deep copies of tensors
over one memory (of one dtype or two) share their copied bytes, an empty
slice keeps its storage offset, and files from upstream keep it when loaded."""
import os
import tempfile

import pytest

from conftest import ours_and_oracle_json, run_oracle

# Each case prints what it observes as JSON; ours must print upstream's.
PRELUDE = r'''
import copy, io, json
import torch
def roundtrip(obj):
    buf = io.BytesIO()
    torch.save(obj, buf)
    buf.seek(0)
    return torch.load(buf)
'''

CASES = [
    pytest.param("x = torch.arange(4.); d = copy.deepcopy({'x': x, 'v': x.view(torch.int32)}); "
                 "d['x'][0] = 5.0; out = [d['v'][0].item(), str(d['v'].dtype), d['v'].storage_offset()]",
                 id="deepcopy-dtype-view-pair"),
    pytest.param("x = torch.arange(8.); d = copy.deepcopy({'v': x[2:].view(torch.int32), 'x': x}); "
                 "d['x'][2] = 7.0; out = [d['v'][0].item(), d['v'].storage_offset(), list(d['v'].shape)]",
                 id="deepcopy-dtype-view-first"),
    pytest.param("x = torch.arange(8, dtype=torch.int16); d = copy.deepcopy([x, x[1:].view(torch.uint8), x.view(torch.bool)]); "
                 "d[0][1] = 258; out = [d[1][:2].tolist(), d[1].storage_offset(), d[2].shape[0]]",
                 id="deepcopy-three-dtypes"),
    pytest.param("x = torch.arange(4.); d = copy.deepcopy({'x': x, 'v': x[1:]}); "
                 "d['x'][1] = 9.0; out = [d['v'][0].item(), d['v'].storage_offset()]",
                 id="deepcopy-same-dtype-pair"),
    pytest.param("z = torch.zeros(4, 0)[1:]; out = [z.storage_offset(), list(z.stride()), list(z.shape)]",
                 id="empty-slice-offset"),
    pytest.param("z = roundtrip(torch.zeros(4, 0)[1:]); out = [z.storage_offset(), list(z.stride()), list(z.shape)]",
                 id="empty-slice-saved-and-loaded"),
    pytest.param("x = torch.arange(6.); d = roundtrip({'x': x, 'v': x[2:]}); d['x'][2] = 4.5; "
                 "out = [d['v'][0].item(), d['v'].storage_offset()]",
                 id="saved-views-share"),
]


@pytest.mark.parametrize("body", CASES)
def test_storage_residue_matches_upstream(body):
    ours, theirs = ours_and_oracle_json(PRELUDE + body + "\nprint(json.dumps(out))\n")
    assert ours == theirs


def test_upstream_file_with_empty_slice_keeps_offset():
    # A file written by upstream, holding an empty slice beside a view with an offset.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "empty_slice.pt")
        run_oracle(f"import torch\nx = torch.zeros(4, 0)\ny = torch.arange(6.)\n"
                   f"torch.save({{'z': x[1:], 'w': x[3:], 'v': y[2:]}}, {path!r})\nprint('{{}}')\n")
        code = (f"import json, torch\nd = torch.load({path!r})\n"
                "print(json.dumps({k: [t.storage_offset(), list(t.shape), list(t.stride())] for k, t in d.items()}))\n")
        ours, theirs = ours_and_oracle_json(code)
        assert ours == theirs
        assert ours["z"][0] == 1 and ours["w"][0] == 3
