# ---------------------------------------------------------------------------
# Checkpoint reader: the zip directory of a checkpoint read by hand, so that
# what a hostile or damaged file costs is bounded by what it really holds.
# The index keeps one name and four numbers per entry; a record's bytes go
# in bounded chunks from the file (or through an inflater) straight into its
# storage and stop at the size the pickle asked for. Every refusal is a
# RuntimeError, as upstream's reader raises, with the reason in the text.
# ---------------------------------------------------------------------------
import array as _array
import zlib as _zlib

_EOCD_SIG = b"PK\x05\x06"
_EOCD64_LOCATOR_SIG = b"PK\x06\x07"
_EOCD64_SIG = b"PK\x06\x06"
_CENTRAL_SIG = b"PK\x01\x02"
_LOCAL_SIG = b"PK\x03\x04"
_EOCD_LEN = 22
_EOCD64_LOCATOR_LEN = 20
_EOCD64_LEN = 56
_CENTRAL_LEN = 46
_CHUNK = 1 << 20
# Deflate turns at most about 1032 output bytes out of one input byte: a record that claims more than this
# many times its compressed length cannot be real.
_MAX_INFLATE_RATIO = 1032
_MIN_FILE_VERSION = 1
_MAX_FILE_VERSION = 10


def _zip_error(reason):
    return RuntimeError("PytorchStreamReader failed reading zip archive: " + reason)


