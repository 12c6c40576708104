"""Operator schemas: the object model, the grammar and upstream's printing.

A schema text reads `ns::name.overload(Type(alias) name=default, *, ...) -> (R1, R2)`.
The parsed schema keeps its source text as its string form; entries of the
operator declaration file are first re-spelled the way upstream prints a
schema (`_normalise_schema_text`), so `str` of a schema is upstream's string.
"""

# Class name of a TorchScript type singleton -> the schema type text it stands for.
_SINGLETON_SPELLINGS = {
    "TensorType": "Tensor",
    "IntType": "int",
    "SymIntType": "SymInt",
    "FloatType": "float",
    "ComplexType": "complex",
    "BoolType": "bool",
    "StringType": "str",
    "NumberType": "Scalar",
    "NoneType": "None",
    "DeviceObjType": "Device",
    "GeneratorType": "Generator",
    "AnyType": "Any",
}

# Python annotation of each base spelling, as upstream writes it.
_ANNOTATION_BASES = {
    "Tensor": "Tensor",
    "Scalar": "number",
    "number": "number",
    "int": "int",
    "SymInt": "int",
    "DeviceIndex": "int",
    "Layout": "int",
    "MemoryFormat": "int",
    "ScalarType": "int",
    "bool": "bool",
    "SymBool": "bool",
    "float": "float",
    "SymFloat": "float",
    "complex": "complex",
    "str": "str",
    "Device": "Device",
    "Generator": "Generator",
    "Storage": "Storage",
    "Stream": "Stream",
    "QScheme": "QScheme",
    "None": "NoneType",
}

# Enumerator defaults and the integers upstream prints for them.
_SCHEMA_ENUM_DEFAULTS = {"Mean": "1", "long": "4", "contiguous_format": "0"}

# Characters escaped inside a printed string default.
_SCHEMA_STRING_ESCAPES = {
    "\\": "\\\\", "'": "\\'", '"': '\\"',
    "\a": "\\a", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\v": "\\v",
}

_FLOAT_LITERAL = re.compile(r"[-+]?((\d+\.\d*|\.\d+)([eE][-+]?\d+)?|\d+[eE][-+]?\d+)\Z")

# (operator name with overload, question) pairs answered from placeholder schemas.
_UNANSWERED_PREDICATES = set()

# Cache value of an argument default that has not been evaluated yet.
_UNEVALUATED = object()

# One `_SchemaType` per spelling for the whole process.
_INTERNED = {}


class _SchemaType:
    """A type inside a schema, kept as its source spelling; interned per spelling."""

    __slots__ = ("_spelling",)
    _SINGLETON_SPELLINGS = _SINGLETON_SPELLINGS

    def __new__(cls, spelling):
        obj = _INTERNED.get(spelling)
        if obj is None:
            obj = object.__new__(cls)
            object.__setattr__(obj, "_spelling", spelling)
            obj = _INTERNED.setdefault(spelling, obj)
        return obj

    def __setattr__(self, name, value):
        raise AttributeError("schema types are immutable")

    def __str__(self):
        return self._spelling

    __repr__ = __str__

    def __eq__(self, other):
        if isinstance(other, _SchemaType):
            return self._spelling == other._spelling
        return NotImplemented

    def __ne__(self, other):
        if isinstance(other, _SchemaType):
            return self._spelling != other._spelling
        return NotImplemented

    def __hash__(self):
        return hash(self._spelling)

    def __reduce__(self):
        return (_SchemaType, (self._spelling,))

    @staticmethod
    def _spelling_of(other):
        if isinstance(other, _SchemaType):
            return other._spelling
        spelling = _SINGLETON_SPELLINGS.get(type(other).__name__)
        if spelling is not None:
            return spelling
        raise NotImplementedError(
            "torch._C shim: FunctionSchema types can be compared against the scalar TorchScript "
            "type singletons only, and {} is not one of them. A parametrised type "
            "(ListType.ofInts() and friends) would need a real type lattice, which this shim "
            "does not have".format(type(other).__name__))

    def isSubtypeOf(self, other):
        spelling = self._spelling_of(other)
        if spelling == "Any":
            return True
        return _decompose_type(self._spelling)[:3] == _decompose_type(spelling)[:3]

    def containedTypes(self):
        base, is_list, is_optional, _size = _decompose_type(self._spelling)
        if is_optional:
            return [_SchemaType(self._spelling.strip()[:-1])]
        if is_list:
            return [_SchemaType(base)]
        return []

    @property
    def annotation_str(self):
        base, is_list, is_optional, _size = _decompose_type(self._spelling)
        text = _ANNOTATION_BASES.get(base, base)
        if is_list:
            text = "List[" + text + "]"
        if is_optional:
            text = "Optional[" + text + "]"
        return text


