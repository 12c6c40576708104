# Strict binding of calls through an operator overload
# (torch.ops.<ns>.<op>.<overload>(...)): the positional and keyword arguments
# are checked against the overload's schema before the call reaches the door,
# in the order and with the messages of upstream's stack builder. Nothing
# surplus, unknown or given twice gets through, a required argument must be
# there, and None in a slot that is not optional is refused -- except for a
# bool, where None reads as False (so `var.default(x, None)` is the biased
# variance, not the default). A number slot (Scalar) takes a Python number
# only -- a tensor, a string or a numpy integer is refused there, as upstream
# refuses it, though a function such as torch.add reads a 0-dim tensor as its
# number. Every other value is left to the operator's own binders.

_DOOR_TYPE_NAMES = {
    "int": "int", "SymInt": "int", "ScalarType": "int", "Layout": "int", "MemoryFormat": "int",
    "Scalar": "number", "float": "float", "bool": "bool", "str": "str", "Dimname": "str",
    "Device": "Device", "Generator": "Generator", "complex": "complex", "Tensor": "Tensor",
}
_DOOR_CAST_DETAILS = ("Cast error details: Unable to cast Python instance of type <class 'NoneType'> to C++ type '?' "
                      "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")

# How a None in a slot is taken.
_NONE_PASSES, _NONE_IS_FALSE, _NONE_REFUSED = range(3)


# The types a number slot takes without a closer look (None is judged by the None rules).
_DOOR_NUMBER_TYPES = frozenset((int, float, bool, complex, type(None)))


def _door_number(value):
    """Whether `value` binds a number slot of an overload called directly: a
    Python number (numpy's float64 and complex128 are Python numbers too), a
    symbolic number, or one of the enumerations upstream reads as its code
    (left to the operator's binder)."""
    if isinstance(value, (int, float, complex)) or value is None:
        return True
    name = type(value).__name__
    return name in ("SymInt", "SymFloat", "SymBool", "dtype", "layout", "memory_format")


class _DoorSlot:
    __slots__ = ("name", "index", "spelling", "kwarg_only", "has_default", "none", "size")

    def __init__(self, argument, index):
        base, is_list, optional, size = _decompose_type(argument.type._spelling)
        self.size = size
        element_optional = is_list and base.endswith("?")
        if element_optional:
            base = base[:-1]
        self.name = argument.name
        self.index = index
        self.kwarg_only = argument.kwarg_only
        self.has_default = argument.has_default_value()
        if optional:
            self.none = _NONE_PASSES
        elif base == "bool" and not is_list:
            self.none = _NONE_IS_FALSE
        else:
            self.none = _NONE_REFUSED
        self.spelling = (base, is_list, element_optional)


def _door_type_name(base, is_list, element_optional):
    """Upstream's name of a type that is not optional: int, number, List[int], List[Optional[Tensor]]..."""
    name = _DOOR_TYPE_NAMES.get(base, base)
    if element_optional:
        name = "Optional[{}]".format(name)
    return "List[{}]".format(name) if is_list else name


