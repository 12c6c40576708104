"""torch.Size, schema mutability information and the hand-written surface members.

The install sequence creates these itself instead of leaving placeholders:
`Size`, `_SchemaInfo`, a few `_linalg`, `_fft` and `_monitor` members, the
checkpoint-archive path constants, the `eval_frame` functions torch._dynamo
calls at import, and the `_VariableFunctions` holder with its wrappers.
"""


class Size(tuple):
    """The shape of a tensor: a tuple of ints, closed under the tuple operations that build tuples."""

    __slots__ = ()

    def __new__(cls, sizes=()):
        items = tuple(sizes)
        for item in items:
            if type(item) is not int:
                return tuple.__new__(cls, _size_items(items))
        return tuple.__new__(cls, items)

    def numel(self):
        n = 1
        for item in self:
            n *= item
        return n

    def __repr__(self):
        return "torch.Size([" + ", ".join(repr(item) for item in self) + "])"

    __str__ = __repr__

    def __getitem__(self, index):
        result = tuple.__getitem__(self, index)
        if isinstance(index, slice):
            return Size(result)
        return result

    def __add__(self, other):
        result = tuple.__add__(self, other)
        if result is NotImplemented:
            return result
        return Size(result)

    def __radd__(self, other):
        return Size(tuple(other) + tuple(self))

    def __mul__(self, count):
        result = tuple.__mul__(self, count)
        if result is NotImplemented:
            return result
        return Size(result)

    __rmul__ = __mul__

    def __reduce__(self):
        # Pickles as a call of torch.Size on its items at every protocol, so
        # a file written at protocol 0 or 1 loads where torch.Size refuses
        # tuple.__new__.
        return (type(self), (tuple(self),))


Size.__module__ = "torch"
Size.__qualname__ = "Size"


def _size_items(items):
    """Items that are not plain ints, read as upstream reads them: numpy integers kept, anything else with an
    integer index (a bool, a one-element integer tensor) as that int, the rest refused with a TypeError."""
    import operator

    out = []
    for i, item in enumerate(items):
        kind = type(item)
        if isinstance(item, int) and kind is not bool or kind.__module__ == "numpy" and hasattr(kind, "__index__"):
            try:
                operator.index(item)
                out.append(item)
                continue
            except TypeError:
                pass
        try:
            out.append(operator.index(item))
        except TypeError:
            static = not kind.__flags__ & (1 << 9) and kind.__module__ != "builtins"
            name = kind.__module__ + "." + kind.__name__ if static else kind.__name__
            raise TypeError("torch.Size() takes an iterable of 'int' (item {} is '{}')".format(i, name)) from None
    return out


class _SchemaInfo:
    """Which arguments of an operator schema the operator writes."""

    __slots__ = ("_schema", "_writes")

    # Operators whose writes depend on `training` and cannot be read from alias annotations.
    _TRAINING_DEPENDENT_WRITES = {
        "aten::batch_norm": ("running_mean", "running_var"),
        "aten::_batch_norm_impl_index": ("running_mean", "running_var"),
        "aten::cudnn_batch_norm": ("running_mean", "running_var"),
        "aten::instance_norm": ("running_mean", "running_var"),
        "aten::miopen_batch_norm": ("running_mean", "running_var"),
        "aten::native_batch_norm": ("running_mean", "running_var"),
        "aten::native_batch_norm.out": ("running_mean", "running_var"),
    }

    def __init__(self, schema):
        if not isinstance(schema, _Schema):
            raise TypeError("_SchemaInfo(): expected a FunctionSchema, got {}".format(type(schema).__name__))
        self._schema = schema
        writes = {}
        for argument in schema.arguments:
            info = argument.alias_info
            writes[argument.name] = bool(info is not None and info.is_write)
        key = schema.name + ("." + schema.overload_name if schema.overload_name else "")
        for name in self._TRAINING_DEPENDENT_WRITES.get(key, ()):
            if name in writes:
                writes[name] = True
        self._writes = writes

    def is_mutable(self, name=None):
        if name is None:
            return any(self._writes.values())
        return self._writes.get(name, False)

    def has_argument(self, name):
        return name in self._writes

    def __repr__(self):
        return "<torch._C._SchemaInfo for " + str(self._schema) + ">"


_SchemaInfo.__module__ = "torch._C"
_SchemaInfo.__qualname__ = "_SchemaInfo"

