"""The compiled keyword path of table-driven functions and members.

A call with keywords first looks its keyword names, in call order, up in the
function's own table (`_KeywordPaths`); on the first call with a name tuple a
specialised function is generated for it. That function walks the overload candidates in
resolution order and, for each positional count a candidate can bind with
those names, tests the values with the candidate's predicates, coerces them
in the resolver's order, leaves out the values equal to their schema default
and calls the operator door directly. Whatever it is not sure to answer as
the general resolver would (Python-only keywords, a varargs size, a value
that picks the key, a coercion on a candidate that cannot bind) it declines,
and the general resolver takes the call.
"""

# Keywords the general path rewrites before binding, and keywords whose value chooses the key.
_KEYWORD_PATH_DECLINED_NAMES = frozenset({"requires_grad", "out"})
_KEYWORD_PATH_KEY_NAMES = frozenset({"pin_memory", "generator"})


def _keyword_default_test(p, expr):
    """The source of the test that `expr` is `p`'s schema default (as `_is_schema_default` reads it), or
    None when no value is ever read as that default."""
    default = p.default
    if not p.has_default or default is None:
        return None
    if default in ("None", "True", "False"):
        return "{} is {}".format(expr, default)
    for parse in (int, float):
        try:
            parse(default)
        except ValueError:
            continue
        return "_DEF({}, {!r})".format(expr, default)
    return None


def _keyword_coerce_expr(p, expr, namespace):
    plan_name = "_A{}".format(len(namespace))
    namespace[plan_name] = p
    if p.sized_int_list:
        return "(({0},) if type({0}) is int and -_L <= {0} < _L else _CB({1}, {0}))".format(expr, plan_name)
    if p.scalar_int:
        return "({0} if type({0}) is int else _CB({1}, {0}))".format(expr, plan_name)
    return "_CB({}, {})".format(plan_name, expr)


def _keyword_call_lines(key_expr, keywords, indent, wrap):
    """The lines that call the door with the (name, expr, default test) keywords, each left out when its
    default test holds."""
    pad = " " * indent
    droppable = [k for k in keywords if k[2] is not None]
    if len(droppable) > 2:
        lines = [pad + "kw = {}"]
        for name, expr, default in keywords:
            if default is None:
                lines.append(pad + "kw[{!r}] = {}".format(name, expr))
            else:
                lines.append(pad + "if not ({}):".format(default))
                lines.append(pad + "    kw[{!r}] = {}".format(name, expr))
        lines.append(pad + "return {}door({}, **kw){}".format(wrap, key_expr, wrap and ")"))
        return lines

    def emit(given, depth):
        inner = " " * (indent + 4 * depth)
        index = len(given)
        if index == len(droppable):
            words = ["{}={}".format(name, expr) for name, expr, default in keywords
                     if default is None or given[droppable.index((name, expr, default))]]
            return [inner + "return {}door({}){}".format(wrap, ", ".join([key_expr] + words), wrap and ")")]
        return ([inner + "if {}:".format(droppable[index][2])] + emit(given + [False], depth + 1)
                + emit(given + [True], depth))
    return emit([], 0)


