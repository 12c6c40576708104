"""Thread-local store, grad-mode flags and _ImperativeEngine.run_backward; the audio fallback."""
import textwrap

import pytest

from conftest import LOAD_C, ours_and_oracle_json, run_oracle, run_python


def run_ok(body, env=None):
    r = run_python(LOAD_C + textwrap.dedent(body), env=env)
    assert r.returncode == 0, r.stderr[-4000:]
    return r


def test_thread_local_store_is_per_thread():
    run_ok("""
        import threading
        C._stash_obj_in_tls("k", 1)
        assert C._is_key_in_tls("k") and C._get_obj_in_tls("k") == 1
        seen = []
        def other():
            seen.append(C._is_key_in_tls("k"))
            C._stash_obj_in_tls("k", 2)
            seen.append(C._get_obj_in_tls("k"))
        t = threading.Thread(target=other); t.start(); t.join()
        assert seen == [False, 2] and C._get_obj_in_tls("k") == 1
        C._remove_obj_from_tls("k"); C._remove_obj_from_tls("k")
        try:
            C._get_obj_in_tls("k")
        except RuntimeError:
            pass
        else:
            raise AssertionError("absent key answered")
        assert C._stash_obj_in_tls.__qualname__ == "torch._C._stash_obj_in_tls"
    """)


def test_grad_mode_flags_round_trip_and_drive_the_door_flag():
    run_ok("""
        flag = []
        if not hasattr(C, "_shim_set_grad_enabled_flag"):
            C._shim_set_grad_enabled_flag = flag.append
        else:
            real = C._shim_set_grad_enabled_flag
            C._shim_set_grad_enabled_flag = lambda v: (flag.append(v), real(v))
        assert C.is_grad_enabled() is True and C._shim_grad_state["grad"] is True
        C._set_grad_enabled(0)
        assert C.is_grad_enabled() is False and flag == [False]
        assert C._VariableFunctions.is_grad_enabled() is False
        C._set_grad_enabled("yes")
        assert C.is_grad_enabled() is True and flag == [False, True]
        for get, put, initial in ((C.is_inference_mode_enabled, C._set_inference_mode_enabled, False),
                                  (C._is_multithreading_enabled, C._set_multithreading_enabled, True),
                                  (C._is_grad_layout_enforcement_enabled, C._set_grad_layout_enforcement_enabled,
                                   False)):
            assert get() is initial
            put(not initial); assert get() is (not initial)
        assert C._VariableFunctions.is_inference_mode_enabled() is True
    """)


def test_run_backward_translates_to_one_eager_sweep():
    run_ok("""
        engine = C._ImperativeEngine()
        def refused(fn, start):
            try:
                fn()
            except NotImplementedError as e:
                assert str(e).startswith(start), str(e)
            else:
                raise AssertionError(start)
        refused(lambda: engine.run_backward((), create_graph=True),
                "not implemented in torch._C shim: create_graph=True")
        refused(lambda: engine.run_backward((1, 2)),
                "not implemented in torch._C shim: _ImperativeEngine.run_backward over 2 root tensors")
        refused(lambda: engine.run_backward((object(),)),
                "not implemented in torch._C shim: backward from a GradientEdge")

        class T(C.TensorBase):
            # a stand-in tensor: just enough for accumulation into .grad
            grad = None
            def __init__(self, v):
                self.v = v
            def contiguous(self):
                return self
            def clone(self):
                return T(self.v)
            def data_ptr(self):
                return id(self)
            def add_(self, other):
                self.v += other.v
                return self
            @property
            def device(self):
                class D:
                    type = "cpu"
                return D()

        root, a, b, unused = T(0), T(1), T(2), T(3)
        seed = T(1)
        calls = []
        def eager_backward(r, s, wrt, keep, allow_unused=False):
            calls.append((r, s, wrt, keep))
            return {"tensors": [a, b, unused], "grads": [seed, seed, None]}
        C._eager_backward = eager_backward
        C._shim_set_grad_enabled_flag = lambda v: None

        assert engine.run_backward((root,), (), True, False, (), True, True) == ()
        assert calls == [(root, None, None, True)]
        assert a.grad.v == 1 and b.grad.v == 1 and a.grad is not b.grad and a.grad is not seed
        first = a.grad
        engine.run_backward((root,), (T(5),), False, False, (), True, True)
        assert a.grad is first and a.grad.v == 2 and calls[-1][1].v == 5
        assert C.is_grad_enabled() is True
        try:
            engine.run_backward((root,), (), False, False, (unused,), False, True)
        except RuntimeError as e:
            assert str(e).startswith("The differentiated Tensor at index 0 appears to not have been used in the graph.")
        else:
            raise AssertionError("an unused input was accepted")
        # Inputs named: the sweep is asked for them alone.
        assert calls[-1][2] == [unused]
        got = engine.run_backward((root,), (), False, False, (b, unused), True, False)
        assert got == (seed, None) and calls[-1][2] == [b, unused]
    """)