# Fixed paths inside a .pt2 archive.
_PT2_ARCHIVE_CONSTANTS = {
    "AOTINDUCTOR_DIR": "data/aotinductor/",
    "ARCHIVE_FORMAT_PATH": "archive_format",
    "ARCHIVE_FORMAT_VALUE": "pt2",
    "ARCHIVE_ROOT_NAME": "package",
    "ARCHIVE_VERSION_PATH": "archive_version",
    "ARCHIVE_VERSION_VALUE": "0",
    "CONSTANTS_CONFIG_FILENAME_FORMAT": "data/constants/{}_constants_config.json",
    "CONSTANTS_DIR": "data/constants/",
    "CONSTANTS_PARAM_CONFIG_FORMAT": "data/constants/{}_model_constants_config.json",
    "CUSTOM_OBJ_FILENAME_PREFIX": "custom_obj_",
    "EXECUTORCH_DIR": "data/executorch/",
    "EXTRA_DIR": "extra/",
    "MODELS_DIR": "models/",
    "MODELS_FILENAME_FORMAT": "models/{}.json",
    "MODULE_INFO_PATH": "extra/module_info.json",
    "MTIA_DIR": "data/mtia",
    "OPAQUE_OBJ_FILENAME_PREFIX": "opaque_obj_",
    "SAMPLE_INPUTS_DIR": "data/sample_inputs/",
    "SAMPLE_INPUTS_FILENAME_FORMAT": "data/sample_inputs/{}.pt",
    "TENSOR_CONSTANT_FILENAME_PREFIX": "tensor_",
    "TS_SAMPLE_INPUTS_FILENAME_FORMAT": "extra/{}.forward.sample_input.pt",
    "WEIGHTS_CONFIG_FILENAME_FORMAT": "data/weights/{}_weights_config.json",
    "WEIGHTS_DIR": "data/weights/",
    "WEIGHTS_PARAM_CONFIG_FORMAT": "data/weights/{}_model_param_config.json",
    "WEIGHT_FILENAME_PREFIX": "weight_",
    "XL_MODEL_WEIGHTS_DIR": "xl_model_weights/",
    "XL_MODEL_WEIGHTS_PARAM_CONFIG_PATH": "xl_model_weights/model_param_config",
}

_COMPILE_UNAVAILABLE = (
    "torch.compile is not available in this build. It needs CPython's PEP 523 frame-evaluation hook "
    "(_PyInterpreterState_SetEvalFrameFunc), which is outside the stable ABI this extension is built "
    "against (abi3-py313); see docs/graph/COMPILE.md. Use torch.export or the capture API "
    "(docs/graph/CAPTURE.md) for a graph.")


_DYNAMO_TRACING_UNAVAILABLE = (
    "dynamo tracing (torch.export.export(strict=True)) is not available in this build: it is torch.compile's "
    "bytecode analysis, whose native half (CPython's per-opcode inline-cache table "
    "torch._C._dynamo.eval_frame.py_opcode_caches, guards, frame evaluation) this build does not carry; see "
    "torch.compile. torch.export.export with strict=False (the default) traces without it.")


class _OpcodeCachesRefusal:
    """Stands for dynamo's table of inline-cache sizes per opcode: reading it refuses dynamo tracing by name."""

    __slots__ = ()

    def __getitem__(self, opcode):
        raise NotImplementedError(_DYNAMO_TRACING_UNAVAILABLE)

    def __repr__(self):
        return "<torch._C shim: torch._C._dynamo.eval_frame.py_opcode_caches (dynamo tracing unavailable)>"


def _named(fn, name, module_name=None):
    fn.__name__ = name
    fn.__qualname__ = name
    if module_name is not None:
        fn.__module__ = module_name
    return fn


def _out_refusal(shown):
    """The refusal of a tensor given as out= to a function `shown` (its
    public name) that upstream serves with out= and that here only returns
    a fresh tensor: refused by name, before anything is computed or written,
    rather than answered beside the tensor given."""
    return NotImplementedError("not implemented in torch._C shim: {}(out=...) -- upstream writes the result into "
                               "the tensor given; this shim only returns a fresh tensor".format(shown))


def _refusing_out(fn, shown):
    """`fn` as a function that also takes upstream's keyword-only out=:
    None computes as without it, a tensor is refused (_out_refusal). Python
    names `fn` in its refusals of the arguments: by its plain name, as before."""
    fn.__qualname__ = fn.__name__

    def taking_out(*args, out=None, **kwargs):
        if out is not None:
            raise _out_refusal(shown)
        return fn(*args, **kwargs)
    return taking_out


