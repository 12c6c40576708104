"""The dispatcher vocabulary and the questions torch's Python layer asks of
torch._C: dispatch keys and key sets, the library recorder, autocast and
backend flags, the fx node base, view predicates and the profiler hooks."""
import json
import textwrap

import pytest

from conftest import run_oracle, run_python


def ours(body):
    r = run_python("import json, torch\nC = torch._C\n" + textwrap.dedent(body))
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


def both(body):
    """The same script on our module and on upstream; returns (ours, upstream)."""
    code = "import json, torch\nC = torch._C\n" + textwrap.dedent(body)
    return ours(body), run_oracle(code)


# ---- dispatch keys and key sets ----

def test_key_set_algebra_agrees_with_upstream_where_both_have_the_same_facts():
    mine, up = both("""
        K = C.DispatchKey
        a = C.DispatchKeySet(K.CPU) | C.DispatchKeySet(K.Meta)
        print(json.dumps([repr(a), str(a.highestPriorityTypeId()), a.has(K.CPU), a.has(K.CUDA),
                          repr(a & C.DispatchKeySet(K.Meta)), bool(C.DispatchKeySet(K.CPU)),
                          C._dispatch_is_included_in_alias(K.AutogradCPU, K.Autograd),
                          C._dispatch_is_included_in_alias(K.Undefined, K.Undefined),
                          C._dispatch_is_alias_key(K.ADInplaceOrView),
                          C._dispatch_is_alias_key(K.CompositeImplicitAutograd),
                          [k.name for k in C._functionality_to_backend_keys(K.Dense)],
                          C._functionality_to_backend_keys(K.PreDispatch) == [K.PreDispatch],
                          C._parse_dispatch_key("CPU") == K.CPU, C._parse_dispatch_key("NoSuchKey"),
                          C._should_allow_numbers_as_tensors("add"), C._should_allow_numbers_as_tensors("add_"),
                          C._should_allow_numbers_as_tensors("true_divide_out"),
                          C._should_allow_numbers_as_tensors("rsub"), C._should_allow_numbers_as_tensors("pow"),
                          C._should_allow_numbers_as_tensors("relu"),
                          C._dispatch_key_set(torch.tensor([1.0])) if isinstance(C._dispatch_key_set(torch.tensor(
                              [1.0])), str) else "not a string",
                          ]))
    """)
    got, want = json.loads(mine), json.loads(up)
    # Upstream answers _dispatch_key_set with a DispatchKeySet whose members depend on the tensor; ours is the
    # fixed description of a cpu tensor's keys.
    assert got[:-1] == want[:-1]
    assert got[-1] == "DispatchKeySet(CPU, ADInplaceOrView, AutogradCPU, AutocastCPU)"


def test_key_sets_are_immutable_values_with_name_order_and_priority():
    out = ours("""
        K = C.DispatchKey
        s = C.DispatchKeySet(K.Meta).add(K.CPU)
        e = C.DispatchKeySet()
        errors = []
        for call in (lambda: e.highestPriorityTypeId(),
                     lambda: C._dispatch_is_included_in_alias(K.CPU, K.Undefined),
                     lambda: C._dispatch_get_registrations_for_dispatch_key(K.CPU)):
            try:
                call()
            except Exception as ex:
                errors.append(type(ex).__name__)
        full = C._dispatch_keyset_full()
        wrapper = C._additional_keys_to_prop_for_wrapper_tensors
        wrapper.add(K.CPU)
        print(json.dumps([[k.name for k in s], str(s.highestPriorityTypeId()), s.raw_repr() ==
                          (1 << list(K).index(K.CPU)) + (1 << list(K).index(K.Meta)),
                          repr(e.remove(K.CPU)), s == C.DispatchKeySet(K.CPU) | K.Meta, s == {K.CPU, K.Meta},
                          repr(C._dispatch_keyset_full_after(K.AutogradPrivateUse2)),
                          repr(C._dispatch_keyset_full_after(list(K)[-1])), len(full) == len(K),
                          full is C._dispatch_keyset_full(), repr(wrapper), errors,
                          repr(C._dispatch_get_backend_keyset_from_autograd(K.AutogradCPU)),
                          repr(C._dispatch_get_backend_keyset_from_autograd(K.CPU)), C._shim_backend_fallbacks(),
                          len(C._functionality_to_backend_keys(K.AutogradFunctionality))]))
    """)
    assert json.loads(out) == [
        ["CPU", "Meta"], "DispatchKey.Meta", True, "DispatchKeySet()", True, False,
        "DispatchKeySet(AutogradPrivateUse3)", "DispatchKeySet()", True, True, "DispatchKeySet()",
        ["ValueError", "RuntimeError", "NotImplementedError"], "DispatchKeySet(CPU, Dense)", "DispatchKeySet()", [],
        15]


