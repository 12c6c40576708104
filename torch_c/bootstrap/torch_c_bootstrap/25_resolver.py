"""Overload resolution: from a torch.<name>(...) or Tensor.<name>(...) call to an operator key.

Each name of the overload tables lists aten schemas in binding order; a call
takes the first schema that binds and goes to the operator door with the
arguments as keywords under their schema names.
"""
import operator
from itertools import repeat as _repeat

# Base types the resolver has a type test for.
_SCHEMA_BASE_TYPES = frozenset({
    "Tensor", "Scalar", "SymInt", "int", "float", "bool", "str", "ScalarType", "Layout",
    "Device", "MemoryFormat", "Generator",
})

_INT_BASES = frozenset({"int", "SymInt"})

# An int slot reads a C long long: -2**63 <= value < 2**63.
_INT64_LIMIT = 2 ** 63


def _int64(value):
    """An integer as an int slot reads it: one beyond int64 is refused with upstream's ValueError."""
    if not -_INT64_LIMIT <= value < _INT64_LIMIT:
        raise ValueError("Overflow when unpacking long long")
    return value


def _refuse_non_int(value, name, argument):
    """An int parameter of a public function or member takes no bool: Python's, numpy's, or a bool tensor
    (the operator overloads under torch.ops take them as 0 and 1); nor a tensor with dimensions."""
    tensor = _C_TENSORBASE[0] is not None and isinstance(value, _C_TENSORBASE[0])
    if type(value) is bool or _is_numpy_bool(value) or (tensor and (str(value.dtype) == "torch.bool" or value.dim())):
        raise TypeError("{}(): argument '{}' must be int, not {}".format(
            name, argument, "Tensor" if tensor else type(value).__name__))


def _int_argument(value, name, argument):
    """`value` read as an int parameter: anything with __index__ but a bool (_refuse_non_int), within int64."""
    _refuse_non_int(value, name, argument)
    return _int64(operator.index(value))

# Integral dtypes whose one-element tensors stand for an int in a size list.
_SIZE_LIST_TENSOR_DTYPES = ("uint8", "int8", "int16", "int32", "int64")

# Cells filled by install: the TensorBase class; (integral dtype objects, bool
# dtype object); the module, for dtype objects by name.
_C_TENSORBASE = [None]
_C_SYMINT_TENSOR_DTYPES = [None]
_PY_DTYPE_MODULE = [None]



def _fill_resolver_cells(module):
    """Fills the cells above from the module (its TensorBase and dtype objects)."""
    _C_TENSORBASE[0] = module.TensorBase
    _C_SYMINT_TENSOR_DTYPES[0] = (tuple(getattr(module, n) for n in _SIZE_LIST_TENSOR_DTYPES), module.bool)
    _PY_DTYPE_MODULE[0] = module


# The plain kernels read the generator themselves.
_GENERATOR_KEY_ALIAS = {
    "aten.randint.low_generator": "aten.randint.low",
    "aten.randint.generator": "aten.randint.default",
    "aten.randperm.generator": "aten.randperm.default",
}

# A clamp given no bound at all means the same under either overload; the
# scalar one answers it (with upstream's "At least one of 'min' or 'max'").
_UNBOUNDED_CLAMP_KEY_ALIAS = {
    "aten.clamp.Tensor": "aten.clamp.default",
    "aten.clip.Tensor": "aten.clip.default",
    "aten.clamp_.Tensor": "aten.clamp_.default",
}

# Python's operators and members bind a number to the `other` tensor of the
# product, as a wrapped number: computed in float32 and rounded once. The
# mul_.Scalar key alone first rounds its scalar to a float16/bfloat16
# receiver's type, so a member call on such a receiver goes to the tensor key
# (on every other type the two keys give the same result).
_WRAPPED_NUMBER_KEY_ALIAS = {"aten.mul_.Scalar": "aten.mul_.Tensor"}
_WRAPPED_NUMBER_DTYPE_NAMES = ("torch.float16", "torch.bfloat16")


def _wrapped_number_key(key, args):
    alias = _WRAPPED_NUMBER_KEY_ALIAS.get(key)
    # A receiver whose type overrides __torch_function__ hands the call over
    # at the door: its dtype is not read here (the read would ask it too).
    if (alias is not None and args and (type(args[0]) is _EXACT_TENSOR_TYPES[0] or not _tf_first(args[0]))
            and str(getattr(args[0], "dtype", "")) in _WRAPPED_NUMBER_DTYPE_NAMES):
        return alias
    return key


