# ---------------------------------------------------------------------------
# Checkpoint container: the writer and reader behind torch.save and
# torch.load. The container is an ordinary zip archive of stored entries;
# what the zip module does not know -- record naming, payload alignment, the
# version record -- is done here; the reader is in the next section.
# ---------------------------------------------------------------------------
import os as _os
import struct as _struct
import zipfile as _zipfile

_ZIP_ALIGN_EXTRA_ID = 0x4246
_ZIP64_EXTRA_LEN = 20
_ZIP64_LIMIT = (1 << 31) - 1
_ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)
_LOCAL_HEADER_LEN = 30


def _archive_name_of(path):
    return _os.path.splitext(_os.path.basename(path))[0]


class _ArchiveStream:
    """A stream seen from the position it had when the archive began: the zip module records the offsets it
    reads from tell(), and an archive's offsets count from its own first byte, wherever it lies in the stream."""

    __slots__ = ("_raw", "_base")

    def __init__(self, raw, base):
        self._raw = raw
        self._base = base

    def write(self, data):
        return self._raw.write(data)

    def tell(self):
        return self._raw.tell() - self._base

    def seek(self, offset, whence=0):
        if whence == 0:
            offset += self._base
        return self._raw.seek(offset, whence) - self._base

    def flush(self):
        flush = getattr(self._raw, "flush", None)
        if flush is not None:
            flush()


def _archive_stream(raw):
    """`raw` as the archive sees it: itself when the archive starts at its byte 0 or it cannot tell where it
    stands (the zip module then counts the bytes it writes)."""
    try:
        base = raw.tell()
    except (AttributeError, OSError):
        return raw
    return _ArchiveStream(raw, base) if base else raw


def _open_for_writing(path):
    """`path` opened for writing, or the RuntimeError a checkpoint writer
    raises: for a parent that is not a folder, and for a path the system
    will not open (a folder, no permission)."""
    parent = _os.path.dirname(path)
    if parent and not _os.path.isdir(parent):
        raise RuntimeError(f"Parent directory {parent} does not exist.")
    try:
        return open(path, "wb")
    except OSError as e:
        raise RuntimeError(f"PyTorchFileWriter: open file failed with strerror: {e.strerror}") from None


class _ZipWriter:
    """A checkpoint writer over the standard zip module."""

    def __init__(self, name_or_buffer, compute_crc32=True, storage_alignment=64):
        self._owned = None
        if isinstance(name_or_buffer, (str, bytes)) or hasattr(name_or_buffer, "__fspath__"):
            path = _os.fsdecode(name_or_buffer)
            self._owned = _open_for_writing(path)
            stream = self._owned
            self._archive = _archive_name_of(path)
        else:
            stream = _archive_stream(name_or_buffer)
            # A save to a path writes through a scratch file that carries the
            # path's archive name (see _save_through_scratch).
            self._archive = getattr(name_or_buffer, "_shim_archive", "archive")
        self._align = max(1, int(storage_alignment))
        self._compute_crc32 = bool(compute_crc32)
        self._names = []
        self._spans = []
        self._ended = False
        self._stream = stream
        try:
            self._zip = _zipfile.ZipFile(stream, "w", compression=_zipfile.ZIP_STORED, allowZip64=True)
        except BaseException:
            if self._owned is not None:
                self._owned.close()
            raise

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        raise NotImplementedError("not implemented in torch._C shim: PyTorchFileWriter." + name)

    def write_record(self, name, data, size=None, compress=False):
        if compress:
            raise NotImplementedError(
                "torch._C shim: PyTorchFileWriter.write_record(compress=True) -- torch writes checkpoints "
                "uncompressed and both readers here assume ZIP_STORED")
        if isinstance(data, str):
            payload = data.encode("utf-8")
        elif isinstance(data, (bytes, bytearray, memoryview)):
            payload = bytes(data) if not isinstance(data, bytes) else data
        elif callable(getattr(data, "_shim_bytes", None)):
            payload = data._shim_bytes()
        else:
            raise NotImplementedError(
                f"torch._C shim: PyTorchFileWriter.write_record was handed a {type(data).__name__} for record "
                f"{name!r}. It writes str, bytes, and this shim's storages; upstream additionally accepts anything "
                f"exposing a data pointer, which cannot be read from Python")
        if size is not None and size != len(payload):
            raise RuntimeError(f"torch._C shim: PyTorchFileWriter.write_record({name!r}) was told {size} bytes and "
                               f"given {len(payload)}")
        entry = f"{self._archive}/{name}"
        info = _zipfile.ZipInfo(entry, date_time=_ZIP_EPOCH)
        info.compress_type = _zipfile.ZIP_STORED
        info.external_attr = 0o600 << 16
        zip64 = _ZIP64_EXTRA_LEN if len(payload) * 1.05 > _ZIP64_LIMIT else 0
        fixed = _LOCAL_HEADER_LEN + len(entry.encode("utf-8")) + zip64
        if self._spans:
            start, length = self._spans[-1]
            next_header = start + length
        else:
            next_header = self._stream.tell()
        pad = (-(next_header + fixed)) % self._align
        if 1 <= pad <= 3:
            pad += self._align
        if pad:
            info.extra = _struct.pack("<HH", _ZIP_ALIGN_EXTRA_ID, pad - 4) + b"Z" * (pad - 4)
        self._zip.writestr(info, payload)
        info.extra = b""
        payload_at = info.header_offset + fixed + pad
        self._spans.append((payload_at, len(payload)))
        if payload_at % self._align:
            raise RuntimeError(f"torch._C shim: PyTorchFileWriter could not align record {name!r} -- its payload "
                               f"starts at {payload_at}, which is not a multiple of {self._align}")
        self._names.append(name)

    def write_record_metadata(self, name, numbytes):
        raise NotImplementedError(
            f"torch._C shim: PyTorchFileWriter.write_record_metadata ({name!r}, {numbytes} bytes) -- this is the "
            f"torch.serialization.skip_data path, which writes a record header with no payload for a caller to fill "
            f"in afterwards. It is refused rather than zero-filled (docs/models/SAVE.md §6)")

    def write_end_of_file(self):
        if self._ended:
            return
        self._ended = True
        try:
            if "version" not in self._names:
                self.write_record("version", "3\n", 2)
            self._zip.close()
        finally:
            if self._owned is not None:
                self._owned.close()

    def get_all_written_records(self):
        return list(self._names)

    def archive_name(self):
        return self._archive

    def serialization_id(self):
        return ""


class _RecordHolder:
    """Holds one typed storage; answers the loader's `_typed_storage()`."""

    __slots__ = ("_typed",)

    def __init__(self, typed):
        self._typed = typed

    def _typed_storage(self):
        return self._typed


def _install_serialization(module):
    module.PyTorchFileReader = _ZipRecords
    module.PyTorchFileWriter = _ZipWriter
    _install_serialization_guards()
    _ZipRecords.__module__ = _ZipWriter.__module__ = "torch._C"

    def _check_sparse_tensor_invariants(*args, **kwargs):
        return False

    def _get_tensor_metadata(tensor):
        if not isinstance(tensor, module.TensorBase):
            raise TypeError(f"torch._C shim: _get_tensor_metadata expected a tensor, got {type(tensor).__name__}")
        return {}

    module._check_sparse_tensor_invariants = _c_function(_check_sparse_tensor_invariants)
    module._get_tensor_metadata = _c_function(_get_tensor_metadata)
