"""The helpers a generated comparison's runner script uses to report each
program's answer, the same text on our side and upstream's.

The runners run as the text of one script in either interpreter, so this
file is not imported there: program_draws.CHILD_SIDE is its text, which a
runner puts after its own imports. Names the runners give:

- first_line(e), refusal(e): an exception as ["exc", type name, the first
  line of its message], cut to `width` characters;
- harness_fault(e): a fault of a program's own set-up, as ["harness", type
  name, the head of its message];
- split_at_result(program): a program's set-up and the rest, from the line
  binding its result;
- base_shape(shape, layout): the dense shape below a leaf in a layout, and
  laid_out(base, layout, shape) the leaf over the dense tensor;
- in_doubles(r): a tensor as [dtype, shape, strides, values as doubles]
  (bools as they are), None as None, a sequence item by item, any other
  value by its repr;
- nested(r): tensors as in_doubles tells them inside plain Python values,
  lists and dicts kept as lists;
- gradients(root, wrt, cotangent, tell): tell(g) of each gradient of root;
- run_with_gradients(program, ns, leaves, ...): a program's result and the
  gradients of its leaves;
- warned_answer(program, ns, tell, unless): a program's result and the
  categories of the warnings it raised;
- with_layout(r, values): a tensor as [dtype, shape, strides, storage
  offset, is_conj, is_neg, values(tensor)] (a failed read by its type),
  flag(t, name) one of its bits.
"""
import torch


def first_line(e, width=160):
    return (str(e).splitlines() or [""])[0][:width]


def refusal(e, width=160):
    return ["exc", type(e).__name__, first_line(e, width)]


def harness_fault(e, width=160):
    return ["harness", type(e).__name__, str(e)[:width]]


def split_at_result(program, starts=("out =", "r =")):
    """The lines of a program before the first that starts with one of
    `starts`, and the rest, as two texts."""
    lines = program.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith(starts))
    return "\n".join(lines[:at]), "\n".join(lines[at:])


def base_shape(shape, layout, channels_last=(4, 5), reversed_dims=False):
    """The layout a leaf of `shape` takes ("c", contiguous, where `layout`
    does not fit its dims) and the shape of the dense tensor below it: t a
    transpose of the last two dims, s a slice with step 2 of the last dim, e
    an expansion of a size-1 first dim, cl channels-last (for the numbers of
    dims in `channels_last`), p (with `reversed_dims`) a permutation
    reversing the dims."""
    if layout == "t" and len(shape) >= 2:
        return layout, shape[:-2] + (shape[-1], shape[-2])
    if layout == "s" and len(shape) >= 1:
        return layout, shape[:-1] + (shape[-1] * 2,)
    if layout == "e" and len(shape) >= 1:
        return layout, (1,) + shape[1:]
    if layout == "cl" and len(shape) in channels_last:
        return layout, shape
    if layout == "p" and reversed_dims and len(shape) >= 2:
        return layout, shape[::-1]
    return "c", shape


def laid_out(base, layout, shape):
    """The tensor of `shape` in `layout` over `base`, a dense tensor of the
    shape base_shape gives (cl: base in channels-last memory, a copy)."""
    if layout == "t":
        return base.transpose(-1, -2)
    if layout == "s":
        return base[..., ::2]
    if layout == "e":
        return base.expand(shape)
    if layout == "p":
        return base.permute(*range(len(shape) - 1, -1, -1))
    if layout == "cl":
        return base.contiguous(memory_format=torch.channels_last if len(shape) == 4 else torch.channels_last_3d)
    return base


def dtype_name(t):
    return str(t.dtype).split(".")[1]


def doubles(v):
    return v.double().flatten().tolist() if v.dtype != torch.bool else v.flatten().tolist()