class _DoorBinding:
    """What one schema fixes for the strict binding of a call."""

    __slots__ = ("schema", "who", "qualname", "slots", "by_name", "n_args", "n_positional", "lo", "none_at",
                 "allowed", "required", "none_names", "number_at", "number_names", "tensor_at", "tensor_names",
                 "reads_numbers", "in_place", "key", "int_at", "int_list_at", "int_names", "int_list_names")

    def __init__(self, schema):
        self.schema = schema
        self.qualname = schema.name
        self.who = schema.name + "()"
        self.slots = [_DoorSlot(a, i) for i, a in enumerate(schema.arguments)]
        self.by_name = {s.name: s for s in self.slots}
        positional = [s for s in self.slots if not s.kwarg_only]
        self.n_args = len(self.slots)
        self.n_positional = len(positional)
        # A call with no keywords and between `lo` and n_positional positional
        # arguments binds without further work unless one of the positions in
        # `none_at` holds None (_door_callable).
        if any(not s.has_default for s in self.slots if s.kwarg_only):
            self.lo = self.n_args + 1
        else:
            self.lo = max([s.index + 1 for s in positional if not s.has_default], default=0)
        self.none_at = tuple(s.index for s in positional if s.none != _NONE_PASSES)
        # For n positional arguments (n <= n_positional): the names that may
        # follow as keywords, and those of them that must.
        self.allowed = tuple(frozenset(s.name for s in self.slots[n:]) for n in range(self.n_positional + 1))
        self.required = tuple(frozenset(s.name for s in self.slots[n:] if not s.has_default)
                              for n in range(self.n_positional + 1))
        self.none_names = tuple(s.name for s in self.slots if s.none != _NONE_PASSES)
        numbers = [s for s in self.slots if s.spelling[:2] == ("Scalar", False)]
        self.number_at = tuple(s.index for s in numbers if not s.kwarg_only)
        self.number_names = tuple(s.name for s in numbers)
        tensors = [s for s in self.slots if s.spelling == ("Tensor", False, False)]
        self.tensor_at = tuple(s.index for s in tensors if not s.kwarg_only)
        self.tensor_names = tuple(s.name for s in tensors)
        # The int slots (an int or a list of them), read by _door_int_slot.
        ints = [s for s in self.slots if s.spelling[0] in _INT_BASES and not s.spelling[2]]
        self.int_at = tuple(s.index for s in ints if not s.kwarg_only and not s.spelling[1])
        self.int_list_at = tuple(s.index for s in ints if not s.kwarg_only and s.spelling[1])
        self.int_names = tuple(s.name for s in ints if not s.spelling[1])
        self.int_list_names = tuple(s.name for s in ints if s.spelling[1])
        # The arithmetic operators read a number in a tensor slot as a 0-dim
        # tensor of it (the out= tensor excepted).
        op = self.qualname.partition("::")[2]
        name = op.rstrip("_")
        self.reads_numbers = (name if name in _NUMBERS_AS_TENSORS else None)
        # An in-place arithmetic call may find a number as its receiver.
        self.in_place = op != name and name not in _NUMBER_CONVERSIONS
        self.key = "{}.{}.{}".format(self.qualname.partition("::")[0], op, schema.overload_name or "default")

    def _none(self, slot, value):
        """The value a None binds as in `slot`, or the refusal."""
        if slot.none == _NONE_IS_FALSE:
            return False
        base, is_list, element_optional = slot.spelling
        if base == "Tensor" and not is_list:
            raise RuntimeError("Expected a proper Tensor but got None (or an undefined Tensor in C++) for argument "
                               "#{} '{}'".format(slot.index, slot.name))
        if base == "Scalar" and not is_list:
            details = "Cast error details: Cannot cast None to number"
        elif is_list and (base == "SymInt" or element_optional):
            details = " Python error details: TypeError: 'NoneType' object is not iterable"
        else:
            details = _DOOR_CAST_DETAILS
        raise RuntimeError("{} Expected a value of type '{}' for argument '{}' but instead found type 'NoneType'.\n"
                           "Position: {}\nValue: None\nDeclaration: {}\n{}".format(
                               self.who, _door_type_name(base, is_list, element_optional), slot.name, slot.index,
                               self.schema, details))

    def mismatch(self, args, kwargs):
        """Why the call does not bind, as upstream words it, or None."""
        n = len(args)
        given = n + len(kwargs)
        if given > self.n_args:
            return "{} expected at most {} argument(s) but received {} argument(s). Declaration: {}".format(
                self.who, self.n_args, given, self.schema)
        if n > self.n_positional:
            return "{} takes {} positional argument(s) but {} was/were given.  Declaration: {}".format(
                self.who, self.n_positional, n, self.schema)
        used = 0
        for slot in self.slots[n:]:
            if slot.name in kwargs:
                used += 1
            elif not slot.has_default:
                return "{} is missing value for argument '{}'. Declaration: {}".format(
                    self.who, slot.name, self.schema)
        if used != len(kwargs):
            for name in kwargs:
                slot = self.by_name.get(name)
                if slot is None:
                    return "Unknown keyword argument '{}' for operator '{}'. Schema: {}".format(
                        name, self.qualname, self.schema)
                if slot.index < n:
                    return "Argument '{}' specified both as positional and keyword argument. Schema: {}".format(
                        name, self.schema)
        return None

    def _binds(self, args, kwargs):
        """True when the call binds (the common case, checked without building messages)."""
        n = len(args)
        if n > self.n_positional:
            return False
        names = kwargs.keys()
        return names <= self.allowed[n] and self.required[n] <= names

    def bind(self, args, kwargs):
        """(args, kwargs) as the door takes them, or the RuntimeError upstream raises."""
        if not self._binds(args, kwargs):
            reason = self.mismatch(args, kwargs)
            if reason is not None:
                raise RuntimeError(reason)
        fixed = None
        for i in self.none_at:
            if i < len(args) and args[i] is None:
                if fixed is None:
                    fixed = list(args)
                fixed[i] = self._none(self.slots[i], None)
        if fixed is not None:
            args = tuple(fixed)
        for name, value in kwargs.items():
            if value is None:
                slot = self.by_name[name]
                if slot.none != _NONE_PASSES:
                    kwargs = dict(kwargs)
                    kwargs[name] = self._none(slot, None)
        return args, kwargs

    def bind_direct(self, args, kwargs):
        """`bind` for a call through the overload itself, whose number slots
        take Python numbers only and whose int slots read their values as
        _door_int_slot does; (answer,) for a call answered here."""
        args, kwargs = self.bind(args, kwargs)
        args, kwargs = self._read_int_slots(args, kwargs)
        for i in self.number_at:
            if i < len(args) and not _door_number(args[i]):
                self._tensor_slots_before(i, args, kwargs)
                self._not_a_number(self.slots[i], args[i])
        for name in self.number_names:
            if name in kwargs and not _door_number(kwargs[name]):
                self._tensor_slots_before(self.by_name[name].index, args, kwargs)
                self._not_a_number(self.by_name[name], kwargs[name])
        return self.read_tensors(args, kwargs)

    def read_tensors(self, args, kwargs):
        """The bound call with its tensor slots read (see _tensor_slots):
        (args, kwargs) for the door, or (answer,) for a call answered here."""
        if any(i < len(args) and _not_tensor(args[i]) for i in self.tensor_at) or any(
                _not_tensor(kwargs.get(name)) for name in self.tensor_names):
            return self._tensor_slots(list(args), dict(kwargs))
        return args, kwargs

    def _tensor_slots(self, args, kwargs):
        """The call with each number in a tensor slot read as a tensor where
        the operator reads it so (_number_operand, each number read beside
        the other operand as the caller gave it), else upstream's refusal of
        the value. An in-place call whose receiver is a number is answered
        here: `(answer,)` (_number_receiver_answer)."""
        def value(name):
            slot = self.by_name[name]
            return args[slot.index] if slot.index < len(args) else kwargs.get(name)

        given = {name: value(name) for name in self.tensor_names}
        # Every value is read before the operator sees any.
        for name in self.tensor_names:
            self._check_tensor_slot(name, given[name])
        routed = self._scalar_route(given, args, kwargs)
        if routed is not None:
            return routed
        true_division = self.reads_numbers in _TRUE_DIVISIONS and kwargs.get("rounding_mode") is None
        receiver = None
        for name in self.tensor_names:
            v = given[name]
            if not _not_tensor(v) or hasattr(type(v), "__torch_function__"):
                continue
            slot = self.by_name[name]
            other = given.get("other" if name == "self" else "self")
            module, dispatch = _DOOR_MODULE[0], _DOOR_MODULE[1]
            v = _slot_number(v)
            wrapped = _number_operand(module, dispatch, module.TensorBase, self.reads_numbers, v,
                                      _slot_number(other), true_division)
            if name == "self" and self.in_place:
                receiver = v
            if slot.index < len(args):
                args[slot.index] = wrapped
            else:
                kwargs[name] = wrapped
        if receiver is not None:
            return (_number_receiver_answer(_DOOR_MODULE[0], _DOOR_MODULE[1], self.key, receiver, tuple(args),
                                            kwargs),)
        return tuple(args), kwargs

    def _scalar_route(self, given, args, kwargs):
        """A number beside a 0-dim float16/bfloat16 tensor meets it in float32
        (upstream computes the reduced type there, the number a wrapped
        double) when the number is the second operand: the call goes to the
        overload taking the number as a Scalar (`(answer,)`). (As the first
        operand the number is rounded to the reduced type.) None for any
        other call."""
        sibling = _SCALAR_SIBLINGS.get(self.key.partition(".")[2])
        if sibling is None or self.by_name.get("self") is None:
            return None
        tensor, number = given.get("self"), given.get("other")
        if (_not_tensor(tensor) or tensor is None or not _not_tensor(number) or tensor.dim() != 0
                or str(tensor.dtype) not in _REDUCED_DTYPE_NAMES or hasattr(type(number), "__torch_function__")):
            return None
        number = _slot_number(number)
        if isinstance(number, numbers.Integral) and not isinstance(number, bool):
            number = int(number)
        rest = {k: v for k, v in kwargs.items() if k not in ("self", "other")}
        return (_DOOR_MODULE[1]("aten." + sibling, tensor, number, *args[2:], **rest),)

    def _tensor_slots_before(self, index, args, kwargs):
        """Refuses a value in a tensor slot ahead of position `index` (upstream reads the arguments in order)."""
        for name in self.tensor_names:
            slot = self.by_name[name]
            if slot.index < index:
                self._check_tensor_slot(name, args[slot.index] if slot.index < len(args) else kwargs.get(name))

    def _check_tensor_slot(self, name, v):
        """Upstream's refusal of a value a tensor slot does not take: anything
        but a tensor (or None), or a number where the operator reads one (an
        integer beyond the 64-bit range does not convert, nor numpy's
        integer beyond int64)."""
        if not _not_tensor(v) or hasattr(type(v), "__torch_function__"):
            return
        slot = self.by_name[name]
        if self.reads_numbers is None or name == "out" or not (
                _number_kind(v) is not None or isinstance(v, numbers.Complex)):
            raise RuntimeError("{} Expected a value of type 'Tensor' for argument '{}' but instead found type "
                               "'{}'.\nPosition: {}\nValue: {!r}\nDeclaration: {}\nCast error details: Unable to "
                               "cast {} to Tensor".format(self.who, name, type(v).__name__, slot.index, v,
                                                          self.schema, v))
        if type(v) is int and v < -_INT64_LIMIT:
            raise OverflowError("can't convert negative int to unsigned")
        if type(v) is int and v >= 2 * _INT64_LIMIT:
            raise OverflowError("int too big to convert")
        if isinstance(v, numbers.Integral) and not isinstance(v, int) and not -_INT64_LIMIT <= int(v) < _INT64_LIMIT:
            # numpy's uint64 beyond int64 is no integer upstream
            raise TypeError("an integer is required")

    def refuse_int_value(self, args, kwargs):
        """Upstream's refusal of a value an int slot or an int list of a call
        through the overload itself does not take, where the door refused it
        with a ValueError or TypeError of its own: an integer beyond int64, a
        float. Nothing when no slot holds one."""
        for slot in self.slots:
            base, is_list, element_optional = slot.spelling
            if base not in _INT_BASES:
                continue
            v = args[slot.index] if slot.index < len(args) else kwargs.get(slot.name)
            bad = _bad_int(v)
            if is_list and isinstance(v, (list, tuple)):
                bad = next((x for x in v if _bad_int(x)), None)
                if bad is None:
                    continue
                cast = "list" if slot.none == _NONE_PASSES else type(bad).__name__
            elif bad:
                cast = type(v).__name__
            else:
                continue
            name = _door_type_name(base, is_list, element_optional)
            if slot.none == _NONE_PASSES:
                name = "Optional[{}]".format(name)
            if is_list and base == "SymInt" and not isinstance(v, (list, tuple)):
                details = " Python error details: TypeError: '{}' object is not iterable".format(type(v).__name__)
            else:
                details = ("Cast error details: Unable to cast Python instance of type <class '{}'> to C++ type '?' "
                           "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)".format(cast))
            raise RuntimeError("{} Expected a value of type '{}' for argument '{}' but instead found type '{}'.\n"
                               "Position: {}\nValue: {!r}\nDeclaration: {}\n{}".format(
                                   self.who, name, slot.name, type(v).__name__, slot.index, v, self.schema, details))

    def _read_int_slots(self, args, kwargs):
        """The call with the value of every int slot read (_door_int_slot)."""
        fixed = None
        for i in self.int_at + self.int_list_at:
            if i < len(args):
                v = _door_int_slot(self, self.slots[i], args[i])
                if v is not args[i]:
                    if fixed is None:
                        fixed = list(args)
                    fixed[i] = v
        if fixed is not None:
            args = tuple(fixed)
        for name in self.int_names + self.int_list_names:
            if name in kwargs:
                old = kwargs[name]
                v = _door_int_slot(self, self.by_name[name], old)
                if v is not old:
                    kwargs = dict(kwargs)
                    kwargs[name] = v
        return args, kwargs

    def refuse_int_slot(self, slot, value, cast, details=None):
        """Upstream's RuntimeError for `value` in the int slot (or int list) `slot`."""
        base, is_list, element_optional = slot.spelling
        name = _door_type_name(base, is_list, element_optional)
        if slot.none == _NONE_PASSES:
            name = "Optional[{}]".format(name)
        if details is None:
            details = ("Cast error details: Unable to cast Python instance of type <class '{}'> to C++ type '?' "
                       "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)".format(cast))
        raise RuntimeError("{} Expected a value of type '{}' for argument '{}' but instead found type '{}'.\n"
                           "Position: {}\nValue: {!r}\nDeclaration: {}\n{}".format(
                               self.who, name, slot.name, type(value).__name__, slot.index, value, self.schema,
                               details))

    def _not_a_number(self, slot, value):
        spelling = "number" if slot.none != _NONE_PASSES else "Optional[number]"
        raise RuntimeError("{} Expected a value of type '{}' for argument '{}' but instead found type '{}'.\n"
                           "Position: {}\nValue: {!r}\nDeclaration: {}\nCast error details: Cannot cast {} to number"
                           .format(self.who, spelling, slot.name, type(value).__name__, slot.index, value,
                                   self.schema, value))