def _make_linalg_qr(dispatch):
    def linalg_qr(A, mode="reduced", *, out=None):
        if out is not None:
            raise NotImplementedError(
                "not implemented in torch._C shim: torch._C._linalg.linalg_qr(out=...) -- upstream writes the "
                "factorisation into the tensors given and returns them; this shim only allocates its own")
        return dispatch("aten.linalg_qr.default", A, mode)
    return _named(linalg_qr, "linalg_qr", "torch._C._linalg")


def _make_linalg_norm(dispatch):
    def linalg_norm(A, ord=None, dim=None, keepdim=False, *, out=None, dtype=None):
        if out is not None:
            raise NotImplementedError("not implemented in torch._C shim: torch._C._linalg.linalg_norm(out=...)")
        if isinstance(ord, str):
            raise NotImplementedError(
                "not implemented in torch._C shim: torch._C._linalg.linalg_norm(ord={}) -- a matrix norm. "
                "Upstream routes 'fro' and 'nuc' to linalg_matrix_norm; 'nuc' needs singular values and 'fro' "
                "is a different reduction from the flattened vector 2-norm. This shim has "
                "aten.linalg_vector_norm.default and no matrix-norm kernel".format(repr(ord)))
        if dim is not None:
            if isinstance(dim, int):
                dim = [dim]
            else:
                dim = list(dim)
                if len(dim) > 1:
                    raise NotImplementedError(
                        "not implemented in torch._C shim: torch._C._linalg.linalg_norm(dim={}) -- a {}-tuple "
                        "`dim` selects upstream's matrix norm (linalg_matrix_norm), which this shim has no "
                        "kernel for".format(repr(tuple(dim)), len(dim)))
        elif ord is not None and A.dim() != 1:
            raise NotImplementedError(
                "not implemented in torch._C shim: torch._C._linalg.linalg_norm(ord={}, dim=None) on a "
                "{}-dimensional input -- with `dim=None` and an explicit `ord`, upstream requires a 1-D or 2-D "
                "input and takes the MATRIX norm when it is 2-D. Only the 1-D case is a vector norm, and only "
                "that one is implemented here. Pass `dim=-1` for the per-row vector norm, which is what the "
                "callers this was written for spell".format(repr(ord), A.dim()))
        p = 2 if ord is None else ord
        if dtype is not None:
            return dispatch("aten.linalg_vector_norm.default", A, p, dim, keepdim, dtype=dtype)
        return dispatch("aten.linalg_vector_norm.default", A, p, dim, keepdim)
    return _named(linalg_norm, "linalg_norm", "torch._C._linalg")


class _WaitCounter:
    """A wait counter that counts nothing: its guard is a null context."""

    def __init__(self, key):
        self.key = key

    def guard(self):
        return contextlib.nullcontext()


_WaitCounter.__module__ = "torch._C._monitor"


def _install_submodule_members(module, dispatch, overloads):
    """The hand-written members of the _linalg, _fft and _monitor submodules."""
    linalg = getattr(module, "_linalg", None)
    fft = getattr(module, "_fft", None)
    monitor = getattr(module, "_monitor", None)
    if linalg is not None:
        linalg.linalg_vector_norm = _torch_level_function("linalg_vector_norm", dispatch, overloads)
    if fft is not None:
        _install_fft_members(module, dispatch, fft)
    if linalg is not None:
        linalg.linalg_qr = _make_linalg_qr(dispatch)
        linalg.linalg_norm = _make_linalg_norm(dispatch)
    if monitor is not None:
        monitor._WaitCounter = _WaitCounter


def _install_pt2_archive_constants(module):
    """The module of .pt2 archive path constants, below the _export submodule."""
    export = getattr(module, "_export", None)
    if export is None:
        return None
    name = "torch._C._export.pt2_archive_constants"
    constants = types.ModuleType(name)
    for key, value in _PT2_ARCHIVE_CONSTANTS.items():
        setattr(constants, key, value)
    export.pt2_archive_constants = constants
    sys.modules[name] = constants
    return constants


def _require_true_false(value):
    if not isinstance(value, bool):
        raise TypeError("expected True/False")


def _require_exact_int(value):
    if not isinstance(value, int):
        raise TypeError("expected an int")


def _exchanger(name, cell, check):
    """A setter that checks its value, keeps it in `cell` and returns the one before."""
    def exchange(value):
        check(value)
        previous = cell[0]
        cell[0] = value
        return previous
    return _named(exchange, name)


