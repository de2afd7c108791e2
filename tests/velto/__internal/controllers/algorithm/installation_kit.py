"""Helpers of the installation tests: archives and image files made on the
fly, console lines read back, and a RemoteCallbacks that records what it is
sent."""
import asyncio
import errno
import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import textwrap
import warnings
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


def zip_bytes_of(members):
    """A zip archive of (name, bytes) pairs in order, names repeated as given."""
    out = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about a repeated name
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in members:
                z.writestr(name, data)
    return out.getvalue()


def tree(folder):
    """What `folder` holds: {relative path: the file's bytes}, folders as
    "<path>/": None."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for n in dirs:
            found[os.path.relpath(os.path.join(root, n), folder) + "/"] = None
        for n in files:
            with open(os.path.join(root, n), "rb") as f:
                found[os.path.relpath(os.path.join(root, n), folder)] = f.read()
    return found


def tree_digest(folder):
    """The same, with the sha256 of each file instead of its bytes."""
    return {path: None if data is None else hashlib.sha256(data).hexdigest() for path, data in tree(folder).items()}


def outcome_of(extract, folder):
    """What came of `extract()`, to hold against a HOSTILE row's outcome:
    ("extracted", tree_digest(folder)), ("refused", the BadZipFile message)
    or ("no space", the ENOSPC reason); any other error is raised."""
    try:
        extract()
    except zipfile.BadZipFile as e:
        return ("refused", str(e))
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
        return ("no space", e.strerror)
    return ("extracted", tree_digest(folder))


def assert_outcome(got, outcome):
    """`got` (from outcome_of) is the row's `outcome`."""
    kind, expected = outcome
    assert got[0] == kind, got
    if kind == "refused":
        assert got[1].startswith("refused archive ") and got[1].endswith(expected), got
    elif kind == "no space":
        assert got[1].startswith(expected), got
    else:
        assert got[1] == expected


def extracted(files):
    """The outcome of an archive extracted whole into {name: bytes, folder/: None}."""
    return ("extracted", {name: None if data is None else hashlib.sha256(data).hexdigest()
                          for name, data in files.items()})


def refused(member, reason):
    """The outcome of an archive refused (BadZipFile) for one of its members."""
    return ("refused", f"the member {member!r} {reason}")


def no_space(reason):
    """The outcome of an archive that does not fit the free space (ENOSPC):
    the start of the reason, before the free space is named."""
    return ("no space", reason)


TWELVE_MIB_OF = {byte: bytes([byte]) * (12 << 20) for byte in (0, 1)}

# Hostile archives, checked against the archive rules on a file system with
# 24 MiB free, by the code's extraction (test_code.py) and by the io module's
# (zipped weights, test_weights.py): (id, the archive's maker, what comes of
# it).  Declared sizes may add up past 2**64, where a 64-bit sum wraps round
# to little or nothing.
HOSTILE = [
    ("empty-name", lambda: zip64_bytes([("ok.txt", b"fine", 4), ("", b"x", 1)]), refused("", "has an empty name")),
    ("absolute-name", lambda: zip_bytes({"ok.txt": b"fine", "/etc/velto-test": b"x"}),
     refused("/etc/velto-test", "has an absolute name")),
    ("backslash-absolute-name", lambda: zip_bytes({"ok.txt": b"fine", "\\velto-test": b"x"}),
     refused("\\velto-test", "has an absolute name")),
    ("drive-letter-name", lambda: zip_bytes({"ok.txt": b"fine", "C:velto-test": b"x"}),
     refused("C:velto-test", "has an absolute name")),
    ("dot-dot-part", lambda: zip_bytes({"ok.txt": b"fine", "../escaped.txt": b"x"}),
     refused("../escaped.txt", 'has a ".." part')),
    ("dot-dot-part-further-in", lambda: zip_bytes({"a/../../escaped.txt": b"x"}),
     refused("a/../../escaped.txt", 'has a ".." part')),
    ("dot-dot-part-between-backslashes", lambda: zip_bytes({"ok.txt": b"fine", "a\\..\\..\\escaped.txt": b"x"}),
     refused("a\\..\\..\\escaped.txt", 'has a ".." part')),
    ("link", lambda: zip_bytes({"ok.txt": b"fine"}, symlinks=[("link", "/etc/passwd")]), refused("link", "has a link")),
    ("member-longer-than-declared",
     lambda: declared_size(zip_bytes({"small.txt": b"s", "big": b"y" * (1 << 20)}), "big", 10),
     refused("big", "holds more than the 10 bytes its header declares")),
    ("member-shorter-than-declared",
     lambda: declared_size(zip_bytes({"small.txt": b"s", "big": b"y" * 40}), "big", 1 << 20),
     refused("big", "holds 40 bytes, fewer than the 1048576 its header declares")),
    ("a-member-too-large", lambda: zip_bytes({"ok.txt": b"fine", "zeros.bin": bytes(40 << 20)}),
     no_space("the member 'zeros.bin' needs 41943040 bytes once extracted, more than the ")),
    ("members-too-large-together", lambda: zip_bytes({"a.bin": bytes(12 << 20), "b.bin": bytes(12 << 20)}),
     no_space("the archive needs 25165824 bytes once extracted (30932992 with a margin), more than the ")),
    ("sizes-adding-up-to-2**64", lambda: zip64_bytes([("a.bin", bytes(16 << 20), 1 << 63),
                                                      ("b.bin", bytes(16 << 20), 1 << 63)]),
     no_space("the member 'a.bin' needs 9223372036854775808 bytes once extracted, more than the ")),
    ("a-member-too-large-with-a-sum-that-fits",
     lambda: zip64_bytes([("a.bin", bytes(16 << 20), 2**64 - (1 << 20)), ("b.bin", bytes(2 << 20), 2 << 20)]),
     no_space("the member 'a.bin' needs 18446744073708503040 bytes once extracted, more than the ")),
    # a place counts once, by its last entry (twice, 12 MiB would not fit)
    ("a-name-given-twice", lambda: zip_bytes_of([("a.bin", TWELVE_MIB_OF[0]), ("a.bin", TWELVE_MIB_OF[1])]),
     extracted({"a.bin": TWELVE_MIB_OF[1]})),
    ("one-place-under-two-names", lambda: zip_bytes_of([("a.bin", TWELVE_MIB_OF[0]), ("./a.bin", TWELVE_MIB_OF[1])]),
     extracted({"a.bin": TWELVE_MIB_OF[1]})),
    ("a-larger-earlier-copy", lambda: zip_bytes_of([("a.bin", bytes(40 << 20)), ("a.bin", b"last")]),
     extracted({"a.bin": b"last"})),
    ("a-folder-declaring-a-size", lambda: declared_size(zip_bytes({"d/": b"", "d/x": b"x"}), "d/", 3 << 30),
     extracted({"d/": None, "d/x": b"x"})),
]


