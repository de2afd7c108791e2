"""File, folder, archive, YAML and store operations of the package."""
import errno
import os
import shelve
import stat
import zipfile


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


def _unsafe_reason(info):
    name = info.filename
    if not name or "\0" in name:
        return "an empty or invalid name"
    if name.startswith("/") or name.startswith("\\") or (len(name) > 1 and name[1] == ":"):
        return "an absolute name"
    if ".." in name.replace("\\", "/").split("/"):
        return 'a ".." part'
    if info.create_system == 3 and stat.S_ISLNK(info.external_attr >> 16):
        return "a link"
    return None


def _check_free_space(path, members, destination):
    """The sizes the members declare, each one and their sum, must fit the
    free space of the file system `destination` is on, the sum with a margin
    for folders and for whatever else is being written meanwhile (ENOSPC
    before anything is written; the largest member is named when it does not
    fit on its own).  A member holding more or less than it declares is
    refused as it is written (zipfile reads no further than the declared
    size)."""
    declared = sum(info.file_size for info in members)
    needed = declared + declared // 16 + (4 << 20)
    where = destination
    while where and not os.path.isdir(where):
        where = os.path.dirname(where)
    fs = os.statvfs(where or ".")
    free = fs.f_bavail * fs.f_frsize
    files = [info for info in members if not info.is_dir()]
    largest = max(files, key=lambda info: info.file_size) if files else None
    if largest is not None and largest.file_size > free:
        raise OSError(errno.ENOSPC, f"the member {largest.filename!r} needs {largest.file_size} bytes once "
                                    f"extracted, more than the {free} bytes free for {where}", path)
    if needed > free:
        raise OSError(errno.ENOSPC, f"the archive needs {declared} bytes once extracted ({needed} with a margin), "
                                    f"more than the {free} bytes free for {where}", path)


def unzip_file(path, destination):
    """Extracts every member of the zip archive at `path` into the folder
    `destination`.  Every member is checked first: an archive holding an
    absolute name, a ".." part or a link is refused whole (BadZipFile) and
    nothing is written; a failure while writing removes what this call
    created."""
    with zipfile.ZipFile(path) as archive:
        members = archive.infolist()
        for info in members:
            reason = _unsafe_reason(info)
            if reason is not None:
                raise zipfile.BadZipFile(f"refused archive {path}: the member {info.filename!r} has {reason}")
        _check_free_space(path, members, destination)
        created = []
        try:
            os.makedirs(destination, exist_ok=True)
            for info in members:
                target = os.path.join(destination, *[p for p in info.filename.split("/") if p not in ("", ".")])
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
                existed = os.path.lexists(target)
                with archive.open(info) as source, open(target, "wb") as out:
                    if not existed:
                        created.append(target)
                    written = 0
                    while True:
                        chunk = source.read(1 << 20)
                        if not chunk:
                            break
                        written += len(chunk)
                        out.write(chunk)
                    if written != info.file_size:
                        raise zipfile.BadZipFile(f"refused archive {path}: the member {info.filename!r} holds "
                                                 f"{written} bytes where its header declares {info.file_size}")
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