def _strip_alias(spelling):
    """The spelling without its first parenthesised alias group."""
    start = spelling.find("(")
    if start < 0:
        return spelling
    end = spelling.find(")", start)
    if end < 0:
        return spelling
    return spelling[:start] + spelling[end + 1:]


@functools.lru_cache(maxsize=4096)
def _decompose_type(spelling):
    """(base, is list, is optional, list size) of a type spelling.

    Optional binds outermost: int[]? is an optional list. The list size is the
    number inside the brackets, 0 for empty brackets, None for a non-list.
    """
    text = _strip_alias(spelling.strip())
    is_optional = text.endswith("?")
    if is_optional:
        text = text[:-1]
    is_list = False
    size = None
    if text.endswith("]"):
        open_at = text.rfind("[")
        if open_at >= 0:
            inside = text[open_at + 1:-1].strip()
            is_list = True
            size = int(inside) if inside.isdigit() else 0
            text = text[:open_at]
    return text, is_list, is_optional, size


def _element_type_of(spelling):
    """(element type, list size or None) of a type spelling, ignoring alias groups and optionality."""
    text = spelling
    while "(" in text and ")" in text:
        stripped = _strip_alias(text)
        if stripped == text:
            break
        text = stripped
    text = text.strip()
    if text.endswith("?"):
        text = text[:-1]
    if text.endswith("]"):
        open_at = text.rfind("[")
        if open_at >= 0:
            inside = text[open_at + 1:-1].strip()
            return text[:open_at], (int(inside) if inside.isdigit() else 0)
    return text, None


class _AliasInfo:
    """An alias annotation such as (a!) or (a)."""

    __slots__ = ("is_write", "before_set", "after_set")

    def __init__(self, is_write, symbols):
        self.is_write = is_write
        self.before_set = set(symbols)
        self.after_set = set(symbols)

    def __repr__(self):
        return "(" + "|".join(sorted(self.before_set)) + ("!" if self.is_write else "") + ")"


class _Argument:
    """One schema argument or return."""

    __slots__ = ("name", "type", "kwarg_only", "default_source", "alias_info", "N", "_default")

    def __init__(self, name, type_, kwarg_only=False, default_source=None, alias_info=None):
        self.name = name
        self.type = type_
        self.kwarg_only = kwarg_only
        # The default exactly as the schema spells it; None when there is none.
        self.default_source = default_source
        self.alias_info = alias_info
        self.N = None
        self._default = _UNEVALUATED

    def has_default_value(self):
        return self.default_source is not None

    @property
    def default_value(self):
        if self._default is _UNEVALUATED:
            self._default = _default_python_value(self.type._spelling, self.default_source)
        return self._default

    def __repr__(self):
        return "{} {}".format(self.type, self.name)


class _Schema:
    """A parsed operator schema (published as torch._C.FunctionSchema)."""

    __slots__ = ("name", "overload_name", "arguments", "returns", "_text", "_placeholder")

    def __init__(self, name, overload_name, text="", placeholder=False):
        self.name = name
        self.overload_name = overload_name
        self.arguments = []
        self.returns = []
        self._text = text
        self._placeholder = placeholder

    @classmethod
    def parse(cls, text):
        if not isinstance(text, str):
            raise TypeError("parse_schema(): expected a str schema, got {}".format(type(text).__name__))
        text = text.strip()
        open_at = text.find("(")
        close_at = _matching_paren(text, open_at) if open_at >= 0 else -1
        if close_at < 0:
            raise RuntimeError("torch._C shim: unbalanced schema: {}".format(text))
        head = text[:open_at].strip()
        namespace, sep, rest = head.rpartition("::")
        name, _dot, overload = rest.partition(".")
        schema = cls(namespace + "::" + name if sep else name, overload, text)
        kwarg_only = False
        for chunk in _split_top_level(text[open_at + 1:close_at]):
            if chunk == "*":
                kwarg_only = True
                continue
            schema.arguments.append(_parse_argument(chunk, kwarg_only))
        tail = text[close_at + 1:].strip()
        if tail.startswith("->"):
            tail = tail[2:].strip()
            if tail.startswith("(") and _matching_paren(tail, 0) == len(tail) - 1:
                tail = tail[1:-1]
            schema.returns = [_parse_argument(chunk, False) for chunk in _split_top_level(tail)]
        return schema

    @property
    def is_placeholder(self):
        return self._placeholder

    def _spelling(self):
        return self.name + ("." + self.overload_name if self.overload_name else "")

    @property
    def is_mutable(self):
        if self._placeholder:
            _UNANSWERED_PREDICATES.add((self._spelling(), "is_mutable"))
            return False
        return any(a.alias_info is not None and a.alias_info.is_write for a in self.arguments)

    def _is_view_op(self):
        if self._placeholder:
            _UNANSWERED_PREDICATES.add((self._spelling(), "_is_view_op()"))
            return False
        annotated = [a for a in self.arguments if a.alias_info is not None]
        if not annotated:
            return False
        if any(a.alias_info.is_write for a in annotated):
            return False
        return any(r.alias_info is not None for r in self.returns)

    def __str__(self):
        if self._placeholder:
            return "{}(...) -> ...".format(self._spelling())
        return self._text

    __repr__ = __str__