# NumPy spellings of keyword arguments, per name: alias -> canonical.
_NUMPY_KEYWORD_ALIASES = {"mean": {"axis": "dim", "keepdims": "keepdim"}}

_PY_TYPE_TO_DTYPE_NAME = {bool: "bool", int: "int64", float: "float64"}

_FACTORY_REQUIRES_GRAD_REFUSAL = "Only Tensors of floating point and complex dtype can require gradients"

_BOOL_TENSOR_TO_SYMINT = (
    "scalar.isIntegral( false) INTERNAL ASSERT FAILED -- a bool tensor cannot be bound to an "
    "int/SymInt argument; upstream asserts the same thing in torch/csrc/utils/pybind.cpp")

_BOOL_TENSOR_IN_SYMINT_LIST = (
    "Expected scalar.isIntegral( false) to be true, but got false.  (Could this error message be "
    "improved?  If so, please report an enhancement request to PyTorch.)")


def _is_bool_dtype(dtype):
    cell = _C_SYMINT_TENSOR_DTYPES[0]
    if cell is not None:
        return dtype is cell[1] or dtype == cell[1]
    return str(dtype) == "torch.bool"


def _symint_from_tensor(tensor):
    """The single element of a tensor bound to an int position, as an int."""
    if _is_bool_dtype(tensor.dtype):
        raise RuntimeError(_BOOL_TENSOR_TO_SYMINT)
    return int(tensor)


def _is_index_like(value):
    """Whether `value` is an integer by `__index__` (a numpy integer, any
    object with the method) that is not an int, a bool or a tensor."""
    return not isinstance(value, (int, float, complex)) and hasattr(type(value), "__index__") and not (
        _C_TENSORBASE[0] is not None and isinstance(value, _C_TENSORBASE[0]))


def _int_tensor(value):
    """Whether `value` is a one-element tensor of an integral or bool dtype, which an int list reads as an int."""
    tensor_base, cell = _C_TENSORBASE[0], _C_SYMINT_TENSOR_DTYPES[0]
    if tensor_base is None or cell is None or not isinstance(value, tensor_base) or value.numel() != 1:
        return False
    return value.dtype in cell[0] or value.dtype == cell[1]


def _coerce_symint_list(values, bool_tensors=False):
    """An int list with every tensor element and every `__index__` object
    converted to its int. A bool tensor is refused in a SymInt list and read
    as 0 or 1 in an int list (`bool_tensors`), as upstream's binder reads them."""
    tensor_base = _C_TENSORBASE[0]
    for item in values:
        if type(item) is not int and (_is_index_like(item) or (tensor_base is not None and
                                                               isinstance(item, tensor_base))):
            break
    else:
        return values
    out = []
    for item in values:
        if tensor_base is not None and isinstance(item, tensor_base):
            if _is_bool_dtype(item.dtype) and not bool_tensors:
                raise RuntimeError(_BOOL_TENSOR_IN_SYMINT_LIST)
            item = int(item)
        elif type(item) is not int and _is_index_like(item):
            _refuse_symbolic_size(item)
            item = operator.index(item)
        out.append(item)
    return out


_SYMBOLIC_SIZE_UNAVAILABLE = (
    "not implemented in torch._C shim: symbolic sizes -- a tensor here holds concrete sizes, so the size {} "
    "(a symbol of torch.export's dynamic_shapes, or the unbacked size of a data-dependent result) would be "
    "fixed at its example value. Export with static shapes.")


def _refuse_symbolic_size(item):
    """Refuses a SymInt that stands for a symbol rather than a number."""
    node = getattr(item, "node", None)
    maybe_as_int = getattr(node, "maybe_as_int", None)
    if maybe_as_int is not None and maybe_as_int() is None:
        raise NotImplementedError(_SYMBOLIC_SIZE_UNAVAILABLE.format(item))