# Installs, by `kind` ("code" or "weight": a zipped weight), from each archive
# of a folder, one after another, and prints what came of each (as JSON, on
# the last line).
HOSTILE_SCRIPT = textwrap.dedent("""
    import asyncio, json, os, shutil, sys, types
    from installation_kit import hidden_entries, outcome_of
    from velto.__internal.controllers.algorithm import setup

    folder, archives, kind = sys.argv[1], sys.argv[2], sys.argv[3]
    setup.algorithm_connector = types.SimpleNamespace(get_weight_data=lambda *args: types.SimpleNamespace(
        file_url="http://127.0.0.1:9/x", size=None, classes=["a"]))
    outcomes = {}
    for name in sorted(os.listdir(archives)):
        async def downloaded(url, destination, remote, retry, known_file_size=None,
                             source=os.path.join(archives, name)):
            shutil.copyfile(source, destination)
        setup.http = types.SimpleNamespace(download_file_from_url=downloaded)
        place = os.path.join(folder, name)
        installation = os.path.join(place, "detector")
        data = types.SimpleNamespace(algorithm_name="detector", code_zip_url="http://127.0.0.1:9/x",
                                     get_installation_path=lambda: installation,
                                     get_subfield_datasets_path=lambda: os.path.join(place, "datasets"))
        if kind == "code":
            target = os.path.join(installation, "code")
            install = setup.install_algorithm_code(data, None, False)
        else:
            target = os.path.join(installation, "versions", "default", "training", "lines", "exp1", "last")
            install = setup.download_weight_file("default", data, "lines", None, False, "exp1:last", None, True)
        outcome = outcome_of(lambda: asyncio.run(install), target)
        files = sorted(os.path.relpath(os.path.join(root, n), place) for root, _, names in os.walk(place)
                       for n in names)
        outcomes[name] = {"outcome": outcome, "beside": os.listdir(place), "left": sorted(os.listdir(installation)),
                          "files": files, "hidden": hidden_entries(place)}
        shutil.rmtree(place)  # room for the next one
    print(json.dumps(outcomes))
""")


def outcomes_on_a_small_file_system(base, kind):
    """(small, what came of each HOSTILE archive), all installed by `kind`
    (see HOSTILE_SCRIPT) in one process on a file system of 24 MiB (a tmpfs
    in a mount namespace of its own) in the folder `base`; where none can be
    mounted, on the tests' own file system, and `small` is False."""
    archives, folder = base / "archives", base / "small"
    archives.mkdir()
    folder.mkdir()
    for name, maker, _ in HOSTILE:
        (archives / name).write_bytes(maker())
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    command = 'mount -t tmpfs -o size=24m none "$1" && exec "$2" -c "$3" "$1" "$4" "$5"'
    done = None
    if shutil.which("unshare") is not None:
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh", str(folder),
                               sys.executable, HOSTILE_SCRIPT, str(archives), kind], env=env, capture_output=True,
                              text=True, timeout=120)
    small = done is not None and not (done.returncode != 0 and ("mount" in done.stderr or "unshare" in done.stderr))
    if not small:
        done = subprocess.run([sys.executable, "-c", HOSTILE_SCRIPT, str(folder), str(archives), kind], env=env,
                              capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return small, json.loads(done.stdout.splitlines()[-1])