class _ZipDirectory:
    """The central directory of a zip file, kept compact: the entry names as UTF-8 in one byte string, a hash
    table of entry numbers over them, and arrays of the numbers each entry needs. It costs some 35 bytes an
    entry beyond the names themselves, and the directory is read in bounded chunks."""

    __slots__ = ("blob", "starts", "slots", "header", "packed", "size", "method", "crc", "end")

    def __init__(self, fp, base, length):
        start, count, size = self._locate(fp, base, length)
        self.end = start
        self.blob = bytearray()
        self.starts = _array.array("I", [0])
        self.header = _array.array("Q")
        self.packed = _array.array("Q")
        self.size = _array.array("Q")
        self.method = _array.array("H")
        self.crc = _array.array("I")
        self.slots = _array.array("i", [-1]) * (1 << max(4, (2 * count).bit_length()))
        unpack = _struct.unpack_from
        fp.seek(base + start)
        table = bytearray()
        at = 0
        left = size
        for number in range(count):
            if len(table) - at < _CENTRAL_LEN:
                del table[:at]
                at = 0
                table += fp.read(min(left, _CHUNK))
                left -= min(left, _CHUNK)
            if len(table) - at < _CENTRAL_LEN or table[at:at + 4] != _CENTRAL_SIG:
                raise _zip_error(f"central directory entry {number} of {count} is damaged")
            (flags, method, crc, packed, plain, n, m, k) = unpack("<4xHH4xLLLHHH", table, at + 4)
            header, = unpack("<L", table, at + 42)
            whole = _CENTRAL_LEN + n + m + k
            if len(table) - at < whole:
                del table[:at]
                at = 0
                more = fp.read(min(left, max(_CHUNK, whole)))
                left -= len(more)
                table += more
                if len(table) < whole:
                    raise _zip_error(f"central directory entry {number} of {count} runs past the directory")
            raw = bytes(table[at + _CENTRAL_LEN:at + _CENTRAL_LEN + n])
            extra = table[at + _CENTRAL_LEN + n:at + _CENTRAL_LEN + n + m]
            at += whole
            if 0xFFFFFFFF in (plain, packed, header):
                plain, packed, header = self._zip64(extra, plain, packed, header, number)
            if flags & 0x1:
                raise _zip_error(f"entry {number} is encrypted")
            if not (flags & 0x800 or raw.isascii()):
                raw = raw.decode("cp437").encode("utf-8")
            if header + packed > start:
                raise _zip_error(f"entry {self._text(raw)!r} claims {packed} bytes at offset {header}, past the "
                                 f"start of the central directory at {start} -- the file is truncated or damaged")
            self._insert(raw, number)
            self.header.append(header)
            self.packed.append(packed)
            self.size.append(plain)
            self.method.append(method)
            self.crc.append(crc)

    @staticmethod
    def _text(raw):
        return raw.decode("utf-8", "replace")

    def _slot(self, raw):
        """The slot holding `raw`'s entry number, or the empty slot where it would go."""
        mask = len(self.slots) - 1
        i = _zlib.crc32(raw) & mask
        slots, starts, blob = self.slots, self.starts, self.blob
        while True:
            number = slots[i]
            if number < 0 or blob[starts[number]:starts[number + 1]] == raw:
                return i
            i = (i + 1) & mask

    def _insert(self, raw, number):
        i = self._slot(raw)
        if self.slots[i] >= 0:
            raise RuntimeError(
                f"PytorchStreamReader: the archive holds the entry {self._text(raw)!r} twice (entries "
                f"{self.slots[i]} and {number}); readers disagree on which copy is the record, so the file is "
                f"refused")
        self.blob += raw
        self.starts.append(len(self.blob))
        self.slots[i] = number

    def find(self, name):
        """The entry number of `name`, or None."""
        try:
            raw = name.encode("utf-8")
        except UnicodeEncodeError:
            return None
        number = self.slots[self._slot(raw)]
        return number if number >= 0 else None

    def count(self):
        return len(self.header)

    def name(self, number, cut=0):
        """The entry's name without its first `cut` bytes."""
        return self._text(self.blob[self.starts[number] + cut:self.starts[number + 1]])

    def names(self, cut=0):
        return [self.name(i, cut) for i in range(self.count())]

    @staticmethod
    def _locate(fp, base, length):
        """(start, entry count, byte size) of the central directory, from the end records; offsets count from
        the archive's first byte, which is `base` bytes into the stream."""
        tail_len = min(length, _EOCD_LEN + 0xFFFF)
        fp.seek(base + length - tail_len)
        tail = fp.read(tail_len)
        at = tail.rfind(_EOCD_SIG)
        while at >= 0 and at + _EOCD_LEN > len(tail):
            at = tail.rfind(_EOCD_SIG, 0, at)
        if at < 0:
            raise _zip_error("failed finding central directory")
        eocd = length - tail_len + at
        disk, cd_disk, here, count, size, start = _struct.unpack_from("<HHHHLL", tail, at + 4)
        if disk or cd_disk or here != count:
            raise _zip_error("multi-disk archives are not supported")
        if 0xFFFF == count or 0xFFFFFFFF in (size, start):
            loc = eocd - _EOCD64_LOCATOR_LEN
            if loc < 0:
                raise _zip_error("failed finding the zip64 end locator")
            fp.seek(base + loc)
            locator = fp.read(_EOCD64_LOCATOR_LEN)
            if locator[:4] != _EOCD64_LOCATOR_SIG:
                raise _zip_error("failed finding the zip64 end locator")
            end64, = _struct.unpack_from("<Q", locator, 8)
            if end64 + _EOCD64_LEN > loc:
                raise _zip_error("the zip64 end record lies past its locator")
            fp.seek(base + end64)
            record = fp.read(_EOCD64_LEN)
            if record[:4] != _EOCD64_SIG:
                raise _zip_error("failed finding the zip64 end record")
            count, size, start = _struct.unpack_from("<8xQQQ", record, 24)
            eocd = end64
        if start + size > eocd:
            raise _zip_error(f"the central directory ({size} bytes at offset {start}) runs past the end record "
                             f"at {eocd} -- the file is truncated or damaged")
        if count * _CENTRAL_LEN > size:
            raise _zip_error(f"the end record counts {count} entries, more than a {size}-byte central directory "
                             f"holds")
        return start, count, size

    @staticmethod
    def _zip64(extra, plain, packed, header, number):
        at = 0
        while at + 4 <= len(extra):
            tag, n = _struct.unpack_from("<HH", extra, at)
            if tag == 1:
                body = extra[at + 4:at + 4 + n]
                values = [_struct.unpack_from("<Q", body, i)[0] for i in range(0, len(body) - 7, 8)]
                out = []
                for v in (plain, packed, header):
                    if v == 0xFFFFFFFF:
                        if not values:
                            break
                        v = values.pop(0)
                    out.append(v)
                else:
                    return tuple(out)
                break
            at += 4 + n
        raise _zip_error(f"entry {number} lacks the zip64 sizes its directory entry promises")


def _read_into_part(readinto, view, want, crc):
    """`readinto` on the first `want` bytes of `view`, through a slice given back once the call returns: a
    reader that kept it finds it released (the storage behind `view` copes with any view of it still held).
    Returns the count read and `crc` carried on over the bytes read."""
    part = view[:want]
    try:
        got = readinto(part)
        if got:
            with part[:got] as done:
                crc = _zlib.crc32(done, crc)
        return got, crc
    finally:
        try:
            part.release()
        except BufferError:
            pass


