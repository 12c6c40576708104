"""Label types, transcribed schema texts, constant answers and build flags."""


def _upstream_type_name(value):
    """The name of `value`'s type as upstream spells it in its argument errors."""
    c_module = sys.modules.get("torch._C")
    if c_module is not None:
        for class_name in ("TensorBase", "Tensor"):
            cls = getattr(c_module, class_name, None)
            if isinstance(cls, type) and isinstance(value, cls):
                return "Tensor"
    cls = type(value)
    module_name = getattr(cls, "__module__", None)
    if module_name in ("builtins", None):
        return cls.__name__
    return module_name + "." + cls.__name__


def _label_repr(self):
    return "torch." + self._shim_name


def _label_reduce_ex(self, protocol):
    """A label pickles as the global torch.<name> and copies as itself. A
    memory format pickles only from protocol 4, where a global may be named
    by a dotted path; below it torch refuses it (torch.save's default is 2)."""
    if type(self).__name__ == "memory_format" and protocol < 4:
        raise TypeError(f"cannot pickle {self!r} with pickle protocol {protocol}: a memory format pickles "
                        f"from protocol 4")
    return self._shim_name


_LABEL_KINDS = ("layout", "memory_format", "qscheme")


def _install_namespace_types(module, namespace):
    """Creates the layout, memory-format and qscheme labels named by the manifest's namespace table."""
    for kind in _LABEL_KINDS:
        label_type = getattr(module, kind, None)
        if not isinstance(label_type, type):
            label_type = _ShimMeta(kind, (), {"__module__": "torch", "__init__": _permissive_init})
            setattr(module, kind, label_type)
        for name, row_kind in namespace.items():
            if row_kind != kind or hasattr(module, name):
                continue
            label = label_type.__new__(label_type)
            label._shim_name = name
            setattr(module, name, label)
            label_type.__repr__ = _label_repr
            label_type.__reduce_ex__ = _label_reduce_ex
            label_type.__str__ = _label_repr


def _constant_function(qualname, value):
    """A function that ignores its arguments and returns `value`."""

    def constant(*args, **kwargs):
        return value

    constant.__name__ = qualname.rpartition(".")[2]
    constant.__qualname__ = qualname
    return constant


# Operators registered upstream by compiled distributed code only.
_NON_ATEN_SCHEMA_TEXT = (
    "_c10d_functional::_wrap_tensor_autograd(Tensor input) -> Tensor",
    "_c10d_functional::all_gather_into_tensor(Tensor input, int group_size, Any group_name) -> Tensor",
    "_c10d_functional::all_gather_into_tensor_coalesced(Tensor[] inputs, int group_size, Any group_name) -> Tensor[]",
    "_c10d_functional::all_gather_into_tensor_out(Tensor input, int group_size, Any group_name, *, Tensor(a!) out) -> Tensor(a!)",
    "_c10d_functional::all_reduce(Tensor input, str reduce_op, Any group_name) -> Tensor",
    "_c10d_functional::all_reduce_(Tensor(a!) input, str reduce_op, Any group_name) -> Tensor(a!)",
    "_c10d_functional::all_reduce_coalesced(Tensor[] inputs, str reduce_op, Any group_name) -> Tensor[]",
    "_c10d_functional::all_reduce_coalesced_(Tensor[](a!) inputs, str reduce_op, Any group_name) -> Tensor[](a!)",
    "_c10d_functional::all_to_all_single(Tensor input, SymInt[] output_split_sizes, SymInt[] input_split_sizes, Any group_name) -> Tensor",
    "_c10d_functional::batch_p2p_ops(str[] op_list, int[] peer_list, int[] tag_list, Tensor[] tensors, str group_name) -> Tensor[]",
    "_c10d_functional::broadcast(Tensor input, int src, Any group_name) -> Tensor",
    "_c10d_functional::broadcast_(Tensor(a!) input, int src, Any group_name) -> Tensor(a!)",
    "_c10d_functional::irecv(Tensor tensor, int src, int tag, str group_name) -> Tensor",
    "_c10d_functional::isend(Tensor tensor, int dst, int tag, str group_name) -> Tensor",
    "_c10d_functional::reduce_scatter_tensor(Tensor input, str reduce_op, int group_size, Any group_name) -> Tensor",
    "_c10d_functional::reduce_scatter_tensor_coalesced(Tensor[] inputs, str reduce_op, int group_size, Any group_name) -> Tensor[]",
    "_c10d_functional::reduce_scatter_tensor_out(Tensor input, str reduce_op, int group_size, Any group_name, *, Tensor(a!) out) -> Tensor(a!)",
    "_c10d_functional::wait_tensor(Tensor tensor) -> Tensor",
    "_c10d_functional_autograd::all_gather_into_tensor(Tensor input, int group_size, Any group_name) -> Tensor",
    "_c10d_functional_autograd::all_to_all_single(Tensor input, SymInt[] output_split_sizes, SymInt[] input_split_sizes, Any group_name) -> Tensor",
    "_c10d_functional_autograd::reduce_scatter_tensor(Tensor input, str reduce_op, int group_size, Any group_name) -> Tensor",
    "_dtensor::shard_dim_alltoall(Tensor input, int gather_dim, int shard_dim, Any group_name) -> Tensor",
)

