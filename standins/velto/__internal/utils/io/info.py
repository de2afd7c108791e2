"""File tests of the package (the least that the system module needs)."""
import os


def file_exists(path):
    """True when a regular file (or a link to one) exists at `path`."""
    return os.path.isfile(path)


def get_file_size(path):
    """The size of the file at `path`, in bytes."""
    return os.path.getsize(path)


def folder_exists(path):
    """True when a folder (or a link to one) exists at `path`."""
    return os.path.isdir(path)


def file_download_completed(path, size):
    """True when the file at `path` holds at least `size` bytes: a download
    that reached its expected size."""
    return os.path.isfile(path) and os.path.getsize(path) >= size
