# ---------------------------------------------------------------------------
# Tensor subscripting: x[index], x[index] = value and len(x). The index is
# walked as upstream walks it -- a select per integer, a slice per slice, an
# unsqueeze per None and one advanced-index call when tensors take part --
# and every step goes through the operator door. Writes narrow to a view and
# write through it in place.
# ---------------------------------------------------------------------------

_NI = "not implemented in torch._C shim: "

_TUPLE_LIKE_ITEM_TYPES = (slice, list, tuple, str)


_LEAF_WRITE = "a leaf Variable that requires grad is being used in an in-place operation."
_VIEW_OF_LEAF_WRITE = "a view of a leaf Variable that requires grad is being used in an in-place operation."


def _is_full_slice(item):
    return isinstance(item, slice) and item.start is None and item.stop is None and item.step is None


def _keeps_whole_dimension(item, size):
    """Whether a slice item of an index walks a dimension of `size` whole
    (from 0, or no start, to its end or past it, step 1): the walk then
    takes no slice. A start counted from the end is always sliced."""
    if _is_full_slice(item):
        return True
    if not all(v is None or type(v) is int for v in (item.start, item.stop, item.step)):
        return False
    return item.start in (None, 0) and item.step in (None, 1) and (item.stop is None or item.stop >= size)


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
    if isinstance(value, int) and not isinstance(value, bool) and not -_INT64_LIMIT <= value < _INT64_LIMIT:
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
        t = module._tensor_new_from_data(item, None, None)
        if t.numel() == 0 and t.dtype.is_floating_point:
            # An empty sequence indexes nothing: as positions, not as values.
            t = module._tensor_new_from_data(item, module.int64, None)
        return dispatch("aten.lift_fresh.default", t)

    def is_advanced(item):
        return isinstance(item, (tensorbase, list, tuple))

    def normalised(self, index):
        """The index as items: sequences lifted to tensors, 0-dim integer
        tensors read as their integers, one ellipsis at most. Reads and
        writes share it, and the walk below."""
        items = _index_items(index, tensorbase)
        if any(isinstance(item, (list, tuple)) for item in items):
            items = tuple(lift(item) if isinstance(item, (list, tuple)) else item for item in items)
        consumed = ellipses = 0
        read = False
        for item in items:
            if item is None or isinstance(item, bool):
                continue
            if item is Ellipsis:
                ellipses += 1
            elif isinstance(item, tensorbase):
                if _is_mask(tensorbase, item, module):
                    consumed += item.dim()
                else:
                    consumed += 1
                    read = read or _holds_integer(tensorbase, item, module)
            else:
                consumed += 1
        if ellipses > 1:
            raise IndexError("an index can only have a single ellipsis ('...')")
        if read:
            items = _integers_read(module, tensorbase, dispatch, items)
        if consumed > self.dim():
            raise IndexError("too many indices for tensor of dimension {}".format(self.dim()))
        return items, consumed

    def walk(self, items, consumed, member):
        """The view the basic items make (an unsqueeze per None, a select per
        integer, a slice per slice, at the dimension the walk has reached)
        and the index list of the tensor items against that view's
        dimensions: a mask covers as many dimensions as it has, a 0-dim mask
        one new dimension of size 1; and how many steps the walk took (a
        slice over a whole dimension is none)."""
        view, d, covered, entries, steps = self, 0, 0, [], 0
        for item in items:
            if item is None:
                view = dispatch("aten.unsqueeze.default", view, d)
                steps += 1
                d += 1
            elif item is Ellipsis:
                d += self.dim() - consumed
            elif isinstance(item, bool):
                raise NotImplementedError(
                    _NI + "TensorBase.{} with a Python bool index{}".format(
                        member, " mixed with other indices" if len(items) > 1 else ""))
            elif isinstance(item, int):
                view = dispatch("aten.select.int", view, d, item)
                steps += 1
            elif isinstance(item, slice):
                if not _keeps_whole_dimension(item, view.shape[d]):
                    view = dispatch("aten.slice.Tensor", view, d, *_slice_bounds(item))
                    steps += 1
                d += 1
            elif isinstance(item, tensorbase):
                width = 1
                if _is_mask(tensorbase, item, module):
                    if item.dim() == 0:
                        # A new dimension of size 1, all of it or none of it.
                        view = dispatch("aten.unsqueeze.default", view, d)
                        chosen = [0] if dispatch("aten._local_scalar_dense.default", item) else []
                        item = dispatch("aten.lift_fresh.default",
                                        module._tensor_new_from_data(chosen, module.int64, None))
                    else:
                        width = item.dim()
                entries.extend([None] * (d - covered))
                entries.append(item)
                covered = d + width
                d += width
            else:
                raise NotImplementedError(
                    _NI + "TensorBase.{} with an index of type {}".format(member, type(item).__name__))
        return view, entries, steps

    def getitem(self, index):
        if type(index) is int:
            # The walk of one integer is one select: taken without building the walk.
            return dispatch("aten.select.int", self, 0, index)
        if type(index) is slice and self.dim() > 0:
            # A lone slice is always a slice, the whole dimension's too.
            return dispatch("aten.slice.Tensor", self, 0, *_slice_bounds(index))
        items, consumed = normalised(self, index)
        view, entries, steps = walk(self, items, consumed, "__getitem__")
        if entries:
            return dispatch("aten.index.Tensor", view, entries)
        # An index whose walk took no step gives a new view of the whole tensor.
        return view if steps else dispatch("aten.alias.default", self)

    def expanded_to(source, view):
        # The source spread to the view's shape first, so that a source that
        # does not fit fails with expand's words, as upstream's assignment does.
        if tuple(source.shape) == tuple(view.shape):
            return source
        return dispatch("aten.expand.default", source, list(view.shape))

    def in_graph(self, value):
        return module._shim_grad_enabled_flag() and (
            self.requires_grad or (isinstance(value, tensorbase) and value.requires_grad))

    def is_mixed(items):
        return any(not (item is None or item is Ellipsis or is_advanced(item) or _is_full_slice(item))
                   for item in items)

    def refuse_leaf_write(self, index, items):
        # Upstream writes a basic index through a view and an advanced one
        # (or a lone ellipsis) into the tensor itself -- into the view the
        # basic items make when both kinds are mixed; each names what it wrote.
        advanced = any(is_advanced(item) for item in items) and not is_mixed(items)
        whole = index is Ellipsis or (isinstance(index, tuple) and all(item is Ellipsis for item in index))
        raise RuntimeError(_LEAF_WRITE if advanced or whole else _VIEW_OF_LEAF_WRITE)

    def without_leading_ones(source):
        # A value's leading dimensions of size 1 address nothing the
        # selection could spread them over: they are dropped first.
        while source.dim() > 0 and source.shape[0] == 1:
            source = dispatch("aten.select.int", source, 0, 0)
        return source

    def is_this_view(source, view):
        # Storage identity is read on the CPU only; elsewhere the copy is made.
        # Empty tensors tell nothing by their addresses: an empty source is
        # this view when both are views of one base.
        if source.numel() == 0 and (source._shim_view_base is None
                                    or source._shim_view_base is not view._shim_view_base):
            return False
        return (source.device.type == "cpu" and source.dtype == view.dtype and source.device == view.device
                and source.storage_offset() == view.storage_offset()
                and tuple(source.shape) == tuple(view.shape) and tuple(source.stride()) == tuple(view.stride())
                and source.untyped_storage().data_ptr() == view.untyped_storage().data_ptr())

    def setitem(self, index, value):
        items, consumed = normalised(self, index)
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
        # Written as upstream writes it, in the graph too: through the view the
        # basic items make (the tape routes a write through a view to its
        # base), with index_put_ into that view for tensor items.
        view, entries, _ = walk(self, items, consumed, "__setitem__")
        source = without_leading_ones(source)
        if entries:
            tensors = [e for e in entries if e is not None]
            if len(tensors) == 1 and _is_mask(tensorbase, tensors[0], module) and source.dim() == 0:
                # One mask and one value: filled into the masked elements.
                # index_put_ converts the value to the receiver's dtype as a
                # fill value, refusing one the dtype cannot hold; a complex
                # receiver takes it converted here.
                mask = tensors[0]
                at = entries.index(mask)
                if mask.dtype != module.bool and list(mask.shape) == list(view.shape[at:at + mask.dim()]):
                    raise RuntimeError("masked_fill_ only supports boolean masks, but got mask with dtype "
                                       "unsigned char")
                if source.dtype != self.dtype and self.dtype.is_complex:
                    source = dispatch("aten._to_copy.default", source, dtype=self.dtype)
            dispatch("aten.index_put_.default", view, entries, source, False)
            return None
        if graph and is_this_view(source, view):
            # `x[i] += y` wrote through this very view already: upstream's
            # copy of the view into itself changes nothing, and the tape
            # could not tell a value read and written by one call apart.
            return None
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