# Aten schemas upstream synthesises at build time, absent from the declaration file.
_GENERATED_ATEN_SCHEMA_TEXT = (
    "aten::_batch_norm_with_update_functional(Tensor input, Tensor? weight, Tensor? bias, Tensor running_mean, Tensor running_var, float momentum, float eps) -> (Tensor, Tensor, Tensor, Tensor, Tensor running_mean_out, Tensor running_var_out)",
    "aten::_fused_adam(Tensor[] self, Tensor[] grads, Tensor[] exp_avgs, Tensor[] exp_avg_sqs, Tensor[] max_exp_avg_sqs, Tensor[] state_steps, *, float lr, float beta1, float beta2, float weight_decay, float eps, bool amsgrad, bool maximize, Tensor? grad_scale=None, Tensor? found_inf=None) -> (Tensor[] self_out, Tensor[] grads_out, Tensor[] exp_avgs_out, Tensor[] exp_avg_sqs_out, Tensor[] max_exp_avg_sqs_out)",
    "aten::_fused_adam.tensor_lr(Tensor[] self, Tensor[] grads, Tensor[] exp_avgs, Tensor[] exp_avg_sqs, Tensor[] max_exp_avg_sqs, Tensor[] state_steps, *, Tensor lr, float beta1, float beta2, float weight_decay, float eps, bool amsgrad, bool maximize, Tensor? grad_scale=None, Tensor? found_inf=None) -> (Tensor[] self_out, Tensor[] grads_out, Tensor[] exp_avgs_out, Tensor[] exp_avg_sqs_out, Tensor[] max_exp_avg_sqs_out)",
    "aten::_fused_adamw(Tensor[] self, Tensor[] grads, Tensor[] exp_avgs, Tensor[] exp_avg_sqs, Tensor[] max_exp_avg_sqs, Tensor[] state_steps, *, float lr, float beta1, float beta2, float weight_decay, float eps, bool amsgrad, bool maximize, Tensor? grad_scale=None, Tensor? found_inf=None) -> (Tensor[] self_out, Tensor[] grads_out, Tensor[] exp_avgs_out, Tensor[] exp_avg_sqs_out, Tensor[] max_exp_avg_sqs_out)",
    "aten::_fused_adamw.tensor_lr(Tensor[] self, Tensor[] grads, Tensor[] exp_avgs, Tensor[] exp_avg_sqs, Tensor[] max_exp_avg_sqs, Tensor[] state_steps, *, Tensor lr, float beta1, float beta2, float weight_decay, float eps, bool amsgrad, bool maximize, Tensor? grad_scale=None, Tensor? found_inf=None) -> (Tensor[] self_out, Tensor[] grads_out, Tensor[] exp_avgs_out, Tensor[] exp_avg_sqs_out, Tensor[] max_exp_avg_sqs_out)",
    "aten::_index_put_impl(Tensor self, Tensor?[] indices, Tensor values, bool accumulate=False, bool unsafe=False) -> Tensor",
    "aten::_native_batch_norm_legit_functional(Tensor input, Tensor? weight, Tensor? bias, Tensor running_mean, Tensor running_var, bool training, float momentum, float eps) -> (Tensor, Tensor, Tensor, Tensor running_mean_out, Tensor running_var_out)",
    "aten::add(Scalar a, Scalar b) -> Scalar",
    "aten::copysign(Scalar a, Scalar b) -> float",
    "aten::div(Scalar a, Scalar b) -> float",
    "aten::mul(Scalar a, Scalar b) -> Scalar",
    "aten::sub(Scalar a, Scalar b) -> Scalar",
    "aten::exponential(Tensor self, float lambd=1., *, Generator? generator=None) -> Tensor",
    "aten::geometric(Tensor self, float p, *, Generator? generator=None) -> Tensor",
    "aten::log_normal(Tensor self, float mean=1., float std=2., *, Generator? generator=None) -> Tensor",
    "aten::native_dropout_backward.out(Tensor grad_output, Tensor mask, float scale, *, Tensor(a!) out) -> Tensor(a!)",
    "aten::rrelu_with_noise_functional(Tensor self, Tensor noise, Scalar lower=0.125, Scalar upper=0.33333333333333331, bool training=False, Generator? generator=None) -> (Tensor, Tensor noise_out)",
    "aten::uniform(Tensor self, float from=0., float to=1., *, Generator? generator=None) -> Tensor",
)


