"""Errors of the account store."""


class PersistanceError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class AlgorithmAlreadyExists(PersistanceError):
    pass


class AccountDoesNotExist(PersistanceError):
    pass


class MultipleResultsFound(PersistanceError):
    """A one-or-none query matched more than one record."""


class NotAStoreFile(OSError):
    """The store's path names something other than a regular file (a FIFO,
    a device, a folder, a symbolic link...): refused before anything there is
    opened or given another mode.  `filename` is the path; `strerror` says
    what lies there."""
