# ---------------------------------------------------------------------------
# The install sequence: builds the torch._C name surface from the manifest,
# in an order that lets implemented objects replace placeholders and never
# the reverse.
# ---------------------------------------------------------------------------
import gc
import json
import sys
import types

_BUILD_FLAG_MISSING = (
    "torch._C shim: the stubs declare {} as a build flag (_bool) and _BUILD_FLAGS has no answer for it. A flag "
    "has two answers and both change behaviour; decide one in bootstrap.py rather than leaving a placeholder, "
    "which is truthy.")


def _missing_dispatch(key, *args, **kwargs):
    """Stands in for the operator door while the module has none: every key is refused."""
    raise NotImplementedError("aten op not implemented in torch._C shim: {}".format(key))


def _capitalised(name):
    return name.lstrip("_")[:1].isupper()


def _surface_type(name, module_name):
    return _ShimMeta(name, (), {"__module__": module_name, "__init__": _permissive_init})


def _build_submodule(prefix, root, record):
    """The submodule `root` of `prefix` with its recorded members, and its own
    recorded submodules below it (registered as importable modules), so that a
    member of a nested submodule refuses by its full name."""
    full = prefix + "." + root
    sub = types.ModuleType(full)
    sub.__path__ = []
    record = record or {}
    built = {}
    for name, rec in _order_types(record.get("types") or {}):
        t = _build_type(name, rec, full, built)
        built[name] = t
        setattr(sub, name, t)
    for fn in record.get("functions") or ():
        setattr(sub, fn, _make_function(full + "." + fn, fn))
    for value in record.get("values") or ():
        setattr(sub, value, _Unimplemented(full + "." + value))
    for name, nested in sorted((record.get("submodules") or {}).items()):
        child = _build_submodule(full, name, nested)
        setattr(sub, name, child)
        sys.modules[child.__name__] = child
    _attach_module_catchall(sub)
    return sub


def install(module, surface_json, overloads_json, methods_json):
    """Builds the torch._C name surface on `module`.

    The install allocates some tens of thousands of container objects that
    live as long as the process and hold no garbage: the collector is paused
    while it runs (the caller's setting is restored exactly, also on error)
    and, on success, the objects tracked so far move to the permanent
    generation, so the collections the rest of `import torch` triggers do
    not traverse them again.
    """
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        _install(module, surface_json, overloads_json, methods_json)
        gc.freeze()
    finally:
        if was_enabled:
            gc.enable()


