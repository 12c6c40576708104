# ---------------------------------------------------------------------------
# torch._C._nn: the functions torch.nn.functional calls by name. Each one
# normalises its arguments and sequences operator keys through the door; none
# computes anything itself.
# ---------------------------------------------------------------------------
import math as _nn_math

_FLASH = "aten._scaled_dot_product_flash_attention_for_cpu.default"
_LEAF_SENTINEL = object()

_NN_IMPLEMENTED = (
    "adaptive_avg_pool2d", "avg_pool2d", "col2im", "cross_entropy_loss", "gelu", "glu", "hardtanh", "im2col",
    "leaky_relu", "linear", "mse_loss", "nll_loss", "nll_loss_nd", "one_hot", "pad", "scaled_dot_product_attention",
    "silu", "softplus", "upsample_bicubic2d", "upsample_bilinear2d", "upsample_linear1d", "upsample_nearest1d",
    "upsample_nearest2d")
# Those upstream also serves with out= (torch._C._nn.<name>(..., out=t)).
_NN_TAKING_OUT = frozenset((
    "adaptive_avg_pool2d", "avg_pool2d", "col2im", "elu", "gelu", "glu", "hardtanh", "im2col", "leaky_relu", "linear",
    "mse_loss", "nll_loss", "silu", "softplus", "upsample_bicubic2d", "upsample_bilinear2d", "upsample_linear1d",
    "upsample_nearest1d", "upsample_nearest2d"))

_SDPA_RANK_REFUSAL = (
    "not implemented in torch._C shim: scaled_dot_product_attention on a {}-D query -- upstream drops to the math "
    "backend for anything but 4-D {{B, H, T, K}}. Every kernel that backend needs is implemented here "
    "(_safe_softmax, mul.Scalar, expand, view, bmm); what is missing is the composite that sequences them, which "
    "nobody has transcribed")
_PAD_RANK_REFUSAL = (
    "not implemented in torch._C shim: torch._C._nn.pad(mode={}) with {} pad values (n={}) -- only 1D/2D/3D "
    "({{1,2,3}} pairs) have a kernel here")
_PAD_MODE_REFUSAL = (
    "not implemented in torch._C shim: torch._C._nn.pad(mode={}) -- reflect and replicate are implemented; "
    "circular is a new_empty/slice/copy_ composite upstream (docs/kernels/PAD.md §3)")
_NLL_RANK_REFUSAL = (
    "not implemented in torch._C shim: torch._C._nn.nll_loss_nd(input.dim()={}) -- upstream routes every rank but "
    "1 and 2 through aten.nll_loss2d_forward.default, which has no kernel here. That op reduces over a spatial "
    "extent, so nll_loss is not a slower road to the same answer")
_CE_PROB_REFUSAL = (
    "not implemented in torch._C shim: torch._C._nn.cross_entropy_loss(probability targets) -- input and target "
    "have the same shape, which is how upstream selects cross_entropy_loss_prob_target. That branch is a different "
    "formula (-(log_softmax(self) * target).sum()), not a different spelling of this one")
_EXACTLY_ONE = "Must specify exactly one of output_size and scale_factors"
_LEAF_SIZE = "It is expected output_size equals to {}, but got size 0"


_PAD_SIZE_REFUSAL = (
    "Padding size {} is not supported for {}D input tensor.\nSupported combinations for non-constant padding:\n"
    "  - 2D or 3D input: padding size = 2 (pads last dimension)\n"
    "  - 3D or 4D input: padding size = 4 (pads last 2 dimensions)\n"
    "  - 4D or 5D input: padding size = 6 (pads last 3 dimensions)")


def _float_or_complex(dtype):
    return dtype.is_floating_point or dtype.is_complex


def _check_pad_rank(rank, length):
    """Upstream's checks of a non-constant pad, in its order: an even length,
    at most two per dimension, then one or two dimensions before the padded ones."""
    if length % 2:
        raise RuntimeError("Padding length must be divisible by 2")
    if length > 2 * rank:
        raise RuntimeError("Padding length should be less than or equal to two times the input dimension but got "
                           "padding length {} and input of dimension {}".format(length, rank))
    if length // 2 not in (1, 2, 3) or rank - length // 2 not in (1, 2):
        raise NotImplementedError(_PAD_SIZE_REFUSAL.format(length, rank))


