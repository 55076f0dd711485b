#!/usr/bin/env python3
"""Writes a ZIP archive described by a JSON file, in shapes the tests need
and the zip tool does not make on request.

  {"out": PATH, "comment": TEXT, "trailing": TEXT, "zip64": BOOL, "descriptors": BOOL,
   "local_zip64": BOOL, "overlap": BOOL,
   "entries": [{"name": TEXT, "text": TEXT | "size": N (pseudo-random bytes, seed "seed"),
                "method": "stored"|"deflated"|"bzip2"|"lzma", "mode": UNIX_MODE,
                "cp437": BOOL, "declared_size": N, "method_number": N}],
   "claimed_entries": N}

zip64: every record in ZIP64 form (central extra fields, ZIP64 end record).
descriptors: sizes and CRCs after each entry's data (a data descriptor).
local_zip64: a ZIP64 extra field in the local headers only, so that the local
extra field differs in length from the central one.
overlap: the second entry's central record points into the first entry.
trailing: bytes written after the end record and its comment.
cp437: the name's bytes in code page 437, without the UTF-8 flag, as old
Windows tools write them.
declared_size: the entry's size in its central record (a ZIP64 extra field
when it needs one) instead of its content's; the local header keeps the real one.
claimed_entries: with zip64, the ZIP64 end record claims this many entries.
method_number: the method the entry's headers name instead of its own (its
data left as written), e.g. 99 without the extra field that method needs.
"""

import io
import json
import random
import struct
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back in, so it writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


class Cp437Info(zipfile.ZipInfo):
    """An entry whose name is stored in code page 437 and not flagged as UTF-8."""

    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits


def content(entry):
    if "text" in entry:
        return entry["text"].encode("utf-8")
    rng = random.Random(entry.get("seed", entry["name"]))
    return bytes(rng.getrandbits(8) for _ in range(entry["size"]))


def point_second_into_first(archive):
    end = archive.rfind(b"PK\x05\x06")
    cd_offset = struct.unpack_from("<I", archive, end + 16)[0]
    first = cd_offset
    name_len, extra_len, comment_len = struct.unpack_from("<HHH", archive, first + 28)
    second = first + 46 + name_len + extra_len + comment_len
    first_offset = struct.unpack_from("<I", archive, first + 42)[0]
    struct.pack_into("<I", archive, second + 42, first_offset + 4)
    return archive


def set_method_numbers(archive, directory_offset, entries, infos):
    record = directory_offset
    for entry, info in zip(entries, infos):
        if "method_number" in entry:
            struct.pack_into("<H", archive, info.header_offset + 8, entry["method_number"])
            struct.pack_into("<H", archive, record + 10, entry["method_number"])
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", archive, record + 28)
        record += 46 + name_len + extra_len + comment_len
    return archive


def main():
    spec = json.load(open(sys.argv[1], encoding="utf-8"))
    if spec.get("zip64"):
        zipfile.ZIP64_LIMIT = 1
        zipfile.ZIP_FILECOUNT_LIMIT = 1
    sink = Unseekable() if spec.get("descriptors") else io.BytesIO()
    infos = []
    with zipfile.ZipFile(sink, "w") as archive:
        for entry in spec["entries"]:
            kind = Cp437Info if entry.get("cp437") else zipfile.ZipInfo
            info = kind(entry["name"], date_time=(2026, 12, 1, 0, 0, 0))
            info.compress_type = METHODS[entry.get("method", "deflated")]
            infos.append(info)
            info.create_system = 3
            info.external_attr = entry.get("mode", 0o100644) << 16
            if entry["name"].endswith("/"):
                info.external_attr |= 0x10
            with archive.open(info, "w", force_zip64=bool(spec.get("local_zip64") or spec.get("zip64"))) as out:
                out.write(content(entry))
            if "declared_size" in entry:
                info.file_size = entry["declared_size"]
        if "comment" in spec:
            archive.comment = spec["comment"].encode("utf-8")
    data = bytearray(sink.data if spec.get("descriptors") else sink.getvalue())
    data = set_method_numbers(data, archive.start_dir, spec["entries"], infos)
    if spec.get("overlap"):
        data = point_second_into_first(data)
    if "claimed_entries" in spec:
        zip64_end = data.rfind(b"PK\x06\x06")
        struct.pack_into("<QQ", data, zip64_end + 24, spec["claimed_entries"], spec["claimed_entries"])
    data += spec.get("trailing", "").encode("utf-8")
    with open(spec["out"], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
