# ---------------------------------------------------------------------------
# Tensor subscripting: x[index], x[index] = value and len(x). The index is
# walked as upstream walks it -- a select per integer, a slice per slice, an
# unsqueeze per None and one advanced-index call when tensors take part --
# and every step goes through the operator door. Writes narrow to a view and
# write through it in place.
# ---------------------------------------------------------------------------

_NI = "not implemented in torch._C shim: "

_STEPPED_SETITEM_REFUSAL = (
    _NI + "TensorBase.__setitem__ with a stepped slice alongside another non-trivial index -- the write lowers to "
    "aten.index_put_, which implements a single index group, and a second group is refused rather than "
    "approximated (docs/bindings/SETITEM.md §3)")

_TUPLE_LIKE_ITEM_TYPES = (slice, list, tuple, str)


_LEAF_WRITE = "a leaf Variable that requires grad is being used in an in-place operation."
_VIEW_OF_LEAF_WRITE = "a view of a leaf Variable that requires grad is being used in an in-place operation."


def _is_full_slice(item):
    return isinstance(item, slice) and item.start is None and item.stop is None and item.step is None


_SLICE_TRUNCATION = ("Truncating the start/stop/step of slice. This is likely because of saved old models when the "
                     "start/stop/step were larger.")
_INT64_MAX = 2 ** 63 - 1
_SLICE_LOWEST = -2 ** 62


def _slice_bounds(item):
    """(start, stop, step) of a slice item as the slice operator takes them.
    Integer bounds are clamped as Python clamps them to the platform's size
    type (the step to +-INT64_MAX); a bound still below -2**62, which upstream
    cannot carry, is raised to it with upstream's warning."""
    step = 1 if item.step is None else item.step
    values = [item.start, item.stop, step]
    truncated = False
    for i, v in enumerate(values):
        if type(v) is not int:
            continue
        low = -_INT64_MAX if i == 2 else -_INT64_MAX - 1
        v = min(max(v, low), _INT64_MAX)
        if v < _SLICE_LOWEST:
            v, truncated = _SLICE_LOWEST, True
        values[i] = v
    if truncated:
        import warnings
        warnings.warn(_SLICE_TRUNCATION, UserWarning, stacklevel=3)
    return values


def _is_mask(tensorbase, item, module):
    return isinstance(item, tensorbase) and item.dtype in (module.bool, module.uint8)


def _holds_integer(tensorbase, item, module):
    """Whether `item` is a 0-dim integer tensor: it indexes as the integer it
    holds (a select). A 0-dim uint8 tensor is a mask, as a bool one is."""
    return (isinstance(item, tensorbase) and item.dim() == 0 and item.dtype not in (module.bool, module.uint8)
            and not item.dtype.is_floating_point and not item.dtype.is_complex)


def _assignable_number(value, receiver):
    """A number assigned by index: Python's numbers (numpy's float64 and complex128
    are such) and numpy's integers, read as Python ints; any other numpy scalar
    is refused by name, as upstream refuses it."""
    kind = type(value)
    if kind.__module__ == "numpy" and not isinstance(value, (float, complex)):
        if hasattr(kind, "__index__") and not _is_numpy_bool(value):
            value = int(value)
        else:
            raise TypeError("can't assign a numpy.{} to a {}".format(kind.__name__, receiver.type()))
    # An assigned integer is read as a C long long, whatever the receiver's dtype.
    if isinstance(value, int) and not isinstance(value, bool) and not -2 ** 63 <= value < 2 ** 63:
        raise ValueError("Overflow when unpacking long long")
    return value


def _index_items(index, tensorbase):
    """The index as a tuple of items."""
    if isinstance(index, tuple):
        return index
    if isinstance(index, list) and len(index) < 32:
        for item in index:
            if item is Ellipsis or item is None or isinstance(item, _TUPLE_LIKE_ITEM_TYPES) \
                    or isinstance(item, tensorbase):
                return tuple(index)
    return (index,)


def _normalise_index(module, tensorbase, receiver, index):
    items = _index_items(index, tensorbase)
    ellipses = [i for i, item in enumerate(items) if item is Ellipsis]
    if len(ellipses) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if not ellipses:
        return items
    consumed = 0
    for item in items:
        if item is None or item is Ellipsis:
            continue
        consumed += item.dim() if _is_mask(tensorbase, item, module) else 1
    at = ellipses[0]
    fill = (slice(None),) * max(receiver.dim() - consumed, 0)
    return items[:at] + fill + items[at + 1:]