class _NoInt(Exception):
    """An element an int slot does not take (upstream refuses the whole value)."""


def _door_int(value, sym):
    """The int an int slot of an overload called directly reads from
    `value`, as upstream reads it: a Python int or bool, a tensor of one
    element (not complex; its value truncated - in a list of symbolic sizes
    only an integral tensor), else anything whose __index__ or, failing it,
    __int__ gives an int (numpy's integers, bool and floating scalars, a
    0-dim array), never a Python float. Raises _NoInt for anything else and
    for an integer beyond int64."""
    if type(value) is int or type(value) is bool:
        out = int(value)
    elif isinstance(value, float) or isinstance(value, complex) or isinstance(value, (str, bytes)):
        raise _NoInt()
    elif isinstance(value, _C_TENSORBASE[0]):
        if value.numel() != 1 or value.is_complex():
            raise _NoInt()
        if sym and (value.is_floating_point() or str(value.dtype) == "torch.bool"):
            raise _NoInt()
        x = value.item()
        if isinstance(x, float):
            if x != x or x in (float("inf"), float("-inf")):
                raise _NoInt()
        out = int(x)
    else:
        tp = type(value)
        out = None
        if hasattr(tp, "__index__"):
            try:
                out = operator.index(value)
            except Exception:
                out = None
        if out is None and hasattr(tp, "__int__"):
            try:
                out = int(value)
            except Exception:
                out = None
        if out is None:
            raise _NoInt()
    if not -_INT64_LIMIT <= out < _INT64_LIMIT:
        raise _NoInt()
    return out


