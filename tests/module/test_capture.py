"""Capture regions: recording, the trace's views, replay with its guards, the
freshness of constants, and backward through a trace equal to the eager one."""
import textwrap

import pytest

from autograd_cases import RAISES
from conftest import run_python


def run_ok(body):
    r = run_python("import torch\nC = torch._C\n" + textwrap.dedent(body))
    assert r.returncode == 0, r.stderr[-4000:]
    return r.stdout


HELPERS = RAISES


def test_region_records_and_replays():
    run_ok(HELPERS + """
        x = torch.tensor([[1., 2., 3.], [4., 5., 6.]])
        w = torch.tensor([[2., 0.5, -1.], [1., 1., 1.]])
        C._capture_begin([x])
        assert C._capture_active() and C._capture_reason() is None
        y = x * 2.0
        z = y * w + x
        trace = C._capture_end(z)
        assert not C._capture_active()
        assert len(trace) == 3 and repr(trace) == "<CaptureTrace 3 nodes, 1 inputs, 1 constants, 1 outputs>"
        nodes = trace.nodes
        assert [n["op"] for n in nodes] == ["aten.mul.Tensor", "aten.mul.Tensor", "aten.add.Tensor"] or \\
            [n["op"] for n in nodes][1:] == ["aten.mul.Tensor", "aten.add.Tensor"], nodes
        assert repr(nodes[0]["args"][0]) == "%in0" and nodes[0]["sequence"] is False
        assert nodes[0]["outputs"] == [{"shape": [2, 3], "dtype": "torch.float32", "device": "cpu"}]
        assert repr(nodes[1]["args"][1]) == "%c0" and repr(trace.outputs[0]) == "%2"
        assert trace.guards == [{"index": 0, "shape": [2, 3], "dtype": "torch.float32", "device": "cpu"}]
        assert trace.constant_values[0] is w and trace.constant_versions == [0]
        assert list(trace.graph()) == ["placeholders", "constants", "nodes", "outputs"]
        x2 = torch.tensor([[0., 1., 0.], [1., 0., 1.]])
        (out,) = trace.replay([x2])
        assert out.tolist() == (x2 * 2.0 * w + x2).tolist()
        raises(lambda: trace.replay([]), RuntimeError,
               "torch._C capture: this trace was recorded with 1 input, and replay was given 0", True)
        raises(lambda: trace.replay([torch.tensor([[1., 2.], [3., 4.], [5., 6.]])]), RuntimeError,
               "torch._C capture: input 0 has shape [3, 2] and this trace is only valid for shape [2, 3]; capture "
               "records concrete shapes and does not generalise over them", True)
        raises(lambda: trace.replay([torch.tensor([[0., 1., 0.], [1., 0., 1.]], dtype=torch.float64)]), RuntimeError,
               "torch._C capture: input 0 has dtype torch.float64 and this trace is only valid for dtype torch.float32",
               True)
        raises(lambda: trace.replay([[1.]]), TypeError,
               "torch._C capture: input 0 of replay is a list, and the trace recorded a tensor there", True)
        raises(lambda: trace.replay(x2), TypeError, "torch._C capture: replay() takes a list or tuple of tensors")
        # the trace holds w by reference: writing it makes the trace stale
        w.add_(1.0)
        raises(lambda: trace.replay([x2]), RuntimeError,
               "torch._C capture: constant 0 of this trace (torch.float32[2, 3] on cpu) has been modified by an "
               "in-place operation since the trace was captured -- it is at version 1; expected version 0.")
    """)


