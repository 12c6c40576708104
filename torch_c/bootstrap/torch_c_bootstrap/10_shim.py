"""Shim machinery: self-naming placeholders, synthesised types and submodules.

The torch._C module itself never gets a module-level catch-all (torch's
Python files switch subsystems on and off by asking whether a name exists).
Types and submodules do: a catch-all answers with a placeholder that raises
when used and is remembered, so one name always gives one object.
"""
import builtins
import contextlib
import datetime
import enum
import functools
import importlib.util
import inspect
import json
import math
import numbers
import os
import re
import string
import sys
import threading
import traceback
import types

# Names kept absent from torch._C besides the manifest's probes: their stream
# siblings are probes, and the event types must go with them.
EXTRA_OFF_SWITCHES = frozenset({"_CudaEventBase", "_XpuEventBase"})

# Probe names answered after all (the distributed module is built).
ANSWERED_PROBES = frozenset({"_c10d_init"})

# TensorBase members that never receive a raising placeholder: a raising
# version would break construction, attribute access, hashing, printing,
# copying or garbage collection instead of failing loudly.
UNSAFE_DUNDERS = frozenset({
    "__init__", "__new__", "__init_subclass__", "__subclasshook__", "__class__",
    "__getattribute__", "__getattr__", "__setattr__", "__delattr__", "__del__",
    "__dir__", "__doc__", "__module__", "__dict__", "__slots__", "__repr__",
    "__str__", "__format__", "__hash__", "__eq__", "__ne__", "__sizeof__",
    "__reduce__", "__reduce_ex__",
})

# Synthesised types whose metatype must be plain `type`: they are bases of
# classes that bring their own metaclass.
PLAIN_TYPE_METACLASS = frozenset({"_LegacyVariableBase", "_FunctionBase"})

# Submodules created besides the manifest's, in this order.
EXTRA_SUBMODULES = ("_special", "_fft", "_linalg", "_sparse", "_nested", "_nn_functional",
                    "_VariableFunctions")

# Built-in classes a synthesised type may take as bases.
_BUILTIN_EXCEPTION_BASES = frozenset(
    name for name, value in vars(builtins).items()
    if isinstance(value, type) and issubclass(value, BaseException))

_NOT_IMPLEMENTED = "not implemented in torch._C shim: "


def _is_dunder(name):
    return name.startswith("__") and name.endswith("__")


def _is_capitalised(name):
    """Whether the first character after any leading underscores is an uppercase letter."""
    rest = name.lstrip("_")
    return bool(rest) and rest[0].isupper()


class _Unimplemented:
    """A placeholder value standing for `_qualname`; using it raises."""

    __slots__ = ("_qualname", "__dict__")

    def __init__(self, qualname):
        self._qualname = qualname

    def __call__(self, *args, **kwargs):
        raise NotImplementedError(_NOT_IMPLEMENTED + self._qualname)

    def __getitem__(self, key):
        # A placeholder table (or iterating one) refuses by its name, not as an object without items.
        raise NotImplementedError(_NOT_IMPLEMENTED + self._qualname)

    def __bool__(self):
        raise NotImplementedError(
            "torch._C shim cannot answer whether this exists: " + self._qualname
            + ". It is a placeholder, and a truth test on one used to silently mean yes.")

    def __repr__(self):
        return "<torch._C shim: " + self._qualname + " (not implemented)>"


class _ShimMeta(type):
    """Metatype of synthesised types: undefined members become cached placeholders."""

    def __getattr__(cls, name):
        if _is_dunder(name):
            raise AttributeError(name)
        value = _Unimplemented(cls.__module__ + "." + cls.__name__ + "." + name)
        type.__setattr__(cls, name, value)
        return value

    def __instancecheck__(cls, obj):
        check = type.__getattribute__(cls, "__dict__").get("_shim_instancecheck")
        if check is not None:
            return check(obj)
        spelling = _SINGLETON_SPELLINGS.get(cls.__name__)
        if spelling is not None and type(obj) is _SchemaType:
            base, is_list, is_optional, _size = _decompose_type(obj._spelling)
            if is_list or is_optional:
                return False
            return base == spelling
        return type.__instancecheck__(cls, obj)