def _door_int_slot(binding, slot, value):
    """The value of an int slot (or int list) of an overload called directly
    as the door takes it: plain Python ints (a Python int alone where a list
    of a fixed size is asked, as given; a symbolic size as given), or
    upstream's RuntimeError. A list is a list or tuple, or anything else one
    can iterate but a string, a tensor or an array of no dimensions; a list
    of symbolic sizes also takes a tensor of one or more dimensions (its
    rows). None is judged by the None rules."""
    if value is None or type(value).__name__ in ("SymInt", "SymBool"):
        return value
    base, is_list, _ = slot.spelling
    sym = base == "SymInt"
    if not is_list:
        try:
            return _door_int(value, False)
        except _NoInt:
            binding.refuse_int_slot(slot, value, _cast_name(value))
    if isinstance(value, (list, tuple)):
        items = value
    elif type(value) is int or type(value) is bool:
        if slot.size and not sym:
            return value
        binding.refuse_int_slot(slot, value, _cast_name(value))
    elif isinstance(value, _C_TENSORBASE[0]):
        if not sym or value.dim() == 0:
            binding.refuse_int_slot(slot, value, _cast_name(value))
        items = list(value)
    elif isinstance(value, str) or not hasattr(type(value), "__iter__"):
        binding.refuse_int_slot(slot, value, _cast_name(value),
                                " Python error details: TypeError: '{}' object is not iterable".format(
                                    _cast_name(value)) if sym else None)
    else:
        try:
            items = list(value)
        except Exception:
            binding.refuse_int_slot(slot, value, _cast_name(value))
    out = []
    for x in items:
        if type(x) is int and -_INT64_LIMIT <= x < _INT64_LIMIT:
            out.append(x)
            continue
        if sym and isinstance(x, _C_TENSORBASE[0]) and str(x.dtype) == "torch.bool" and x.numel() == 1:
            raise RuntimeError("scalar.isIntegral( false) INTERNAL ASSERT FAILED: a bool tensor is no symbolic size")
        try:
            out.append(_door_int(x, sym))
        except _NoInt:
            binding.refuse_int_slot(slot, value, _cast_name(x) if sym else "list")
    return out