def test_library_records_registrations_and_keeps_defined_schemas():
    out = ours("""
        lib = torch.library.Library("mylib", "DEF")
        name = lib.define("foo(Tensor x, int n=2) -> Tensor")
        lib.impl("foo", lambda x, n=2: x, "CPU")
        lib.define("not a schema (")
        log = [list(r) for r in C._shim_registrations[-3:]]
        schema = str(torch.ops.mylib.foo.default._schema)
        try:
            torch.ops.mylib.foo(torch.tensor([1.0]))
        except NotImplementedError as e:
            refusal = str(e)
        print(json.dumps([name, log, schema, refusal]))
    """)
    name, log, schema, refusal = json.loads(out)
    assert name == "foo"
    assert log == [["define", "mylib", "foo", "foo(Tensor x, int n=2) -> Tensor"], ["impl", "mylib", "foo", "CPU"],
                   ["define", "mylib", "not a schema", "not a schema ("]]
    assert schema == "mylib::foo(Tensor x, int n=2) -> Tensor"
    assert refusal == "aten op not implemented in torch._C shim: mylib.foo.default"


# ---- autocast, backend flags, kernel predicates ----

def test_autocast_blocks_leave_results_and_state_unchanged():
    out = ours("""
        a, b = torch.tensor([1.5, 2.25]), torch.tensor([0.5, 4.0])
        plain = (a + b).tolist()
        with torch.autocast("cpu", enabled=False):
            inside = (a + b).tolist()
        errors = []
        for call in (lambda: C.set_autocast_enabled("cpu", True), lambda: C.is_autocast_enabled("gpu"),
                     lambda: C.get_autocast_dtype("mps"), lambda: C._is_autocast_available(None)):
            try:
                call()
            except Exception as e:
                errors.append([type(e).__name__, str(e)])
        C.set_autocast_dtype("mps", torch.float16)
        nest = [C.autocast_increment_nesting(), C.autocast_increment_nesting(), C.autocast_decrement_nesting(),
                C.autocast_decrement_nesting(), C.autocast_decrement_nesting()]
        print(json.dumps([plain == inside, C.is_autocast_enabled(), C.is_autocast_enabled("mps"),
                          str(C.get_autocast_dtype("cpu")), str(C.get_autocast_dtype("cuda")),
                          str(C.get_autocast_dtype("mps")), C._is_autocast_available("vulkan"),
                          C._is_autocast_available("mps"), errors, nest, C._is_tracing()]))
    """)
    got = json.loads(out)
    errors = got.pop(8)
    assert got == [True, False, False, "torch.bfloat16", "torch.float16", "torch.float16", False, True,
                   [1, 2, 1, 0, -1], False]
    assert [e[0] for e in errors] == ["NotImplementedError", "RuntimeError", "NotImplementedError", "TypeError"]
    assert errors[0][1].startswith("not implemented in torch._C shim: enabling autocast for 'cpu'. Autocast is a")
    assert errors[1][1] == ("Expected one of cpu, cuda, ipu, xpu, mkldnn, opengl, opencl, ideep, hip, ve, fpga, "
                            "maia, xla, lazy, vulkan, mps, meta, hpu, mtia, privateuseone device type at start of "
                            "device string: gpu")
    assert errors[2][1] == ("not implemented in torch._C shim: torch._C.get_autocast_dtype('mps') -- upstream's "
                            "default autocast dtype for this device type was not measured")
    assert errors[3][1] == "_is_autocast_available(): argument 'device_type' (position 1) must be str, not NoneType"


