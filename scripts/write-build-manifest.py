#!/usr/bin/env python3
"""Writes the build manifest of an archive, as the launcher checks it.

usage: write-build-manifest.py [--build-number N] [--single-file] [--chunk-index FILE] <archive> <version> <manifest-out>

The manifest names the version, the build number (by default the UTC time as
yyyymmddHHMMSS; the launcher refuses a build numbered lower than the one it
installed), the archive's size and SHA-256, and for every entry, in the
archive's order, its name, kind (file, folder or link), whether it is
executable, its uncompressed size and the SHA-256 of its content (empty for a
folder); with --chunk-index, the size and SHA-256 of the archive's chunk
index, so that the launcher trusts the index as it trusts the manifest. Names are read as the launcher's ZIP reader reads them: UTF-8 when the
entry says so or when the bytes are valid UTF-8, CP437 otherwise. Kinds and
executable bits are read from the entry's attributes the way the launcher's
unpack reads them.

With --single-file the file is not an archive but one program (a launcher):
the manifest names its size and SHA-256 as the archive's and lists no entries.
"""
import argparse
import hashlib
import json
import sys
import time
import zipfile

PIECE = 1 << 20
FORMAT = 2
LARGEST_BUILD_NUMBER = (1 << 64) - 1

SYSTEM_DOS = 0
SYSTEM_UNIX = 3
DOS_DIRECTORY_ATTRIBUTE = 0x10
UNIX_FILE_TYPE_MASK = 0o170000
UNIX_SYMBOLIC_LINK = 0o120000
UNIX_FOLDER = 0o040000
UNIX_EXECUTABLE_BITS = 0o111


def sha256_of_file(path):
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as stream:
        while piece := stream.read(PIECE):
            digest.update(piece)
            size += len(piece)
    return size, digest.hexdigest()


def entry_name(info):
    if info.flag_bits & 0x800:
        return info.filename
    raw = info.filename.encode("cp437")
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return info.filename


def entry_shape(info, name):
    """(kind, executable) by the launcher's rule: a Unix mode's file type, the
    DOS folder attribute, or a name that ends in a separator."""
    kind, executable = "file", False
    if info.create_system == SYSTEM_UNIX:
        mode = info.external_attr >> 16
        if mode & UNIX_FILE_TYPE_MASK == UNIX_SYMBOLIC_LINK:
            return "link", False
        if mode & UNIX_FILE_TYPE_MASK == UNIX_FOLDER:
            kind = "folder"
        executable = mode & UNIX_EXECUTABLE_BITS != 0
    elif info.create_system == SYSTEM_DOS and info.external_attr & DOS_DIRECTORY_ATTRIBUTE:
        kind = "folder"
    if name.endswith(("/", "\\")):
        kind = "folder"
    return kind, executable and kind == "file"


def entry_digest(archive, info):
    digest = hashlib.sha256()
    with archive.open(info) as stream:
        while piece := stream.read(PIECE):
            digest.update(piece)
    return digest.hexdigest()


def archive_entries(path):
    entries = []
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            name = entry_name(info)
            kind, executable = entry_shape(info, name)
            entries.append({"name": name, "kind": kind, "executable": executable, "size": info.file_size,
                            "sha256": entry_digest(archive, info)})
    return entries


def build_number(text):
    if not text.isascii() or not text.isdigit() or int(text) > LARGEST_BUILD_NUMBER:
        raise argparse.ArgumentTypeError(f"not a whole number from 0 to {LARGEST_BUILD_NUMBER}: '{text}'")
    return int(text)


def main():
    parser = argparse.ArgumentParser(usage=__doc__.strip().splitlines()[2].removeprefix("usage: "))
    parser.add_argument("--build-number", type=build_number, default=int(time.strftime("%Y%m%d%H%M%S", time.gmtime())))
    parser.add_argument("--single-file", action="store_true")
    parser.add_argument("--chunk-index")
    parser.add_argument("archive")
    parser.add_argument("version")
    parser.add_argument("manifest_out")
    arguments = parser.parse_args()

    size, digest = sha256_of_file(arguments.archive)
    entries = [] if arguments.single_file else archive_entries(arguments.archive)
    manifest = {"format": FORMAT, "version": arguments.version, "build_number": arguments.build_number,
                "archive": {"size": size, "sha256": digest}, "entries": entries}
    if arguments.chunk_index:
        index_size, index_digest = sha256_of_file(arguments.chunk_index)
        manifest["chunk_index"] = {"size": index_size, "sha256": index_digest}
    with open(arguments.manifest_out, "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False, indent=1)
        out.write("\n")


if __name__ == "__main__":
    sys.exit(main())
