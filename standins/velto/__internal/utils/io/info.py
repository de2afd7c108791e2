"""File tests of the package (the least that the system module needs)."""
import os


def file_exists(path):
    """True when a regular file (or a link to one) exists at `path`."""
    return os.path.isfile(path)


def get_file_size(path):
    """The size of the file at `path`, in bytes."""
    return os.path.getsize(path)