# The characters the scanners below stop at; every other character is passed
# over by the regular expression engine instead of one loop step each.
_PAREN_MARKS = re.compile(r"[()]")
_TOP_LEVEL_MARKS = re.compile(r"[()\[\]'\"\\,=]")
_NESTING_CHARS = frozenset("()[]'\"")


def _matching_paren(text, open_at):
    """Index of the ")" closing the "(" at `open_at`, or -1."""
    depth = 0
    for m in _PAREN_MARKS.finditer(text, open_at):
        i = m.start()
        if text[i] == "(":
            depth += 1
        else:
            depth -= 1
            if depth == 0:
                return i
    return -1


def _top_level(text, stops):
    """Yields the positions of the characters in `stops` (a subset of ",=")
    outside (), [] and quoted runs."""
    depth = 0
    quote = None
    skip_to = 0
    for m in _TOP_LEVEL_MARKS.finditer(text):
        i = m.start()
        if i < skip_to:
            continue
        c = text[i]
        if quote is not None:
            if c == "\\":
                skip_to = i + 2
            elif c == quote:
                quote = None
        elif c == "'" or c == '"':
            quote = c
        elif c == "(" or c == "[":
            depth += 1
        elif c == ")" or c == "]":
            depth -= 1
        elif depth == 0 and c in stops:
            yield i


def _split_top_level(text):
    """Splits at commas outside (), [] and quoted runs; chunks stripped, empty ones dropped."""
    if "'" not in text and '"' not in text:
        # Without quotes a comma is at the top level exactly when the
        # brackets opened before it are all closed.
        chunks = []
        held = None
        depth = 0
        for piece in text.split(","):
            if "(" in piece or ")" in piece or "[" in piece or "]" in piece:
                depth += piece.count("(") - piece.count(")") + piece.count("[") - piece.count("]")
            held = piece if held is None else held + "," + piece
            if depth == 0:
                chunks.append(held)
                held = None
        if held is not None:
            chunks.append(held)
    else:
        chunks = []
        start = 0
        for i in _top_level(text, ","):
            chunks.append(text[start:i])
            start = i + 1
        chunks.append(text[start:])
    return [s for c in chunks if (s := c.strip())]


def _split_default(chunk):
    """(text before the default, default text or None): the first "=" at depth 0 outside quotes."""
    first = chunk.find("=")
    if first < 0:
        return chunk.strip(), None
    if _NESTING_CHARS.isdisjoint(chunk[:first]):
        return chunk[:first].strip(), chunk[first + 1:].strip()
    for i in _top_level(chunk, "="):
        return chunk[:i].strip(), chunk[i + 1:].strip()
    return chunk.strip(), None


# Argument text -> (name, type, default text, alias group or None). Schemas
# repeat the same argument texts many times; each parse still gets objects of
# its own. Bounded, since parse_schema takes any text.
_ARGUMENT_PARTS = {}
_ARGUMENT_PARTS_LIMIT = 16384


def _argument_parts(chunk):
    decl, default = _split_default(chunk)
    blank = decl.rfind(" ")
    if blank < 0:
        spelling, name = decl, ""
    else:
        spelling, name = decl[:blank].strip(), decl[blank + 1:]
    group = None
    open_at = spelling.find("(")
    if open_at >= 0:
        close_at = spelling.find(")", open_at)
        if close_at >= 0:
            group = spelling[open_at + 1:close_at]
    return name, _SchemaType(spelling), default, group