def _coerce_symint_size_tensors(module, name, size):
    """Upstream's size-list rule for one size argument of `name`."""
    tensor_base = _C_TENSORBASE[0]
    if tensor_base is None or not isinstance(size, (list, tuple)):
        return size
    if not any(isinstance(item, tensor_base) for item in size):
        return size
    cell = _C_SYMINT_TENSOR_DTYPES[0]
    integral = cell[0] if cell is not None else ()
    out = []
    for position, item in enumerate(size, 1):
        if isinstance(item, tensor_base):
            one = item.numel() == 1
            if one and item.dtype in integral:
                item = int(item)
            elif one and _is_bool_dtype(item.dtype):
                raise RuntimeError(_BOOL_TENSOR_IN_SYMINT_LIST)
            else:
                raise TypeError(
                    "{}(): argument 'size' failed to unpack the object at pos {} with error "
                    "\"type must be tuple of ints,but got Tensor\"".format(name, position))
        out.append(item)
    return tuple(out) if isinstance(size, tuple) else out


def _is_schema_default(value, default):
    """Whether `value` equals the literal default `default` (None: no default)."""
    if default is None:
        return False
    if default == "None":
        return value is None
    if default == "[]" and value is None:
        # None in an int list's place stands for its empty default.
        return True
    if default == "True":
        return value is True
    if default == "False":
        return value is False
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    try:
        literal = int(default)
    except ValueError:
        try:
            literal = float(default)
        except ValueError:
            return False
    return value == literal


def _pin_memory_is_cpu(bound):
    """Whether the tensor a call with pin_memory=True makes would live on the CPU."""
    if "device" in bound:
        device = bound["device"]
    elif "self" in bound:
        device = getattr(bound["self"], "device", None)
    else:
        return True
    if device is None:
        return True
    if isinstance(device, str):
        return device.split(":", 1)[0] == "cpu"
    if isinstance(device, int):
        return False
    return getattr(device, "type", None) == "cpu"


def _dtype_of(value):
    """`value` as a dtype argument: Python's bool, int and float name torch's bool, int64 and float64."""
    if value is bool or value is int or value is float:
        module = _PY_DTYPE_MODULE[0]
        if module is not None:
            return getattr(module, _PY_TYPE_TO_DTYPE_NAME[value])
    return value


def _requires_grad_flag(name, value):
    """The requires_grad keyword's value as a flag: a bool, or None for False; any other value is refused
    (1 is no truth value here)."""
    if value is None:
        return False
    if type(value) is not bool:
        t = type(value)
        spelled = t.__name__ if t.__module__ == "builtins" else "{}.{}".format(t.__module__, t.__name__)
        raise TypeError("{}(): argument 'requires_grad' must be bool, not {}".format(name, spelled))
    return value


def _strip_python_only_kwargs(name, kwargs):
    """(keywords for the schema, requires-grad flag) with the Python-only keywords handled."""
    if not kwargs:
        return {}, False
    dtype = kwargs.get("dtype")
    if ("requires_grad" not in kwargs and "out" not in kwargs and name not in _NUMPY_KEYWORD_ALIASES
            and dtype is not bool and dtype is not int and dtype is not float):
        # Nothing here is Python-only: the call's own keyword dict is read, never changed.
        return kwargs, False
    kwargs = dict(kwargs)
    requires_grad = _requires_grad_flag(name, kwargs.pop("requires_grad", False))
    if "out" in kwargs and kwargs["out"] is None:
        del kwargs["out"]
    aliases = _NUMPY_KEYWORD_ALIASES.get(name)
    if aliases:
        for alias, canonical in aliases.items():
            if alias in kwargs:
                if canonical in kwargs:
                    raise TypeError("{}() received multiple values for argument '{}' ('{}' is its "
                                    "numpy-spelling alias)".format(name, canonical, alias))
                kwargs[canonical] = kwargs.pop(alias)
    if "dtype" in kwargs:
        kwargs["dtype"] = _dtype_of(kwargs["dtype"])
    return kwargs, requires_grad


def _dtype_allows_grad(dtype):
    return bool(getattr(dtype, "is_floating_point", False) or getattr(dtype, "is_complex", False))


def _apply_requires_grad(result, message=_FACTORY_REQUIRES_GRAD_REFUSAL):
    """Sets requires_grad on a factory result, refusing non-tensors and non-floating dtypes."""
    tensor_base = _C_TENSORBASE[0]
    if tensor_base is None or not isinstance(result, tensor_base):
        raise TypeError("torch._C shim: requires_grad=True was given to a call that did not return a "
                        "tensor ({}), so there is nothing to carry the flag".format(type(result).__name__))
    if not _dtype_allows_grad(result.dtype):
        raise RuntimeError(message)
    result.requires_grad = True
    return result


