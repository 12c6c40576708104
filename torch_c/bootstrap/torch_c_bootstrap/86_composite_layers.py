# ---------------------------------------------------------------------------
# Layer functions of torch._C._VariableFunctions that have no kernel of their
# own: the dropout family, the normalisation layers, the convolution forms and
# 1-D average pooling. Each checks its arguments and dispatches a fixed
# sequence of operator keys. _install_composites also installs the tensor
# functions of the next section.
# ---------------------------------------------------------------------------

_CONV2D_SAME_ODD_REFUSAL = (
    "not implemented in torch._C shim: torch.conv2d(padding='same') where dilation*(kernel-1) is odd on some axis "
    "-- upstream pads that axis asymmetrically with aten::constant_pad_nd before convolving, and picking either "
    "half of the split here would shift the output by one sample on that axis")


def _widened(value, rank):
    """A list or tuple as a list; a single value repeated `rank` times."""
    if isinstance(value, (list, tuple)):
        return list(value)
    if isinstance(value, int) or _is_index_like(value):
        value = _int64(operator.index(value))
    return [value] * rank


def _composite_layer_functions(module, dispatch):
    def _dropout(input, p, train, multiply):
        _tensor_argument(module, "dropout" if multiply == "aten.mul.Tensor" else "dropout_", input)
        if not (0 <= p <= 1):
            raise RuntimeError("dropout probability has to be between 0 and 1, but got {}".format(p))
        if p == 0 or not train or input.numel() == 0:
            return input
        if p == 1:
            zero = dispatch("aten.zeros.default", [], dtype=input.dtype, device=input.device)
            return dispatch(multiply, input, zero)
        if multiply == "aten.mul.Tensor" and _CAPTURE_ACTIVE():
            return dispatch("aten.native_dropout.default", input, p, train)[0]
        noise = dispatch("aten.empty_like.default", input)
        keep = 1 - p
        dispatch("aten.bernoulli_.float", noise, keep)
        dispatch("aten.div_.Scalar", noise, keep)
        return dispatch(multiply, input, noise)

    def dropout(input, p, train):
        return _dropout(input, p, train, "aten.mul.Tensor")

    def dropout_(input, p, train):
        return _dropout(input, p, train, "aten.mul_.Tensor")

    def native_dropout(input, p, train):
        return dispatch("aten.native_dropout.default", input, p, train)

    def layer_norm(input, normalized_shape, weight=None, bias=None, eps=1e-5, cudnn_enable=True):
        return dispatch("aten.native_layer_norm.default", input, normalized_shape, weight, bias, eps)[0]

    def group_norm(input, num_groups, weight=None, bias=None, eps=1e-5, cudnn_enabled=True):
        _tensor_argument(module, "group_norm", input)
        rank = input.dim()
        if rank < 2:
            raise RuntimeError("Expected at least 2 dimensions for input tensor but received {}".format(rank))
        shape = input.shape
        hxw = 1
        for s in shape[2:]:
            hxw *= s
        # The operator takes its input dense, row-major or channels-last.
        if not input.is_contiguous() and not _dense_channels_last(input):
            input = dispatch("aten.contiguous.default", input)
        return dispatch("aten.native_group_norm.default", input, weight, bias, shape[0], shape[1], hxw,
                        num_groups, eps)[0]

    def batch_norm(input, weight, bias, running_mean, running_var, training, momentum, eps, cudnn_enabled):
        _tensor_argument(module, "batch_norm", input)
        num_features = input.shape[1] if input.dim() >= 2 else 0
        if input.numel() == 0:
            out = dispatch("aten.clone.default", input)
            if weight is not None:
                out = dispatch("aten.mul.Tensor", out, dispatch("aten.select.int", weight, 0, 0))
            if bias is not None:
                out = dispatch("aten.add.Tensor", out, dispatch("aten.select.int", bias, 0, 0))
            return out
        for name, t, needed in (("running_mean", running_mean, True), ("running_var", running_var, True),
                                ("weight", weight, False), ("bias", bias, False)):
            if t is None:
                if needed and not training:
                    raise RuntimeError("{} must be defined in evaluation mode".format(name))
                continue
            if t.numel() != num_features:
                raise RuntimeError("{} should contain {} elements not {}".format(name, num_features, t.numel()))
        return dispatch("aten.native_batch_norm.default", input, weight, bias, running_mean, running_var, training,
                        momentum, eps)[0]

    def norm_except_dim(v, pow=2, dim=0):
        rank = v.dim()
        if dim == -1:
            dims, keepdim = list(range(rank)), False
        else:
            axis = dim + rank if dim < 0 else dim
            if not 0 <= axis <= rank - 1:
                raise IndexError("norm_except_dim: dimension out of range (expected to be in range of [{}, {}], "
                                 "but got {})".format(-rank, rank - 1, dim))
            if 0 < axis < rank - 1:
                # A middle dim is reduced as the first of the transposed v, so
                # the result carries that norm's strides, transposed back.
                moved = dispatch("aten.transpose.int", v, 0, axis)
                return dispatch("aten.transpose.int", norm_except_dim(moved, pow, 0), 0, axis)
            dims, keepdim = [d for d in range(rank) if d != axis], True
        if not dims:
            return dispatch("aten.norm.ScalarOpt_dim", dispatch("aten.unsqueeze.default", v, rank), pow, [rank],
                            False)
        return dispatch("aten.norm.ScalarOpt_dim", v, pow, dims, keepdim)

    def _weight_norm(v, g, dim=0):
        # Computed over a row-major v, so the weight is row-major whatever v's
        # layout. The fused kernel serves the first or last dim (v and g of
        # one dtype, half precision too); it reads g's first v.size(dim)
        # values in row-major order, whatever g's shape (a g of fewer values
        # is broadcast: upstream reads past its end). Any other dim (and -1,
        # the whole tensor) divides by norm_except_dim, g broadcast.
        if not v.is_contiguous():
            v = dispatch("aten.contiguous.default", v)
        if dim == 0 or dim == v.dim() - 1:
            n = v.shape[dim] if v.dim() else 1
            kept = [n if a == dim else 1 for a in range(v.dim())]
            if list(g.shape) != kept and g.numel() >= n:
                g = dispatch("aten.view.default", dispatch("aten.slice.Tensor", dispatch(
                    "aten.reshape.default", g, [-1]), 0, 0, n), kept)
            return dispatch("aten._weight_norm_interface.default", v, g, dim)[0]
        return dispatch("aten.mul.Tensor", v, dispatch("aten.div.Tensor", g, norm_except_dim(v, 2, dim)))

    def _batched(rank, input, name):
        """The input with a batch dim (an unbatched one gains it) and whether it had one."""
        _tensor_argument(module, name, input)
        dims = input.dim()
        if dims == rank + 2:
            return input, True
        if dims == rank + 1:
            return dispatch("aten.unsqueeze.default", input, 0), False
        raise RuntimeError("Expected {}D (unbatched) or {}D (batched) input to {}, but got input of size: {}".format(
            rank + 1, rank + 2, name, list(input.shape)))

    def _unbatched(output, batched):
        return output if batched else dispatch("aten.squeeze.dim", output, 0)

    def _forward_conv(rank, input, weight, bias, stride, padding, dilation, groups):
        input, batched = _batched(rank, input, "conv{}d".format(rank))
        stride, dilation = _widened(stride, rank), _widened(dilation, rank)
        if isinstance(padding, str):
            if padding == "valid":
                padding = [0] * rank
            elif padding == "same":
                if any(s != 1 for s in stride):
                    raise RuntimeError("padding='same' is not supported for strided convolutions")
                kernel = weight.shape[-rank:]
                totals = [dilation[i] * (kernel[i] - 1) for i in range(rank)]
                if any(t % 2 for t in totals):
                    if rank == 2:
                        raise NotImplementedError(_CONV2D_SAME_ODD_REFUSAL)
                    input = dispatch("aten.constant_pad_nd.default", input, [0, 1], 0.0)
                padding = [t // 2 for t in totals]
            else:
                raise RuntimeError("Invalid padding string: {!r}".format(padding))
        else:
            padding = _widened(padding, rank)
        return _unbatched(dispatch("aten.convolution.default", input, weight, bias, stride, padding, dilation, False,
                                   [0] * rank, groups), batched)

    def conv1d(input, weight, bias=None, stride=1, padding=0, dilation=1, groups=1):
        return _forward_conv(1, input, weight, bias, stride, padding, dilation, groups)

    def conv2d(input, weight, bias=None, stride=1, padding=0, dilation=1, groups=1):
        return _forward_conv(2, input, weight, bias, stride, padding, dilation, groups)

    def _transposed_conv(rank, input, weight, bias, stride, padding, output_padding, groups, dilation):
        # 'same' and 'valid' are the forward forms' paddings; the transposed
        # signature takes ints only and refuses a string as a wrong type.
        if isinstance(padding, str):
            raise TypeError("conv_transpose{}d(): argument 'padding' must be tuple of ints, not str".format(rank))
        input, batched = _batched(rank, input, "conv_transpose{}d".format(rank))
        return _unbatched(dispatch("aten.convolution.default", input, weight, bias, _widened(stride, rank),
                                   _widened(padding, rank), _widened(dilation, rank), True,
                                   _widened(output_padding, rank), groups), batched)

    def conv_transpose1d(input, weight, bias=None, stride=1, padding=0, output_padding=0, groups=1, dilation=1):
        return _transposed_conv(1, input, weight, bias, stride, padding, output_padding, groups, dilation)

    def conv_transpose2d(input, weight, bias=None, stride=1, padding=0, output_padding=0, groups=1, dilation=1):
        return _transposed_conv(2, input, weight, bias, stride, padding, output_padding, groups, dilation)

    def avg_pool1d(input, kernel_size, stride=None, padding=0, ceil_mode=False, count_include_pad=True):
        kernel = _widened(kernel_size, 1)
        _tensor_argument(module, "avg_pool1d", input)
        if input.dim() not in (2, 3):
            raise RuntimeError("Expected 2 to 3 dimensions, but got {}-dimensional tensor for argument #1 'self' "
                               "(while checking arguments for avg_pool1d)".format(input.dim()))
        stride = kernel if stride is None or (isinstance(stride, (list, tuple)) and not stride) else _widened(
            stride, 1)
        pad = _widened(padding, 1)
        rows = dispatch("aten.unsqueeze.default", input, -2)
        out = dispatch("aten.avg_pool2d.default", rows, [1, kernel[0]], [1, stride[0]], [0, pad[0]], ceil_mode,
                       count_include_pad)
        return dispatch("aten.squeeze.dim", out, -2)

    return (dropout, dropout_, native_dropout, layer_norm, group_norm, batch_norm, norm_except_dim, _weight_norm,
            conv1d, conv2d, conv_transpose1d, conv_transpose2d, avg_pool1d)


def _install_composites(module, varfns, dispatch):
    functions = (_composite_layer_functions(module, dispatch) + _composite_tensor_functions(module, dispatch) +
                 _value_check_functions(module, dispatch))
    for fn in functions:
        name = fn.__name__
        fn.__qualname__ = name
        fn.__module__ = "torch._C"
        varfns.__dict__[name] = fn
    _install_composite_members(module, dispatch, varfns)
    _install_value_check_members(module, dispatch, varfns)
