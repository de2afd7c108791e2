"""File and store operations of the package (the least that the system uses)."""
import shelve


def open_shelve(path):
    """The persistent mapping stored at `path`.  Entries are cached
    (writeback), so a mapping read from the store is the stored one: changes
    made to it reach the file when the store is closed."""
    return shelve.open(path, writeback=True)