def _refuse_non_floating_requires_grad(tensor, mode, message=_FACTORY_REQUIRES_GRAD_REFUSAL):
    """Raises `message` when `mode` is set and `tensor`'s dtype can carry no gradient."""
    if not mode:
        return
    try:
        dtype = tensor.dtype
    except Exception:
        return
    if not _dtype_allows_grad(dtype):
        raise RuntimeError(message)


def _describe_call(args, kwargs):
    parts = [type(a).__name__ for a in args]
    parts.extend(k + "=" + type(v).__name__ for k, v in kwargs.items())
    return ", ".join(parts)


def _never(value):
    return False


def _is_numpy_bool(value):
    """numpy's bool scalar, which is no numbers.Number but binds a Scalar as a bool does."""
    t = type(value)
    return t.__module__ == "numpy" and t.__name__ in ("bool", "bool_")


class _TypeChecker:
    """Per-type argument predicates over the module's classes."""

    def __init__(self, module):
        self.module = module
        tensor_base = getattr(module, "TensorBase", None) or _C_TENSORBASE[0]
        # Without a tensor class nothing is a tensor.
        self.tensor_base = tensor_base if isinstance(tensor_base, type) else type("_NoTensor", (), {})
        self.classes = {}
        for base, attr in (("ScalarType", "dtype"), ("Layout", "layout"), ("MemoryFormat", "memory_format"),
                           ("Device", "device"), ("Generator", "Generator")):
            cls = getattr(module, attr, None)
            self.classes[base] = cls if isinstance(cls, type) else None
        self._cache = {}

    def _tensor_int_ok(self):
        tensor_base = self.tensor_base

        return _int_tensor

    def _base_predicate(self, base):
        tensor_base = self.tensor_base
        if base == "Tensor":
            return lambda v: isinstance(v, tensor_base)
        if base == "Scalar":
            def scalar(v):
                t = type(v)
                if t is bool or t is int or t is float or t is complex:
                    return True
                if isinstance(v, tensor_base):
                    return v.dim() == 0
                if isinstance(v, numbers.Integral) and v > 9223372036854775807:
                    # numpy's uint64 beyond int64 is no Scalar upstream ("an integer is required"):
                    # an operator dunder then leaves the call to numpy.
                    return False
                return isinstance(v, numbers.Number) or _is_numpy_bool(v)
            return scalar
        if base in _INT_BASES:
            tensor_ok = self._tensor_int_ok()
            # An int (not a SymInt) takes a tensor only with no dimensions and not of bool: upstream refuses
            # others by type there.
            symbolic = base != "int"

            def integer(v):
                t = type(v)
                if t is int:
                    return True
                if t is bool:
                    return False
                if isinstance(v, int):
                    return True
                if tensor_ok(v):
                    return symbolic or (v.dim() == 0 and not _is_bool_dtype(v.dtype))
                return _is_index_like(v)
            return integer
        if base == "float":
            return lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)
        if base == "bool":
            return lambda v: isinstance(v, bool)
        if base == "str":
            return lambda v: isinstance(v, str)
        if base == "Device":
            cls = self.classes["Device"]
            kinds = (cls, str) if cls is not None else (str,)
            return lambda v: isinstance(v, kinds)
        cls = self.classes.get(base)
        if cls is None:
            return _never
        return lambda v: isinstance(v, cls)

    def predicate(self, base, is_list, is_optional, size, item_optional=False):
        key = (base, is_list, is_optional, size, item_optional)
        pred = self._cache.get(key)
        if pred is not None:
            return pred
        element = self._base_predicate(base)
        if item_optional:
            def pred(v):
                return isinstance(v, (list, tuple)) and all(i is None or element(i) for i in v)
        elif is_list and base in _INT_BASES:
            tensor_ok = self._tensor_int_ok()

            def int_item(item):
                if type(item) is int:
                    return True
                if isinstance(item, bool):
                    return False
                return isinstance(item, int) or tensor_ok(item) or _is_index_like(item)

            if size:
                def pred(v):
                    if isinstance(v, (list, tuple)):
                        return all(map(int_item, v))
                    return (isinstance(v, int) and not isinstance(v, bool)) or _is_index_like(v) or tensor_ok(v)
            else:
                def pred(v):
                    return isinstance(v, (list, tuple)) and all(map(int_item, v))
        elif is_list and base == "Tensor":
            # A list of a thousand tensors (cat, stack) is checked at C speed.
            tensor_base = self.tensor_base

            def pred(v):
                return isinstance(v, (list, tuple)) and all(map(isinstance, v, _repeat(tensor_base)))
        elif is_list:
            def pred(v):
                return isinstance(v, (list, tuple)) and all(map(element, v))
        else:
            pred = element
        if is_optional:
            inner = pred

            def pred(v):
                return v is None or inner(v)
        self._cache[key] = pred
        return pred