def test_audio_fallback_module():
    r = run_ok("""
        import sys, warnings
        assert "torchaudio" in sys.modules
        import torchaudio, torchaudio.functional as F
        assert F is torchaudio.functional and type(torchaudio).__name__ == "Torchaudio"
        assert torchaudio.__path__ == [] and torchaudio.__spec__.name == "torchaudio"
        x = object()
        assert F.resample(x, 16000, 16000) is x
        for attr in ("io", "transforms"):
            assert not hasattr(torchaudio, attr)
        try:
            import torchaudio.transforms
        except ModuleNotFoundError:
            pass
        else:
            raise AssertionError("another torchaudio submodule imported")
    """)
    assert r.stderr.count("RuntimeWarning: torchaudio is not installed; installing Orvik shim for "
                          "torchaudio.functional.resample") == 1


def test_import_warns_of_nothing():
    # `python -W error -c "import torch"` imports upstream; the audio
    # fallback says what it is at its first use, not at the import.
    code = "import warnings\nwarnings.simplefilter('error')\nimport torch\nprint('imported')\n"
    r = run_python(code, fresh=True)
    assert r.returncode == 0 and r.stdout.strip() == "imported", r.stderr[-4000:]
    assert "Warning" not in r.stderr, r.stderr[-4000:]
    assert run_oracle(code, fresh=True).strip() == "imported"


def test_audio_fallback_stays_out_of_the_way_of_a_real_package(tmp_path):
    pkg = tmp_path / "torchaudio"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("REAL = True\n")
    r = run_python(f"import sys; sys.path.insert(0, {str(tmp_path)!r})\n" + LOAD_C
                   + "import torchaudio\nassert torchaudio.REAL\n")
    assert r.returncode == 0, r.stderr
    assert "RuntimeWarning" not in r.stderr


# Grad mode and inference mode nested in every order: (program that sets `r` to a JSON-able answer).
GRAD_MODE_NESTING = [
    pytest.param("with torch.no_grad():\n    with torch.inference_mode(False):\n"
                 "        r = [torch.is_grad_enabled(), torch.is_inference_mode_enabled(), (x * 2).requires_grad]\n"
                 "    r.append(torch.is_grad_enabled())", id="inference-false-in-no_grad"),
    pytest.param("@torch.inference_mode(False)\ndef f():\n    return [torch.is_grad_enabled(), (x * 2).requires_grad]\n"
                 "with torch.no_grad():\n    r = f() + [torch.is_grad_enabled()]", id="inference-false-decorator"),
    pytest.param("with torch.inference_mode():\n    with torch.enable_grad():\n"
                 "        r = [torch.is_grad_enabled(), (x * 2).requires_grad, torch.is_inference_mode_enabled()]",
                 id="enable_grad-in-inference"),
    pytest.param("with torch.inference_mode():\n    with torch.set_grad_enabled(True):\n"
                 "        r = [torch.is_grad_enabled(), (x * 2).requires_grad, (x @ x).requires_grad]",
                 id="set_grad_enabled-in-inference"),
    pytest.param("with torch.inference_mode():\n    torch.set_grad_enabled(True)\n"
                 "    r = [torch.is_grad_enabled(), (x * 2).requires_grad]\n"
                 "    with torch.inference_mode(False):\n"
                 "        r += [torch.is_grad_enabled(), (x * 2).requires_grad, torch.is_inference_mode_enabled()]\n"
                 "    r.append(torch.is_grad_enabled())\nr.append(torch.is_grad_enabled())",
                 id="set_grad_enabled-call-then-inference-false"),
    pytest.param("torch.set_grad_enabled(False)\nwith torch.inference_mode():\n    r = [torch.is_grad_enabled()]\n"
                 "r.append(torch.is_grad_enabled())\nwith torch.inference_mode(False):\n"
                 "    r.append(torch.is_grad_enabled())\nr.append(torch.is_grad_enabled())\ntorch.set_grad_enabled(True)",
                 id="inference-modes-under-grad-off"),
    pytest.param("with torch.inference_mode():\n    with torch.no_grad():\n        with torch.inference_mode(False):\n"
                 "            r = [torch.is_grad_enabled(), torch.is_inference_mode_enabled(), (x * 2).requires_grad]\n"
                 "        r += [torch.is_grad_enabled(), torch.is_inference_mode_enabled()]", id="three-deep"),
    pytest.param("class F(torch.autograd.Function):\n    @staticmethod\n    def forward(ctx, a):\n        return a * 2\n"
                 "    @staticmethod\n    def backward(ctx, g):\n        return g * 2\n"
                 "with torch.inference_mode():\n    with torch.enable_grad():\n"
                 "        r = [F.apply(x).requires_grad, x[0:2].mul(1).requires_grad]", id="custom-function-in-inference"),
    pytest.param("import threading\nr = []\ndef body():\n    with torch.inference_mode(False):\n"
                 "        r.append([torch.is_grad_enabled(), (x * 2).requires_grad])\n"
                 "with torch.inference_mode():\n    t = threading.Thread(target=body); t.start(); t.join()\n"
                 "    r.append(torch.is_grad_enabled())", id="other-thread"),
]