def in_doubles(r, seqs=True):
    """With `seqs` false a tuple or list is told by its repr too."""
    if isinstance(r, torch.Tensor):
        v = r.detach()
        return [str(v.dtype), list(v.shape), list(v.stride()), doubles(v)]
    if r is None:
        return None
    if seqs and isinstance(r, (tuple, list)):
        return ["seq", [in_doubles(x, seqs) for x in r]]
    return ["py", repr(r)]


def nested(r, other=repr, complex_pairs=False):
    """`other(r)` tells a value that is neither a tensor, a plain Python
    value, a sequence nor a dict; with `complex_pairs` a complex tensor's
    values are its (real, imaginary) pairs."""
    if isinstance(r, torch.Tensor):
        v = r.detach()
        if complex_pairs and v.dtype.is_complex:
            v = torch.view_as_real(v)
        return [str(r.dtype), list(v.shape), list(v.stride()), doubles(v)]
    if r is None or isinstance(r, (bool, int, float, str)):
        return r
    if isinstance(r, (tuple, list)):
        return [nested(x, other, complex_pairs) for x in r]
    if isinstance(r, dict):
        return [[str(k), nested(v, other, complex_pairs)] for k, v in r.items()]
    return other(r)


def unless_none(tell):
    """tell, with None told as None."""
    return lambda r: None if r is None else tell(r)


def gradients(root, wrt, cotangent, tell):
    """tell(g) of each gradient of root over the tensors `wrt` (g None for
    one root does not reach)."""
    return [tell(g) for g in torch.autograd.grad(root, wrt, cotangent, allow_unused=True)]


def run_with_gradients(program, ns, leaves, tell, cotangent, tell_grad=None, width=160, first_of_seq=True,
                       backward=False, absent=(), listed=True):
    """[tell(out), the gradients] of a program run in `ns`, which binds `out`.
    The program's leaves that take a gradient are put in the list `leaves`
    (emptied first). Where they are and the result (with `first_of_seq`, the
    first of a sequence of results) needs a gradient, their gradients for
    the cotangent `cotangent(result)`, through torch.autograd.grad or, with
    `backward`, through result.backward and each leaf's .grad, each told by
    tell_grad (tell by default); otherwise `absent` (as a list, or None). A
    refusal is told with `width` characters of its first line, that of the
    gradients in a list of its own if `listed`."""
    tell_grad = tell_grad or tell
    absent = None if absent is None else list(absent)
    del leaves[:]
    try:
        exec(program, ns)
        out = ns["out"]
        head = tell(out)
    except Exception as e:
        return [refusal(e, width), absent]
    first = out[0] if first_of_seq and isinstance(out, (tuple, list)) and out else out
    grads = absent
    if leaves and isinstance(first, torch.Tensor) and first.requires_grad:
        try:
            if backward:
                first.backward(cotangent(first))
                grads = [tell_grad(x.grad) for x in leaves]
            else:
                grads = gradients(first, leaves, cotangent(first), tell_grad)
        except Exception as e:
            grads = [refusal(e, width)] if listed else refusal(e, width)
    return [head, grads]


def warned_answer(program, ns, tell, unless=()):
    """[tell(out), the sorted categories of the warnings it raised] of a
    program run in `ns`, which binds `out` (a refusal told by refusal); a
    warning whose message holds one of the texts `unless` is left out."""
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            exec(program, ns)
            head = tell(ns["out"])
        except Exception as e:
            head = refusal(e)
    return [head, sorted({w.category.__name__ for w in caught if not any(u in str(w.message) for u in unless)})]


def flag(t, name):
    """A tensor's bit `name` (is_conj, is_neg), or the type of the exception asking it raised."""
    try:
        return bool(getattr(t, name)())
    except Exception as e:
        return type(e).__name__


def with_layout(r, values):
    v = r.detach()
    try:
        vals = values(v)
    except Exception as e:
        vals = ["unread", type(e).__name__]
    return [str(v.dtype), list(v.shape), list(v.stride()), v.storage_offset(), flag(v, "is_conj"), flag(v, "is_neg"),
            vals]