def _keyword_branch(plan, key, count, names, is_method, namespace, test, wrap):
    """The lines of one candidate at one positional count, or None when it can never bind."""
    given = set(names)
    # The schema's names of the keywords (a function's `input` is its `self`).
    names = ["self" if k == "input" and plan.input_alias else k for k in names]
    positional_names = {p.name for p in plan.positional[:count]}
    bound_names = positional_names | set(names)
    required = set(plan.required)
    if not given <= plan.names or positional_names & set(names) or not required <= bound_names:
        if plan.plain_positional or not any(p.coerce for p in plan.positional[:count]):
            return None
        # Its positional values would be coerced (and may refuse) before its keywords fail to bind.
        return ["    if n == {}:".format(count), "        return _NI"]
    if key in _UNBOUNDED_CLAMP_KEY_ALIAS or (plan.any_default and bound_names & _KEYWORD_PATH_KEY_NAMES):
        return ["    if n == {}:".format(count), "        return _NI"]
    key_name = "_K{}".format(len(namespace))
    namespace[key_name] = key
    if is_method and key in _WRAPPED_NUMBER_KEY_ALIAS:
        namespace["_WK"] = _wrapped_number_key
        key_name = "_WK({}, args)".format(key_name)
    lines = []
    indent = 4
    conds = ["n == {}".format(count)]
    values = []

    def flush():
        nonlocal indent
        lines.append(" " * indent + "if {}:".format(" and ".join(conds)))
        indent += 4
        conds.clear()

    items = [(p, "args[{}]".format(i), "b{}".format(i)) for i, p in enumerate(plan.positional[:count])]
    items += [(plan.by_name[name], "v{}".format(j), "k{}".format(j)) for j, name in enumerate(names)]
    for p, expr, coerced in items:
        conds.append(test(p, expr))
        if p.coerce:
            flush()
            lines.append(" " * indent + "{} = {}".format(coerced, _keyword_coerce_expr(p, expr, namespace)))
            expr = coerced
        values.append((p, expr))
    if conds:
        flush()
    # Every value goes by its schema name, as the resolver sends it.
    keywords = [(p.name, expr, _keyword_default_test(p, expr) if plan.any_default else None) for p, expr in values]
    return lines + _keyword_call_lines(key_name, keywords, indent, wrap)


def _keyword_path_source(entry, name, names, is_method, namespace):
    """The source of `_kw(args, kwargs)` for calls naming exactly `names`, in order; None when the
    general path must take every such call."""
    if _KEYWORD_PATH_DECLINED_NAMES & set(names) or name in _NUMPY_KEYWORD_ALIASES:
        return None
    skip = 1 if is_method else 0
    test = _predicate_tests(entry, namespace)
    wrap = ""
    if _returns_tensor_list(entry):
        namespace["_TU"] = _as_tuple
        wrap = "_TU("
    lines = ["def _kw(args, kwargs):", "    n = len(args)"]
    lines += ["    v{} = kwargs[{!r}]".format(j, name) for j, name in enumerate(names)]
    if "dtype" in names:
        # The general path reads a Python type as its dtype first.
        dtype = "v{}".format(names.index("dtype"))
        lines += ["    if {0} is bool or {0} is int or {0} is float:".format(dtype), "        return _NI"]
    for plan, key in entry._candidates:
        if plan.varargs_intlist:
            lines += ["    if n > {}:".format(skip), "        return _NI"]
        for count in range(skip, plan.n_positional + 1):
            branch = _keyword_branch(plan, key, count, names, is_method, namespace, test, wrap)
            if branch:
                lines += branch
    lines.append("    return _NI")
    return "\n".join(lines) + "\n"


def _declined_keyword_call(args, kwargs):
    """The keyword path of names the resolver takes."""
    return NotImplemented


class _KeywordPaths(dict):
    """Keyword-name tuple -> the compiled keyword path of one function or member, made on first use
    (`_declined_keyword_call` where the resolver takes every such call)."""

    def __init__(self, name, entry, is_method):
        super().__init__()
        self.name, self.entry, self.is_method = name, entry, is_method

    def __missing__(self, names):
        namespace = {"door": _current_door(), "_NI": NotImplemented, "_CB": _coerce_bound,
                     "_DEF": _is_schema_default, "_L": _INT64_LIMIT}
        if namespace["door"] is None:
            # The module is still being built: the resolver takes the call, and a later one compiles.
            return _declined_keyword_call
        path = _declined_keyword_call
        source = _keyword_path_source(self.entry, self.name, names, self.is_method, namespace)
        if source is not None:
            exec(compile(source, "<keyword path of {}{}>".format(self.name, names), "exec"), namespace)
            path = namespace["_kw"]
        if len(self) < _KEYWORD_CACHE_LIMIT:
            self[names] = path
        return path
