# ---------------------------------------------------------------------------
# The graph node base of torch.fx: nodes in a circular doubly linked list
# through the graph's root, argument aggregates normalised to immutable
# collections, use-def links kept in insertion-ordered dicts, and sort keys
# that order nodes as the list does.
# ---------------------------------------------------------------------------

_FX_NODE_FIELDS = ("_args", "_erased", "_input_nodes", "_kwargs", "_next", "_prev", "_repr_fn", "_sort_key", "graph",
                   "meta", "name", "op", "target", "type", "users")
_FX_IMMUTABLE = []


def _fx_immutable():
    if not _FX_IMMUTABLE:
        # torch.fx does not exist yet while the bootstrap runs: import on first need.
        from torch.fx.immutable_collections import immutable_dict, immutable_list
        _FX_IMMUTABLE.extend((immutable_list, immutable_dict))
    return _FX_IMMUTABLE


def _fx_map_aggregate(a, fn):
    if isinstance(a, tuple):
        mapped = [_fx_map_aggregate(x, fn) for x in a]
        return type(a)(*mapped) if hasattr(a, "_fields") else tuple(mapped)
    if isinstance(a, list):
        return _fx_immutable()[0](_fx_map_aggregate(x, fn) for x in a)
    if isinstance(a, dict):
        return _fx_immutable()[1]((k, _fx_map_aggregate(v, fn)) for k, v in a.items())
    if isinstance(a, slice):
        return slice(_fx_map_aggregate(a.start, fn), _fx_map_aggregate(a.stop, fn), _fx_map_aggregate(a.step, fn))
    return fn(a)


def _install_fx_node_base(module):
    node_base = module._NodeBase

    def _fx_map_arg(a, fn):
        return _fx_map_aggregate(a, lambda x: fn(x) if isinstance(x, node_base) else x)

    def __init__(self, graph, name, op, target, return_type=None):
        self.graph = graph
        self.name = name
        self.op = op
        self.target = target
        self.type = return_type
        self._args = ()
        self._kwargs = {}
        self._input_nodes = {}
        self.users = {}
        self.meta = {}
        self._repr_fn = None
        self._sort_key = ()
        self._erased = False
        self._prev = self
        self._next = self

    def _update_args_kwargs(self, args, kwargs):
        for old in self._input_nodes:
            old.users.pop(self, None)
        self._args = _fx_map_aggregate(args, lambda x: x)
        self._kwargs = _fx_map_aggregate(kwargs, lambda x: x)
        inputs = {}
        _fx_map_arg(self._args, lambda n: inputs.setdefault(n))
        _fx_map_arg(self._kwargs, lambda n: inputs.setdefault(n))
        self._input_nodes = inputs
        for n in inputs:
            n.users.setdefault(self)

    def _remove_from_list(self):
        p, n = self._prev, self._next
        if p is not None:
            p._next = n
        if n is not None:
            n._prev = p

    def _prepend(self, x):
        if x is self:
            return
        x._remove_from_list()
        p = self._prev
        p._next, x._prev = x, p
        x._next, self._prev = self, x
        pk, nk = p._sort_key, self._sort_key
        if len(pk) > len(nk):
            x._sort_key = pk[:-1] + (pk[-1] + 1,)
        elif len(pk) < len(nk):
            x._sort_key = nk[:-1] + (nk[-1] - 1,)
        else:
            x._sort_key = pk + (0,)

    def _replace_input_with(self, old_input, new_input):
        def swap(n):
            return new_input if n is old_input else n

        self._update_args_kwargs(_fx_map_arg(self._args, swap), _fx_map_arg(self._kwargs, swap))

    def __lt__(self, other):
        return self._sort_key < other._sort_key

    def __gt__(self, other):
        return self._sort_key > other._sort_key

    def __le__(self, other):
        return self._sort_key <= other._sort_key

    def __ge__(self, other):
        return self._sort_key >= other._sort_key

    for field in _FX_NODE_FIELDS:
        if field in node_base.__dict__:
            delattr(node_base, field)
    for fn in (__init__, _update_args_kwargs, _remove_from_list, _prepend, _replace_input_with,
               __lt__, __gt__, __le__, __ge__):
        fn.__qualname__ = "_NodeBase." + fn.__name__
        setattr(node_base, fn.__name__, fn)

    class _NodeIter:
        def __init__(self, root, reversed=False):
            self._root = root
            self._cur = root
            self._reversed = reversed

        def __iter__(self):
            return self

        def __next__(self):
            while True:
                self._cur = self._cur._prev if self._reversed else self._cur._next
                if self._cur is self._root:
                    raise StopIteration
                if not self._cur._erased:
                    return self._cur

    _NodeIter.__module__ = "torch._C"
    module._NodeIter = _NodeIter
    _fx_map_arg.__qualname__ = "torch._C._fx_map_arg"

    def _fx_map_aggregate_entry(a, fn):
        return _fx_map_aggregate(a, fn)

    _fx_map_aggregate_entry.__name__ = "_fx_map_aggregate"
    _fx_map_aggregate_entry.__qualname__ = "torch._C._fx_map_aggregate"
    module._fx_map_arg = _fx_map_arg
    module._fx_map_aggregate = _fx_map_aggregate_entry