def test_backend_flags_round_trip_and_restore_on_exceptions():
    out = ours("""
        import torch.backends.cudnn, torch.backends.mkldnn, torch.backends.nnpack
        before = [C._get_mkldnn_enabled(), C._get_cudnn_benchmark(), C._get_onednn_allow_tf32(),
                  C._get_cudnn_depthwise_kernel(), C._get_fp32_precision_getter("mkldnn", "all")]
        try:
            with torch.backends.cudnn.flags(enabled=False, allow_tf32=False):
                raise KeyError("inside")
        except KeyError:
            pass
        with torch.backends.mkldnn.flags(enabled=False, allow_tf32=False), torch.backends.nnpack.flags():
            pass
        C._set_cudnn_benchmark(0)
        refusals = []
        for call in (lambda: C._set_mkldnn_enabled(True), lambda: C._set_onednn_allow_tf32(1),
                     lambda: C._set_cudnn_depthwise_kernel("fast"),
                     lambda: C._set_fp32_precision_setter("mkldnn", "all", "tf32"),
                     lambda: torch.backends.cudnn.flags().__enter__()):
            try:
                call()
            except NotImplementedError as e:
                refusals.append(str(e)[:48])
        after = [C._get_mkldnn_enabled(), C._get_cudnn_benchmark(), C._get_onednn_allow_tf32(),
                 C._get_cudnn_depthwise_kernel(), C._get_fp32_precision_getter("mkldnn", "all")]
        print(json.dumps([before == after, after, refusals]))
    """)
    same, after, refusals = json.loads(out)
    assert same and after == [False, False, None, "auto", "none"]
    assert refusals == ["torch._C._set_mkldnn_enabled(True): this build h",
                        "torch._C._set_onednn_allow_tf32(True): there is ",
                        "torch._C._set_cudnn_depthwise_kernel('fast'): th",
                        "torch._C._set_fp32_precision_setter('mkldnn', 'a",
                        "torch._C._set_cudnn_allow_tf32(True): this build"]


def test_kernel_and_convolution_backend_questions():
    out = ours("""
        K = C.DispatchKey
        answers = [C._dispatch_has_computed_kernel_for_dispatch_key("aten::add.Tensor", "Meta"),
                   C._dispatch_has_computed_kernel_for_dispatch_key("aten::add.Tensor", "CPU"),
                   C._dispatch_has_computed_kernel_for_dispatch_key("mylib::foo", "Meta")]
        for key in ("CUDA", K.Meta):
            try:
                C._dispatch_has_computed_kernel_for_dispatch_key("aten::add.Tensor", key)
            except NotImplementedError as e:
                answers.append(str(e))
        answers.append(repr(C._select_conv_backend(1, 2)))
        answers.append(str(C._select_conv_backend(input=1, weight=2)))
        try:
            C._select_conv_backend(1)
        except TypeError as e:
            answers.append(str(e))
        answers.append(C._conv_determine_backend_memory_format(1, 2, 3) is torch.contiguous_format)
        answers.append([m.value for m in C._ConvBackend][-2:] + [list(C._ConvBackend)[-1].name])
        print(json.dumps(answers))
    """)
    got = json.loads(out)
    prefix = "not implemented in torch._C shim: _dispatch_has_computed_kernel_for_dispatch_key('aten::add.Tensor', "
    assert got[:3] == [True, True, False]
    assert got[3].startswith(prefix + "'CUDA') -- this shim can answer for Meta and CPU only")
    assert got[4].startswith(prefix + "'DispatchKey.Meta') -- this shim")
    assert got[5:] == ["<_ConvBackend.Overrideable: 12>", "_ConvBackend.Overrideable",
                       "torch._C._select_conv_backend(): expected at least an input and a weight", True,
                       [21, 22, "MpsTranspose,"]]


# ---- fx ----

FX_MODULE = """
import torch, torch.fx
class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.inner = torch.nn.Identity()
        self.act = torch.nn.ReLU()
    def forward(self, x, y):
        h = self.act(self.inner(x + y))
        return h.sum(dim=1, keepdim=True) * 2 - y[:, :1]
g = torch.fx.symbolic_trace(Block())
print(g.graph)
print(g.code)
nodes = list(g.graph.nodes)
print([n.name for n in sorted(reversed(nodes))], [n._sort_key for n in nodes])
g.graph.eliminate_dead_code()
g.graph.lint()
"""