def _int_list(values):
    return [int(v) for v in values]


def _pair_list(value):
    return _int_list(value) if isinstance(value, (list, tuple)) else [value, value]


def _additive_mask(dispatch, mask, dtype):
    """A bool mask as an additive one on the mask's device: true keeps (0), false removes (-inf)."""
    neg_inf = dispatch("aten.scalar_tensor.default", -_nn_math.inf, dtype=dtype, device=mask.device)
    zero = dispatch("aten.scalar_tensor.default", 0.0, dtype=dtype, device=mask.device)
    return dispatch("aten.where.self", mask, zero, neg_inf)


def _vector_upsample_sizes(input, output_size, scale_factors):
    """(sizes, scales) of the vector form over the input's trailing spatial axes."""
    if (output_size is None) == (scale_factors is None):
        raise RuntimeError(_EXACTLY_ONE)
    if output_size is not None:
        sizes = _int_list(output_size)
        return sizes, [None] * len(sizes)
    factors = [float(f) for f in scale_factors]
    shape = input.shape
    return [int(shape[i + 2] * f) for i, f in enumerate(factors)], factors


def _tensor_argument(module, fn, value, name="input", position=1):
    """Refuses a `value` that is no tensor as upstream's argument parser does,
    before a composite reads it as one (which raised an AttributeError)."""
    if not isinstance(value, module.TensorBase):
        raise TypeError("{}(): argument '{}' (position {}) must be Tensor, not {}".format(
            fn, name, position, _upstream_type_name(value)))