@pytest.mark.parametrize("call, key, why", [
    pytest.param("torch.nonzero(x)", "aten.nonzero.default", "produces an output shape that depends on tensor values",
                 id="value-shaped"),
    pytest.param("x[0].item()", "aten._local_scalar_dense.default", "reads a tensor value onto the host",
                 id="host-value"),
    pytest.param("torch.randperm(4)", "aten.randperm.default", "draws random numbers", id="random"),
    pytest.param("torch.nn.functional.batch_norm(z, torch.zeros(2), torch.ones(2), training=True)",
                 "aten.native_batch_norm.default", "writes running_mean/running_var in place on this call",
                 id="running-stats"),
    pytest.param("x.mul_(2.0)", "aten.mul_.Scalar", "writes in place", id="in-place"),
])
def test_region_refuses_each_kind_of_key(call, key, why):
    out = run_ok(f"""
        x = torch.tensor([1., 2.])
        z = torch.tensor([1., 2., 3., 4.]).reshape(2, 2, 1)
        C._capture_begin([x])
        {call}
        print(C._capture_reason())
        C._capture_abandon()
        x = torch.tensor([1., 2.])
        C._capture_begin([x])
        torch.nn.functional.batch_norm(z, None, None, training=True)
        print(C._capture_reason())
        C._capture_abandon()
    """)
    reason, eval_reason = out.strip().splitlines()[-2:]
    assert reason.startswith(key + " " + why), reason
    assert eval_reason == "None"


def test_region_refusals_and_states():
    run_ok(HELPERS + """
        x = torch.tensor([1., 2.])
        raises(lambda: C._capture_begin([x, x]), RuntimeError,
               "torch._C capture: input 1 is the same object as an earlier input")
        assert not C._capture_active()
        raises(lambda: C._capture_begin(x), TypeError, "torch._C capture: _capture_begin() takes a list or tuple")
        raises(lambda: C._capture_begin([1]), TypeError,
               "torch._C capture: input 0 is a int, and only tensors can be trace inputs", True)
        C._capture_begin([x])
        raises(lambda: C._capture_begin([x]), RuntimeError, "torch._C capture: already recording")
        y = x * 2.0
        x.add_(1.0)
        reason = C._capture_reason()
        assert reason.startswith("aten.add_.Tensor writes in place") or reason.startswith("aten.add_.Scalar writes"), \\
            reason
        y = y * 3.0
        assert C._capture_reason() == reason
        raises(lambda: C._capture_end(y), NotImplementedError,
               "torch._C capture: cannot capture this region -- " + reason, True)
        raises(lambda: C._capture_end(y), RuntimeError, "torch._C capture: not recording", True)
        raises(lambda: C._capture_abandon(), RuntimeError, "torch._C capture: not recording", True)
        C._capture_begin([x])
        assert C._capture_abandon() is None
        # outputs: None, a tensor made before the region, an input itself
        C._capture_begin([x])
        assert len(C._capture_end(None).outputs) == 0
        before = x * 1.0
        C._capture_begin([x])
        raises(lambda: C._capture_end(before), RuntimeError,
               "torch._C capture: output 0 was not produced inside the recorded region", False)
        C._capture_begin([x])
        t = C._capture_end(x)
        assert repr(t.outputs[0]) == "%in0"
        (same,) = t.replay([x])
        assert same is x
        C._capture_begin([x])
        v = C._capture_value("node", 3, 1)
        assert (v.kind, v.index, v.output) == ("node", 3, 1) and repr(v) == "%3#1"
        assert repr(C._capture_value("node", 3)) == "%3" and repr(C._capture_value("const", 2)) == "%c2"
        assert v == C._capture_value("node", 3, 1) and hash(v) == hash(C._capture_value("node", 3, 1))
        raises(lambda: v < v, TypeError, "")
        raises(lambda: C._capture_value("nodes", 0), ValueError,
               "capture value kind must be 'input', 'const' or 'node', got \\"nodes\\"", True)
        C._capture_abandon()
        # eager backward refuses while any region records
        C._capture_begin([x])
        raises(lambda: C._eager_backward(x), RuntimeError,
               "torch._C eager: cannot differentiate the eager graph while a capture region is recording")
        C._capture_abandon()
    """)