def _make_function(qualname, name):
    """A plain function that raises NotImplementedError naming `qualname`."""
    message = _NOT_IMPLEMENTED + qualname

    def placeholder(*args, **kwargs):
        raise NotImplementedError(message)

    placeholder.__name__ = name
    placeholder.__qualname__ = qualname
    return placeholder


def _make_property(qualname):
    """A read-only property whose getter raises NotImplementedError naming `qualname`."""
    message = _NOT_IMPLEMENTED + qualname

    def getter(self):
        raise NotImplementedError(message)

    getter.__name__ = qualname.rpartition(".")[2]
    getter.__qualname__ = qualname
    return property(getter)


def _permissive_init(self, *args, **kwargs):
    """Accepts any arguments and does nothing."""


def _attach_module_catchall(module):
    """Gives `module` a module-level attribute hook that answers every non-dunder name."""
    module_name = module.__name__

    def __getattr__(name):
        if _is_dunder(name):
            raise AttributeError(name)
        if _is_capitalised(name):
            value = _ShimMeta(name, (), {"__module__": module_name, "__init__": _permissive_init})
        else:
            value = _Unimplemented(module_name + "." + name)
        setattr(module, name, value)
        return value

    module.__getattr__ = __getattr__


class _SubmoduleFinder:
    """Import hook answering imports of torch._C submodules below the known roots."""

    def __init__(self, prefix, roots, closed=()):
        self.prefix = prefix
        self.roots = set(roots)
        self.closed = set(closed)

    def find_spec(self, fullname, path=None, target=None):
        if not fullname.startswith(self.prefix):
            return None
        tail = fullname[len(self.prefix):]
        head, dot, _rest = tail.partition(".")
        if head not in self.roots:
            return None
        if head in self.closed and dot:
            return None
        return importlib.util.spec_from_loader(fullname, self, is_package=True)

    def create_module(self, spec):
        module = types.ModuleType(spec.name)
        module.__path__ = []
        _attach_module_catchall(module)
        return module

    def exec_module(self, module):
        pass


def _singleton_getter():
    """The `get` of schema-type singleton classes."""
    instances = {}

    def get(cls):
        spelling = _SINGLETON_SPELLINGS.get(cls.__name__)
        if spelling is not None:
            return _SchemaType(spelling)
        instance = instances.get(cls)
        if instance is None:
            instance = instances[cls] = cls()
        return instance

    get._instances = instances
    return get


def _build_type(name, record, module_name, built):
    """Builds one synthesised type from a manifest type record."""
    base_names = list(record.get("bases") or ())
    bases = []
    for base_name in base_names:
        base = built.get(base_name)
        if base is None and base_name in _BUILTIN_EXCEPTION_BASES:
            base = getattr(builtins, base_name)
        if base is not None:
            bases.append(base)
    attrs = list(record.get("attrs") or ())
    methods = list(record.get("methods") or ())

    if "Enum" in base_names or "IntEnum" in base_names:
        kind = enum.IntEnum if "IntEnum" in base_names else enum.Enum
        members = [a for a in attrs if not a.startswith("__")]
        return kind(name, members, module=module_name)

    body = {
        "__module__": module_name,
        "__init__": _permissive_init,
        "__doc__": "torch._C shim placeholder for " + module_name + "." + name,
    }
    for member in methods:
        if not _is_dunder(member):
            body[member] = _make_function(name + "." + member, member)
    if "get" in methods and "JitType" in base_names:
        body["get"] = classmethod(_singleton_getter())
    for member in attrs:
        if not _is_dunder(member) and member not in body:
            body[member] = _make_property(name + "." + member)

    if name in PLAIN_TYPE_METACLASS:
        meta = type
    else:
        meta = _ShimMeta
    if bases and isinstance(bases[0], type) and issubclass(bases[0], BaseException):
        meta = type(bases[0])
    return meta(name, tuple(bases), body)


def _order_types(records):
    """Orders type records so that each comes after the in-mapping types among its bases."""
    remaining = list(records)
    emitted = set()
    out = []
    while remaining:
        progress = []
        for name in remaining:
            bases = records[name].get("bases") or ()
            if all(b in emitted or b not in records for b in bases):
                progress.append(name)
                emitted.add(name)
        if not progress:
            for name in remaining:
                record = dict(records[name])
                record["bases"] = []
                out.append((name, record))
            return out
        out.extend((name, records[name]) for name in progress)
        progress_set = set(progress)
        remaining = [n for n in remaining if n not in progress_set]
    return out