def _install_nn(module, dispatch):
    nn = getattr(module, "_nn", None)
    reachable = set(module._aten_all_implemented()) if hasattr(module, "_aten_all_implemented") else set()
    has_addmm = "aten.addmm.default" in reachable
    varfns = module._VariableFunctions

    def linear(input, weight, bias=None):
        wt = dispatch("aten.t.default", weight)
        if bias is None:
            return dispatch("aten.matmul.default", input, wt)
        _tensor_argument(module, "linear", input)
        rank = input.dim()
        if has_addmm:
            # A matrix, or a dense vector or batch with a bias of one
            # dimension, is one product with the bias (a weight of one
            # dimension is refused there, as upstream refuses it).
            if rank == 2:
                return dispatch("aten.addmm.default", bias, input, wt)
            if rank > 0 and bias.dim() == 1 and input.is_contiguous():
                rows = 1
                for n in input.shape[:-1]:
                    rows *= n
                flat = dispatch("aten.view.default", input, [rows, input.shape[-1]])
                out = dispatch("aten.addmm.default", bias, flat, wt)
                return dispatch("aten.view.default", out, list(input.shape[:-1]) + [out.shape[-1]])
        # Otherwise the bias is added into the product, which keeps its shape.
        product = dispatch("aten.matmul.default", input, wt)
        out = dispatch("aten.add.Tensor", product, bias)
        if list(out.shape) != list(product.shape):
            raise RuntimeError("output with shape {} doesn't match the broadcast shape {}".format(
                list(product.shape), list(out.shape)))
        return out

    def silu(input):
        return dispatch("aten.silu.default", input)

    def elu(input, alpha=1.0, inplace=False):
        if inplace:
            raise NotImplementedError("elu inplace")
        if not input.dtype.is_floating_point:
            raise NotImplementedError("\"elu_cpu\" not implemented for '{}'".format(_element_type_name(input.dtype, 1)))
        # Below float64 the kernel computes in float: a finite alpha beyond its range is refused.
        if input.dtype != module.float64 and _nn_math.isfinite(alpha) and abs(alpha) > _FLOAT32_MAX:
            raise RuntimeError("value cannot be converted to type float without overflow")
        if input.dtype in (module.float16, module.bfloat16):
            # Computed in float32 and rounded once, as the kernel does.
            wide = dispatch("aten._to_copy.default", input, dtype=module.float32)
            return dispatch("aten._to_copy.default", elu(wide, alpha), dtype=input.dtype)
        pos = input > 0.0
        neg = varfns.expm1(input) * alpha
        return varfns.where(pos, input, neg)

    def gelu(input, *, approximate="none"):
        return dispatch("aten.gelu.default", input, approximate=approximate)

    def scaled_dot_product_attention(query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, *,
                                     scale=None, enable_gqa=False):
        if query.dim() != 4:
            raise NotImplementedError(_SDPA_RANK_REFUSAL.format(query.dim()))
        if query.shape[-2] == 0 or key.shape[-2] == 0:
            return _no_scores(query, key, value)
        mask = attn_mask
        if mask is not None and mask.dtype == module.bool:
            mask = _additive_mask(dispatch, mask, query.dtype)
        q_heads, kv_heads = query.shape[1], key.shape[1]
        _check_mask_rank(query, key, value, attn_mask, dropout_p, enable_gqa, q_heads, kv_heads)
        if enable_gqa:
            if kv_heads == 0 or q_heads % kv_heads != 0:
                raise RuntimeError("Number of heads in key and value must divide the number of heads in ")
        elif kv_heads != q_heads and kv_heads != 1 and q_heads != 1:
            raise RuntimeError("The size of tensor a ({}) must match the size of tensor b ({}) at non-singleton "
                               "dimension 1".format(q_heads, kv_heads))
        if value.shape[-1] == 0:
            # Nothing to carry: the output is empty whatever the mask says,
            # and the mask takes no gradient.
            mask = None
        # The fused kernel gives a mask no gradient: one that wants it (in any
        # grad mode) takes the composed road, whose output is row-major.
        mask_grad = mask is not None and mask.requires_grad
        if dropout_p == 0 and not mask_grad and _flash_takes(query, key, value, q_heads, kv_heads, enable_gqa):
            return dispatch(_FLASH, query, key, value, dropout_p, is_causal, attn_mask=mask, scale=scale)[0]
        reduced = query.dtype in (module.float16, module.bfloat16)
        if not reduced:
            return _attention_math(query, key, value, mask, dropout_p, is_causal, scale, enable_gqa, q_heads,
                                   kv_heads)
        # Half-precision operands are attended in float32 and the output rounded once, as the fused kernel does.
        wide = [None if t is None else dispatch("aten._to_copy.default", t, dtype=module.float32)
                for t in (query, key, value, mask)]
        out = _attention_math(*wide, dropout_p, is_causal, scale, enable_gqa, q_heads, kv_heads)
        return dispatch("aten._to_copy.default", out, dtype=query.dtype)

    def _no_scores(query, key, value):
        """Upstream answers a query or key sequence of no entries before any check of heads or mask: zeros of
        the query's rows and the value's width, plus each operand's sum times zero, so that a query of infinite
        or overflowing sum gives NaN everywhere and the gradients are zeros expanded from one element."""
        out = dispatch("aten.new_zeros.default", query, list(query.shape[:-1]) + [value.shape[-1]])
        for t in (query, key, value):
            out = dispatch("aten.add.Tensor", out, dispatch("aten.mul.Scalar", dispatch("aten.sum.default", t), 0.0))
        return out

    def _check_mask_rank(query, key, value, mask, dropout_p, enable_gqa, q_heads, kv_heads):
        """Upstream's CPU selection reads a mask's last two sizes once the fused kernel is in question (no
        dropout, heads paired, no empty sequence or value row): a mask of fewer dimensions is refused there."""
        if mask is None or mask.dim() >= 2 or dropout_p != 0:
            return
        paired = q_heads == kv_heads or (enable_gqa and kv_heads and q_heads % kv_heads == 0)
        if not paired or 0 in (query.shape[-2], key.shape[-2], value.shape[-1]):
            return
        if mask.dim() == 0:
            raise IndexError("Dimension specified as -2 but tensor has no dimensions")
        raise IndexError("Dimension out of range (expected to be in range of [-1, 0], but got -2)")

    def _flash_takes(query, key, value, q_heads, kv_heads, enable_gqa):
        """Whether upstream's CPU selection takes the fused kernel: one head size for all three, every head
        of its own (or grouped-query heads), at least one key, a last axis of stride one (whatever its size).
        Otherwise it
        composes the math backend, whose softmax carries a NaN score to the output where the kernel may not."""
        head = query.shape[-1]
        if key.shape[-1] != head or value.shape[-1] != head or key.shape[-2] == 0:
            return False
        if kv_heads != q_heads and not enable_gqa:
            return False
        return all(t.stride(-1) == 1 for t in (query, key, value))

    def _attention_math(query, key, value, mask, dropout_p, is_causal, scale, enable_gqa, q_heads, kv_heads):
        if is_causal and mask is not None:
            raise RuntimeError("_scaled_dot_product_attention: Explicit attn_mask should not be set when "
                               "is_causal=True")
        # No head dimension: every score is an empty sum, whatever the (infinite) scale.
        raw = (1.0 / _nn_math.sqrt(query.shape[-1]) if query.shape[-1] else _nn_math.inf) if scale is None else scale
        factor = _nn_math.sqrt(abs(raw))
        q = dispatch("aten.mul.Scalar", query, -factor if raw < 0 else factor)
        if is_causal:
            ones = dispatch("aten.ones.default", [query.shape[-2], key.shape[-2]], dtype=module.bool,
                            device=query.device)
            mask = _additive_mask(dispatch, dispatch("aten.tril.default", ones), query.dtype)
        n_rep = q_heads // kv_heads if kv_heads else 1
        if enable_gqa and n_rep != 1:
            key, value = (_repeat_heads(t, n_rep) for t in (key, value))
        k_t = dispatch("aten.mul.Scalar", dispatch("aten.transpose.int", key, -2, -1), factor)
        attn = dispatch("aten.matmul.default", q, k_t)
        if mask is not None:
            attn = dispatch("aten.add.Tensor", attn, mask)
        attn = dispatch("aten._safe_softmax.default", attn, -1)
        if dropout_p > 0:
            attn = varfns.dropout(attn, dropout_p, True)
        return dispatch("aten.matmul.default", attn, value)

    def _repeat_heads(t, n_rep):
        b, h, s, e = t.shape
        t = dispatch("aten.expand.default", dispatch("aten.unsqueeze.default", t, 2), [b, h, n_rep, s, e])
        return dispatch("aten.reshape.default", t, [b, h * n_rep, s, e])

    def adaptive_avg_pool2d(input, output_size):
        if isinstance(output_size, int):
            sizes = [output_size, output_size]
        else:
            trailing = input.shape[-2:]
            sizes = [trailing[i] if s is None else s for i, s in enumerate(output_size)]
        return dispatch("aten.adaptive_avg_pool2d.default", input, sizes)

    def hardtanh(input, min_val=-1.0, max_val=1.0):
        return dispatch("aten.hardtanh.default", input, min_val, max_val)

    def avg_pool2d(input, kernel_size, stride=None, padding=0, ceil_mode=False, count_include_pad=True,
                   divisor_override=None):
        return dispatch("aten.avg_pool2d.default", input, kernel_size, stride, padding, ceil_mode,
                        count_include_pad, divisor_override)

    def one_hot(tensor, num_classes=-1):
        return dispatch("aten.one_hot.default", tensor, num_classes)

    def pad(input, pad, mode="constant", value=None):
        if mode == "constant":
            # The value is a float: an int is read as its (rounded) float value.
            if type(value) is int:
                value = float(value)
            return dispatch("aten.constant_pad_nd.default", input, list(pad), 0 if value is None else value)
        n = len(pad) // 2
        if mode in ("reflect", "replicate", "circular"):
            _check_pad_rank(input.dim(), len(pad))
        if mode in ("reflect", "replicate"):
            if n not in (1, 2, 3):
                raise NotImplementedError(_PAD_RANK_REFUSAL.format(repr(mode), len(pad), n))
            stem = "reflection" if mode == "reflect" else "replication"
            return dispatch("aten.{}_pad{}d.default".format(stem, n), input, list(pad))
        raise NotImplementedError(_PAD_MODE_REFUSAL.format(repr(mode)))

    def softplus(input, beta=1, threshold=20):
        return dispatch("aten.softplus.default", input, beta, threshold)

    def upsample_bilinear2d(input, output_size, align_corners, scale_factors=None):
        sizes, scales = _vector_upsample_sizes(input, output_size, scale_factors)
        return dispatch("aten.upsample_bilinear2d.default", input, sizes, align_corners, *_two_scales(scales))

    def upsample_bicubic2d(input, output_size, align_corners, scale_factors=None, scales_w=_LEAF_SENTINEL):
        if scales_w is not _LEAF_SENTINEL:
            sizes = _leaf_sizes(output_size, 2)
            return dispatch("aten.upsample_bicubic2d.default", input, sizes, align_corners, scale_factors, scales_w)
        sizes, scales = _vector_upsample_sizes(input, output_size, scale_factors)
        return dispatch("aten.upsample_bicubic2d.default", input, sizes, align_corners, *_two_scales(scales))

    def upsample_nearest2d(input, output_size, scale_factors=None, scales_w=_LEAF_SENTINEL):
        if scales_w is not _LEAF_SENTINEL:
            sizes = _leaf_sizes(output_size, 2)
            return dispatch("aten.upsample_nearest2d.default", input, sizes, scale_factors, scales_w)
        sizes, scales = _vector_upsample_sizes(input, output_size, scale_factors)
        return dispatch("aten.upsample_nearest2d.default", input, sizes, *_two_scales(scales))

    def upsample_nearest1d(input, output_size, scale_factors=None):
        sizes, scale = _one_axis_upsample(input, output_size, scale_factors)
        return dispatch("aten.upsample_nearest1d.default", input, sizes, scale)

    def upsample_linear1d(input, output_size, align_corners, scale_factors=None):
        sizes, scale = _one_axis_upsample(input, output_size, scale_factors)
        return dispatch("aten.upsample_linear1d.default", input, sizes, align_corners, scale)

    def _two_scales(scales):
        return (scales[0] if len(scales) > 0 else None), (scales[1] if len(scales) > 1 else None)

    def _leaf_sizes(output_size, rank):
        if output_size is None:
            raise RuntimeError(_LEAF_SIZE.format(rank))
        return _int_list(output_size)

    def _one_axis_upsample(input, output_size, scale):
        if scale is None or isinstance(scale, (list, tuple)):
            if (output_size is None) == (scale is None):
                raise RuntimeError(_EXACTLY_ONE)
            if output_size is not None:
                return _int_list(output_size), None
            factor = float(scale[0])
            return [int(input.shape[2] * factor)], factor
        return _leaf_sizes(output_size, 1), float(scale)

    def im2col(input, kernel_size, dilation, padding, stride):
        return dispatch("aten.im2col.default", input, _pair_list(kernel_size), _pair_list(dilation),
                        _pair_list(padding), _pair_list(stride))

    def col2im(input, output_size, kernel_size, dilation, padding, stride):
        return dispatch("aten.col2im.default", input, _pair_list(output_size), _pair_list(kernel_size),
                        _pair_list(dilation), _pair_list(padding), _pair_list(stride))

    def leaky_relu(input, negative_slope=0.01):
        return dispatch("aten.leaky_relu.default", input, negative_slope)

    def glu(input, dim=-1):
        return dispatch("aten.glu.default", input, dim)

    # Called directly, upstream's losses take no reduction by default ("none",
    # 0); torch.nn.functional always passes one.
    def nll_loss(self, target, weight=None, reduction=0, ignore_index=-100):
        return dispatch("aten.nll_loss_forward.default", self, target, weight, reduction, ignore_index)[0]

    def nll_loss_nd(self, target, weight=None, reduction=0, ignore_index=-100):
        rank = self.dim()
        if rank < 1:
            raise ValueError("Expected 1 or more dimensions (got {})".format(rank))
        if rank != 1 and self.shape[0] != target.shape[0]:
            raise ValueError("Expected input batch_size ({}) to match target batch_size ({}).".format(
                self.shape[0], target.shape[0]))
        if rank > 2:
            raise NotImplementedError(_NLL_RANK_REFUSAL.format(rank))
        return nll_loss(self, target, weight, reduction, ignore_index)

    def cross_entropy_loss(self, target, weight=None, reduction=0, ignore_index=-100, label_smoothing=0.0):
        if tuple(self.shape) == tuple(target.shape):
            raise NotImplementedError(_CE_PROB_REFUSAL)
        # A negative smoothing is no smoothing, as upstream takes it; above 1 it is refused.
        if label_smoothing > 1.0:
            raise RuntimeError("label_smoothing must be between 0.0 and 1.0. Got: {:g}".format(label_smoothing))
        class_dim = 0 if self.dim() == 1 else 1
        logp = module.TensorBase.log_softmax(self, class_dim, self.dtype)
        loss = nll_loss_nd(logp, target, weight, reduction, ignore_index)
        if label_smoothing > 0:
            smooth = _smoothing_term(logp, target, weight, reduction, ignore_index, class_dim)
            classes = self.shape[class_dim]
            loss = dispatch("aten.add.Tensor", dispatch("aten.mul.Scalar", loss, 1 - label_smoothing),
                            dispatch("aten.mul.Scalar", smooth, label_smoothing / classes))
        return loss

    def _smoothing_term(logp, target, weight, reduction, ignore_index, class_dim):
        # The uniform part of a smoothed target: minus the (weighted) sum of the log-probabilities over the
        # classes, zero where the target is ignored, reduced as nll_loss reduces its own term.
        if weight is not None:
            shape = [1] * logp.dim()
            shape[class_dim] = weight.shape[0]
            logp = dispatch("aten.mul.Tensor", logp, dispatch("aten.view.default", weight, shape))
        smooth = dispatch("aten.neg.default", dispatch("aten.sum.dim_IntList", logp, [class_dim], False))
        ignored = dispatch("aten.eq.Scalar", target, ignore_index)
        smooth = dispatch("aten.masked_fill.Scalar", smooth, ignored, 0.0)
        if reduction == 0:
            return smooth
        total = dispatch("aten.sum.default", smooth)
        if reduction != 1:
            return total
        kept = dispatch("aten.logical_not.default", ignored)
        if weight is None:
            return dispatch("aten.div.Tensor", total, dispatch("aten.sum.default", kept))
        picked = dispatch("aten.gather.default", weight, 0, dispatch("aten.masked_select.default", target, kept))
        return dispatch("aten.div.Tensor", total, dispatch("aten.sum.default", picked))

    def mse_loss(self, target, reduction=0):
        if not (_float_or_complex(self.dtype) or _float_or_complex(target.dtype)):
            dtype = self.dtype if self.dtype == target.dtype else dispatch("aten.sub.Tensor", self, target).dtype
            raise NotImplementedError("\"mse_cpu\" not implemented for '{}'".format(_element_type_name(dtype, 1)))
        diff = dispatch("aten.sub.Tensor", self, target)
        loss = dispatch("aten.mul.Tensor", diff, diff)
        if reduction == 0:
            return loss
        return dispatch("aten.mean.default" if reduction == 1 else "aten.sum.default", loss)

    module._shim_nn_implemented = list(_NN_IMPLEMENTED)
    if nn is None:
        return
    for fn in (linear, silu, elu, gelu, scaled_dot_product_attention, adaptive_avg_pool2d, hardtanh, avg_pool2d,
               one_hot, pad, softplus, upsample_bilinear2d, upsample_bicubic2d, upsample_nearest2d,
               upsample_nearest1d, upsample_linear1d, im2col, col2im, leaky_relu, glu, nll_loss, nll_loss_nd,
               cross_entropy_loss, mse_loss):
        name = fn.__name__
        if name in _NN_TAKING_OUT:
            fn = _refusing_out(fn, "torch._C._nn." + name)
        setattr(nn, name, _named(fn, name, "torch._C._nn"))