def _install_eval_frame(module, prefix):
    """The _dynamo.eval_frame module; `prefix` is the module's __name__."""
    dynamo = getattr(module, "_dynamo", None)
    if dynamo is None:
        return None
    name = prefix + "._dynamo.eval_frame"
    eval_frame = types.ModuleType(name)
    eval_frame.__path__ = []
    _attach_module_catchall(eval_frame)
    callback_cell = [None]

    def set_guard_error_hook(hook):
        return None

    def set_code_exec_strategy(code, strategy):
        return None

    def set_eval_frame(callback):
        if callback is not None:
            raise NotImplementedError(_COMPILE_UNAVAILABLE)
        previous = callback_cell[0]
        callback_cell[0] = None
        return previous

    def get_eval_frame_callback():
        return callback_cell[0]

    for fn in (set_guard_error_hook, set_code_exec_strategy, set_eval_frame, get_eval_frame_callback):
        setattr(eval_frame, fn.__name__, _named(fn, fn.__name__))
    # Switches the compiler would read; nothing compiles here, so each only keeps its value and hands back the
    # one before, as upstream's do in a process that never compiled.
    isolate_cell = [-1]
    for setter, cell, check in (
            ("set_eval_frame_isolate_recompiles_id", isolate_cell, _require_exact_int),
            ("set_skip_guard_eval_unsafe", [False], _require_true_false),
            ("set_fullgraph_compiled_frame_count", [-1], operator.index),
            ("set_fullgraph_error_on_nested_compile", [False], _require_true_false)):
        setattr(eval_frame, setter, _exchanger(setter, cell, check))
    eval_frame.py_opcode_caches = _OpcodeCachesRefusal()
    eval_frame.get_eval_frame_isolate_recompiles_id = _named(lambda: isolate_cell[0],
                                                             "get_eval_frame_isolate_recompiles_id")
    dynamo.eval_frame = eval_frame
    sys.modules[name] = eval_frame
    return eval_frame


def _scalar_tensor_dtype_name(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, numbers.Integral):
        return "int64"
    return "float32"


def _number_kind(value):
    """0 bool, 1 integer, 2 floating point (Python's or numpy's numbers:
    numpy's bool reads as a float), or None for anything else (complex
    numbers included: no complex tensor is made from one here)."""
    if isinstance(value, bool):
        return 0
    if _is_numpy_bool(value):
        return 2
    if isinstance(value, numbers.Integral):
        return 1
    if isinstance(value, numbers.Real):
        return 2
    return None


def _dtype_kind(dtype):
    """A dtype's kind as _number_kind counts them (complex ones 3)."""
    if dtype.is_complex:
        return 3
    if dtype.is_floating_point:
        return 2
    return 0 if str(dtype) == "torch.bool" else 1


_DOUBLE_DTYPE_NAMES = ("torch.float64", "torch.complex128")
_REDUCED_DTYPE_NAMES = ("torch.float16", "torch.bfloat16")


def _wrapped_number(module, dispatch, value):
    """A number as a 0-dim tensor of its own wide type (bool, int64 or float32);
    a float beyond float32's range becomes its infinity, as a cast makes it."""
    name = _scalar_tensor_dtype_name(value)
    if name == "float32" and abs(value) > _FLOAT32_MAX and not math.isinf(value):
        wide = dispatch("aten.scalar_tensor.default", value, dtype=module.float64)
        return dispatch("aten._to_copy.default", wide, dtype=module.float32)
    return dispatch("aten.scalar_tensor.default", value, dtype=getattr(module, name))


_FLOAT32_MAX = 3.4028234663852886e38
_TRUE_DIVISIONS = ("div", "divide", "true_divide")
# The operators that read a number in a tensor slot as a tensor of the
# number's own type (a float as a double), whatever it meets.
_NUMBER_CONVERSIONS = ("to", "_to_copy", "copy")


def _slot_number(value):
    """A number as a tensor slot reads it: numpy's bool and numpy's complex
    numbers that are no Python complex (complex64) as floats, the latter
    its real part (numpy warns of the lost imaginary part)."""
    if _is_numpy_bool(value):
        return float(value)
    if isinstance(value, numbers.Complex) and not isinstance(value, (complex, numbers.Real)):
        return float(value)
    return value


