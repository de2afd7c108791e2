"""File, folder, archive, YAML and store operations of the package.

This module is shipped: standins/velto is the pure-Python part of the
package, packed into the wheel beside the compiled modules (pyproject.toml,
tool.scikit-build wheel.packages), so installing velto installs this module
as velto.__internal.utils.io.operations, where it stands in for the outside
module of that name.  The dataset installer extracts its dataset archives
with `unzip_file`."""
import copy
import errno
import os
import re
import shelve
import stat
import zipfile
import zlib


def open_shelve(path):
    """The persistent mapping stored at `path`.  Entries are cached
    (writeback), so a mapping read from the store is the stored one: changes
    made to it reach the file when the store is closed."""
    return shelve.open(path, writeback=True)


def create_folder_if_it_doesnt_exist(path):
    """Creates the folder `path` with its missing parents; nothing when it exists."""
    os.makedirs(path, exist_ok=True)


def remove_file(path):
    """Deletes the file at `path`."""
    os.remove(path)


def save_data_to_yaml_file(path, data):
    """Writes the mapping `data` to `path` as YAML, keys in their order."""
    import yaml

    with open(path, "w", encoding="utf-8") as f:
        yaml.safe_dump(data, f, sort_keys=False, allow_unicode=True, default_flow_style=False)


# The archive rules.  The extraction of code archives and zipped weights in
# C++ (src/velto/__internal/controllers/algorithm/setup/archive.cpp) applies the
# same ones, with the same messages; the README lists them under "Algorithm
# installation".  In short:
# - an empty name, an absolute one ("/" or "\" first, or a drive letter and
#   a colon), one with a ".." part (between "/" or "\") or a link refuses the
#   whole archive before anything is written;
# - a member's place is its name's "/"-separated parts, empty and "." parts
#   left out; a place named twice is written once, from its last entry;
# - the files to be written (folders count nothing, a place once) must fit
#   the free space of the target's file system: each declared size, and
#   their sum plus a sixteenth plus 4 MiB; a sum past 2**64 - 1, with or
#   without that margin, fits none (ENOSPC, before anything is written);
# - a member must hold exactly its declared size: writing stops at the first
#   byte past it, and a longer or shorter member refuses the archive.

_SIZE_LIMIT = 2**64 - 1


def _unsafe_reason(info):
    name = info.filename
    if not name:
        return "an empty name"
    drive = len(name) > 1 and name[1] == ":" and name[0].isascii() and name[0].isalpha()
    if name.startswith(("/", "\\")) or drive:
        return "an absolute name"
    if ".." in re.split(r"[/\\]", name):
        return 'a ".." part'
    if info.create_system == 3 and stat.S_ISLNK(info.external_attr >> 16):
        return "a link"
    return None


def _place(info):
    return tuple(part for part in info.filename.split("/") if part not in ("", "."))


def _members_to_write(members):
    """The last entry of each place, in the archive's order ("./" and the
    like, the destination itself, left out)."""
    last = {_place(info): info for info in members}
    return [info for info in members if _place(info) and last[_place(info)] is info]


def _check_free_space(path, members, destination):
    """ENOSPC unless the files among `members` fit the free space of the file
    system `destination` is on (the largest one is named when it does not
    fit on its own)."""
    files = [info for info in members if not info.is_dir()]
    declared = sum(info.file_size for info in files)
    needed = declared + declared // 16 + (4 << 20)
    where = destination
    while where and not os.path.isdir(where):
        where = os.path.dirname(where)
    fs = os.statvfs(where or ".")
    free = fs.f_bavail * fs.f_frsize
    largest = max(files, key=lambda info: info.file_size, default=None)
    if largest is not None and largest.file_size > free:
        raise OSError(errno.ENOSPC, f"the member {largest.filename!r} needs {largest.file_size} bytes once "
                                    f"extracted, more than the {free} bytes free for {where}", path)
    if declared > _SIZE_LIMIT:
        need = f"more than {_SIZE_LIMIT} bytes once extracted"
    elif needed > _SIZE_LIMIT:
        need = f"{declared} bytes once extracted (more than {_SIZE_LIMIT} with a margin)"
    elif needed <= free:
        return
    else:
        need = f"{declared} bytes once extracted ({needed} with a margin)"
    raise OSError(errno.ENOSPC, f"the archive needs {need}, more than the {free} bytes free for {where}", path)


class ExtractionStopped(Exception):
    """An extraction ended by its `stop` event."""


def _write_member(archive, path, info, target, stop):
    """Writes the member `info` to the file `target`, refusing the archive
    (BadZipFile) when the member holds more or less than it declares."""
    # zipfile stops reading at the declared size and checks the CRC there:
    # this copy lets it read one byte further, and the CRC is checked here.
    unbounded = copy.copy(info)
    unbounded.file_size = info.file_size + 1
    unbounded.CRC = None
    written, crc = 0, 0
    with archive.open(unbounded) as source, open(target, "wb") as out:
        while True:
            if stop is not None and stop.is_set():
                raise ExtractionStopped(f"extraction of {path} stopped")
            chunk = source.read(min(1 << 20, info.file_size - written + 1))
            if not chunk:
                break
            if len(chunk) > info.file_size - written:
                raise zipfile.BadZipFile(f"refused archive {path}: the member {info.filename!r} holds more than "
                                         f"the {info.file_size} bytes its header declares")
            out.write(chunk)
            written += len(chunk)
            crc = zlib.crc32(chunk, crc)
    if written < info.file_size:
        raise zipfile.BadZipFile(f"refused archive {path}: the member {info.filename!r} holds {written} bytes, "
                                 f"fewer than the {info.file_size} its header declares")
    if crc != info.CRC:
        raise zipfile.BadZipFile(f"Bad CRC-32 for file {info.filename!r}")


def unzip_file(path, destination, stop=None):
    """Extracts the zip archive at `path` into the folder `destination`, by
    the archive rules above: an archive they refuse raises BadZipFile, or
    OSError (ENOSPC) when it does not fit, and a failure while writing
    removes what this call created.  `stop`, a threading.Event, ends an
    extraction running on another thread at its next chunk
    (ExtractionStopped), with what it created removed the same way."""
    with zipfile.ZipFile(path) as archive:
        members = archive.infolist()
        for info in members:
            reason = _unsafe_reason(info)
            if reason is not None:
                raise zipfile.BadZipFile(f"refused archive {path}: the member {info.filename!r} has {reason}")
        members = _members_to_write(members)
        _check_free_space(path, members, destination)
        created = []
        try:
            os.makedirs(destination, exist_ok=True)
            for info in members:
                target = os.path.join(destination, *_place(info))
                # every missing folder on the way is ours to remove on failure
                folder = target if info.is_dir() else os.path.dirname(target)
                missing = []
                while folder and not os.path.isdir(folder):
                    missing.append(folder)
                    folder = os.path.dirname(folder)
                for folder in reversed(missing):
                    os.mkdir(folder)
                    created.append(folder)
                if info.is_dir():
                    continue
                if not os.path.lexists(target):
                    created.append(target)
                _write_member(archive, path, info, target, stop)
        except BaseException:
            for item in reversed(created):
                try:
                    if os.path.isdir(item) and not os.path.islink(item):
                        os.rmdir(item)
                    else:
                        os.remove(item)
                except OSError:
                    pass
            raise
