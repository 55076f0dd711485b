#!/usr/bin/env python3
"""Writes the committed seed inputs of the fuzz harnesses into fuzz/seeds/.

The seeds are small and hand-picked, one per kind of input the harness should
start from; run this again after changing them. The URL harness is seeded from
tests/data/url at fuzz time (scripts/fuzz), the unpack and ZIP records
harnesses also from tests/data/zip, and the ZIP records harness also from the
unpack's seeds. The two sources' harness reads choices, not archives.
"""

import io
import os
import pathlib
import random
import stat
import zipfile

SEEDS = pathlib.Path(__file__).resolve().parent / "seeds"
WHEN = (2024, 1, 2, 3, 4, 6)


def write(kind, name, data):
    folder = SEEDS / kind
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    """entries: (name, data, unix mode or None); a name ending in / is a folder."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, WHEN)
            info.compress_type = compression
            info.create_system = 3  # Unix, so the mode bits count
            if mode is not None:
                info.external_attr = mode << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def document_seeds():
    # "<content type>\n<body>"
    for name, data in {
        "plain": b"2.0",
        "utf8-charset": b"text/plain; charset=utf-8\n2.0\r\n",
        "utf8-bom": b"text/plain\n\xef\xbb\xbf2.0",
        "utf16le-bom": b"\n\xff\xfe2\x00.\x000\x00",
        "utf16be-header": b"text/plain; charset=utf-16be\n\x002\x00.\x000",
        "latin1-quoted": b'text/plain;charset="ISO-8859-1"\ncaf\xe9',
        "windows-1252": b"text/plain; charset=ascii\n\x80\x9f",
        "shift-jis": b"text/plain; charset=shift_jis\n\x82\xa0\x93\xfa",
        "gb18030": b"text/plain; charset=gb18030\n\x81\x30\x81\x30\xa1\xa1",
        "big5": b"text/plain; charset=big5\n\xa4\x40\xa4\x41",
        "euc-kr": b"text/plain; charset=euc-kr\n\xb0\xa1",
        "iso-2022-jp": b"text/plain; charset=iso-2022-jp\n\x1b$B$\"\x1b(B2.0",
        "invalid-utf8": b"text/plain; charset=utf-8\n2\xff.0\xe2\x82",
    }.items():
        write("document", name, data)


def settings_seeds():
    # The arguments after the program's name, each ended by NUL.
    for name, arguments in {
        "none": [],
        "all": ["--host", "https://quillmoor.example", "--current-version-url",
                "https://updates.example/v.txt", "--download-version-location-format",
                "https://cdn.example/%VERSION%.zip", "--force"],
        "equals": ["--host=http://127.0.0.1:8080/", "--current-version-url=https://u.example/"],
        "help": ["--help"],
        "version": ["--version"],
        "flag-value": ["--force=yes"],
        "twice": ["--host", "https://a.example", "--host", "https://b.example"],
        "separator": ["--", "--force"],
        "bad-url": ["--host", "https://[::1"],
    }.items():
        write("settings", name, b"".join(a.encode() + b"\0" for a in arguments))


def unpack_seeds():
    write("unpack", "stored-tree.zip", zip_bytes([
        ("game/", b"", 0o40755),
        ("game/readme.txt", b"Quill Moor\n", 0o100644),
        ("game/data/level1.bin", bytes(range(32)), 0o100644),
    ], zipfile.ZIP_STORED))
    write("unpack", "deflated-executable.zip", zip_bytes([
        ("game/run.sh", b"#!/bin/sh\necho start\n" * 4, 0o100755),
        ("game/data/zeros.bin", bytes(512), 0o100644),
    ]))
    write("unpack", "symlink.zip", zip_bytes([
        ("game/bin", b"", 0o40755),
        ("game/latest", b"bin", stat.S_IFLNK | 0o777),
    ], zipfile.ZIP_STORED))
    write("unpack", "unsafe-names.zip", zip_bytes([
        ("../escape.txt", b"x", None),
        ("/absolute.txt", b"x", None),
        ("C:/drive.txt", b"x", None),
        ("readme..txt", b"x", None),
        ("d\u00e9j\u00e0/\u00e9t\u00e9.txt", b"utf-8 name", None),
    ], zipfile.ZIP_STORED))
    write("unpack", "empty.zip", zip_bytes([]))


def zip_records_seeds():
    # Record shapes the unpack's seeds lack: every record in ZIP64 form, an
    # archive comment, and local extra fields longer than the central ones.
    entries = [("game/readme.txt", b"Quill Moor\n", 0o100644), ("game/data.bin", bytes(64), 0o100644)]
    limits = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP64_LIMIT = zipfile.ZIP_FILECOUNT_LIMIT = 1
    try:
        write("zip_records", "zip64.zip", zip_bytes(entries))
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = limits

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, data, _ in entries:
            with archive.open(zipfile.ZipInfo(name, WHEN), "w", force_zip64=True) as out:
                out.write(data)
        archive.comment = b"a comment of the archive"
    write("zip_records", "local-zip64-comment.zip", buffer.getvalue())


def two_sources_seeds():
    # The harness reads choices, not an archive (fuzz/zip_choices.h): random
    # bytes of a few lengths give archives of a few entries up to a dozen.
    for length in (16, 64, 256, 1024, 4096):
        choices = random.Random(length).randbytes(length)
        write("two_sources", f"random-{length}", choices)


if __name__ == "__main__":
    document_seeds()
    settings_seeds()
    unpack_seeds()
    zip_records_seeds()
    two_sources_seeds()