class _RecordStream:
    """The bytes of one record: stored bytes read as they are, deflated ones inflated a bounded chunk at a time,
    never past the record's declared size; the record's CRC-32 is checked once its last byte arrived."""

    def __init__(self, reader, name, number):
        d = reader._dir
        self._fp = reader._fp
        self._name = name
        self._size = d.size[number]
        self._crc_want = d.crc[number]
        self._crc = 0
        self._done = 0
        self._method = d.method[number]
        packed = d.packed[number]
        if self._method == 0:
            if packed != self._size:
                raise _zip_error(f"stored record {name!r} has a compressed size {packed} and a size {self._size}")
        elif self._method == 8:
            if self._size > packed * _MAX_INFLATE_RATIO + 64:
                raise _zip_error(f"record {name!r} claims {self._size} bytes inflated from {packed} deflated "
                                 f"bytes, more than deflate can produce")
            self._inflater = _zlib.decompressobj(-15)
        else:
            raise _zip_error(f"record {name!r} uses compression method {self._method}, which is not supported")
        self._at = reader._base + reader._payload_offset(name, number)
        self._left = packed

    def _read_packed(self, limit):
        n = min(limit, self._left)
        if n <= 0:
            return b""
        self._fp.seek(self._at)
        data = self._fp.read(n)
        if len(data) != n:
            raise _zip_error(f"record {self._name!r} is cut short -- the file is truncated")
        self._at += n
        self._left -= n
        return data

    def readinto(self, view):
        """Fills the front of `view` with the record's next bytes; returns the count (0 at the end)."""
        want = min(len(view), self._size - self._done)
        if want <= 0:
            return 0
        if self._method == 0:
            self._fp.seek(self._at)
            readinto = getattr(self._fp, "readinto", None)
            if readinto is not None:
                got, self._crc = _read_into_part(readinto, view, want, self._crc)
            else:
                data = self._fp.read(want)
                got = len(data)
                view[:got] = data
                self._crc = _zlib.crc32(data, self._crc)
            if not got:
                raise _zip_error(f"record {self._name!r} is cut short -- the file is truncated")
            self._at += got
            self._left -= got
        else:
            want = min(want, _CHUNK)
            out = b""
            inflater = self._inflater
            while not out:
                pending = b"" if inflater.eof else inflater.unconsumed_tail or self._read_packed(_CHUNK)
                out = self._inflate(pending, want)
                if not out and not pending:
                    raise _zip_error(f"record {self._name!r} inflates to {self._done} bytes, fewer than its "
                                     f"declared {self._size}")
            got = len(out)
            view[:got] = out
            self._crc = _zlib.crc32(out, self._crc)
        self._done += got
        if self._done == self._size:
            self._finish()
        return got

    def _inflate(self, pending, limit):
        try:
            return self._inflater.decompress(pending, limit)
        except _zlib.error as e:
            raise _zip_error(f"record {self._name!r} does not inflate: {e}") from None

    def _finish(self):
        if self._method == 8:
            while not self._inflater.eof:
                pending = self._inflater.unconsumed_tail or self._read_packed(_CHUNK)
                if self._inflate(pending, 1):
                    raise _zip_error(f"record {self._name!r} inflates to more than its declared {self._size} "
                                     f"bytes")
                if not pending:
                    break
        # Every record is checked against the directory's CRC-32, except a stored one whose directory CRC is 0:
        # that is what a writer told not to compute checksums records (torch.serialization.set_crc32_options).
        if self._crc != self._crc_want and (self._method == 8 or self._crc_want):
            raise _zip_error(f"record {self._name!r} fails its CRC-32 check (0x{self._crc:08x}, the directory "
                             f"says 0x{self._crc_want:08x}) -- the file is damaged")

    def read_all(self):
        out = bytearray()
        while len(out) < self._size:
            chunk = bytearray(min(_CHUNK, self._size - len(out)))
            got = self.readinto(memoryview(chunk))
            out += chunk[:got]
        if not self._size:
            self._finish()
        return bytes(out)