def test_trace_backward_equals_eager_gradients():
    run_ok(HELPERS + """
        x = torch.tensor([1., 2., 3.])
        w = torch.tensor([0.5, -2., 4.], requires_grad=True)
        C._capture_begin([x])
        h = x * w
        out = h * h / w - x
        trace = C._capture_end(out)
        seed = torch.tensor([1., 10., 100.])
        got = trace.backward([x], seed)
        assert list(got) == ["inputs", "constants"]
        # eager, on the same values
        xe = torch.tensor([1., 2., 3.], requires_grad=True)
        he = xe * w
        oe = he * he / w - xe
        gx, gw = torch.autograd.grad(oe, [xe, w], seed)
        assert got["inputs"][0].tolist() == gx.tolist()
        assert got["constants"][0].tolist() == gw.tolist()
        report = trace.differentiable()
        assert report["nodes"] == 4 and report["nodes_on_a_gradient_path"] == 4 and report["missing"] == {}
        assert report["covered"] == {"aten.div.Tensor": 1, "aten.mul.Tensor": 2, "aten.sub.Tensor": 1}, report
        raises(lambda: trace.backward([x], [seed, seed]), RuntimeError,
               "torch._C tape: this trace has 1 output(s) and backward() was given 2 gradient(s)", True)
        raises(lambda: trace.backward([x]), RuntimeError,
               "torch._C tape: backward() without grad_outputs seeds a one, which only means anything for a scalar")
        raises(lambda: trace.backward([x], seed, [1]), IndexError,
               "torch._C tape: wrt_constants names constant 1 and this trace has 1", True)
        raises(lambda: trace.backward([x], seed, "0"), TypeError, "Can't extract `str` to `Vec`", True)
        assert trace.backward([x], seed, [])["constants"] == [None]
        C._capture_begin([x])
        t0 = C._capture_end(None)
        raises(lambda: t0.backward([x]), RuntimeError,
               "torch._C tape: this trace declared no outputs, so there is nothing to differentiate", True)
        assert C.is_grad_enabled() and C._shim_grad_enabled_flag()
    """)


def test_recording_details():
    run_ok(HELPERS + """
        x = torch.tensor([1., 2.])
        c = torch.tensor([3., 4.])
        C._capture_begin([x])
        y = x * c
        z = y + c
        t = C._capture_end(z)
        # one constant read twice, referenced by both nodes
        assert len(t.constants) == 1 and [repr(n["args"][1]) for n in t.nodes] == ["%c0", "%c0"]
        assert t.constants == [{"index": 0, "shape": [2], "dtype": "torch.float32", "device": "cpu"}]
        # a call whose result is no tensor refuses the region
        C._capture_begin([x])
        C._aten_dispatch("aten.allclose.default", x, c)
        assert C._capture_reason() == ("aten.allclose.default returned a value that is not a tensor, and it is not "
                                       "on the metadata-only allowlist; capture cannot tell whether that value "
                                       "depends on tensor *data*, which no guard constrains"), C._capture_reason()
        C._capture_abandon()
        # the same call on the eager tape records a node with an empty slot
        w = torch.tensor([1., 2.], requires_grad=True)
        C._eager_reset()
        C._aten_dispatch("aten.mul.Tensor", w, c)
        assert C._eager_tape_size() == 1
        # a region stops every eager tape from growing
        C._capture_begin([x])
        C._aten_dispatch("aten.mul.Tensor", w, c)
        C._capture_abandon()
        assert C._eager_tape_size() == 1
        C._eager_reset()
    """)


def test_a_thread_ending_inside_its_region_closes_it():
    run_ok("""
        import threading
        x = torch.tensor([1., 2.], requires_grad=True)
        def work():
            y = x * 2.0
            C._capture_begin([x])
            y = x * 3.0
        t = threading.Thread(target=work); t.start(); t.join()
        # the dead thread's tape and region are gone; this thread records and differentiates again
        y = x * 5.0
        assert C._eager_tape_size() == 1
        assert torch.autograd.grad(y, [x], torch.tensor([1., 1.]))[0].tolist() == [5., 5.]
    """)