def _integers_read(module, tensorbase, dispatch, items):
    """The items with each 0-dim integer tensor read as its integer."""
    if not any(_holds_integer(tensorbase, item, module) for item in items):
        return items
    return tuple(dispatch("aten._local_scalar_dense.default", item) if _holds_integer(tensorbase, item, module)
                 else item for item in items)


def _install_subscripting(module, tensorbase, dispatch):
    def lift(item):
        if isinstance(item, tensorbase):
            return item
        return dispatch("aten.lift_fresh.default", module._tensor_new_from_data(item, None, None))

    def is_advanced(item):
        return isinstance(item, (tensorbase, list, tuple))

    def basic_walk(result, items, member):
        d = 0
        for item in items:
            if item is None:
                result = dispatch("aten.unsqueeze.default", result, d)
                d += 1
            elif isinstance(item, bool):
                raise NotImplementedError(_NI + "TensorBase.{} with a Python bool index".format(member))
            elif isinstance(item, int):
                result = dispatch("aten.select.int", result, d, item)
            elif isinstance(item, slice):
                if not _is_full_slice(item):
                    result = dispatch("aten.slice.Tensor", result, d, *_slice_bounds(item))
                d += 1
            else:
                raise NotImplementedError(
                    _NI + "TensorBase.{} with an index of type {}".format(member, type(item).__name__))
        return result

    def mixed_walk(result, items, member):
        """The view that the basic items make, and the index entries of the
        advanced ones against that view's dimensions."""
        d = 0
        recorded = []
        wide_mask = False
        for item in items:
            if item is None:
                result = dispatch("aten.unsqueeze.default", result, d)
                d += 1
            elif isinstance(item, bool):
                raise NotImplementedError(
                    _NI + "TensorBase.{} with a Python bool index mixed with other indices".format(member))
            elif isinstance(item, int):
                result = dispatch("aten.select.int", result, d, item)
            elif isinstance(item, slice):
                if not _is_full_slice(item):
                    result = dispatch("aten.slice.Tensor", result, d, *_slice_bounds(item))
                d += 1
            elif is_advanced(item):
                t = lift(item)
                mask = _is_mask(tensorbase, t, module)
                if t.dim() == 0:
                    # An integer one was read as its integer before the walk.
                    raise NotImplementedError(
                        _NI + "TensorBase.{} with a 0-d {} tensor index mixed with other "
                        "indices".format(member, t.dtype))
                if wide_mask:
                    raise NotImplementedError(
                        _NI + "TensorBase.{} with a tensor index after a bool/uint8 mask of rank > 1 in "
                        "a mixed index".format(member))
                recorded.extend([None] * (d - len(recorded)))
                recorded.append(t)
                if mask:
                    wide_mask = t.dim() > 1
                    d += t.dim()
                else:
                    d += 1
            else:
                raise NotImplementedError(
                    _NI + "TensorBase.{} with an index of type {}".format(member, type(item).__name__))
        return result, recorded

    def is_mixed(items):
        return any(not (item is None or is_advanced(item) or _is_full_slice(item)) for item in items)

    def getitem(self, index):
        if type(index) is int:
            # The walk of one integer is one select: taken without building the walk.
            return dispatch("aten.select.int", self, 0, index)
        items = _integers_read(module, tensorbase, dispatch, _normalise_index(module, tensorbase, self, index))
        if any(is_advanced(item) for item in items):
            if is_mixed(items):
                view, entries = mixed_walk(self, items, "__getitem__")
                return dispatch("aten.index.Tensor", view, entries)
            result = self
            for position, item in enumerate(items):
                if item is None:
                    result = dispatch("aten.unsqueeze.default", result, position)
            entries = [lift(item) if is_advanced(item) else None for item in items]
            return dispatch("aten.index.Tensor", result, entries)
        return basic_walk(self, items, "__getitem__")

    def expanded_to(source, view):
        # The source spread to the view's shape first, so that a source that
        # does not fit fails with expand's words, as upstream's assignment does.
        if tuple(source.shape) == tuple(view.shape):
            return source
        return dispatch("aten.expand.default", source, list(view.shape))

    def graph_write(self, items, source):
        # A write that involves the graph is recorded as a write into the
        # receiver itself -- a whole copy_ or one index_put_ at the positions
        # the view covers -- so that the receiver, not only the view, holds it.
        if source.dtype != self.dtype:
            source = dispatch("aten._to_copy.default", source, dtype=self.dtype)
        else:
            # The write may land on storage the source shares (x[i] += y).
            source = dispatch("aten.clone.default", source)
        if self.dim() == 0 or all(_is_full_slice(item) for item in items):
            dispatch("aten.copy_.default", self, expanded_to(source, self))
            return None
        shape = list(self.shape)
        if not (items[0] is None or _is_full_slice(items[0])) and all(_is_full_slice(i) for i in items[1:]):
            # Rows along the first dimension: one index_put_ with their indices.
            rows = basic_walk(dispatch("aten.arange.default", shape[0], device=self.device), items[:1], "__setitem__")
            dispatch("aten.index_put_.default", self, [rows], source, False)
            return None
        # Anywhere else: one index_put_ with a mask of the written positions;
        # a basic index lists its elements in the receiver's row-major order.
        mask = dispatch("aten.zeros.default", shape, dtype=module.bool, device=self.device)
        region = basic_walk(mask, items, "__setitem__")
        dispatch("aten.fill_.Scalar", region, True)
        values = dispatch("aten.reshape.default", dispatch("aten.expand.default", source, list(region.shape)), [-1])
        dispatch("aten.index_put_.default", self, [mask], values, False)
        return None

    def in_graph(self, value):
        return module.is_grad_enabled() and (
            self.requires_grad or (isinstance(value, tensorbase) and value.requires_grad))

    def refuse_leaf_write(self, index, items):
        # Upstream writes a basic index through a view and an advanced one
        # (or a lone ellipsis) into the tensor itself -- into the view the
        # basic items make when both kinds are mixed; each names what it wrote.
        advanced = any(is_advanced(item) for item in items) and not is_mixed(items)
        whole = index is Ellipsis or (isinstance(index, tuple) and all(item is Ellipsis for item in index))
        raise RuntimeError(_LEAF_WRITE if advanced or whole else _VIEW_OF_LEAF_WRITE)

    def setitem(self, index, value):
        items = _integers_read(module, tensorbase, dispatch, _normalise_index(module, tensorbase, self, index))
        graph = in_graph(self, value)
        if graph and self.requires_grad and self._shim_from_op is None:
            refuse_leaf_write(self, index, items)
        if isinstance(value, tensorbase):
            source = value
        else:
            value = _assignable_number(value, self)
        if isinstance(value, tensorbase):
            pass
        elif self.device.type == "mps":
            # The value is made where it is written: an mps view takes no
            # CPU operand.
            source = dispatch("aten.scalar_tensor.default", value, dtype=self.dtype, device=self.device)
        else:
            source = dispatch("aten.scalar_tensor.default", value, dtype=self.dtype)
        stepped = [i for i, item in enumerate(items)
                   if isinstance(item, slice) and item.step is not None and item.step != 1]
        if stepped:
            if len(stepped) > 1 or any(not (_is_full_slice(item) or i in stepped) for i, item in enumerate(items)):
                raise NotImplementedError(_STEPPED_SETITEM_REFUSAL)
            axis = stepped[0]
            piece = items[axis]
            if piece.step <= 0:
                raise ValueError("step must be greater than zero, got {}".format(piece.step))
            positions = list(range(*piece.indices(self.shape[axis])))
            if source.dtype != self.dtype:
                source = dispatch("aten._to_copy.default", source, dtype=self.dtype)
            if not positions:
                return None
            dispatch("aten.index_put_.default", self, [None] * axis + [lift(positions)], source, False)
            return None
        if any(is_advanced(item) for item in items):
            if (len(items) == 1 and _is_mask(tensorbase, items[0], module) and isinstance(source, tensorbase)
                    and source.dtype != self.dtype):
                # A lone mask takes a value of any dtype, converted; index
                # tensors keep index_put_'s dtype check, as upstream's do.
                source = dispatch("aten._to_copy.default", source, dtype=self.dtype)
            # Mixed with basic items: upstream writes into the view they make.
            view, entries = (mixed_walk(self, items, "__setitem__") if is_mixed(items)
                             else (self, [lift(item) if is_advanced(item) else None for item in items]))
            dispatch("aten.index_put_.default", view, entries, source, False)
            return None
        if graph:
            return graph_write(self, items, source)
        view = basic_walk(self, items, "__setitem__")
        if tuple(view.shape) != tuple(source.shape) and source.dim() == 0:
            dispatch("aten.fill_.Tensor", view, source)
        else:
            dispatch("aten.copy_.default", view, expanded_to(source, view))
        return None

    def length(self):
        if self.dim() == 0:
            raise TypeError("len() of a 0-d tensor")
        return self.shape[0]

    _tensor_member(tensorbase, "__getitem__", getitem)
    _tensor_member(tensorbase, "__setitem__", setitem)
    tensorbase.__len__ = length
