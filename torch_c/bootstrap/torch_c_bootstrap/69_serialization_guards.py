# ---------------------------------------------------------------------------
# Guards around torch.serialization's own functions.
#
# torch.save to a path never leaves a fragment where a file stood. The
# checkpoint is written to a fresh name in the target's folder and renamed
# over the target only once it is complete; a save that fails or is refused
# leaves whatever was at the path byte for byte. A refused container (the
# legacy one) is refused before the path is touched.
#
# torch.load onto a device this build does not have (map_location="cuda")
# is refused with torch's own error for an unavailable device, before the
# device module is asked for a current device it cannot name.
#
# torch.load of a legacy (non-zip) checkpoint is refused by name before its
# objects are read: that container fills each storage after the tensors over it
# were built, and a tensor built here holds its own copy of the bytes.
# ---------------------------------------------------------------------------
import secrets as _save_secrets
import stat as _save_stat

_SERIALIZATION_MODULE = "torch.serialization"


def _save_is_path(f):
    # What torch.save takes for a path (bytes are taken for a buffer).
    return isinstance(f, (str, _os.PathLike))


def _save_scratch(folder, base):
    """A new file in `folder`, created with the mode an ordinary open would
    give it (0o666 under the umask), as (file object, its path)."""
    flags = _os.O_WRONLY | _os.O_CREAT | _os.O_EXCL | getattr(_os, "O_CLOEXEC", 0)
    while True:
        scratch = _os.path.join(folder, f".{base}.{_save_secrets.token_hex(6)}.partial")
        try:
            fd = _os.open(scratch, flags, 0o666)
        except FileExistsError:
            continue
        return _os.fdopen(fd, "wb"), scratch


def _save_through_scratch(save, bound, path):
    """Runs `save` into a scratch file beside `path` and renames it over the
    target; returns False, having done nothing, when the target is not a
    regular file or no scratch file can be made beside it."""
    target = _os.path.realpath(path)
    try:
        st = _os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError:
        return False
    if st is not None and not _save_stat.S_ISREG(st.st_mode):
        return False
    try:
        stream, scratch = _save_scratch(_os.path.dirname(target), _os.path.basename(target))
    except OSError:
        return False
    try:
        with stream:
            # The records are named after the file the caller named, as a
            # save straight to the path names them.
            stream._shim_archive = _archive_name_of(path)
            bound.arguments["f"] = stream
            save(*bound.args, **bound.kwargs)
            stream.flush()
            try:
                _os.fsync(stream.fileno())
            except OSError:  # a file system without fsync still gets the rename
                pass
        if st is not None:
            _os.chmod(scratch, _save_stat.S_IMODE(st.st_mode))
        _os.replace(scratch, target)
    except BaseException:
        try:
            _os.unlink(scratch)
        except OSError:
            pass
        raise
    return True


def _guarded_save(original):
    signature = _inspect.signature(original)

    def save(*args, **kwargs):
        try:
            bound = signature.bind(*args, **kwargs)
        except TypeError:
            return original(*args, **kwargs)
        bound.apply_defaults()
        if not bound.arguments.get("_use_new_zipfile_serialization", True):
            # The storage writer's own refusal, raised before anything is opened.
            import torch
            torch.UntypedStorage()._write_file()
        f = bound.arguments.get("f")
        if _save_is_path(f) and _save_through_scratch(original, bound, _os.fsdecode(f)):
            return None
        return original(*args, **kwargs)

    return save


def _checked_device(original):
    def _validate_device(location, backend_name):
        import torch
        module = getattr(torch, backend_name, None)
        available = getattr(module, "is_available", None)
        if callable(available) and not available() and isinstance(location, str) and ":" not in location:
            # Index 0 spares the lookup of a current device; the availability
            # check that follows refuses the load.
            location = location + ":0"
        return original(location, backend_name)

    return _validate_device


# A legacy checkpoint begins with a pickled magic number: a 10-byte integer
# (LONG1 opcode, length 10, little-endian bytes) within its first bytes.
_LEGACY_MAGIC = b"\x8a\x0a" + (0x1950A86A20F9469CFC6C).to_bytes(10, "little")


def _is_legacy_checkpoint(f):
    try:
        at = f.tell()
        head = f.read(32)
        f.seek(at)
    except (AttributeError, OSError, ValueError):
        return False
    return isinstance(head, bytes) and head.startswith(b"\x80") and _LEGACY_MAGIC in head


def _refused_legacy_load(original):
    def _legacy_load(f, *args, **kwargs):
        if _is_legacy_checkpoint(f):
            raise NotImplementedError(
                "not implemented in torch._C shim: torch.load of a legacy (non-zip) checkpoint, one saved with "
                "_use_new_zipfile_serialization=False -- that container fills each storage after the tensors over "
                "it were built, and a tensor built here holds its own copy of the bytes. Load it with upstream torch "
                "and save it again with the default container, which this build reads")
        # Anything else that is not a zip archive fails as upstream's loader fails on it.
        return original(f, *args, **kwargs)

    return _legacy_load


def _guard_serialization(serialization):
    for name, make in (("save", _guarded_save), ("_validate_device", _checked_device),
                       ("_legacy_load", _refused_legacy_load)):
        _replace_once(serialization, name, make)


def _install_serialization_guards():
    _patch_after_import(_SERIALIZATION_MODULE, _guard_serialization)