def _make_checker_source(module):
    """A function giving the one `_TypeChecker` of `module`, created on first use."""
    cell = []

    def source():
        if not cell:
            cell.append(_TypeChecker(module))
        return cell[0]
    return source


def _binding_type(spelling):
    """(base, is list, is optional, list size, items optional) of a type spelling: a list of optional
    items (Tensor?[]) has the items' base and the last flag set."""
    base, is_list, optional, size = _decompose_type(spelling)
    item_optional = is_list and base.endswith("?")
    return (base[:-1] if item_optional else base), is_list, optional, size, item_optional


# How many keyword-name sets one overload list remembers its candidates for.
_KEYWORD_CACHE_LIMIT = 64

# How a bound value is coerced, per argument kind.
_COERCE_NONE, _COERCE_SIZED_LIST, _COERCE_INT_LIST, _COERCE_SCALAR_INT = range(4)


class _ArgPlan:
    """What is fixed about one schema argument for binding."""

    __slots__ = ("name", "spelling", "base", "is_list", "optional", "size", "item_optional", "sized_int_list",
                 "scalar_int", "int_list", "default", "has_default", "kwarg_only", "predicate", "coerce")

    def __init__(self, argument):
        base, is_list, optional, size, item_optional = _binding_type(argument.type._spelling)
        self.item_optional = item_optional
        self.name = argument.name
        self.spelling = argument.type._spelling
        self.base = base
        self.is_list = is_list
        self.size = size
        self.int_list = is_list and base in _INT_BASES and not item_optional
        self.sized_int_list = self.int_list and bool(size)
        self.scalar_int = not is_list and base in _INT_BASES
        self.has_default = argument.has_default_value()
        self.default = argument.default_source if self.has_default else None
        # An int list defaulting to the empty list takes None for that
        # default (amax's dim, roll's dims, a pooling's stride), as torch's
        # Python signatures do; the handlers read None as the empty list.
        self.optional = optional or (self.int_list and self.default == "[]")
        self.kwarg_only = argument.kwarg_only
        self.predicate = None
        if self.sized_int_list:
            self.coerce = _COERCE_SIZED_LIST
        elif self.int_list:
            self.coerce = _COERCE_INT_LIST
        elif self.scalar_int:
            self.coerce = _COERCE_SCALAR_INT
        else:
            self.coerce = _COERCE_NONE


def _coerce_bound(plan, value):
    kind = plan.coerce
    if kind == _COERCE_NONE or value is None:
        return value
    if kind == _COERCE_SCALAR_INT:
        if type(value) is int:
            return value
        tensor_base = _C_TENSORBASE[0]
        if tensor_base is not None and isinstance(value, tensor_base):
            return _symint_from_tensor(value)
        if _is_index_like(value):
            return operator.index(value)
        return value
    if kind == _COERCE_SIZED_LIST and (isinstance(value, int) and not isinstance(value, bool)
                                       or _is_index_like(value)):
        # A bare integer is read as one int, as an int slot reads it.
        return (_int64(operator.index(value)),)
    if kind == _COERCE_SIZED_LIST and _int_tensor(value):
        # So is a one-element integral tensor.
        return (int(value) if plan.base == "int" else _symint_from_tensor(value),)
    if isinstance(value, (list, tuple)):
        return _coerce_symint_list(value, plan.base == "int")
    return value