def _is_unsigned_number(value):
    """An int from 2**63 up to 2**64: upstream's unsigned 64-bit number."""
    return type(value) is int and _INT64_LIMIT <= value < 2 * _INT64_LIMIT


def _unsigned_promotion_refusal(other):
    return RuntimeError("Promotion for uint16, uint32, uint64 types is not supported, attempted to promote {} and "
                        "UInt64".format(other))


def _unsigned_operand(value, name, other, true_division, tensor_base):
    """An unsigned number (_is_unsigned_number) as the Python number it
    becomes beside `other`: its float value where the operator computes in
    floats, else its int64 bits. Beside a bool it is refused (a subtraction
    refuses the bool first), and beside an integer number too: two numbers
    promote to an unsigned type, which no kernel serves (upstream refuses it
    by name unless a true division makes floats of both)."""
    if isinstance(other, tensor_base):
        kind = _dtype_kind(other.dtype)
        if kind == 0 and name != "sub":
            raise _unsigned_promotion_refusal("Bool")
        return float(value) if true_division or kind >= 2 else value - 2 * _INT64_LIMIT
    if _is_unsigned_number(other):
        if true_division:
            return float(value)
        raise NotImplementedError("aten.{}: two unsigned 64-bit numbers are {}an unsigned 64-bit tensor".format(
            name, _NOT_IMPLEMENTED))
    kind = _number_kind(other)
    if kind == 2 or isinstance(other, complex):
        return float(value)
    if kind == 0 and name == "sub":
        return value - 2 * _INT64_LIMIT
    if kind is not None:
        raise _unsigned_promotion_refusal("Bool" if kind == 0 else "Long")
    return float(value) if true_division else value - 2 * _INT64_LIMIT


def _number_operand(module, dispatch, tensor_base, name, value, other, true_division=None):
    """A number in a tensor slot of an arithmetic operator as upstream reads
    it: a 0-dim tensor of the dtype the operator computes in (the other
    operand's unless the number's kind is higher), its value converted from
    the number's own wide type (so an integer wraps round as a cast does and
    a float beyond the dtype's range becomes an infinity). A division is true
    unless it rounds (`true_division` False); it keeps an integer number as
    it is: its integer inputs become floats before they meet; subtraction
    keeps a bool, which it refuses. An unsigned number: _unsigned_operand.
    A conversion (_NUMBER_CONVERSIONS) reads the number as a tensor of its
    own type, a float as a double."""
    if true_division is None:
        true_division = name in _TRUE_DIVISIONS
    if _is_unsigned_number(value):
        if name in _NUMBER_CONVERSIONS:
            raise NotImplementedError("aten.{}: an unsigned 64-bit number is {}an unsigned 64-bit tensor".format(
                name, _NOT_IMPLEMENTED))
        value = _unsigned_operand(value, name, other, true_division, tensor_base)
    kind = _number_kind(value)
    if kind == 2 and (name in _NUMBER_CONVERSIONS or (
            isinstance(other, tensor_base) and str(other.dtype) in _DOUBLE_DTYPE_NAMES)):
        # A float number meets a double operand as the double it is.
        return dispatch("aten.scalar_tensor.default", value, dtype=module.float64)
    wide = _wrapped_number(module, dispatch, value)
    if name in _NUMBER_CONVERSIONS or not isinstance(other, tensor_base) or (kind == 0 and name == "sub"):
        return wide
    other_kind = _dtype_kind(other.dtype)
    if kind > other_kind:
        if kind < 2 or true_division:
            return wide
        return dispatch("aten._to_copy.default", wide, dtype=module.get_default_dtype())
    if true_division and other_kind < 2:
        return wide
    if str(other.dtype) in _REDUCED_DTYPE_NAMES and other.dim() > 0:
        # The operator computes a reduced float in float32: the number meets it
        # there (a 0-dim operand would then take float32 from the number), an
        # integer as its float32 value, beyond the reduced type's range too.
        return wide if kind == 2 else dispatch("aten._to_copy.default", wide, dtype=module.float32)
    return dispatch("aten._to_copy.default", wide, dtype=other.dtype)