class _ZipRecords:
    """A checkpoint reader: the records of a checkpoint zip, looked up by name under the archive's directory."""

    def __init__(self, name_or_buffer):
        self._owned = None
        if isinstance(name_or_buffer, (str, bytes)) or hasattr(name_or_buffer, "__fspath__"):
            path = _os.fsdecode(name_or_buffer)
            try:
                self._owned = open(path, "rb")
            except OSError as e:
                raise RuntimeError(f"open file failed because of errno {e.errno} on fopen: {e.strerror}, file "
                                   f"path: {path}") from None
            self._fp = self._owned
        else:
            self._fp = name_or_buffer
        try:
            self._open()
        except BaseException:
            self.close()
            raise

    def _open(self):
        fp = self._fp
        # The archive starts where the stream stood when the load began (a checkpoint may follow a header or
        # another checkpoint); every offset in it counts from there.
        self._base = fp.tell()
        self._length = max(0, fp.seek(0, 2) - self._base)
        self._dir = _ZipDirectory(fp, self._base, self._length)
        if not self._dir.count():
            raise RuntimeError("torch._C shim: empty archive, no records")
        first = self._dir.name(0)
        head = first.split("/", 1)[0]
        self._prefix = head + "/" if first.startswith(head + "/") else ""
        self._check_version()

    def _check_version(self):
        name = ".data/version" if self.has_record(".data/version") else "version"
        if not self.has_record(name):
            raise RuntimeError('Expected hasRecord("version") to be true, but got false.  (Could this error '
                               'message be improved?  If so, please report an enhancement request to PyTorch.)')
        text = self.get_record(name).decode("utf-8", "replace")
        try:
            version = int(text.strip())
        except ValueError:
            raise RuntimeError(f"Couldn't parse the version {text} as Long Long.") from None
        if version < _MIN_FILE_VERSION:
            raise RuntimeError(
                f"Attempted to read a PyTorch file with version {version}, but the minimum supported version for "
                f"reading is {_MIN_FILE_VERSION}. Your PyTorch script module file is too old. Please regenerate it "
                f"with latest version of PyTorch to mitigate this issue.")
        if version > _MAX_FILE_VERSION:
            raise RuntimeError(
                f"Attempted to read a PyTorch file with version {version}, but the maximum supported version for "
                f"reading is {_MAX_FILE_VERSION}. The version of your PyTorch installation may be too old, please "
                f"upgrade PyTorch to latest version to mitigate this issue.")

    def close(self):
        if self._owned is not None:
            self._owned.close()
            self._owned = None

    def __del__(self):
        self.close()

    def _number(self, name):
        number = self._dir.find(self._prefix + name)
        if number is None:
            raise RuntimeError(f"PytorchStreamReader failed locating file {name}: file not found")
        return number

    def _payload_offset(self, name, number):
        header = self._dir.header[number]
        fp = self._fp
        fp.seek(self._base + header)
        local = fp.read(_LOCAL_HEADER_LEN)
        if len(local) < _LOCAL_HEADER_LEN or local[:4] != _LOCAL_SIG:
            raise RuntimeError(f"torch._C shim: no local file header for record {name!r} at offset {header}")
        n, m = _struct.unpack_from("<HH", local, 26)
        payload = header + _LOCAL_HEADER_LEN + n + m
        if payload + self._dir.packed[number] > self._dir.end:
            raise _zip_error(f"record {name!r} ({self._dir.packed[number]} bytes at offset {payload}) runs past "
                             f"the start of the central directory at {self._dir.end} -- the file is truncated or "
                             f"damaged")
        return payload

    def has_record(self, name):
        return self._dir.find(self._prefix + name) is not None

    def get_record(self, name):
        return _RecordStream(self, name, self._number(name)).read_all()

    def get_all_records(self):
        return self._dir.names(len(self._prefix.encode("utf-8")))

    def get_record_header_offset(self, name):
        return self._dir.header[self._number(name)]

    def get_record_offset(self, name):
        return self._payload_offset(name, self._number(name))

    def get_storage_from_record(self, name, nbytes, cls):
        number = self._number(name)
        size = self._dir.size[number]
        if size != nbytes:
            raise RuntimeError(f"torch._C shim: record {name!r} is {size} bytes, but the checkpoint's "
                               f"pickle says {nbytes}")
        # Everything about the record is checked before its storage is allocated.
        stream = _RecordStream(self, name, number)
        storage = cls(nbytes)
        if nbytes:
            got = storage._shim_fill_from(stream.readinto)
            if got != nbytes:
                raise _zip_error(f"record {name!r} ends after {got} of its {nbytes} bytes -- the checkpoint is "
                                 f"truncated")
        else:
            stream.read_all()
        return self._holder(storage)

    @staticmethod
    def _holder(storage):
        import torch
        return _RecordHolder(torch.storage.TypedStorage(wrap_storage=storage, dtype=torch.uint8, _internal=True))

    def serialization_id(self):
        if not self.has_record(".data/serialization_id"):
            return ""
        return self.get_record(".data/serialization_id").decode("utf-8")
