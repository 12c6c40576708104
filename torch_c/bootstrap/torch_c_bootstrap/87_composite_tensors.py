# ---------------------------------------------------------------------------
# Tensor functions of torch._C._VariableFunctions without kernels of their
# own (einsum, repeat_interleave, meshgrid, as_tensor and smaller ones),
# written over operator keys and TensorBase members.
# ---------------------------------------------------------------------------

_SQUARE_OUT_REFUSAL = (
    "not implemented in torch._C shim: torch.square(out=...) -- upstream routes it to aten::pow.Tensor_Scalar_out, "
    "which this shim has no kernel for; square into a fresh tensor instead")
_CONCAT_OUT_REFUSAL = (
    "not implemented in torch._C shim: torch.concat(..., out=...) -- would need aten.cat.out, which has no kernel "
    "here")
_OUTER_OUT_REFUSAL = (
    "not implemented in torch._C shim: torch.outer(..., out=...) -- would need aten.mul.out, which has no kernel "
    "here; take the product into a fresh tensor instead")
_NONZERO_OUT_REFUSAL = (
    "not implemented in torch._C shim: torch.nonzero(out=...) -- upstream resizes the out tensor to the requested "
    "shape, which needs a kernel this shim does not have (no aten::empty.out, no generic resize_); construct into a "
    "fresh tensor instead")
_EINSUM_PATH_REFUSAL = (
    "not implemented in torch._C shim: torch.einsum(..., path=...) -- only opt_einsum supplies a path and it is not "
    "wired here")
_EINSUM_ELLIPSIS_LENGTHS = (
    "not implemented in torch._C shim: torch.einsum(...) with an ellipsis standing for a different number of axes "
    "per operand ({}) -- that is upstream's broadcasting rule, which is not reproduced here")
_EINSUM_POOL = ("not implemented in torch._C shim: torch.einsum(...) needs more free labels than are available "
                "({})")
_EINSUM_DIAGONAL = (
    "not implemented in torch._C shim: torch.einsum with a label repeated inside one operand ({}) -- that is a "
    "diagonal, not a contraction, and aten.diagonal has no kernel here")
_EINSUM_LABELS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
_REPEAT_INTERLEAVE_SIGNATURES = "\n".join((
    "repeat_interleave() received an invalid combination of arguments - expected one of:",
    " * (Tensor input, Tensor repeats, int dim = None, *, int output_size = None)",
    " * (Tensor input, int repeats, int dim = None, *, int output_size = None)",
    " * (Tensor repeats, *, int output_size = None)"))
_UNSET = object()


def _outer_impl(input, vec2):
    for name, t in (("self", input), ("vec2", vec2)):
        if t.dim() != 1:
            raise RuntimeError("outer: Expected 1-D argument {}, but got {}-D".format(name, t.dim()))
    return input.reshape([input.shape[0], 1]) * vec2


def _einsum_terms(equation, operands):
    """(input terms with the ellipsis spelled out, output labels) of a checked equation."""
    text = "".join(equation.split())
    if "." in text.replace("...", ""):
        raise NotImplementedError("not implemented in torch._C shim: torch.einsum with a malformed ellipsis "
                                  "({})".format(repr(equation)))
    lhs, arrow, out = text.partition("->")
    terms = lhs.split(",")
    if len(terms) != len(operands):
        raise RuntimeError("einsum(): the equation has {} operand(s) but {} were given".format(
            len(terms), len(operands)))
    used = set(lhs.replace("...", "")) | set(out.replace("...", ""))
    pool = [c for c in _EINSUM_LABELS if c not in used]
    span = None
    for term, operand in zip(terms, operands):
        if "..." in term:
            n = operand.dim() - (len(term) - 3)
            if n < 0:
                raise RuntimeError("einsum(): the subscript {} has more labels than the operand has "
                                   "dimensions".format(repr(term)))
            if span is not None and span != n:
                raise NotImplementedError(_EINSUM_ELLIPSIS_LENGTHS.format(repr(equation)))
            span = n
    fill = ""
    if span is not None:
        if span > len(pool):
            raise NotImplementedError(_EINSUM_POOL.format(repr(equation)))
        fill = "".join(pool[:span])
        terms = [t.replace("...", fill) for t in terms]
        out = out.replace("...", fill)
    for term, operand in zip(terms, operands):
        if len(set(term)) != len(term):
            raise NotImplementedError(_EINSUM_DIAGONAL.format(repr(term)))
        if len(term) != operand.dim():
            raise RuntimeError("einsum(): the subscript {} has {} label(s) but the operand has {} "
                               "dimension(s)".format(repr(term), len(term), operand.dim()))
    if not arrow:
        # The axes an ellipsis stands for lead the implicit output, as upstream places them.
        counts = {}
        for term in terms:
            for label in term:
                counts[label] = counts.get(label, 0) + 1
        once = [c for c in _EINSUM_LABELS if counts.get(c) == 1 and c not in fill]
        out = fill + "".join(once)
    return terms, out


