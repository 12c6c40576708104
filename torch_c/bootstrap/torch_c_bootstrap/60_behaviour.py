# ---------------------------------------------------------------------------
# The behaviour step: state cells for backend and determinism flags, the
# docstring attacher, the extension hook that publishes dtype and label
# objects into `torch`, the init hooks, _FunctionBase.apply (81_custom_function),
# the operator registry (_jit_get_operation, _get_operation_overload,
# _get_schema) over four schema sources, and the answer tables.
# ---------------------------------------------------------------------------
import sys


def _torch_c_named(fn, name, qualname=None):
    fn.__name__ = name
    fn.__qualname__ = qualname or ("torch._C." + name)
    return fn


def _install_state_cells(module):
    cudnn_enabled = [True]
    det = {"algorithms": False, "warn_only": False, "fill_uninitialized_memory": True, "cudnn": False}

    def _get_cudnn_enabled():
        return cudnn_enabled[0]

    def _set_cudnn_enabled(value):
        cudnn_enabled[0] = bool(value)

    def _get_deterministic_algorithms():
        return det["algorithms"]

    def _publish_uninit_fill():
        # The empty factories fill new memory while both switches are on.
        module._shim_set_uninit_fill(det["algorithms"] and det["fill_uninitialized_memory"])

    def _type_name(value):
        t = type(value)
        return t.__name__ if t.__module__ == "builtins" else "%s.%s" % (t.__module__, t.__qualname__)

    # A switch takes only a bool, as upstream's: the truth value of "no" or
    # "False" would turn the mode on without a word.
    def _must_be_bool(value, what):
        if type(value) is not bool:
            raise TypeError("_set_deterministic_algorithms(): argument %s must be bool, not %s"
                            % (what, _type_name(value)))

    def _set_deterministic_algorithms(mode, warn_only=False):
        _must_be_bool(mode, "'mode' (position 1)")
        _must_be_bool(warn_only, "'warn_only'")
        det["algorithms"] = mode
        det["warn_only"] = warn_only
        _publish_uninit_fill()

    def _get_deterministic_algorithms_warn_only():
        return det["warn_only"]

    def _get_deterministic_fill_uninitialized_memory():
        return det["fill_uninitialized_memory"]

    def _set_deterministic_fill_uninitialized_memory(mode):
        if type(mode) is not bool:
            raise RuntimeError("expected a bool, but got %s" % _type_name(mode))
        det["fill_uninitialized_memory"] = mode
        _publish_uninit_fill()

    def _get_cudnn_deterministic():
        return det["cudnn"]

    def _set_cudnn_deterministic(value):
        det["cudnn"] = bool(value)

    for fn in (_get_cudnn_enabled, _set_cudnn_enabled, _get_deterministic_algorithms,
               _set_deterministic_algorithms, _get_deterministic_algorithms_warn_only,
               _get_deterministic_fill_uninitialized_memory, _set_deterministic_fill_uninitialized_memory,
               _get_cudnn_deterministic, _set_cudnn_deterministic):
        setattr(module, fn.__name__, _torch_c_named(fn, fn.__name__))


def _make_init_extension(module):
    label_kinds = tuple(getattr(module, k, None) for k in ("dtype", "layout", "memory_format", "qscheme"))
    label_kinds = tuple(k for k in label_kinds if isinstance(k, type))

    def _initExtension(shm_manager_path=None):
        torch = sys.modules.get("torch")
        if torch is None:
            return None
        # The registrations are native (tensor and storage objects); a module
        # built without them still publishes the labels below.
        tensor_cls = getattr(torch, "Tensor", None)
        if tensor_cls is not None:
            if hasattr(module, "_set_tensor_class"):
                module._set_tensor_class(tensor_cls)
            new = getattr(module, "_shim_tensor_new", None)
            if new is not None and "__new__" not in tensor_cls.__dict__:
                tensor_cls.__new__ = new
                module._shim_tensor_constructor = True
        storage_cls = getattr(torch, "UntypedStorage", None)
        if storage_cls is not None and hasattr(module, "_set_storage_class"):
            module._set_storage_class(storage_cls)
        if hasattr(torch, "FloatStorage") and not hasattr(torch, "Storage"):
            torch.Storage = torch.FloatStorage
        kinds = label_kinds or tuple(k for k in (getattr(module, n, None) for n in
                                                 ("dtype", "layout", "memory_format", "qscheme"))
                                     if isinstance(k, type))
        for name, value in list(vars(module).items()):
            if kinds and isinstance(value, kinds) and not hasattr(torch, name):
                setattr(torch, name, value)
        return None

    return _torch_c_named(_initExtension, "_initExtension")


