#!/usr/bin/env python3
"""Writes the build manifest of an archive, as the launcher checks it.

usage: write-build-manifest.py <archive> <version> <manifest-out>

The manifest names the version, the archive's size and SHA-256, and for every
entry, in the archive's order, its name, uncompressed size and the SHA-256 of
its content (empty for a folder). Names are read as the launcher's ZIP reader
reads them: UTF-8 when the entry says so or when the bytes are valid UTF-8,
CP437 otherwise.
"""
import hashlib
import json
import sys
import zipfile

PIECE = 1 << 20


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


def entry_digest(archive, info):
    digest = hashlib.sha256()
    with archive.open(info) as stream:
        while piece := stream.read(PIECE):
            digest.update(piece)
    return digest.hexdigest()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2])
    archive_path, version, manifest_path = sys.argv[1:]
    size, digest = sha256_of_file(archive_path)
    entries = []
    with zipfile.ZipFile(archive_path) as archive:
        for info in archive.infolist():
            entries.append({"name": entry_name(info), "size": info.file_size, "sha256": entry_digest(archive, info)})
    manifest = {"format": 1, "version": version, "archive": {"size": size, "sha256": digest}, "entries": entries}
    with open(manifest_path, "w", encoding="utf-8") as out:
        json.dump(manifest, out, ensure_ascii=False, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