def _install(module, surface_json, overloads_json, methods_json):
    # 1. the manifest, the operator door and the names the native registrations added
    surface = json.loads(surface_json) if surface_json else {}
    dispatch = getattr(module, "_aten_dispatch", None) or _missing_dispatch
    native = set(vars(module))

    # 2. off switches
    off = (set(surface.get("probes", ())) | set(EXTRA_OFF_SWITCHES)) - set(ANSWERED_PROBES)
    module._shim_off_switches = sorted(off)

    # 3. overload tables
    checker_source = _make_checker_source(module)
    function_sets = _load_overload_table(overloads_json or "{}", checker_source)
    module._shim_overloads = _overload_keys(function_sets)
    method_sets = _load_overload_table(methods_json or "{}", checker_source, self_bound=True)
    module._shim_methods = _overload_keys(method_sets)

    # TensorBase comes from the native tensor registration; until the module
    # carries one, a plain stand-in class (metatype `type`, like the native
    # one, no catch-all) keeps the rest of the sequence whole.
    tensorbase = getattr(module, "TensorBase", None)
    if not isinstance(tensorbase, type):
        tensorbase = type("TensorBase", (), {"__module__": "torch._C", "__init__": _permissive_init})
        module.TensorBase = tensorbase

    # 4. cells read by factories and the resolver
    _C_TENSORBASE[0] = tensorbase
    _C_SYMINT_TENSOR_DTYPES[0] = (
        tuple(getattr(module, n) for n in _SIZE_LIST_TENSOR_DTYPES if hasattr(module, n)),
        getattr(module, "bool", None))
    _PY_DTYPE_MODULE[0] = module

    # 5. module-level types
    built = {}
    for name, rec in _order_types(surface.get("types") or {}):
        if name in native or name in off:
            continue
        t = _build_type(name, rec, "torch._C", built)
        built[name] = t
        setattr(module, name, t)

    # 6.
    _install_thread_local_store(module)
    _install_engine(module)

    # 7-9. Size and _SchemaInfo
    module.Size = Size
    module._SchemaInfo = _SchemaInfo
    if hasattr(module, "_set_size_class"):
        module._set_size_class(Size)

    # 10. TensorBase placeholders
    tb = surface.get("tensorbase") or {}
    members = set(dir(tensorbase))
    for name in tb.get("methods") or ():
        if name not in members and name not in UNSAFE_DUNDERS:
            setattr(tensorbase, name, _make_function("TensorBase." + name, name))
            members.add(name)
    for name in tb.get("attrs") or ():
        if name not in members and name not in UNSAFE_DUNDERS:
            setattr(tensorbase, name, _make_property("TensorBase." + name))
            members.add(name)

    # 11. implemented tensor members
    _install_tensor_methods(module, tensorbase, dispatch, method_sets)
    _install_autograd_shape(tensorbase)

    # 12.
    module._TensorMeta = type

    # 13. submodules
    prefix = module.__name__
    records = surface.get("submodules") or {}
    roots = set(records) | set(EXTRA_SUBMODULES)
    sys.meta_path.append(_SubmoduleFinder(prefix + ".", roots, {"_distributed_c10d"}))
    for root in sorted(roots):
        sub = _build_submodule(prefix, root, records.get(root))
        setattr(module, root, sub)
        sys.modules[sub.__name__] = sub

    # 14. hand-written submodule members
    _install_submodule_members(module, dispatch, function_sets)

    # 15. the distributed module, before the module-name loop
    _install_distributed_c10d(module, records.get("_distributed_c10d") or {})

    # 16.
    if "_export" in roots:
        _install_pt2_archive_constants(module)
    if "_dynamo" in roots:
        _install_eval_frame(module, prefix)

    # 17. _VariableFunctions (also sets _VariableFunctionsClass and _TensorBase)
    varfns = _install_variable_functions(module, dispatch, function_sets, surface.get("varfns") or (), tensorbase)

    # 18-19.
    _install_grad_mode(module, varfns)
    _install_random_composites(module, varfns)
    _install_nn(module, dispatch)
    global _CAPTURE_ACTIVE
    _CAPTURE_ACTIVE = module._capture_active
    _install_composites(module, varfns, dispatch)

    # 20. label types and labels
    _install_namespace_types(module, surface.get("namespace") or {})

    # 21. module names
    for name, kind in (surface.get("module") or {}).items():
        if name in off or hasattr(module, name):
            continue
        if kind == "function":
            setattr(module, name, _make_function("torch._C." + name, name))
        elif kind == "bool":
            if name not in _BUILD_FLAGS:
                raise RuntimeError(_BUILD_FLAG_MISSING.format(name))
        elif _capitalised(name):
            setattr(module, name, _surface_type(name, "torch._C"))
        else:
            setattr(module, name, _Unimplemented("torch._C." + name))

    # 22.
    _install_legacy_tensor_types(module, dispatch)

    # 23. transcribed schemas of both tables, first occurrence kept
    transcribed = {}
    for sets in (function_sets, method_sets):
        for entry in sets.values():
            for schema in entry.schemas:
                transcribed.setdefault((schema.name, schema.overload_name), schema)

    # 24.
    _install_behaviour(module, dispatch, transcribed)
    _install_torch_function_modes(module)
    _install_device(module, varfns, tensorbase)
    _install_repr_surface(module, varfns, tensorbase)
    _install_mps_printing()
    _install_serialization(module)

    # 25. last: they replace placeholders left by steps 13 and 21
    for installer in (_install_tls, _install_mode_stack, _install_tensor_predicates, _install_functorch,
                      _install_profiler, _install_dynamo_bool, _install_compiled_autograd, _install_inference_mode,
                      _install_raii_guards):
        installer(module, _put)
    _install_make_subclass(tensorbase, _put)
    _install_torchaudio(module)
    _install_torch_function(module, varfns, tensorbase)
    # the direct arithmetic, item() and views in front of the general members and functions
    module._install_direct_calls(tensorbase, varfns)

    # 26. __all__
    module.__all__ = sorted(n for n in vars(module) if not n.startswith("_") and n not in off)