def _install_function_base(module):
    base = getattr(module, "_FunctionBase", None)
    if not isinstance(base, type):
        return

    def apply(cls, *args, **kwargs):
        backward_cls = getattr(cls, "_backward_cls", None)
        if backward_cls is None:
            raise NotImplementedError(
                "not implemented in torch._C shim: _FunctionBase.apply on a class with no _backward_cls ("
                + repr(cls) + ") -- upstream's version allocates a graph node, and this shim only reproduces the "
                "forward call that autograd.Function's metaclass sets up")
        return _apply_custom_function(module, cls, backward_cls(), args, kwargs)

    def needs_input_grad(self):
        return getattr(self, "_shim_needs_input_grad", ())

    apply.__qualname__ = "_FunctionBase.apply"
    base.apply = classmethod(apply)
    base.needs_input_grad = property(needs_input_grad)
    _install_custom_function(module, base)


def _install_behaviour(module, dispatch, transcribed):
    # 1-2. backend and determinism cells
    _install_state_cells(module)

    # 3. docstrings
    def _add_docstr(obj, doc):
        try:
            obj.__doc__ = doc
        except (AttributeError, TypeError):
            # The direct members and functions are native: their definitions hold the text.
            module._shim_set_direct_doc(obj, doc)
        return obj

    module._add_docstr = _torch_c_named(_add_docstr, "_add_docstr")

    # 4. the extension hook
    module._initExtension = _make_init_extension(module)

    # 5. init hooks
    module._autograd_init = _torch_c_named(lambda: True, "_autograd_init")
    module._jit_init = _torch_c_named(lambda: True, "_jit_init")
    module._init_names = _torch_c_named(lambda *a, **k: None, "_init_names")
    module._are_functorch_transforms_active = _torch_c_named(lambda: False, "_are_functorch_transforms_active")

    # 6. autograd.Function
    _install_function_base(module)

    # 7.
    def _multiprocessing_init():
        mp = sys.modules.get("torch.multiprocessing")
        if mp is not None and not hasattr(mp, "_prctl_pr_set_pdeathsig"):
            mp._prctl_pr_set_pdeathsig = _Unimplemented("torch.multiprocessing._prctl_pr_set_pdeathsig")
        return None

    def _set_generator_metaclass(meta):
        module.Generator.__class__ = meta
        return None

    module._multiprocessing_init = _torch_c_named(_multiprocessing_init, "_multiprocessing_init")
    module._set_generator_metaclass = _torch_c_named(_set_generator_metaclass, "_set_generator_metaclass")

    # 8. dispatcher-state installers
    _install_dispatch_keys(module)
    _install_arg_parser_predicates(module)
    _install_dispatcher_kernel_predicates(module)
    _install_conv_backend_query(module)
    _install_dispatch_suppression(module)
    _install_fx_node_base(module)

    # 9. the live schema dictionary, shared with Library.define
    schemas = dict(_TRANSCRIBED_SCHEMAS)
    _install_library(module, schemas)
    placeholders = {}

    # The tables' keys grouped by qualified name, in table order (the tables do
    # not change; `schemas` grows through Library.define and is scanned live).
    transcribed_by_name = {}
    for (q, ov) in transcribed:
        transcribed_by_name.setdefault(q, []).append(ov)

    # `schemas` only ever gains keys, and a dict keeps insertion order, so the
    # keys added since the last look are the ones past the count seen so far.
    schemas_by_name = {}
    schemas_seen = [0]

    def registered_overloads(qualname):
        if len(schemas) != schemas_seen[0]:
            for (q, ov) in list(schemas)[schemas_seen[0]:]:
                schemas_by_name.setdefault(q, []).append(ov)
            schemas_seen[0] = len(schemas)
        return schemas_by_name.get(qualname, ())

    def overload_names(qualname):
        names = []
        for n in _aten_overload_names(qualname):
            if n not in names:
                names.append(n)
        for ov in registered_overloads(qualname):
            if ov not in names:
                names.append(ov)
        for ov in transcribed_by_name.get(qualname, ()):
            if ov not in names:
                names.append(ov)
        return names or ["default"]

    def is_absent(qualname):
        if not _is_absent_inplace_variant(qualname):
            return False
        return qualname not in transcribed_by_name and not registered_overloads(qualname)

    def schema_route(qualname, overload):
        if overload == "default":
            overload = ""
        key = (qualname, overload)
        if key in schemas:
            return "registered", schemas[key]
        parsed = _aten_schema(qualname, overload)
        if parsed is not None:
            return "native_functions.yaml", parsed
        if key in transcribed:
            return "tables", transcribed[key]
        schema = placeholders.get(key)
        if schema is None:
            schema = placeholders[key] = _Schema(qualname, overload, "", True)
        return "placeholder", schema

    # 10. reports and the schema classes
    def _shim_overload_names(qualname):
        return overload_names(qualname)

    def _shim_unknown_tags():
        return sorted(_UNKNOWN_TAGS)

    def _shim_schema_source():
        return _native_functions_source()

    def _shim_schema_provenance(qualname, overload=""):
        return schema_route(qualname, overload)[0]

    def _shim_placeholder_schemas():
        return sorted(placeholders)

    def _shim_unanswered_predicates():
        return sorted(_UNANSWERED_PREDICATES)

    def parse_schema(text):
        return _Schema.parse(text)

    for fn in (_shim_overload_names, _shim_unknown_tags, _shim_schema_source, _shim_schema_provenance,
               _shim_placeholder_schemas, _shim_unanswered_predicates, parse_schema):
        setattr(module, fn.__name__, _torch_c_named(fn, fn.__name__))
    module.FunctionSchema = _Schema
    module.Argument = _Argument
    module.AliasInfo = _AliasInfo

    # 11. answer tables
    _install_answer_tables(module)

    # 12. the operator registry
    def _jit_get_operation(qualname):
        if "::" not in qualname:
            raise RuntimeError("torch._C shim: not a qualified op name: " + qualname)
        name = qualname.split("::", 1)[1]
        if _is_refused_op_name(name) or is_absent(qualname):
            raise RuntimeError("torch._C shim: no operator " + qualname)
        names = overload_names(qualname)
        if len(names) == 1:
            return _moded_packet(qualname, _op_callable(dispatch, qualname, names[0], _get_schema)), names
        return _moded_packet(qualname, _packet_callable(qualname, names)), names

    def _moded_packet(qualname, op):
        """`op` as an overload packet's callable: while a torch-function mode is active a call goes to it first,
        with the packet (torch.ops.<ns>.<name>) as the function."""
        ns, _, name = qualname.partition("::")

        def packet(*args, **kwargs):
            if _MODE_STACK and _is_torch_function_mode_enabled():
                face = getattr(getattr(sys.modules["torch"].ops, ns), name)
                return _handle_torch_function(face, args, kwargs)
            return op(*args, **kwargs)

        packet.__name__ = packet.__qualname__ = name
        return packet

    packet_checker = _make_checker_source(module)

    def _packet_callable(qualname, names):
        """Calls the overload whose schema binds the arguments, chosen per call."""
        ns, _, name = qualname.partition("::")
        packet = []
        bindings = {}

        def op(*args, **kwargs):
            if not packet:
                packet.append(_Packet(qualname, [(ov, schema_route(qualname, ov)[1]) for ov in names],
                                      packet_checker))
            overload = packet[0].resolve(args, kwargs)
            # The chosen overload binds as a call through it would (None for a bool is False).
            binding = bindings.get(overload)
            if binding is None:
                binding = bindings[overload] = _door_binding(schema_route(qualname, overload)[1])
            bound = binding.read_tensors(*binding.bind(args, kwargs))
            if len(bound) == 1:
                return bound[0]
            args, kwargs = bound
            return dispatch("{}.{}.{}".format(ns, name, overload or "default"), *args, **kwargs)

        op.__name__ = op.__qualname__ = name
        return op

    def _get_operation_overload(qualname, overload):
        name = qualname.split("::", 1)[1] if "::" in qualname else qualname
        if _is_refused_op_name(name) or is_absent(qualname):
            return None
        op = _op_callable(dispatch, qualname, overload, _get_schema)

        def with_dispatch_key(key, *args, **kwargs):
            return op(*args, **kwargs)

        with_dispatch_key.__name__ = op.__name__
        with_dispatch_key.__qualname__ = op.__qualname__
        return op, with_dispatch_key, _aten_tags(module, qualname, overload)

    def _get_schema(qualname, overload):
        return schema_route(qualname, overload)[1]

    for fn in (_jit_get_operation, _get_operation_overload, _get_schema):
        setattr(module, fn.__name__, _torch_c_named(fn, fn.__name__))

    # 13. the remaining installers
    _install_autocast(module)
    _install_generator_streams(module)
    _install_default_generator(module)
    _install_mps_backend(module)
    _install_backend_flag_toggles(module)
    _install_functionality_to_backend_keys(module)
    _install_dispatch_key_set(module)