class _SchemaPlan:
    """What is fixed about one schema for binding."""

    __slots__ = ("schema", "arguments", "positional", "by_name", "varargs_intlist", "required",
                 "defaults", "any_default", "n_args", "n_positional", "armed", "names", "keyword_required",
                 "plain_positional", "input_alias")

    def __init__(self, schema, skip):
        self.schema = schema
        self.arguments = [_ArgPlan(a) for a in schema.arguments]
        self.positional = [p for p in self.arguments if not p.kwarg_only]
        self.by_name = {p.name: p for p in self.arguments}
        self.varargs_intlist = len(self.positional) == skip + 1 and self.positional[skip].int_list
        self.required = tuple(p.name for p in self.arguments if not p.has_default)
        self.defaults = {p.name: p.default for p in self.arguments if p.has_default}
        self.any_default = bool(self.defaults)
        self.n_args = len(self.arguments)
        self.n_positional = len(self.positional)
        self.armed = False
        # torch's functions spell a schema's tensor `self` as `input`, and only
        # so (a method binds its receiver there instead; a number `self`, as
        # pow's, keeps its name).
        own = self.by_name.get("self")
        self.input_alias = (skip == 0 and own is not None and own.base == "Tensor" and not own.is_list
                            and "input" not in self.by_name)
        self.names = frozenset(self.by_name)
        if self.input_alias:
            self.names = (self.names - {"self"}) | {"input"}
        # The keyword-only arguments a call must name (an out= overload's `out`).
        self.keyword_required = frozenset(p.name for p in self.arguments if p.kwarg_only and not p.has_default)
        # Binding the positional values converts none of them: a schema whose
        # keywords cannot bind may be passed over before they are looked at.
        self.plain_positional = all(p.coerce == _COERCE_NONE for p in self.positional)

    def refuses_keywords(self, names):
        """Whether a call naming exactly the keywords `names` can never bind, read before any value."""
        return self.plain_positional and not (self.keyword_required <= names <= self.names)

    def arm(self, checker):
        for p in self.arguments:
            p.predicate = checker.predicate(p.base, p.is_list, p.optional, p.size, p.item_optional)
        self.armed = True


def _operator_key(schema):
    namespace, _, name = schema.name.partition("::")
    return namespace + "." + name + "." + (schema.overload_name or "default")