def _number_receiver_answer(module, dispatch, key, receiver, args, kwargs):
    """An in-place arithmetic overload whose receiver (self) was the number
    `receiver`, its operands read (`args`, `kwargs`), as upstream answers it:
    the number is a 0-dim tensor of its own wide type (bool, int64, unsigned,
    double), which takes the out-of-place result if that result has no
    dimensions and its type casts into the receiver's (a float into an
    integer does not); the answer is the receiver's new value as a Python
    number."""
    op, _, overload = key.rpartition(".")
    result = dispatch(op.rstrip("_") + "." + overload, *args, **kwargs)
    if result.dim() != 0:
        raise RuntimeError("output with shape [] doesn't match the broadcast shape [{}]".format(
            ", ".join(str(n) for n in result.shape)))
    unsigned = _is_unsigned_number(receiver)
    own = ("bool", "uint64" if unsigned else "int64", "float64")[_number_kind(receiver)]
    if _dtype_kind(result.dtype) > _dtype_kind(getattr(module, own)):
        raise RuntimeError("result type {} can't be cast to the desired output type {}".format(
            _SCALAR_TYPE_NAMES[str(result.dtype).rpartition(".")[2]], _SCALAR_TYPE_NAMES[own]))
    value = result.item()
    if own == "bool":
        return bool(value)
    if own == "float64":
        return float(value)
    return int(value) % (2 * _INT64_LIMIT) if unsigned else int(value)


def _install_variable_functions(module, dispatch, overloads, varfns, tensor_base):
    """Builds the _VariableFunctions holder and sets it on the module; returns it."""

    class _VariableFunctionsClass:
        def __getattr__(self, name):
            if name.startswith("__") and name.endswith("__"):
                raise AttributeError(name)
            fn = _torch_level_function(name, dispatch, overloads)
            self.__dict__[name] = fn
            return fn

    _VariableFunctionsClass.__module__ = "torch._C"
    _VariableFunctionsClass.__qualname__ = "_VariableFunctionsClass"
    holder = _VariableFunctionsClass()
    for name in varfns:
        if not name.startswith("__"):
            holder.__dict__[name] = _torch_level_function(name, dispatch, overloads)

    table_zeros = holder.__dict__.get("zeros") or _torch_level_function("zeros", dispatch, overloads)

    def wrap_scalar(value):
        return _wrapped_number(module, dispatch, value)

    def wrap_leading(name, value, other, rounding_mode):
        return _number_operand(module, dispatch, tensor_base, name, value, other,
                               name in _TRUE_DIVISIONS and rounding_mode is None)

    def leading_number_reader(name, table_fn):
        def fn(input, other, *args, **kwargs):
            if _MODE_STACK and not _is_torch_function_all_disabled():
                return _through_torch_function_modes(fn._face, (input, other) + args, kwargs)
            if not isinstance(input, tensor_base) and _number_kind(input) is not None:
                input = wrap_leading(name, float(input) if _is_numpy_bool(input) else input,
                                     float(other) if _is_numpy_bool(other) else other, kwargs.get("rounding_mode"))
                if not isinstance(other, tensor_base) and _number_kind(other) is not None:
                    other = wrap_scalar(float(other) if _is_numpy_bool(other) else other)
            return table_fn(input, other, *args, **kwargs)
        fn = _named(fn, name)
        # What a torch-function mode is handed: this function, or the direct
        # one installed in front of it.
        fn._face = fn
        return fn

    def zeros(size, *args, **kwargs):
        if _MODE_STACK and not _is_torch_function_all_disabled():
            return _through_torch_function_modes(zeros, (size,) + args, kwargs)
        size = _coerce_symint_size_tensors(module, "zeros", size)
        return table_zeros(size, *args, **kwargs)

    # Upstream reads a number in the first tensor slot of the arithmetic
    # operators as a tensor (torch.add(3, t), and Tensor.__rfloordiv__).
    for name in sorted(_NUMBERS_AS_TENSORS & set(overloads)):
        table_fn = holder.__dict__.get(name) or _torch_level_function(name, dispatch, overloads)
        holder.__dict__[name] = leading_number_reader(name, table_fn)
    holder.__dict__["zeros"] = _named(zeros, "zeros")
    factory = globals().get("_tensor_factory")
    if factory is not None:
        holder.__dict__["tensor"] = factory(module, dispatch)
    for name, attr in (("frombuffer", "_frombuffer"), ("asarray", "_asarray"),
                       ("get_default_dtype", "get_default_dtype"),
                       ("get_num_threads", "get_num_threads"), ("set_num_threads", "set_num_threads")):
        value = getattr(module, attr, None)
        if value is not None:
            holder.__dict__[name] = value
    module._VariableFunctions = holder
    module._VariableFunctionsClass = _VariableFunctionsClass
    module._TensorBase = tensor_base
    return holder