def _composite_tensor_functions(module, dispatch):
    tensorbase = module.TensorBase

    def outer(input, vec2, *, out=None):
        if out is not None:
            raise NotImplementedError(_OUTER_OUT_REFUSAL)
        return _outer_impl(input, vec2)

    def isfinite(input):
        if not (input.is_floating_point() or input.is_complex()):
            # Integers are always finite: true in the input's layout (on the meta device laid out by the
            # element-wise rule, as upstream's meta kernel lays it out).
            if input.device.type == "meta":
                return dispatch("aten.eq.Tensor", input, input)
            return dispatch("aten.ones_like.default", input, dtype=module.bool)
        finite = dispatch("aten.ne.Scalar", dispatch("aten.abs.default", input), float("inf"))
        number = dispatch("aten.eq.Tensor", input, input)
        return dispatch("aten.mul.Tensor", number, finite)

    def index_put_(input, indices, values, accumulate=False):
        indices = _index_put_arguments(tensorbase, indices, accumulate, 2)
        return dispatch("aten.index_put_.default", input, indices, values, accumulate)

    def square(input, *, out=None):
        if out is not None:
            raise NotImplementedError(_SQUARE_OUT_REFUSAL)
        return dispatch("aten.pow.Tensor_Scalar", input, 2)

    def concat(tensors, dim=0, *, out=None):
        if out is not None:
            raise NotImplementedError(_CONCAT_OUT_REFUSAL)
        return dispatch("aten.cat.default", list(tensors), dim)

    def einsum(equation, *operands, path=None):
        if path is not None:
            raise NotImplementedError(_EINSUM_PATH_REFUSAL)
        if len(operands) == 1 and isinstance(operands[0], (list, tuple)):
            operands = tuple(operands[0])
        if not operands:
            raise RuntimeError("einsum(): must provide at least one operand")
        terms, out = _einsum_terms(equation, operands)
        for label in out:
            if not any(label in t for t in terms):
                raise RuntimeError("einsum(): output subscript {} does not appear in the equation for any input "
                                   "operand".format(label))
        sizes = _einsum_sizes(terms, operands)
        if len(operands) >= 2 and not any(
                sum(1 for t, term in zip(operands, terms) if c in term and t.shape[term.index(c)] != 1) > 1
                for c in sizes if c not in out):
            # No label summed over more than one element in two operands:
            # each operand's own sums first, then the operand viewed along
            # every label (the output's, then the summed ones in the order
            # they first appear; a label it lacks, or summed away, a dimension
            # of one), then the elementwise product of the views and the
            # summed dimensions, each of one element, squeezed out. The views'
            # strides decide the result's layout, as upstream's do, and a
            # gradient reaches an operand as its sum's expansion.
            summed = []
            for term in terms:
                summed += [c for c in term if c not in out and c not in summed]
            order = list(out) + summed
            views = []
            for t, term in zip(operands, terms):
                t, term = _einsum_sum(t, term, [c for c in term if c not in out and t.shape[term.index(c)] != 1])
                views.append(_einsum_in_order(t, term, order))
            product = views[0]
            for view in views[1:]:
                product = dispatch("aten.mul.Tensor", product, view)
            for dim in reversed(range(len(out), len(order))):
                product = dispatch("aten.squeeze.dim", product, dim)
            return product
        # Each operand's own sizes, before broadcasting.
        given = [dict(zip(term, t.shape)) for t, term in zip(operands, terms)]
        operands = [_einsum_broadcast(t, term, sizes) for t, term in zip(operands, terms)]
        acc, acc_t = operands[0], terms[0]
        for i in range(1, len(operands)):
            later = set(out).union(*terms[i + 1:])
            nxt, nxt_t = operands[i], terms[i]
            acc, acc_t = _einsum_sum(acc, acc_t, [c for c in acc_t if c not in nxt_t and c not in later])
            nxt, nxt_t = _einsum_sum(nxt, nxt_t, [c for c in nxt_t if c not in acc_t and c not in later])
            shared = [c for c in acc_t if c in nxt_t]
            batch = [c for c in shared if c in later]
            summed = [c for c in shared if c not in later]
            free_a = [c for c in acc_t if c not in shared]
            free_b = [c for c in nxt_t if c not in acc_t]
            if len(operands) == 2 and _einsum_product(sizes, summed) != 1:
                # A matrix product of two keeps as batch only the labels of
                # more than one element in both operands: a label one operand
                # broadcasts is free in the other (in the second where neither
                # has more than one).
                moved = [c for c in batch if given[0].get(c, 1) == 1 or given[1].get(c, 1) == 1]
                if moved:
                    batch = [c for c in batch if c not in moved]
                    to_a = [c for c in moved if given[0].get(c, 1) != 1]
                    to_b = [c for c in moved if c not in to_a]
                    acc, acc_t = _einsum_first(acc, acc_t, to_b)
                    nxt, nxt_t = _einsum_first(nxt, nxt_t, to_a)
                    free_a, free_b = free_a + to_a, free_b + to_b
                    shared = [c for c in shared if c not in moved]
            if len(operands) == 2:
                # A product of two lays its result out as upstream's does:
                # the batch and each operand's free labels in the output's
                # order, and the second operand's first where only that is
                # the output's order, unless the first's free labels are all
                # of size 1 or labels of size 1 alone are summed.
                batch, free_a, free_b = (sorted(g, key=out.index) for g in (batch, free_a, free_b))
                rest = [c for c in out if c not in batch]
                if ((not summed or _einsum_product(sizes, summed) != 1) and free_b + free_a == rest
                        and free_a + free_b != rest and _einsum_product(sizes, free_a) != 1):
                    acc, acc_t, nxt, nxt_t, free_a, free_b = nxt, nxt_t, acc, acc_t, free_b, free_a
            a = _einsum_permute(acc, acc_t, batch + free_a + summed)
            b = _einsum_permute(nxt, nxt_t, batch + summed + free_b)
            extent = [_einsum_product(sizes, g) for g in (batch, free_a, summed, free_b)]
            a = dispatch("aten.reshape.default", a, [extent[0], extent[1], extent[2]])
            b = dispatch("aten.reshape.default", b, [extent[0], extent[2], extent[3]])
            if a.dtype != b.dtype and extent[2] != 1:
                # The matrix product takes one dtype: operands of two, or an
                # integer or bool one that a label summed inside it made int64,
                # are refused as upstream's product refuses them.
                raise RuntimeError("expected scalar type {} but found {}".format(
                    *(_SCALAR_TYPE_NAMES[str(t.dtype)[6:]] for t in (a, b))))
            acc_t = "".join(batch + free_a + free_b)
            if extent[2] == 1:
                # Nothing summed (or only labels of size 1): the product of
                # each pair, not a sum of one product each (a product of 0 and
                # -1 stays -0; bool has a product and no matrix product).
                product = dispatch("aten.mul.Tensor", a, b)
            else:
                product = dispatch("aten.bmm.default", a, b)
            acc = dispatch("aten.reshape.default", product, [sizes[c] for c in acc_t] or [1])
            if not acc_t:
                acc = dispatch("aten.reshape.default", acc, [])
        acc, acc_t = _einsum_sum(acc, acc_t, [c for c in acc_t if c not in out])
        return _einsum_permute(acc, acc_t, list(out))

    def _einsum_sizes(terms, operands):
        sizes = {}
        for index, (term, operand) in enumerate(zip(terms, operands)):
            for label, size in zip(term, operand.shape):
                known = sizes.get(label)
                if known is None or known == 1:
                    sizes[label] = size
                elif size != 1 and size != known:
                    raise RuntimeError("einsum(): subscript {} has size {} for operand {} which does not broadcast "
                                       "with previously seen size {}".format(label, size, index, known))
        return sizes

    def _einsum_broadcast(t, term, sizes):
        wanted = [sizes[c] for c in term]
        return t if list(t.shape) == wanted else dispatch("aten.expand.default", t, wanted)

    def _einsum_sum(t, term, drop):
        if not drop:
            return t, term
        axes = [term.index(c) for c in drop]
        rest = "".join(c for c in term if c not in drop)
        if all(t.shape[a] == 1 for a in axes) and not (t.is_floating_point() or t.is_complex()):
            # Labels of one element are squeezed away, not summed: an integer
            # or bool operand keeps its dtype.
            for a in sorted(axes, reverse=True):
                t = dispatch("aten.squeeze.dim", t, a)
            return t, rest
        return dispatch("aten.sum.dim_IntList", t, axes, False), rest

    def _einsum_permute(t, term, order):
        if list(term) == list(order):
            return t
        return dispatch("aten.permute.default", t, [term.index(c) for c in order])

    def _einsum_in_order(t, term, out):
        """`t` viewed along the labels of `out`, in their order: a label it lacks is a dimension of one."""
        t = _einsum_permute(t, term, [c for c in out if c in term])
        for i, c in enumerate(out):
            if c not in term:
                t = dispatch("aten.unsqueeze.default", t, i)
        return t

    def _einsum_first(t, term, drop):
        """The first element along each label of `drop` (labels the other operand of a product broadcasts)."""
        for c in drop:
            t = dispatch("aten.select.int", t, term.index(c), 0)
            term = term.replace(c, "")
        return t, term

    def _einsum_product(sizes, labels):
        n = 1
        for c in labels:
            n *= sizes[c]
        return n

    def repeat_interleave(input, repeats=_UNSET, dim=None, *, output_size=None):
        if not _is_tensorbase(module, input):
            raise TypeError(_REPEAT_INTERLEAVE_SIGNATURES)
        if repeats is _UNSET:
            if dim is not None:
                raise TypeError(_REPEAT_INTERLEAVE_SIGNATURES)
            return dispatch("aten.repeat_interleave.Tensor", input, output_size=output_size)
        if dim is None:
            # A strided input cannot be viewed flat; it is copied flat instead.
            flat = "aten.view.default" if input.is_contiguous() else "aten.reshape.default"
            input, axis = dispatch(flat, input, [-1]), 0
        else:
            rank = input.dim()
            axis = dim + rank if dim < 0 else dim
            if not 0 <= axis < rank:
                raise IndexError("Dimension out of range (expected to be in range of [{}, {}], but got {})".format(
                    -rank, rank - 1, dim))
        extent = input.shape[axis]
        if _is_tensorbase(module, repeats):
            if repeats.dim() > 1:
                raise RuntimeError("repeats must be 0-dim or 1-dim tensor")
            if repeats.numel() == 1:
                repeats = dispatch("aten.expand.default", dispatch("aten.view.default", repeats, [1]), [extent])
            elif repeats.numel() != extent:
                raise RuntimeError("repeats must have the same size as input along dim, but got repeats.size(0) = "
                                   "{} and input.size(0) = {}".format(repeats.numel(), extent))
            index = dispatch("aten.repeat_interleave.Tensor", repeats, output_size=output_size)
            return dispatch("aten.index_select.default", input, axis, index)
        repeats = int(repeats)
        if repeats < 0:
            raise RuntimeError("Repeats must be non-negative")
        shape = list(input.shape)
        expanded = shape[:axis + 1] + [repeats] + shape[axis + 1:]
        final = shape[:axis] + [shape[axis] * repeats] + shape[axis + 1:]
        if output_size is not None and output_size != final[axis]:
            raise RuntimeError("repeat_interleave: Invalid output_size, expected {} but got {}".format(
                final[axis], output_size))
        t = dispatch("aten.expand.default", dispatch("aten.unsqueeze.default", input, axis + 1), expanded)
        # The expanded view is never dense: its copy is row-major on every device, so it views as the result.
        dense = dispatch("aten.clone.default", t, memory_format=module.contiguous_format)
        return dispatch("aten.view.default", dense, final)

    def flatten(input, start_dim=0, end_dim=-1):
        return tensorbase.flatten(input, start_dim, end_dim)

    # These two consult an operand's __torch_function__ themselves (hot
    # functions: no guard around them). Without a dtype the member's body is
    # one dispatch: made here directly, which spares a call per softmax.
    def softmax(input, dim, dtype=None, *, out=None):
        if out is not None:
            raise _out_refusal("torch.softmax")
        if type(dim) is not int:
            _refuse_non_int(dim, "softmax", "dim")
        if (_MODE_STACK and _is_torch_function_mode_enabled()) or (
                type(input) is not _EXACT_TENSOR_TYPES[0] and _tf_first(input)):
            return _handle_torch_function(module._VariableFunctions.softmax, (input, dim, dtype), {})
        if dtype is None:
            return dispatch("aten._softmax.default", input, dim, False)
        return tensorbase.softmax(input, dim, dtype)

    def log_softmax(input, dim, dtype=None, *, out=None):
        if out is not None:
            raise _out_refusal("torch.log_softmax")
        if type(dim) is not int:
            _refuse_non_int(dim, "log_softmax", "dim")
        if (_MODE_STACK and _is_torch_function_mode_enabled()) or (
                type(input) is not _EXACT_TENSOR_TYPES[0] and _tf_first(input)):
            return _handle_torch_function(module._VariableFunctions.log_softmax, (input, dim, dtype), {})
        if dtype is None:
            return dispatch("aten._log_softmax.default", input, dim, False)
        return tensorbase.log_softmax(input, dim, dtype)

    softmax._catches_torch_function = log_softmax._catches_torch_function = True

    def tile(input, *dims):
        return input.tile(*dims)

    def nonzero(input, *, out=None, as_tuple=False):
        if out is not None:
            raise NotImplementedError(_NONZERO_OUT_REFUSAL)
        if as_tuple:
            return module._aten_dispatch("aten.where.default", input)
        return module._aten_dispatch("aten.nonzero.default", input)

    def as_tensor(data, *, dtype=None, device=None):
        if _MODE_STACK and not _is_torch_function_all_disabled():
            return _through_torch_function_modes(as_tensor, (data,), {"dtype": dtype, "device": device})
        device = _device_object(module, device)
        if _is_tensorbase(module, data):
            # The tensor itself where it already is what was asked for, else a copy (in its graph).
            if (dtype is None or dtype == data.dtype) and _on_device(data, device):
                return data
            return dispatch("aten._to_copy.default", data, dtype=dtype, device=device)
        return dispatch("aten.lift_fresh.default", _new_from_data(module, data, dtype, device, keep_array_layout=True))

    def meshgrid(tensors, indexing=None):
        if _is_tensorbase(module, tensors):
            tensors = [tensors]
        elif len(tensors) == 1 and not _is_tensorbase(module, tensors[0]):
            tensors = tensors[0]
        tensors = list(tensors)
        if not tensors:
            raise RuntimeError("meshgrid expects a non-empty TensorList")
        for a, b in zip(tensors, tensors[1:]):
            if a.dtype != b.dtype:
                raise RuntimeError("meshgrid expects all tensors to have the same dtype")
            if a.device != b.device:
                raise RuntimeError("meshgrid expects all tensors to have the same device")
        if indexing is None:
            indexing = "ij"
        if indexing not in ("ij", "xy"):
            raise RuntimeError('torch.meshgrid: indexing must be one of "xy" or "ij", but received: {}'.format(
                indexing))
        swap = indexing == "xy" and len(tensors) >= 2
        if swap:
            tensors[0], tensors[1] = tensors[1], tensors[0]
        for t in tensors:
            if t.dim() > 1:
                raise RuntimeError("torch.meshgrid: Expected 0D or 1D tensor in the tensor list but got: {}".format(
                    t))
        extents = [t.numel() if t.dim() == 1 else 1 for t in tensors]
        grids = []
        for i, t in enumerate(tensors):
            shape = [1] * len(tensors)
            shape[i] = extents[i]
            grids.append(dispatch("aten.expand.default", dispatch("aten.view.default", t, shape), extents))
        if swap:
            grids[0], grids[1] = grids[1], grids[0]
        return tuple(grids)

    return (outer, isfinite, index_put_, square, concat, einsum, repeat_interleave, flatten, softmax, log_softmax,
            tile, nonzero, as_tensor, meshgrid)


def _install_composite_members(module, dispatch, varfns):
    tensorbase = module.TensorBase
    tensorbase.square = varfns.square
    tensorbase.repeat_interleave = varfns.repeat_interleave

    def nonzero(self, *, as_tuple=False):
        if as_tuple:
            return module._aten_dispatch("aten.where.default", self)
        return module._aten_dispatch("aten.nonzero.default", self)

    tensorbase.nonzero = nonzero