class _Overloads:
    """The ordered overloads one table name may reach, and their resolution."""

    def __init__(self, name, schema_texts, checker_source, self_bound=False):
        self.name = name
        self.self_bound = self_bound
        self._checker_source = checker_source
        self._armed = False
        self.schemas = []
        for text in schema_texts:
            schema = _Schema.parse(text)
            if self_bound and not schema.arguments:
                raise RuntimeError("torch._C shim: methods.json entry {!r} has a schema with no `self` to "
                                   "bind the receiver into: {}".format(name, text))
            for argument in schema.arguments:
                base = _decompose_type(argument.type._spelling)[0]
                if base not in _SCHEMA_BASE_TYPES:
                    raise RuntimeError("torch._C shim: overloads.json entry {!r} uses schema type {!r}, which "
                                       "_TypeChecker does not handle: {}".format(name, base, text))
            self.schemas.append(schema)
        self.keys = [_operator_key(s) for s in self.schemas]
        skip = 1 if self_bound else 0
        self._candidates = tuple((_SchemaPlan(s, skip), k) for s, k in zip(self.schemas, self.keys))
        # Keyword-name tuple -> the candidates those names leave.
        self._by_keywords = {}

    def _keyword_candidates(self, kwargs):
        """The candidates a call with these keyword names may bind, in order."""
        names = tuple(kwargs)
        found = self._by_keywords.get(names)
        if found is None:
            given = frozenset(names)
            found = tuple(c for c in self._candidates if not c[0].refuses_keywords(given))
            if len(self._by_keywords) < _KEYWORD_CACHE_LIMIT:
                self._by_keywords[names] = found
        return found

    def _arm(self):
        checker = self._checker_source()
        for plan, _key in self._candidates:
            if not plan.armed:
                plan.arm(checker)
        self._armed = True

    def resolve(self, args, kwargs):
        """(operator key, arguments bound by schema name) of the first overload that binds."""
        if not self._armed:
            self._arm()
        skip = 1 if self.self_bound else 0
        n_args = len(args)
        for plan, key in (self._keyword_candidates(kwargs) if kwargs else self._candidates):
            call = args
            if plan.varargs_intlist and n_args > skip:
                first = args[skip]
                if (type(first) is int or (isinstance(first, int) and not isinstance(first, bool))
                        or _is_index_like(first) or _int_tensor(first)):
                    call = args[:skip] + (tuple(args[skip:]),)
            if len(call) > plan.n_positional:
                continue
            bound = {}
            for value, p in zip(call, plan.positional):
                if not p.predicate(value):
                    break
                bound[p.name] = _coerce_bound(p, value) if p.coerce else value
            else:
                if kwargs and not self._bind_keywords(plan, kwargs, bound):
                    continue
                if len(bound) < plan.n_args:
                    complete = True
                    for required in plan.required:
                        if required not in bound:
                            complete = False
                            break
                    if not complete:
                        continue
                if self.self_bound and key in _WRAPPED_NUMBER_KEY_ALIAS:
                    key = _wrapped_number_key(key, args)
                if not plan.any_default:
                    return key, bound
                return self._finish(plan, key, bound)
        raise TypeError(self._no_match_message(args, kwargs))

    @staticmethod
    def _bind_keywords(plan, kwargs, bound):
        by_name = plan.by_name
        for k, v in kwargs.items():
            p = by_name.get(k)
            if plan.input_alias and k in ("input", "self"):
                if k == "self":
                    return False
                k = "self"
                p = by_name[k]
            if p is None or k in bound or not p.predicate(v):
                return False
            bound[k] = _coerce_bound(p, v) if p.coerce else v
        return True

    @staticmethod
    def _finish(plan, key, bound):
        defaults = plan.defaults
        for k in [k for k, v in bound.items() if k in defaults and _is_schema_default(v, defaults[k])]:
            del bound[k]
        if bound.get("pin_memory") is True and _pin_memory_is_cpu(bound):
            del bound["pin_memory"]
        if "generator" in bound:
            key = _GENERATOR_KEY_ALIAS.get(key, key)
        if key in _UNBOUNDED_CLAMP_KEY_ALIAS and "min" not in bound and "max" not in bound:
            key = _UNBOUNDED_CLAMP_KEY_ALIAS[key]
        return key, bound

    def _no_match_message(self, args, kwargs):
        skip = 1 if self.self_bound else 0
        owner = "Tensor." if self.self_bound else "torch."
        lines = ["{}{}(): no matching overload in torch._C shim for ({}). Candidates tried, in order:".format(
            owner, self.name, _describe_call(args[skip:], kwargs or {}))]
        lines.extend("  " + str(s) for s in self.schemas)
        return "\n".join(lines)


def _load_overload_table(text, checker_source, self_bound=False):
    """Parses an overload table (JSON text) into name -> `_Overloads`; "_README" keys are skipped."""
    table = json.loads(text)
    return {name: _Overloads(name, schemas, checker_source, self_bound)
            for name, schemas in table.items() if not name.startswith("_README")}


def _overload_keys(overloads):
    """name -> the operator keys its entry can reach, names sorted (for _shim_overloads/_shim_methods)."""
    return {name: list(overloads[name].keys) for name in sorted(overloads)}


_PACKET_NO_MATCH = "Overloaded torch operator invoked from Python failed to match any schema:\n"


# The operators whose tensor slots take a number too (the arithmetic ones and
# the conversions), by name and by their in-place and out= names, as upstream
# lists them (torch._C._should_allow_numbers_as_tensors); a packet or an
# overload looks its name up without the in-place mark.
_NUMBERS_AS_TENSORS = frozenset((
    "_to_copy", "add", "add_", "add_out", "copy", "copy_", "div", "div_", "div_out", "divide", "divide_",
    "divide_out", "floor_divide", "floor_divide_", "floor_divide_out", "mul", "mul_", "mul_out", "multiply",
    "multiply_", "multiply_out", "sub", "sub_", "sub_out", "subtract", "subtract_", "subtract_out", "to",
    "true_divide", "true_divide_", "true_divide_out"))