def _cast_name(value):
    """The qualified name of a value's type, as a cast error names it."""
    tp = type(value)
    return tp.__name__ if tp.__module__ == "builtins" else "{}.{}".format(tp.__module__, tp.__name__)


def _bad_int(value):
    """Whether an int slot of an overload called directly refuses the value:
    a float, or an integer (numpy's too) beyond int64."""
    if type(value) is float:
        return True
    return (isinstance(value, numbers.Integral) and type(value) is not bool
            and not -_INT64_LIMIT <= int(value) < _INT64_LIMIT)


# The overloads taking a Scalar beside the arithmetic overloads taking two tensors.
_SCALAR_SIBLINGS = {
    "add.Tensor": "add.Scalar", "add_.Tensor": "add_.Scalar", "sub.Tensor": "sub.Scalar", "sub_.Tensor": "sub_.Scalar",
    "mul.Tensor": "mul.Scalar", "mul_.Tensor": "mul_.Scalar", "multiply.Tensor": "multiply.Scalar",
    "div.Tensor": "div.Scalar", "div_.Tensor": "div_.Scalar", "div.Tensor_mode": "div.Scalar_mode",
    "floor_divide.default": "floor_divide.Scalar",
}


# The module and its door, for the tensors made from numbers in tensor slots
# (set when the first overload callable is made).
_DOOR_MODULE = [None, None]