def _build_transcribed_schemas():
    schemas = {}
    for text in _NON_ATEN_SCHEMA_TEXT + _GENERATED_ATEN_SCHEMA_TEXT:
        schema = _Schema.parse(text)
        schemas[(schema.name, schema.overload_name)] = schema
    return schemas


_TRANSCRIBED_SCHEMAS = _build_transcribed_schemas()

# Module functions whose return value torch's Python files consume.
_DISCOVERED_RETURNS = {
    "_dlpack_exchange_api": None,
    "_get_custom_class_python_wrapper": None,
    "_register_opaque_type": None,
    "_tracer_warn_use_python": None,
    "_dispatch_get_computed_kernel_for_dispatch_key": None,
    "_xpu_getDeviceCount": 0,
    "_mtia_isBuilt": False,
    "_mtia_isInBadFork": False,
    "_get_privateuse1_backend_name": "privateuseone",
    "_log_api_usage_once": None,
    "_log_api_usage_metadata": None,
    "_get_tracing_state": None,
}

# Facts about the build: no CUDA, XPU, MKLDNN, cuDNN, cuSPARSELt, KleidiAI,
# MAGMA, MKL, LAPACK, OpenMP or FFT library behind these names. `_has_mps` is
# overwritten later by the Metal probe.
_BUILD_FLAGS = {
    "_has_mps": False,
    "_has_cuda": False,
    "_has_xpu": False,
    "_has_mkldnn": False,
    "_has_cudnn": False,
    "_has_cusparselt": False,
    "_has_kleidiai": False,
    "_has_magma": False,
    "_has_mkldnn_acl": False,
    "has_mkl": False,
    "has_lapack": False,
    "has_openmp": False,
    "has_spectral": False,
    "_GLIBCXX_USE_CXX11_ABI": False,
}

# Members of synthesised types, keyed "Type.member".
_DISCOVERED_TYPE_RETURNS = {
    "ErrorReport.call_stack": "",
}


def _install_answer_tables(module):
    """Installs the constant functions, the build flags and the type members above."""
    for name, value in _DISCOVERED_RETURNS.items():
        setattr(module, name, _constant_function("torch._C." + name, value))
    for name, value in _BUILD_FLAGS.items():
        setattr(module, name, value)
    for key, value in _DISCOVERED_TYPE_RETURNS.items():
        type_name, _, member = key.partition(".")
        owner = getattr(module, type_name, None)
        if owner is None:
            continue
        setattr(owner, member, staticmethod(_constant_function("torch._C." + key, value)))