def _packet_binds(p, value, tensor_names):
    """Whether `value` binds argument `p` of a packet's overload: as its type
    checker says, and None for a bool too (it reads as False, _DoorBinding).
    A number slot takes what it takes in a direct call (_door_number), and
    also any other number (numpy's) where the packet reads numbers as tensors
    and another of its overloads has a tensor in that slot (upstream binds
    that overload, reading the number as a tensor of it, as the number slot
    reads it); never a tensor."""
    if p.base == "Scalar" and not p.is_list and value is not None:
        if _door_number(value):
            return True
        return (p.name in tensor_names and (isinstance(value, numbers.Number) or _is_numpy_bool(value))
                and p.predicate(value))
    if (p.base == "Tensor" and not p.is_list and p.name in tensor_names and p.name != "out"
            and (isinstance(value, numbers.Number) or _is_numpy_bool(value))):
        # The overload itself reads the number as a tensor of it.
        return True
    return p.predicate(value) or (value is None and p.base == "bool" and not p.is_list)


class _Packet:
    """An operator packet called without an overload (torch.ops.<ns>.<name>(...)):
    the first overload whose schema binds the arguments. Overloads taking a
    Scalar are tried after the others."""

    def __init__(self, qualname, schemas, checker_source):
        self.qualname = qualname
        self._checker_source = checker_source
        self._armed = False
        plans = []
        for overload, schema in schemas:
            if getattr(schema, "is_placeholder", False):
                continue
            bases = [_binding_type(a.type._spelling)[0] for a in schema.arguments]
            if all(b in _SCHEMA_BASE_TYPES for b in bases):
                plans.append((overload, schema, _SchemaPlan(schema, 0)))
        self._plans = sorted(plans, key=lambda p: any(a.base == "Scalar" for a in p[2].arguments))
        # The names of the tensor slots that take a number, in the packets that read numbers as tensors.
        numbers_as_tensors = qualname.partition("::")[2].rstrip("_") in _NUMBERS_AS_TENSORS
        self._tensor_names = frozenset(a.name for _ov, _schema, plan in plans for a in plan.arguments
                                       if numbers_as_tensors and a.base == "Tensor" and not a.is_list)

    def resolve(self, args, kwargs):
        """The overload name whose schema binds (args, kwargs), else a RuntimeError naming every reason."""
        if not self._armed:
            checker = self._checker_source()
            for _ov, _schema, plan in self._plans:
                if not plan.armed:
                    plan.arm(checker)
            self._armed = True
        reasons = []
        for overload, schema, plan in self._plans:
            reason = self._mismatch(plan, schema, args, kwargs)
            if reason is None:
                return overload
            reasons.append(reason)
        raise RuntimeError(_PACKET_NO_MATCH + "".join(r + "\n\n" for r in reasons))

    def _mismatch(self, plan, schema, args, kwargs):
        """Why the schema does not bind the call, or None when it does."""
        who = "{}()".format(self.qualname)
        given = len(args) + len(kwargs)
        if given > plan.n_args:
            return "{} expected at most {} argument(s) but received {} argument(s). Declaration: {}".format(
                who, plan.n_args, given, schema)
        if len(args) > plan.n_positional:
            return "{} takes {} positional argument(s) but {} was/were given.  Declaration: {}".format(
                who, plan.n_positional, len(args), schema)
        # Upstream's order: the positional values, then every later argument
        # from the keywords or its default, then the keywords left over.
        for position, (value, p) in enumerate(zip(args, plan.positional)):
            if not _packet_binds(p, value, self._tensor_names):
                return self._wrong_type(who, p, value, position, schema)
        used = 0
        for position, p in enumerate(plan.arguments[len(args):], len(args)):
            if p.name in kwargs:
                value = kwargs[p.name]
                if not _packet_binds(p, value, self._tensor_names):
                    return self._wrong_type(who, p, value, position, schema)
                used += 1
            elif not p.has_default:
                return "{} is missing value for argument '{}'. Declaration: {}".format(who, p.name, schema)
        if used != len(kwargs):
            positional = {p.name for p in plan.arguments[:len(args)]}
            for name in kwargs:
                if name in positional:
                    return "Argument '{}' specified both as positional and keyword argument. Schema: {}".format(
                        name, schema)
                if name not in plan.by_name:
                    return "Unknown keyword argument '{}' for operator '{}'. Schema: {}".format(
                        name, self.qualname, schema)
        return None

    @staticmethod
    def _wrong_type(who, p, value, position, schema):
        where = "" if position is None else "Position: {}\n".format(position)
        return ("{} Expected a value of type '{}' for argument '{}' but instead found type '{}'.\n{}Value: {!r}\n"
                "Declaration: {}").format(who, p.spelling, p.name, type(value).__name__, where, value, schema)