@pytest.mark.parametrize("program", GRAD_MODE_NESTING)
def test_grad_mode_inside_inference_mode_matches_upstream(program):
    code = "import json, torch\nx = torch.ones(3, requires_grad=True)\n" + program + "\nprint(json.dumps(r))\n"
    ours, oracle = ours_and_oracle_json(code)
    assert ours == oracle


def test_backward_from_a_leaf_that_requires_grad_matches_upstream():
    # A leaf root is its own gradient's graph: the seed (cast to the leaf's
    # dtype) reaches it through hooks and accumulation; other graphs stay.
    ours, theirs = ours_and_oracle_json(textwrap.dedent("""
        import json, torch
        out = []
        def note(f):
            try:
                r = f()
                out.append(repr(r))
            except Exception as e:
                out.append(type(e).__name__)
        x = torch.tensor([1., 2.], requires_grad=True)
        g64 = torch.tensor([3., 4.], dtype=torch.float64)
        g32 = torch.tensor([3., 4.])
        y = x * 2
        note(lambda: torch.autograd.grad(x, [x], g64))
        note(lambda: torch.autograd.grad(x, [x], g32)[0] is g32)
        note(lambda: (x.backward(g64), x.grad, x.grad.dtype))
        note(lambda: (x.backward(g32), x.grad))
        note(lambda: x.grad is g32)
        note(lambda: torch.autograd.grad(x, [x, y], g32))
        note(lambda: torch.autograd.grad(x, [y, x], g32, allow_unused=True))
        z = torch.tensor(5., requires_grad=True)
        note(lambda: (z.backward(), z.grad))
        h = x.register_hook(lambda t: t * 10)
        note(lambda: torch.autograd.grad(x, [x], g32))
        h.remove()
        w = torch.ones(2, 3).t().requires_grad_()
        note(lambda: (w.backward(torch.ones(3, 2)), w.grad.stride()))
        note(lambda: (y.sum().backward(), x.grad))
        n = torch.tensor([1., 2.])
        note(lambda: n.backward(g32))
        print(json.dumps(out))
    """))
    assert ours == theirs


# Grad mode as a backward's hooks see it and as the backward leaves it, with
# and without hooks on the leaves (program that sets `r` to a JSON-able answer).
GRAD_MODE_AROUND_BACKWARD = [
    pytest.param("w = torch.ones(3, requires_grad=True)\nr = []\n"
                 "x.register_hook(lambda g: r.append(['hook', torch.is_grad_enabled(), (g * 2).requires_grad]))\n"
                 "x.register_post_accumulate_grad_hook(lambda t: r.append(['post', torch.is_grad_enabled()]))\n"
                 "(x * w).sum().backward()\n"
                 "r.append([torch.is_grad_enabled(), (x * 2).requires_grad, x.grad.tolist(), w.grad.tolist()])",
                 id="hooks-on-one-leaf"),
    pytest.param("(x * 3).sum().backward()\nr = [torch.is_grad_enabled(), (x * 2).requires_grad, x.grad.tolist()]",
                 id="no-hooks"),
    pytest.param("y = (x * 3).sum()\nwith torch.no_grad():\n    y.backward()\n"
                 "    r = [torch.is_grad_enabled(), x.grad.tolist()]\nr.append(torch.is_grad_enabled())",
                 id="no-hooks-under-no_grad"),
    pytest.param("x.register_hook(lambda g: g * 2)\nr = []\n"
                 "x.register_post_accumulate_grad_hook(lambda t: r.append(torch.is_grad_enabled()))\n"
                 "y = (x * x).sum()\ntorch.set_grad_enabled(False)\ny.backward()\n"
                 "r += [torch.is_grad_enabled(), x.grad.tolist()]\ntorch.set_grad_enabled(True)\n"
                 "(x * 1).sum().backward()\nr += [torch.is_grad_enabled(), x.grad.tolist()]",
                 id="replacing-hook-under-grad-off-then-on"),
]


@pytest.mark.parametrize("program", GRAD_MODE_AROUND_BACKWARD)
def test_grad_mode_around_backward_hooks_matches_upstream(program):
    code = "import json, torch\nx = torch.ones(3, requires_grad=True)\n" + program + "\nprint(json.dumps(r))\n"
    ours, oracle = ours_and_oracle_json(code)
    assert ours == oracle
