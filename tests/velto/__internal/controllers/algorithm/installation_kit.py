"""Helpers of the installation tests: archives and image files made on the
fly, console lines read back, and a RemoteCallbacks that records what it is
sent."""
import asyncio
import io
import json
import os
import re
import struct
import tarfile
import zipfile
import zlib

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
TICK = "\u2713"


def zip_bytes(files, symlinks=()):
    """A zip archive of {name: bytes} (a name ending in "/" is a folder) and
    of (name, target) links."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
        for name, target in symlinks:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, target)
    return out.getvalue()


def image_bytes(tags):
    """An image file as the engine writes it: a tar with a manifest.json."""
    manifest = json.dumps([{"Config": "config.json", "RepoTags": tags, "Layers": []}]).encode()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        info = tarfile.TarInfo("manifest.json")
        info.size = len(manifest)
        tar.addfile(info, io.BytesIO(manifest))
    return out.getvalue()


def console(out):
    """The console lines of captured output, colours removed, each as it
    stands after its last carriage return (the spinner and the progress bars
    redraw their line); a progress bar counts as the line "<bar>"."""
    lines = []
    for line in ANSI.sub("", out).split("\n"):
        line = line.split("\r")[-1]
        lines.append("<bar>" if line.endswith("B/s]") else line)
    return lines


def said(out):
    """Only the prompt lines, without the prompt."""
    return [line[len("[velto] "):] for line in console(out) if line.startswith("[velto] ")]


class Remote(dict):
    """A RemoteCallbacks that records the status words and progress reports
    it is sent.  `block_on`: a status word whose send never returns."""

    def __init__(self, channel="chan", block_on=None, interrupt_on=None):
        self.statuses = []
        self.progress = []
        self.block_on = block_on
        self.interrupt_on = interrupt_on

        async def send_status(status, channel_name):
            self.statuses.append((status, channel_name))
            if status == self.interrupt_on:
                raise KeyboardInterrupt
            if status == self.block_on:
                await asyncio.Event().wait()

        async def send_download_progress(progress, channel_name):
            self.progress.append((dict(progress), channel_name))

        def send_error(message, channel_name):
            raise AssertionError("an installation never sends errors")

        super().__init__(send_status=send_status, send_download_progress=send_download_progress,
                         send_error=send_error, channel_name=channel)

    @property
    def words(self):
        return [w for w, _ in self.statuses]


def file_requests(platform, name=None):
    """The file downloads the platform served, as (file name, Range)."""
    return [(r["path"][len("/files/"):], dict(r["headers"]).get("Range"))
            for r in platform.requests if r["path"].startswith("/files/")
            and (name is None or r["path"] == "/files/" + name)]


def hidden_entries(folder):
    """Names starting with "." anywhere under `folder` (partial downloads,
    unfinished extractions)."""
    found = []
    for root, dirs, files in os.walk(folder):
        found += [os.path.join(root, n) for n in dirs + files if n.startswith(".")]
    return found


def declared_size(data, name, size):
    """The archive with the uncompressed size of member `name` set to `size`
    in both its headers (the data stays as it is)."""
    data = bytearray(data)
    local = zipfile.ZipFile(io.BytesIO(bytes(data))).getinfo(name).header_offset
    struct.pack_into("<I", data, local + 22, size)
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        length = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + length] == name.encode():
            struct.pack_into("<I", data, at + 24, size)
        at = data.find(b"PK\x01\x02", at + 4)
    return bytes(data)


def zip64_bytes(members):
    """A zip archive of (name, data, declared size) triples: each member
    holds `data` (deflated) and declares `declared` bytes, in the 64-bit size
    fields of both its headers, so any size up to 2**64 - 1 can be given."""
    out = bytearray()
    central = bytearray()
    for name, data, declared in members:
        packer = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = packer.compress(data) + packer.flush()
        crc, encoded = zlib.crc32(data), name.encode()
        sizes = struct.pack("<HHQQ", 1, 16, declared, len(packed))  # the zip64 extra field
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF,
                               0xFFFFFFFF, len(encoded), len(sizes), 0, 0, 0, 0, len(out)) + encoded + sizes
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                           len(encoded), len(sizes)) + encoded + sizes + packed
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(central), len(out), 0)
    return bytes(out + central + end)


# Archives too large for 24 MiB of free space: (id, the archive's maker, the
# start of the reason it is refused for).  Declared sizes may add up past
# 2**64, where a 64-bit sum wraps round to little or nothing.
TOO_LARGE = [
    ("a-member-too-large", lambda: zip_bytes({"ok.txt": b"fine", "zeros.bin": bytes(40 << 20)}),
     "the member 'zeros.bin' needs 41943040 bytes once extracted, more than the "),
    ("members-too-large-together", lambda: zip_bytes({"a.bin": bytes(12 << 20), "b.bin": bytes(12 << 20)}),
     "the archive needs 25165824 bytes once extracted (30932992 with a margin), more than the "),
    ("sizes-adding-up-to-2**64", lambda: zip64_bytes([("a.bin", bytes(16 << 20), 1 << 63),
                                                      ("b.bin", bytes(16 << 20), 1 << 63)]),
     "the member 'a.bin' needs 9223372036854775808 bytes once extracted, more than the "),
    ("a-member-too-large-with-a-sum-that-fits", lambda: zip64_bytes([("a.bin", bytes(16 << 20), 2**64 - (1 << 20)),
                                                                     ("b.bin", bytes(2 << 20), 2 << 20)]),
     "the member 'a.bin' needs 18446744073708503040 bytes once extracted, more than the "),
]