def test_symbolic_trace_prints_upstream_graph_and_code():
    r = run_python(FX_MODULE)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout == run_oracle(FX_MODULE)


def test_node_links_sort_keys_and_argument_maps():
    out = ours("""
        import collections, torch.fx
        from torch.fx.immutable_collections import immutable_dict, immutable_list
        g = torch.fx.Graph()
        a, b, c = g.placeholder("a"), g.placeholder("b"), g.placeholder("c")
        keys = [a._sort_key, b._sort_key, c._sort_key]
        with g.inserting_before(b):
            d = g.placeholder("d")
        with g.inserting_before(d):
            e = g.placeholder("e")
        with g.inserting_before(a):
            f = g.placeholder("f")
        out = g.output(None)
        keys += [d._sort_key, e._sort_key, f._sort_key, out._sort_key]
        order = [n.name for n in g.nodes]
        n = g.call_function(torch.add, ((1, [a]),), {"k": b})
        shape = [type(n._args).__name__, type(n._args[0][1]).__name__, type(n._kwargs).__name__,
                 [x.name for x in n._input_nodes], n in a.users, n in b.users]
        s = {a}
        P = collections.namedtuple("P", "x y")
        mapped = [C._fx_map_arg(s, lambda x: 0) is s, type(C._fx_map_aggregate(P(1, 2), lambda x: x)).__name__]
        n._replace_input_with(a, c)
        shape += [[x.name for x in n._input_nodes], n in a.users, n in c.users]
        e._erased = True
        seen = [x.name for x in g.nodes]
        c._remove_from_list()
        after = c._next is out or c._next.name
        print(json.dumps([keys, order, shape, mapped, seen, sorted(g.nodes)[0].name, after is True,
                          a._prepend(a) is None]))
    """)
    keys, order, shape, mapped, seen, first, after, noop = json.loads(out)
    assert keys == [[0], [1], [2], [0, 0], [0, -1], [-1], [3]]
    assert order == ["f", "a", "e", "d", "b", "c", "output"]
    assert shape == ["tuple", "immutable_list", "immutable_dict", ["a", "b"], True, True, ["c", "b"], False, True]
    assert mapped == [True, "P"]
    assert "e" not in seen and first == "f" and noop


# ---- view predicates, functorch, profiler ----

def test_view_predicates_bits_and_tracebacks():
    out = ours("""
        x = torch.tensor([[1.0, 2.0], [3.0, 4.0]])
        answers = [x._is_view(), x._base is None, x.is_inference(), x.is_conj(), x.is_mkldnn,
                   C._functorch.is_batchedtensor(x), C._functorch.is_gradtrackingtensor(x),
                   C._functorch.is_functorch_wrapped_tensor(x)]
        C._set_conj(x, False)
        try:
            C._set_neg(x, True)
        except NotImplementedError as e:
            answers.append(str(e)[:48])
        h = C._profiler.gather_traceback(python=False)
        answers += [repr(h), C._profiler.symbolize_tracebacks([h, 5])]
        def here():
            return C._profiler.gather_traceback()
        frames = C._profiler.symbolize_tracebacks([here()])[0]
        answers.append([frames[0]["name"], type(frames[0]["line"]).__name__, len(frames) >= 2])
        with torch.device("meta"):
            pass
        print(json.dumps(answers))
    """)
    assert json.loads(out) == [False, True, False, False, False, False, False, False,
                               "torch._C._set_neg(tensor, True): this shim has n",
                               "<CapturedTraceback 0 frames>", [[], []], ["here", "int", True]]


def test_views_answer_view_and_refuse_base():
    probe = run_python("import torch\ntorch.tensor([[1.0, 2.0]]).t()")
    if probe.returncode != 0:
        pytest.skip("needs the transpose and slice operators")
    out = ours("""
        x = torch.tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
        answers = [x.t()._is_view(), x[:, 1:]._is_view(), x[1]._is_view(), x.reshape(3, 2)._is_view()]
        try:
            x.t()._base
        except NotImplementedError as e:
            answers.append(str(e)[:56])
        print(json.dumps(answers))
    """)
    # A reshape that can view its input makes a view, as upstream's does.
    assert json.loads(out) == [True, True, True, True, "not implemented in torch._C shim: TensorBase._base. This"]