def _parse_argument(chunk, kwarg_only):
    """Parses "Type(alias) name=default" into an `_Argument`."""
    parts = _ARGUMENT_PARTS.get(chunk)
    if parts is None:
        parts = _argument_parts(chunk)
        if len(_ARGUMENT_PARTS) < _ARGUMENT_PARTS_LIMIT:
            _ARGUMENT_PARTS[chunk] = parts
    name, type_, default, group = parts
    alias = None if group is None else _AliasInfo("!" in group, group.replace("!", "").split("|"))
    return _Argument(name, type_, kwarg_only, default, alias)


def _unquote(literal):
    """The string of a quoted literal; a backslash takes the next character literally."""
    body = literal[1:-1]
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            i += 1
            c = body[i]
        out.append(c)
        i += 1
    return "".join(out)


def _is_quoted(text):
    return len(text) >= 2 and text[0] == text[-1] and text[0] in "'\""


def _default_scalar(base, literal):
    """The Python value of one default literal for an element of type `base`."""
    if literal in _SCHEMA_ENUM_DEFAULTS:
        return int(_SCHEMA_ENUM_DEFAULTS[literal])
    if _is_quoted(literal):
        return _unquote(literal)
    if base in ("float", "SymFloat"):
        try:
            return float(literal)
        except ValueError:
            return literal
    try:
        return int(literal)
    except ValueError:
        pass
    try:
        return float(literal)
    except ValueError:
        return literal


def _default_python_value(spelling, default):
    """The Python value of a default as the schema spells it (None without a default)."""
    if default is None or default == "None":
        return None
    if default == "True":
        return True
    if default == "False":
        return False
    base, is_list, _is_optional, size = _decompose_type(spelling)
    if default.startswith("[") and default.endswith("]"):
        inner = default[1:-1].strip()
        if not inner:
            return []
        return [_default_scalar(base, item) for item in _split_top_level(inner)]
    value = _default_scalar(base, default)
    if is_list:
        return [value] * (size if size else 1)
    return value


def _print_double(value):
    """Upstream's printing of a double inside a schema."""
    value = float(value)
    if math.isfinite(value) and abs(value) < 1e10 and value == int(value):
        if value == 0 and math.copysign(1.0, value) < 0:
            return "-0."
        return "%d." % int(value)
    return "%.17g" % value


def _print_string(text):
    return '"' + "".join(_SCHEMA_STRING_ESCAPES.get(c, c) for c in text) + '"'


def _print_scalar_default(element, literal):
    if literal in _SCHEMA_ENUM_DEFAULTS:
        return _SCHEMA_ENUM_DEFAULTS[literal]
    if _is_quoted(literal):
        return _print_string(_unquote(literal))
    if element == "float":
        try:
            return _print_double(float(literal))
        except ValueError:
            return literal
    if element == "Scalar" and _FLOAT_LITERAL.match(literal):
        return _print_double(float(literal))
    return literal


def _print_default(spelling, default):
    """A default re-spelled as upstream prints it."""
    element, size = _element_type_of(spelling)
    if size is None:
        return _print_scalar_default(element, default)
    if default == "None":
        return default
    if default.startswith("[") and default.endswith("]"):
        items = [_print_scalar_default(element, item) for item in _split_top_level(default[1:-1])]
    else:
        item = _print_scalar_default(element, default)
        if size == 0:
            return item
        items = [item] * size
    if element == "int" and len(items) > 1 and all(i == items[0] for i in items):
        return items[0]
    return "[" + ", ".join(items) + "]"


# Argument text of a declaration-file entry -> its re-spelling (the entries
# repeat the same argument texts many times).
_NORMALISED_ARGUMENTS = {"*": "*"}


def _normalise_argument(chunk):
    decl, default = _split_default(chunk)
    blank = decl.rfind(" ")
    spelling, name = (decl, "") if blank < 0 else (decl[:blank].strip(), decl[blank + 1:])
    piece = spelling + (" " + name if name else "")
    if default is not None:
        piece += "=" + _print_default(spelling, default)
    return piece


def _normalise_schema_text(text):
    """One declaration-file entry spelled the way upstream prints its schema."""
    text = text.strip()
    open_at = text.find("(")
    close_at = _matching_paren(text, open_at) if open_at >= 0 else -1
    if close_at < 0:
        raise RuntimeError("torch._C shim: unbalanced schema: {}".format(text))
    out = []
    for chunk in _split_top_level(text[open_at + 1:close_at].replace("DeviceIndex", "int")):
        piece = _NORMALISED_ARGUMENTS.get(chunk)
        if piece is None:
            piece = _NORMALISED_ARGUMENTS[chunk] = _normalise_argument(chunk)
        out.append(piece)
    tail = text[close_at + 1:].replace("DeviceIndex", "int")
    return text[:open_at] + "(" + ", ".join(out) + ")" + tail