def _not_tensor(value):
    """Whether a value in a tensor slot is neither a tensor nor None (judged by the None rules)."""
    return value is not None and not isinstance(value, _C_TENSORBASE[0])


def _plain_int(value):
    """Whether an int slot takes `value` without a closer look: a Python int or bool, or None."""
    return value is None or type(value) is int or type(value) is bool


def _plain_ints(value):
    """Whether an int list slot takes `value` without a closer look: a list or tuple of Python ints, or None."""
    return value is None or (type(value) in (list, tuple) and all(type(x) in (int, bool) for x in value))


def _door_binding(schema):
    """The strict binding of `schema`, or None for a placeholder schema (nothing to check against)."""
    if schema is None or getattr(schema, "is_placeholder", False):
        return None
    return _DoorBinding(schema)


def _native_door_op(dispatch):
    """The module's maker of native overload callables when `dispatch` is its door, else None."""
    for name in ("_C", "torch._C"):
        m = sys.modules.get(name)
        if m is not None and getattr(m, "_aten_dispatch", None) is dispatch:
            return getattr(m, "_shim_door_op", None)
    return None


def _door_callable(dispatch, key, binding):
    """The callable of an overload with a schema: it sends a call whose
    positional count and keyword names the schema takes, with no None where
    one is refused and a plain Python number in every number slot, straight
    to the door, and every other call through `binding.bind_direct` first.
    Over the native door it is the module's native callable (no Python frame,
    no copies of the arguments); otherwise a function made for this schema."""
    if _DOOR_MODULE[0] is None:
        for name in ("_C", "torch._C"):
            m = sys.modules.get(name)
            if m is not None and getattr(m, "_aten_dispatch", None) is dispatch:
                _DOOR_MODULE[:] = [m, dispatch]
    make = _native_door_op(dispatch)
    if make is not None:
        return make(key, binding)
    tests = ["n < {}".format(binding.lo), "n > {}".format(binding.n_positional)]
    for i in binding.none_at:
        # Positions below `lo` are always present on this road.
        tests.append("args[{0}] is None".format(i) if i < binding.lo else "(n > {0} and args[{0}] is None)".format(i))
    # With keywords: the names must fit the positional count, and no keyword
    # may hold a None the slot refuses (a short list is tested inline).
    # (A set asked about a dict walks its keys directly; the test of the
    # required names is left out where no positional count has any.)
    keyword_tests = ["n > {}".format(binding.n_positional), "not allowed[n].issuperset(kwargs)"]
    if any(binding.required):
        keyword_tests.append("not required[n] <= kwargs.keys()")
    if len(binding.none_names) <= 4:
        keyword_tests += ["kwargs.get({!r}, 0) is None".format(name) for name in binding.none_names]
    else:
        keyword_tests = ["True"]
    keyword_tests += ["(n > {0} and args[{0}] is None)".format(i) for i in binding.none_at]
    # A number slot holding anything but a plain Python number takes the long road.
    tests += ["type(args[{0}]) not in numbers".format(i) if i < binding.lo else
              "(n > {0} and type(args[{0}]) not in numbers)".format(i) for i in binding.number_at]
    keyword_tests += ["(n > {0} and type(args[{0}]) not in numbers)".format(i) for i in binding.number_at]
    keyword_tests += ["type(kwargs.get({!r})) not in numbers".format(name) for name in binding.number_names]
    # So does a tensor slot holding anything but a tensor or None.
    tests += ["not_tensor(args[{0}])".format(i) if i < binding.lo else
              "(n > {0} and not_tensor(args[{0}]))".format(i) for i in binding.tensor_at]
    keyword_tests += ["(n > {0} and not_tensor(args[{0}]))".format(i) for i in binding.tensor_at]
    keyword_tests += ["not_tensor(kwargs.get({!r}))".format(name) for name in binding.tensor_names]
    # So does an int slot holding anything but a Python int (an int list
    # slot, anything but a list or tuple of them).
    tests += ["not plain_int(args[{0}])".format(i) if i < binding.lo else
              "(n > {0} and not plain_int(args[{0}]))".format(i) for i in binding.int_at]
    tests += ["not plain_ints(args[{0}])".format(i) if i < binding.lo else
              "(n > {0} and not plain_ints(args[{0}]))".format(i) for i in binding.int_list_at]
    keyword_tests += ["(n > {0} and not plain_int(args[{0}]))".format(i) for i in binding.int_at]
    keyword_tests += ["(n > {0} and not plain_ints(args[{0}]))".format(i) for i in binding.int_list_at]
    keyword_tests += ["not plain_int(kwargs.get({!r}))".format(name) for name in binding.int_names]
    keyword_tests += ["not plain_ints(kwargs.get({!r}))".format(name) for name in binding.int_list_names]
    # Without keywords `bind` returns no keywords either. An integer beyond
    # int64 or a float in an int slot is refused as upstream refuses it, once
    # the door has refused it.
    source = ("def op(*args, **kwargs):\n"
              "    n = len(args)\n"
              "    if kwargs:\n"
              "        if {}:\n"
              "            bound = bind(args, kwargs)\n"
              "            if len(bound) == 1:\n"
              "                return bound[0]\n"
              "            args, kwargs = bound\n"
              "    elif {}:\n"
              "        bound = bind(args, kwargs)\n"
              "        if len(bound) == 1:\n"
              "            return bound[0]\n"
              "        args = bound[0]\n"
              "    try:\n"
              "        return dispatch(key, *args, **kwargs)\n"
              "    except (ValueError, TypeError):\n"
              "        int_value(args, kwargs)\n"
              "        raise\n").format(" or ".join(keyword_tests), " or ".join(tests))
    namespace = {"bind": binding.bind_direct, "dispatch": dispatch, "numbers": _DOOR_NUMBER_TYPES, "key": key,
                 "int_value": binding.refuse_int_value,
                 "not_tensor": _not_tensor, "plain_int": _plain_int, "plain_ints": _plain_ints,
                 "allowed": binding.allowed, "required": binding.required}
    exec(compile(source, "<torch._C overload {}>".format(key), "exec"), namespace)
    return namespace["op"]
